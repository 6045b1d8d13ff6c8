// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/line_order.h"

#include <algorithm>

#include "base/bidi.h"
#include "base/text.h"

namespace vm::pdf {

std::vector<const fz_stext_char*> reading_chars(const fz_stext_line* line) {
  std::vector<const fz_stext_char*> chars;
  bool rtl = false;
  for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
    chars.push_back(ch);
    rtl = rtl || rtl_letter(valid_code_point(ch->c));
  }
  if (!rtl) return chars;
  // Along the line's own direction, by the middle of each letter's box.
  auto along = [&](const fz_stext_char* ch) {
    fz_rect r = fz_rect_from_quad(ch->quad);
    return ((r.x0 + r.x1) / 2) * line->dir.x + ((r.y0 + r.y1) / 2) * line->dir.y;
  };
  std::stable_sort(chars.begin(), chars.end(), [&](const fz_stext_char* a, const fz_stext_char* b) { return along(a) < along(b); });
  std::u32string drawn;
  for (const fz_stext_char* ch : chars) drawn += valid_code_point(ch->c);
  std::vector<const fz_stext_char*> out;
  out.reserve(chars.size());
  for (size_t k : reading_order(drawn)) out.push_back(chars[k]);
  return out;
}

}  // namespace vm::pdf
