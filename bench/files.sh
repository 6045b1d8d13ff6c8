#!/bin/sh
# The file tools benchmark: the zip and duplicates tasks as jobs over the developer server
# (task_run, task_status polled), against `zip -r` and `fdupes -r` on the same files (zips of the
# TeX Live documents, of 20,000 small files and of eight large ones). Best of two. A measurement: it never fails on the figures.
#
#   bench/files.sh [build-folder]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
docs=/usr/share/doc/texlive-doc
pictures=/usr/share/backgrounds/gnome
[ -d "$docs" ] || { echo "bench: $docs is missing (scripts/install-deps installs texlive-latex-recommended-doc)" >&2; exit 1; }
[ -x "$build/velmorant" ] || { echo "bench: $build/velmorant is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
. "$here/timing.sh"
# zip -r adds to a zip that is there, so each pass starts from none.
zip_fresh() { rm -f "$work/peer.zip" && (cd "$(dirname "$docs")" && zip -qr "$work/peer.zip" "$(basename "$docs")"); }
# Duplicate groups as sorted lines of sorted paths, from fdupes' output or our report.
groups() { awk 'BEGIN { RS = ""; FS = "\n" } { n = split($0, l, "\n"); s = ""; for (i = 1; i <= n; i++) { sub(/^(KEEP|DUP) +/, "", l[i]); p[i] = l[i] }
  for (i = 2; i <= n; i++) for (j = i; j > 1 && p[j] < p[j - 1]; j--) { t = p[j]; p[j] = p[j - 1]; p[j - 1] = t }
  for (i = 1; i <= n; i++) s = s (i > 1 ? "|" : "") p[i]; print s }' "$1" | sort; }

# The duplicates corpus: the TeX Live documents, the R manuals, the desktop pictures, and
# copies of the documents and the pictures.
corpus=$work/corpus
mkdir -p "$corpus/copies"
cp -r "$docs" "$corpus/texlive-doc"
cp -rL /usr/share/doc/r-doc-pdf/manual "$corpus/r-manuals"
[ -d "$pictures" ] && cp -r "$pictures" "$corpus/pictures" && cp -r "$pictures" "$corpus/copies/pictures"
cp -r "$docs" "$corpus/copies/texlive-doc"
corpus_files=$(find "$corpus" -type f | wc -l)
corpus_mb=$(du -sb "$corpus" | awk '{ printf "%.0f", $1 / 1e6 }')

best "$work/p_zip" zip_fresh

# Many small files: 20,000 in 1,400 folders, stretches of the TeX Live documents' text files.
small=$work/small/letters
seq -f "$small/folder%04g" 0 1399 | xargs mkdir -p
find "$docs" -type f \( -name '*.tex' -o -name '*.txt' -o -name '*.html' -o -name 'README*' \) | sort | xargs cat 2>/dev/null |
  awk -v root="$small" 'BEGIN { RS = "\001" }
  { text = text $0 }
  END {
    for (n = 0; n < 20000; n++) {
      f = sprintf("%s/folder%04d/note%05d.txt", root, n % 1400, n)
      printf "%s", substr(text, 1 + (n * 104729) % (length(text) - 8000), 1000 + (n * 7919) % 6000) > f
      close(f)
    }
  }'
small_files=$(find "$small" -type f | wc -l)
zip_small() { rm -f "$work/peer-small.zip" && (cd "$(dirname "$small")" && zip -qr "$work/peer-small.zip" "$(basename "$small")"); }
best "$work/p_zip_small" zip_small

# A few large files: eight of about 26 MB, the TeX Live documents and R manuals strung together.
large=$work/large/recordings
mkdir -p "$large"
find "$docs" /usr/share/doc/r-doc-pdf/manual -type f -size +100k | sort > "$work/large.list"
for i in 1 2 3 4 5 6 7 8; do
  # Each starts at a different place in the list and goes round it.
  lines=$(wc -l < "$work/large.list")
  awk -v from="$((i * lines / 8))" 'NR > from' "$work/large.list" > "$work/take.list"
  cat "$work/large.list" >> "$work/take.list"
  xargs cat < "$work/take.list" 2>/dev/null | head -c 27262976 > "$large/take$i.bin" || true
done
large_mb=$(du -sb "$large" | awk '{ printf "%.0f", $1 / 1e6 }')
zip_large() { rm -f "$work/peer-large.zip" && (cd "$(dirname "$large")" && zip -qr "$work/peer-large.zip" "$(basename "$large")"); }
best "$work/p_zip_large" zip_large
fdupes -rnq "$corpus" > /dev/null  # warm: both read the files from memory
best "$work/p_dups" fdupes -rnq "$corpus"
fdupes -rnq "$corpus" > "$work/fdupes.txt"

cat > "$work/runs.json" <<JSON
[
  {"key": "zip", "task": "zip", "paths": ["$docs"], "opts": {}},
  {"key": "zip_small", "task": "zip", "paths": ["$small"], "opts": {}},
  {"key": "zip_large", "task": "zip", "paths": ["$large"], "opts": {}},
  {"key": "dups", "task": "duplicates", "paths": ["$corpus"], "opts": {}}
]
JSON
mkdir "$work/ours"
node "$here/tasks_client.mjs" "$build/velmorant" "$work/runs.json" "$work/ours" > "$work/server"
zip_ours=$work/ours/zip-1/$(basename "$docs").zip
unzip -tq "$zip_ours" > /dev/null || echo "bench: our zip doesn't test clean" >&2
zip_small_ours=$work/ours/zip_small-1/$(basename "$small").zip
zip_large_ours=$work/ours/zip_large-1/$(basename "$large").zip
for z in "$zip_small_ours" "$zip_large_ours"; do unzip -tq "$z" > /dev/null || echo "bench: $z doesn't test clean" >&2; done
groups "$corpus/duplicates_report.txt" | grep -v duplicates_report > "$work/ours.groups"
groups "$work/fdupes.txt" | grep -v duplicates_report > "$work/peer.groups"
same=no
cmp -s "$work/ours.groups" "$work/peer.groups" && same=yes

echo "File tools benchmark: jobs over the developer server against zip and fdupes"
echo "(best of two; the machine may be shared)"
echo
awk -v z="$(get zip_s "$work/server")" -v pz="$(cat "$work/p_zip")" \
    -v zs="$(stat -c %s "$zip_ours")" -v pzs="$(stat -c %s "$work/peer.zip")" -v zn="$(find "$docs" -type f | wc -l)" \
    -v sz="$(get zip_small_s "$work/server")" -v psz="$(cat "$work/p_zip_small")" -v sn="$small_files" \
    -v szs="$(stat -c %s "$zip_small_ours")" -v pszs="$(stat -c %s "$work/peer-small.zip")" \
    -v lz="$(get zip_large_s "$work/server")" -v plz="$(cat "$work/p_zip_large")" -v lmb="$large_mb" \
    -v lzs="$(stat -c %s "$zip_large_ours")" -v plzs="$(stat -c %s "$work/peer-large.zip")" \
    -v d="$(get dups_s "$work/server")" -v pd="$(cat "$work/p_dups")" -v cf="$corpus_files" -v cm="$corpus_mb" \
    -v og="$(wc -l < "$work/ours.groups")" -v pg="$(wc -l < "$work/peer.groups")" -v same="$same" '
function goal(name, r, g) { printf "  %-44s %6.3f  (goal: at most %s)%s\n", name, r, g, r <= g ? "" : "  NOT MET" }
BEGIN {
  printf "  %-52s %8.3f s  %.1f MB\n", "zip, texlive-doc (" zn " files)", z, zs / 1e6
  printf "  %-52s %8.3f s  %.1f MB\n", "zip -r", pz, pzs / 1e6
  printf "  %-52s %8.3f s  %.1f MB\n", "zip, " sn " small files in 1,400 folders", sz, szs / 1e6
  printf "  %-52s %8.3f s  %.1f MB\n", "zip -r", psz, pszs / 1e6
  printf "  %-52s %8.3f s  %.1f MB\n", "zip, eight large files (" lmb " MB)", lz, lzs / 1e6
  printf "  %-52s %8.3f s  %.1f MB\n", "zip -r", plz, plzs / 1e6
  printf "  %-52s %8.3f s  %d groups\n", "duplicates, " cf " files (" cm " MB)", d, og
  printf "  %-52s %8.3f s  %d groups\n", "fdupes -rnq (warm)", pd, pg
  print ""
  goal("zip time / zip -r", z / pz, 0.35)
  goal("zip size / zip -r", zs / pzs, 1.01)
  goal("zip of small files, time / zip -r", sz / psz, 0.5)
  goal("zip of small files, size / zip -r", szs / pszs, 1.01)
  goal("zip of large files, time / zip -r", lz / plz, 0.6)
  goal("zip of large files, size / zip -r", lzs / plzs, 1.01)
  goal("duplicates time / fdupes", d / pd, 0.5)
  printf "  %-44s %6s  (goal: yes)%s\n", "the same groups as fdupes", same, same == "yes" ? "" : "  NOT MET"
}'
