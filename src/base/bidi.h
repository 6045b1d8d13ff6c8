// SPDX-License-Identifier: AGPL-3.0-or-later
// Right-to-left writing by the Unicode bidirectional algorithm (ICU's ubidi): the order in which
// a line's letters are drawn (left to right on the page) and the order in which they are read.
// Pages draw Hebrew and Arabic in drawing order, so words read off a page must be put back in
// reading order before they are compared, and new words must be put in drawing order before they
// are written. None keeps state; nothing throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vm {

// A letter of a right-to-left script (bidirectional class R or AL).
bool rtl_letter(char32_t c);
// Whether the text holds such a letter.
bool has_rtl(const std::u32string& text);
// Whether the first letter with a direction of its own runs right to left; `otherwise` for a
// text with none (digits and blanks only).
bool starts_rtl(const std::u32string& text, bool otherwise = false);

// The letters a Hebrew or Arabic presentation form stands for (its compatibility decomposition:
// a joined form as its letter, lam-alef as two letters); any other character as itself. Pages
// from Chromium and others read back as presentation forms, words typed as their letters.
std::u32string reading_letters(char32_t c);

// The presentation form that stands for these letters together (lam-alef for lam and alef), or
// 0. A right-to-left glyph read back as several letters comes out of readers that turn the
// line's letters around with them turned too; one presentation form is read as its letters.
char32_t joined_form(const std::u32string& letters);

// A piece of a line that runs one way: [start, end) of the text in reading order.
struct BidiRun {
  size_t start = 0, end = 0;
  bool rtl = false;
};
// The runs of a line in reading order, as they stand from left to right on the page, for a
// line that runs right to left (`rtl`) or left to right as a whole.
std::vector<BidiRun> visual_runs(const std::u32string& text, bool rtl);

// The reading order of a line's letters given from left to right as drawn: the indices of
// `drawn`, first letter read first. A line runs right to left as a whole when its rightmost
// letter with a direction does (its reading starts on the right); a line without right-to-left
// letters keeps its order.
std::vector<size_t> reading_order(const std::u32string& drawn);

// The same for letters standing along a line in any order: `at` is where each stands along it
// (its glyph's origin). The letters of one glyph (a ligature read back as two) share a place and
// keep the order given.
std::vector<size_t> reading_order_at(const std::u32string& text, const std::vector<double>& at);

}  // namespace vm
