// SPDX-License-Identifier: AGPL-3.0-or-later
// What every table the finder gives back keeps, whichever way it was found: each word inside its
// area is read in exactly one cell or in its heading row, and each column holds a word in some
// row or has a name. The ways of finding part rows and columns at the middles of blanks and
// rules, so a word set in a blank between rows, or past the last column's edge, would be read in
// no cell at all: the nearest cell grows to take it.
#include "pdf/table_parts.h"

#include <algorithm>
#include <cmath>

namespace vm::pdf::table {

namespace {

bool holds(const Rect& c, double x, double y) { return x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1; }

// The row's band: the top and bottom of its cells.
std::pair<double, double> band(const std::vector<std::optional<Rect>>& row) {
  double y0 = 1e9, y1 = -1e9;
  for (const auto& c : row)
    if (c) y0 = std::min(y0, c->y0), y1 = std::max(y1, c->y1);
  return {y0, y1};
}

void drop_empty_columns(FinderTable& t, const std::vector<const TextWord*>& words) {
  for (size_t j = 0; t.rows.front().size() > 2 && j < t.rows.front().size();) {
    const size_t n = t.rows.front().size();
    bool empty = !(t.headings && j < t.headings->size() && !(*t.headings)[j].empty());
    // Only a column every row has a cell of, beside cells of the same rows: a spanning cell's
    // places are left as they are.
    const size_t k = j == 0 ? 1 : j - 1;
    for (const auto& row : t.rows) {
      if (!empty) break;
      if (row.size() != n || !row[j] || !row[k] || row[j]->y0 != row[k]->y0 || row[j]->y1 != row[k]->y1) empty = false;
      for (const TextWord* w : words)
        if (empty && row[j] && holds(*row[j], centre_x(w->box), centre_y(w->box))) empty = false;
    }
    if (!empty) {
      ++j;
      continue;
    }
    for (auto& row : t.rows) {
      Rect& keep = *row[k];
      keep.x0 = std::min(keep.x0, row[j]->x0), keep.x1 = std::max(keep.x1, row[j]->x1);
      row.erase(row.begin() + static_cast<long>(j));
    }
    if (t.headings && j < t.headings->size()) t.headings->erase(t.headings->begin() + static_cast<long>(j));
  }
}

}  // namespace

void keep_whole(std::vector<FinderTable>& tables, const std::vector<TextWord>& words) {
  for (FinderTable& t : tables) {
    if (t.rows.empty()) continue;
    const double body_top = band(t.rows.front()).first;
    std::vector<const TextWord*> inside;
    for (const TextWord& w : words) {
      const double x = centre_x(w.box), y = centre_y(w.box);
      if (x <= t.box.x0 || x >= t.box.x1 || y <= t.box.y0 || y >= t.box.y1) continue;
      inside.push_back(&w);
      if (y < body_top) continue;  // a heading row's, read as the table's names
      bool found = false;
      for (const auto& row : t.rows)
        for (const auto& c : row) found = found || (c && holds(*c, x, y));
      if (found) continue;
      // The nearest row, grown to the word when it lies between rows; then in it the nearest
      // cell, grown to the word when it lies between or past cells.
      size_t r = 0;
      double best = 1e9;
      for (size_t i = 0; i < t.rows.size(); ++i) {
        const auto [y0, y1] = band(t.rows[i]);
        if (y0 > y1) continue;
        const double d = y < y0 ? y0 - y : y >= y1 ? y - y1 : 0;
        if (d < best) best = d, r = i;
      }
      auto& row = t.rows[r];
      const auto [y0, y1] = band(row);
      if (y < y0 || y >= y1)
        for (auto& c : row)
          if (c) {
            if (y < y0 && c->y0 == y0) c->y0 = y - 0.5;
            if (y >= y1 && c->y1 == y1) c->y1 = y + 0.5;
          }
      std::optional<Rect>* near = nullptr;
      double gap = 1e9;
      for (auto& c : row) {
        if (!c || y < c->y0 || y >= c->y1) continue;
        const double d = x < c->x0 ? c->x0 - x : x >= c->x1 ? x - c->x1 : 0;
        if (d < gap) gap = d, near = &c;
      }
      if (!near) continue;
      Rect& c = **near;
      if (x < c.x0) c.x0 = x - 0.5;
      if (x >= c.x1) c.x1 = x + 0.5;
    }
    drop_empty_columns(t, inside);
  }
}

}  // namespace vm::pdf::table
