// The pictures a page draws, found by one walk of its content (and of the form XObjects it
// draws, to any depth), in drawing order: every placement, tiny ones included, with the matrix
// it is drawn with, the image object, the resource name it is drawn under and the object whose
// resources hold that name. Everything that lists, shows, saves or replaces a picture of a page
// numbers the placements the same way.
#pragma once

#include <string>
#include <vector>

#include "pdf/pdf_model.h"

namespace vm::pdf {

struct Placement {
  fz_matrix shown;   // the unit square (0, 0 the picture's top left) onto the page as shown
  int xref = 0;      // the image object; 0 for a picture written inline in the content
  std::string name;  // its resource name; "" inline
  int holder = 0;    // the form XObject whose resources hold the name; 0 for the page itself
  int w = 0, h = 0;  // stored pixels
};

// Throws MupdfError when the page's content cannot be read.
std::vector<Placement> page_placements(const PdfModel& m, int i);

// The placement's box in page space (unclipped).
Rect placement_rect(const PdfModel& m, int i, const Placement& p);

}  // namespace vm::pdf
