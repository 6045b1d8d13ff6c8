// Text a document carries outside what its pages draw: the notes of its marks (their
// /Contents, shown only in a pop-up) and its document details (the Info strings and the XMP
// packet). Read for the personal-details scan and the check before e-mailing, and taken out of
// the file when a find in them is removed. Every function may throw MupdfError.
#pragma once

#include <string>
#include <vector>

#include "pdf/pdf_model.h"

namespace vm::pdf {

// A note of a mark on page i: its annotation's object number, its box (page space) and text.
// Text boxes and fields are left out: what they say is drawn on the page.
struct NoteText {
  int xref = 0;
  Rect rect;
  std::string text;
};
std::vector<NoteText> note_texts(PdfModel& m, int i);
// Every `value` taken out of that note's text (and its rich-text copy dropped). False when the
// note is gone or did not hold it.
bool remove_from_note(PdfModel& m, int i, int xref, const std::string& value);

// A document detail: `where` "Info" with the key (Author, Subject...), or "XMP" with the
// element's name; its text.
struct DetailText {
  std::string where, key, text;
};
std::vector<DetailText> document_details(PdfModel& m);
// Every `value` taken out of the Info strings and the XMP packet (an Info string left blank
// goes). False when none held it.
bool remove_from_details(PdfModel& m, const std::string& value);

}  // namespace vm::pdf
