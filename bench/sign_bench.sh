#!/bin/sh
# The signing benchmark: a 20 MB PDF made from a long real-world PDF (streams uncompressed),
# signed and verified by the engine in-process, against `openssl cms -sign` over the same bytes
# plus a copy of the file, and `openssl cms -verify`. A measurement: it never fails on the figures.
#
#   bench/sign_bench.sh [build-folder]
set -eu

build=$(cd "${1:-build}" && pwd)
source_pdf=/usr/share/doc/r-doc-pdf/manual/refman.pdf
tool="$build/bench/sign_bench"
[ -f "$source_pdf" ] || { echo "bench: $source_pdf is missing (scripts/install-deps installs r-doc-pdf)" >&2; exit 1; }
[ -x "$tool" ] || { echo "bench: $tool is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
best() { awk -v a="$1" -v b="$2" -v best="$3" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }'; }

pdf="$work/big.pdf"
qpdf --stream-data=uncompress --object-streams=disable "$source_pdf" "$pdf"
size_mb=$(du -m "$pdf" | awk '{ print $1 }')

HOME="$work" "$tool" "$pdf" "$work/signed.pdf" > "$work/engine"
node "$(dirname "$0")/sign_client.mjs" "$build/velmorant" "$pdf" > "$work/server"

openssl req -x509 -newkey rsa:3072 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=Peer -days 2 2>/dev/null
sign_peer=""
verify_peer=""
for pass in 1 2 3; do
  start=$(now)
  cp "$pdf" "$work/copy.pdf"
  openssl cms -sign -binary -md sha256 -in "$pdf" -signer "$work/cert.pem" -inkey "$work/key.pem" -outform DER -out "$work/sig.der"
  end=$(now)
  sign_peer=$(best "$start" "$end" "$sign_peer")
  start=$(now)
  openssl cms -verify -binary -inform DER -in "$work/sig.der" -content "$pdf" -CAfile "$work/cert.pem" -purpose any -out /dev/null 2>/dev/null
  end=$(now)
  verify_peer=$(best "$start" "$end" "$verify_peer")
done

echo "Signing benchmark: $(basename "$source_pdf") uncompressed, $size_mb MB (best of three)"
awk -v s="$(get sign_s "$work/engine")" -v v="$(get verify_s "$work/engine")" -v ps="$sign_peer" -v pv="$verify_peer" \
    -v ss="$(get server_sign_s "$work/server")" -v sv="$(get server_verify_s "$work/server")" 'BEGIN {
  printf "  sign_pdf (no time stamp)        %7.3f s   openssl cms -sign + copy  %7.3f s   ratio %5.2f  (goal: at most 1.5)\n", s, ps, s / ps
  printf "  verify_pdf                      %7.3f s   openssl cms -verify       %7.3f s   ratio %5.2f  (goal: at most 2)\n", v, pv, v / pv
  printf "  sign_document, server, 1st call %7.3f s   openssl cms -sign + copy  %7.3f s   ratio %5.2f  (goal: at most 1.5)\n", ss, ps, ss / ps
  printf "  verify_report, server, 1st call %7.3f s   openssl cms -verify       %7.3f s   ratio %5.2f  (goal: at most 2)\n", sv, pv, sv / pv
}'
