/*
 * Converts between UTF-8 and code points, trims and tidies text, and wraps PCRE2 for searching
 * code points. Functions that must know Unicode blanks decode with utf32, work on code points and
 * encode again with utf8, so broken bytes come back as U+FFFD. The others work on the bytes
 * directly. The Regex members take their matches from a pattern compiled once in the constructor,
 * and the positions they return are code point indices.
 */
#include "base/text.h"

#include <algorithm>

// Has to stand before the include, which picks the 32-bit functions by it. One unit is then one
// char32_t, so PCRE2's offsets index the text directly.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <stdexcept>

namespace vm {

char32_t valid_code_point(long c) {
  return (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? 0xFFFD : static_cast<char32_t>(c);
}

namespace {

// The lead byte tells the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
void put_utf8(std::string& out, char32_t c) {
  c = valid_code_point(static_cast<long>(c));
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

}  // namespace

std::string utf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) put_utf8(out, c);
  return out;
}

std::string utf8(char32_t c) {
  std::string out;
  put_utf8(out, c);
  return out;
}

std::u32string utf32(const std::string& s) {
  // The smallest code point that needs 0, 1, 2 or 3 extra bytes. C0 AF decodes to 0x2F, below
  // 0x80, and is refused as overlong.
  static constexpr long kLeast[] = {0, 0x80, 0x800, 0x10000};
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The top bits 110, 1110 and 11110 announce one, two or three more bytes. A stray continuation
    // byte matches none of them and gives -1.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    // A sequence cut off by the end of the text is caught here, before the loop below would read
    // past it.
    if (extra < 0 || i + static_cast<size_t>(extra) >= s.size()) {
      out += 0xFFFD;
      ++i;
      continue;
    }
    // The mask drops the length bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // extra bytes.
    long c = extra == 0 ? b : b & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      unsigned char n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (n & 0x3F);
    }
    // An overlong form or a surrogate is a broken sequence too: one U+FFFD, then the next byte.
    ok = ok && c >= kLeast[extra] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    out += ok ? static_cast<char32_t>(c) : 0xFFFD;
    i += ok ? static_cast<size_t>(extra) + 1 : 1;
  }
  return out;
}

// Counts the bytes that are not continuation bytes, which for well-formed UTF-8 is the number of
// code points.
size_t code_points(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// U+200B, the zero-width space, lies just beyond the 0x2000 to 0x200A range and does not count as
// a blank.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Stops at the lead byte of character n + 1, so no character is split: two characters of "aéb" are
// the three bytes of "aé".
std::string first_chars(const std::string& s, size_t n) {
  size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count++ == n) break;
  }
  return s.substr(0, i);
}

// Knows the ASCII blanks only; strip handles the Unicode ones. The result points into the caller's
// text and is good only as long as that text lives.
std::string_view trim_view(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(a, b - a + 1);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

// Changes A to Z only. The bytes of longer UTF-8 characters are all 0x80 or above and stay as they
// are.
std::string lower(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// The second loop stops at `a`, so a text of blanks alone gives an empty string.
std::u32string strip(const std::u32string& t) {
  size_t a = 0, b = t.size();
  while (a < b && is_space(t[a])) ++a;
  while (b > a && is_space(t[b - 1])) --b;
  return t.substr(a, b - a);
}

std::string strip(const std::string& text) { return utf8(strip(utf32(text))); }

std::string strip_end(const std::string& text) {
  std::u32string t = utf32(text);
  size_t b = t.size();
  while (b > 0 && is_space(t[b - 1])) --b;
  return utf8(t.substr(0, b));
}

// A gap is only noted, and written as one blank when another letter follows. Leading and trailing
// blanks therefore vanish: "  a \t b " becomes "a b".
std::string squash(const std::string& text) {
  std::u32string out;
  bool gap = false;
  for (char32_t c : utf32(text)) {
    if (is_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += U' ';
    gap = false;
    out += c;
  }
  return utf8(out);
}

// Owns the compiled pattern. pcre2_code_free accepts null, which is what it gets when the
// constructor throws because the pattern did not compile.
struct Regex::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

Regex::Regex(const std::u32string& pattern, bool ignore_case) : c_(std::make_unique<Compiled>()) {
  int err = 0;
  PCRE2_SIZE at = 0;
  // With PCRE2_UCP, classes such as \w and \d and the boundary \b go by Unicode properties, not by
  // ASCII.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | (ignore_case ? PCRE2_CASELESS : 0);
  c_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &at, nullptr);
  if (!c_->code)
    throw std::logic_error("pattern does not compile: " + utf8(pattern) + " (" + std::to_string(err) + " at " +
                           std::to_string(at) + ")");
  pcre2_jit_compile(c_->code, PCRE2_JIT_COMPLETE);  // without the JIT it still matches, only slower
}

// Defined here because the unique_ptr can only delete Compiled where the type is complete.
Regex::~Regex() = default;

namespace {

// One match attempt; the ovector's pairs, or nothing when there is no match.
std::optional<std::vector<std::pair<size_t, size_t>>> run(pcre2_code* code, std::u32string_view text, size_t from,
                                                          uint32_t options) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) throw std::bad_alloc();
  // PCRE2_NO_UTF_CHECK skips the validity check, so the text must hold real code points only, no
  // surrogates and nothing above 0x10FFFF; PCRE2 leaves the behaviour undefined otherwise.
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options | PCRE2_NO_UTF_CHECK,
                       md, nullptr);
  std::optional<std::vector<std::pair<size_t, size_t>>> out;
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    uint32_t n = pcre2_get_ovector_count(md);
    out.emplace();
    for (uint32_t i = 0; i < n; ++i) {
      // rc is one more than the highest group that matched. For (a)|(b)|(c) on "b" it is 3: group
      // 1 is marked unset and group 3 lies beyond rc, and both become npos.
      if (ov[2 * i] == PCRE2_UNSET || static_cast<int>(i) >= rc) out->emplace_back(std::u32string::npos, std::u32string::npos);
      else out->emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
  }
  pcre2_match_data_free(md);
  return out;
}

std::optional<Regex::Match> as_match(std::u32string_view text,
                                     const std::optional<std::vector<std::pair<size_t, size_t>>>& spans) {
  if (!spans) return std::nullopt;
  Regex::Match m;
  m.start = (*spans)[0].first;
  m.end = (*spans)[0].second;
  // A group that took no part becomes nullopt, while one that matched nothing becomes an empty
  // string.
  for (auto [a, b] : *spans) {
    if (a == std::u32string::npos) m.groups.emplace_back(std::nullopt);
    else m.groups.emplace_back(std::u32string(text.substr(a, b - a)));
  }
  return m;
}

}  // namespace

// The whole text is passed along with `from`, so a look-behind can see the letters before it and
// positions count from the start of the text. `from` may equal the size, where an empty match is
// still possible.
std::optional<Regex::Match> Regex::search(std::u32string_view text, size_t from) const {
  if (from > text.size()) return std::nullopt;
  return as_match(text, run(c_->code, text, from, 0));
}

// Both anchors apply during matching, so PCRE2 tries other ways to reach the end: a|ab matches all
// of "ab".
std::optional<Regex::Match> Regex::full(std::u32string_view text) const {
  return as_match(text, run(c_->code, text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED));
}

std::vector<Regex::Match> Regex::all(std::u32string_view text) const {
  std::vector<Match> out;
  size_t from = 0;
  while (auto m = search(text, from)) {
    // After an empty match the search moves on one place, or it would find the same match forever.
    // a* on "ba" gives [0,0), [1,2) and [2,2); then `from` is 3 and search returns nothing.
    from = m->end > m->start ? m->end : m->start + 1;
    out.push_back(std::move(*m));
  }
  return out;
}

// Takes the same steps as all() but leaves out empty matches and copies no group text, reusing one
// match block. For a* on "ba" only [1,2) remains.
std::vector<std::pair<size_t, size_t>> Regex::spans(std::u32string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(c_->code, nullptr);
  if (!md) throw std::bad_alloc();
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t from = 0;
  while (from <= text.size()) {
    int rc = pcre2_match(c_->code, subject, text.size(), from, PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* v = pcre2_get_ovector_pointer(md);
    if (v[1] > v[0]) out.emplace_back(v[0], v[1]);
    from = v[1] > v[0] ? v[1] : v[0] + 1;
  }
  pcre2_match_data_free(md);
  return out;
}

// Looks at the first match only; group 0 is the whole match. The npos pair stands for no match,
// for a number the pattern does not have and for a group that took no part.
std::pair<size_t, size_t> Regex::group(std::u32string_view text, int n) const {
  auto spans = run(c_->code, text, 0, 0);
  if (!spans || n < 0 || static_cast<size_t>(n) >= spans->size()) return {std::u32string::npos, std::u32string::npos};
  return (*spans)[static_cast<size_t>(n)];
}

}  // namespace vm
