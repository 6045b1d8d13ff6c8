// Lists every annotation and link of a PDF and reads the text of each page holding a mark.
var pdf = new PDFDocument(scriptArgs[0]);
var n = pdf.countPages();
var items = 0;
for (var i = 0; i < n; i += 1) {
  var page = pdf.loadPage(i);
  var annots = page.getAnnotations();
  var links = page.getLinks();
  for (var k = 0; k < annots.length; k += 1) {
    annots[k].getContents();
    annots[k].getAuthor();
    items += 1;
  }
  for (var k = 0; k < links.length; k += 1) {
    links[k].getURI ? links[k].getURI() : links[k].uri;
    items += 1;
  }
  if (annots.length) page.toStructuredText().walk({ onChar: function () {} });
}
print(items);
