#!/bin/sh
# The sharing benchmark on a long real-world PDF: the check before e-mailing (share_check) over
# the developer server against pdftotext piped through pcre2grep with the six private patterns,
# and the final and protected copies against qpdf flattening and encrypting the same file.
# A measurement: it never fails on the figures.
#
#   bench/share.sh [build-folder]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
pdf=/usr/share/doc/r-doc-pdf/manual/refman.pdf
[ -f "$pdf" ] || { echo "bench: $pdf is missing (scripts/install-deps installs r-doc-pdf)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
took() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# The private kinds of the finder, as the peer reads them.
cat > "$work/patterns" <<'P'
(?i)\b(?:\d[ -]?){13,19}\b
\b[A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){3,7}(?: ?[A-Z0-9]{1,4})?\b
\b(?!BG|GB|NK|KN|TN|NT|ZZ)[A-CEGHJ-PR-TW-Z][A-CEGHJ-NPR-TW-Z] ?\d{2} ?\d{2} ?\d{2} ?[A-D]\b
(?i)\b\d{3} ?\d{3} ?\d{4}\b
(?i)\b\d{2}-\d{2}-\d{2}\b
(?i)\b\d{8}\b
P

node "$here/share_client.mjs" "$build/velmorant" "$pdf" "$work" > "$work/ours"

start=$(now)
pdftotext "$pdf" - | pcre2grep -o -f "$work/patterns" > "$work/peer_finds" || true
peer_check=$(took "$start" "$(now)")
start=$(now)
qpdf --flatten-annotations=all "$pdf" "$work/flat.pdf"
peer_final=$(took "$start" "$(now)")
start=$(now)
qpdf --encrypt u u 256 -- "$pdf" "$work/locked.pdf"
peer_protect=$(took "$start" "$(now)")

echo "Sharing benchmark: $(basename "$pdf"), $(qpdf --show-npages "$pdf") pages"
awk -v c="$(get check_s "$work/ours")" -v n="$(get check_items "$work/ours")" -v pc="$peer_check" \
    -v pn="$(wc -l < "$work/peer_finds")" \
    -v f="$(get final_s "$work/ours")" -v pf="$peer_final" \
    -v p="$(get protect_s "$work/ours")" -v pp="$peer_protect" '
BEGIN {
  printf "  %-52s %8.2f s  (%d numbers after the checks)\n", "share_check over the server", c, n
  printf "  %-52s %8.2f s  (%d pattern matches)\n", "pdftotext | pcre2grep, six private patterns", pc, pn
  printf "  %-52s %8.2f s\n", "final_copy over the server", f
  printf "  %-52s %8.2f s\n", "qpdf --flatten-annotations=all", pf
  printf "  %-52s %8.2f s\n", "protect_copy over the server", p
  printf "  %-52s %8.2f s\n", "qpdf --encrypt (AES-256)", pp
  printf "  share_check / peer:  %5.2f  (goal: at most 0.5)\n", c / pc
  printf "  final_copy / peer:   %5.2f  (goal: at most 1.0)\n", f / pf
  printf "  protect_copy / peer: %5.2f  (goal: at most 1.0)\n", p / pp
}'
