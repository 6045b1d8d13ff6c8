#!/bin/sh
# The tasks benchmark: combine, split into pages, page numbers, watermark and make smaller run
# as jobs over the developer server (task_run, task_status polled), against qpdf and Ghostscript
# on the same files. Best of two unless said. A measurement: it never fails on the figures.
#
#   bench/tasks.sh [build-folder]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
manuals=/usr/share/doc/r-doc-pdf/manual
refman=$manuals/refman.pdf
[ -f "$refman" ] || { echo "bench: $refman is missing (scripts/install-deps installs r-doc-pdf)" >&2; exit 1; }
[ -x "$build/velmorant" ] || { echo "bench: $build/velmorant is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
. "$here/timing.sh"
size() { stat -c %s "$1"; }
json_list() { awk 'BEGIN { printf "[" } { gsub(/\\/, "\\\\"); gsub(/"/, "\\\""); printf "%s\"%s\"", (NR > 1 ? "," : ""), $0 } END { printf "]" }'; }

set -- R-FAQ R-admin R-data R-exts R-intro R-ints R-lang refman
eight=""
for m in "$@"; do eight="$eight $manuals/$m.pdf"; done
eight_pages=0
for f in $eight; do eight_pages=$((eight_pages + $(qpdf --show-npages "$f"))); done
ref_pages=$(qpdf --show-npages "$refman")

# The make-smaller corpus: every PDF of the two documentation packages, each file once, copied
# under names of their own so every result pairs with its source.
mkdir "$work/corpus"
dpkg -L r-doc-pdf texlive-latex-recommended-doc 2>/dev/null | grep '\.pdf$' | xargs -d '\n' realpath | sort -u > "$work/corpus.list"
n=0
while IFS= read -r f; do
  n=$((n + 1))
  cp "$f" "$work/corpus/$(printf %03d "$n")-$(basename "$f")"
done < "$work/corpus.list"
corpus_count=$n
corpus_bytes=$(du -cb "$work"/corpus/*.pdf | tail -1 | cut -f1)
# A 20-page scan: pages of R-intro drawn at 300 dpi and stored as JPEG pictures.
mkdir "$work/scan"
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfimage24 -r300 -dFirstPage=1 -dLastPage=20 -sCompression=JPEG \
  -sOutputFile="$work/scan/scan.pdf" "$manuals/R-intro.pdf"

# ---- the peers ----
mkdir "$work/peer"
best "$work/p_combine" qpdf --empty --pages $eight -- "$work/peer/combined.pdf"
mkdir "$work/peer/pages"
best "$work/p_split" qpdf --split-pages "$refman" "$work/peer/pages/p.pdf"

# Stamps drawn by mutool create (not timed), laid over each page by qpdf --overlay.
mkdir "$work/stamps"
box=$(mutool pages "$refman" 1 | awk -F'"' '/MediaBox/ { print $2, $4, $6, $8 }')
w=$(echo "$box" | awk '{ print $3 - $1 }')
h=$(echo "$box" | awk '{ print $4 - $2 }')
awk -v n="$ref_pages" -v w="$w" -v h="$h" -v dir="$work/stamps" 'BEGIN {
  for (i = 1; i <= n; i++) {
    f = sprintf("%s/%05d.txt", dir, i)
    printf "%%%%MediaBox 0 0 %s %s\n%%%%Font F1 Helvetica\nBT /F1 10 Tf %.2f 20 Td (Page %d of %d) Tj ET\n", w, h, w / 2 - 30, i, n > f
    close(f)
  }
}'
(cd "$work/stamps" && mutool create -o "$work/numbers.pdf" ./*.txt)
printf '%%%%MediaBox 0 0 %s %s\n%%%%Font F1 Helvetica-Bold\nq 0.5 g BT /F1 60 Tf 0.7071 0.7071 -0.7071 0.7071 %.2f %.2f Tm -100 0 Td (DRAFT) Tj ET Q\n' \
  "$w" "$h" "$(echo "$w" | awk '{ print $1 / 2 }')" "$(echo "$h" | awk '{ print $1 / 2 }')" > "$work/wm.txt"
mutool create -o "$work/wm.pdf" "$work/wm.txt"
best "$work/p_numbers" qpdf "$refman" --overlay "$work/numbers.pdf" -- "$work/peer/numbered.pdf"
best "$work/p_watermark" qpdf "$refman" --overlay "$work/wm.pdf" --repeat=1 -- "$work/peer/watermarked.pdf"

# Ghostscript's e-mail size on the corpus (once: it takes minutes) and on the scan.
mkdir "$work/peer/gs"
start=$(now)
for f in "$work"/corpus/*.pdf; do
  gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook -sOutputFile="$work/peer/gs/$(basename "$f")" "$f" \
    >/dev/null 2>&1 || true
done
took "$start" "$(now)" > "$work/p_corpus"
gs_bytes=0
gs_bigger=0
for f in "$work"/corpus/*.pdf; do
  g="$work/peer/gs/$(basename "$f")"
  if [ -f "$g" ]; then
    gs_bytes=$((gs_bytes + $(size "$g")))
    [ "$(size "$g")" -gt "$(size "$f")" ] && gs_bigger=$((gs_bigger + 1))
  else
    gs_bytes=$((gs_bytes + $(size "$f")))
  fi
done
best "$work/p_scan" gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook \
  -sOutputFile="$work/peer/scan_gs.pdf" "$work/scan/scan.pdf"

# ---- ours ----
ls "$work"/corpus/*.pdf | json_list > "$work/corpus.json"
cat > "$work/runs.json" <<EOF
[
  {"key": "combine", "task": "combine", "paths": $(echo $eight | tr ' ' '\n' | json_list), "opts": {"name": "Manuals"}},
  {"key": "split", "task": "split", "paths": ["$refman"], "opts": {"mode": "Every page as its own file"}},
  {"key": "numbers", "task": "numbers", "paths": ["$refman"], "opts": {}},
  {"key": "watermark", "task": "watermark", "paths": ["$refman"], "opts": {"text": "DRAFT"}},
  {"key": "scan", "task": "smaller", "paths": ["$work/scan/scan.pdf"], "opts": {}},
  {"key": "corpus", "task": "smaller", "paths": $(cat "$work/corpus.json"), "opts": {}}
]
EOF
mkdir "$work/ours"
node "$here/tasks_client.mjs" "$build/velmorant" "$work/runs.json" "$work/ours" > "$work/server"

ours_bytes=0
written=0
bigger=0
for f in "$work"/corpus/*.pdf; do
  stem=$(basename "$f" .pdf)
  r="$work/ours/corpus-1/${stem}_small.pdf"
  if [ -f "$r" ]; then
    written=$((written + 1))
    ours_bytes=$((ours_bytes + $(size "$r")))
    [ "$(size "$r")" -ge "$(size "$f")" ] && bigger=$((bigger + 1))
  else
    ours_bytes=$((ours_bytes + $(size "$f")))  # nothing written: the person keeps the original
  fi
done
split_files=$(ls "$work/ours/split-1/refman_pages" | wc -l)

echo "Tasks benchmark: jobs over the developer server against qpdf and Ghostscript"
echo "(best of two unless said; the machine may be shared)"
echo
awk -v c="$(get combine_s "$work/server")" -v pc="$(cat "$work/p_combine")" \
    -v cs="$(size "$work/ours/combine-1/Manuals.pdf")" -v pcs="$(size "$work/peer/combined.pdf")" -v cp="$eight_pages" \
    -v s="$(get split_s "$work/server")" -v ps="$(cat "$work/p_split")" -v sf="$split_files" -v rp="$ref_pages" \
    -v nu="$(get numbers_s "$work/server")" -v pnu="$(cat "$work/p_numbers")" \
    -v nus="$(size "$work/ours/numbers-1/refman_numbered.pdf")" -v pnus="$(size "$work/peer/numbered.pdf")" \
    -v wm="$(get watermark_s "$work/server")" -v pwm="$(cat "$work/p_watermark")" \
    -v wms="$(size "$work/ours/watermark-1/refman_watermarked.pdf")" -v pwms="$(size "$work/peer/watermarked.pdf")" \
    -v co="$(get corpus_s "$work/server")" -v pco="$(cat "$work/p_corpus")" -v cn="$corpus_count" \
    -v cb="$corpus_bytes" -v ob="$ours_bytes" -v gb="$gs_bytes" -v wr="$written" -v big="$bigger" -v gbig="$gs_bigger" \
    -v sc="$(get scan_s "$work/server")" -v psc="$(cat "$work/p_scan")" -v scs="$(size "$work/scan/scan.pdf")" \
    -v sco="$(size "$work/ours/scan-1/scan_small.pdf" 2>/dev/null || echo 0)" -v scg="$(size "$work/peer/scan_gs.pdf")" '
function mb(b) { return sprintf("%.1f MB", b / 1e6) }
function goal(name, r, g) { printf "  %-44s %6.3f  (goal: at most %s)%s\n", name, r, g, r <= g ? "" : "  NOT MET" }
BEGIN {
  printf "  %-52s %8.3f s  %s\n", "combine, the 8 R manuals (" cp " pages)", c, mb(cs)
  printf "  %-52s %8.3f s  %s\n", "qpdf --empty --pages", pc, mb(pcs)
  printf "  %-52s %8.3f s  %d files\n", "split, every page of refman (" rp ")", s, sf
  printf "  %-52s %8.3f s\n", "qpdf --split-pages", ps
  printf "  %-52s %8.3f s  %s\n", "page numbers on refman", nu, mb(nus)
  printf "  %-52s %8.3f s  %s\n", "qpdf --overlay of numbers (stamps not timed)", pnu, mb(pnus)
  printf "  %-52s %8.3f s  %s\n", "watermark on refman", wm, mb(wms)
  printf "  %-52s %8.3f s  %s\n", "qpdf --overlay of a watermark", pwm, mb(pwms)
  printf "  %-52s %8.3f s  %s -> %s, %d of %d written, %d not smaller\n", "make smaller, " cn " PDFs", co, mb(cb), mb(ob), wr, cn, big
  printf "  %-52s %8.3f s  %s -> %s, %d bigger than their source\n", "gs /ebook, the same PDFs (one run)", pco, mb(cb), mb(gb), gbig
  printf "  %-52s %8.3f s  %s -> %s\n", "make smaller, 20-page 300-dpi scan", sc, mb(scs), mb(sco)
  printf "  %-52s %8.3f s  %s -> %s\n", "gs /ebook, the scan", psc, mb(scs), mb(scg)
  print ""
  goal("combine time / qpdf", c / pc, 0.5)
  goal("combine size / qpdf", cs / pcs, 1.0)
  goal("split time / qpdf", s / ps, 0.5)
  goal("numbers time / qpdf", nu / pnu, 0.3)
  goal("numbers size / qpdf", nus / pnus, 1.1)
  goal("watermark time / qpdf", wm / pwm, 0.3)
  goal("watermark size / qpdf", wms / pwms, 1.1)
  goal("make smaller corpus time / gs", co / pco, 0.3)
  goal("make smaller corpus total / gs", ob / gb, 1.0)
  goal("make smaller scan size / gs", sco / scg, 1.0)
  goal("make smaller results bigger than their source", big, 0)
}'
