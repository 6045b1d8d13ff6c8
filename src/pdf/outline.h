// The document's outline (bookmarks of its author), read from the PDF objects ourselves:
// MuPDF's reader gives up on the whole outline when one entry points nowhere or the entries loop.
// Every function may throw MupdfError.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pdf/mupdf.h"

namespace vm::pdf {

struct OutlineEntry {
  int level = 1;  // 1 for the top entries
  std::string title;
  int page = -1;  // index of the page it opens, -1 when it opens none of this document's pages
  std::optional<double> top;   // the place on that page, in PDF space (y up), when it names one
  std::optional<double> left;  // and its left edge, when it names one
  pdf_obj* item = nullptr;    // the entry's dictionary
};

// Every entry in reading order. A loop or a nesting past a bound ends that branch; an entry
// whose destination can't be read opens no page.
std::vector<OutlineEntry> outline_entries(pdf_document* doc);

// Removes the destination of every entry that points to no page of the document (a page
// since deleted, a page number past the end, no object), so a written file holds no
// reference to a page that is not there, and every link that makes the entries loop.
// Answers how many were removed.
int drop_dangling_destinations(pdf_document* doc);

}  // namespace vm::pdf
