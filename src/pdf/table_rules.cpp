// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/table_parts.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

namespace vm::pdf::table {

// Tables of horizontal rules only: statements, invoices, booktabs.

bool same_width(const Ruling& p, const Ruling& q) {
  double overlap = std::min(p.b, q.b) - std::max(p.a, q.a);
  return overlap >= 0.9 * std::max(p.b - p.a, q.b - q.a);
}

// Where cells set close together part: a word processor pads its cells by a few points, so the
// gap between two columns may be narrower than the blank the rows' words leave elsewhere, yet
// no word of any row crosses it and the words of a column start (text) or end (amounts) at one
// x. A span no word covers is a boundary when it is wider than the space between the words of a
// cell and at least three lines have a word starting at its right side or ending at its left
// side; a chance gap inside a column of text has neither.
// Whole numbers set flush right just before a column set flush left ("35 Desk lamp" under "Hours
// Item") leave a single space between them on every line, so no row leaves a wider blank; yet
// both edges line up down the table: on most lines with words on both sides of [l, r] a number
// ends at l and a word starts at r. The numbers must be of several widths (set flush right, not
// merely alike): a day and its month ("03 May") line up so on every line and are one cell.
bool flush_numbers(const std::vector<TextWord>& words, const std::vector<Line>& lines, const std::vector<size_t>& body_lines,
                   double l, double r, double space) {
  auto number = [](const std::string& t) {
    return !t.empty() && (figure(t) || std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }));
  };
  size_t ends = 0, starts = 0, both = 0;
  double lo = 1e9, hi = -1e9;
  for (size_t li : body_lines) {
    const TextWord* last = nullptr;
    const TextWord* first = nullptr;
    for (size_t w : lines[li].words) {
      const TextWord& t = words[w];
      if (t.box.x1 <= l + 1) {
        if (!last || t.box.x1 > last->box.x1) last = &t;
      } else if (t.box.x0 >= r - 1) {
        if (!first || t.box.x0 < first->box.x0) first = &t;
      }
    }
    if (!last || !first) continue;
    ++both;
    if (std::abs(last->box.x1 - l) <= 1 && number(last->text)) {
      ++ends;
      lo = std::min(lo, last->box.x0), hi = std::max(hi, last->box.x0);
    }
    starts += std::abs(first->box.x0 - r) <= 1;
  }
  return ends >= 3 && starts >= 3 && ends * 4 >= both * 3 && starts * 4 >= both * 3 && hi - lo >= space;
}

std::vector<double> aligned_parts(const std::vector<TextWord>& words, const std::vector<Line>& lines,
                                  const std::vector<size_t>& body_lines, const std::vector<size_t>& body_words, double a,
                                  double b, double blank, const std::vector<size_t>& heading) {
  std::vector<double> spaces;
  for (size_t li : body_lines) {
    std::vector<size_t> in = lines[li].words;
    std::sort(in.begin(), in.end(), [&](size_t p, size_t q) { return words[p].box.x0 < words[q].box.x0; });
    for (size_t k = 1; k < in.size(); ++k) {
      double gap = words[in[k]].box.x0 - words[in[k - 1]].box.x1;
      if (gap > 0 && gap < blank) spaces.push_back(gap);
    }
  }
  const double space = usual_gap(spaces);
  if (space <= 0) return {};
  std::vector<double> out;
  // In a monospaced table, one cell may run up to a single space short of the next column, so
  // a span no wider than a space parts columns too when other rows leave a blank there; it must
  // then be lined up on most of the lines with words on both sides of it, and on five at least
  // (a few lines of prose can line up a word by chance), which a chance gap between a cell's
  // words never is. A space as narrow on every line ("3 May") parts words.
  for (const auto& [l, r] : free_spans(words, body_words, a, b, 0.25 * space)) {
    if (r - l >= blank) continue;  // a plain gap, found already
    const bool tight = r - l < 0.8 * space;
    size_t starts = 0, ends = 0, both = 0, wide = 0, close = 0;
    for (size_t li : body_lines) {
      bool s = false, e = false, right = false, near = false;
      double left = -1e9;
      for (size_t w : lines[li].words) {
        s = s || std::abs(words[w].box.x0 - r) <= 1;
        near = near || (words[w].box.x0 >= r - 1 && words[w].box.x0 < r + blank);
        e = e || std::abs(words[w].box.x1 - l) <= 1;
        if (words[w].box.x1 <= l + 0.5) left = std::max(left, words[w].box.x1);
        right = right || words[w].box.x0 >= r - 0.5;
      }
      starts += s;
      close += near;
      ends += e;
      both += left > -1e9 && right;
      wide += left > -1e9 && right && r - left >= blank;
    }
    const bool narrow = r - l < 1.5 * space;
    // The heading row names the columns on either side with its words set to the same edges
    // the rows keep (a count set flush right, a name flush left after it): a column whose
    // cells are always filled leaves no wider blank on any row, yet the heading parts it. A
    // single heading over a space inside a column ("Date" over "03 May") never ends and
    // starts at both of its edges.
    bool named = false;
    for (size_t li : heading) {
      bool ends_at = false, starts_at = false;
      for (size_t w : lines[li].words) {
        ends_at = ends_at || std::abs(words[w].box.x1 - l) <= 1;
        starts_at = starts_at || std::abs(words[w].box.x0 - r) <= 1;
      }
      named = named || (ends_at && starts_at);
    }
    // A spreadsheet packs its cells: a long cell's text may stop a point short of the next
    // column, narrower than a space, and where other cells wrap, many lines hold nothing near
    // the gap at all. The next column's own left edge still parts there: its heading starts at
    // it, a real blank stands before it on some row, and most lines with a word starting close
    // to its right start that word at it (a chance gap inside a column of text has words
    // starting anywhere beside it).
    bool heading_starts = false;
    for (size_t li : heading)
      for (size_t w : lines[li].words) heading_starts = heading_starts || std::abs(words[w].box.x0 - r) <= 1;
    if (heading_starts && wide > 0 && starts >= std::max<size_t>(5, (close + 1) / 2 + 1) && starts * 4 >= close * 3) {
      out.push_back((l + r) / 2);
      continue;
    }
    if (tight) continue;
    if (flush_numbers(words, lines, body_lines, l, r, space)) {
      out.push_back((l + r) / 2);
      continue;
    }
    if (narrow && wide == 0 && !named) continue;
    const size_t needed = narrow ? std::max<size_t>(5, (both + 1) / 2) : 3;
    if (std::max(starts, ends) >= needed) out.push_back((l + r) / 2);
  }
  return out;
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
          // The widest gap so far between rows, or a third of a line where the gaps so far
          // were those of a wrapped cell's lines, set almost touching.
          if (gap > 2.5 * l.height() || (pitch > 0 && gap > 3 * std::max(pitch, 0.3 * l.height()))) break;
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
    // band without figures (its heading row) parts them, also when that heading is the chain's
    // last band: the second table runs on to the next page with no closing rule here.
    // A whole number set under the figures of other rows ("7063" in a column of prices) is an
    // amount too: a heading or a caption names, it never lines up a number with the amounts.
    std::vector<std::pair<double, double>> figure_spans;
    for (const auto& band : bands)
      for (size_t li : band)
        for (size_t w : lines[li].words)
          if (figure(words[w].text)) figure_spans.emplace_back(words[w].box.x0, words[w].box.x1);
    auto amount_like = [&](size_t w) {
      const std::string& t = words[w].text;
      if (figure(t)) return true;
      if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
      const Rect& b = words[w].box;
      return std::any_of(figure_spans.begin(), figure_spans.end(), [&](const auto& f) { return b.x0 < f.second && b.x1 > f.first; });
    };
    auto has_figure = [&](const std::vector<size_t>& band) {
      for (size_t li : band)
        for (size_t w : lines[li].words)
          if (amount_like(w)) return true;
      return false;
    };
    for (size_t k = 1; k + 1 < bands.size(); ++k) {
      if (bands[k].empty() || bands[k].size() > 2 || bands[k + 1].empty() || has_figure(bands[k]) || has_figure(bands[k + 1]) ||
          !has_figure(bands[k - 1]))
        continue;
      chains.push_back({std::vector<double>(c.ys.begin() + static_cast<long>(k) + 1, c.ys.end()), c.a, c.b});
      c.ys.resize(k + 1);
      if (bands[k].size() == 2) {
        // The first table's last row (a "Total" with no amount of its own) under its last rule,
        // and the caption under it: the row stays the first table's.
        std::vector<size_t> in = bands[k];
        std::sort(in.begin(), in.end(), [&](size_t p, size_t q) { return lines[p].box.y0 < lines[q].box.y0; });
        c.ys.push_back((lines[in[0]].box.y1 + lines[in[1]].box.y0) / 2);
        bands[k] = {in[0]};
        bands.resize(k + 1);
      } else {
        bands.resize(k);
      }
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
    // A heading row names its columns; a first band carrying an amount is the first row of a
    // table carried over from the page before, whose headings stayed there.
    if (!banded && bands.size() >= 2 && bands[0].size() <= 3 && !has_figure(bands[0])) {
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
    const std::vector<size_t> heading_lines = first_body == 1 ? bands[0] : std::vector<size_t>{};
    for (double x : aligned_parts(words, lines, body_lines, body_words, c.a, c.b, blank, heading_lines)) parts.push_back(x);
    std::sort(parts.begin(), parts.end());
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
    auto column = [&](size_t w) {
      size_t j = 0;
      while (j + 2 < cols.size() && centre_x(words[w].box) >= cols[j + 1]) ++j;
      return j;
    };
    auto columns_of = [&](size_t li) {
      std::set<size_t> in;
      for (size_t w : lines[li].words) in.insert(column(w));
      return in;
    };
    // The body's lines top down, each with the band between rules it stands in.
    std::vector<size_t> sorted;
    std::vector<size_t> band_of;
    for (size_t k = first_body; k < bands.size(); ++k) {
      std::vector<size_t> in = bands[k];
      std::sort(in.begin(), in.end(), [&](size_t p, size_t q) { return lines[p].box.y0 < lines[q].box.y0; });
      for (size_t li : in) sorted.push_back(li), band_of.push_back(k);
    }
    // Rules between the rows when the body has three bands or more; a rule above and below a
    // block of rows (booktabs, a ruled frame) parts headings from the body, not rows.
    size_t body_bands = 0;
    for (size_t k = first_body; k < bands.size(); ++k) body_bands += !bands[k].empty();
    // Rows under a cell that spans them have rules that stop short of it, too short to be the
    // chain's; such a row still stands as far from the line above as rows across a rule do,
    // where a wrapped cell's next line follows closely.
    std::vector<double> across;
    for (size_t k = 1; k < sorted.size(); ++k)
      if (band_of[k] != band_of[k - 1]) across.push_back(lines[sorted[k]].box.y0 - lines[sorted[k - 1]].box.y1);
    const double apart = usual_gap(across);
    // A band of rows set at their usual pitch with figures on each (a booktabs body, a group
    // under a rule) is no row: a row's wrapped cells carry its figures on one line only.
    size_t crowded = 0;
    for (size_t k = 0, run = 0; k < sorted.size(); ++k) {
      const bool new_band = k == 0 || band_of[k] != band_of[k - 1];
      if (new_band) run = 0;
      const bool figures = std::any_of(lines[sorted[k]].words.begin(), lines[sorted[k]].words.end(),
                                       [&](size_t w) { return figure(words[w].text); });
      if (!figures) continue;
      const bool close = !new_band && lines[sorted[k]].box.y0 - lines[sorted[k - 1]].box.y1 < 0.6 * apart;
      run = close || run == 0 ? run + 1 : 1;
      if (run == 3) ++crowded;
    }
    // Rows whose cells have sizes of their own (a spanning cell reaches over the rows below it);
    // the rows of `spans` are cut across every column.
    std::vector<std::vector<std::optional<Rect>>> drawn;
    if (banded || (body_bands >= 3 && crowded * 4 <= body_bands)) {
      // Each band between rules is a row, cut again where the words of some column stand as far
      // apart as rows across a rule do: the rows beside a cell that spans them. A column whose
      // words run on across such a cut (the spanning cell's own lines) keeps one cell over the
      // rows it spans, so its text stays whole in the first of them.
      const double apart_enough = 0.6 * apart;
      for (size_t k = first_body; k + 1 < c.ys.size(); ++k) {
        if (bands[k].empty()) continue;
        std::vector<size_t> ws;
        for (size_t li : bands[k]) ws.insert(ws.end(), lines[li].words.begin(), lines[li].words.end());
        std::vector<size_t> col_of(ws.size());
        for (size_t i = 0; i < ws.size(); ++i) col_of[i] = column(ws[i]);
        // The lowest bottom above `y` and the highest top below it of column j's words, and
        // whether a word of it crosses `y`.
        struct Around {
          double above = -1e9, below = 1e9;
          bool crossed = false;
        };
        auto around = [&](size_t j, double y) {
          Around r;
          for (size_t i = 0; i < ws.size(); ++i) {
            if (col_of[i] != j) continue;
            const Rect& box = words[ws[i]].box;
            if (box.y1 <= y) r.above = std::max(r.above, box.y1);
            else if (box.y0 >= y) r.below = std::min(r.below, box.y0);
            else r.crossed = true;
          }
          return r;
        };
        std::vector<double> cuts;
        const bool band_figures = has_figure(bands[k]);
        if (apart > 0) {
          std::vector<double> tops;
          for (size_t i = 0; i < ws.size(); ++i) {
            const Rect& box = words[ws[i]].box;
            double above = -1e9;
            for (size_t m = 0; m < ws.size(); ++m)
              if (col_of[m] == col_of[i] && words[ws[m]].box.y1 <= box.y0 + 0.5) above = std::max(above, words[ws[m]].box.y1);
            if (above > -1e9 && box.y0 - above >= apart_enough) tops.push_back((box.y0 + above) / 2);
          }
          std::sort(tops.begin(), tops.end());
          for (double y : tops) {
            if (!cuts.empty() && y - cuts.back() < apart_enough) continue;
            // A cut that every column runs on across parts nothing.
            bool parts = false;
            for (size_t j = 0; j + 1 < cols.size() && !parts; ++j) {
              Around r = around(j, y);
              parts = !r.crossed && r.above > -1e9 && r.below < 1e9 && r.below - r.above >= apart_enough;
            }
            // Set at the pitch of a tight rule, a wrapped cell's next line stands as far below
            // as the next row would: in a band that carries figures, only a line with figures of
            // its own starts a row beside a spanning cell, as a row's wrapped text never does.
            if (parts && band_figures) {
              // The words that start right under the cut, whichever line they were read in.
              double first = 1e9;
              for (size_t w : ws)
                if (words[w].box.y0 >= y - 0.5) first = std::min(first, words[w].box.y0);
              parts = std::any_of(ws.begin(), ws.end(), [&](size_t w) {
                const Rect& b = words[w].box;
                return b.y0 >= y - 0.5 && b.y0 < first + 0.5 * b.height() && amount_like(w);
              });
            }
            if (parts) cuts.push_back(y);
          }
        }
        // A line that gives the key column a new value and fills as many columns as the band's
        // first line starts a row of its own, and no cell above runs on over the columns it
        // fills: a group of rows under one rule, set at the lines' pitch (a wrapped cell's next
        // line leaves the key empty or fills fewer columns).
        std::map<double, std::set<size_t>> keyed;
        {
          std::vector<size_t> in = bands[k];
          std::sort(in.begin(), in.end(), [&](size_t p, size_t q) { return lines[p].box.y0 < lines[q].box.y0; });
          const size_t wide = in.empty() ? 0 : columns_of(in.front()).size();
          for (size_t m = 1; m < in.size() && wide >= 2; ++m) {
            auto filled = columns_of(in[m]);
            if (!filled.count(0) || filled.size() < wide) continue;
            const double y = (lines[in[m - 1]].box.y1 + lines[in[m]].box.y0) / 2;
            auto near = std::find_if(cuts.begin(), cuts.end(), [&](double c) { return std::fabs(c - y) < 1; });
            keyed[near == cuts.end() ? y : *near] = std::move(filled);
            if (near == cuts.end()) cuts.push_back(y);
          }
          std::sort(cuts.begin(), cuts.end());
        }
        std::vector<double> edges{c.ys[k]};
        edges.insert(edges.end(), cuts.begin(), cuts.end());
        edges.push_back(c.ys[k + 1]);
        // The short rule drawn between two rows beside a spanning cell stops at that cell: a
        // column it leaves open holds one cell over both rows, wherever its text was set in it
        // (tbl centres a spanning cell's text, so it may stand beside a later row only).
        auto left_open = [&](size_t j, double y) {
          const double mid = (cols[j] + cols[j + 1]) / 2;
          for (const Ruling& h : rulings.horizontal) {
            if (std::fabs(h.at - y) > 0.5 * apart || h.a < c.a - 3 || h.b > c.b + 3 || same_width(h, {h.at, c.a, c.b})) continue;
            if (mid < h.a || mid > h.b) return true;
          }
          return false;
        };
        const size_t first_row = drawn.size();
        for (size_t r = 0; r + 1 < edges.size(); ++r) {
          std::vector<std::optional<Rect>> row;
          for (size_t j = 0; j + 1 < cols.size(); ++j) {
            bool runs_on = false;
            if (r > 0) {
              Around at = around(j, edges[r]);
              // Lines set tight may overlap the cut between them; a line that starts a row by its
              // key still starts each cell it fills.
              auto key = keyed.find(edges[r]);
              runs_on = (key == keyed.end() || !key->second.count(j)) &&
                        (at.crossed || (at.above > -1e9 && at.below < edges[r + 1] && at.below - at.above < apart_enough));
              runs_on = runs_on || left_open(j, edges[r]);
            }
            if (runs_on) {
              // The cell above in this column reaches down over this row.
              for (size_t up = drawn.size(); up-- > first_row;)
                if (drawn[up][j]) {
                  drawn[up][j]->y1 = edges[r + 1];
                  break;
                }
              row.emplace_back(std::nullopt);
            } else {
              row.emplace_back(Rect{cols[j], edges[r], cols[j + 1], edges[r + 1]});
            }
          }
          drawn.push_back(std::move(row));
        }
      }
    } else {
      // A wrapped cell's second line: nothing in the first column, no figure, and closer to the
      // line above than rows usually are to each other. A rule always starts a row.
      std::vector<double> gaps_between;
      for (size_t k = 1; k < sorted.size(); ++k) gaps_between.push_back(lines[sorted[k]].box.y0 - lines[sorted[k - 1]].box.y1);
      const double usual = usual_gap(gaps_between);
      // Where most rows wrap, the usual gap is the one between a cell's own lines, and rows
      // stand apart by their padding on top of it: the gaps then fall in two groups, and a gap
      // nearer the tightest one than the rows' own is a wrapped cell's next line.
      double tight = usual;
      if (!gaps_between.empty()) {
        const double least = *std::min_element(gaps_between.begin(), gaps_between.end());
        double height = 0;
        for (size_t li : sorted) height += lines[li].box.height();
        height /= static_cast<double>(sorted.size());
        std::vector<double> apart_gaps;
        for (double g : gaps_between)
          if (g > least + 0.2 * height) apart_gaps.push_back(g);
        // Lines set closer than their boxes' height have gaps below zero: "well under the usual
        // gap" then lies further below zero, never above it.
        const double well_under = usual - 0.3 * std::fabs(usual);
        if (!apart_gaps.empty()) tight = std::max(well_under, (least + usual_gap(apart_gaps)) / 2);
        else tight = well_under;
      }
      std::vector<std::pair<size_t, size_t>> groups;  // first and last line of each row
      // A figure in a column where the line above has words that are no figure goes on that
      // cell's text ("Free range" over "eggs (6)"); one under a figure is a row's own.
      auto cell_figure = [&](size_t k, size_t w) {
        if (!figure(words[w].text)) return false;
        const size_t j = column(w);
        for (size_t v : lines[sorted[k - 1]].words)
          if (column(v) == j && !figure(words[v].text)) return false;
        return true;
      };
      // How wide the text of each column runs on its widest line: a cell wraps where its next
      // word would pass that.
      std::vector<double> reach(cols.size() - 1, 0);
      auto extent = [&](size_t li, size_t j) {
        std::pair<double, double> e{1e9, -1e9};
        for (size_t w : lines[li].words)
          if (column(w) == j) e.first = std::min(e.first, words[w].box.x0), e.second = std::max(e.second, words[w].box.x1);
        return e;
      };
      // A column whose cells are one word on every line (codes, times, figures) holds no text
      // that wraps: a word under its key is a label of its own ("Travel" under "D296").
      std::vector<bool> runs_in_words(cols.size() - 1, false);
      for (size_t li : sorted)
        for (size_t j = 0; j + 1 < cols.size(); ++j) {
          const auto [x0, x1] = extent(li, j);
          if (x1 > x0) reach[j] = std::max(reach[j], x1 - x0);
          size_t n = 0;
          for (size_t w : lines[li].words) n += column(w) == j;
          if (n >= 2) runs_in_words[j] = true;
        }
      // Where rows stand at the pitch of a cell's own lines (LaTeX's p columns, a paragraph in a
      // cell), the gap tells nothing: a line is a wrapped cell's next one when each column it
      // fills was filled on the line just above with text that its first word there would have
      // carried past the column's width. A new row's short key ("Napkins" under "Riverside")
      // would have fitted beside the key above, so it was never wrapped there.
      auto wrapped = [&](size_t k) {
        const std::set<size_t> in = columns_of(sorted[k]);
        if (in.empty()) return false;
        for (size_t j : in) {
          const auto [u0, u1] = extent(sorted[k - 1], j);
          if (u1 <= u0 || !runs_in_words[j]) return false;
          const Rect* first = nullptr;
          for (size_t w : lines[sorted[k]].words)
            if (column(w) == j && (!first || words[w].box.x0 < first->x0)) first = &words[w].box;
          const double space = 0.25 * first->height();
          if ((u1 - u0) + space + first->width() <= reach[j] + 0.5) return false;
        }
        return true;
      };
      const double line_height = [&] {
        double h = 0;
        for (size_t li : sorted) h += lines[li].box.height();
        return sorted.empty() ? 0 : h / static_cast<double>(sorted.size());
      }();
      auto carries_on = [&](size_t k) {
        if (k == 0 || band_of[k] != band_of[k - 1]) return false;
        for (size_t w : lines[sorted[k]].words)
          if (cell_figure(k, w)) return false;
        if (gaps_between[k - 1] >= tight) return gaps_between[k - 1] <= usual + 0.25 * line_height && wrapped(k);
        std::set<size_t> in = columns_of(sorted[k]);
        // Set close, a line that fills the key column and others too is a row of its own unless
        // each of those cells is plainly wrapped from the line above ("Blue pens" over "(10)").
        return !in.count(0) || (in.size() == 1 && columns_of(sorted[groups.back().first]).size() >= 2) || wrapped(k);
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
    for (auto& row : drawn) t.rows.push_back(std::move(row));
    for (const auto& [y0, y1] : spans) {
      std::vector<std::optional<Rect>> row;
      for (size_t j = 0; j + 1 < cols.size(); ++j) row.emplace_back(Rect{cols[j], y0, cols[j + 1], y1});
      t.rows.push_back(std::move(row));
    }
    for (size_t li : body_lines) line_used[li] = true;
    // A totals line set just under the last rule (LaTeX's \hline before "Total" but none after)
    // is the table's last row: its words each stand in one column and it carries an amount
    // under the amounts of the rows. A caption or text below has no amount so placed.
    if (!open_ended && !t.rows.empty()) {
      size_t below = lines.size();
      for (size_t i = 0; i < lines.size(); ++i) {
        const Rect& l = lines[i].box;
        if (line_used[i] || l.y0 < bottom - 1 || l.y0 > bottom + 0.5 * l.height() || l.x1 < c.a || l.x0 > c.b) continue;
        if (below == lines.size() || l.y0 < lines[below].box.y0) below = i;
      }
      if (below < lines.size()) {
        const Line& l = lines[below];
        const bool amount = std::any_of(l.words.begin(), l.words.end(), [&](size_t w) {
          if (!figure(words[w].text)) return false;
          const Rect& b = words[w].box;
          return std::any_of(figure_spans.begin(), figure_spans.end(), [&](const auto& f) { return b.x0 < f.second && b.x1 > f.first; });
        });
        // A line between the rules of another table (the rest of a row under a cell spanning
        // rows, whose short rules chain apart) is that table's.
        const bool ruled_elsewhere = std::any_of(chains.begin(), chains.end(), [&](const Chain& o) {
          return &o != &chains[ci] && o.ys.size() >= 2 && centre_y(l.box) > o.ys.front() && centre_y(l.box) < o.ys.back() &&
                 centre_x(l.box) > o.a && centre_x(l.box) < o.b;
        });
        if (amount && !ruled_elsewhere && l.box.x0 >= c.a - 3 && l.box.x1 <= c.b + 3 && heading_names(l, words, cols)) {
          std::vector<std::optional<Rect>> row;
          for (size_t j = 0; j + 1 < cols.size(); ++j) row.emplace_back(Rect{cols[j], bottom, cols[j + 1], l.box.y1 + 1});
          t.rows.push_back(std::move(row));
          t.box.y1 = l.box.y1 + 1;
          line_used[below] = true;
        }
      }
    }
    // Rules set under each row leave a page's first row above the first rule (the rest of a
    // table carried over): a line just above it, inside the table's width, whose words each
    // stand in one column and that holds an amount under the rows' amounts is that row. A
    // heading row names the columns and never holds an amount.
    if (first_body == 0 && !open_ended && !t.rows.empty()) {
      size_t above = lines.size();
      for (size_t i = 0; i < lines.size(); ++i) {
        const Rect& l = lines[i].box;
        if (line_used[i] || l.y1 > top + 1 || l.y1 < top - 0.5 * l.height() || centre_y(l) >= top || l.x1 < c.a || l.x0 > c.b) continue;
        if (above == lines.size() || l.y1 > lines[above].box.y1) above = i;
      }
      auto holds_amount = [&](const Line& l) {
        return std::any_of(l.words.begin(), l.words.end(), [&](size_t w) {
          if (!figure(words[w].text)) return false;
          const Rect& b = words[w].box;
          return std::any_of(figure_spans.begin(), figure_spans.end(), [&](const auto& f) { return b.x0 < f.second && b.x1 > f.first; });
        });
      };
      auto fits = [&](const Line& l) { return l.box.x0 >= c.a - 3 && l.box.x1 <= c.b + 3 && heading_names(l, words, cols); };
      if (above < lines.size()) {
        // That row may have wrapped cells: its lines stand almost touching (their boxes may
        // overlap a little), set tighter than any row stands from the next, and a row's amounts
        // sit on its first line, so a group of such lines topped by one with an amount is the
        // row. A heading line over the rows never holds an amount, so it ends the group.
        std::vector<size_t> group{above};
        if (!holds_amount(lines[above]) && fits(lines[above])) {
          for (;;) {
            const Rect& low = lines[group.back()].box;
            size_t next = lines.size();
            for (size_t i = 0; i < lines.size(); ++i) {
              const Rect& l = lines[i].box;
              if (line_used[i] || centre_y(l) >= low.y0 || l.y1 > low.y0 + 0.3 * low.height() || l.y1 < low.y0 - 0.5 * low.height() ||
                  l.x1 < c.a || l.x0 > c.b)
                continue;
              if (next == lines.size() || l.y1 > lines[next].box.y1) next = i;
            }
            if (next == lines.size() || group.size() >= 8) break;
            // The row's first line may hold a key wider than the body's first column ("Printer
            // paper A4" over "Washing up"), the columns having been read from the rows below:
            // its amounts still stand in their columns.
            const Line& n = lines[next];
            const bool first = holds_amount(n) && n.box.x0 >= c.a - 3 && n.box.x1 <= c.b + 3 &&
                               std::all_of(n.words.begin(), n.words.end(), [&](size_t w) {
                                 if (!figure(words[w].text)) return true;
                                 const size_t j = column(w);
                                 return words[w].box.x0 >= cols[j] - 1 && words[w].box.x1 <= cols[j + 1] + 1;
                               });
            if (!fits(n) && !first) break;
            group.push_back(next);
            if (holds_amount(n)) break;
          }
          if (!holds_amount(lines[group.back()])) group = {above};
        }
        const Line& l = lines[group.back()];
        if (holds_amount(l) && (fits(l) || group.size() >= 2) &&
            std::all_of(group.begin(), group.end() - 1, [&](size_t i) { return fits(lines[i]); })) {
          std::vector<std::optional<Rect>> row;
          for (size_t j = 0; j + 1 < cols.size(); ++j) row.emplace_back(Rect{cols[j], l.box.y0 - 1, cols[j + 1], top});
          t.rows.insert(t.rows.begin(), std::move(row));
          t.box.y0 = l.box.y0 - 1;
          for (size_t i : group) line_used[i] = true;
        }
      }
    }
    if (first_body == 1 && !bands[0].empty()) {
      size_t last = bands[0].front();
      for (size_t li : bands[0])
        if (lines[li].box.y1 > lines[last].box.y1) last = li;
      // Between the rules above and below the headings every line names columns, however far
      // apart the lines of a heading wrapped over two ("Money" over "out") are set: the names
      // are read top down when each line's words stand in the columns.
      std::vector<size_t> in = bands[0];
      std::sort(in.begin(), in.end(), [&](size_t p, size_t q) { return lines[p].box.y0 < lines[q].box.y0; });
      std::optional<std::vector<std::string>> names(std::vector<std::string>(cols.size() - 1));
      for (size_t li : in) {
        auto one = heading_names(lines[li], words, cols);
        if (!one) {
          names.reset();
          break;
        }
        for (size_t j = 0; j < one->size(); ++j)
          if (!(*one)[j].empty()) (*names)[j] += ((*names)[j].empty() ? "" : " ") + (*one)[j];
      }
      if (!names) names = stacked_names(last, bands[0], lines, words, cols);
      if (names) {
        t.headings = names;
        t.box.y0 = c.ys[0];
      }
      for (size_t li : bands[0]) line_used[li] = true;
    } else if (first_row_is_data(t, words)) {
      heading_above(t, t.box.y0, lines, words, cols, line_used);
    }
    out.push_back(std::move(t));
  }

}

}  // namespace vm::pdf::table
