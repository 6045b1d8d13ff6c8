// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/table_parts.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

namespace vm::pdf::table {

// ---- strategy 1: grids of crossing rulings ----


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

// ---- strategy 2: horizontal rules only ----

bool same_width(const Ruling& p, const Ruling& q) {
  double overlap = std::min(p.b, q.b) - std::max(p.a, q.a);
  return overlap >= 0.9 * std::max(p.b - p.a, q.b - q.a);
}

void rule_tables(const Rulings& rulings, const std::vector<bool>& h_used, const std::vector<Line>& lines,
                 const std::vector<TextWord>& words, std::vector<bool>& line_used, std::vector<FinderTable>& out) {
  // Chains of horizontal rules of about one width, each band between two of them holding
  // text that stays within their width.
  struct Chain {
    std::vector<double> ys;
    double a, b;
  };
  std::vector<size_t> order;
  for (size_t i = 0; i < rulings.horizontal.size(); ++i)
    if (!h_used[i]) order.push_back(i);
  auto lines_between = [&](double y0, double y1, double a, double b, bool* foreign) {
    std::vector<size_t> in;
    for (size_t i = 0; i < lines.size(); ++i) {
      double cy = centre_y(lines[i].box);
      if (line_used[i] || cy <= y0 || cy >= y1) continue;
      if (lines[i].box.x1 < a || lines[i].box.x0 > b) continue;
      if (lines[i].box.x0 < a - 3 || lines[i].box.x1 > b + 3) *foreign = true;
      in.push_back(i);
    }
    return in;
  };
  std::vector<Chain> chains;
  for (size_t i : order) {
    const Ruling& r = rulings.horizontal[i];
    Chain* into = nullptr;
    for (auto& c : chains) {
      Ruling last{c.ys.back(), c.a, c.b};
      if (last.at < r.at && same_width(last, r) && (!into || c.ys.back() > into->ys.back())) into = &c;
    }
    if (into) {
      bool foreign = false;
      auto in = lines_between(into->ys.back(), r.at, into->a, into->b, &foreign);
      if (foreign) {
        into = nullptr;
      } else if (in.empty()) {
        into->ys.back() = r.at;  // a doubled rule
        continue;
      }
    }
    if (!into) {
      chains.push_back({{r.at}, r.a, r.b});
      continue;
    }
    into->ys.push_back(r.at);
    into->a = std::min(into->a, r.a);
    into->b = std::max(into->b, r.b);
  }

  for (size_t ci = 0; ci < chains.size(); ++ci) {
    Chain c = chains[ci];
    if (c.ys.size() < 2) continue;
    // Two rules with a heading between them and rows below but no closing rule: a booktabs
    // table carried over to the next page. Its rows run down while lines stay within its width
    // and follow each other closely.
    bool open_ended = false;
    if (c.ys.size() == 2) {
      bool foreign = false;
      auto heading = lines_between(c.ys[0], c.ys[1], c.a, c.b, &foreign);
      bool names = !heading.empty() && heading.size() <= 3;
      for (size_t li : heading)
        for (size_t w : lines[li].words) names = names && !figure(words[w].text);
      if (!foreign && names) {
        double bottom = c.ys[1], pitch = 0;
        size_t taken = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
          const Rect& l = lines[i].box;
          if (line_used[i] || centre_y(l) <= c.ys[1] || l.x1 < c.a || l.x0 > c.b) continue;
          if (l.x0 < c.a - 3 || l.x1 > c.b + 3) break;
          double gap = l.y0 - bottom;
          if (gap > 2.5 * l.height() || (pitch > 0 && gap > 3 * pitch)) break;
          if (taken) pitch = std::max(pitch, gap);
          bottom = l.y1;
          ++taken;
        }
        if (taken >= 2) {
          c.ys.push_back(bottom + 1);
          open_ended = true;
        }
      }
    }
    std::vector<std::vector<size_t>> bands;
    for (size_t k = 0; k + 1 < c.ys.size(); ++k) {
      bool foreign = false;
      bands.push_back(lines_between(c.ys[k], c.ys[k + 1], c.a, c.b, &foreign));
    }
    // Two tables of one width, one under the other, make one chain of rules: a band of one
    // line without figures (the second one's caption) after a row with figures and before a
    // band without figures (its heading row) parts them.
    auto has_figure = [&](const std::vector<size_t>& band) {
      for (size_t li : band)
        for (size_t w : lines[li].words)
          if (figure(words[w].text)) return true;
      return false;
    };
    for (size_t k = 1; k + 2 < bands.size(); ++k) {
      if (bands[k].size() != 1 || bands[k + 1].empty() || has_figure(bands[k]) || has_figure(bands[k + 1]) || !has_figure(bands[k - 1]))
        continue;
      chains.push_back({std::vector<double>(c.ys.begin() + static_cast<long>(k) + 1, c.ys.end()), c.a, c.b});
      c.ys.resize(k + 1);
      bands.resize(k);
      break;
    }
    // Two tables of one width set a little apart with no caption between: a band taller than
    // the rows, without figures, between bands with figures, is the second one's heading row
    // (with its caption above it when it has more lines). The rows' figures never cross it.
    if (bands.size() >= 4) {
      std::vector<double> heights;
      for (size_t k = 0; k + 1 < c.ys.size(); ++k) heights.push_back(c.ys[k + 1] - c.ys[k]);
      std::vector<double> sorted = heights;
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
      const double usual = sorted[sorted.size() / 2];
      // A heading row names its columns with words alone; a row's key ("M257", "3 May") has digits.
      auto has_digit = [&](const std::vector<size_t>& band) {
        for (size_t li : band)
          for (size_t w : lines[li].words)
            if (std::any_of(words[w].text.begin(), words[w].text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return true;
        return false;
      };
      for (size_t k = 1; k + 1 < bands.size(); ++k) {
        if (bands[k].empty() || has_figure(bands[k]) || !has_figure(bands[k - 1]) || !has_figure(bands[k + 1]) ||
            heights[k] < 1.3 * usual)
          continue;
        {
          // The lowest line, the heading row itself, has no digits.
          size_t low = bands[k].front();
          for (size_t li : bands[k])
            if (lines[li].box.y0 > lines[low].box.y0) low = li;
          if (has_digit({low})) continue;
        }
        double from = c.ys[k];
        if (bands[k].size() > 1) {
          std::vector<size_t> in = bands[k];
          std::sort(in.begin(), in.end(), [&](size_t p, size_t q) { return lines[p].box.y0 < lines[q].box.y0; });
          from = (lines[in[in.size() - 2]].box.y1 + lines[in.back()].box.y0) / 2;
        }
        std::vector<double> rest{from};
        rest.insert(rest.end(), c.ys.begin() + static_cast<long>(k) + 1, c.ys.end());
        chains.push_back({rest, c.a, c.b});
        c.ys.resize(k + 1);
        bands.resize(k);
        break;
      }
    }
    size_t most = 0, singles = 0;
    for (const auto& b : bands) {
      most = std::max(most, b.size());
      singles += b.size() == 1;
    }
    const bool banded = bands.size() >= 3 && most <= 3 && singles * 2 >= bands.size();
    size_t first_body = 0;
    if (!banded && bands.size() >= 2 && bands[0].size() <= 3) {
      size_t rest = 0;
      for (size_t k = 1; k < bands.size(); ++k) rest += bands[k].size();
      if (rest >= 2) first_body = 1;
    }
    std::vector<size_t> body_lines, body_words;
    for (size_t k = first_body; k < bands.size(); ++k)
      for (size_t li : bands[k]) {
        body_lines.push_back(li);
        for (size_t w : lines[li].words) body_words.push_back(w);
      }
    if (body_lines.size() < 2) continue;
    const double blank = blank_of(words, body_words);
    std::vector<double> cols{c.a};
    std::vector<double> parts = gaps(words, body_words, c.a, c.b, blank);
    // A column empty in every row on this page still has its heading; but a heading line over a
    // body of one column is a title over text.
    if (first_body == 1 && !parts.empty()) {
      std::vector<size_t> with = body_words;
      for (size_t li : bands[0]) with.insert(with.end(), lines[li].words.begin(), lines[li].words.end());
      std::vector<double> named = gaps(words, with, c.a, c.b, blank);
      // The heading may only add columns, never close one the rows have.
      bool keeps = keeps_columns(free_spans(words, body_words, c.a, c.b, blank), free_spans(words, with, c.a, c.b, blank));
      // With as many columns, the heading's own gaps part them: a heading word reaching past
      // the middle of the gap its column's figures leave stays in its column.
      if (keeps && named.size() >= parts.size()) parts = std::move(named);
    }
    for (double x : parts) cols.push_back(x);
    cols.push_back(c.b);
    if (cols.size() < 3) continue;
    // Prose between rules is no table.
    size_t cells = 0, cell_words = 0;
    for (size_t li : body_lines) {
      std::vector<int> per(cols.size() - 1, 0);
      for (size_t w : lines[li].words) {
        size_t j = 0;
        while (j + 1 < cols.size() - 1 && centre_x(words[w].box) >= cols[j + 1]) ++j;
        per[j]++;
      }
      for (int n : per)
        if (n) ++cells, cell_words += static_cast<size_t>(n);
    }
    if (cells == 0 || cell_words > 5 * cells) continue;
    // Without a closing rule, the heading must name every column and most lines fill more
    // than one: else it is a heading between page rules with prose below.
    if (open_ended) {
      size_t last = bands[0].front();
      for (size_t li : bands[0])
        if (lines[li].box.y1 > lines[last].box.y1) last = li;
      auto names = stacked_names(last, bands[0], lines, words, cols);
      if (!names || std::any_of(names->begin(), names->end(), [](const std::string& n) { return n.empty(); })) continue;
      size_t filled = 0;
      for (size_t li : body_lines) {
        std::set<size_t> in;
        for (size_t w : lines[li].words) {
          size_t j = 0;
          while (j + 1 < cols.size() - 1 && centre_x(words[w].box) >= cols[j + 1]) ++j;
          in.insert(j);
        }
        filled += in.size() >= 2;
      }
      if (filled * 2 < body_lines.size()) continue;
    }

    FinderTable t;
    const double top = c.ys[first_body], bottom = c.ys.back();
    t.box = {c.a, top, c.b, bottom};
    std::vector<std::pair<double, double>> spans;
    if (banded) {
      for (size_t k = 0; k + 1 < c.ys.size(); ++k)
        if (!bands[k].empty()) spans.emplace_back(c.ys[k], c.ys[k + 1]);
    } else {
      std::vector<size_t> sorted = body_lines;
      std::sort(sorted.begin(), sorted.end(), [&](size_t p, size_t q) { return lines[p].box.y0 < lines[q].box.y0; });
      // A wrapped cell's second line: nothing in the first column, no figure, and closer to the
      // line above than rows usually are to each other.
      std::vector<double> gaps_between;
      for (size_t k = 1; k < sorted.size(); ++k) gaps_between.push_back(lines[sorted[k]].box.y0 - lines[sorted[k - 1]].box.y1);
      const double usual = usual_gap(gaps_between);
      std::vector<std::pair<size_t, size_t>> groups;  // first and last line of each row
      auto column = [&](size_t w) {
        size_t j = 0;
        while (j + 2 < cols.size() && centre_x(words[w].box) >= cols[j + 1]) ++j;
        return j;
      };
      // The first column's own text wrapping is a line of that column alone under a row of several.
      auto carries_on = [&](size_t k) {
        if (k == 0 || gaps_between[k - 1] >= 0.7 * usual) return false;
        std::set<size_t> in, above;
        for (size_t w : lines[sorted[k]].words) {
          if (figure(words[w].text)) return false;
          in.insert(column(w));
        }
        for (size_t w : lines[sorted[groups.back().first]].words) above.insert(column(w));
        return !in.count(0) || (in.size() == 1 && above.size() >= 2);
      };
      for (size_t k = 0; k < sorted.size(); ++k) {
        if (!groups.empty() && carries_on(k)) groups.back().second = k;
        else groups.emplace_back(k, k);
      }
      for (size_t g = 0; g < groups.size(); ++g) {
        const Rect& first = lines[sorted[groups[g].first]].box;
        const Rect& last = lines[sorted[groups[g].second]].box;
        double y0 = g == 0 ? std::max(top, first.y0 - 1) : (lines[sorted[groups[g - 1].second]].box.y1 + first.y0) / 2;
        double y1 = g + 1 == groups.size() ? std::min(bottom, last.y1 + 1)
                                           : (last.y1 + lines[sorted[groups[g + 1].first]].box.y0) / 2;
        spans.emplace_back(y0, y1);
      }
    }
    for (const auto& [y0, y1] : spans) {
      std::vector<std::optional<Rect>> row;
      for (size_t j = 0; j + 1 < cols.size(); ++j) row.emplace_back(Rect{cols[j], y0, cols[j + 1], y1});
      t.rows.push_back(std::move(row));
    }
    for (size_t li : body_lines) line_used[li] = true;
    if (first_body == 1 && !bands[0].empty()) {
      size_t last = bands[0].front();
      for (size_t li : bands[0])
        if (lines[li].box.y1 > lines[last].box.y1) last = li;
      if (auto names = stacked_names(last, bands[0], lines, words, cols)) {
        t.headings = names;
        t.box.y0 = c.ys[0];
      }
      for (size_t li : bands[0]) line_used[li] = true;
    } else if (first_row_is_data(t, words)) {
      heading_above(t, top, lines, words, cols, line_used);
    }
    out.push_back(std::move(t));
  }

}

}  // namespace vm::pdf::table
