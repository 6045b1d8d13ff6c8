// Writes 2,000 highlights with notes over the words of a PDF: mutool run mark.js in.pdf out.pdf
var pdf = new PDFDocument(scriptArgs[0]);
var n = pdf.countPages();
var made = 0;
for (var i = 0; made < 2000 && i < n; i += 1) {
  var page = pdf.loadPage(i);
  var text = page.toStructuredText();
  var count = 0;
  text.walk({
    beginLine: function (bbox) {
      if (made >= 2000 || count >= 4) return;
      var a = page.createAnnotation("Highlight");
      a.setQuadPoints([[bbox[0], bbox[1], bbox[2], bbox[1], bbox[0], bbox[3], bbox[2], bbox[3]]]);
      a.setContents("Note " + made);
      a.update();
      made += 1;
      count += 1;
    },
  });
}
pdf.save(scriptArgs[1], "compress");
print(made);
