// SPDX-License-Identifier: AGPL-3.0-or-later
#include "base/bidi.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <map>
#include <cmath>
#include <memory>
#include <numeric>

namespace vm {
namespace {

// The deleter of the Bidi handle: each early return in the functions below closes the ICU object
// this way. unique_ptr does not call it for a null pointer, so a failed ubidi_open needs no case
// of its own.
struct Closer {
  void operator()(UBiDi* b) const { ubidi_close(b); }
};
using Bidi = std::unique_ptr<UBiDi, Closer>;

// The text as UTF-16 for ICU, with the code point each unit belongs to.
struct Utf16 {
  std::u16string units;
  std::vector<size_t> of;  // per unit, its index in the code points
};
// A code point beyond U+FFFF becomes two units that share one index in `of`. For U+1F600, 0xF600
// >> 10 is 0x3D and 0xF600 & 0x3FF is 0x200, giving D83D DE00.
Utf16 to_utf16(const std::u32string& text) {
  Utf16 out;
  for (size_t k = 0; k < text.size(); ++k) {
    char32_t c = text[k];
    // A lone surrogate or an out-of-range value still yields one unit, so the indices in `of` stay
    // in step with the text given.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      out.units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out.units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      out.of.push_back(k);
      out.of.push_back(k);
    } else {
      out.units += static_cast<char16_t>(c);
      out.of.push_back(k);
    }
  }
  return out;
}

// False for digits, blanks and punctuation, which lets the callers look past them to the next
// letter with a direction.
bool strong_ltr(char32_t c) { return u_charDirection(static_cast<UChar32>(c)) == U_LEFT_TO_RIGHT; }

}  // namespace

bool rtl_letter(char32_t c) {
  // Nothing before the Hebrew letters runs right to left: most text needs no look-up.
  if (c < 0x590) return false;
  UCharDirection d = u_charDirection(static_cast<UChar32>(c));
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

bool has_rtl(const std::u32string& text) { return std::any_of(text.begin(), text.end(), rtl_letter); }

bool starts_rtl(const std::u32string& text, bool otherwise) {
  for (char32_t c : text) {
    if (rtl_letter(c)) return true;
    if (strong_ltr(c)) return false;
  }
  return otherwise;
}

std::u32string reading_letters(char32_t c) {
  bool form = (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
  if (!form) return std::u32string(1, c);
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&err);
  // One unit holds the input because both ranges tested above lie below U+10000. 32 units are room
  // enough: U+FDFA, the longest expansion, takes 18.
  UChar in[1] = {static_cast<UChar>(c)}, out[32];
  int32_t n = U_SUCCESS(err) ? unorm2_normalize(nfkc, in, 1, out, 32, &err) : 0;
  if (U_FAILURE(err) || n <= 0) return std::u32string(1, c);
  std::u32string letters;
  for (int32_t k = 0; k < n; ++k) {
    char32_t u = out[k];
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) u = 0x10000 + ((u - 0xD800) << 10) + (out[++k] - 0xDC00);
    // Vowel marks with a form of their own decompose to a blank and the mark: U+FE70 gives U+0020
    // U+064B, of which only U+064B is kept.
    if (u != U' ') letters += u;
  }
  return letters.empty() ? std::u32string(1, c) : letters;
}

// The table is reading_letters turned around, built on the first call. emplace keeps the first
// form found for the same letters: lam-alef is both U+FEFB and U+FEFC, and U+FEFB is returned.
// Forms of a single letter are left out, so one letter alone gives 0.
char32_t joined_form(const std::u32string& letters) {
  static const std::map<std::u32string, char32_t> forms = [] {
    std::map<std::u32string, char32_t> out;
    for (char32_t c = 0xFB1D; c <= 0xFEFF; ++c) {
      if (c > 0xFDFF && c < 0xFE70) continue;
      std::u32string l = reading_letters(c);
      if (l.size() > 1 && (l.size() != 1 || l[0] != c)) out.emplace(l, c);
    }
    return out;
  }();
  auto it = forms.find(letters);
  return it == forms.end() ? 0 : it->second;
}

// Two Latin letters, a blank and two Hebrew letters give [0,3) and [3,5) in a left-to-right line.
// In a right-to-left line they give [2,5) first and then [0,2), the blank going with the Hebrew.
std::vector<BidiRun> visual_runs(const std::u32string& text, bool rtl) {
  if (text.empty()) return {};
  // A right-to-left line goes through ICU even without such letters, since its words and numbers
  // may still change places.
  if (!has_rtl(text) && !rtl) return {{0, text.size(), false}};
  Utf16 u = to_utf16(text);
  UErrorCode err = U_ZERO_ERROR;
  Bidi bidi(ubidi_open());
  if (bidi) ubidi_setPara(bidi.get(), reinterpret_cast<const UChar*>(u.units.data()), static_cast<int32_t>(u.units.size()),
                          rtl ? UBIDI_RTL : UBIDI_LTR, nullptr, &err);
  int32_t n = bidi && U_SUCCESS(err) ? ubidi_countRuns(bidi.get(), &err) : 0;
  // When ICU fails, the whole text counts as one run in the line's direction, so callers still get
  // every letter.
  if (!bidi || U_FAILURE(err) || n <= 0) return {{0, text.size(), rtl}};
  std::vector<BidiRun> out;
  for (int32_t r = 0; r < n; ++r) {
    int32_t start = 0, length = 0;
    UBiDiDirection d = ubidi_getVisualRun(bidi.get(), r, &start, &length);
    if (length <= 0) continue;
    // ICU counts in UTF-16 units. The last unit of the run is looked up and 1 added afterwards,
    // which keeps `end` right when the run closes on a surrogate pair.
    size_t a = u.of[static_cast<size_t>(start)], b = u.of[static_cast<size_t>(start + length - 1)] + 1;
    out.push_back({a, b, d == UBIDI_RTL});
  }
  return out;
}

std::vector<size_t> reading_order(const std::u32string& drawn) {
  std::vector<size_t> order(drawn.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (!has_rtl(drawn)) return order;
  bool rtl = false;
  for (auto it = drawn.rbegin(); it != drawn.rend(); ++it) {
    if (rtl_letter(*it)) { rtl = true; break; }
    if (strong_ltr(*it)) break;
  }
  // The drawn line read as if it were in reading order and put in drawing order: for the lines
  // pages hold (runs of one direction, numbers and words of the other inside them) drawing
  // order and reading order are each other's reordering.
  Utf16 u = to_utf16(drawn);
  UErrorCode err = U_ZERO_ERROR;
  Bidi bidi(ubidi_open());
  if (!bidi) return order;
  // The mode has to be set before ubidi_setPara, which lays out the text by it.
  ubidi_setReorderingMode(bidi.get(), UBIDI_REORDER_INVERSE_LIKE_DIRECT);
  ubidi_setPara(bidi.get(), reinterpret_cast<const UChar*>(u.units.data()), static_cast<int32_t>(u.units.size()),
                rtl ? UBIDI_RTL : UBIDI_LTR, nullptr, &err);
  if (U_FAILURE(err)) return order;
  int32_t n = ubidi_getResultLength(bidi.get());
  // The map needs one entry for each unit put in; with any other length the drawn order is
  // returned unchanged.
  if (U_FAILURE(err) || n != static_cast<int32_t>(u.units.size())) return order;
  std::vector<int32_t> map(static_cast<size_t>(n));
  ubidi_getVisualMap(bidi.get(), map.data(), &err);
  if (U_FAILURE(err)) return order;
  std::vector<size_t> out;
  out.reserve(drawn.size());
  // map[k] is the unit that comes at place k of the result. Two Hebrew letters drawn side by side
  // give 1, 0: the right one is read first.
  for (int32_t k = 0; k < n; ++k) {
    if (map[static_cast<size_t>(k)] < 0) continue;
    size_t c = u.of[static_cast<size_t>(map[static_cast<size_t>(k)])];
    if (out.empty() || out.back() != c) out.push_back(c);
  }
  // Surrogate pairs come out reversed inside a right-to-left run: each code point once.
  std::vector<bool> seen(drawn.size());
  std::vector<size_t> once;
  for (size_t c : out)
    if (!seen[c]) { seen[c] = true; once.push_back(c); }
  // Only a full permutation is handed out, so a caller can index by it without losing or doubling
  // a letter.
  return once.size() == drawn.size() ? once : order;
}

// Letters are grouped into glyphs, the glyphs sorted by place and then ordered by reading_order.
// "abc" at {20, 10, 10} makes the units [0,1) and [1,3); sorted, they draw as "ba", and the answer
// is 1, 2, 0.
std::vector<size_t> reading_order_at(const std::u32string& text, const std::vector<double>& at) {
  std::vector<std::pair<size_t, size_t>> units;  // [first, end) of the letters given
  for (size_t k = 0; k < text.size(); ++k) {
    // at[k - 1] exists because `units` is only filled once k has passed 0. Letters beyond the end
    // of `at` become units of their own at place 0.
    if (!units.empty() && k < at.size() && std::abs(at[k] - at[k - 1]) < 0.01) units.back().second = k + 1;
    else units.emplace_back(k, k + 1);
  }
  auto place = [&](const std::pair<size_t, size_t>& u) { return u.first < at.size() ? at[u.first] : 0.0; };
  std::stable_sort(units.begin(), units.end(), [&](const auto& a, const auto& b) { return place(a) < place(b); });
  std::u32string drawn;
  // One letter stands for each glyph, so an index into `drawn` is also an index into `units`.
  for (const auto& u : units) drawn += text[u.first];
  std::vector<size_t> out;
  out.reserve(text.size());
  for (size_t k : reading_order(drawn))
    for (size_t c = units[k].first; c < units[k].second; ++c) out.push_back(c);
  return out;
}

}  // namespace vm
