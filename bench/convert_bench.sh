#!/bin/sh
# The conversion benchmark: the TeX Live guide saved as a Word file by LibreOffice, opened over
# the developer server (first open, cached open, four files by four clients at once) and made into
# a words-only copy, against `soffice --headless --convert-to pdf` by hand with a warmed profile.
# A measurement: it never fails on the figures.
#
#   bench/convert_bench.sh [build-folder]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
html=/usr/share/doc/texlive-doc/texlive/texlive-en/texlive-en.html
[ -f "$html" ] || { echo "bench: $html is missing (scripts/install-deps installs texlive-base)" >&2; exit 1; }
for f in "$build/velmorant" "$build/bench/convert_bench"; do
  [ -x "$f" ] || { echo "bench: $f is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

mkdir "$work/src" "$work/peer"
soffice "-env:UserInstallation=file://$work/profile" --headless --convert-to "docx:MS Word 2007 XML" \
  --outdir "$work/src" "$html" >/dev/null 2>&1
docx="$work/src/texlive-en.docx"
[ -f "$docx" ] || { echo "bench: LibreOffice did not write $docx" >&2; exit 1; }
for i in 1 2 3 4; do cp "$docx" "$work/src/texlive-en-$i.docx"; done

# The peer: LibreOffice by hand, its profile warmed by the run above; best of three.
best=""
for pass in 1 2 3; do
  start=$(now)
  soffice "-env:UserInstallation=file://$work/profile" --headless --convert-to pdf --outdir "$work/peer" "$docx" >/dev/null 2>&1
  end=$(now)
  best=$(awk -v a="$start" -v b="$end" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
done
peer_pages=$(qpdf --show-npages "$work/peer/texlive-en.pdf")

node "$here/convert_client.mjs" "$build/velmorant" "$docx" "$work/src/texlive-en-1.docx" "$work/src/texlive-en-2.docx" \
  "$work/src/texlive-en-3.docx" "$work/src/texlive-en-4.docx" > "$work/server"
HOME="$work" "$build/bench/convert_bench" "$docx" "$work/words.pdf" > "$work/words"

echo "Conversion benchmark: texlive-en.docx ($peer_pages pages by LibreOffice)"
echo "(the machine may be shared)"
echo
awk -v peer="$best" -v first="$(get first_s "$work/server")" -v pages="$(get pages "$work/server")" \
    -v cached="$(get cached_s "$work/server")" -v four="$(get four_s "$work/server")" \
    -v ok="$(get four_ok "$work/server")" -v words="$(get words_s "$work/words")" \
    -v wpages="$(get words_pages "$work/words")" '
function row(name, s, ratio, goal) {
  printf "  %-46s %8.3f s   ratio %6.3f (goal at most %s)%s\n", name, s, ratio, goal, ratio <= goal ? "" : "  NOT MET"
}
BEGIN {
  printf "  %-46s %8.3f s\n", "soffice --convert-to pdf by hand (best of 3)", peer
  row("first open_file (" pages " pages)", first, first / peer, 1.15)
  row("cached second open_file", cached, cached / peer, 0.02)
  row("four files by four clients at once (" ok " of 4)", four, four / first, 1.5)
  row("words-only copy (" wpages " pages)", words, words / peer, 0.15)
  print "  (four at once is measured against one first open)"
}'
