// The horizontal lines a page draws (stroked segments level to within a point, and filled
// rectangles no higher than 2.5 points), in MuPDF's page coordinates: the page as shown.
// MuPDF 1.21 has no list of a page's drawings, so a small device collects them.
#pragma once

#include <vector>

#include "pdf/pdf_model.h"

namespace vm::pdf {

struct DrawnLine {
  double x0 = 0, y = 0, x1 = 0;
};

// `min_fill_width`: the narrowest filled rectangle that counts. Throws MupdfError.
std::vector<DrawnLine> drawn_lines(const PdfModel& m, int i, double min_fill_width);

}  // namespace vm::pdf
