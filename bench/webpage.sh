#!/bin/sh
# The webpage benchmark: webpage_to_pdf of TeX Live's guide (texlive-en.html, a long real
# webpage) from 127.0.0.1 over the developer server, against Chromium's --print-to-pdf of the
# same page. A measurement: it never fails on the figures.
#
#   bench/webpage.sh [build-folder]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
folder=/usr/share/doc/texlive-doc/texlive/texlive-en
[ -f "$folder/texlive-en.html" ] || { echo "bench: $folder/texlive-en.html is missing (scripts/install-deps installs texlive-base)" >&2; exit 1; }
[ -x "$build/velmorant" ] || { echo "bench: $build/velmorant is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
echo "Webpage benchmark: texlive-en.html from 127.0.0.1, webpage_to_pdf against chromium --print-to-pdf"
echo "(each figure is the better of two runs; the machine may be shared)"
node "$here/webpage_client.mjs" "$build/velmorant" "$folder" texlive-en.html "$work"
