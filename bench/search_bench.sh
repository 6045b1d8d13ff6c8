#!/bin/sh
# The search benchmark: the `search` page call over every page of a long real-world PDF (a text
# that is nowhere, so every page is read, and a phrase with hits), against `mutool draw -F txt`
# extracting the text of the same pages; then the time and memory of 40 undo snapshots of a
# 20 MB PDF. A measurement: it never fails on the figures.
#
#   bench/search_bench.sh [build-folder]
set -eu

build=$(cd "${1:-build}" && pwd)
pdf=/usr/share/doc/r-doc-pdf/manual/refman.pdf
tool="$build/bench/search_bench"

[ -f "$pdf" ] || { echo "bench: $pdf is missing (scripts/install-deps installs r-doc-pdf)" >&2; exit 1; }
[ -x "$tool" ] || { echo "bench: $tool is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { sub(/^[^ ]+ /, ""); print }' "$2"; }

# Its own home folder, so that the search remembers nothing of the person's.
HOME="$work" "$tool" search "$pdf" "qzxwvjk" "confidence interval" > "$work/search"
pages=$(get pages "$work/search")

best=""
for pass in 1 2; do
  start=$(now)
  mutool draw -q -F txt -o /dev/null "$pdf" "1-$pages" 2>/dev/null
  end=$(now)
  best=$(awk -v a="$start" -v b="$end" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
done

echo "Search benchmark: $(basename "$pdf"), all $pages pages"
echo "(each figure is the better of two runs; the machine may be shared)"
echo
for n in 0 1; do
  awk -v text="$(get "search${n}_text" "$work/search")" -v hits="$(get "search${n}_hits" "$work/search")" \
      -v s="$(get "search${n}_s" "$work/search")" -v f="$(get "search${n}_first_s" "$work/search")" \
      -v m="$best" -v p="$pages" -v n="$n" 'BEGIN {
    printf "search \"%s\": %d hits; first search %.2f s (%.0f pages/s), later ones %.3f s\n", text, hits, f, p / f, s
    printf "  mutool draw -F txt, same pages: %.2f s\n", m
    if (n == 0) printf "  first search / mutool: %.3f  (goal: at most 0.25)\n", f / m
    printf "  search with the page texts remembered / mutool: %.3f  (goal: at most 0.5)\n", s / m
  }'
done

echo
HOME="$work" "$tool" undo "$work" > "$work/undo"
awk -v mb="$(get pdf_mb "$work/undo")" -v n="$(get snapshots "$work/undo")" -v each="$(get snapshot_s "$work/undo")" \
    -v slow="$(get snapshot_slowest_s "$work/undo")" -v kept="$(get snapshots_mb "$work/undo")" \
    -v rss="$(get rss_growth_mb "$work/undo")" -v u="$(get undo_s "$work/undo")" 'BEGIN {
  printf "undo snapshots of a %.1f MB PDF: %d taken, %.3f s each (slowest %.3f s)\n", mb, n, each, slow
  printf "  %.0f MB held by the undo list, resident memory grew %.0f MB; one undo %.3f s\n", kept, rss, u
}'
