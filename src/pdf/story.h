// A new PDF laid out from HTML by MuPDF's story layout, with MuPDF's own fonts (every script
// shaped, nothing taken from the system). MuPDF 1.21 draws a story placed after a reset as
// nothing, so the flowing text is laid out once into display lists, which are then replayed,
// with the fixed texts of each page (footers, which need the page count), into a fresh document
// written once through write_finished.
//
// Its built-in CJK face is written unembedded (and, without a language, in the Japanese ordering,
// which loses simplified Chinese characters), so CJK text goes in a subset of that face that the
// story embeds like any other: `cjk_face` and `wrap_cjk`.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pdf/mupdf.h"

namespace vm::pdf {

// A short text in a box of its own on every page; it must fit there. Laid out once when it is
// the same on every page.
struct PageStamp {
  fz_rect box;
  std::function<std::string(int k, int n)> html;  // of page k (from 1) of n: one block
};

struct StoryPdf {
  std::string html;  // the whole document (<html>...</html> or a body)
  std::string css;
  // Files the HTML names (<img src>, @font-face url): name and bytes.
  std::vector<std::pair<std::string, std::string>> files;
  fz_rect page{0, 0, 595, 842};
  fz_rect area{56, 56, 539, 778};  // where the flowing text goes on every page
  float em = 12;
  int max_pages = 5000;
  // Drawn over the flowing text, with their style sheet.
  std::vector<PageStamp> stamps;
  std::string stamp_css;
  // Metadata: FZ_META_INFO_* keys and values.
  std::vector<std::pair<std::string, std::string>> info;
  // AES-256 with this password when not empty.
  std::string password;
};

// Lays the story out and writes it to `target`; answers the page count. Throws MupdfError (also
// when a page stamp does not fit its box), and what write_finished throws for the target.
int write_story_pdf(const StoryPdf& story, const std::string& target);

// Whether the stamp fits its box, laid out as write_story_pdf would lay it out.
bool stamp_fits(const StoryPdf& story, const std::string& html, const fz_rect& box);

// Whether the letter is written with the CJK face (Han, kana, Hangul, their punctuation and the
// full-width forms).
bool is_cjk(char32_t c);

// MuPDF's own CJK face for a language code ("zh-Hans", "zh-Hant", "ja", "ko"; another code is
// taken as simplified Chinese) holding only the letters given, as an OpenType file. nullopt when
// MuPDF has no such face.
std::optional<std::string> cjk_face(const std::string& code, const std::set<int>& letters);

// The CJK letters of the HTML's text (not of its tags).
std::set<int> cjk_letters(const std::string& html);

// The HTML with every run of CJK letters in its text wrapped in <span class="<cls>">.
std::string wrap_cjk(const std::string& html, const std::string& cls);

}  // namespace vm::pdf
