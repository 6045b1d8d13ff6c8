#!/bin/sh
# Where to sign over every page of Debian's r-doc-pdf refman.pdf (few or no places, so every page
# is read), against `mutool draw -F txt` over the same pages. A measurement: never fails on it.
#   bench/sign_places_bench.sh [build folder]
set -eu
build=${1:-build}
pdf=/usr/share/doc/r-doc-pdf/manual/refman.pdf
[ -f "$pdf" ] || { echo "sign_places_bench: $pdf is missing (scripts/install-deps installs r-doc-pdf)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
text=""
for pass in 1 2; do
  start=$(now)
  mutool draw -q -F txt -o /dev/null "$pdf" 2>/dev/null
  end=$(now)
  text=$(awk -v a="$start" -v b="$end" -v best="$text" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
done
ours=""
for pass in 1 2; do
  HOME="$work" "$build/bench/sign_places_bench" "$pdf" > "$work/ours"
  t=$(awk '$1 == "sign_places_s" { print $2 }' "$work/ours")
  ours=$(awk -v t="$t" -v best="$ours" 'BEGIN { if (best == "" || t < best) best = t; print best }')
done
places=$(awk '$1 == "places" { print $2 }' "$work/ours")
echo "Where to sign: $(basename "$pdf"), $(qpdf --show-npages "$pdf") pages, $places places"
awk -v ours="$ours" -v text="$text" 'BEGIN {
  printf "  sign_places %7.3f s   mutool draw -F txt %7.3f s   ratio %5.2f  (goal: at most 1.5)\n", ours, text, ours / text
}'
