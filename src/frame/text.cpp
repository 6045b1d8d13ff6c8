/*
 * Converts between UTF-8 and code points and wraps PCRE2 in its 32-bit form, where one unit is one
 * code point, so match offsets index a u32string directly. utf32 replaces whatever isn't a real
 * code point, which is what lets the matching calls skip PCRE2's own validity check.
 */
#include "frame/text.h"

#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <stdexcept>

namespace vm {
// Surrogates (D800 to DFFF) are refused along with values out of range, since they are no
// characters by themselves.
char32_t valid_code_point(long c) {
  return (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? 0xFFFD : static_cast<char32_t>(c);
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u32string utf32(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits tell how many bytes follow; -1 marks a stray continuation byte or
    // an impossible lead.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + static_cast<size_t>(extra) >= s.size()) {
      out += 0xFFFD;
      ++i;
      continue;
    }
    // The mask keeps the lead's payload bits: for C3 A9, C3 & 1F is 3, and 3 shifted by six with
    // 29 added gives E9, "é".
    long c = extra == 0 ? b : b & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      unsigned char n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    out += ok ? valid_code_point(c) : 0xFFFD;
    // After a broken sequence only one byte is skipped, so a good character right behind it is
    // still read.
    i += ok ? static_cast<size_t>(extra) + 1 : 1;
  }
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string first_chars(const std::string& s, size_t n) {
  size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Continuation bytes aren't counted, so the cut falls before a lead byte: two characters of
    // "aéb" are its first three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count++ == n) break;
  }
  return s.substr(0, i);
}

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

Regex::Regex(const std::u32string& pattern, bool ignore_case) : c_(std::make_unique<Compiled>()) {
  int err = 0;
  PCRE2_SIZE at = 0;
  uint32_t options = PCRE2_UTF | PCRE2_UCP | (ignore_case ? PCRE2_CASELESS : 0);
  c_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &at, nullptr);
  if (!c_->code) throw std::logic_error("pattern does not compile: " + utf8(pattern));
  pcre2_jit_compile(c_->code, PCRE2_JIT_COMPLETE);  // without the JIT it still matches, only slower
}

Regex::~Regex() = default;

std::vector<std::pair<size_t, size_t>> Regex::all(std::u32string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(c_->code, nullptr);
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t from = 0;
  while (from <= text.size()) {
    // The text must already hold valid code points, because the check for that is switched off
    // here.
    int rc = pcre2_match(c_->code, subject, text.size(), from, PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* v = pcre2_get_ovector_pointer(md);
    if (v[1] > v[0]) out.emplace_back(v[0], v[1]);
    // An empty match moves on by one, or the loop would stand still: "a*" on "baa" is empty at 0,
    // then gives [1, 3).
    from = v[1] > v[0] ? v[1] : v[0] + 1;
  }
  pcre2_match_data_free(md);
  return out;
}

std::pair<size_t, size_t> Regex::group(std::u32string_view text, int n) const {
  std::pair<size_t, size_t> out{std::u32string::npos, std::u32string::npos};
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(c_->code, nullptr);
  int rc = pcre2_match(c_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK, md,
                       nullptr);
  // The result is one more than the highest group that matched and negative without a match, so
  // this also covers failure. A lower group that took no part is caught by the PCRE2_UNSET test.
  if (rc > n) {
    PCRE2_SIZE* v = pcre2_get_ovector_pointer(md);
    if (v[2 * n] != PCRE2_UNSET) out = {v[2 * n], v[2 * n + 1]};
  }
  pcre2_match_data_free(md);
  return out;
}

std::pair<size_t, size_t> Regex::first(std::u32string_view text) const { return group(text, 0); }

}  // namespace vm
