// SPDX-License-Identifier: AGPL-3.0-or-later
// Puts the finder's parts together: ruled grids first, then tables of horizontal rules, then
// words aligned in columns, each taking the lines the ones before left.
#include "pdf/table_finder.h"
#include <algorithm>
#include <set>

#include "pdf/table_parts.h"

namespace vm::pdf {

using namespace table;

namespace {

// Where a table's columns part: the left sides of its columns after the first, from the first
// row that has every cell; none when no row has.
std::vector<double> partings(const FinderTable& t) {
  for (const auto& row : t.rows) {
    if (row.size() < 2 || std::any_of(row.begin(), row.end(), [](const auto& c) { return !c; })) continue;
    std::vector<double> xs;
    for (size_t j = 1; j < row.size(); ++j) xs.push_back(row[j]->x0);
    return xs;
  }
  return {};
}

double median_row_height(const FinderTable& t) {
  std::vector<double> h;
  for (const auto& row : t.rows)
    for (const auto& c : row)
      if (c) {
        h.push_back(c->height());
        break;
      }
  if (h.empty()) return 0;
  std::nth_element(h.begin(), h.begin() + static_cast<long>(h.size() / 2), h.end());
  return h[h.size() / 2];
}

// Whether a table's first row reads as a heading row: no figure in it, where rows below have.
bool first_row_is_heading(const FinderTable& t, const std::vector<TextWord>& words) {
  auto figures = [&](const std::vector<std::optional<Rect>>& row) {
    for (const auto& c : row) {
      if (!c) continue;
      for (const TextWord& w : words) {
        const double cx = centre_x(w.box), cy = centre_y(w.box);
        if (cx > c->x0 && cx < c->x1 && cy > c->y0 && cy < c->y1 && figure(w.text)) return true;
      }
    }
    return false;
  };
  if (t.rows.size() < 2 || figures(t.rows[0])) return false;
  for (size_t r = 1; r < t.rows.size() && r < 4; ++r)
    if (figures(t.rows[r])) return true;
  return false;
}

// One table that two ways of finding took in two pieces, one under the other (rows under a
// heading rule that stops, then rows with no rule at all; shading that breaks off at a cell
// spanning rows): the lower piece goes on where the upper stops, in its width, with nothing
// between them, no heading row of its own, and the partings of its columns crossed by no word
// of either piece. A caption, a heading row or a line of text between parts two
// tables, as does a gap of more than two rows.
void join_carried_on(std::vector<FinderTable>& tables, const std::vector<Line>& lines, const std::vector<TextWord>& words) {
  auto crossed = [&](const FinderTable& t, double x) {
    for (const TextWord& w : words) {
      const double cx = centre_x(w.box), cy = centre_y(w.box);
      if (cx <= t.box.x0 || cx >= t.box.x1 || cy <= t.box.y0 || cy >= t.box.y1) continue;
      if (w.box.x0 < x - 1 && w.box.x1 > x + 1) return true;
    }
    return false;
  };
  for (size_t i = 0; i + 1 < tables.size();) {
    FinderTable& up = tables[i];
    FinderTable& down = tables[i + 1];
    const double pitch = median_row_height(up);
    const double narrow = std::min(up.box.width(), down.box.width());
    const double overlap = std::min(up.box.x1, down.box.x1) - std::max(up.box.x0, down.box.x0);
    const double gap = down.box.y0 - up.box.y1;
    bool join = pitch > 0 && !down.headings && overlap >= 0.9 * narrow && gap > -2 && gap <= 2 * pitch &&
                !first_row_is_heading(down, words);
    if (join)
      for (const Line& l : lines) {
        const double cy = centre_y(l.box);
        if (cy > up.box.y1 && cy < down.box.y0 && l.box.x1 > up.box.x0 && l.box.x0 < up.box.x1) join = false;
      }
    std::vector<double> cols;
    if (join) {
      // The piece with more columns parts them (the other may have had a column that no row
      // filled); the same parting is never found twice in the middle of a wide blank.
      const auto a = partings(up), b = partings(down);
      if (a.empty() || b.empty()) join = false;
      cols = b.size() > a.size() ? b : a;
      for (double x : cols) join = join && !crossed(up, x) && !crossed(down, x);
    }
    if (!join) {
      ++i;
      continue;
    }
    const double x0 = std::min(up.box.x0, down.box.x0), x1 = std::max(up.box.x1, down.box.x1);
    std::vector<double> edges{x0};
    edges.insert(edges.end(), cols.begin(), cols.end());
    edges.push_back(x1);
    auto regrid = [&](const FinderTable& t) {
      std::vector<std::vector<std::optional<Rect>>> rows;
      for (const auto& row : t.rows) {
        double y0 = 1e9, y1 = -1e9;
        for (const auto& c : row)
          if (c) y0 = std::min(y0, c->y0), y1 = std::max(y1, c->y1);
        if (y0 > y1) continue;
        std::vector<std::optional<Rect>> cells;
        for (size_t j = 0; j + 1 < edges.size(); ++j) cells.emplace_back(Rect{edges[j], y0, edges[j + 1], y1});
        rows.push_back(std::move(cells));
      }
      return rows;
    };
    FinderTable joined;
    joined.box = {x0, up.box.y0, x1, std::max(up.box.y1, down.box.y1)};
    joined.rows = regrid(up);
    for (auto& r : regrid(down)) joined.rows.push_back(std::move(r));
    // Names taken over a coarser piece still name the columns they stood over.
    if (up.headings && up.headings->size() + 1 == edges.size()) joined.headings = up.headings;
    else if (up.headings && up.headings->size() == partings(up).size() + 1) {
      std::vector<std::string> names(edges.size() - 1);
      const auto a = partings(up);
      for (size_t k = 0; k < up.headings->size(); ++k) {
        const double left = k == 0 ? x0 : a[k - 1];
        size_t j = 0;
        while (j + 2 < edges.size() && edges[j + 1] <= left + kSnap) ++j;
        names[j] = (*up.headings)[k];
      }
      joined.headings = names;
    }
    tables[i] = std::move(joined);
    tables.erase(tables.begin() + static_cast<long>(i) + 1);
  }
}

}  // namespace

std::vector<FinderTable> tables_from(Rulings rulings, const std::vector<TextWord>& words) {
  rulings.horizontal = tidy(std::move(rulings.horizontal));
  rulings.vertical = tidy(std::move(rulings.vertical));
  close_frames(rulings);
  const std::vector<Line> lines = visual_lines(words);
  std::vector<FinderTable> out;
  std::vector<bool> h_used(rulings.horizontal.size(), false);
  std::vector<bool> word_used(words.size(), false);

  std::vector<Grid> boxes;  // frames with no rule down them, left to their horizontal rules
  for (const Grid& g : grids(rulings, lines)) {
    std::vector<size_t> inside;
    auto t = grid_table(g, rulings, words, lines, inside);
    if (!t) {
      std::vector<double> sides;
      for (size_t i : g.v) sides.push_back(rulings.vertical[i].at);
      std::sort(sides.begin(), sides.end());
      sides.erase(std::unique(sides.begin(), sides.end(), [](double a, double b) { return b - a <= kSnap; }), sides.end());
      if (sides.size() == 2) boxes.push_back(g);
      continue;
    }
    for (size_t i : g.h) h_used[i] = true;
    for (size_t i : inside) word_used[i] = true;
    out.push_back(std::move(*t));
  }

  // Lines wholly inside a grid table belong to it.
  std::vector<bool> line_used(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i)
    line_used[i] = std::any_of(lines[i].words.begin(), lines[i].words.end(), [&](size_t w) { return word_used[w]; });

  // A frame's horizontal rules make a table of their own: chained with those of another frame of
  // one width under it (the next table), the two tables' rows would be parted as one's.
  // The rows such a frame holds with no rule between them part where rules would.
  for (const Grid& g : boxes) {
    Rulings framed = rulings;
    framed.horizontal.clear();
    double x0 = 1e9, x1 = -1e9;
    for (size_t i : g.h) {
      framed.horizontal.push_back(rulings.horizontal[i]);
      x0 = std::min(x0, rulings.horizontal[i].a), x1 = std::max(x1, rulings.horizontal[i].b);
    }
    for (double y : frame_rows(g, rulings, words, lines)) framed.horizontal.push_back({y, x0, x1});
    std::sort(framed.horizontal.begin(), framed.horizontal.end(), [](const Ruling& p, const Ruling& q) { return p.at < q.at; });
    rule_tables(framed, std::vector<bool>(framed.horizontal.size(), false), lines, words, line_used, out);
    for (size_t i : g.h) h_used[i] = true;
  }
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
    const double pitch = median_row_height(t);
    if (pitch <= 0 || std::any_of(last.begin(), last.end(), [](const auto& c) { return !c; })) continue;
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
  join_carried_on(out, lines, words);
  keep_whole(out, words);
  return out;
}

std::vector<FinderTable> find_page_tables(fz_page* page, fz_stext_page* text) {
  return tables_from(page_rulings(page), text_words(text));
}

}  // namespace vm::pdf
