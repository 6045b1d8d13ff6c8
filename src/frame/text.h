// Text helpers shared by every feature (trim and lower are in helpers.h): UTF-8 and code
// points, and regular expressions (PCRE2, compiled once, Unicode-aware) over code points. None keeps state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm {

// Code points as UTF-8.
std::string utf8(const std::u32string& s);
// UTF-8 text as code points; malformed bytes become U+FFFD.
std::u32string utf32(const std::string& s);
// The code point, or U+FFFD for a value that is none.
char32_t valid_code_point(long c);
// Unicode white space.
bool is_space(char32_t c);
// At most n code points of the UTF-8 text.
std::string first_chars(const std::string& s, size_t n);

// A regular expression in PCRE2 syntax, with Unicode word and digit classes. Throws
// std::logic_error for a pattern that does not compile (a fault in the program).
class Regex {
 public:
  explicit Regex(const std::u32string& pattern, bool ignore_case = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  // Non-overlapping matches as [start, end) code-point offsets, in order; empty matches skipped.
  std::vector<std::pair<size_t, size_t>> all(std::u32string_view text) const;
  // The first match, or {npos, npos}.
  std::pair<size_t, size_t> first(std::u32string_view text) const;
  bool found(std::u32string_view text) const { return first(text).first != std::u32string::npos; }
  // The first match's capture group n, or {npos, npos}.
  std::pair<size_t, size_t> group(std::u32string_view text, int n) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> c_;
};

}  // namespace vm
