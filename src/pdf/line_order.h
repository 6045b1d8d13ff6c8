// SPDX-License-Identifier: AGPL-3.0-or-later
// A text line's characters in reading order. MuPDF's extraction keeps the order in which a page
// draws its letters, and makers draw Hebrew and Arabic left to right (Chromium, LibreOffice) or
// letter by letter from the right: for a line with right-to-left letters the characters are
// first put where they stand along the line, then in the order they are read. Touches only the
// text page; nothing throws but std::bad_alloc.
#pragma once

#include <vector>

#include "pdf/mupdf.h"

namespace vm::pdf {

std::vector<const fz_stext_char*> reading_chars(const fz_stext_line* line);

}  // namespace vm::pdf
