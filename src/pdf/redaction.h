// Removing content from a page for good: the letters, picture pixels and the fill drawn over
// the areas go into the file itself, not a cover laid on top. Rectangles are in page space.
//
// MuPDF 1.21's redaction always removes letters and can only fill black, so the steps it cannot
// do are our own content filter passes (picture pixels blanked, areas filled in any colour).
// Drawings (line art) under an area stay in the content, as MuPDF's redaction leaves them, and
// are covered by the fill. Every function may throw MupdfError.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "pdf/annotations.h"

namespace vm::pdf {

// One snapshot; letters under the areas removed, picture pixels inside them blanked, text
// boxes and drop-downs meeting them emptied (empty_fields_under), each area filled with `fill`.
void redact_rects(PdfModel& m, int i, const std::vector<Rect>& rects, const Colour& fill = {0, 0, 0});

// A redaction of found words (one snapshot; `black_out` without, for a copy that has no undo):
// a letter goes when more than half of its own box lies inside an area, so the lines above and
// below, whose boxes reach in, keep every letter; picture pixels inside the areas are blanked,
// text boxes and form fields meeting them emptied or removed, and each area is filled black,
// cut to the letters it took. Answers, per area, whether it took anything out.
std::vector<bool> redact_words(PdfModel& m, int i, const std::vector<Rect>& areas);
std::vector<bool> black_out(PdfModel& m, int i, const std::vector<Rect>& areas);

// No snapshot; the letters under the areas removed and nothing else (pictures, drawings and
// every other letter kept where they are).
void erase_letters(PdfModel& m, int i, const std::vector<Rect>& areas);
// The same letters through our own filter pass alone, for retyping, whose letter census checks
// what went: no redaction marks made, nothing but the page content (and its forms) rewritten.
void strip_letters(PdfModel& m, int i, const std::vector<Rect>& areas);

// The areas that take out exactly the letters selected by `r` (those whose middle lies in it):
// one box a line around its selected letters. Null when no letter is selected or a selected
// letter stands on a line not written left to right.
std::optional<std::vector<Rect>> text_redaction(PdfModel& m, int i, const Rect& r);

}  // namespace vm::pdf
