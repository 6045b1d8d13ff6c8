#!/bin/sh
# The PDF Editor benchmark on a long real-world PDF: "Extract all text" against pdftotext, page
# PNGs at 150 dpi against `mutool draw -r 150`, and the time from the window's start to the first
# page and the thumbnails in view drawn (under Xvfb). A measurement: it never fails on the figures.
#
#   bench/editor_bench.sh [build-folder]
set -eu

build=$(cd "${1:-build}" && pwd)
pdf=/usr/share/doc/r-doc-pdf/manual/refman.pdf
tool="$build/bench/editor_bench"
count=40

[ -f "$pdf" ] || { echo "bench: $pdf is missing (scripts/install-deps installs r-doc-pdf)" >&2; exit 1; }
[ -x "$tool" ] || { echo "bench: $tool is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
better() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

total=$(qpdf --show-npages "$pdf")
[ "$total" -lt "$count" ] && count=$total
pages=$(awk -v n="$total" -v k="$count" 'BEGIN { for (j = 0; j < k; j++) printf "%d ", (k > 1 ? int(j * (n - 1) / (k - 1) + 0.5) : 0) }')
mutool_pages=$(echo $pages | awk '{ for (j = 1; j <= NF; j++) printf "%s%d", (j > 1 ? "," : ""), $j + 1 }')

echo "PDF Editor benchmark: $(basename "$pdf"), $total pages; $count pages as PNG at 150 dpi"
echo "(each figure is the better of two runs; the machine may be shared)"

ours_text="" ; theirs_text="" ; ours_png="" ; theirs_png=""
for pass in 1 2; do
  "$tool" text "$pdf" "$work/ours.txt" > "$work/text"
  ours_text=$(better "$ours_text" "$(get text_s "$work/text")")
  start=$(now)
  pdftotext "$pdf" "$work/theirs.txt"
  end=$(now)
  theirs_text=$(better "$theirs_text" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")

  rm -rf "$work/png" && mkdir "$work/png"
  # shellcheck disable=SC2086
  "$tool" png "$pdf" "$work/png" $pages > "$work/png.out"
  ours_png=$(better "$ours_png" "$(get png_s "$work/png.out")")
  rm -rf "$work/mutool" && mkdir "$work/mutool"
  start=$(now)
  mutool draw -q -r 150 -o "$work/mutool/p%d.png" "$pdf" "$mutool_pages" 2>/dev/null
  end=$(now)
  theirs_png=$(better "$theirs_png" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
done

awk -v ot="$ours_text" -v tt="$theirs_text" -v op="$ours_png" -v tp="$theirs_png" 'BEGIN {
  printf "  %-44s %8.3f s\n", "Extract all text (page_text)", ot
  printf "  %-44s %8.3f s\n", "pdftotext", tt
  printf "  %-44s %8.3f s\n", "export_png, 150 dpi", op
  printf "  %-44s %8.3f s\n", "mutool draw -r 150 to PNG files", tp
  printf "  Extract all text / pdftotext:   %5.2f  (goal: at most 0.4)\n", ot / tt
  printf "  export_png / mutool draw:       %5.2f  (goal: at most 0.8)\n", op / tp
}'

# The window's own hook prints when the first page and the thumbnails in view are drawn.
if [ -x "$build/velmorant-editor" ] && command -v xvfb-run > /dev/null; then
  # It closes itself once it has printed.
  HOME="$work" VELMORANT_EDITOR_TIMING=1 timeout 120 xvfb-run -a -s "-screen 0 1600x1000x24" \
    "$build/velmorant-editor" "$pdf" > "$work/window" 2>/dev/null || true
  drawn=$(get drawn_s "$work/window")
  echo "  start to the first page and thumbnails drawn: ${drawn:-?} s  (goal: under 1 s)"
fi
