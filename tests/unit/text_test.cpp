// UTF-8 decoding of broken input, the white-space trims, and the pattern matcher's three ways of
// reporting matches.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vm {
namespace {

// Feeds fixed strings to the text helpers and the pattern class and compares whole results, with
// no state passed between tests. Bad bytes are counted one by one: both bytes of the overlong
// slash give a U+FFFD, and the good slash after them is kept.
TEST(Text, BrokenUtf8BecomesOneReplacementPerBadByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string want;
  } cases[] = {
      {"plain", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
      {"a real U+FFFD stays one", "\xEF\xBF\xBD", U"\uFFFD"},
      {"overlong slash", "\xC0\xAF/", U"\uFFFD\uFFFD/"},
      {"encoded surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"cut short at the end", "ok\xE2\x82", U"ok\uFFFD\uFFFD"},
      {"stray continuation", "\x80x", U"\uFFFDx"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf32(c.bytes), c.want) << c.name;
  // One character each of one, two, three and four bytes, so the round trip covers every length of
  // UTF-8 sequence.
  EXPECT_EQ(utf8(utf32("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A lone surrogate has no UTF-8 form, so the encoder writes the three bytes of U+FFFD instead.
  EXPECT_EQ(utf8(char32_t{0xD800}), "\xEF\xBF\xBD");
  EXPECT_EQ(code_points("a\xC3\xA9\xE2\x82\xAC"), 3u);
}

TEST(Text, TrimKeepsOtherSpacesWhileStripTakesEveryScriptsSpaces) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  EXPECT_EQ(trim(" \t name \r\n"), "name");
  EXPECT_EQ(trim(nbsp + "name" + nbsp), nbsp + "name" + nbsp);
  EXPECT_EQ(strip(nbsp + ideographic + " word\t" + nbsp), "word");
  EXPECT_EQ(strip_end(" word " + ideographic), " word");
  EXPECT_EQ(squash("  two \n\n words" + nbsp), "two words");
  EXPECT_EQ(strip(std::u32string(U"\u2003x\u3000")), U"x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(strip(""), "");
}

TEST(Text, PatternsMatchOverEveryScript) {
  Regex word(U"\\w+");
  auto all = word.all(U"été 東京 42");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(*all[1].groups[0], U"東京");
  // Spans are half-open and count characters, not bytes: the space stands at 3, so the second word
  // is 4 to 6.
  EXPECT_EQ(word.spans(U"été 東京 42"), (std::vector<std::pair<size_t, size_t>>{{0, 3}, {4, 6}, {7, 9}}));

  Regex optional_digits(U"\\d*");
  EXPECT_EQ(optional_digits.all(U"a1").size(), 3u);  // empty, "1", empty at the end
  // Unlike all(), spans() leaves out empty matches, so only the "1" remains.
  EXPECT_EQ(optional_digits.spans(U"a1").size(), 1u);

  Regex label(U"^(\\w+):\\s*(\\d+)?", true);
  // "Total:" fills 0 to 5 and the space is 6, so the digits are 7 to 9. A group that took no part
  // gives npos as its start.
  EXPECT_EQ(label.group(U"Total: 12", 2), (std::pair<size_t, size_t>{7, 9}));
  EXPECT_EQ(label.group(U"Total:", 2).first, std::u32string::npos);
  auto m = label.search(U"total:");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->groups[2].has_value());
  EXPECT_TRUE(Regex(U"\\d+").full(U"123"));
  EXPECT_FALSE(Regex(U"\\d+").full(U"123a"));
  EXPECT_FALSE(label.found(U"no colon"));
  EXPECT_THROW(Regex(U"(unclosed"), std::logic_error);
}

}  // namespace
}  // namespace vm
