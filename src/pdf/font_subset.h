// SPDX-License-Identifier: AGPL-3.0-or-later
// Fonts that MuPDF's PDF writer embedded whole, cut down to the glyphs the pages show. Glyph ids
// are kept (the pages' codes name them), so nothing written needs to change but the font
// programs, their widths and their names, which get a subset tag. Every function may throw
// MupdfError.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "pdf/mupdf.h"

namespace vm::pdf {

// What the pages show of one composite font.
struct FontUse {
  std::set<int> gids;   // glyph ids drawn
  std::set<int> cids;   // the codes written for them (further codes past the glyph ids too)
  bool whole = false;   // a page with this font could not be read: the font stays as it is
};

// Six capitals from a digest of the seed: the tag of a subset font's name.
std::string subset_tag(const std::string& seed);
// The MD5 digest of the bytes in lower-case hex.
std::string md5_hex(const std::string& bytes);

// The font file (face `index` of a collection) cut down to the letters (and the blank). With
// `keep_ids`, glyph ids are kept, so text written with an earlier subset of the same file stays
// right when a larger one takes its place. The bytes unchanged when HarfBuzz cannot cut them.
std::string subset_font(std::string_view bytes, const std::set<int>& letters, unsigned index = 0,
                        bool keep_ids = true);

// The TrueType or OpenType file (face `index` of a collection) holding only these glyphs (and
// the .notdef), at their own ids, without layout tables. The bytes unchanged when HarfBuzz
// cannot cut them. Does not throw.
std::string subset_glyphs(const std::string& bytes, const std::set<int>& gids, unsigned index = 0);

// The same for a bare CFF program (as PDF embeds it) of `glyphs` glyphs. Does not throw.
std::string subset_bare_cff(const std::string& cff, int glyphs, const std::set<int>& gids);

// The number of faces in a font file: a collection's count, 1 for a single font, 0 for bytes
// HarfBuzz cannot read as either. Does not throw.
unsigned face_count(std::string_view bytes);
// Face `index` of a font collection (.ttc, .otc) as a font file of its own, with every table
// the face uses; a single font's bytes unchanged for index 0; empty when there is no such face.
// A PDF embeds one font program, never a collection. Does not throw.
std::string collection_face(std::string_view bytes, unsigned index);

// Each composite font of the document (by object number of its Type0 dictionary) cut to what
// is used; fonts not named, or named `whole`, stay as they are.
void subset_written_fonts(pdf_document* doc, const std::map<int, FontUse>& used);

}  // namespace vm::pdf
