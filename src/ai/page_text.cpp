#include "ai/page_text.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "ai/prompts.h"
#include "base/text.h"
#include "frame/log.h"
#include "pdf/table_finder.h"

namespace vm::ai {

namespace {

std::mutex g_finder_lock;
TableFinder g_finder;

std::u32string decode(const std::string& text) { return utf32(text); }
std::string encode(const std::u32string& text) { return utf8(text); }


bool space(char32_t c) { return g_unichar_isspace(c); }

bool blank(const std::string& text) { return strip(text).empty(); }

const std::set<std::string>& stop_words() {
  static const std::set<std::string> words = [] {
    std::set<std::string> out;
    std::istringstream in(prompt_text({"stop_words"}));
    for (std::string w; in >> w;) out.insert(w);
    return out;
  }();
  return words;
}

bool token_start(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == U'£' || c == U'$' || c == U'€'; }
bool token_more(char32_t c) { return token_start(c) || c == '\'' || c == '.' || c == ',' || c == '-'; }

std::string block_text(const fz_stext_block* b) {
  std::string out;
  char buf[8];
  for (const fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
    if (l != b->u.t.first_line) out += '\n';
    for (const fz_stext_char* ch = l->first_char; ch; ch = ch->next)
      out.append(buf, static_cast<size_t>(fz_runetochar(buf, ch->c)));
  }
  return out;
}

// The text lower-cased as `_words` lowers it (plain ASCII text is lowered here: much quicker
// than the Unicode rules, with the same result).
const std::string& lowered(const std::string& text) {
  thread_local std::string low;
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    low.resize(text.size());
    std::transform(text.begin(), text.end(), low.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  } else {
    gchar* l = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
    low = l ? l : "";
    g_free(l);
  }
  return low;
}

// `token_start` and `token_more` on the UTF-8 bytes of a lower-cased text: the letter that ends
// at `end`, and the one that starts at `at`.
bool money_sign_at(const std::string& t, size_t at) {
  return t.compare(at, 2, "\u00a3") == 0 || t.compare(at, 3, "\u20ac") == 0;
}
bool start_before(const std::string& t, size_t end) {
  unsigned char c = static_cast<unsigned char>(t[end - 1]);
  if (c < 0x80) return token_start(c);
  return (end >= 2 && t.compare(end - 2, 2, "\u00a3") == 0) || (end >= 3 && t.compare(end - 3, 3, "\u20ac") == 0);
}
bool more_at(const std::string& t, size_t at) {
  unsigned char c = static_cast<unsigned char>(t[at]);
  return c < 0x80 ? token_more(c) : money_sign_at(t, at);
}

// How many of the text's `_words` tokens are `word` (a token of `_words`), without splitting the
// text: a token runs to the end of a run of token letters and starts at the run's first starting
// letter.
int token_count(const std::string& low, const std::string& word) {
  int n = 0;
  for (size_t at = low.find(word); at != std::string::npos; at = low.find(word, at + 1)) {
    size_t end = at + word.size();
    if (end < low.size() && more_at(low, end)) continue;
    size_t k = at;
    while (k > 0 && token_more(static_cast<unsigned char>(low[k - 1])) && !token_start(static_cast<unsigned char>(low[k - 1]))) --k;
    if (k > 0 && start_before(low, k)) continue;
    ++n;
  }
  return n;
}

double area(const pdf::Rect& r) { return r.empty() ? 0 : r.width() * r.height(); }

}  // namespace

std::vector<std::string> _words(const std::string& text) {
  gchar* low = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::u32string t = decode(low ? low : "");
  g_free(low);
  std::vector<std::string> out;
  const auto& stops = stop_words();
  for (size_t i = 0; i < t.size();) {
    if (!token_start(t[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < t.size() && token_more(t[j])) ++j;
    if (j - i > 2) {
      std::string w = encode(t.substr(i, j - i));
      if (!stops.count(w)) out.push_back(w);
    }
    i = j;
  }
  return out;
}

int _word_count(const std::string& text, const std::string& word) { return token_count(lowered(text), word); }

PageIndex index_pages(const std::vector<std::string>& texts) {
  PageIndex out;
  out.lengths.reserve(texts.size());
  out.lowered.reserve(texts.size());
  for (const std::string& t : texts) {
    out.lengths.push_back(static_cast<long>(code_points(t)));
    out.lowered.push_back(lowered(t));
  }
  return out;
}

std::pair<std::vector<int>, bool> pick_pages(const std::vector<std::string>& texts, const std::string& query,
                                             const std::string& mode, long budget, const PageIndex* index) {
  if (budget < 0) budget = prompt_count({"max_chars"});
  const int n = static_cast<int>(texts.size());
  if (index && (index->lengths.size() != texts.size() || index->lowered.size() != texts.size())) index = nullptr;
  std::vector<long> len(texts.size());
  long total = 0;
  for (int i = 0; i < n; ++i) total += len[i] = index ? index->lengths[i] : static_cast<long>(code_points(texts[i]));
  if (total <= budget) {
    std::vector<int> all;
    for (int i = 0; i < n; ++i)
      if (!blank(texts[i])) all.push_back(i);
    return {all, false};
  }
  std::set<int> taken;
  long left = budget;
  auto attempt = [&](int i) {
    if (taken.count(i) || texts[i].empty() || len[i] > left) return;
    taken.insert(i);
    left -= len[i];
  };
  if (n > 0) attempt(0);
  const bool spread = mode == "summary" || mode == "todo" || mode == "dates" || mode == "card" || blank(query);
  if (spread) {
    long average = std::max(1L, total / std::max(1, n));
    long step = std::max(1L, n / std::max(1L, budget / average));
    for (long i = 1; i < n; i += step) attempt(static_cast<int>(i));
  } else {
    std::vector<std::string> q;
    for (const auto& w : _words(query))
      if (std::find(q.begin(), q.end(), w) == q.end()) q.push_back(w);
    // Only the question's words are counted, where they stand: splitting every page of a long
    // document into words costs far more than reading it.
    std::vector<std::vector<int>> counts(texts.size(), std::vector<int>(q.size(), 0));
    std::vector<int> df(q.size(), 0);
    for (int i = 0; i < n && !q.empty(); ++i) {
      const std::string& low = index ? index->lowered[i] : lowered(texts[i]);
      for (size_t k = 0; k < q.size(); ++k)
        if ((counts[i][k] = token_count(low, q[k]))) df[k]++;
    }
    std::vector<std::pair<double, int>> scores;
    for (int i = 0; i < n; ++i) {
      double s = 0;
      for (size_t k = 0; k < q.size(); ++k) {
        if (!counts[i][k]) continue;
        s += (1 + std::log(counts[i][k])) * std::log(1 + static_cast<double>(n) / df[k]);
      }
      scores.emplace_back(s, i);
    }
    std::sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    for (const auto& [s, i] : scores) {
      if (s <= 0) break;
      attempt(i);
      if (i + 1 < n) attempt(i + 1);
    }
  }
  return {std::vector<int>(taken.begin(), taken.end()), true};
}

bool _looks_tabular(const std::string& text) {
  int short_lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string t = strip(line);
    if (!t.empty() && code_points(t) <= 30) ++short_lines;
  }
  return short_lines >= 8;
}

bool garbled_text(const std::string& text) {
  static const std::u32string kEnds = U".,;:!?'\"()[]-‘’“”«»*";
  static const std::u32string kOdd = U"\\|+#<>~^`";
  static const std::u32string kFine = U"‘’“”–—•…";
  std::u32string t = decode(text);
  int words = 0, odd = 0;
  for (size_t i = 0; i < t.size();) {
    while (i < t.size() && space(t[i])) ++i;
    size_t j = i;
    while (j < t.size() && !space(t[j])) ++j;
    std::u32string w = t.substr(i, j - i);
    i = j;
    if (w.size() < 2 || std::none_of(w.begin(), w.end(), [](char32_t c) { return g_unichar_isalpha(c); })) continue;
    ++words;
    size_t a = 0, b = w.size();
    while (a < b && kEnds.find(w[a]) != std::u32string::npos) ++a;
    while (b > a && kEnds.find(w[b - 1]) != std::u32string::npos) --b;
    std::u32string core = w.substr(a, b - a);
    std::u32string inner = core.size() > 2 ? core.substr(1, core.size() - 2) : U"";
    for (char32_t c : inner) {
      bool bad = kOdd.find(c) != std::u32string::npos;
      if (!bad && c > 127 && kFine.find(c) == std::u32string::npos) {
        switch (g_unichar_type(c)) {
          case G_UNICODE_CONNECT_PUNCTUATION:
          case G_UNICODE_DASH_PUNCTUATION:
          case G_UNICODE_CLOSE_PUNCTUATION:
          case G_UNICODE_FINAL_PUNCTUATION:
          case G_UNICODE_INITIAL_PUNCTUATION:
          case G_UNICODE_OTHER_PUNCTUATION:
          case G_UNICODE_OPEN_PUNCTUATION:
          case G_UNICODE_CURRENCY_SYMBOL:
          case G_UNICODE_MODIFIER_SYMBOL:
          case G_UNICODE_MATH_SYMBOL:
          case G_UNICODE_OTHER_SYMBOL:
            bad = true;
            break;
          default:
            break;
        }
      }
      if (bad) {
        ++odd;
        break;
      }
    }
  }
  if (words < 8) return false;
  return odd >= 0.35 * words;
}

void set_table_finder(TableFinder finder) {
  std::lock_guard hold(g_finder_lock);
  g_finder = std::move(finder);
}

TableFinder table_finder() {
  std::lock_guard hold(g_finder_lock);
  return g_finder;
}

std::string cell_text(const pdf::Rect& cell, const std::vector<PageWord>& words) {
  std::vector<const PageWord*> inside;
  for (const auto& w : words) {
    double cx = (w.box.x0 + w.box.x1) / 2, cy = (w.box.y0 + w.box.y1) / 2;
    if (cx >= cell.x0 && cx < cell.x1 && cy >= cell.y0 && cy < cell.y1) inside.push_back(&w);
  }
  std::stable_sort(inside.begin(), inside.end(), [](const PageWord* a, const PageWord* b) {
    double ra = std::nearbyint(a->box.y0 / 3), rb = std::nearbyint(b->box.y0 / 3);
    return ra != rb ? ra < rb : a->box.x0 < b->box.x0;
  });
  std::string text;
  for (const PageWord* w : inside) text += (text.empty() ? "" : " ") + w->text;
  return text;
}

std::string _table_markdown(const FoundTable& table, const std::vector<PageWord>& words) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : table.rows) {
    std::vector<std::string> cells;
    bool any = false;
    for (const auto& cell : row) {
      std::string text;
      if (cell) {
        text = cell_text(*cell, words);
        std::replace(text.begin(), text.end(), '|', '/');
      }
      any = any || !text.empty();
      cells.push_back(text);
    }
    if (any) rows.push_back(cells);
  }
  if (rows.size() < 2) return "";
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  for (auto& r : rows) r.resize(width);
  auto line = [](const std::vector<std::string>& cells) {
    std::string out = "| ";
    for (size_t i = 0; i < cells.size(); ++i) out += (i ? " | " : "") + cells[i];
    return out + " |";
  };
  std::string out = line(rows[0]) + "\n|";
  for (size_t i = 0; i < width; ++i) out += "---|";
  for (size_t r = 1; r < rows.size(); ++r) out += "\n" + line(rows[r]);
  return out;
}

std::vector<PageWord> page_words(fz_stext_page* text) {
  std::vector<PageWord> out;
  for (auto& w : pdf::text_words(text)) out.push_back({w.box, std::move(w.text)});
  return out;
}

std::string page_text_for_ai(fz_page* page) {
  using namespace pdf;
  fz_stext_options opts{};
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page, &opts); }));
  return page_text_for_ai(page, text.get(), plain_text(text.get()));
}

std::string plain_text(fz_stext_page* text) {
  using namespace pdf;
  Buffer plain_buf(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_stext_page(c, text); }));
  return to_string(plain_buf.get());
}

std::string page_text_for_ai(fz_page* page, fz_stext_page* text_page, const std::string& plain) {
  using namespace pdf;
  if (!_looks_tabular(plain)) return plain;

  TableFinder finder = table_finder();
  if (!finder) return plain;
  std::vector<FoundTable> tables;
  try {
    for (auto& t : finder(page, text_page)) {
      size_t cols = 0;
      for (const auto& r : t.rows) cols = std::max(cols, r.size());
      if (t.rows.size() >= 2 && cols >= 2) tables.push_back(std::move(t));
    }
  } catch (const std::exception& e) {
    log::error(std::string("table finder failed\n") + e.what());
    return plain;
  }
  if (tables.empty()) return plain;

  const std::vector<PageWord> words = page_words(text_page);
  std::vector<std::string> markdown;
  for (const auto& t : tables) markdown.push_back(_table_markdown(t, words));
  std::vector<bool> placed(tables.size(), false);
  std::vector<std::string> pieces;
  for (fz_stext_block* b = text_page->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    Rect box{b->bbox.x0, b->bbox.y0, b->bbox.x1, b->bbox.y1};
    double own = std::max(area(box), 1e-6);
    int owner = -1;
    for (size_t k = 0; k < tables.size() && owner < 0; ++k) {
      if (markdown[k].empty() || !box.intersects(tables[k].box)) continue;
      if (area(box.intersect(tables[k].box)) >= 0.5 * own) owner = static_cast<int>(k);
    }
    if (owner < 0) {
      pieces.push_back(strip(block_text(b)));
    } else if (!placed[owner]) {
      placed[owner] = true;
      pieces.push_back(markdown[owner]);
    }
  }
  for (size_t k = 0; k < tables.size(); ++k)
    if (!placed[k] && !markdown[k].empty()) pieces.push_back(markdown[k]);
  std::string out;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

std::string document_block(const std::vector<std::string>& texts, const std::vector<int>& chosen,
                           const std::string& name) {
  std::string out = "<document name=\"" + name + "\" pages=\"" + std::to_string(texts.size()) + "\">";
  for (int i : chosen) {
    out += "\n<page number=\"" + std::to_string(i + 1) + "\">\n" + strip(texts.at(static_cast<size_t>(i))) + "\n</page>";
  }
  return out + "\n</document>";
}

}  // namespace vm::ai
