// SPDX-License-Identifier: AGPL-3.0-or-later
// Fonts cut to the glyphs a document shows: MuPDF's own faces (a bare CFF program and a
// TrueType file) cut by glyph id, read back by MuPDF, keep every kept glyph's outline at its
// own id and lose the rest.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <mupdf/ucdn.h>

#include <set>
#include <string>

#include "base/text.h"
#include "pdf/font_subset.h"
#include "pdf/fonts.h"

namespace {

using namespace vm::pdf;

// Goes by the returned pointer and the length MuPDF writes to `len`, since font data holds zero
// bytes that would end a C string early. A name that finds no font gives "".
std::string builtin(const char* name) {
  int len = 0;
  const unsigned char* data = guarded<const unsigned char*>([&](fz_context* c) { return fz_lookup_base14_font(c, name, &len); });
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)) : "";
}

// The same for a script's Noto face. `sub`, the face's index within a collection, is dropped, so
// the bytes are later opened without it.
std::string noto(int script) {
  int len = 0, sub = 0;
  const unsigned char* data =
      guarded<const unsigned char*>([&](fz_context* c) { return fz_lookup_noto_font(c, script, 0, &len, &sub); });
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)) : "";
}

int glyphs_of(fz_font* f) {
  return guarded<int>([&](fz_context* c) {
    auto* face = static_cast<FT_Face>(fz_font_ft_face(c, f));
    return face ? static_cast<int>(face->num_glyphs) : 0;
  });
}

fz_rect outline_box(fz_font* f, int gid) {
  // MuPDF gives a glyph without an outline the font's box: the outline itself is measured.
  return guarded<fz_rect>([&](fz_context* c) {
    // Fetched before fz_try, so fz_always can drop the path whether or not measuring throws. A
    // null path leaves the box empty, which is how a removed glyph shows.
    fz_path* path = fz_outline_glyph(c, f, gid, fz_identity);
    fz_rect box = fz_empty_rect;
    fz_try(c) {
      if (path) box = fz_bound_path(c, path, nullptr, fz_identity);
    }
    fz_always(c) fz_drop_path(c, path);
    fz_catch(c) fz_rethrow(c);
    return box;
  });
}

bool same_box(fz_rect a, fz_rect b) {
  return std::abs(a.x0 - b.x0) < 0.01 && std::abs(a.y0 - b.y0) < 0.01 && std::abs(a.x1 - b.x1) < 0.01 &&
         std::abs(a.y1 - b.y1) < 0.01;
}

TEST(FontSubset, KeptGlyphsKeepTheirIdsAndOutlines) {
  struct Case {
    const char* what;
    std::string bytes;
    bool cff;
    const char* shown;
    const char* left_out;
  } cases[] = {
      {"bare CFF (Nimbus Sans)", builtin("Helvetica"), true, "Hello", "Z"},
      {"bare CFF (Nimbus Roman)", builtin("Times-Roman"), true, "Weiß", "q"},
      {"TrueType (Noto Devanagari)", noto(UCDN_SCRIPT_DEVANAGARI), false, "\u0928\u092e\u0938\u094d\u0924\u0947", "\u0915"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.what;
    Font whole = font_object("", c.bytes);
    std::set<int> gids;
    // Each code point is looked up by itself, without shaping. Repeats collapse in the set:
    // "Hello" gives four ids for five letters.
    for (char32_t r : vm::utf32(c.shown))
      gids.insert(guarded<int>([&](fz_context* x) { return fz_encode_character(x, whole.get(), static_cast<int>(r)); }));
    int dropped = guarded<int>([&](fz_context* x) {
      return fz_encode_character(x, whole.get(), static_cast<int>(vm::utf32(c.left_out)[0]));
    });
    // Glyph 0 is what a letter missing from the font maps to, so its presence would mean the
    // sample text doesn't suit the face.
    ASSERT_FALSE(gids.count(0)) << c.what;
    ASSERT_GT(dropped, 0) << c.what;

    std::string cut = c.cff ? subset_bare_cff(c.bytes, glyphs_of(whole.get()), gids) : subset_glyphs(c.bytes, gids);
    EXPECT_LT(cut.size(), c.bytes.size() / 2) << c.what;
    Font part = font_object("", cut);
    // Ids count from 0, so keeping id 43 takes at least 44 glyphs, however many of them are now
    // empty.
    EXPECT_GT(glyphs_of(part.get()), *gids.rbegin()) << c.what;
    for (int g : gids) {
      fz_rect box = outline_box(whole.get(), g);
      EXPECT_FALSE(fz_is_empty_rect(box)) << c.what << " " << g;
      EXPECT_TRUE(same_box(outline_box(part.get(), g), box)) << c.what << " " << g;
    }
    // The left-out glyph must have an outline in the whole font, or finding it empty in the cut
    // one would prove nothing.
    EXPECT_FALSE(fz_is_empty_rect(outline_box(whole.get(), dropped))) << c.what;
    EXPECT_TRUE(fz_is_empty_rect(outline_box(part.get(), dropped))) << c.what;
  }
}

TEST(FontSubset, WhatCannotBeCutComesBackUnchanged) {
  std::string junk = "not a font at all";
  EXPECT_EQ(subset_glyphs(junk, {1, 2}), junk);
  EXPECT_EQ(subset_bare_cff(junk, 3, {1}), junk);
  // Here the font is valid and only the glyph count of 0 is unusable.
  EXPECT_EQ(subset_bare_cff(builtin("Helvetica"), 0, {1}), builtin("Helvetica"));
}

TEST(FontSubset, TagsAreSixCapitalsFromTheSeed) {
  // The seeds differ in their last digit alone, yet must give different tags.
  std::string a = subset_tag("NimbusSans-Regular,3,4"), b = subset_tag("NimbusSans-Regular,3,5");
  ASSERT_EQ(a.size(), 6u);
  for (char ch : a) EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << a;
  EXPECT_EQ(a, subset_tag("NimbusSans-Regular,3,4"));
  EXPECT_NE(a, b);
}

}  // namespace
