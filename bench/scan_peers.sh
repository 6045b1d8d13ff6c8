# Sourced by the benchmarks that read a scan (set -eu, with $work and $intro set): the timing
# helpers, the 20-page 300-dpi grey scan of R-intro pages 7-26 with its born-digital words, the
# peers' times on it (ocrmypdf; Tesseract's own PDF page by page) and word recall.

. "$here/timing.sh"

# ---- the scan: pages 7-26 of R-intro drawn at 300 dpi in grey, stored as JPEG pictures ----
mkdir "$work/scan" "$work/pages"
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfimage8 -r300 -dFirstPage=7 -dLastPage=26 -sCompression=JPEG \
  -sOutputFile="$work/scan/scan.pdf" "$intro"
pdftotext -f 7 -l 26 "$intro" "$work/born.txt"
(cd "$work/pages" && pdfimages -j "$work/scan/scan.pdf" p)

best "$work/p_ocrmypdf" ocrmypdf -l eng --output-type pdf --optimize 0 "$work/scan/scan.pdf" "$work/ocrmypdf.pdf"
pages_one_by_one() {
  for p in "$work"/pages/p-*.jpg; do tesseract "$p" "${p%.jpg}" -l eng pdf; done
}
best "$work/p_tesseract" pages_one_by_one
pdftotext "$work/ocrmypdf.pdf" "$work/ocrmypdf.txt"

# Word recall: how many of the born-digital pages' words (as counted words) the reading found.
recall() {
  node -e '
    const fs = require("fs");
    const words = (f) => { const m = new Map(); for (const w of fs.readFileSync(f, "utf8").toLowerCase().match(/[a-z0-9]+/g) ?? []) m.set(w, (m.get(w) ?? 0) + 1); return m; };
    const born = words(process.argv[1]), read = words(process.argv[2]);
    let total = 0, found = 0;
    for (const [w, n] of born) { total += n; found += Math.min(n, read.get(w) ?? 0); }
    console.log((found / total).toFixed(4));
  ' "$work/born.txt" "$1"
}
