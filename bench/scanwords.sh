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
. "$here/scan_peers.sh"

# ---- ours, best of two ----
b=""
for pass in 1 2; do
  rm -f "$work/ours.pdf"
  node "$here/scanwords_client.mjs" "$build/velmorant" "$work/scan/scan.pdf" "$work/ours.pdf" > "$work/server.$pass"
  t=$(get total_s "$work/server.$pass")
  if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t + 0 < b + 0) }'; then b=$t; cp "$work/server.$pass" "$work/server"; fi
done
pdftotext "$work/ours.pdf" "$work/ours.txt"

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
  goal("time / ocrmypdf", o / om, 0.6)
  goal("time / tesseract page by page", o / ot, 0.2)
  goal("word recall below ocrmypdf", rp - ro, 0.01)
}'
