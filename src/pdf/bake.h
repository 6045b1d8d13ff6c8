// Making a copy final: what annotations and form fields show becomes part of the page
// content, and what a copy sent to others should not carry is scrubbed out. Both change the
// model they are given and take no snapshot: they are meant for a copy (PdfModel::copy or a
// file opened for the purpose). Every function may throw MupdfError.
#pragma once

#include "pdf/pdf_model.h"

namespace vm::pdf {

// Every visible annotation's and field's appearance drawn into its page's content as a form
// XObject, then the annotations (links excepted) and the form itself removed.
void bake(PdfModel& m);

// Embedded and attached files, file attachment annotations, JavaScript (document, page and
// annotation actions) and page thumbnails removed; links, metadata and fields kept.
void scrub(PdfModel& m);

}  // namespace vm::pdf
