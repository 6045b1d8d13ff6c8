#!/bin/sh
# The editor's page layout and annotate on a dense page of a real PDF (Debian's r-doc-pdf),
# against MuPDF's own text extraction of that page.
#   bench/layout_bench.sh [build folder] [file.pdf]
set -eu
build=${1:-build}
file=${2:-}
if [ -z "$file" ]; then
  for f in /usr/share/doc/r-doc-pdf/manual/R-intro.pdf /usr/share/doc/r-doc-pdf/manual/*.pdf /usr/share/doc/r-doc-pdf/*.pdf; do
    if [ -f "$f" ]; then file=$f; break; fi
  done
fi
if [ -z "$file" ] || [ ! -f "$file" ]; then
  echo "layout_bench: no PDF found (install r-doc-pdf)" >&2
  exit 1
fi
echo "file $file"
"$build/bench/layout_bench" "$file"
