// Annotations of a page: adding them, finding them again, moving, hiding, re-texting and
// deleting them. Everything here speaks page space (pdf/geometry.h); MuPDF's own annotation
// calls speak its rotated coordinates, so every point and rectangle is converted at this door.
//
// An annotation is identified across calls by its object number (xref): MuPDF's handles live
// only as long as their page object, which the model keeps in `_held_page`. Pointers answered
// here are borrowed from that page and stay valid until the page is released.
//
// Operations that change the document take one snapshot first, and only once every refusal
// has been made, so a refused edit leaves the undo and redo lists as they were. Every function
// may throw MupdfError.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "pdf/geometry.h"
#include "pdf/mupdf.h"
#include "pdf/pdf_model.h"

namespace vm::pdf {

using Colour = std::array<double, 3>;  // fractions 0..1

// A number for a content stream: at most 3 decimals, independent of the process locale.
std::string num(double v);

// Page i loaded and kept in m._held_page. Borrowed.
pdf_page* hold_page(PdfModel& m, int i);
// A new annotation of that type on the page. MupdfError "not a dict" when the page's object
// can't be read (a broken file whose page was repaired away): MuPDF's own refusal of that
// leaves its half-made annotation to be dropped from a value it never set, and it crashed.
Annot new_annot(pdf_page* page, enum pdf_annot_type type);
// A page's /Annots that is there but no list (a number, a name, a dictionary, null, a reference
// to something else) is replaced by an empty list, so what MuPDF adds to it has a place: its
// own refusal of a non-list crashed the same way. MupdfError "not a dict" as for new_annot,
// which does all this itself; anything else that adds to the list (a link) calls it first.
void own_annots_list(pdf_page* page);
// The annotation (widgets, links left out) of page i with that xref, page kept; null when gone.
pdf_annot* _refetch_annot(PdfModel& m, int i, int xref);
int annot_xref(pdf_annot* annot);
// "Highlight", "Square", ... as PDF names them.
std::string annot_type_name(pdf_annot* annot);

// Page space <-> MuPDF's rotated page coordinates, and <-> PDF user space.
fz_matrix page_to_fitz(const PdfModel& m, int i);
fz_matrix page_to_pdf(const PdfModel& m, int i);
fz_rect to_fz(const Rect& r);
Rect from_fz(const fz_rect& r);

// Markup kinds: "highlight", "underline", "strikeout", "squiggly". Rectangles 0.5 pt wide or
// high or less are dropped; none left: ValueError "Drag across some text first." (no snapshot).
int add_markup_rects(PdfModel& m, int i, const std::string& kind, const std::vector<Rect>& rects, const Colour& colour);
int add_ink(PdfModel& m, int i, const std::vector<std::vector<Point>>& strokes, const Colour& colour, double width);
int add_rect(PdfModel& m, int i, const Rect& r, const Colour& colour, double width,
             std::optional<Colour> fill = std::nullopt, bool ellipse = false);
int add_line(PdfModel& m, int i, Point from, Point to, const Colour& colour, double width, bool arrow = false);
// A FreeText box growing right and down from `top_left` as the page is shown, its text upright
// on the shown page. `font` is a built-in font code: helv, hebo, tiro, tibo, cour, cobo.
// `own_step` false: part of the caller's undo step; `height` above 0 replaces the box's own.
int add_textbox(PdfModel& m, int i, Point top_left, const std::string& text, double size, const Colour& colour,
                const std::string& font = "helv", bool border = false, bool own_step = true, double height = 0);
// `own_step` false: part of the caller's undo step (no snapshot of its own).
int add_note(PdfModel& m, int i, Point at, const std::string& text, const Colour& colour = {1, 0.8, 0},
             const std::string& icon = "Note", bool own_step = true);

// Width and height in points of the text box that add_textbox makes for this text.
std::pair<double, double> textbox_size(const std::string& text, double size, const std::string& font);

// Both answer false, changing nothing and taking no snapshot, when the annotation is gone.
bool delete_annot(PdfModel& m, int i, int xref);
bool set_annot_text(PdfModel& m, int i, int xref, const std::string& text);

// A Stamp whose appearance is the PNG picture stretched over the rectangle, with title, subject,
// empty content and the Print flag only. No snapshot (the callers take it). Answers its xref.
int add_picture_stamp(PdfModel& m, int i, const Rect& r, const std::string& png, const std::string& subject,
                      const std::string& title);

// The annotation's rectangle in page space.
Rect annot_rect(PdfModel& m, int i, pdf_annot* annot);
// Sets the rectangle and renews the appearance (a stamp keeps its picture, a text box its font).
void set_annot_rect(PdfModel& m, int i, pdf_annot* annot, const Rect& r);
void set_annot_hidden(pdf_annot* annot, bool hidden);
// Makes the appearance again after a change, as each kind needs (see set_annot_rect).
void renew_appearance(PdfModel& m, int i, pdf_annot* annot);
// The annotation alone, as shown (page rotation applied), `zoom` pixels per point, with
// transparency, as PNG bytes.
std::string annot_png(pdf_annot* annot, double zoom);
std::string annot_subject(pdf_annot* annot);
std::string annot_contents(pdf_annot* annot);

// Pieces for writing text into content streams with the standard fonts: a number written
// without the locale, a line as WinAnsi codes ('?' for the rest) and bytes as a hex string.
std::string content_number(double v);
std::string win_ansi_text(const std::string& utf8);
std::string hex_text(const std::string& bytes);

}  // namespace vm::pdf
