/*
 * Converts UTF-8 text to 32-bit code points and back, trims white space, and runs PCRE2 patterns
 * over the decoded form. strip and squash decode with u32, work on whole code points and encode
 * again with utf8. Pattern takes text that is already decoded, so its offsets count code points,
 * not bytes; search and full share run, and all repeats search.
 */
#include "ai/unicode.h"

#include <algorithm>

// Must come before pcre2.h: it selects the 32-bit library, where one code unit is one char32_t.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <glib.h>
#include <pcre2.h>

#include <stdexcept>

namespace vm::ai {

std::u32string u32(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      out += static_cast<char32_t>(*p++);
      continue;
    }
    gunichar c = g_utf8_get_char_validated(p, end - p);
    // Both an invalid (-1) and a cut-off (-2) sequence cost one byte and give one U+FFFD, so
    // decoding picks up again at the next byte.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out += U'\uFFFD';
      ++p;
      continue;
    }
    out += static_cast<char32_t>(c);
    p = g_utf8_next_char(p);
  }
  return out;
}

size_t code_points(const std::string& text) {
  // Continuation bytes (10xxxxxx) are skipped: "é" is C3 A9 and counts as 1. The count is sure to
  // equal u32's length only for valid UTF-8.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string utf8(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (char32_t c : text) out.append(buf, static_cast<size_t>(g_unichar_to_utf8(c, buf)));
  return out;
}

std::string strip(const std::string& text) {
  std::u32string t = u32(text);
  size_t a = 0, b = t.size();
  while (a < b && g_unichar_isspace(t[a])) ++a;
  while (b > a && g_unichar_isspace(t[b - 1])) --b;
  return utf8(t.substr(a, b - a));
}

std::string squash(const std::string& text) {
  std::u32string out;
  bool gap = false;
  for (char32_t c : u32(text)) {
    if (g_unichar_isspace(c)) {
      gap = true;
      continue;
    }
    // A gap is written only once a later character arrives, so "  a \n b " gives "a b".
    if (gap && !out.empty()) out += U' ';
    gap = false;
    out += c;
  }
  return utf8(out);
}

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Pattern::Pattern(const std::u32string& pattern, bool caseless) : code_(std::make_unique<Code>()) {
  int err = 0;
  PCRE2_SIZE at = 0;
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | (caseless ? PCRE2_CASELESS : 0);
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &at, nullptr);
  if (!code_->code) throw std::logic_error("pattern does not compile: " + std::to_string(err) + " at " + std::to_string(at));
}

// Defined here because unique_ptr needs the complete Code to delete it.
Pattern::~Pattern() = default;

namespace {

std::optional<Pattern::Match> run(pcre2_code* code, const std::u32string& text, size_t from, uint32_t options) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) throw std::bad_alloc();
  // PCRE2 skips its own validity check, so the text must hold valid code points, as u32 produces.
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options | PCRE2_NO_UTF_CHECK, md, nullptr);
  std::optional<Pattern::Match> out;
  // No match and a matching error are both negative and both answer nullopt.
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Pattern::Match m;
    m.start = ov[0];
    m.end = ov[1];
    uint32_t n = pcre2_get_ovector_count(md);
    for (uint32_t i = 0; i < n; ++i) {
      // Groups that took no part stay as nullopt, keeping indexes fixed: (a)|(b) on "a" gives rc 2
      // but three entries.
      if (ov[2 * i] == PCRE2_UNSET || static_cast<int>(i) >= rc) m.groups.emplace_back(std::nullopt);
      else m.groups.emplace_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    out = std::move(m);
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace

std::optional<Pattern::Match> Pattern::search(const std::u32string& text, size_t from) const {
  if (from > text.size()) return std::nullopt;
  return run(code_->code, text, from, 0);
}

std::optional<Pattern::Match> Pattern::full(const std::u32string& text) const {
  // Anchoring both ends makes PCRE2 try other alternatives: a|ab matches "ab" whole.
  return run(code_->code, text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Pattern::Match> Pattern::all(const std::u32string& text) const {
  std::vector<Match> out;
  size_t from = 0;
  while (auto m = search(text, from)) {
    // An empty match steps on by one, or the loop would never end: a* on "baa" gives 0-0, 1-3 and
    // 3-3, then 4 is past the end and search stops.
    from = m->end > m->start ? m->end : m->start + 1;
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace vm::ai
