#!/bin/sh
# The scan-reading and picture benchmarks: a 20-page scan made searchable and 28 large photos
# cut to 1600 px, as jobs over the developer server (task_run, task_status polled), against
# ocrmypdf, Tesseract page by page, vipsthumbnail and ImageMagick on the same files. Best of two.
# A measurement: it never fails on the figures.
#
#   bench/ocr_pictures.sh [build-folder]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
intro=/usr/share/doc/r-doc-pdf/manual/R-intro.pdf
backgrounds=/usr/share/backgrounds/gnome
[ -f "$intro" ] || { echo "bench: $intro is missing (scripts/install-deps installs r-doc-pdf)" >&2; exit 1; }
[ -d "$backgrounds" ] || { echo "bench: $backgrounds is missing (scripts/install-deps installs gnome-backgrounds)" >&2; exit 1; }
[ -x "$build/velmorant" ] || { echo "bench: $build/velmorant is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
took() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# best <file> <command...>: runs the command twice, keeps the shorter time in <file>.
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

# ---- the pictures: 28 of 4032 x 3024 cut from the desktop backgrounds ----
mkdir "$work/photos" "$work/thumbs" "$work/magick"
i=0
for round in centre low; do
  for f in "$backgrounds"/*; do
    [ "$i" -ge 28 ] && break
    i=$((i + 1))
    vips thumbnail "$f" "$work/photos/photo$(printf %02d "$i").jpg[Q=90]" 4032 --height 3024 --size both --crop "$round" \
      >/dev/null 2>&1 || i=$((i - 1))
  done
done
best "$work/p_vips" sh -c "vipsthumbnail -s 1600 -o '$work/thumbs/%s.jpg[Q=85]' '$work'/photos/*.jpg"
magick_each() {
  for f in "$work"/photos/*.jpg; do convert "$f" -resize 1600x1600 -quality 85 "$work/magick/$(basename "$f")"; done
}
best "$work/p_magick" magick_each

# ---- ours ----
photos=$(ls "$work"/photos/*.jpg | awk 'BEGIN { printf "[" } { printf "%s\"%s\"", (NR > 1 ? "," : ""), $0 } END { printf "]" }')
cat > "$work/runs.json" <<JSON
[
  {"key": "ocr", "task": "ocr", "paths": ["$work/scan/scan.pdf"], "opts": {"output": "Searchable PDF", "lang": "eng"}},
  {"key": "pictures", "task": "pictures", "paths": $photos, "opts": {"format": "JPG", "max_px": "Medium (1600 px)", "quality": 85}}
]
JSON
mkdir "$work/ours"
node "$here/tasks_client.mjs" "$build/velmorant" "$work/runs.json" "$work/ours" > "$work/server"
pdftotext "$work/ours/ocr-1/scan_searchable.pdf" "$work/ours.txt"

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
count=$(ls "$work"/photos/*.jpg | wc -l)

echo "Scan and picture benchmark: jobs over the developer server ($(nproc) cores; the machine may be shared)"
echo "(best of two)"
echo
awk -v o="$(get ocr_s "$work/server")" -v om="$(cat "$work/p_ocrmypdf")" -v ot="$(cat "$work/p_tesseract")" \
    -v ro="$r_ours" -v rp="$r_peer" -v pi="$(get pictures_s "$work/server")" -v pv="$(cat "$work/p_vips")" \
    -v pm="$(cat "$work/p_magick")" -v n="$count" '
function goal(name, r, g) { printf "  %-48s %6.3f  (goal: at most %s)%s\n", name, r, g, r <= g ? "" : "  NOT MET" }
BEGIN {
  printf "  %-56s %8.3f s  word recall %.4f\n", "searchable PDF of a 20-page 300-dpi grey scan", o, ro
  printf "  %-56s %8.3f s  word recall %.4f\n", "ocrmypdf -l eng --output-type pdf --optimize 0", om, rp
  printf "  %-56s %8.3f s\n", "tesseract pdf, page by page in sequence", ot
  printf "  %-56s %8.3f s\n", n " pictures 4032 x 3024 to 1600 px, JPG q85", pi
  printf "  %-56s %8.3f s\n", "vipsthumbnail -s 1600", pv
  printf "  %-56s %8.3f s\n", "convert -resize, file by file", pm
  print ""
  goal("scan time / ocrmypdf", o / om, 0.8)
  goal("scan time / tesseract page by page", o / ot, 0.3)
  goal("word recall below ocrmypdf", rp - ro, 0.005)
  goal("pictures time / vipsthumbnail", pi / pv, 0.4)
  goal("pictures time / convert", pi / pm, 0.15)
}'
