#!/bin/sh
# Retyping the largest paragraph of a dense page of a real PDF (Debian's r-doc-pdf R-intro),
# against MuPDF's own text extraction of that page.
#   bench/retype_bench.sh [build folder] [file.pdf]
set -eu
build=${1:-build}
file=${2:-/usr/share/doc/r-doc-pdf/manual/R-intro.pdf}
if [ ! -f "$file" ]; then
  echo "retype_bench: $file is missing (install r-doc-pdf)" >&2
  exit 1
fi
echo "file $file"
"$build/bench/retype_bench" "$file"
