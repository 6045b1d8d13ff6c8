#include "ai/found_tables.h"

#include <algorithm>
#include <cctype>
#include <cmath>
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
  if (tables.empty()) {
    // A page of figures with no table on it may hold the rest of the table before.
    if (_looks_tabular(plain) && page_figures(plain).size() >= static_cast<size_t>(prompt({"extract", "missed", "page_min"}).get<int>()))
      out.unread = true;
    return out;
  }
  out.found = true;
  const std::vector<PageWord> words = page_words(text);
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
  const auto lines = word_lines(words);
  for (const auto& l : lines) {
    out.lines.insert(line_key(l, true));
    out.keys.insert(line_key(l));
  }
  for (const auto& t : tables) {
    size_t width = 0;
    for (const auto& r : t.rows) width = std::max(width, r.size());
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : t.rows) {
      std::vector<std::string> cells;
      for (const auto& c : r) cells.push_back(c ? cell_text(*c, words) : "");
      cells.resize(width);
      if (!all_empty(cells) && !pdf::marker_line(cells)) rows.push_back(std::move(cells));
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
    std::vector<std::string> headings;
    if (t.headings) {
      for (const auto& h : *t.headings) headings.push_back(squash(h));
      headings.resize(width);
    } else if (std::any_of(rows[0].begin(), rows[0].end(), [](const std::string& c) { return amount(c).has_value(); })) {
      headings.assign(width, "");
    } else {
      headings = rows[0];
      rows.erase(rows.begin());
      first_row_named = true;
    }
    const auto* caption = caption_above(t.box, lines);
    out.tables.push_back({std::move(rows), std::move(headings), caption ? line_key(*caption, true) : "",
                          caption ? line_key(*caption) : "", std::move(spans), first_row_named});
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

// The tables of the pages in order, a table carried over to the next page joined into one.
json joined(const std::vector<int>& order, std::vector<PageTables>& per_page) {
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
              if (t.first_row_named || names * 2 < width) rows.insert(rows.begin(), headings);
              else onto.clear();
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
          ++from;
        }
        for (size_t k = from; k < rows.size(); ++k) kept.push_back({{"cells", rows[k]}, {"page", p}});
        found.back().last = p;
        continue;
      }
      if (!t.caption_key.empty()) pt.caption_keys.insert(t.caption_key);
      Found f;
      f.first = f.last = p;
      f.spans = t.spans;
      for (size_t j = 0; j < headings.size(); ++j)
        f.columns.push_back(headings[j].empty() ? "Column " + std::to_string(j + 1) : headings[j]);
      for (auto& r : rows) f.rows.push_back({{"cells", r}, {"page", p}});
      found.push_back(std::move(f));
    }
    if (found.size() > before || (!found.empty() && found.back().rows.size() > rows_before)) read.insert(p);
    else unread.insert(p);
  }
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
  return joined(order, per_page);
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
  return joined(pages, per_page);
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
