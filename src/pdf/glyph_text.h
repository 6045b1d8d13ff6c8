// SPDX-License-Identifier: AGPL-3.0-or-later
// Shaped text that reads back as its letters. MuPDF's PDF writer gives each glyph the letter
// the font's own character map names for it, so a ligature reads back as U+FB01, an Arabic
// letter as its presentation form, and an Indic conjunct (no letter of its own) or a vowel sign
// drawn before its consonant as nothing or out of order. What the layout shaped is known glyph
// cluster by glyph cluster (the letters a run of glyphs stands for): each cluster's first glyph
// are written with codes that read back as its letters, shared out in the order the glyphs stand
// (a vowel sign drawn before its consonant reads back as the consonant, the consonant as the
// vowel sign), so that the cluster reads as it was written. A code is a CID of an Identity-H font: the
// same glyph may stand for different letters in different places, so a font gets further CIDs
// (its CIDToGIDMap, widths and ToUnicode rewritten at the end). Clusters that no map of glyphs
// to letters can give back (reordered, split, drawn on top of each other) also go in marked-
// content spans with their letters as ActualText, which poppler's readers take instead. Every
// function may throw MupdfError; a page whose written codes differ from what was drawn is left
// as MuPDF wrote it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pdf/font_subset.h"
#include "pdf/mupdf.h"

namespace vm::pdf {

class GlyphText {
 public:
  // What the lists draw, in drawing order: one page's content.
  void record(const std::vector<fz_display_list*>& lists);
  // The page's content as MuPDF's PDF writer wrote it for what was recorded last, with each
  // glyph's code replaced by the code that reads back as its letters; unchanged when the two
  // do not agree glyph for glyph.
  void recode(pdf_document* doc, pdf_obj* resources, fz_buffer* contents);
  // The fonts' CID maps, widths and ToUnicode for every code given out.
  void finish(pdf_document* doc);

  struct Glyph {
    fz_font* font = nullptr;  // borrowed from the lists while the page is recoded
    int gid = 0;
    std::u32string text;      // the letters it reads back as: its share of its cluster's
    float x = 0, y = 0;
    bool rtl = false;
    fz_matrix trm{};  // its glyph matrix, placed at x, y
  };
  // Glyphs first..last that only read right together, as `text`: a ToUnicode map gives letters
  // to single glyphs, and readers place those by where the glyphs stand, so clusters reordered,
  // split around their consonant or drawn on top of each other come back broken. The page's
  // content puts them in a marked-content span with this text as its ActualText.
  struct Joined {
    size_t first = 0, last = 0;
    std::u32string text;
    // Right to left: readers take the span's letters from its first glyph to the end of its
    // last, so its glyphs are drawn again from left to right (each placed where it stood).
    std::vector<size_t> left_to_right;
  };
  const std::vector<Joined>& joined() const { return joined_; }
  const std::vector<Glyph>& glyphs() const { return glyphs_; }
  // What the recoded pages show of each font, by its dictionary's object number.
  const std::map<int, FontUse>& written() const { return written_; }

 private:
  struct FontCodes {
    std::map<std::pair<int, std::u32string>, int> code;  // (gid, letters) -> CID
    std::map<int, int> gid_of;                           // CID -> gid for CIDs past the glyph ids
    std::map<int, std::u32string> text_of;               // CID -> letters
    std::map<int, int> width;                            // CID -> width (1/1000 em) for new CIDs
    std::vector<bool> own_used;                          // the glyph id as a CID already given
    int next = 0, glyphs = 0;
    bool remap = false, touched = false;
  };
  std::vector<Glyph> glyphs_;
  std::vector<Joined> joined_;
  std::map<int, FontCodes> fonts_;  // by the font dictionary's object number
  std::map<int, FontUse> written_;
};

}  // namespace vm::pdf
