#!/bin/sh
# The translated PDF: make_pdf of a fixed 100-page translation against `mutool convert` of the
# same body and style sheet as one HTML file (MuPDF's own HTML reader). A measurement: it
# never fails on the figures.
#   bench/translate_pdf.sh [build folder]
set -eu
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

echo "Translated PDF benchmark: 100 pages (each figure the better of two runs)"
"$build/bench/translate_pdf_bench" "$work" > "$work/made"
best=""
for pass in 1 2; do
  start=$(now)
  (cd "$work" && mutool convert -W 595 -H 842 -O compress -o "$work/mutool.pdf" body.html 2>/dev/null)
  end=$(now)
  best=$(awk -v a="$start" -v b="$end" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
done
make_s=$(get make_s "$work/made")
ratio=$(awk -v f="$make_s" -v m="$best" 'BEGIN { printf "%.2f", f / m }')
printf "  make_pdf %.3f s (%s pages, %s KB), mutool convert %.3f s (%s pages), ratio %s\n" "$make_s" \
  "$(qpdf --show-npages "$work/made.pdf")" "$(( $(get bytes "$work/made") / 1024 ))" "$best" \
  "$(qpdf --show-npages "$work/mutool.pdf")" "$ratio"
awk -v r="$ratio" 'BEGIN { print (r <= 1.0 ? "Goal met: make_pdf takes at most as long as mutool convert." \
                                           : "Goal NOT met: make_pdf takes longer than mutool convert.") }'
