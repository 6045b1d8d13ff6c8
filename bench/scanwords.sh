#!/bin/sh
# The words-in-a-scan benchmark: a 20-page 300-dpi grey scan of R-intro pages 7-26, its words
# read and written over the developer server (scan_words_start polled to its result, then
# saved), against ocrmypdf and Tesseract's own PDF page by page on the same scan; word recall of
# each against the born-digital pages. Best of two. A measurement: it never fails on the figures.
#
#   bench/scanwords.sh [build-folder]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
intro=/usr/share/doc/r-doc-pdf/manual/R-intro.pdf
[ -f "$intro" ] || { echo "bench: $intro is missing (scripts/install-deps installs r-doc-pdf)" >&2; exit 1; }
[ -x "$build/velmorant" ] || { echo "bench: $build/velmorant is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
took() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
best() {
  out=$1
  shift
  b=""
  for pass in 1 2; do
    start=$(now)
    "$@" >/dev/null 2>&1
    t=$(took "$start" "$(now)")
    b=$(awk -v t="$t" -v b="$b" 'BEGIN { if (b == "" || t + 0 < b + 0) b = t; print b }')
  done
  echo "$b" > "$out"
}

# ---- the scan: pages 7-26 of R-intro drawn at 300 dpi in grey, stored as JPEG pictures ----
mkdir "$work/scan" "$work/pages"
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfimage8 -r300 -dFirstPage=7 -dLastPage=26 -sCompression=JPEG \
  -sOutputFile="$work/scan/scan.pdf" "$intro"
pdftotext -f 7 -l 26 "$intro" "$work/born.txt"
(cd "$work/pages" && pdfimages -j "$work/scan/scan.pdf" p)

best "$work/p_ocrmypdf" ocrmypdf -l eng --output-type pdf --optimize 0 "$work/scan/scan.pdf" "$work/ocrmypdf.pdf"
pages_one_by_one() {
  for p in "$work"/pages/p-*.jpg; do tesseract "$p" "${p%.jpg}" -l eng pdf; done
}
best "$work/p_tesseract" pages_one_by_one
pdftotext "$work/ocrmypdf.pdf" "$work/ocrmypdf.txt"

# ---- ours, best of two ----
b=""
for pass in 1 2; do
  rm -f "$work/ours.pdf"
  node "$here/scanwords_client.mjs" "$build/velmorant" "$work/scan/scan.pdf" "$work/ours.pdf" > "$work/server.$pass"
  t=$(get total_s "$work/server.$pass")
  if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t + 0 < b + 0) }'; then b=$t; cp "$work/server.$pass" "$work/server"; fi
done
pdftotext "$work/ours.pdf" "$work/ours.txt"

# Word recall: how many of the born-digital pages' words (as counted words) the reading found.
recall() {
  node -e '
    const fs = require("fs");
    const words = (f) => { const m = new Map(); for (const w of fs.readFileSync(f, "utf8").toLowerCase().match(/[a-z0-9]+/g) ?? []) m.set(w, (m.get(w) ?? 0) + 1); return m; };
    const born = words(process.argv[1]), read = words(process.argv[2]);
    let total = 0, found = 0;
    for (const [w, n] of born) { total += n; found += Math.min(n, read.get(w) ?? 0); }
    console.log((found / total).toFixed(4));
  ' "$work/born.txt" "$1"
}
r_ours=$(recall "$work/ours.txt")
r_peer=$(recall "$work/ocrmypdf.txt")

echo "Words-in-a-scan benchmark: over the developer server ($(nproc) cores; the machine may be shared)"
echo "(best of two; $(get changed "$work/server") of $(get pages "$work/server") pages changed)"
echo
awk -v o="$(get total_s "$work/server")" -v om="$(cat "$work/p_ocrmypdf")" -v ot="$(cat "$work/p_tesseract")" \
    -v ro="$r_ours" -v rp="$r_peer" '
function goal(name, r, g) { printf "  %-48s %6.3f  (goal: at most %s)%s\n", name, r, g, r <= g ? "" : "  NOT MET" }
BEGIN {
  printf "  %-56s %8.3f s  word recall %.4f\n", "words of a 20-page 300-dpi grey scan, read and saved", o, ro
  printf "  %-56s %8.3f s  word recall %.4f\n", "ocrmypdf -l eng --output-type pdf --optimize 0", om, rp
  printf "  %-56s %8.3f s\n", "tesseract pdf, page by page in sequence", ot
  print ""
  goal("time / ocrmypdf", o / om, 0.75)
  goal("time / tesseract page by page", o / ot, 0.25)
  goal("word recall below ocrmypdf", rp - ro, 0.01)
}'
