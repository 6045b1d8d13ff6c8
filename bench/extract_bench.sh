#!/bin/sh
# Pulling out data: write_xlsx of one table of 100,000 rows and six columns, against LibreOffice
# converting the CSV of the same rows to a workbook (its own profile, start-up included), with
# extract_save of the same rows over the developer server (the page's call, body included); and a
# 48-part job through a service answering each request in 250 ms, four at a time, against the
# ideal 3.0 s. A measurement: it never fails on the figures.
#   bench/extract_bench.sh [build folder]
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/bench/extract_bench" ] || { echo "bench: $build/bench/extract_bench is missing; build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

echo "Extraction benchmark (each figure the better of two runs; the machine may be shared)"
"$build/bench/extract_bench" xlsx "$work" > "$work/xlsx"
xlsx_s=$(get xlsx_s "$work/xlsx")
soffice=$(command -v soffice || command -v libreoffice || true)
if [ -n "$soffice" ]; then
  best=""
  for pass in 1 2; do
    rm -rf "$work/profile" "$work/lo"
    start=$(now)
    "$soffice" --headless "-env:UserInstallation=file://$work/profile" --convert-to xlsx --outdir "$work/lo" "$work/rows.csv" >/dev/null 2>&1
    end=$(now)
    [ -f "$work/lo/rows.xlsx" ] || { echo "  LibreOffice wrote no workbook"; best=""; break; }
    best=$(awk -v a="$start" -v b="$end" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
  done
  if [ -n "$best" ]; then
    ratio=$(awk -v x="$xlsx_s" -v l="$best" 'BEGIN { printf "%.3f", x / l }')
    printf "  write_xlsx, 100,000 rows x 6 columns: %.3f s; LibreOffice CSV to xlsx: %.3f s; ratio %s  (goal: at most 0.1)\n" "$xlsx_s" "$best" "$ratio"
    node "$(dirname "$0")/extract_client.mjs" "$build/velmorant" "$work/sheets.json" "$work" > "$work/server"
    server_s=$(get server_first_s "$work/server")
    ratio=$(awk -v x="$server_s" -v l="$best" 'BEGIN { printf "%.3f", x / l }')
    printf "  extract_save xlsx over the server, 1st call: %.3f s (again: %.3f s); LibreOffice: %.3f s; ratio %s  (goal: at most 0.12)\n" \
      "$server_s" "$(get server_s "$work/server")" "$best" "$ratio"
  fi
else
  printf "  write_xlsx, 100,000 rows x 6 columns: %.3f s (LibreOffice is not installed: no ratio)\n" "$xlsx_s"
fi

best=""
for pass in 1 2; do
  "$build/bench/extract_bench" job > "$work/job"
  t=$(get job_s "$work/job")
  best=$(awk -v t="$t" -v best="$best" 'BEGIN { print (best == "" || t < best) ? t : best }')
done
ideal=$(get ideal_s "$work/job")
ratio=$(awk -v t="$best" -v i="$ideal" 'BEGIN { printf "%.3f", t / i }')
printf "  job of 48 parts, 250 ms an answer, 4 at once: %.2f s against the ideal %.1f s; ratio %s  (goal: at most 1.05)\n" "$best" "$ideal" "$ratio"
