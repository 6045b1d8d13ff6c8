#!/bin/sh
# The conversion benchmark: two TeX Live guides and a long letter with pictures and tables saved
# as Word files by LibreOffice, each opened
# first over a developer server of its own (then again from the cached copy), four files opened by
# four clients at once, and a words-only copy, against `soffice --headless --convert-to pdf` by
# hand on a profile warmed by earlier runs. A measurement: it never fails on the figures.
#
#   bench/convert_bench.sh [build-folder]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
guides=/usr/share/doc/texlive-doc/texlive
htmls="$guides/texlive-en/texlive-en.html $guides/tlmgr.html"
for f in $htmls; do
  [ -f "$f" ] || { echo "bench: $f is missing (scripts/install-deps installs texlive-base)" >&2; exit 1; }
done
for f in "$build/velmorant" "$build/bench/convert_bench"; do
  [ -x "$f" ] || { echo "bench: $f is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
lo() { soffice "-env:UserInstallation=file://$1" --headless --norestore --convert-to pdf --outdir "$2" "$3" >/dev/null 2>&1; }
# Best of three runs of the command, in seconds.
best3() {
  best=""
  for pass in 1 2 3; do
    start=$(now)
    "$@"
    end=$(now)
    best=$(awk -v a="$start" -v b="$end" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
  done
  echo "$best"
}

mkdir "$work/src" "$work/peer" "$work/letter"
# A long letter with pictures and tables, as an office writes one (63 pages): fifty sections, each with a
# table of figures and every other one a photo.
vips thumbnail /usr/share/backgrounds/gnome/adwaita-l.webp "$work/letter/photo.jpg[Q=85]" 900 >/dev/null 2>&1 ||
  cp /usr/share/pixmaps/debian-logo.png "$work/letter/photo.jpg"
awk 'BEGIN {
  print "<html><head><meta charset=\"utf-8\"><title>Annual letter</title></head><body>"
  print "<p>Velmorant Ltd, 1 Harbour Street</p><p>Dear shareholder,</p>"
  for (s = 1; s <= 50; s++) {
    printf "<h2>Section %d: the year in review</h2>\n", s
    for (p = 0; p < 3; p++) {
      printf "<p>"
      for (w = 0; w < 60; w++) printf "%s ", (w % 7 == 0 ? "revenue" : (w % 5 == 0 ? "customers" : (w % 3 == 0 ? "quarter" : "the")))
      print "grew as planned.</p>"
    }
    print "<table border=\"1\"><tr><th>Quarter</th><th>Sales</th><th>Costs</th><th>Margin</th></tr>"
    for (r = 1; r <= 6; r++) printf "<tr><td>Q%d</td><td>%d</td><td>%d</td><td>%d%%</td></tr>\n", r, 1000 * s + 37 * r, 800 * s + 11 * r, 10 + (s * r) % 30
    print "</table>"
    if (s % 2) print "<p><img src=\"photo.jpg\" width=\"420\"></p>"
  }
  print "<p>Yours faithfully,</p><p>The board</p></body></html>"
}' > "$work/letter/letter.html"
# shellcheck disable=SC2086
soffice "-env:UserInstallation=file://$work/profile" --headless --convert-to "docx:MS Word 2007 XML" \
  --outdir "$work/src" $htmls "$work/letter/letter.html" >/dev/null 2>&1
htmls="$htmls $work/letter/letter.html"
for f in $htmls; do
  name=$(basename "$f" .html)
  [ -f "$work/src/$name.docx" ] || { echo "bench: LibreOffice did not write $work/src/$name.docx" >&2; exit 1; }
done
docx="$work/src/texlive-en.docx"
mkdir "$work/four"
for i in 1 2 3 4; do cp "$docx" "$work/four/texlive-en-$i.docx"; done

# A profile only ever run headless, as the command by hand leaves it, runs LibreOffice's checks
# for a new version at every start; once its window has run, the profile records the version.
cp -a "$work/profile" "$work/windowed"
version=$(soffice --version 2>/dev/null | awk 'NF { split($2, v, "."); print v[1] "." v[2]; exit }')
sed -i "s#</oor:items>#<item oor:path=\"/org.openoffice.Setup/Product\"><prop oor:name=\"ooSetupLastVersion\" oor:op=\"fuse\"><value>$version</value></prop></item></oor:items>#" \
  "$work/windowed/user/registrymodifications.xcu"

echo "Conversion benchmark: Word files LibreOffice made of TeX Live's guides"
echo "(the machine may be shared)"
echo
for f in $htmls; do
  name=$(basename "$f" .html)
  peer=$(best3 lo "$work/profile" "$work/peer" "$work/src/$name.docx")
  windowed=$(best3 lo "$work/windowed" "$work/peer" "$work/src/$name.docx")
  pages=$(qpdf --show-npages "$work/peer/$name.pdf")
  node "$here/convert_client.mjs" "$build/velmorant" first "$work/src/$name.docx" > "$work/$name.server"
  awk -v name="$name.docx" -v pages="$pages" -v peer="$peer" -v windowed="$windowed" \
      -v first="$(get first_s "$work/$name.server")" -v cached="$(get cached_s "$work/$name.server")" '
  function row(what, s, ratio, goal) {
    printf "    %-62s %8.3f s   ratio %6.3f (goal at most %s)%s\n", what, s, ratio, goal, ratio <= goal ? "" : "  NOT MET"
  }
  BEGIN {
    printf "  %s (%d pages by LibreOffice)\n", name, pages
    printf "    %-62s %8.3f s\n", "soffice --convert-to pdf by hand (best of 3)", peer
    printf "    %-62s %8.3f s   ratio %6.3f\n", "the same on a profile whose window has run (best of 3)", windowed, windowed / peer
    row("first open_file of the program run", first, first / peer, 0.5)
    row("cached second open_file", cached, cached / peer, 0.02)
  }'
  [ "$name" = texlive-en ] && echo "$peer" > "$work/one_by_hand"
done

node "$here/convert_client.mjs" "$build/velmorant" four "$work/four"/*.docx > "$work/four.server"
# Four by hand side by side, each on a warmed profile of its own.
for i in 1 2 3 4; do cp -a "$work/profile" "$work/profile-$i"; mkdir "$work/peer-$i"; done
start=$(now)
for i in 1 2 3 4; do lo "$work/profile-$i" "$work/peer-$i" "$work/four/texlive-en-$i.docx" & done
wait
end=$(now)
HOME="$work" "$build/bench/convert_bench" "$docx" "$work/words.pdf" > "$work/words"

echo
awk -v one="$(cat "$work/one_by_hand")" -v four="$(get four_s "$work/four.server")" -v ok="$(get four_ok "$work/four.server")" \
    -v hand="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    -v words="$(get words_s "$work/words")" -v wpages="$(get words_pages "$work/words")" '
function row(name, s, ratio, goal) {
  printf "  %-64s %8.3f s   ratio %6.3f (goal at most %s)%s\n", name, s, ratio, goal, ratio <= goal ? "" : "  NOT MET"
}
BEGIN {
  row("four texlive-en.docx by four clients at once (" ok " of 4)", four, four / one, 1.5)
  printf "  %-64s %8.3f s   ratio %6.3f\n", "four by hand side by side, each on a warmed profile", hand, hand / one
  row("words-only copy of texlive-en.docx (" wpages " pages)", words, words / one, 0.15)
  print "  (every ratio is against one texlive-en.docx by hand)"
}'
