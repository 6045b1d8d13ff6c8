// UTF-8 text as code points and back, and PCRE2 patterns over code points (UTF and UCP on:
// \w and \d know every script). Invalid UTF-8 bytes become U+FFFD.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vm::ai {

std::u32string u32(const std::string& text);
std::string utf8(const std::u32string& text);
// How many code points the UTF-8 text holds, counted without decoding it.
size_t code_points(const std::string& text);
// The text without white space (of any script) at either end.
std::string strip(const std::string& text);
// Runs of white space made one space, then stripped.
std::string squash(const std::string& text);

// A compiled pattern. Construction throws std::logic_error for a pattern that does not compile.
class Pattern {
 public:
  explicit Pattern(const std::u32string& pattern, bool caseless = false);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  struct Match {
    size_t start = 0, end = 0;
    std::vector<std::optional<std::u32string>> groups;  // groups[0] is the whole match
  };
  // The first match at or after `from`.
  std::optional<Match> search(const std::u32string& text, size_t from = 0) const;
  // The text matched whole.
  std::optional<Match> full(const std::u32string& text) const;
  std::vector<Match> all(const std::u32string& text) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace vm::ai
