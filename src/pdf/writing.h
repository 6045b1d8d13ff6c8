// Writing a finished PDF file: the one way every save, copy and extraction reaches the disk.
//
// The file is cleaned as MuPDF's clean-up level 3 would (unused objects removed, duplicate
// objects merged, streams deflated), but duplicates are found by hashing, not by MuPDF's pairwise
// comparison, which takes minutes on long documents. It is written packed, as most files come:
// small objects in compressed object streams, stream data copied as it stands (only streams with
// no filter are deflated), a cross-reference stream, objects keeping their numbers; an encrypted
// or linearised copy is written by pdf_write_document, cleaned and renumbered. It is written
// through the one writer (FreshFile, src/base/files.h): a new file of
// our own beside the target (created exclusively, never through a link), checked to reopen,
// then moved over the target; on any failure that
// file is removed and the target is untouched.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pdf/mupdf.h"

namespace vm::pdf {

// Merges objects whose content is the same (dictionary, array or stream, with its data), keeping
// the lowest number and pointing every reference at it. Objects that must stay apart (pages,
// annotations, form fields, tree nodes) are left alone. Answers how many were merged.
int merge_duplicates(pdf_document* doc);

// Write options for a finished file: deflated, no encryption.
pdf_write_options finished_options();
// The same, encrypted with AES-256 when a password is given: owner password = user password
// when empty, and only accessibility, print and copy allowed. ValueError for a password of 128
// bytes or more.
pdf_write_options finished_options(const std::string& user_password, const std::string& owner_password = "");

// Merges duplicates in `doc` (which it changes: pass a document of its own), then writes it
// with `options` to `target` as described above (MuPDF's writer gets clean-up level 2).
// `password` opens the written copy when it is encrypted. Throws FileMissing/AccessDenied for a
// folder that isn't there or can't be written, MupdfError when writing fails, and
// UnreadableDocument when the written copy doesn't reopen.
void write_finished(pdf_document* doc, const std::string& target, pdf_write_options options,
                    const std::string& password = "");

// As write_finished, but never over a file: when something stands at the name (also one that
// appeared after the name was chosen) the file goes to `next(name)` instead, and so on. Answers
// the name it was written to.
std::string write_finished_new(pdf_document* doc, const std::string& target, pdf_write_options options,
                               const std::function<std::string(const std::string&)>& next);

// One cross-reference entry, as a cross-reference stream holds it.
struct XrefEntry {
  unsigned char type = 0;  // 0 free, 1 at an offset in the file, 2 inside an object stream
  int64_t field2 = 0;      // the offset, or the object stream's number
  int field3 = 0;          // the generation, or the place inside the object stream
};
// The stream data for the entries, in order: rows of 1, `*width` and 2 bytes, PNG "up" predicted
// and deflated, `*width` the fewest bytes the largest offset needs. MuPDF calls only.
fz_buffer* xref_stream_data(fz_context* c, const XrefEntry* entries, int count, int* width);
// The keys that describe that data (Type, W, Filter, DecodeParms) put on the stream's dictionary.
void put_xref_stream_keys(fz_context* c, pdf_obj* dict, int width);

}  // namespace vm::pdf
