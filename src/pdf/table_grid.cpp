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

std::vector<Grid> grids(const Rulings& r) {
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
  for (auto& [root, g] : by_root)
    if (g.h.size() >= 2 && g.v.size() >= 2) out.push_back(std::move(g));
  return out;
}

std::vector<double> distinct(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  std::vector<double> out;
  for (double x : xs)
    if (out.empty() || x - out.back() > kSnap) out.push_back(x);
  return out;
}

std::optional<FinderTable> grid_table(const Grid& g, const Rulings& r, const std::vector<TextWord>& words,
                                      const std::vector<Line>& lines, std::vector<size_t>& inside) {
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
  // Columns that the drawing leaves to white space: split a column where no word crosses.
  std::vector<bool> drawn_x;  // per boundary of xs: whether it is a ruling
  std::vector<double> cols;
  const double blank = blank_of(words, inside);
  for (size_t c = 0; c + 1 < xs.size(); ++c) {
    cols.push_back(xs[c]);
    drawn_x.push_back(true);
    std::vector<size_t> in_col;
    std::set<long> bands;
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
        drawn_x.push_back(false);
      }
    }
  }
  cols.push_back(xs.back());
  drawn_x.push_back(true);
  // A frame drawn round rows with no rule between them holds many rows in one band: each
  // line that fills the key column and most others starts a row there, and the lines
  // between (a wrapped cell, the rest of a row) stay in the row above.
  std::set<double> parted;
  {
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
      std::vector<bool> starts(in.size(), false);
      size_t n = 0;
      for (size_t k = 0; k < in.size(); ++k) {
        std::set<size_t> filled;
        for (size_t w : in[k]->words) filled.insert(col_of(centre_x(words[w].box)));
        starts[k] = filled.count(0) && filled.size() >= std::max<size_t>(2, (ncols + 1) / 2);
        n += starts[k];
      }
      if (n < 3) continue;
      const Line* last = in[0];
      for (size_t k = 1; k < in.size(); ++k) {
        if (starts[k]) split.push_back((last->box.y1 + in[k]->box.y0) / 2);
        last = in[k];
      }
    }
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
