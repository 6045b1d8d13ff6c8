#!/bin/sh
# The personal-details benchmark on a long real-world PDF: pii_scan [false] over the developer
# server with ten saved details (in a throw-away keyring on a private session bus), and the
# finder alone, against pdftotext piped through pcre2grep with the finder's eleven patterns.
# A measurement: it never fails on the figures.
#
#   bench/pii.sh [build-folder]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
pdf=/usr/share/doc/r-doc-pdf/manual/refman.pdf
[ -f "$pdf" ] || { echo "bench: $pdf is missing (scripts/install-deps installs r-doc-pdf)" >&2; exit 1; }
[ -x "$build/bench/pii_bench" ] || { echo "bench: $build/bench/pii_bench is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
took() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# The finder's patterns in its order, case ignored where it ignores case.
cat > "$work/patterns" <<'P'
(?i)[\w.+-]+@[\w-]+(?:\.[\w-]+)+
(?i)\b(?:\d[ -]?){13,19}\b
\b[A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){3,7}(?: ?[A-Z0-9]{1,4})?\b
\b(?!BG|GB|NK|KN|TN|NT|ZZ)[A-CEGHJ-PR-TW-Z][A-CEGHJ-NPR-TW-Z] ?\d{2} ?\d{2} ?\d{2} ?[A-D]\b
(?i)\b\d{3} ?\d{3} ?\d{4}\b
(?i)\b\d{2}-\d{2}-\d{2}\b
(?i)\b\d{8}\b
(?i)\b\d{3}-\d{2}-\d{4}\b
(?i)(?:(?:\+|00)\d{1,3}[ -]?)?(?:\(?0\d{2,4}\)?[ -]?\d{3,4}[ -]?\d{3,4}|\b07\d{3} ?\d{6}\b|\(\d{3}\) ?\d{3}-\d{4})
\b(?:GIR ?0AA|[A-PR-UWYZ][A-HK-Y]?\d[A-Z\d]? ?\d[ABD-HJLNP-UW-Z]{2})\b
(?i)\b\d{1,2}[/.-]\d{1,2}[/.-]\d{2,4}\b|\b\d{1,2} (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]* \d{4}\b
P

# A keyring of its own, on a bus of its own, so the person's keyring is never touched.
mkdir -p "$work/run" "$work/data"
XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" HOME="$work" dbus-run-session 2>/dev/null -- sh -c \
  'printf bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
   node "$1/pii_client.mjs" "$2/velmorant" "$3" "$1/pii_details.json"' sh "$here" "$build" "$pdf" > "$work/ours"
"$build/bench/pii_bench" "$pdf" "$here/pii_details.json" > "$work/finder"

start=$(now)
pdftotext "$pdf" - | pcre2grep -o -f "$work/patterns" > "$work/peer_finds" || true
peer=$(took "$start" "$(now)")

echo "Personal-details benchmark: $(basename "$pdf"), $(qpdf --show-npages "$pdf") pages, ten saved details"
echo "  finds: $(get scan_kinds "$work/ours")"
awk -v s="$(get scan_s "$work/ours")" -v n="$(get scan_items "$work/ours")" -v saved="$(get details_saved "$work/ours")" \
    -v f="$(get finder_s "$work/finder")" -v fn="$(get finder_items "$work/finder")" \
    -v p="$peer" -v pn="$(wc -l < "$work/peer_finds")" '
BEGIN {
  printf "  %-52s %8.2f s  (%d finds, details saved: %s)\n", "pii_scan [false] over the server", s, n, saved
  printf "  %-52s %8.2f s  (%d finds)\n", "the finder alone", f, fn
  printf "  %-52s %8.2f s  (%d pattern matches)\n", "pdftotext | pcre2grep, eleven patterns", p, pn
  printf "  pii_scan / peer: %5.2f  (goal: at most 0.4)\n", s / p
}'
