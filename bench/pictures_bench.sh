#!/bin/sh
# Pictures on a page, the comments list and saved pictures over Debian's c++-annotations-pdf
# (1,151 pages): against `pdfimages -list`, a `mutool run` script that lists annotations and
# links and reads the text of every page with a mark, and `mutool extract`. A measurement: it
# never fails on the figures.
#   bench/pictures_bench.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
pdf=/usr/share/doc/c++-annotations/cplusplus.pdf
[ -f "$pdf" ] || { echo "pictures_bench: $pdf is missing (scripts/install-deps installs c++-annotations-pdf)" >&2; exit 1; }

# 2,000 highlights with notes, written once into a cached copy.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/velmorant-bench
marked=$cache/cplusplus-marked.pdf
if [ ! -f "$marked" ] || [ "$marked" -ot "$pdf" ]; then
  mkdir -p "$cache"
  mutool run "$here/pictures/mark.js" "$pdf" "$marked.tmp" >/dev/null
  mv "$marked.tmp" "$marked"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
best_of_two() {
  best=""
  for pass in 1 2; do
    rm -rf "$work/x" && mkdir "$work/x"
    start=$(now)
    (cd "$work/x" && "$@" >/dev/null 2>&1)
    end=$(now)
    best=$(awk -v a="$start" -v b="$end" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
  done
  echo "$best"
}

images=$(best_of_two pdfimages -list "$pdf")
listing=$(best_of_two mutool run "$here/pictures/list.js" "$marked")
extract=$(best_of_two mutool extract "$pdf")

ours=""
for pass in 1 2; do
  rm -rf "$work/saved" && mkdir "$work/saved"
  HOME="$work" "$build/bench/pictures_bench" "$pdf" "$marked" "$work/saved" > "$work/ours.$pass"
done
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
pick() { awk -v a="$(get "$1" "$work/ours.1")" -v b="$(get "$1" "$work/ours.2")" 'BEGIN { print (a < b ? a : b) }'; }

echo "Pictures benchmark: $(basename "$pdf"), $(get placements "$work/ours.1") picture placements ($(pdfimages -list "$pdf" | tail -n +3 | wc -l) by pdfimages), $(get listed "$work/ours.1") listed (12 points or more), $(get comments "$work/ours.1") comments in the marked copy"
echo "(each figure is the better of two runs; the machine may be shared)"
awk -v list="$(pick list_s)" -v images="$images" -v comments="$(pick comments_s)" -v listing="$listing" \
    -v save="$(pick save_s)" -v extract="$extract" 'BEGIN {
  printf "  picture lists of every page     %7.3f s   pdfimages -list  %7.3f s   ratio %5.2f  (goal: at most 0.6)\n", list, images, list / images
  printf "  comments of the marked copy     %7.3f s   mutool run list  %7.3f s   ratio %5.2f  (goal: at most 1.0)\n", comments, listing, comments / listing
  printf "  picture_save of every picture   %7.3f s   mutool extract   %7.3f s   ratio %5.2f  (goal: at most 1.0)\n", save, extract, save / extract
}'
