#include "ai/found_tables.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "ai/amounts.h"
#include "ai/coverage.h"
#include "ai/page_text.h"
#include "ai/prompts.h"
#include "base/text.h"
#include "frame/log.h"
#include "pdf/table_finder.h"

namespace vm::ai {

namespace {

struct Found {
  int first = 0, last = 0;  // 1-based
  std::vector<std::string> columns;
  json rows = json::array();
  // Where its columns stand on the page it was last carried on to, left and right.
  std::vector<std::pair<double, double>> spans;
  // Where its rows stand on the pages they were read from: the page, the top of the row (or of
  // the heading row) and the row it went into (-1 for the heading row).
  struct At {
    int page;
    double top;
    long row;
    double foot;  // the foot of the table it was read in on that page
  };
  std::vector<At> at;
};

bool all_empty(const std::vector<std::string>& v) {
  return std::all_of(v.begin(), v.end(), [](const std::string& s) { return s.empty(); });
}


}  // namespace

void install_table_finder() {
  set_table_finder([](fz_page* page, fz_stext_page* text) {
    std::vector<FoundTable> out;
    for (auto& t : pdf::find_page_tables(page, text)) out.push_back({t.box, std::move(t.rows), std::move(t.headings)});
    return out;
  });
}

namespace {

// A table of one page with its cells' words read and its headings taken.
struct PageTable {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> headings;
  // The line set just above the table that may name it, as it reads and as a key (see
  // line_key); empty when none.
  std::string caption, caption_key;
  // Where its columns stand on the page, left and right, one per column.
  std::vector<std::pair<double, double>> spans;
  // Whether its headings are its first row taken for them (no heading row was found above it).
  bool first_row_named = false;
  // The top of each row, the top of the heading row it had on the page (NaN when none), and
  // the foot of the table.
  std::vector<double> tops;
  double head_top = std::nan("");
  double bottom = 0;
};

// A text line of a page: its top, its foot, its left end and its key (see line_key).
struct LineBox {
  double top, bottom, x0;
  std::string key;
};

// What one page gave, before tables carried over from page to page are joined.
struct PageTables {
  bool looked = false;
  bool unread = false;   // the finder failed, or found no table on a page of figures
  bool at_foot = false;  // its last table runs to the foot of its text (a footer line aside)
  // Where its lowest table ends, and the room one more row of it would take.
  double table_bottom = 0, room = 0;
  bool found = false;    // the finder found tables on it
  std::vector<PageTable> tables;
  // Its text lines as they read and as keys, and the keys of the lines that captioned a new
  // table on it: to tell a caption from a running header.
  std::set<std::string> lines, keys, caption_keys;
  // Its text lines from the top down, their usual height and the usual step from one line's
  // top to the next: to tell a page that holds the columns printed beside another page.
  std::vector<LineBox> boxes;
  double line_height = 0, pitch = 0;
  // The tops of the rows of the tables the finder found on it.
  std::vector<double> row_tops;
  // The left edges that words of three lines or more start at, in order: where its columns start.
  std::vector<double> edges;
};

// A line's words in reading order as a key that page numbers and dates do not change: digits
// left out, letters kept, so "Page 2 of 5" and "Page 3 of 5" are one line.
std::string line_key(const std::vector<const PageWord*>& line, bool digits = false) {
  std::string key;
  for (const PageWord* w : line) {
    for (char c : w->text)
      if (digits || !(c >= '0' && c <= '9')) key += c;
    key += ' ';
  }
  return key;
}

// The page's words as lines: words whose middles lie within half a word's height of the first
// word's middle, left to right.
std::vector<std::vector<const PageWord*>> word_lines(const std::vector<PageWord>& words) {
  std::vector<const PageWord*> order;
  for (const auto& w : words) order.push_back(&w);
  std::stable_sort(order.begin(), order.end(), [](const PageWord* a, const PageWord* b) {
    return a->box.y0 + a->box.y1 < b->box.y0 + b->box.y1;
  });
  std::vector<std::vector<const PageWord*>> lines;
  for (const PageWord* w : order) {
    if (!lines.empty()) {
      const pdf::Rect& first = lines.back().front()->box;
      double mid = (first.y0 + first.y1) / 2, h = std::min(first.y1 - first.y0, w->box.y1 - w->box.y0);
      if (std::fabs((w->box.y0 + w->box.y1) / 2 - mid) <= 0.5 * h) {
        lines.back().push_back(w);
        continue;
      }
    }
    lines.push_back({w});
  }
  for (auto& l : lines)
    std::stable_sort(l.begin(), l.end(), [](const PageWord* a, const PageWord* b) { return a->box.x0 < b->box.x0; });
  return lines;
}

// The line just above a table (no further off than its own height, over the table's width)
// with letters in it: a caption, or a running header when the page before has the same line.
// A title set further off is the page's, not the table's.
const std::vector<const PageWord*>* caption_above(const pdf::Rect& table, const std::vector<std::vector<const PageWord*>>& lines) {
  const std::vector<const PageWord*>* best = nullptr;
  double best_y = -1e9;
  for (const auto& l : lines) {
    double y0 = 1e9, y1 = -1e9, x0 = 1e9, x1 = -1e9;
    for (const PageWord* w : l) {
      y0 = std::min(y0, w->box.y0), y1 = std::max(y1, w->box.y1);
      x0 = std::min(x0, w->box.x0), x1 = std::max(x1, w->box.x1);
    }
    const double mid = (y0 + y1) / 2;
    if (mid >= table.y0 || table.y0 - y1 > y1 - y0 || x1 < table.x0 || x0 > table.x1) continue;
    if (mid > best_y) best = &l, best_y = mid;
  }
  if (!best) return nullptr;
  std::string key = line_key(*best);
  bool letters = std::any_of(key.begin(), key.end(), [](unsigned char c) { return std::isalpha(c) || c >= 0x80; });
  // "Table 3 (continued)" names the table before; "Statement page 2 of 5" is a running header.
  std::string lower = key;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("continued") != std::string::npos || lower.find("cont.") != std::string::npos ||
      (" " + lower).find(" page ") != std::string::npos)
    return nullptr;
  return letters ? best : nullptr;
}

// Touches only the page and its text page: safe on any thread for pages of different documents.
PageTables tables_on_page(int i, fz_page* page, fz_stext_page* text, const TableFinder& finder) {
  PageTables out;
  const int p = i + 1;
  out.looked = true;
  const std::string plain = plain_text(text);
  if (utf32(strip(plain)).size() < 25) return out;
  std::vector<FoundTable> tables;
  try {
    for (auto& t : finder(page, text)) {
      size_t cols = 0;
      for (const auto& r : t.rows) cols = std::max(cols, r.size());
      if (t.rows.size() >= 2 && cols >= 2) tables.push_back(std::move(t));
    }
  } catch (const std::exception& e) {
    log::error("table finder failed on page " + std::to_string(p) + "\n" + e.what());
    out.unread = true;
    return out;
  }
  const std::vector<PageWord> words = page_words(text);
  const auto lines = word_lines(words);
  {
    std::vector<double> heights, steps;
    for (const auto& l : lines) {
      double y0 = 1e9, y1 = -1e9;
      for (const PageWord* w : l) y0 = std::min(y0, w->box.y0), y1 = std::max(y1, w->box.y1);
      out.boxes.push_back({y0, y1, l.front()->box.x0, line_key(l)});
      heights.push_back(y1 - y0);
    }
    std::stable_sort(out.boxes.begin(), out.boxes.end(), [](const LineBox& a, const LineBox& b) { return a.top < b.top; });
    for (size_t k = 1; k < out.boxes.size(); ++k)
      if (out.boxes[k].top > out.boxes[k - 1].top) steps.push_back(out.boxes[k].top - out.boxes[k - 1].top);
    auto median = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
      return v[v.size() / 2];
    };
    out.line_height = median(heights), out.pitch = median(steps);
    std::map<long, int> starts;
    for (const auto& l : lines) {
      std::set<long> at;
      for (const PageWord* w : l) at.insert(std::lround(w->box.x0 * 2));
      for (long x : at) ++starts[x];
    }
    for (const auto& [x, n] : starts)
      if (n >= 3) out.edges.push_back(static_cast<double>(x) / 2);
  }
  if (tables.empty()) {
    // A page of figures with no table on it may hold the rest of the table before.
    if (_looks_tabular(plain) && page_figures(plain).size() >= static_cast<size_t>(prompt({"extract", "missed", "page_min"}).get<int>()))
      out.unread = true;
    return out;
  }
  out.found = true;
  {
    double bottom = 0;
    for (const auto& t : tables) bottom = std::max(bottom, t.box.y1);
    std::set<long> below;
    for (const auto& w : words)
      if (w.box.y0 >= bottom) below.insert(std::lround(w.box.y0 / 3));
    out.at_foot = below.size() <= 1;
    out.table_bottom = bottom;
    for (const auto& t : tables) {
      if (t.box.y1 != bottom) continue;
      std::vector<double> heights;
      for (const auto& r : t.rows) {
        double y0 = 1e9, y1 = -1e9;
        for (const auto& c : r)
          if (c) y0 = std::min(y0, c->y0), y1 = std::max(y1, c->y1);
        if (y1 > y0) heights.push_back(y1 - y0);
      }
      if (heights.empty()) continue;
      std::sort(heights.begin(), heights.end());
      out.room = heights.back() + heights[heights.size() / 2];
    }
  }
  for (const auto& l : lines) {
    out.lines.insert(line_key(l, true));
    out.keys.insert(line_key(l));
  }
  for (const auto& t : tables) {
    size_t width = 0;
    for (const auto& r : t.rows) width = std::max(width, r.size());
    std::vector<std::vector<std::string>> rows;
    std::vector<double> tops;
    for (const auto& r : t.rows) {
      std::vector<std::string> cells;
      double top = 1e9;
      for (const auto& c : r) {
        cells.push_back(c ? cell_text(*c, words) : "");
        if (c) top = std::min(top, c->y0);
      }
      cells.resize(width);
      if (top < 1e9) out.row_tops.push_back(top);
      if (!all_empty(cells) && !pdf::marker_line(cells)) rows.push_back(std::move(cells)), tops.push_back(top);
    }
    if (rows.size() < 2) continue;
    std::vector<std::pair<double, double>> spans(width, {0, 0});
    for (const auto& r : t.rows)
      if (r.size() == width && std::all_of(r.begin(), r.end(), [](const auto& c) { return c.has_value(); })) {
        for (size_t j = 0; j < width; ++j) spans[j] = {r[j]->x0, r[j]->x1};
        break;
      }
    if (spans.back().second <= spans.front().first) spans.clear();
    bool first_row_named = false;
    double head_top = std::nan("");
    std::vector<std::string> headings;
    if (t.headings) {
      for (const auto& h : *t.headings) headings.push_back(squash(h));
      headings.resize(width);
      head_top = t.box.y0;
    } else if (std::any_of(rows[0].begin(), rows[0].end(), [](const std::string& c) { return amount(c).has_value(); })) {
      headings.assign(width, "");
    } else {
      headings = rows[0];
      rows.erase(rows.begin());
      head_top = tops[0];
      tops.erase(tops.begin());
      first_row_named = true;
    }
    const auto* caption = caption_above(t.box, lines);
    out.tables.push_back({std::move(rows), std::move(headings), caption ? line_key(*caption, true) : "",
                          caption ? line_key(*caption) : "", std::move(spans), first_row_named, std::move(tops), head_top,
                          t.box.y1});
  }
  return out;
}

// Each column of a page's table mapped onto the column of a table carried on from the page
// before that it stands under most, left to right: a column that no row fills on a page is
// missing there. None when a column stands under none, or under one that a column left of it
// went on (two columns here under one there is another table, or one read wrongly), or when
// fewer than half the columns are found again.
std::vector<size_t> carried_columns(const Found& f, const PageTable& t) {
  if (f.spans.size() != f.columns.size() || t.spans.empty() || t.spans.size() * 2 < f.spans.size() || t.spans.size() < 2)
    return {};
  std::vector<size_t> onto;
  for (const auto& [a, b] : t.spans) {
    size_t best = 0;
    double most = 0;
    for (size_t j = 0; j < f.spans.size(); ++j) {
      const double overlap = std::min(b, f.spans[j].second) - std::max(a, f.spans[j].first);
      if (overlap > most) most = overlap, best = j;
    }
    if (most <= 0.5 * std::min(b - a, f.spans[best].second - f.spans[best].first) || (!onto.empty() && best <= onto.back()))
      return {};
    onto.push_back(best);
  }
  return onto;
}

// How far down the page its tables reach, from the top of the highest one's first row (or
// heading row) to the foot of the lowest; empty when it has none.
std::pair<double, double> table_reach(const PageTables& q) {
  double top = 1e9, foot = -1e9;
  for (const PageTable& t : q.tables) {
    if (!std::isnan(t.head_top)) top = std::min(top, t.head_top);
    if (!t.tops.empty()) top = std::min(top, t.tops.front());
    foot = std::max(foot, t.bottom);
  }
  return {top, foot};
}

// How many of page q's lines page p holds the rest of, when p holds only columns printed beside
// q's tables (a spreadsheet too wide for the paper prints the columns that do not fit on pages
// of their own, each row at the height it has on the page it belongs beside); else 0.
// - Every line of p, but lines q has too outside its tables (running headers and footers),
//   lies within q's tables and starts at the top of one of q's lines, or goes on from the line
//   just above it (a cell of p that runs over more lines); each row the finder found on p
//   starts at one of q's lines or rows.
// - A line of q that starts right of its tables' left edge goes on with a row begun above
//   (its key cell is empty). Where p is blank beside such a line, its rows are the heights
//   q's rows set; where a line of p starts at p's left edge beside such a line, a row of p
//   begins inside a row of q. Any two pages of one grid of lines agree on the first (a page
//   that goes on with the table below, a page of plain text); only a page beside has many
//   more blanks than such starts, and one blank at least.
// - A table of p with the headings of one of q's, or with its columns where that one has
//   them, goes on with it below: the columns beside are other columns.
size_t beside_rows(const PageTables& p, const PageTables& q) {
  if (q.tables.empty() || p.boxes.size() < 2 || p.pitch <= 0) return 0;
  // Words of p that start where columns of q start are those columns again, further down.
  if (p.edges.size() >= 2 && std::all_of(p.edges.begin(), p.edges.end(), [&](double x) {
        return std::any_of(q.edges.begin(), q.edges.end(), [&](double e) { return std::fabs(e - x) <= 1; });
      }))
    return 0;
  for (const PageTable& a : p.tables)
    for (const PageTable& b : q.tables) {
      if (!all_empty(a.headings) && a.headings == b.headings) return 0;
      bool same = a.spans.size() == b.spans.size() && !a.spans.empty();
      for (size_t j = 0; same && j < a.spans.size(); ++j)
        same = std::fabs(a.spans[j].first - b.spans[j].first) <= 2 && std::fabs(a.spans[j].second - b.spans[j].second) <= 2;
      if (same) return 0;
    }
  const auto [top, foot] = table_reach(q);
  const double tol = std::max(1.0, 0.15 * p.line_height);
  std::vector<const LineBox*> qs;
  double q_left = 1e9;
  for (const LineBox& l : q.boxes)
    if (l.top >= top - tol && l.top < foot) qs.push_back(&l), q_left = std::min(q_left, l.x0);
  if (qs.size() < 2) return 0;
  // Whether a line of q starts right of the first column of the table it lies in.
  auto goes_on = [&](const LineBox& l) {
    for (const PageTable& t : q.tables) {
      const double from = std::isnan(t.head_top) ? (t.tops.empty() ? t.bottom : t.tops.front()) : t.head_top;
      if (l.top >= from - tol && l.top < t.bottom)
        return t.spans.empty() ? l.x0 > q_left + 2 : l.x0 >= t.spans.front().second - 1;
    }
    return false;
  };
  auto at = [&](double y) -> const LineBox* {
    auto it = std::lower_bound(q.boxes.begin(), q.boxes.end(), y - tol, [](const LineBox& l, double v) { return l.top < v; });
    return it != q.boxes.end() && it->top <= y + tol ? &*it : nullptr;
  };
  std::vector<const LineBox*> ps;
  double p_left = 1e9;
  for (const LineBox& l : p.boxes) {
    // Below a table whose last rows the finder did not read, the lines still stand beside q's.
    const bool inside = l.top >= top - tol && (l.top < foot + p.line_height || at(l.top));
    if (!inside && q.keys.count(l.key)) continue;
    if (!inside) return 0;
    ps.push_back(&l), p_left = std::min(p_left, l.x0);
  }
  if (ps.size() < 2) return 0;
  size_t rows = 0, starts = 0, blanks = 0;
  double before = std::nan("");
  for (const LineBox* l : ps) {
    const LineBox* beside = at(l->top);
    if (!beside && (std::isnan(before) || l->top - before > 1.6 * p.pitch)) return 0;
    if (beside) {
      ++rows;
      if (goes_on(*beside) && l->x0 <= p_left + 2) ++starts;
    }
    before = l->top;
  }
  // A ruled or shaded row's box starts at its rule, above its text: at a row's top on q.
  std::vector<double> q_rows;
  for (const PageTable& t : q.tables) {
    if (!std::isnan(t.head_top)) q_rows.push_back(t.head_top);
    q_rows.insert(q_rows.end(), t.tops.begin(), t.tops.end());
  }
  for (double y : p.row_tops)
    if (const LineBox* l = at(y); (!l || goes_on(*l)) && std::none_of(q_rows.begin(), q_rows.end(), [&](double r) { return std::fabs(r - y) <= tol; }))
      return 0;
  // Beside a line of q that goes on with its row, p is blank or goes on with its own.
  auto p_at = [&](double y) {
    return std::any_of(ps.begin(), ps.end(), [&](const LineBox* l) { return std::fabs(l->top - y) <= tol && l->x0 <= p_left + 2; });
  };
  size_t q_starts = 0, p_beside = 0;
  for (const LineBox* l : qs) {
    if (l->top < ps.front()->top - tol || l->top > ps.back()->top + tol) continue;
    const bool on = goes_on(*l);
    if (on && !p_at(l->top)) ++blanks;
    if (!on) {
      ++q_starts;
      p_beside += std::any_of(ps.begin(), ps.end(), [&](const LineBox* m) { return std::fabs(m->top - l->top) <= tol; });
    }
  }
  // Most of q's rows have a cell beside them: a line or two that happen to meet q's lines
  // (a total, a closing sentence) are not columns.
  if (p_beside * 2 < q_starts) return 0;
  return rows >= 2 && blanks > 0 && starts * 4 <= blanks ? rows : 0;
}

// The columns of words set beside a table's rows: spans of x that words cover, parted where
// no word crosses a blank wider than a space (half a line's height).
std::vector<std::pair<double, double>> word_columns(const std::vector<const PageWord*>& words) {
  std::vector<std::pair<double, double>> spans;
  std::vector<double> heights;
  for (const PageWord* w : words) spans.emplace_back(w->box.x0, w->box.x1), heights.push_back(w->box.y1 - w->box.y0);
  if (spans.empty()) return spans;
  std::sort(spans.begin(), spans.end());
  std::nth_element(heights.begin(), heights.begin() + static_cast<long>(heights.size() / 2), heights.end());
  const double blank = std::max(2.0, 0.5 * heights[heights.size() / 2]);
  std::vector<std::pair<double, double>> out = {spans.front()};
  for (const auto& [a, b] : spans) {
    if (a - out.back().second >= blank) out.emplace_back(a, b);
    else out.back().second = std::max(out.back().second, b);
  }
  return out;
}

// The tables of the pages in order, a table carried over to the next page joined into one.
using WordsOf = std::function<std::vector<PageWord>(size_t)>;

// Which page each page holds the columns printed beside (an index into `order`), -1 for none:
// of the pages before it, the one whose rows it holds the most of, the nearest on a tie. Only
// the pages a few hundred back are asked: a sheet printed down and then over puts its columns
// beside as many pages after as it is tall, and asking every page before would make a long
// document of tables cost the square of its pages.
std::vector<long> beside_pages(const std::vector<int>& order, const std::vector<PageTables>& per_page) {
  constexpr size_t kLookBack = 256;
  const size_t n = std::min(order.size(), per_page.size());
  std::vector<long> beside(n, -1);
  for (size_t k = 0; k < n; ++k) {
    size_t most = 0;
    for (size_t m = k > kLookBack ? k - kLookBack : 0; m < k; ++m) {
      if (beside[m] >= 0 || !per_page[m].found || order[m] >= order[k]) continue;
      const size_t rows = beside_rows(per_page[k], per_page[m]);
      if (rows > 0 && rows >= most) most = rows, beside[k] = static_cast<long>(m);
    }
  }
  return beside;
}

// The columns of the beside pages added to the tables whose rows they stand beside, each row's
// cells read from the words at its height. A second page beside the same page holds columns
// further right still: they come after the first one's.
void add_beside(std::vector<Found>& found, const std::vector<int>& order, const std::vector<PageTables>& per_page,
                const std::vector<long>& beside, const WordsOf& words_of) {
  struct Block {
    std::map<long, std::vector<PageWord>> rows;  // -1: the heading row
    int head_page = 0;
  };
  std::map<std::pair<size_t, int>, Block> blocks;  // by table and how far right
  std::map<long, int> right_of;
  std::vector<int> pages_of(found.size(), 0);
  for (size_t k = 0; k < beside.size(); ++k) {
    if (beside[k] < 0) continue;
    const int q = order[static_cast<size_t>(beside[k])] + 1, p = order[k] + 1;
    const int block = right_of[beside[k]]++;
    struct Entry {
      double top;
      size_t table;
      long row;
      double foot;
    };
    std::vector<Entry> entries;
    for (size_t f = 0; f < found.size(); ++f)
      for (const auto& a : found[f].at)
        if (a.page == q) entries.push_back({a.top, f, a.row, a.foot});
    if (entries.empty()) continue;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.top < b.top; });
    const PageTables& pt = per_page[k];
    const double tol = std::max(1.0, 0.15 * pt.line_height);
    const std::vector<PageWord> words = words_of(k);
    const Entry* last = nullptr;
    double before = -1e9;
    for (const auto& line : word_lines(words)) {
      double top = 1e9;
      for (const PageWord* w : line) top = std::min(top, w->box.y0);
      auto it = std::upper_bound(entries.begin(), entries.end(), top + tol, [](double y, const Entry& e) { return y < e.top; });
      if (it == entries.begin()) continue;  // a running header
      const Entry& e = *(it - 1);
      // Past the foot of the table its row was read in, a line is the row's only while it goes
      // on from the line above: beyond lie lines the finder read in no row there either.
      if (top >= e.foot + tol && !(&e == last && top - before <= 1.6 * pt.pitch)) continue;
      last = &e, before = top;
      Block& b = blocks[{e.table, block}];
      if (e.row < 0) {
        if (b.head_page && b.head_page != p) continue;  // the heading row again, on a later page
        b.head_page = p;
      }
      for (const PageWord* w : line) b.rows[e.row].push_back(*w);
      pages_of[e.table] = std::max(pages_of[e.table], p);
    }
  }
  for (auto& [key, b] : blocks) {
    Found& f = found[key.first];
    std::vector<const PageWord*> all;
    for (const auto& [row, ws] : b.rows)
      for (const auto& w : ws) all.push_back(&w);
    const auto spans = word_columns(all);
    const size_t width = f.columns.size();
    std::vector<std::string> names(spans.size());
    for (size_t j = 0; j < spans.size(); ++j) {
      const pdf::Rect cell{spans[j].first - 0.5, -1e9, spans[j].second + 0.5, 1e9};
      if (b.rows.count(-1)) names[j] = cell_text(cell, b.rows.at(-1));
      f.columns.push_back(names[j].empty() ? "Column " + std::to_string(width + j + 1) : names[j]);
    }
    for (size_t r = 0; r < f.rows.size(); ++r) {
      json& cells = f.rows[r]["cells"];
      while (cells.size() < width) cells.push_back("");
      const auto it = b.rows.find(static_cast<long>(r));
      for (size_t j = 0; j < spans.size(); ++j) {
        const pdf::Rect cell{spans[j].first - 0.5, -1e9, spans[j].second + 0.5, 1e9};
        cells.push_back(it == b.rows.end() ? "" : cell_text(cell, it->second));
      }
    }
  }
  for (size_t f = 0; f < found.size(); ++f) found[f].last = std::max(found[f].last, pages_of[f]);
}

// The tables of the pages in order, a table carried over to the next page joined into one.
json joined(const std::vector<int>& order, std::vector<PageTables>& per_page, const WordsOf& words_of) {
  std::vector<long> beside = beside_pages(order, per_page);
  std::vector<Found> found;
  // 1-based pages looked at; those whose part of a table may not have been read; those that
  // gave rows; and those whose last table runs to the foot of the page.
  std::set<int> looked, unread, read, at_foot;
  const PageTables* before_page = nullptr;
  int before_p = 0;
  // A table goes on over the page only from a page it fills: one that ends higher, with room
  // left for another row above the foot the document's other tables reach, has ended there,
  // whatever footer stands below it.
  double foot = 0;
  for (const PageTables& pt : per_page)
    if (pt.found && pt.at_foot) foot = std::max(foot, pt.table_bottom);
  auto fills = [&](const PageTables& pt) { return pt.at_foot && pt.table_bottom >= foot - pt.room; };
  for (size_t n = 0; n < order.size() && n < per_page.size(); ++n) {
    PageTables& pt = per_page[n];
    const int p = order[n] + 1;
    if (pt.looked) looked.insert(p);
    if (pt.unread) unread.insert(p);
    if (pt.at_foot) at_foot.insert(p);
    const PageTables* page_before = before_p == p - 1 ? before_page : nullptr;
    before_page = &pt, before_p = p;
    if (n < beside.size() && beside[n] >= 0) {
      // A first table that goes on with the table above it, as many columns named alike (or
      // not named), is that table's next rows, whatever lines it shares with another page.
      const PageTable* first = pt.tables.empty() ? nullptr : &pt.tables.front();
      const bool below = first && !found.empty() && found.back().last == p - 1 && page_before && fills(*page_before) &&
                         found.back().columns.size() == first->headings.size() &&
                         (first->headings == found.back().columns || all_empty(first->headings));
      if (!below) {
        read.insert(p);
        continue;
      }
      beside[n] = -1;
    }
    if (!pt.found) continue;
    const size_t before = found.size();
    const size_t rows_before = found.empty() ? 0 : found.back().rows.size();
    for (PageTable& t : pt.tables) {
      auto& rows = t.rows;
      const auto& headings = t.headings;
      const size_t width = headings.size();
      // A table under a caption of its own starts afresh. A line the page before has too is a
      // running header, and so is one that differs from a line there only in its figures
      // ("Page 2 of 5"), unless that line captioned a table there ("Table 2: ...", "Table 3: ...").
      bool captioned = !t.caption.empty();
      if (captioned && page_before)
        captioned = !page_before->lines.count(t.caption) &&
                    (!page_before->keys.count(t.caption_key) || page_before->caption_keys.count(t.caption_key));
      // Which of the table before's columns each column here goes on: the same when they are as
      // many and named alike (or not named here), else the one it stands under on the page, as a
      // column that no row fills on one page is not found there.
      std::vector<size_t> onto;
      if (!captioned && !found.empty() && found.back().last == p - 1 && page_before && fills(*page_before)) {
        const Found& f = found.back();
        if (f.columns.size() == width && (headings == f.columns || all_empty(headings))) {
          for (size_t j = 0; j < width; ++j) onto.push_back(j);
        } else if (&t == &pt.tables.front()) {
          onto = carried_columns(f, t);
          if (!onto.empty()) {
            std::vector<std::string> named(f.columns.size());
            for (size_t k = 0; k < width; ++k)
              if (!headings[k].empty()) named[onto[k]] += (named[onto[k]].empty() ? "" : " ") + headings[k];
            bool same = true;
            for (size_t j = 0; j < f.columns.size(); ++j)
              same = same && (named[j] == f.columns[j] || (named[j].empty() && f.columns[j] == "Column " + std::to_string(j + 1)));
            // Headings that are not the table's own are its first row, taken for names because
            // no amount was in it, or a line above it naming few of its columns: the rest of a
            // row broken over the page. A heading row above the rows naming most is a new table's.
            const auto names = static_cast<size_t>(
                std::count_if(headings.begin(), headings.end(), [](const std::string& h) { return !h.empty(); }));
            if (!same && names > 0) {
              if (t.first_row_named || names * 2 < width) {
                rows.insert(rows.begin(), headings);
                t.tops.insert(t.tops.begin(), t.head_top);
                t.head_top = std::nan("");
              } else {
                onto.clear();
              }
            }
          }
        }
      }
      if (!onto.empty()) {
        if (onto.size() != found.back().columns.size() || !std::is_sorted(onto.begin(), onto.end()) ||
            std::adjacent_find(onto.begin(), onto.end()) != onto.end()) {
          const size_t into = found.back().columns.size();
          for (auto& r : rows) {
            std::vector<std::string> cells(into);
            for (size_t k = 0; k < r.size() && k < onto.size(); ++k)
              if (!r[k].empty()) cells[onto[k]] += (cells[onto[k]].empty() ? "" : " ") + r[k];
            r = std::move(cells);
          }
        }
        const size_t carried = found.back().columns.size();
        json& kept = found.back().rows;
        size_t from = 0;
        // A row broken across the page: its rest comes first, with nothing in the first column
        // and no figure, and belongs to the row before; so do more such lines the page's finder
        // read as rows of their own, up to the first row that has a key or a figure.
        while (!kept.empty() && from < rows.size() && rows[from][0].empty() &&
               std::none_of(rows[from].begin(), rows[from].end(), [](const std::string& c) { return amount(c).has_value(); })) {
          json& cells = kept.back()["cells"];
          for (size_t j = 0; j < carried && j < cells.size(); ++j)
            if (!rows[from][j].empty()) {
              std::string before_text = cells[j].get<std::string>();
              cells[j] = before_text.empty() ? rows[from][j] : before_text + " " + rows[from][j];
            }
          found.back().at.push_back({p, t.tops[from], static_cast<long>(kept.size()) - 1, t.bottom});
          ++from;
        }
        if (!std::isnan(t.head_top)) found.back().at.push_back({p, t.head_top, -1, t.bottom});
        for (size_t k = from; k < rows.size(); ++k) {
          found.back().at.push_back({p, t.tops[k], static_cast<long>(kept.size()), t.bottom});
          kept.push_back({{"cells", rows[k]}, {"page", p}});
        }
        found.back().last = p;
        continue;
      }
      if (!t.caption_key.empty()) pt.caption_keys.insert(t.caption_key);
      Found f;
      f.first = f.last = p;
      f.spans = t.spans;
      for (size_t j = 0; j < headings.size(); ++j)
        f.columns.push_back(headings[j].empty() ? "Column " + std::to_string(j + 1) : headings[j]);
      if (!std::isnan(t.head_top)) f.at.push_back({p, t.head_top, -1, t.bottom});
      for (size_t k = 0; k < rows.size(); ++k) {
        f.at.push_back({p, t.tops[k], static_cast<long>(k), t.bottom});
        f.rows.push_back({{"cells", rows[k]}, {"page", p}});
      }
      found.push_back(std::move(f));
    }
    if (found.size() > before || (!found.empty() && found.back().rows.size() > rows_before)) read.insert(p);
    else unread.insert(p);
  }
  add_beside(found, order, per_page, beside, words_of);
  json out = json::array();
  int k = 0;
  auto span = [](int a, int b) { return a == b ? "page " + std::to_string(a) : "pages " + std::to_string(a) + "-" + std::to_string(b); };
  for (size_t n = 0; n < found.size(); ++n) {
    const Found& f = found[n];
    if (f.rows.empty()) continue;
    const bool lowest = n + 1 == found.size() || found[n + 1].first > f.last;
    ++k;
    // A column with no heading of its own that no row fills is a blank the finder took for a
    // column: left out, the others' names renumbered.
    std::vector<bool> keep(f.columns.size(), true);
    for (size_t j = 0; j < f.columns.size(); ++j) {
      if (f.columns[j] != "Column " + std::to_string(j + 1)) continue;
      bool empty = true;
      for (const auto& r : f.rows) empty = empty && (j >= r["cells"].size() || r["cells"][j].get<std::string>().empty());
      keep[j] = !empty;
    }
    json columns = json::array(), rows = json::array();
    if (std::count(keep.begin(), keep.end(), true) >= 2 && std::count(keep.begin(), keep.end(), false) > 0) {
      for (size_t j = 0; j < f.columns.size(); ++j)
        if (keep[j]) {
          const bool placeholder = f.columns[j] == "Column " + std::to_string(j + 1);
          columns.push_back(placeholder ? "Column " + std::to_string(columns.size() + 1) : f.columns[j]);
        }
      for (const auto& r : f.rows) {
        json cells = json::array();
        for (size_t j = 0; j < f.columns.size(); ++j)
          if (keep[j]) cells.push_back(j < r["cells"].size() ? r["cells"][j] : json(""));
        rows.push_back({{"cells", cells}, {"page", r["page"]}});
      }
    } else {
      columns = f.columns;
      rows = f.rows;
    }
    json table = {{"label", "Table " + std::to_string(k) + " \u00b7 " + span(f.first, f.last)},
                  {"pages", {f.first, f.last}},
                  {"columns", columns},
                  {"rows", rows}};
    // The pages right after the table that were looked at but gave it nothing it could carry on with.
    std::vector<int> after;
    if (lowest && at_foot.count(f.last))
      for (int q = f.last + 1; looked.count(q) && unread.count(q) && !read.count(q); ++q) after.push_back(q);
    if (!after.empty()) {
      std::string text = fill(prompt_text({"extract", "missed", "carries_on"}),
                              {{"where", span(f.first, f.last)},
                               {"pages", span(after.front(), after.back())},
                               {"that", after.size() == 1 ? "that page" : "those pages"}});
      table["missed"] = json::array({{{"level", "warn"},
                                      {"text", text},
                                      {"rows", json::array()},
                                      {"fields", json::array()},
                                      {"page", after.front()},
                                      {"pages", after}}});
    }
    out.push_back(std::move(table));
  }
  return out;
}


}  // namespace

json find_tables(fz_document* doc, const std::optional<std::vector<int>>& pages) {
  using namespace pdf;
  std::vector<int> order;
  if (pages) {
    order = *pages;
  } else {
    int n = guarded<int>([&](fz_context* c) { return fz_count_pages(c, doc); });
    for (int i = 0; i < n; ++i) order.push_back(i);
  }
  const TableFinder finder = table_finder();
  std::vector<PageTables> per_page(order.size());
  for (size_t k = 0; k < order.size() && finder; ++k) {
    const int i = order[k];
    Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, doc, i); }));
    fz_stext_options opts{};
    TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
    per_page[k] = tables_on_page(i, page.get(), text.get(), finder);
  }
  return joined(order, per_page, [&](size_t k) {
    Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, doc, order[k]); }));
    fz_stext_options opts{};
    TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
    return page_words(text.get());
  });
}

json find_tables(PageTextStore& store, const std::vector<int>& pages) {
  const TableFinder finder = table_finder();
  std::vector<PageTables> per_page(pages.size());
  if (finder) {
    std::map<int, size_t> slot;
    for (size_t k = 0; k < pages.size(); ++k) slot.emplace(pages[k], k);
    std::vector<int> distinct;
    for (const auto& [i, k] : slot) distinct.push_back(i);
    std::vector<PageTables> found(pages.size());
    store.read(distinct, [&](int i, fz_page* page, fz_stext_page* text) {
      found[slot.at(i)] = tables_on_page(i, page, text, finder);
    });
    for (size_t k = 0; k < pages.size(); ++k) per_page[k] = found[slot.at(pages[k])];
  }
  return joined(pages, per_page, [&](size_t k) {
    std::vector<PageWord> words;
    store.read({pages[k]}, [&](int, fz_page*, fz_stext_page* text) { words = page_words(text); });
    return words;
  });
}

json table_result(const json& table) {
  json cols = json::array();
  const json& headings = table["columns"];
  for (size_t j = 0; j < headings.size(); ++j)
    cols.push_back({{"key", "c" + std::to_string(j + 1)}, {"label", headings[j]}, {"type", "text"}});
  json rows = json::array();
  for (const auto& r : table["rows"]) {
    json cells = json::object();
    for (size_t j = 0; j < headings.size(); ++j)
      cells["c" + std::to_string(j + 1)] = j < r["cells"].size() ? r["cells"][j] : json("");
    rows.push_back({{"cells", cells}, {"page", r["page"]}});
  }
  std::string label = table["label"];
  json t = {{"id", "table"},
            {"label", label},
            {"fields", json::array()},
            {"rows", {{"label", label}, {"one", "row"}, {"columns", cols}}}};
  json result = {{"template", t}, {"fields", json::object()}, {"rows", rows}, {"doubts", json::array()},
                 {"checks", json::array()}, {"provider", ""}};
  if (table.contains("missed")) result["missed"] = table["missed"];
  return result;
}

}  // namespace vm::ai
