#!/bin/sh
# The translated PDF: make_pdf against `mutool convert` of the same body and style sheet as one
# HTML file (MuPDF's own HTML reader), on a fixed 100-page translation and on R-intro's real text
# (its first 20 pages as the AI reads them). Time and size. A measurement: it never fails on the
# figures.
#   bench/translate_pdf.sh [build folder]
set -eu
build=${1:-build}
intro=/usr/share/doc/r-doc-pdf/manual/R-intro.pdf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

# case <name> <folder> [<pdf> <pages>]
case_of() {
  name=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  "$build/bench/translate_pdf_bench" "$dir" "$@" > "$dir/made"
  best=""
  for pass in 1 2; do
    start=$(now)
    (cd "$dir" && mutool convert -W 595 -H 842 -O compress -o "$dir/mutool.pdf" body.html 2>/dev/null)
    end=$(now)
    best=$(awk -v a="$start" -v b="$end" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
  done
  awk -v name="$name" -v f="$(get make_s "$dir/made")" -v m="$best" -v letters="$(get letters "$dir/made")" \
      -v ours="$(get bytes "$dir/made")" -v theirs="$(wc -c < "$dir/mutool.pdf")" \
      -v pages="$(qpdf --show-npages "$dir/made.pdf")" -v mpages="$(qpdf --show-npages "$dir/mutool.pdf")" 'BEGIN {
    printf "  %s, %d letters: make_pdf %.3f s, %d pages, %d KB; mutool convert %.3f s, %d pages, %d KB\n",
      name, letters, f, pages, ours / 1024, m, mpages, theirs / 1024
    printf "    time, make_pdf / mutool convert:   %5.2f  (goal: at most 1.0)\n", f / m
    printf "    size, make_pdf / mutool convert:   %5.2f  (goal: at most 1.1)\n", ours / theirs
  }'
}

echo "Translated PDF benchmark (each time the better of two runs)"
case_of "100 made-up pages" "$work/made-up"
if [ -f "$intro" ]; then
  case_of "R-intro, 20 pages of real text" "$work/intro" "$intro" 20
else
  echo "  R-intro: $intro is missing (scripts/install-deps installs r-doc-pdf)"
fi
