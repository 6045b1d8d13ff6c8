// Text helpers shared by every layer: UTF-8 and code points, white space, and regular
// expressions (PCRE2 with UTF and UCP on, so \w and \d know every script) over code points.
// None keeps state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm {

// Code points as UTF-8; a value that is no code point becomes U+FFFD.
std::string utf8(const std::u32string& s);
std::string utf8(char32_t c);
// UTF-8 text as code points; each byte that does not start a valid sequence becomes U+FFFD.
std::u32string utf32(const std::string& s);
// How many code points the UTF-8 text holds, counted without decoding it.
size_t code_points(const std::string& text);
// The code point, or U+FFFD for a value that is none.
char32_t valid_code_point(long c);
// Unicode white space.
bool is_space(char32_t c);
// At most n code points of the UTF-8 text.
std::string first_chars(const std::string& s, size_t n);
// The text without ASCII white space (blank, tab, line ends, form feed) at either end: for
// names, keys and settings, where other spaces are part of the value.
std::string trim(std::string_view text);
// The same as a view into the text.
std::string_view trim_view(std::string_view text);
// ASCII letters made small; other bytes unchanged.
std::string lower(std::string text);
// The text without white space (of any script) at either end: for words read from pages.
std::string strip(const std::string& text);
std::u32string strip(const std::u32string& text);
// The same at the end only.
std::string strip_end(const std::string& text);
// Runs of white space made one space, then stripped.
std::string squash(const std::string& text);

// A compiled pattern. Construction throws std::logic_error for a pattern that does not compile
// (a fault in the program).
class Regex {
 public:
  explicit Regex(const std::u32string& pattern, bool ignore_case = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  struct Match {
    size_t start = 0, end = 0;
    std::vector<std::optional<std::u32string>> groups;  // groups[0] is the whole match
  };
  // The first match at or after `from`.
  std::optional<Match> search(std::u32string_view text, size_t from = 0) const;
  // The text matched whole.
  std::optional<Match> full(std::u32string_view text) const;
  // Every match in order, empty ones included, each search starting where the last ended.
  std::vector<Match> all(std::u32string_view text) const;
  // [start, end) of every non-empty match, in order, without copying the matched text.
  std::vector<std::pair<size_t, size_t>> spans(std::u32string_view text) const;

  // [start, end) of the first match's group n (0: the whole match), or {npos, npos}.
  std::pair<size_t, size_t> group(std::u32string_view text, int n) const;
  std::pair<size_t, size_t> first(std::u32string_view text) const { return group(text, 0); }
  bool found(std::u32string_view text) const { return first(text).first != std::u32string::npos; }

 private:
  struct Compiled;
  std::unique_ptr<Compiled> c_;
};

}  // namespace vm
