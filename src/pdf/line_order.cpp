// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/line_order.h"

#include "base/bidi.h"
#include "base/text.h"

namespace vm::pdf {

// A line without a right-to-left letter returns in drawing order; one such letter sends the whole
// line through reordering.
std::vector<const fz_stext_char*> reading_chars(const fz_stext_line* line) {
  std::vector<const fz_stext_char*> chars;
  bool rtl = false;
  for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
    chars.push_back(ch);
    rtl = rtl || rtl_letter(valid_code_point(ch->c));
  }
  if (!rtl) return chars;
  std::u32string text;
  std::vector<double> at;
  for (const fz_stext_char* ch : chars) {
    text += valid_code_point(ch->c);
    // The origin projected on the line's direction: with dir (0, 1), an origin of (50, 200) gives
    // 200.
    at.push_back(ch->origin.x * line->dir.x + ch->origin.y * line->dir.y);
  }
  std::vector<const fz_stext_char*> out;
  out.reserve(chars.size());
  for (size_t k : reading_order_at(text, at)) out.push_back(chars[k]);
  return out;
}

}  // namespace vm::pdf
