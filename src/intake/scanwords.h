// SPDX-License-Identifier: AGPL-3.0-or-later
// Words in a scan: which pages are pictures of text, their pictures read by Tesseract, and the
// words written over the picture as invisible text, each stretched over its image with the
// blank after it kept, so that selecting, copying and finding work. Knows nothing of tabs or
// jobs: the callers hold the lock over documents around every call that takes a PdfModel.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pdf/fonts.h"
#include "pdf/pdf_model.h"

namespace vm::intake::scanwords {

constexpr int READ_EDGE = 2400;  // longer side of the picture read, pixels (at most 4 a point)
constexpr int FEW_WORDS = 25;    // a page with at least this many characters of text is no scan
constexpr double READ_SECONDS = 180;

// The places tried, in order, for a font that writes what Helvetica cannot.
const std::vector<std::string>& font_places();

// A failure with one sentence for the person (no reader, an unreadable page, no font).
class ScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Pt {
  double x = 0, y = 0;
};
using Corners = std::array<Pt, 3>;  // bottom-left, bottom-right, top-left

// A word of a read line: its text (may end in one blank) and its corners as fractions of the
// picture, y up, origin bottom left.
struct ReadWord {
  std::string text;
  Corners at;
};
using ReadLine = std::vector<ReadWord>;

// A word as it sits on the page: corners in display points (the page as shown, y down).
struct Word {
  std::string text;
  Pt bl, br, tl;
};

// The page's text is short (fewer than FEW_WORDS characters) and it is not blank.
bool is_scan(const pdf::PdfModel& m, int i);
// Fewer than 0.4 % of the pixels of a ~150-pixel grey drawing are darker than 200.
bool looks_blank(const pdf::PdfModel& m, int i);

// The page drawn as shown for reading: RGB, zoom min(4, READ_EDGE / longer side).
struct PagePicture {
  pdf::Picture rgb;
  double zoom = 1;
};
double read_zoom(const pdf::PageShape& shape);
PagePicture draw_picture(const pdf::PdfModel& m, int i);
// The same encoded as PNG, with the zoom and the size in pixels.
struct Png {
  std::string bytes;
  double zoom = 1;
  int width = 0, height = 0;
};
Png picture(const pdf::PdfModel& m, int i);

// "tesseract" when the program is found, else none.
std::optional<std::string> default_engine();
// The read lines of a page picture. ScanError without the engine, when Tesseract fails or runs
// past READ_SECONDS; ProgramStopped when `stop` answers true.
std::vector<ReadLine> read_picture(const std::string& png, int width, int height,
                                   const std::optional<std::string>& engine = std::nullopt,
                                   const std::function<bool()>& stop = {});
// Tesseract's TSV output as read lines (the picture `width` x `height` pixels).
std::vector<ReadLine> lines_of_tsv(const std::string& tsv, int width, int height);

// A line's words: `box(start, length)` gives the corners of a word's character range (code
// points), or none; boxes that cannot be trusted are replaced by sharing the line out by
// characters. Each word but the last reaches to the next, with a blank, when they don't touch.
using BoxOf = std::function<std::optional<Corners>(size_t start, size_t length)>;
ReadLine words_in(const std::string& text, const BoxOf& box, const Corners& line);

// The lines in display points of a page `shown_w` x `shown_h` points; empty lines dropped.
std::vector<std::vector<Word>> to_page(double shown_w, double shown_h, const std::vector<ReadLine>& lines);

// The one font the words of a document are written in: Helvetica when every text is in
// Windows-1252, else the first font file of font_places, cut down to the letters it writes.
struct ScanFont {
  std::string name;  // the resource name wanted: "helv" or "VMScan"
  pdf::Font font;
  bool composite = false;
  std::optional<std::string> program;  // the subset embedded, for a composite font
  pdf::Obj object;                     // the font dictionary, once put into the document
};
// The font for these texts; ScanError "There's no font here that can write these words." when
// no file of font_places exists and Helvetica cannot write them.
ScanFont choose_font(const std::vector<std::string>& texts);
// The text as the font writes it: letters it has no glyph for dropped.
std::string writable(const ScanFont& font, const std::string& text);

// Writes the words over page i with `font` (put into the document at its first use); answers
// how many were written. Words narrower or lower than 0.5 points are passed over.
int write(pdf::PdfModel& m, int i, const std::vector<std::vector<Word>>& lines, ScanFont& font);
// The same with a font chosen for these words alone.
int write(pdf::PdfModel& m, int i, const std::vector<std::vector<Word>>& lines);

// The sentence for the person afterwards.
std::string message(int written, int read, int total, bool stopped, int failed);

}  // namespace vm::intake::scanwords
