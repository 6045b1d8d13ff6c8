// Retyping the text of a page: finding the line or paragraph under a point and how it was set
// (font, size, colour, alignment, line height, letter spacing, the direction it runs), erasing
// exactly its letters, and writing new words in their place. Page space throughout
// (pdf/geometry.h). Every function may throw MupdfError; the retypes throw ValueError with the
// sentence for the person when they roll back.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pdf/text_writer.h"

namespace vm::pdf {

// ---- the page's text, read once ----

struct TextChar {
  int c = 0;
  Point origin;
  Rect box;
};

// Letters of one font, size, colour and style in a line.
struct TextSpan {
  std::string text;
  double size = 0;
  int color = 0;  // sRGB
  std::string font;
  int flags = 0;  // kItalic, kSerif, kMono, kBold
  Rect bbox;
  Point origin;
  std::vector<TextChar> chars;
};

struct TextLine {
  Rect bbox;
  int turn = 0;
  std::vector<TextSpan> spans;
};

struct TextBlock {
  Rect bbox;
  std::vector<TextLine> lines;  // those with spans
};

// The text blocks of page i that have a line with spans, in extraction order.
std::vector<TextBlock> read_text(PdfModel& m, int i);

// The direction a line runs: 0, 90, 180, 270 (right, up, left, down on the unturned page),
// from its direction vector in page space (y down).
int turn_of(double dx, double dy);
// A page-space rectangle and point measured along (x) and across (y) the lines of a turn.
Rect text_space(const Rect& r, int turn);
Point text_space(Point p, int turn);
Point from_text_space(Point p, int turn);

// ---- analysis ----

struct SpanHit {
  TextSpan span;
  int turn = 0;
};

// A span to erase: its box, its origin and its size.
struct SpanMark {
  Rect bbox;
  Point origin;
  double size = 0;
};

struct Paragraph {
  Rect bbox;
  std::string text;  // the lines joined into flowing text
  double size = 0;
  int color = 0;
  std::string font;
  int flags = 0;
  int align = 0;  // 0 left, 1 centred, 2 right, 3 justified
  double lineheight = 1.2;
  std::optional<Point> first_origin;
  int turn = 0;
  double tracking = 0;  // em
  std::vector<SpanMark> spans;
};

std::optional<SpanHit> span_at(const std::vector<TextBlock>& text, Point p);
std::optional<Paragraph> block_at(const std::vector<TextBlock>& text, Point p);

// Whether a line starts an item of a numbered list: one to three digits or one letter, then "."
// or ")", then a blank ("1. ", "12) ", "a) "); a year or a plain number does not.
bool starts_numbered_item(const std::string& line);
// Wrapped lines as flowing text: hyphenated words mended, list items, short and empty lines kept
// on lines of their own, the rest joined with a blank.
std::string join_lines(const std::vector<std::string>& lines);

// ---- re-laying ----

// Ligatures as their letters, the no-break space as a blank, CR LF and CR as LF.
std::string normalise(const std::string& text);

struct Layout {
  std::vector<LaidLine> lines;  // in the coordinates of the box given
  int spare_lines = 0;
};

// Words into the box (x along the lines, y across, y down). Nullopt when they do not fit.
std::optional<Layout> layout_paragraph(const std::string& text, fz_font* font, double size, const Rect& box,
                                       double lineheight, int align, double tracking = 0,
                                       std::optional<double> first_baseline = std::nullopt);

// The paragraph's box grown for retyping: 0.75 pt along its lines, `extra` where they go next.
Rect paragraph_box(const Rect& box, double extra, int turn);

// The paragraph's new text laid out at a trial size, in page space; nothing changed.
std::optional<Layout> lay_out(const Paragraph& p, const std::string& text, double trial, int align, fz_font* font,
                              std::optional<double> requested = std::nullopt,
                              std::optional<double> lineheight = std::nullopt);

// ---- the letter census ----
// Every non-blank letter of the page as (character, origin x, origin y), the origin rounded to
// whole points, sorted. `page_letters` runs the page through a device that only notes the
// glyphs (much cheaper than an extraction); `extracted_letters` counts an extraction the same
// way, and the two agree on the same page.
std::vector<std::tuple<int, long, long>> page_letters(PdfModel& m, int i);
std::vector<std::tuple<int, long, long>> extracted_letters(const std::vector<TextBlock>& text);

// ---- retyping (one undo step each; rolled back on failure) ----
// Sizes (pt) and text lengths (code points) a retype takes; anything else is refused with a
// ValueError before anything is read or changed, since sizes shrink 0.5 pt a try from the one
// asked for and every try lays out the whole text.
constexpr double kRetypeMinSize = 4, kRetypeMaxSize = 1000;
constexpr size_t kRetypeMaxChars = 10000;
// A line kept at its own size may be smaller than kRetypeMinSize (`own_size`).
void check_retype(double size, const std::string& text, std::optional<int> align = std::nullopt, bool own_size = false);

// `read`: the page's text as read for finding the span or paragraph, when the caller has it
// (it serves the first letter census too); read again when not given.

// The span's letters out, the new text (cleaned) written on its baseline at `size`, turned as
// the old; a blank text only erases. Falls back to the built-in of the span's class when the
// chosen font cannot write. Answers the description of the font written (the chosen one's, or
// the built-in's).
std::string whiteout_retype(PdfModel& m, int i, const SpanHit& span, const std::string& text, double size,
                            const Colour& colour, const FontChoice& font,
                            const std::vector<TextBlock>* read = nullptr);

// The paragraph's letters out, the new text laid out in its box with its alignment, line height
// and letter spacing, 0.5 pt smaller each time it does not fit, in the chosen font or, when it
// cannot write, the built-in of the paragraph's class. Answers the size used; `written` gets the
// description of the font written.
double replace_block(PdfModel& m, int i, const Paragraph& p, const std::string& text, double size,
                     const Colour& colour, const FontChoice& font, std::optional<int> align = std::nullopt,
                     std::optional<double> lineheight = std::nullopt,
                     const std::vector<TextBlock>* read = nullptr, std::string* written = nullptr);

// The font a retype writes when the chosen one cannot: the built-in of the class of the span's
// font (its serif flag as the document says).
FontChoice fallback_font(PdfModel& m, int i, const std::string& font, int flags);

}  // namespace vm::pdf
