// A page's words with the horizontal lines its content draws (stroked segments level to within
// a point, and filled rectangles no higher than 2.5 points), from one run of the page.
// MuPDF 1.21 has no list of a page's drawings, so a small device collects them on the way to
// the text device.
#pragma once

#include <vector>

#include "pdf/pdf_model.h"

namespace vm::pdf {

struct DrawnLine {
  double x0 = 0, y = 0, x1 = 0;
};

// The lines in MuPDF's page coordinates (the page as shown).
struct WordsAndLines {
  std::vector<Word> words;  // as PdfModel::words gives them
  std::vector<DrawnLine> lines;
};

// `min_fill_width`: the narrowest filled rectangle that counts. Throws MupdfError.
WordsAndLines words_and_lines(const PdfModel& m, int i, double min_fill_width);

}  // namespace vm::pdf
