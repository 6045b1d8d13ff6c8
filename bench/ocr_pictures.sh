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
. "$here/scan_peers.sh"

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
