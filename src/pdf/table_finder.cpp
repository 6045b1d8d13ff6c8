// SPDX-License-Identifier: AGPL-3.0-or-later
// Puts the finder's parts together: ruled grids first, then tables of horizontal rules, then
// words aligned in columns, each taking the lines the ones before left.
#include "pdf/table_finder.h"
#include <algorithm>
#include <set>

#include "pdf/table_parts.h"

namespace vm::pdf {

using namespace table;

std::vector<FinderTable> tables_from(Rulings rulings, const std::vector<TextWord>& words) {
  rulings.horizontal = tidy(std::move(rulings.horizontal));
  rulings.vertical = tidy(std::move(rulings.vertical));
  const std::vector<Line> lines = visual_lines(words);
  std::vector<FinderTable> out;
  std::vector<bool> h_used(rulings.horizontal.size(), false);
  std::vector<bool> word_used(words.size(), false);

  for (const Grid& g : grids(rulings)) {
    std::vector<size_t> inside;
    auto t = grid_table(g, rulings, words, lines, inside);
    if (!t) continue;
    for (size_t i : g.h) h_used[i] = true;
    for (size_t i : inside) word_used[i] = true;
    out.push_back(std::move(*t));
  }

  // Lines wholly inside a grid table belong to it.
  std::vector<bool> line_used(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i)
    line_used[i] = std::any_of(lines[i].words.begin(), lines[i].words.end(), [&](size_t w) { return word_used[w]; });

  rule_tables(rulings, h_used, lines, words, line_used, out);

  // Grid tables may have a heading row above them too.
  for (auto& t : out) {
    if (t.headings || t.rows.empty()) continue;
    std::vector<double> cols{t.box.x0};
    for (size_t j = 1; j < t.rows[0].size(); ++j) {
      double x = 0;
      bool have = false;
      for (const auto& row : t.rows)
        if (row[j]) {
          x = row[j]->x0;
          have = true;
          break;
        }
      if (!have) {
        cols.clear();
        break;
      }
      cols.push_back(x);
    }
    if (cols.empty() || !first_row_is_data(t, words)) continue;
    cols.push_back(t.box.x1);
    heading_above(t, t.box.y0, lines, words, cols, line_used);
  }
  // A row just below a table at its rows' pitch, inside its width and across its columns, is
  // its last row when nothing marks it off: shading stops with the last shaded row, so an
  // unshaded last row lies below the last edge drawn.
  for (auto& t : out) {
    if (t.rows.size() < 2) continue;
    const auto& last = t.rows.back();
    std::vector<double> heights;
    for (const auto& row : t.rows)
      for (const auto& c : row)
        if (c) {
          heights.push_back(c->height());
          break;
        }
    if (heights.size() < 2 || std::any_of(last.begin(), last.end(), [](const auto& c) { return !c; })) continue;
    std::sort(heights.begin(), heights.end());
    const double pitch = heights[heights.size() / 2];
    const Line* below = nullptr;
    for (const Line& l : lines)
      if (centre_y(l.box) > t.box.y1 && (!below || l.box.y0 < below->box.y0)) below = &l;
    if (!below || below->box.y0 < t.box.y1 - 1 || below->box.y1 > t.box.y1 + 1.15 * pitch) continue;
    if (below->box.x0 < t.box.x0 - 3 || below->box.x1 > t.box.x1 + 3) continue;
    if (std::any_of(out.begin(), out.end(), [&](const FinderTable& o) {
          return &o != &t && centre_y(below->box) > o.box.y0 && centre_y(below->box) < o.box.y1 && centre_x(below->box) > o.box.x0 &&
                 centre_x(below->box) < o.box.x1;
        }))
      continue;
    // Its words each stand inside one column, and they fill most columns: a line of text
    // under the table runs across them.
    std::set<size_t> filled;
    bool within = true;
    for (size_t w : below->words)
      for (size_t j = 0; j < last.size(); ++j) {
        const Rect& b = words[w].box;
        if (centre_x(b) <= last[j]->x0 || centre_x(b) >= last[j]->x1) continue;
        filled.insert(j);
        within = within && b.x0 >= last[j]->x0 - 1 && b.x1 <= last[j]->x1 + 1;
      }
    if (!within || filled.size() < std::max<size_t>(2, (last.size() + 1) / 2)) continue;
    const double y0 = t.box.y1, y1 = std::max(below->box.y1 + 1, t.box.y1 + pitch);
    std::vector<std::optional<Rect>> row;
    for (const auto& c : last) row.emplace_back(Rect{c->x0, y0, c->x1, y1});
    t.rows.push_back(std::move(row));
    t.box.y1 = y1;
  }
  // Heading lines taken above a table are its own too.
  for (size_t i = 0; i < lines.size(); ++i)
    for (const auto& t : out) {
      double cx = centre_x(lines[i].box), cy = centre_y(lines[i].box);
      if (cx > t.box.x0 && cx < t.box.x1 && cy > t.box.y0 && cy < t.box.y1) line_used[i] = true;
    }
  aligned_tables(lines, words, line_used, out);
  std::sort(out.begin(), out.end(), [](const FinderTable& p, const FinderTable& q) { return p.box.y0 < q.box.y0; });
  return out;
}

std::vector<FinderTable> find_page_tables(fz_page* page, fz_stext_page* text) {
  return tables_from(page_rulings(page), text_words(text));
}

}  // namespace vm::pdf
