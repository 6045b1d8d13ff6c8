#!/bin/sh
# The ask benchmark: ai_preview and ai_ask on a long real-world PDF over the developer server, a
# fake chat-completions service on this computer answering at once, against `mutool draw -F txt`
# extracting the text of the same pages. A measurement: it never fails on the figures.
#
#   bench/ask_bench.sh [build-folder]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
pdf=/usr/share/doc/r-doc-pdf/manual/refman.pdf

[ -f "$pdf" ] || { echo "bench: $pdf is missing (scripts/install-deps installs r-doc-pdf)" >&2; exit 1; }
[ -x "$build/velmorant" ] || { echo "bench: $build/velmorant is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$work/ask"; }

node "$here/ask_client.mjs" "$build/velmorant" "$pdf" > "$work/ask"
pages=$(get pages)

best=""
for pass in 1 2; do
  start=$(now)
  mutool draw -q -F txt -o /dev/null "$pdf" "1-$pages" 2>/dev/null
  end=$(now)
  best=$(awk -v a="$start" -v b="$end" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
done

echo "Ask benchmark: $(basename "$pdf"), all $pages pages, a fake service answering at once"
echo
awk -v m="$best" -v fp="$(get fresh_preview_s)" -v fa="$(get fresh_ask_s)" -v ff="$(get fresh_first_word_s)" \
    -v ap="$(get again_preview_s)" -v aa="$(get again_ask_s)" -v af="$(get again_first_word_s)" 'BEGIN {
  printf "  %-52s %8.3f s\n", "mutool draw -F txt, every page", m
  printf "  %-52s %8.3f s\n", "ai_preview on the fresh document (reads the pages)", fp
  printf "  %-52s %8.3f s\n", "ai_ask after it", fa
  printf "  %-52s %8.3f s\n", "ai_ask to the first word in ai_status", ff
  printf "  %-52s %8.3f s\n", "second question: ai_preview", ap
  printf "  %-52s %8.3f s\n", "second question: ai_ask", aa
  printf "  %-52s %8.3f s\n", "second question: to the first word", af
  print ""
  printf "  page-text preparation / mutool:        %6.3f  (goal: at most 0.25)\n", fp / m
  printf "  second question, ai_ask / mutool:      %6.3f  (goal: at most 0.05)\n", aa / m
  printf "  second question, ai_preview / mutool:  %6.3f\n", ap / m
  printf "  first word after ai_ask answers:       %6.3f s (goal: within 0.050 s)\n", (ff > af ? ff : af)
  print ""
  ok = fp / m <= 0.25 && aa / m <= 0.05 && ff <= 0.05 && af <= 0.05
  print (ok ? "Goals met." : "Goals NOT all met.")
}'
