// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/table_parts.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

namespace vm::pdf::table {

// Grids of crossing rulings, and the cells they bound.


bool crosses(const Ruling& h, const Ruling& v) {
  return v.at >= h.a - kTouch && v.at <= h.b + kTouch && h.at >= v.a - kTouch && h.at <= v.b + kTouch;
}

size_t find_root(std::vector<size_t>& parent, size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

std::vector<Grid> grids(const Rulings& r, const std::vector<Line>& lines) {
  const size_t nh = r.horizontal.size(), n = nh + r.vertical.size();
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  std::vector<int> crossings(n, 0);
  for (size_t i = 0; i < nh; ++i)
    for (size_t j = 0; j < r.vertical.size(); ++j)
      if (crosses(r.horizontal[i], r.vertical[j])) {
        parent[find_root(parent, i)] = find_root(parent, nh + j);
        crossings[i]++;
        crossings[nh + j]++;
      }
  std::map<size_t, Grid> by_root;
  for (size_t i = 0; i < n; ++i) {
    if (!crossings[i]) continue;
    Grid& g = by_root[find_root(parent, i)];
    if (i < nh) g.h.push_back(i);
    else g.v.push_back(i - nh);
  }
  std::vector<Grid> out;
  std::vector<Rect> ruled;
  for (auto& [root, g] : by_root)
    if (g.h.size() >= 2 && g.v.size() >= 2) {
      Rect b{1e9, 1e9, -1e9, -1e9};
      for (size_t i : g.h) b = {std::min(b.x0, r.horizontal[i].a), std::min(b.y0, r.horizontal[i].at), std::max(b.x1, r.horizontal[i].b),
                                std::max(b.y1, r.horizontal[i].at)};
      ruled.push_back(b);
      out.push_back(std::move(g));
    }
  // Shading inside a ruled grid only colours its cells; the rules make the table.
  for (auto& st : stacks(r.shading)) {
    const Rect& first = r.shading[st.front()];
    const double cx = centre_x(first), cy = centre_y(first);
    if (std::any_of(ruled.begin(), ruled.end(), [&](const Rect& b) { return cx > b.x0 && cx < b.x1 && cy > b.y0 && cy < b.y1; }))
      continue;
    // A line between two bands that runs out past their sides (a caption, a paragraph of the
    // page) is no row: the bands above it and below it are two tables shaded alike.
    double x0 = 1e9, x1 = -1e9;
    for (size_t b : st) x0 = std::min(x0, r.shading[b].x0), x1 = std::max(x1, r.shading[b].x1);
    std::vector<size_t> piece;
    double bottom = -1e9;
    auto flush = [&] {
      if (piece.size() >= 2) {
        Grid g;
        g.shaded = std::move(piece);
        out.push_back(std::move(g));
      }
      piece.clear();
    };
    for (size_t b : st) {
      const Rect& band = r.shading[b];
      if (!piece.empty() && std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
            const double cy = centre_y(l.box);
            return cy > bottom && cy < band.y0 && (l.box.x0 < x0 - kSnap || l.box.x1 > x1 + kSnap);
          }))
        flush();
      piece.push_back(b);
      bottom = std::max(bottom, band.y1);
    }
    flush();
  }
  return out;
}

std::vector<double> distinct(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  std::vector<double> out;
  for (double x : xs)
    if (out.empty() || x - out.back() > kSnap) out.push_back(x);
  return out;
}

namespace {

// Which of `cols`' columns x lies in.
size_t column_at(const std::vector<double>& cols, double x) {
  size_t j = 0;
  while (j + 2 < cols.size() && x >= cols[j + 1]) ++j;
  return j;
}

// Whether a line starts a row of a table without rules between its rows: it fills the key
// (first) column and most others, where a wrapped cell's next line fills only a few.
bool starts_row(const Line& l, const std::vector<TextWord>& words, const std::vector<double>& cols) {
  const size_t ncols = cols.size() - 1;
  std::set<size_t> filled;
  for (size_t w : l.words) filled.insert(column_at(cols, centre_x(words[w].box)));
  return filled.count(0) && filled.size() >= std::max<size_t>(2, (ncols + 1) / 2);
}

// Whether some word of the line runs across a column's boundary.
bool crosses_columns(const Line& l, const std::vector<TextWord>& words, const std::vector<double>& cols) {
  for (size_t w : l.words)
    for (size_t j = 1; j + 1 < cols.size(); ++j)
      if (words[w].box.x0 < cols[j] - 1 && words[w].box.x1 > cols[j] + 1) return true;
  return false;
}

// A table whose rows are told apart by shading, every other row or each in its own colour: each
// band of shading is a row, and so is the unshaded space between two bands; columns come from
// the words' alignment, as shading draws no walls between cells. Unshaded rows above the first
// band (the headings, a first row) and below the last are the table's while they keep to its
// columns and run on at its rows' pitch.
std::optional<FinderTable> shaded_table(const Grid& g, const Rulings& r, const std::vector<TextWord>& words,
                                        const std::vector<Line>& lines, std::vector<size_t>& inside) {
  Rect box{1e9, 1e9, -1e9, -1e9};
  std::vector<double> ys;
  double tallest = 0;
  for (size_t i : g.shaded) {
    const Rect& b = r.shading[i];
    box = {std::min(box.x0, b.x0), std::min(box.y0, b.y0), std::max(box.x1, b.x1), std::max(box.y1, b.y1)};
    ys.push_back(b.y0);
    ys.push_back(b.y1);
  }
  ys = distinct(ys);
  for (size_t i = 0; i + 1 < ys.size(); ++i) tallest = std::max(tallest, ys[i + 1] - ys[i]);
  auto words_in = [&](const Rect& b) {
    std::vector<size_t> in;
    for (size_t i = 0; i < words.size(); ++i) {
      const Rect& w = words[i].box;
      if (centre_x(w) > b.x0 && centre_x(w) < b.x1 && centre_y(w) > b.y0 && centre_y(w) < b.y1) in.push_back(i);
    }
    return in;
  };
  std::vector<size_t> body = words_in(box);
  if (body.empty()) return std::nullopt;
  std::vector<double> cols{box.x0};
  {
    // A blank that the lines keep free parts columns; one line in eight may cross it, as a
    // heading over a group of rows or a label runs across the cells it spans.
    std::vector<const Line*> in;
    std::vector<size_t> in_index;
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      if (centre_x(l.box) > box.x0 && centre_x(l.box) < box.x1 && centre_y(l.box) > box.y0 && centre_y(l.box) < box.y1)
        in.push_back(&l), in_index.push_back(i);
    }
    const size_t bins = static_cast<size_t>(std::max(1.0, std::ceil(box.width())));
    const double blank = blank_of(words, body);
    std::vector<int> covered(bins, 0);
    for (const Line* l : in) {
      std::vector<bool> mine(bins, false);
      for (size_t w : l->words) {
        const double a = std::max(words[w].box.x0, box.x0) - box.x0, b = std::min(words[w].box.x1, box.x1) - box.x0;
        for (long x = static_cast<long>(std::floor(a)); x <= static_cast<long>(std::ceil(b)) && x < static_cast<long>(bins); ++x)
          if (x >= 0) mine[static_cast<size_t>(x)] = true;
      }
      for (size_t x = 0; x < bins; ++x) covered[x] += mine[x];
    }
    const int may_cross = static_cast<int>(in.size() / 8);
    auto free_at = [&](size_t x) { return covered[x] <= may_cross; };
    // The words between two such blanks must stand as a column does, their left or right
    // edges lined up; else they are the ends of a few long cells of the column to the left.
    auto column_between = [&](double from, double to) {
      std::vector<double> lefts, rights;
      for (size_t i : body)
        if (centre_x(words[i].box) > from && centre_x(words[i].box) < to) lefts.push_back(words[i].box.x0), rights.push_back(words[i].box.x1);
      auto lined_up = [&](std::vector<double> xs) {
        std::sort(xs.begin(), xs.end());
        size_t most = 0;
        for (size_t i = 0, j = 0; i < xs.size(); ++i) {
          while (xs[i] - xs[j] > 1) ++j;
          most = std::max(most, i - j + 1);
        }
        return most >= 2 && most * 2 >= xs.size();
      };
      return lined_up(lefts) || lined_up(rights);
    };
    for (size_t x = 0; x < bins;) {
      if (!free_at(x)) {
        ++x;
        continue;
      }
      size_t end = x;
      while (end < bins && free_at(end)) ++end;
      // A column that few rows fill stands in such a blank with blanks that no line crosses on
      // either side of it: those two part columns, each on its own.
      std::vector<std::pair<size_t, size_t>> runs;
      for (size_t k = x; k < end;) {
        if (covered[k]) {
          ++k;
          continue;
        }
        size_t e = k;
        while (e < end && !covered[e]) ++e;
        if (static_cast<double>(e - k) >= blank) runs.emplace_back(k, e);
        k = e;
      }
      if (runs.size() >= 2 && runs.front().first > 0 && runs.back().second < bins) {
        std::vector<std::pair<size_t, size_t>> kept{runs.front()};
        for (size_t k = 1; k < runs.size(); ++k) {
          if (column_between(box.x0 + static_cast<double>(kept.back().second), box.x0 + static_cast<double>(runs[k].first)))
            kept.push_back(runs[k]);
          else
            kept.back().second = runs[k].second;
        }
        runs = kept;
      }
      // One blank that no line crosses inside a wider one that a few lines cross (a long cell
      // reaching into the blank on its own) parts there: the middle of the wider one can fall
      // inside those long cells' words.
      const bool one_clear = runs.size() == 1 && x > 0 && end < bins;
      if (!one_clear && (runs.size() < 2 || runs.front().first == 0 || runs.back().second == bins)) runs = {{x, end}};
      for (const auto& [from, to] : runs) {
        const double a = box.x0 + static_cast<double>(from), b = box.x0 + static_cast<double>(to);
        const double mid = (a + b) / 2;
        // Only a blank with words on both sides on at least two lines parts a column.
        int left = 0, right = 0;
        for (size_t i : body) {
          if (words[i].box.x1 <= mid) ++left;
          if (words[i].box.x0 >= mid) ++right;
        }
        // A blank narrower than the words' usual one still parts columns where the words' edges
        // line up on both sides of it: figures set flush right against text set flush left.
        if (from > 0 && to < bins && (b - a >= blank || edge_parts(lines, in_index, words, a, b)) && left >= 2 && right >= 2)
          cols.push_back(mid);
      }
      x = end;
    }
    // Where each cell is shaded on its own, the boxes' meeting places in two rows or more are
    // the columns' walls: they part columns whose blank is narrow, and stand for the middle of
    // a blank they lie in.
    std::vector<double> walls;
    for (const Ruling& w : r.walls)
      if (w.at > box.x0 + kSnap && w.at < box.x1 - kSnap && w.a >= box.y0 - 1 && w.b <= box.y1 + 1) walls.push_back(w.at);
    std::sort(walls.begin(), walls.end());
    std::vector<double> kept;
    for (size_t i = 0; i < walls.size();) {
      size_t j = i;
      while (j < walls.size() && walls[j] - walls[i] <= kSnap) ++j;
      const double x = walls[(i + j) / 2];
      const size_t at = static_cast<size_t>(std::clamp(x - box.x0, 0.0, static_cast<double>(bins - 1)));
      if (j - i >= 2 && covered[at] <= may_cross) kept.push_back(x);
      i = j;
    }
    for (double x : kept) {
      std::erase_if(cols, [&](double c) {
        if (c == box.x0) return false;
        // Words between the two that line up stand in a column of their own.
        if (column_between(std::min(c, x), std::max(c, x))) return false;
        const size_t from = static_cast<size_t>(std::clamp(std::min(c, x) - box.x0, 0.0, static_cast<double>(bins - 1)));
        const size_t to = static_cast<size_t>(std::clamp(std::max(c, x) - box.x0, 0.0, static_cast<double>(bins - 1)));
        for (size_t k = from; k <= to; ++k)
          if (covered[k] > may_cross) return false;
        return true;
      });
      cols.push_back(x);
    }
    std::sort(cols.begin(), cols.end());
  }
  cols.push_back(box.x1);
  if (cols.size() < 3) return std::nullopt;
  // The lines outside the bands that stay with the table: going outwards from its edge, each
  // within its width, across no column boundary, as close to the one before as a cell's lines
  // (a paragraph above stands further off), and no further in all than its tallest row (with
  // a heading of two lines above it).
  std::vector<const Line*> above, below;
  for (const Line& l : lines) {
    if (l.box.x0 < box.x0 - 3 || l.box.x1 > box.x1 + 3 || crosses_columns(l, words, cols)) continue;
    if (l.box.y1 <= box.y0 + 1 && centre_y(l.box) < box.y0) above.push_back(&l);
    if (l.box.y0 >= box.y1 - 1 && centre_y(l.box) > box.y1) below.push_back(&l);
  }
  std::sort(above.begin(), above.end(), [](const Line* p, const Line* q) { return p->box.y1 > q->box.y1; });
  std::sort(below.begin(), below.end(), [](const Line* p, const Line* q) { return p->box.y0 < q->box.y0; });
  double top = box.y0, bottom = box.y1;
  {
    // A first band without figures over bands with them is the heading row itself: a line
    // close above it is the table's caption.
    bool named = false;
    {
      const double first_bottom = ys.size() > 1 ? ys[1] : box.y1;
      bool head_figure = false, body_figure = false;
      for (size_t i : body) {
        const bool f = figure(words[i].text);
        (centre_y(words[i].box) < first_bottom ? head_figure : body_figure) |= f;
      }
      named = !head_figure && body_figure;
    }
    if (named) above.clear();
    double edge = box.y0;
    for (const Line* l : above) {
      if (edge - l->box.y1 > std::max(3.0, 0.5 * l->box.height()) || box.y0 - l->box.y0 > 1.2 * tallest + 2 * l->box.height()) break;
      edge = top = l->box.y0;
    }
    edge = box.y1;
    for (const Line* l : below) {
      if (l->box.y0 - edge > std::max(3.0, 0.5 * l->box.height()) || l->box.y1 - box.y1 > 1.2 * tallest) break;
      edge = bottom = l->box.y1;
    }
  }
  if (top < box.y0) ys.insert(ys.begin(), top - 1);
  if (bottom > box.y1) ys.push_back(bottom + 1);
  box.y0 = ys.front();
  box.y1 = ys.back();
  // Each unshaded stretch may hold more than one row (the headings and a first row above the
  // bands): a line that fills the key column and most others starts one.
  std::vector<double> split;
  std::vector<bool> is_band(ys.size() - 1, false);
  for (size_t i = 0; i + 1 < ys.size(); ++i)
    for (size_t b : g.shaded) {
      const double cy = (ys[i] + ys[i + 1]) / 2;
      if (cy > r.shading[b].y0 && cy < r.shading[b].y1) is_band[i] = true;
    }
  auto lines_in = [&](size_t i) {
    std::vector<const Line*> in;
    for (const Line& l : lines) {
      const double cy = centre_y(l.box);
      if (cy > ys[i] && cy < ys[i + 1] && centre_x(l.box) > box.x0 && centre_x(l.box) < box.x1) in.push_back(&l);
    }
    std::sort(in.begin(), in.end(), [](const Line* p, const Line* q) { return p->box.y0 < q->box.y0; });
    return in;
  };
  // A band is one row, so the gaps between the lines inside bands are a wrapped cell's: between
  // two bands, a line no further under the one above goes on with its row, however many of its
  // cells (the key among them) wrapped onto it.
  std::vector<double> wrap_gaps, heights;
  for (size_t i = 0; i + 1 < ys.size(); ++i) {
    if (!is_band[i]) continue;
    const auto in = lines_in(i);
    for (size_t k = 1; k < in.size(); ++k) wrap_gaps.push_back(in[k]->box.y0 - in[k - 1]->box.y1), heights.push_back(in[k]->box.height());
  }
  const double wrap_gap = usual_gap(wrap_gaps) + std::max(1.0, 0.15 * usual_gap(heights));
  // Above the first band and below the last the stretch may hold a heading row and a row, so
  // nearness alone parts nothing there; but where every band has a figure beside its key, so
  // does every row, and a figure never wraps: a line as near with none goes on with a row that
  // has one.
  auto figured = [&](const Line& l) {
    return std::any_of(l.words.begin(), l.words.end(),
                       [&](size_t w) { return figure(words[w].text) && column_at(cols, centre_x(words[w].box)) != 0; });
  };
  size_t bands_in = 0, bands_figured = 0;
  for (size_t i = 0; i + 1 < ys.size(); ++i) {
    if (!is_band[i]) continue;
    const auto in = lines_in(i);
    ++bands_in;
    bands_figured += std::any_of(in.begin(), in.end(), [&](const Line* l) { return figured(*l); });
  }
  const bool rows_figured = bands_in >= 2 && bands_figured == bands_in;
  for (size_t i = 0; i + 1 < ys.size(); ++i) {
    if (is_band[i]) continue;
    const bool between = !wrap_gaps.empty() && i > 0 && is_band[i - 1] && i + 2 < ys.size() && is_band[i + 1];
    const auto in = lines_in(i);
    bool row_figured = !in.empty() && figured(*in[0]);
    for (size_t k = 1; k < in.size(); ++k) {
      const bool near = !wrap_gaps.empty() && in[k]->box.y0 - in[k - 1]->box.y1 <= wrap_gap;
      const bool goes_on = near && (between || (rows_figured && row_figured && !figured(*in[k])));
      if (starts_row(*in[k], words, cols) && !goes_on) {
        split.push_back((in[k - 1]->box.y1 + in[k]->box.y0) / 2);
        row_figured = false;
      }
      row_figured = row_figured || figured(*in[k]);
    }
  }
  ys.insert(ys.end(), split.begin(), split.end());
  std::sort(ys.begin(), ys.end());
  inside = words_in(box);
  FinderTable t;
  t.box = box;
  for (size_t i = 0; i + 1 < ys.size(); ++i) {
    std::vector<std::optional<Rect>> row;
    for (size_t j = 0; j + 1 < cols.size(); ++j) row.emplace_back(Rect{cols[j], ys[i], cols[j + 1], ys[i + 1]});
    t.rows.push_back(std::move(row));
  }
  if (t.rows.size() < 2) return std::nullopt;
  // The heading lines right above the bands are rows of the table already; a line further off
  // (the page's running header, a caption) names no column, so rows of data first have none.
  if (first_row_is_data(t, words)) t.headings = std::vector<std::string>(cols.size() - 1);
  return t;
}


// Columns that the drawing leaves to white space: each ruled column split where no word crosses.
// `drawn` gets, per boundary, whether it is a ruling.
std::vector<double> blank_columns(const std::vector<double>& xs, const std::vector<TextWord>& words, const std::vector<size_t>& inside,
                                  std::vector<bool>* drawn) {
  std::vector<double> cols;
  const double blank = blank_of(words, inside);
  for (size_t c = 0; c + 1 < xs.size(); ++c) {
    cols.push_back(xs[c]);
    drawn->push_back(true);
    std::vector<size_t> in_col;
    for (size_t i : inside) {
      double cx = centre_x(words[i].box);
      if (cx > xs[c] && cx < xs[c + 1]) in_col.push_back(i);
    }
    for (double x : gaps(words, in_col, xs[c], xs[c + 1], 2 * blank)) {
      // Only a gap with words on both sides on at least two lines parts a column.
      int left = 0, right = 0;
      for (size_t i : in_col) (words[i].box.x1 <= x ? left : right)++;
      if (left >= 2 && right >= 2) {
        cols.push_back(x);
        drawn->push_back(false);
      }
    }
  }
  cols.push_back(xs.back());
  drawn->push_back(true);
  return cols;
}

// Where the rows part inside the bands between a frame's horizontal rules, when a band holds
// many rows with no rule between them: each line that fills the key column and most others
// starts a row there, and so does a line with a figure in a column where the row above already
// has one (a figure never wraps onto a second line, however many lines another cell of that row
// wraps to); the lines between (a wrapped cell, the rest of a row) stay in the row above.
std::vector<double> band_rows(const std::vector<double>& ys, const std::vector<double>& cols, const Rect& box,
                              const std::vector<TextWord>& words, const std::vector<Line>& lines) {
  std::vector<double> split;
  const size_t ncols = cols.size() - 1;
  auto col_of = [&](double x) {
    size_t j = 0;
    while (j + 1 < ncols && x >= cols[j + 1]) ++j;
    return j;
  };
  for (size_t i = 0; i + 1 < ys.size(); ++i) {
    std::vector<const Line*> in;
    for (const Line& l : lines) {
      double cy = centre_y(l.box);
      if (cy <= ys[i] || cy >= ys[i + 1] || l.box.x1 < box.x0 || l.box.x0 > box.x1) continue;
      in.push_back(&l);
    }
    if (in.size() < 3 || ncols < 2) continue;
    std::sort(in.begin(), in.end(), [](const Line* p, const Line* q) { return p->box.y0 < q->box.y0; });
    // Where the maker pads its cells, rows stand off one another further than a cell's lines
    // do: the gaps between lines fall in two groups, and a line at the narrow one goes on with
    // the row above, though several of its cells wrapped onto it, key and all (a key may hold a
    // figure of its own: "(4 gang)"; an amount never wraps).
    std::vector<bool> close(in.size(), false);
    {
      std::vector<double> gaps, heights;
      for (size_t k = 1; k < in.size(); ++k) gaps.push_back(in[k]->box.y0 - in[k - 1]->box.y1), heights.push_back(in[k]->box.height());
      std::vector<double> sorted = gaps;
      std::sort(sorted.begin(), sorted.end());
      size_t cut = 0;
      for (size_t k = 1; k < sorted.size(); ++k)
        if (sorted[k] - sorted[k - 1] > (cut ? sorted[cut] - sorted[cut - 1] : 0)) cut = k;
      if (cut && sorted.size() - cut >= 2 && sorted[cut] - sorted[cut - 1] > std::max(1.5, 0.2 * usual_gap(heights))) {
        const double between = (sorted[cut] + sorted[cut - 1]) / 2;
        for (size_t k = 1; k < in.size(); ++k) close[k] = gaps[k - 1] < between;
      }
    }
    // Where the rows that start with a key and fill most columns carry a figure beside the key,
    // almost every one, a line filling them with none, each of its cells under a filled cell of
    // the line above, is the rest of that row's cells wrapped (a figure never wraps) though the
    // lines stand as close as rows do.
    std::vector<bool> wrapped(in.size(), false);
    {
      std::vector<std::set<size_t>> filled(in.size());
      std::vector<bool> fills(in.size()), figured(in.size(), false);
      for (size_t k = 0; k < in.size(); ++k) {
        for (size_t w : in[k]->words) {
          const size_t j = col_of(centre_x(words[w].box));
          filled[k].insert(j);
          if (j != 0 && figure(words[w].text)) figured[k] = true;
        }
        fills[k] = filled[k].count(0) && filled[k].size() >= std::max<size_t>(2, (ncols + 1) / 2);
      }
      size_t with = 0, without = 0;
      for (size_t k = 0; k < in.size(); ++k)
        if (fills[k]) (figured[k] ? with : without)++;
      if (with >= 3 && without * 4 <= with)
        for (size_t k = 1; k < in.size(); ++k)
          wrapped[k] = fills[k] && !figured[k] && figured[k - 1] &&
                       std::includes(filled[k - 1].begin(), filled[k - 1].end(), filled[k].begin(), filled[k].end());
    }
    std::vector<bool> starts(in.size(), false);
    std::vector<std::set<size_t>> figures(in.size());
    size_t n = 0;
    std::set<size_t> row_figures;  // the columns the row being read has a figure in
    for (size_t k = 0; k < in.size(); ++k) {
      std::set<size_t> filled;
      for (size_t w : in[k]->words) {
        const size_t j = col_of(centre_x(words[w].box));
        filled.insert(j);
        if (figure(words[w].text)) figures[k].insert(j);
      }
      starts[k] = filled.count(0) && filled.size() >= std::max<size_t>(2, (ncols + 1) / 2) && !(close[k] && std::all_of(figures[k].begin(), figures[k].end(), [](size_t j) { return j == 0; })) && !wrapped[k];
      if (k > 0 && !starts[k])
        starts[k] = std::any_of(figures[k].begin(), figures[k].end(), [&](size_t j) { return row_figures.count(j) > 0; });
      if (starts[k]) row_figures.clear();
      row_figures.insert(figures[k].begin(), figures[k].end());
      n += starts[k];
    }
    if (n < 3) continue;
    // A line with a key and nothing else (a group's label, no figure in it) between a row that
    // starts with a key and the start of the next row is a row of its own when it stands off
    // the line above as rows stand off one another, further than a cell's lines do: a wrapped
    // key's next line sits close under it.
    {
      auto key_only = [&](size_t k) {
        if (!figures[k].empty()) return false;
        for (size_t w : in[k]->words)
          if (col_of(centre_x(words[w].box)) != 0) return false;
        return true;
      };
      auto gap_above = [&](size_t k) { return in[k]->box.y0 - in[k - 1]->box.y1; };
      std::vector<double> row_gaps, line_gaps, heights;
      for (size_t k = 1; k < in.size(); ++k) {
        heights.push_back(in[k]->box.height());
        if (starts[k]) row_gaps.push_back(gap_above(k));
        else if (!key_only(k)) line_gaps.push_back(gap_above(k));
      }
      const double row_gap = usual_gap(row_gaps), line_gap = line_gaps.empty() ? 0 : usual_gap(line_gaps);
      const double height = usual_gap(heights);
      std::vector<bool> labels(in.size(), false);
      if (row_gaps.size() >= 2 && row_gap > line_gap + std::max(1.0, 0.15 * height)) {
        bool keyed = false;  // whether the row being read starts with a key
        for (size_t k = 0; k + 1 < in.size(); ++k) {
          if (starts[k]) {
            keyed = std::any_of(in[k]->words.begin(), in[k]->words.end(), [&](size_t w) { return col_of(centre_x(words[w].box)) == 0; });
            continue;
          }
          if (k == 0 || !keyed || !starts[k + 1] || !key_only(k) || gap_above(k) < row_gap - 1) continue;
          labels[k] = true;
        }
      }
      // Nor does a key cell go on under lines that leave the key column empty: a key alone on
      // its line there (a "Total" under the last row's wrapped cells) starts a row, where the
      // next line starts one or none follows.
      for (size_t k = 1; k < in.size(); ++k) {
        if (starts[k] || !key_only(k) || (k + 1 < in.size() && !starts[k + 1])) continue;
        if (std::none_of(in[k - 1]->words.begin(), in[k - 1]->words.end(), [&](size_t w) { return col_of(centre_x(words[w].box)) == 0; }))
          labels[k] = true;
      }
      for (size_t k = 1; k < in.size(); ++k) starts[k] = starts[k] || labels[k];
    }
    for (size_t k = 1; k < in.size(); ++k)
      if (starts[k]) split.push_back((in[k - 1]->box.y1 + in[k]->box.y0) / 2);
  }
  return split;
}

}  // namespace

std::vector<double> frame_rows(const Grid& g, const Rulings& r, const std::vector<TextWord>& words, const std::vector<Line>& lines) {
  std::vector<double> ys, xs;
  for (size_t i : g.h) ys.push_back(r.horizontal[i].at);
  for (size_t i : g.v) xs.push_back(r.vertical[i].at);
  ys = distinct(ys);
  xs = distinct(xs);
  if (ys.size() < 2 || xs.size() < 2) return {};
  const Rect box{xs.front(), ys.front(), xs.back(), ys.back()};
  std::vector<size_t> inside;
  for (size_t i = 0; i < words.size(); ++i) {
    const Rect& b = words[i].box;
    if (centre_x(b) > box.x0 && centre_x(b) < box.x1 && centre_y(b) > box.y0 && centre_y(b) < box.y1) inside.push_back(i);
  }
  std::vector<bool> drawn;
  return band_rows(ys, blank_columns(xs, words, inside, &drawn), box, words, lines);
}

std::optional<FinderTable> grid_table(const Grid& g, const Rulings& r, const std::vector<TextWord>& words,
                                      const std::vector<Line>& lines, std::vector<size_t>& inside) {
  if (!g.shaded.empty()) return shaded_table(g, r, words, lines, inside);
  std::vector<double> ys, xs;
  for (size_t i : g.h) ys.push_back(r.horizontal[i].at);
  for (size_t i : g.v) xs.push_back(r.vertical[i].at);
  ys = distinct(ys);
  xs = distinct(xs);
  if (ys.size() < 2 || xs.size() < 2) return std::nullopt;
  Rect box{xs.front(), ys.front(), xs.back(), ys.back()};
  inside.clear();
  for (size_t i = 0; i < words.size(); ++i) {
    const Rect& b = words[i].box;
    if (centre_x(b) > box.x0 && centre_x(b) < box.x1 && centre_y(b) > box.y0 && centre_y(b) < box.y1) inside.push_back(i);
  }
  std::vector<bool> drawn_x;  // per boundary of xs: whether it is a ruling
  const std::vector<double> cols = blank_columns(xs, words, inside, &drawn_x);
  std::set<double> parted;
  {
    const std::vector<double> split = band_rows(ys, cols, box, words, lines);
    // A box with no inner rule either way is a frame round a table of words: its horizontal
    // rules (a rule under the heading) and its lines make it, as for rules without sides, with
    // columns taken from the words' alignment.
    if (!split.empty() && xs.size() == 2) return std::nullopt;
    for (double y : split) parted.insert(y);
    ys.insert(ys.end(), split.begin(), split.end());
    std::sort(ys.begin(), ys.end());
  }
  const size_t nr = ys.size() - 1, nc = cols.size() - 1;
  if (nc < 2 || nr < 2) return std::nullopt;

  auto h_drawn = [&](double y, double x0, double x1) {
    if (parted.count(y)) return true;
    double mid = (x0 + x1) / 2;
    for (size_t i : g.h) {
      const Ruling& e = r.horizontal[i];
      if (std::fabs(e.at - y) <= kSnap && mid >= e.a - kTouch && mid <= e.b + kTouch) return true;
    }
    return false;
  };
  auto v_drawn = [&](size_t k, double y0, double y1) {
    if (!drawn_x[k]) return true;
    double mid = (y0 + y1) / 2;
    for (size_t i : g.v) {
      const Ruling& e = r.vertical[i];
      if (std::fabs(e.at - cols[k]) <= kSnap && mid >= e.a - kTouch && mid <= e.b + kTouch) return true;
    }
    return false;
  };
  std::vector<size_t> parent(nr * nc);
  std::iota(parent.begin(), parent.end(), 0);
  for (size_t i = 0; i < nr; ++i)
    for (size_t j = 0; j < nc; ++j) {
      if (j + 1 < nc && !v_drawn(j + 1, ys[i], ys[i + 1]))
        parent[find_root(parent, i * nc + j)] = find_root(parent, i * nc + j + 1);
      if (i + 1 < nr && !h_drawn(ys[i + 1], cols[j], cols[j + 1]))
        parent[find_root(parent, i * nc + j)] = find_root(parent, (i + 1) * nc + j);
    }
  std::map<size_t, Rect> cell;
  std::map<size_t, size_t> first;
  for (size_t k = 0; k < nr * nc; ++k) {
    size_t root = find_root(parent, k), i = k / nc, j = k % nc;
    Rect place{cols[j], ys[i], cols[j + 1], ys[i + 1]};
    auto it = cell.find(root);
    if (it == cell.end()) {
      cell[root] = place;
      first[root] = k;
    } else {
      it->second = {std::min(it->second.x0, place.x0), std::min(it->second.y0, place.y0),
                    std::max(it->second.x1, place.x1), std::max(it->second.y1, place.y1)};
    }
  }
  FinderTable t;
  t.box = box;
  t.rows.assign(nr, std::vector<std::optional<Rect>>(nc));
  for (const auto& [root, k] : first) t.rows[k / nc][k % nc] = cell[root];
  return t;
}

}  // namespace vm::pdf::table
