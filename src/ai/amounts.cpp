/*
 * Reads amounts of money from text into whole hundredths, and writes them back as text. `cents` is
 * the tolerant parser; `amount` puts a stricter pattern in front of it, so that bare numbers are
 * not taken for money. `_numeric` judges a column of cells with `nil` and `cents`. `scaled_amount`
 * stands apart: it reads figures with a word such as "million" and returns whole units, not
 * hundredths. Nothing is shared between calls but the patterns, each built on first use.
 */
#include "ai/amounts.h"

#include <glib.h>

#include <algorithm>
#include <string_view>

#include "base/text.h"

namespace vm::ai {

namespace {

constexpr Cents kMax = INT64_MAX;

bool currency(char32_t c) { return c == U'£' || c == U'$' || c == U'€' || c == U'¥'; }
bool minus(char32_t c) { return c == U'-' || c == U'−' || c == U'–'; }
bool capital(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool latin(char32_t c) { return capital(c) || (c >= U'a' && c <= U'z'); }
bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool blank(char32_t c) { return g_unichar_isspace(c); }

// Digits as a non-negative number, or nullopt past the limit.
std::optional<Cents> number(std::u32string_view digits, Cents limit = kMax) {
  Cents v = 0;
  for (char32_t c : digits) {
    if (!digit(c)) return std::nullopt;
    int d = static_cast<int>(c - U'0');
    // Tests before multiplying, so v * 10 + d can't pass the limit or overflow. With a limit of
    // 100 and v at 10, a 0 is accepted and a 1 refused. No digits at all give 0.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Peels marks off both ends in a fixed order, then reads what remains as digits and separators.
// "£(1,234.50)" loses the currency sign, then the brackets, which make it negative, then the
// comma, and gives -123450. The result is nullopt when the text is no amount or too large.
std::optional<Cents> cents(const std::string& text) {
  // One copy of the text; its ends move in as signs, brackets and codes are read off.
  const std::u32string t = utf32(text);
  size_t a = 0, b = t.size();
  auto trim = [&] {
    while (a < b && is_space(t[a])) ++a;
    while (b > a && is_space(t[b - 1])) --b;
  };
  trim();
  if (a < b && currency(t[a])) ++a, trim();
  if (a == b) return std::nullopt;
  bool negative = false;
  if (b - a >= 2 && t[a] == U'(' && t[b - 1] == U')') {
    negative = true;
    ++a, --b, trim();
  }
  // DR makes the amount negative and CR adds no sign: "12.00 DR" gives -1200, "12.00 CR" gives
  // 1200.
  if (b - a >= 2) {
    char32_t x = t[b - 2], y = t[b - 1];
    bool dr = (x == U'D' || x == U'd') && (y == U'R' || y == U'r');
    bool cr = (x == U'C' || x == U'c') && (y == U'R' || y == U'r');
    if (dr || cr) {
      if (dr) negative = true;
      b -= 2, trim();
      // "(12.00) CR": the letters decide.
      if (b - a >= 2 && t[a] == U'(' && t[b - 1] == U')') ++a, --b, trim();
    }
  }
  if (a < b && t[b - 1] == U'-') {
    negative = true;
    --b, trim();
  }
  if (a < b && minus(t[a])) {
    negative = true;
    ++a, trim();
  }
  if (b - a >= 3 && capital(t[a]) && capital(t[a + 1]) && capital(t[a + 2])) a += 3, trim();
  if (b - a >= 3 && capital(t[b - 1]) && capital(t[b - 2]) && capital(t[b - 3])) b -= 3, trim();
  if (a < b && t[a] == U'+') ++a, trim();
  // A sign after the minus ("-$12.00") or after the figure ("12,50 €").
  if (a < b && currency(t[a])) ++a, trim();
  else if (a < b && currency(t[b - 1])) --b, trim();
  const std::u32string_view s(t.data() + a, b - a);
  if (std::any_of(s.begin(), s.end(), latin)) return std::nullopt;
  // What is left is digits and separators only: a date, a fraction or a formula is no amount.
  // A space or apostrophe may part groups of three digits ("1 234,56", "1'234.50").
  std::u32string kept;
  kept.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (digit(c) || c == U'.' || c == U',') {
      kept += c;
      continue;
    }
    bool group = blank(c) || c == U'\'' || c == U'’';
    // Wants a digit before the separator and exactly three after it: "1 234" passes, "12 34" and
    // "1 2345" do not. This keeps two neighbouring numbers from being joined into one.
    bool three = i > 0 && digit(s[i - 1]) && i + 3 < s.size() && digit(s[i + 1]) && digit(s[i + 2]) && digit(s[i + 3]) &&
                 (i + 4 == s.size() || !digit(s[i + 4]));
    if (!group || !three) return std::nullopt;
  }
  if (std::none_of(kept.begin(), kept.end(), digit)) return std::nullopt;

  size_t comma = kept.rfind(U','), dot = kept.rfind(U'.');
  auto drop = [&](char32_t c) { kept.erase(std::remove(kept.begin(), kept.end(), c), kept.end()); };
  // With both separators present, the last one is the decimal mark: "1.234,56" and "1,234.56" both
  // become 1234.56.
  if (comma != std::u32string::npos && dot != std::u32string::npos) {
    if (comma > dot) {
      drop(U'.');
      std::replace(kept.begin(), kept.end(), U',', U'.');
    } else {
      drop(U',');
    }
  } else if (comma != std::u32string::npos) {
    // A lone comma is a decimal mark when one or two digits follow: "12,5" is 12.50, but "1,234"
    // is 1234.00.
    bool decimal = std::count(kept.begin(), kept.end(), U',') == 1 && kept.size() - comma - 1 >= 1 &&
                   kept.size() - comma - 1 <= 2;
    if (decimal) std::replace(kept.begin(), kept.end(), U',', U'.');
    else drop(U',');
  }
  // Also turns away dates such as "12.03.2024", which consist of digits and dots alone.
  if (std::count(kept.begin(), kept.end(), U'.') > 1) return std::nullopt;
  size_t point = kept.find(U'.');
  const std::u32string_view all(kept);
  std::u32string_view whole = all.substr(0, point);  // no digits: 0
  std::u32string_view fraction = point == std::u32string::npos ? U"" : all.substr(point + 1);
  // The limit keeps the multiplication by 100 in range. Adding the hundredths can still overflow
  // at the very top, hence the checked addition.
  auto units = number(whole, kMax / 100);
  if (!units || !std::all_of(fraction.begin(), fraction.end(), digit)) return std::nullopt;
  auto place = [&](size_t i) { return i < fraction.size() ? static_cast<int>(fraction[i] - U'0') : 0; };
  Cents value = *units * 100;
  if (__builtin_add_overflow(value, place(0) * 10 + place(1), &value)) return std::nullopt;
  // Rounds by the third decimal alone, before the sign is applied, so halves move away from zero:
  // "0.125" gives 13 and "-0.125" gives -13.
  if (fraction.size() >= 3 && fraction[2] >= U'5') {
    if (value == kMax) return std::nullopt;
    ++value;
  }
  return negative ? -value : value;
}

// Puts a comma wherever a multiple of three digits is left: -123456 gives "-1,234.56". The
// hundredths are padded to two places, so 5 gives "0.05".
std::string money(Cents c) {
  bool negative = c < 0;
  // Unsigned, so that the most negative amount still has a magnitude.
  std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
  std::string units = std::to_string(m / 100);
  std::string grouped;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i && (units.size() - i) % 3 == 0) grouped += ',';
    grouped += units[i];
  }
  std::string hundredths = std::to_string(m % 100);
  if (hundredths.size() < 2) hundredths = "0" + hundredths;
  return (negative ? "-" : "") + grouped + "." + hundredths;
}

// True for a cell that holds dashes in place of a figure, as in "(—)" or "£ -". "-5" is not one,
// because the pattern must cover the whole text.
bool nil(const std::string& text) {
  // Every dash it knows is '-' or a character of U+2010..U+2212, whose UTF-8 starts with E2.
  if (text.find_first_of("-\xE2") == std::string::npos) return false;
  static const Regex p(U"\\(?\\s*(?:[£$€¥]|[A-Z]{3})?\\s*[-‐‑‒–—―−]+\\s*\\)?");
  return p.full(utf32(strip(text))).has_value();
}

// Blank cells and dashes are left out of the count, and at least 60 percent of the rest must
// parse: 3 of 5 is enough (30 >= 30), 4 of 7 is not (40 < 42). Dashes alone count as numeric,
// blanks alone do not, and a percent sign in the heading or a counted cell rules the column out.
bool _numeric(const std::vector<std::string>& cells, const std::string& heading) {
  if (heading.find('%') != std::string::npos) return false;
  int counted = 0, amounts = 0;
  bool dash = false;
  for (const auto& c : cells) {
    if (strip(c).empty()) continue;
    if (nil(c)) {
      dash = true;
      continue;
    }
    if (c.find('%') != std::string::npos) return false;
    ++counted;
    if (cents(c)) ++amounts;
  }
  if (counted == 0) return dash;
  return amounts * 10 >= counted * 6;
}

bool amount_pattern(const std::string& text) {
  // Dots part thousands only if a comma follows, so "1.234.567,89" matches and "1.234.567" does
  // not.
  static const Regex p(
      U"^[(\\-−–]?\\s*(?:[£$€¥]|[A-Z]{3})?\\s*[(\\-−–]?\\s*(?:\\d{1,3}(?:,\\d{3})+|\\d{1,3}(?:\\.\\d{3})+(?=,)|\\d+)"
      U"(?:[.,]\\d+)?\\s*\\)?\\s*(?:[A-Z]{3})?$");
  return p.full(utf32(strip(text))).has_value();
}

std::optional<Cents> amount(const std::string& text) {
  std::u32string s = utf32(strip(text));
  if (s.find(U'%') != std::u32string::npos) return std::nullopt;
  bool marked = std::any_of(s.begin(), s.end(), [](char32_t c) {
    return c == U',' || c == U'.' || c == U'(' || c == U')' || currency(c);
  });
  // A bare "2024" could be a year or a count, so a separator, bracket, currency sign or leading
  // minus is required. A currency code alone does not suffice.
  if (!marked && !(!s.empty() && minus(s.front()))) return std::nullopt;
  if (!amount_pattern(utf8(s))) return std::nullopt;
  return cents(utf8(s));
}

// Returns null for no match or a whole result out of range, an integer when the result is whole,
// and a double otherwise.
nlohmann::json scaled_amount(const std::string& text) {
  static const Regex p(
      U"([(\\-−–]?)\\s*(?:[£$€¥]|[A-Z]{3})?\\s*([(\\-−–]?)\\s*(\\d{1,3}(?:,\\d{3})+|\\d+)(\\.\\d+)?\\s*\\)?\\s*"
      U"(thousand|million|billion|trillion|mn|bn|tn|[kmb])\\.?\\s*\\)?",
      true);
  static const Regex code(U"[A-Z]{3}");
  std::u32string s = utf32(strip(text));
  auto m = p.full(s);
  if (!m) return nullptr;
  std::u32string word = *m->groups.at(5);
  // Abbreviations of one or two letters need a currency sign or code beside them: "£5m" is read,
  // "5 m" is not. Full words stand by themselves.
  bool sign = std::any_of(s.begin(), s.end(), currency) || code.search(s).has_value();
  if (!sign && word.size() <= 2) return nullptr;
  std::string w = utf8(word);
  for (auto& c : w) c = static_cast<char>(g_ascii_tolower(c));
  int zeros = w == "thousand" || w == "k" ? 3 : w == "million" || w == "mn" || w == "m" ? 6
            : w == "billion" || w == "bn" || w == "b" ? 9 : 12;
  std::u32string whole = *m->groups.at(3);
  whole.erase(std::remove(whole.begin(), whole.end(), U','), whole.end());
  std::u32string fraction = m->groups.at(4) ? m->groups.at(4)->substr(1) : U"";
  bool negative = !m->groups.at(1)->empty() || !m->groups.at(2)->empty();
  // Exact: the decimal point moves `zeros` places to the right.
  std::u32string digits = whole + fraction;
  // Decimals left after the shift. "1.2 million" has digits 12 and places -5, so five zeros are
  // appended to give 1200000.
  int places = static_cast<int>(fraction.size()) - zeros;
  if (places <= 0) {
    digits.append(static_cast<size_t>(-places), U'0');
    auto v = number(digits);
    if (!v) return nullptr;
    return negative ? -*v : *v;
  }
  // Zeros past the point are dropped to keep the result an exact integer: "£1.2340k" gives 1234,
  // while "£1.2345k" goes on to become the double 1234.5.
  std::u32string tail = digits.substr(digits.size() - static_cast<size_t>(places));
  if (std::all_of(tail.begin(), tail.end(), [](char32_t c) { return c == U'0'; })) {
    auto v = number(digits.substr(0, digits.size() - static_cast<size_t>(places)));
    if (!v) return nullptr;
    return negative ? -*v : *v;
  }
  std::string dec = utf8(digits.substr(0, digits.size() - static_cast<size_t>(places))) + "." + utf8(tail);
  // g_ascii_strtod reads the point the same way in any locale, where strtod might expect a comma.
  double v = g_ascii_strtod(dec.c_str(), nullptr);
  return negative ? -v : v;
}

}  // namespace vm::ai
