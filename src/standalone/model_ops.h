// The document operations only the PDF Editor window uses, over PdfModel and with no window
// library: another PDF inserted, a page as PNG, search over every page, a page's text, markup
// snapped to words, a picture or a typed signature written into the page content, one area
// redacted, the annotation or field under a point, and the document's metadata.
//
// Page indices count from 0; points and rectangles are in page space (pdf/geometry.h). An
// operation that changes the document takes exactly one snapshot, after every refusal, so a
// refused one leaves no undo step. Every function may throw MupdfError; the others it throws
// are named.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pdf/annotations.h"
#include "pdf/pdf_model.h"

namespace vm::standalone {

using pdf::Colour;
using pdf::PdfModel;
using pdf::Point;
using pdf::Rect;

// Every page of the other PDF after page i, with its annotations and form fields. The other file
// is opened first: one that can't be read (UnreadableDocument, FileMissing, AccessDenied) or is
// password-protected (UserError) changes nothing.
void insert_pdf(PdfModel& m, int i, const std::string& other);

// Page i drawn at `dpi` (within the page-picture bound) written as PNG to `path` through a fresh
// file moved into place. Answers the picture's width and height.
std::pair<int, int> export_png(PdfModel& m, int i, const std::string& path, double dpi = 150);

// Every match of the text on every page, letter case ignored: one hit per line rectangle, in page
// order. No words in the text: nothing.
struct Hit {
  int page = 0;
  Rect rect;
};
std::vector<Hit> search(PdfModel& m, const std::string& text);

// MuPDF's plain text of page i.
std::string page_text(PdfModel& m, int i);

// A text markup ("highlight", "underline", "strikeout", "squiggly") over the words whose boxes
// meet `r`, or over `r` itself when none does. Answers the annotation's xref.
int add_markup(PdfModel& m, int i, const std::string& kind, const Rect& r, const Colour& colour);

// The picture file (turned upright by its EXIF orientation; any kind the picture reader takes)
// drawn into the page content inside `r`, its proportions kept, centred. UserError for a file
// that is no readable picture.
void add_image(PdfModel& m, int i, const Rect& r, const std::string& file);

// The name written into the page content, centred in `r` and sized to fit it (never below 4 pt),
// in the font file when given (embedded under "VRSIG<n>", n from the file's path by
// `signature_font_number`), else in Times Italic. Answers the size used.
double add_typed_signature(PdfModel& m, int i, const Rect& r, const std::string& name, const std::string& font_file,
                           const Colour& colour);
// FNV-1a of the path, modulo 10^8.
unsigned signature_font_number(const std::string& path);

// Everything inside `r` removed for good, the area filled (redact_rects for one area).
void redact(PdfModel& m, int i, const Rect& r, const Colour& fill = {0, 0, 0});

// The first annotation (links and widgets left out) or form field of page i, in the page's
// order, whose rectangle holds the point; null when none. The page is kept as the model's held
// page, so the answer stays valid until the model lets it go.
pdf_annot* annot_at(PdfModel& m, int i, Point p);
pdf_annot* widget_at(PdfModel& m, int i, Point p);

// A copy of the document's metadata: "format" and "encryption" as MuPDF reports them, and the
// Info keys that hold text ("title", "author", "subject", "keywords", "creator", "producer",
// "creationDate", "modDate", "trapped").
using Metadata = std::map<std::string, std::string>;
Metadata metadata(PdfModel& m);
// Replaces the Info dictionary with the Info keys of `md` that hold text; "format", "encryption"
// and unknown keys are never written.
void set_metadata(PdfModel& m, const Metadata& md);

}  // namespace vm::standalone
