// Links of a page: web and e-mail links over a rectangle. Page space. May throw MupdfError.
#pragma once

#include <string>
#include <vector>

#include "pdf/pdf_model.h"

namespace vm::pdf {

struct LinkInfo {
  Rect rect;
  std::string uri;
};

// One snapshot; a link of the URI kind over the rectangle.
void add_link(PdfModel& m, int i, const Rect& r, const std::string& uri);
// The page's links that go to an address outside the document, in MuPDF's order.
std::vector<LinkInfo> page_links(PdfModel& m, int i);

}  // namespace vm::pdf
