// Copying pages with their annotations and form fields. MuPDF's page grafting copies the
// contents, resources, boxes and rotation but leaves the annotations behind; this is the rest.
#pragma once

#include <vector>

#include "pdf/mupdf.h"

namespace vm::pdf {

// Puts the inheritable attributes (Resources, MediaBox, CropBox, Rotate) on the page itself,
// so that it keeps them wherever it goes in the page tree.
void flatten_inherited(pdf_document* doc, pdf_obj* page);

// A new page object (not yet in the page tree) that is a full copy of page i: its own content
// streams, its own annotations and appearance streams; a widget's copy joins the same field.
Obj copy_page_in_document(pdf_document* doc, int i);

// Puts the listed pages of `src`, in order, into `dst` from index `at` on (-1: at the end), with
// their annotations. Form fields come along as fields of their own in `dst`; links into pages
// of `src` are left out.
void copy_pages_to(pdf_document* src, const std::vector<int>& pages, pdf_document* dst, int at = -1);

}  // namespace vm::pdf
