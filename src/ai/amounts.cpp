#include "ai/amounts.h"

#include <glib.h>

#include <algorithm>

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
std::optional<Cents> number(const std::u32string& digits, Cents limit = kMax) {
  Cents v = 0;
  for (char32_t c : digits) {
    if (!digit(c)) return std::nullopt;
    int d = static_cast<int>(c - U'0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<Cents> cents(const std::string& text) {
  std::u32string s = strip(utf32(text));
  if (!s.empty() && currency(s.front())) s = strip(s.substr(1));
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.size() >= 2 && s.front() == U'(' && s.back() == U')') {
    negative = true;
    s = strip(s.substr(1, s.size() - 2));
  }
  if (s.size() >= 2) {
    char32_t a = s[s.size() - 2], b = s[s.size() - 1];
    bool dr = (a == U'D' || a == U'd') && (b == U'R' || b == U'r');
    bool cr = (a == U'C' || a == U'c') && (b == U'R' || b == U'r');
    if (dr || cr) {
      if (dr) negative = true;
      s = strip(s.substr(0, s.size() - 2));
    }
  }
  if (!s.empty() && s.back() == U'-') {
    negative = true;
    s = strip(s.substr(0, s.size() - 1));
  }
  if (!s.empty() && minus(s.front())) {
    negative = true;
    s = strip(s.substr(1));
  }
  if (s.size() >= 3 && capital(s[0]) && capital(s[1]) && capital(s[2])) s = strip(s.substr(3));
  if (s.size() >= 3 && capital(s[s.size() - 1]) && capital(s[s.size() - 2]) && capital(s[s.size() - 3]))
    s = strip(s.substr(0, s.size() - 3));
  if (std::any_of(s.begin(), s.end(), latin)) return std::nullopt;
  std::u32string kept;
  for (char32_t c : s)
    if (digit(c) || c == U'.' || c == U',') kept += c;
  if (std::none_of(kept.begin(), kept.end(), digit)) return std::nullopt;

  size_t comma = kept.rfind(U','), dot = kept.rfind(U'.');
  auto drop = [&](char32_t c) { kept.erase(std::remove(kept.begin(), kept.end(), c), kept.end()); };
  if (comma != std::u32string::npos && dot != std::u32string::npos) {
    if (comma > dot) {
      drop(U'.');
      std::replace(kept.begin(), kept.end(), U',', U'.');
    } else {
      drop(U',');
    }
  } else if (comma != std::u32string::npos) {
    bool decimal = std::count(kept.begin(), kept.end(), U',') == 1 && kept.size() - comma - 1 >= 1 &&
                   kept.size() - comma - 1 <= 2;
    if (decimal) std::replace(kept.begin(), kept.end(), U',', U'.');
    else drop(U',');
  }
  if (std::count(kept.begin(), kept.end(), U'.') > 1) return std::nullopt;
  size_t point = kept.find(U'.');
  std::u32string whole = point == std::u32string::npos ? kept : kept.substr(0, point);
  std::u32string fraction = point == std::u32string::npos ? U"" : kept.substr(point + 1);
  if (whole.empty()) whole = U"0";
  auto units = number(whole, kMax / 100);
  if (!units || !std::all_of(fraction.begin(), fraction.end(), digit)) return std::nullopt;
  std::u32string two = (fraction + U"00").substr(0, 2);
  Cents value = *units * 100;
  if (__builtin_add_overflow(value, (two[0] - U'0') * 10 + (two[1] - U'0'), &value)) return std::nullopt;
  if (fraction.size() >= 3 && fraction[2] >= U'5') {
    if (value == kMax) return std::nullopt;
    ++value;
  }
  return negative ? -value : value;
}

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

bool nil(const std::string& text) {
  static const Regex p(U"\\(?\\s*(?:[£$€¥]|[A-Z]{3})?\\s*[-‐‑‒–—―−]+\\s*\\)?");
  return p.full(utf32(strip(text))).has_value();
}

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
  if (!marked && !(!s.empty() && minus(s.front()))) return std::nullopt;
  if (!amount_pattern(utf8(s))) return std::nullopt;
  return cents(utf8(s));
}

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
  int places = static_cast<int>(fraction.size()) - zeros;
  if (places <= 0) {
    digits.append(static_cast<size_t>(-places), U'0');
    auto v = number(digits);
    if (!v) return nullptr;
    return negative ? -*v : *v;
  }
  std::u32string tail = digits.substr(digits.size() - static_cast<size_t>(places));
  if (std::all_of(tail.begin(), tail.end(), [](char32_t c) { return c == U'0'; })) {
    auto v = number(digits.substr(0, digits.size() - static_cast<size_t>(places)));
    if (!v) return nullptr;
    return negative ? -*v : *v;
  }
  std::string dec = utf8(digits.substr(0, digits.size() - static_cast<size_t>(places))) + "." + utf8(tail);
  double v = g_ascii_strtod(dec.c_str(), nullptr);
  return negative ? -v : v;
}

}  // namespace vm::ai
