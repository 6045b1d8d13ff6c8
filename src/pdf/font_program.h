// The fonts a page uses and the font programs a PDF holds. Pointers are borrowed from the
// document and stay valid while it is open. Every function may throw MupdfError.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pdf/pdf_model.h"

namespace vm::pdf {

struct PageFont {
  int xref = 0;       // 0 for a font written directly into a resource dictionary
  std::string base;   // its BaseFont
  pdf_obj* dict = nullptr;
  // The resources' indirect reference to it (null when written directly): MuPDF's store keeps a
  // loaded font under this key, so loading by it shares what drawing the page loaded.
  pdf_obj* ref = nullptr;
};

// The fonts of the page's resources, then those of its Form XObjects (at any depth), each once.
std::vector<PageFont> page_fonts(PdfModel& m, int i);

// The font's descriptor: its own, or for a composite font its first descendant's; null when none.
pdf_obj* font_descriptor(pdf_obj* font);

// A font program as the PDF holds it. `kind`: "ttf" (FontFile2), "otf" (FontFile3 OpenType),
// "cff" (FontFile3 Type1C, a bare CFF), "cidcff" (FontFile3 CIDFontType0C), "t1" (FontFile).
struct FontProgram {
  std::string bytes;
  std::string kind;
};
// Nullopt when the font is not embedded or its file is of no kind MuPDF knows.
std::optional<FontProgram> font_program(pdf_obj* font);

}  // namespace vm::pdf
