// Writing new words into a page's content: MuPDF 1.21 has no call for it. The page's old
// content is wrapped in q/Q and a stream of ours follows it with BT/Tf/Tm/TJ, glyph by glyph
// where letter spacing or justification needs it. Fonts with a program go in as Identity-H
// composite fonts with a ToUnicode map (so the words stay searchable); installed files and the
// built-ins' programs as tagged subsets that keep their glyph ids. Every function may throw
// MupdfError (also for a program that cannot be written that way: Type 1); UserError when a
// built-in font is asked for letters beyond Latin, Greek and Cyrillic.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/annotations.h"
#include "pdf/fonts.h"

namespace vm::pdf {

// A font put into a page's resources, ready to write with.
struct PlacedFont {
  std::string resource;  // the name in the page's /Font resources
  Font font;             // glyph ids and widths come from this font
  bool composite = false;
  int encoding = 0;      // for a simple font: PDF_SIMPLE_ENCODING_*
  std::string program;   // what went into the page, for shaping right-to-left lines
};

// Puts the font into page i's resources under `name` and answers it. Every program goes in as
// a subset holding the letters of `text` and those written with it before (glyph ids kept), the
// font swapped for a larger subset when the text needs more letters; an existing font of that
// name is reused only when it was added for the same program (a digest kept in the font
// dictionary); any other font of the name makes a free name be taken. `subset` is kept for
// callers that say the bytes are an installed file; every program is cut alike.
PlacedFont use_font(PdfModel& m, int i, const std::string& name, const std::optional<std::string>& bytes,
                    const std::string& text, bool subset);

// A line of laid-out text: its start on the baseline (page space) and the extra width added
// to each blank (justification). A right-to-left line set against its right edge has
// `from_right`, and its origin is where it ends.
struct LaidLine {
  Point origin;
  std::string text;
  double extra = 0;
  bool from_right = false;
};

// Writes the lines in the font at `size`, the colour, the letter spacing (em) and the turn
// (0, 90, 180, 270: the direction of writing on the unturned page, counter-clockwise).
// A line with right-to-left letters is put in drawing order by the bidirectional algorithm and
// each of its runs shaped by HarfBuzz in its own direction (Arabic joined), drawn from left to
// right as other makers draw it; the font's ToUnicode gives each shaped glyph the letters it
// stands for, so the words read back in reading order.
void write_lines(PdfModel& m, int i, const PlacedFont& font, const std::vector<LaidLine>& lines, double size,
                 const Colour& colour, double tracking = 0, int turn = 0);

// Content stream operators drawn over page i: the page's old content wrapped in q/Q, then
// these, so nothing the old content left set (a matrix, a colour) reaches them.
void append_content(PdfModel& m, int i, const std::string& ops);
// The page's own resource dictionary of that kind (Font, XObject...), made when missing; the
// inherited resources are copied onto the page first. Borrowed.
pdf_obj* own_resources(pdf_document* doc, pdf_obj* page, pdf_obj* kind);

// The advance of the text in the font at size 1 (no letter spacing).
double text_width(fz_font* font, const std::string& text);

}  // namespace vm::pdf
