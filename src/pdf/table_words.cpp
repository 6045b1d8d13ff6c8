// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/table_parts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

namespace vm::pdf {

namespace table {

// ---- lines of words ----


std::vector<Line> visual_lines(const std::vector<TextWord>& words) {
  std::vector<size_t> order(words.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return words[a].box.y0 + words[a].box.y1 < words[b].box.y0 + words[b].box.y1;
  });
  std::vector<Line> lines;
  for (size_t i : order) {
    const Rect& w = words[i].box;
    Line* into = nullptr;
    for (auto it = lines.rbegin(); it != lines.rend() && it->box.y1 > w.y0 - 20; ++it) {
      double overlap = std::min(it->box.y1, w.y1) - std::max(it->box.y0, w.y0);
      double least = std::min(it->box.height(), w.height());
      if (overlap >= 0.5 * least) {
        into = &*it;
        break;
      }
    }
    if (!into) {
      lines.push_back({w, {i}});
      continue;
    }
    into->words.push_back(i);
    into->box = {std::min(into->box.x0, w.x0), std::min(into->box.y0, w.y0), std::max(into->box.x1, w.x1),
                 std::max(into->box.y1, w.y1)};
  }
  for (auto& l : lines)
    std::sort(l.words.begin(), l.words.end(), [&](size_t a, size_t b) { return words[a].box.x0 < words[b].box.x0; });
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.box.y0 + a.box.y1 < b.box.y0 + b.box.y1; });
  return lines;
}


// The x positions where columns part: the middles of the gaps at least `blank` wide that no
// word (between x0 and x1) crosses.
std::vector<double> gaps(const std::vector<TextWord>& words, const std::vector<size_t>& which, double x0, double x1,
                         double blank) {
  std::vector<std::pair<double, double>> spans;
  for (size_t i : which) spans.emplace_back(std::max(x0, words[i].box.x0), std::min(x1, words[i].box.x1));
  std::sort(spans.begin(), spans.end());
  std::vector<double> out;
  double reach = -1e9;
  for (const auto& [a, b] : spans) {
    if (reach > -1e9 && a - reach >= blank) out.push_back((a + reach) / 2);
    reach = std::max(reach, b);
  }
  return out;
}

double blank_of(const std::vector<TextWord>& words, const std::vector<size_t>& which) {
  std::vector<double> h;
  for (size_t i : which) h.push_back(words[i].box.height());
  if (h.empty()) return 6;
  std::nth_element(h.begin(), h.begin() + static_cast<long>(h.size() / 2), h.end());
  return std::max(4.0, 0.5 * h[h.size() / 2]);
}


// Whether a text is plainly one figure ("1,234.50", "(12.00)", "-3"): digits with a separator,
// bracket, sign or currency; not a year, a date or a time.
bool figure(const std::string& text) {
  bool digit = false, mark = false;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && text[i] == '-') mark = true, ++i;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= '0' && c <= '9') digit = true;
    else if (c == ',' || c == '.' || c == '(' || c == ')' || c == '$') mark = true;
    else if (c == 0xC2 || c == 0xA3 || c == 0xE2 || c == 0x82 || c == 0xAC || c == 0xA5) mark = true;  // £ € ¥
    else if (c != ' ') return false;
  }
  return digit && mark;
}

// Dots that lead the eye to a page number: a contents line, never a table row.
bool leader(const std::string& word) {
  size_t marks = 0;
  for (size_t i = 0; i < word.size();) {
    if (word[i] == '.' || word[i] == '-' || word[i] == '_') {
      ++i;
    } else if (word.compare(i, 3, "\u2212") == 0 || word.compare(i, 3, "\u2013") == 0 || word.compare(i, 3, "\u2014") == 0 ||
               word.compare(i, 3, "\u2026") == 0) {
      i += 3;
    } else if (word.compare(i, 2, "\u00b7") == 0) {
      i += 2;
    } else {
      return false;
    }
    ++marks;
  }
  return marks >= 3;
}

// A cell of digits more than letters that begins with a figure: an amount, a count, a date, a
// reference number; not a labelled value ("Date 12/04/2026") of a letter's heading block.
bool numeric(const std::string& cell) {
  if (!cell.empty() && (cell.back() == ',' || cell.back() == ';')) return false;  // one of a list of numbers
  const std::string first = cell.substr(0, cell.find(' '));
  if (std::none_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  size_t digits = 0, letters = 0;
  for (unsigned char c : cell) {
    if (c >= '0' && c <= '9') ++digits;
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) ++letters;
  }
  return digits > 0 && digits >= letters;
}

bool has_leader(const Line& l, const std::vector<TextWord>& words) {
  size_t single = 0;
  for (size_t w : l.words) {
    if (leader(words[w].text)) return true;
    if (words[w].text == ".") ++single;
  }
  return single >= 3;
}

// Spans of x that no word of `which` covers, at least `blank` wide, inside [x0, x1].
std::vector<std::pair<double, double>> free_spans(const std::vector<TextWord>& words, const std::vector<size_t>& which,
                                                  double x0, double x1, double blank) {
  std::vector<std::pair<double, double>> spans;
  for (size_t i : which) spans.emplace_back(words[i].box.x0, words[i].box.x1);
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<double, double>> out;
  double reach = x0;
  bool started = false;
  for (const auto& [a, b] : spans) {
    if (started && a - reach >= blank && a < x1) out.emplace_back(reach, a);
    reach = started ? std::max(reach, b) : b;
    started = true;
  }
  return out;
}

// Whether every span of `before` keeps some part in `after`: a new line took no column away.
bool keeps_columns(const std::vector<std::pair<double, double>>& before, const std::vector<std::pair<double, double>>& after) {
  for (const auto& [a, b] : before) {
    bool kept = false;
    for (const auto& [c, d] : after) kept = kept || (c < b && d > a);
    if (!kept) return false;
  }
  return true;
}

// An amount of money as statements print it: digits, thousands commas, two decimals, perhaps
// a sign, brackets or a currency sign.
bool money(const std::string& cell) {
  std::string s;
  for (char c : cell)
    if (c != ' ') s += c;
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == '-' || s[a] == '(' || s[a] == '$')) ++a;
  if (s.compare(a, 2, "\u00a3") == 0) a += 2;
  else if (s.compare(a, 3, "\u20ac") == 0) a += 3;
  while (b > a && (s[b - 1] == ')' || s[b - 1] == '-')) --b;
  if (b - a < 4 || s[b - 3] != '.') return false;
  for (size_t i = a; i < b; ++i)
    if (!(s[i] >= '0' && s[i] <= '9') && !(s[i] == ',' && i > a) && i != b - 3) return false;
  return s[b - 2] >= '0' && s[b - 2] <= '9' && s[b - 1] >= '0' && s[b - 1] <= '9';
}

// A list's marks: "1.", "2)", "(iii)", "a.", a bullet or a dash.
bool list_mark(const std::string& cell) {
  if (cell == "\u2022" || cell == "-" || cell == "*" || cell == "\u2013" || cell == "\u25aa" || cell == "\u25e6") return true;
  std::string s = cell;
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
  else if (!s.empty() && (s.back() == '.' || s.back() == ')')) s.pop_back();
  else return false;
  if (s.empty() || s.size() > 4) return false;
  bool digits = std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool letters = std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  return digits || (letters && (s.size() == 1 || s.find_first_not_of("ivxlcIVXLC") == std::string::npos));
}

}  // namespace table

bool marker_line(const std::vector<std::string>& cells) {
  std::string lower;
  for (const auto& c : cells)
    if (!c.empty()) {
      if (!lower.empty()) lower += ' ';
      for (char ch : c) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
  for (const char* mark : {"(continued)", "continued", "(cont.)", "cont.", "continued overleaf", "continued on next page",
                           "(continued on next page)", "continued on the next page"})
    if (lower == mark) return true;
  // "Page 2", "Page 2 of 5", "2 of 5"
  const bool paged = lower.rfind("page ", 0) == 0;
  size_t i = paged ? 5 : 0;
  auto digits = [&] {
    size_t from = i;
    while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i]))) ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i == lower.size()) return paged;
  if (lower.compare(i, 4, " of ") != 0) return false;
  i += 4;
  return digits() && i == lower.size();
}

std::vector<TextWord> text_words(fz_stext_page* text) {
  std::vector<TextWord> out;
  char buf[8];
  for (fz_stext_block* b = text->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      fz_rect box = fz_empty_rect;
      std::string word;
      // Fixed pitch by the font's flag or by letters all of one width (embedded subsets seldom
      // carry the flag).
      bool flagged = true;
      float narrow = 1e9f, wide = 0;
      auto flush = [&] {
        bool even = wide > 0 && wide - narrow <= 0.03f * wide;
        if (!word.empty()) out.push_back({{box.x0, box.y0, box.x1, box.y1}, word, flagged || even});
        word.clear();
        box = fz_empty_rect;
        flagged = true;
        narrow = 1e9f, wide = 0;
      };
      for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
        if (ch->c == ' ' || ch->c == '\t' || ch->c == 0xa0) {
          flush();
          continue;
        }
        flagged = flagged && ch->font && ch->font->flags.is_mono;
        float w = std::hypot(ch->quad.ur.x - ch->quad.ul.x, ch->quad.ur.y - ch->quad.ul.y);
        narrow = std::min(narrow, w), wide = std::max(wide, w);
        word.append(buf, static_cast<size_t>(fz_runetochar(buf, ch->c)));
        box = fz_union_rect(box, fz_rect_from_quad(ch->quad));
      }
      flush();
    }
  }
  return out;
}

}  // namespace vm::pdf
