// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/table_parts.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

namespace vm::pdf::table {

// Heading names when the line's words each fall inside one column.
std::optional<std::vector<std::string>> heading_names(const Line& line, const std::vector<TextWord>& words,
                                                      const std::vector<double>& cols) {
  std::vector<std::string> names(cols.size() - 1);
  for (size_t i : line.words) {
    const Rect& b = words[i].box;
    size_t c = 0;
    while (c + 1 < cols.size() - 1 && centre_x(b) >= cols[c + 1]) ++c;
    if (b.x0 < cols[c] - 1 || b.x1 > cols[c + 1] + 1 || centre_x(b) < cols[0]) return std::nullopt;
    names[c] += (names[c].empty() ? "" : " ") + words[i].text;
  }
  return names;
}
// Whether the first row of a table holds a figure: then it is data, and a line just above may
// name the columns; else the first row is the heading row itself, and a line above is a caption.
bool first_row_is_data(const FinderTable& t, const std::vector<TextWord>& words) {
  auto texts = [&](const std::vector<std::optional<Rect>>& row) {
    std::vector<std::string> out;
    for (const auto& c : row) {
      if (!c) continue;
      std::vector<std::pair<double, size_t>> in;
      for (size_t i = 0; i < words.size(); ++i) {
        const Rect& b = words[i].box;
        double cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2;
        if (cx > c->x0 && cx < c->x1 && cy > c->y0 && cy < c->y1) in.emplace_back(b.x0, i);
      }
      std::sort(in.begin(), in.end());
      std::string text;
      for (const auto& [x, i] : in) text += (text.empty() ? "" : " ") + words[i].text;
      out.push_back(text);
    }
    return out;
  };
  // A "(continued)" line first says nothing of the rows: the row after it does.
  for (size_t r = 0; r < t.rows.size() && r < 2; ++r) {
    const auto cells = texts(t.rows[r]);
    if (r == 0 && marker_line(cells)) continue;
    return std::any_of(cells.begin(), cells.end(), [](const std::string& c) { return figure(c); });
  }
  return false;
}

// The names of a heading line with the lines stacked right on top of it that also name
// columns: a heading cell that wraps ("Money" over "out").
std::optional<std::vector<std::string>> stacked_names(size_t last, const std::vector<size_t>& above, const std::vector<Line>& lines,
                                                      const std::vector<TextWord>& words, const std::vector<double>& cols,
                                                      double* top) {
  auto names = heading_names(lines[last], words, cols);
  if (!names) return names;
  const Line* at = &lines[last];
  for (bool more = true; more;) {
    more = false;
    for (size_t i : above) {
      const Line& l = lines[i];
      double gap = at->box.y0 - l.box.y1;
      if (&l == at || gap < -1 || gap > 0.1 * at->box.height() || l.box.x0 < cols.front() - 3 || l.box.x1 > cols.back() + 3) continue;
      auto upper = heading_names(l, words, cols);
      if (!upper) continue;
      for (size_t j = 0; j < names->size(); ++j)
        if (!(*upper)[j].empty()) (*names)[j] = (*upper)[j] + ((*names)[j].empty() ? "" : " " + (*names)[j]);
      at = &l;
      more = true;
      break;
    }
  }
  if (top) *top = at->box.y0;
  return names;
}

bool edge_parts(const std::vector<Line>& lines, const std::vector<size_t>& run, const std::vector<TextWord>& words, double a,
                double b) {
  constexpr double kEdge = 1;  // how far from one x the edges of words set to it may stand
  size_t starts = 0, ends = 0, right = 0, left = 0;
  for (size_t li : run) {
    bool s = false, e = false, r = false, l = false;
    for (size_t w : lines[li].words) {
      const Rect& box = words[w].box;
      if (box.x0 >= b - kEdge) r = true, s = s || box.x0 <= b + kEdge;
      if (box.x1 <= a + kEdge) l = true, e = e || box.x1 >= a - kEdge;
    }
    starts += s, ends += e, right += r, left += l;
  }
  // Half the lines with words on that side, and three at least: two edges meet by chance.
  return (starts >= 3 && starts * 2 >= right) || (ends >= 3 && ends * 2 >= left);
}

// The one text line just above `top` (within one and a half line heights) that names columns.
void heading_above(FinderTable& t, double top, const std::vector<Line>& lines, const std::vector<TextWord>& words,
                   const std::vector<double>& cols, const std::vector<bool>& used) {
  const Line* best = nullptr;
  size_t best_i = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (used[i] || l.box.y1 > top + 1 || l.box.y1 < top - 1.5 * l.box.height()) continue;
    if (l.box.x1 < cols.front() || l.box.x0 > cols.back()) continue;
    if (!best || l.box.y1 > best->box.y1) best = &l, best_i = i;
  }
  if (!best) return;
  // A line above that reaches beyond the table is text, not headings.
  if (best->box.x0 < cols.front() - 3 || best->box.x1 > cols.back() + 3) return;
  std::vector<size_t> free;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!used[i] && i != best_i) free.push_back(i);
  double upper = best->box.y0;
  auto names = stacked_names(best_i, free, lines, words, cols, &upper);
  if (!names) return;
  t.headings = names;
  t.box.y0 = std::min(t.box.y0, upper);
}

}  // namespace vm::pdf::table
