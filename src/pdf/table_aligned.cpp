// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/table_parts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

namespace vm::pdf::table {

// Tables of free lines whose words stand in columns: a run of lines close one below the next,
// each keeping the gaps the lines above it share, the gaps at least a wide blank. Rows are lines;
// a line with nothing in the first column that follows closer than rows usually do carries on
// the row above. Runs that read as prose (long cells), a list (marks in a column of their own) or
// contents (dot leaders) are no tables.
void aligned_tables(const std::vector<Line>& lines, const std::vector<TextWord>& words, std::vector<bool>& line_used,
                    std::vector<FinderTable>& out) {
  // Wider than a space: in fixed pitch a space is as wide as a letter.
  auto blank_for = [&](const Line& l) {
    double blank = std::max(5.0, 0.6 * l.box.height()), pitch = 0;
    bool fixed = true;
    for (size_t w : l.words) {
      fixed = fixed && words[w].mono;
      size_t letters = 0;
      for (unsigned char c : words[w].text) letters += (c & 0xC0) != 0x80;
      if (letters) pitch = std::max(pitch, words[w].box.width() / static_cast<double>(letters));
    }
    return fixed ? std::max(blank, 1.5 * pitch) : blank;
  };
  // A running header or footer ("Bank plc ... Page 2 of 6") parts like a row of few cells, and
  // a table grown from it keeps only the header's own gaps: it is never a row.
  auto running = [&](const Line& l) {
    std::vector<std::string> parts(1);
    const double blank = blank_for(l);
    for (size_t k = 0; k < l.words.size(); ++k) {
      if (k && words[l.words[k]].box.x0 - words[l.words[k - 1]].box.x1 >= blank) parts.emplace_back();
      parts.back() += (parts.back().empty() ? "" : " ") + words[l.words[k]].text;
    }
    return parts.size() <= 3 && std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return marker_line({p}); });
  };
  std::vector<size_t> free;
  std::vector<bool> is_running(lines.size());
  size_t leaders = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    is_running[i] = running(lines[i]);
    if (!line_used[i] && !is_running[i]) free.push_back(i);
    leaders += has_leader(lines[i], words);
  }
  // A contents page lines up its numbers whether or not every line has leaders.
  if (leaders >= 3) return;
  auto is_multi = [&](const Line& l) {
    if (has_leader(l, words)) return false;
    for (size_t k = 1; k < l.words.size(); ++k)
      if (words[l.words[k]].box.x0 - words[l.words[k - 1]].box.x1 >= blank_for(l)) return true;
    return false;
  };
  // A line stands between two free lines when it is used and lies between them.
  auto used_between = [&](size_t a, size_t b) {
    for (size_t i = a + 1; i < b; ++i)
      if (line_used[i]) return true;
    return false;
  };

  size_t k = 0;
  while (k < free.size()) {
    if (!is_multi(lines[free[k]])) {
      ++k;
      continue;
    }
    // Grow a run from this line.
    std::vector<size_t> run{free[k]};
    std::vector<size_t> run_words(lines[free[k]].words);
    double x0 = lines[free[k]].box.x0, x1 = lines[free[k]].box.x1;
    double blank = blank_for(lines[free[k]]);
    auto spans = free_spans(words, run_words, x0, x1, blank);
    // A long cell may run up close to the next column on some row ("... licence M858"): the
    // column's blank, wide on the first line, then keeps a narrow part, and that still parts it.
    // Not in fixed pitch, where a space between words is as wide.
    const bool mono_first = std::all_of(run_words.begin(), run_words.end(), [&](size_t w) { return words[w].mono; });
    const double narrow_blank = mono_first ? blank : std::min(blank, std::max(3.0, 0.4 * lines[free[k]].box.height()));
    size_t next = k + 1;
    for (; next < free.size(); ++next) {
      const Line& l = lines[free[next]];
      const Line& prev = lines[run.back()];
      // Rows may stand a blank line apart (a table set with room between its rows).
      if (used_between(run.back(), free[next]) || l.box.y0 - prev.box.y1 > 1.25 * std::max(l.box.height(), prev.box.height())) break;
      if (has_leader(l, words)) break;
      std::vector<size_t> with = run_words;
      with.insert(with.end(), l.words.begin(), l.words.end());
      double nx0 = std::min(x0, l.box.x0), nx1 = std::max(x1, l.box.x1);
      // Code with its comments in another font is fixed pitch in part: words of letters all of
      // one width say so, a long one or two short ones, as digits and a few letters ("and") are of
      // one width in most fonts.
      size_t mono_names = 0, long_names = 0;
      for (size_t w : l.words) {
        if (!words[w].mono) continue;
        const auto letters = std::count_if(words[w].text.begin(), words[w].text.end(), [](unsigned char c) { return std::isalpha(c); });
        mono_names += letters >= 3, long_names += letters >= 5;
      }
      const bool some_mono = mono_names >= 2 || long_names >= 1;
      // In fixed pitch a cell may fill its column to the brim ("Office" right up to the next
      // column's first letter), leaving no blank at all: the column still parts there while no
      // word crosses its edge and the edge lines up, as spaces between words in fixed pitch line
      // up by chance in two lines, not in three.
      const bool fixed_pitch = mono_first || some_mono;
      auto after = free_spans(words, with, nx0, nx1, fixed_pitch ? 0 : narrow_blank);
      std::erase_if(after, [&](const auto& f) {
        if (f.second - f.first >= blank) return false;
        // The narrow part must also keep the column's edge: words of two lines start where it
        // ends, or end where it starts.
        const auto starts = std::count_if(with.begin(), with.end(), [&](size_t w) { return std::abs(words[w].box.x0 - f.second) <= 1; });
        const auto ends = std::count_if(with.begin(), with.end(), [&](size_t w) { return std::abs(words[w].box.x1 - f.first) <= 1; });
        const long need = fixed_pitch ? 3 : 2;
        const bool edge = starts >= need || ends >= need;
        const double slack = f.second - f.first < 1 ? 0.5 : 0;
        return !edge || std::none_of(spans.begin(), spans.end(),
                                     [&](const auto& g) { return g.first < f.second + slack && g.second > f.first - slack; });
      });
      // A narrow part stands for a column's blank only where nothing wider is left of that blank:
      // beside a wide part it is a space between two words of one cell.
      auto overlaps = [](const auto& p, const auto& q, double slack) { return p.first < q.second + slack && p.second > q.first - slack; };
      std::vector<std::pair<double, double>> wide_after;
      for (const auto& f : after)
        if (f.second - f.first >= blank) wide_after.push_back(f);
      std::erase_if(after, [&](const auto& f) {
        if (f.second - f.first >= blank) return false;
        const double slack = f.second - f.first < 1 ? 0.5 : 0;
        return std::any_of(spans.begin(), spans.end(), [&](const auto& g) {
          return overlaps(g, f, slack) && std::any_of(wide_after.begin(), wide_after.end(), [&](const auto& w) { return overlaps(g, w, 0); });
        });
      });
      // An edge with no blank at it is kept as a sliver a point wide, so that the lines below can
      // keep it.
      for (auto& f : after)
        if (f.second - f.first < 1) {
          const double mid = (f.first + f.second) / 2;
          f = {mid - 0.5, mid + 0.5};
        }
      if (!keeps_columns(spans, after)) break;
      // A single line that reaches past the run on either side is text around the table.
      if (!is_multi(l) && (l.box.x0 < x0 - blank || l.box.x1 > x1 + blank)) break;
      run.push_back(free[next]);
      run_words = std::move(with);
      x0 = nx0, x1 = nx1;
      spans = std::move(after);
    }
    // Lines of one piece at the end of a run are text below it unless they sit inside a column.
    while (run.size() > 1 && !is_multi(lines[run.back()])) {
      const Line& l = lines[run.back()];
      bool inside = false;
      std::vector<double> edges{x0 - 1};
      for (const auto& [a, b] : spans) edges.push_back((a + b) / 2);
      edges.push_back(x1 + 1);
      for (size_t j = 0; j + 1 < edges.size(); ++j) inside = inside || (l.box.x0 >= edges[j] && l.box.x1 <= edges[j + 1] && j > 0);
      if (inside) break;
      run.pop_back();
    }
    k = std::max(next, k + 1);
    // Recompute the columns from the lines kept.
    run_words.clear();
    for (size_t li : run) run_words.insert(run_words.end(), lines[li].words.begin(), lines[li].words.end());
    std::vector<double> cols{x0 - 1};
    auto sides = [&](double x, size_t& left, size_t& right) {
      left = right = 0;
      for (size_t li : run) {
        bool l_side = false, r_side = false;
        for (size_t w : lines[li].words) (words[w].box.x1 <= x ? l_side : r_side) = true;
        left += l_side, right += r_side;
      }
    };
    const auto wide = free_spans(words, run_words, x0, x1, blank);
    std::map<double, std::pair<double, double>> free_of;  // each parting's blank span
    for (const auto& [a, b] : wide) {
      // A column parts only where words stand on both sides on at least two lines.
      double x = (a + b) / 2;
      size_t left, right;
      sides(x, left, right);
      if (left >= 2 && right >= 2) cols.push_back(x), free_of.emplace(x, std::make_pair(a, b));
    }
    // Columns set close together (a date column of just its dates' width) leave a gap little
    // wider than a space, but one that runs down every line: taken where most lines have words
    // on both sides of it, as a space between words in a line never lines up so. Not in text of
    // fixed pitch, whose spaces all line up.
    const bool mono_run = std::all_of(run_words.begin(), run_words.end(), [&](size_t w) { return words[w].mono; });
    // In fixed pitch, where spaces line up, a column parts with no blank only at an edge that
    // most lines set a word to and that no word crosses, and where most lines leave a wide blank:
    // a cell filling its column is the exception. Code lines up its words a space apart.
    if (mono_run && run.size() >= 4) {
      auto blank_lines = [&](double x) {
        size_t both = 0, wide_there = 0;
        for (size_t li : run) {
          double before = -1e9, after = 1e9;
          for (size_t w : lines[li].words) {
            if (words[w].box.x1 <= x + 0.5) before = std::max(before, words[w].box.x1);
            if (words[w].box.x0 >= x - 0.5) after = std::min(after, words[w].box.x0);
          }
          if (before < -1e8 || after > 1e8) continue;
          ++both;
          wide_there += after - before >= blank;
        }
        return wide_there * 2 >= both && wide_there >= 2;
      };
      // The column such an edge opens must hold words on lines that leave a wide blank before
      // it: filled only on the lines that run right up to the edge ("Oat milk 1L" under "Napkins"
      // in a column of items), it is the rest of their cells, a space after a word lining up.
      auto opens_column = [&](double x) {
        double next = x1 + 1;
        for (double c : cols)
          if (c > x + 0.5) next = std::min(next, c);
        size_t filled_wide = 0;
        for (size_t li : run) {
          double before = -1e9, after = 1e9;
          bool in_column = false;
          for (size_t w : lines[li].words) {
            if (words[w].box.x1 <= x + 0.5) before = std::max(before, words[w].box.x1);
            if (words[w].box.x0 >= x - 0.5) after = std::min(after, words[w].box.x0);
            in_column = in_column || (words[w].box.x0 >= x - 0.5 && centre_x(words[w].box) < next);
          }
          filled_wide += in_column && after - before >= blank;
        }
        return filled_wide >= 1;
      };
      for (const auto& [a, b] : free_spans(words, run_words, x0, x1, 0)) {
        if (b - a >= blank || std::any_of(wide.begin(), wide.end(), [&](const auto& w) { return w.first < b && w.second > a; })) continue;
        const double x = (a + b) / 2;
        size_t left, right;
        sides(x, left, right);
        if (left >= 2 && right >= 2 && edge_parts(lines, run, words, a, b) && blank_lines(x) && opens_column(x))
          cols.push_back(x), free_of.emplace(x, std::make_pair(a, b));
      }
      std::sort(cols.begin(), cols.end());
    }
    if (!mono_run && run.size() >= 4) {
      const double narrow = std::max(3.0, 0.4 * lines[run.front()].box.height());
      for (const auto& [a, b] : free_spans(words, run_words, x0, x1, narrow)) {
        if (std::any_of(wide.begin(), wide.end(), [&](const auto& w) { return w.first < b && w.second > a; })) continue;
        double x = (a + b) / 2;
        size_t left, right;
        sides(x, left, right);
        if ((left * 5 >= run.size() * 3 && right * 5 >= run.size() * 3) || (left >= 2 && right >= 2 && edge_parts(lines, run, words, a, b)))
          cols.push_back(x), free_of.emplace(x, std::make_pair(a, b));
      }
      // Figures set flush right just before a column set flush left (a sparse "Share" beside a
      // "Description") may leave no more than a space between them, but then both edges line
      // up: on three lines or more, and on most lines with a word between the parting before
      // and that blank, a figure ends at the blank's left, and on most lines with a word right
      // of it, a word starts at its right. A space between two words of one cell never lines up
      // so on both sides.
      auto flush_both = [&](double a, double b) {
        double before = x0 - 1;
        for (double c : cols)
          if (c < a) before = std::max(before, c);
        size_t ends = 0, starts = 0, on_left = 0, on_right = 0;
        for (size_t li : run) {
          bool e = false, st = false, l = false, r = false;
          for (size_t w : lines[li].words) {
            const Rect& box = words[w].box;
            if (box.x1 <= a + 1 && box.x0 >= before) l = true, e = e || (box.x1 >= a - 1 && figure(words[w].text));
            if (box.x0 >= b - 1) r = true, st = st || box.x0 <= b + 1;
          }
          ends += e, starts += st, on_left += l, on_right += r;
        }
        return ends >= 3 && starts >= 3 && ends * 2 >= on_left && starts * 2 >= on_right;
      };
      // Words that touch there (a heading set flush right against the next one) leave no blank.
      for (auto [a, b] : free_spans(words, run_words, x0, x1, -0.5)) {
        if (b < a) std::swap(a, b);
        if (b - a >= narrow || std::any_of(cols.begin(), cols.end(), [&](double c) { return c > a - 1 && c < b + 1; })) continue;
        if (flush_both(a, b)) cols.push_back((a + b) / 2), free_of.emplace((a + b) / 2, std::make_pair(a, b));
      }
      std::sort(cols.begin(), cols.end());
    }
    // A heading line right above the rows may reach past the middle of a blank its column's
    // figures leave ("Money out" over short amounts): the parting moves within that blank to
    // where the heading's words leave room, so the names fall in their columns.
    {
      const Line& first = lines[run.front()];
      const Line* head = nullptr;
      for (size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (line_used[i] || l.box.y1 > first.box.y0 + 1 || l.box.y1 < first.box.y0 - 1.5 * l.box.height()) continue;
        if (l.box.x1 < x0 || l.box.x0 > x1) continue;
        if (!head || l.box.y1 > head->box.y1) head = &l;
      }
      for (size_t j = 1; head && j < cols.size(); ++j) {
        auto it = free_of.find(cols[j]);
        if (it == free_of.end()) continue;
        const auto [a, b] = it->second;
        std::vector<std::pair<double, double>> taken;
        for (size_t w : head->words)
          if (words[w].box.x1 > a && words[w].box.x0 < b) taken.emplace_back(std::max(a, words[w].box.x0), std::min(b, words[w].box.x1));
        if (std::none_of(taken.begin(), taken.end(), [&](const auto& t) { return t.first <= cols[j] && t.second >= cols[j]; })) continue;
        std::sort(taken.begin(), taken.end());
        double from = a, best = 0, at = cols[j];
        taken.emplace_back(b, b);
        for (const auto& [c, d] : taken) {
          if (c - from > best) best = c - from, at = (from + c) / 2;
          from = std::max(from, d);
        }
        if (best >= 1) cols[j] = at;
      }
    }
    cols.push_back(x1 + 1);
    const size_t nc = cols.size() - 1;
    if (nc < 2) continue;
    auto column_of = [&](size_t w) {
      size_t j = 0;
      while (j + 1 < nc && centre_x(words[w].box) >= cols[j + 1]) ++j;
      return j;
    };
    // The rest of a row broken over the page: lines at the top of the page (nothing above them
    // but a running header) right over rows of figures, set close, each word inside one column
    // after the first, naming fewer than half the columns. A heading line names most columns.
    size_t rest = 0;
    if (std::any_of(lines[run.front()].words.begin(), lines[run.front()].words.end(), [&](size_t w) { return figure(words[w].text); })) {
      std::vector<size_t> above;
      for (size_t i = run.front(); i-- > 0;) {
        const Line& l = lines[i];
        const Line& below = lines[above.empty() ? run.front() : above.back()];
        if (line_used[i] || is_running[i] || has_leader(l, words) || below.box.y0 - l.box.y1 > 1.25 * std::max(l.box.height(), below.box.height()))
          break;
        std::set<size_t> named;
        bool inside = true;
        for (size_t w : l.words) {
          const size_t j = column_of(w);
          named.insert(j);
          inside = inside && j > 0 && words[w].box.x0 >= cols[j] - 1 && words[w].box.x1 <= cols[j + 1] + 1 && !figure(words[w].text);
        }
        if (!inside || named.size() * 2 >= nc) break;
        above.push_back(i);
      }
      bool top = !above.empty();
      for (size_t i = 0; top && i < above.back(); ++i) top = is_running[i];
      if (top) {
        rest = above.size();
        run.insert(run.begin(), above.rbegin(), above.rend());
        for (size_t li : above) run_words.insert(run_words.end(), lines[li].words.begin(), lines[li].words.end());
      }
    }
    // Rows: a line that carries on the one above joins its row.
    std::vector<double> gaps_between;
    for (size_t r = 1; r < run.size(); ++r) gaps_between.push_back(lines[run[r]].box.y0 - lines[run[r - 1]].box.y1);
    const double usual = usual_gap(gaps_between);
    // A whole number in brackets ("(6)", "(4 gang)") is a count in an item's name, which may wrap
    // to a line of its own; an amount in brackets ("(12.00)") starts a row.
    auto row_figure = [](const std::string& text) {
      return figure(text) && !(text.find_first_of("()") != std::string::npos && text.find_first_of(".,") == std::string::npos);
    };
    auto holds_figure = [&](size_t r) {
      return std::any_of(lines[run[r]].words.begin(), lines[run[r]].words.end(), [&](size_t w) { return figure(words[w].text); });
    };
    // Where every line that starts with a key (a date, an item) also holds a figure, a line with
    // neither is the rest of the row above, however evenly the lines are set: text of fixed pitch
    // and some makers leave no smaller gap under a wrapped cell.
    size_t keyed = 0, keyed_figures = 0;
    for (size_t r = 1; r < run.size(); ++r) {
      if (std::none_of(lines[run[r]].words.begin(), lines[run[r]].words.end(), [&](size_t w) { return column_of(w) == 0; })) continue;
      ++keyed;
      keyed_figures += holds_figure(r);
    }
    const bool figure_rows = keyed >= 3 && keyed_figures * 10 >= keyed * 9;
    // A maker wraps a cell's text when the next word would not fit in its column: a line whose
    // every cell starts with a word that could not have stood after the text on the line above
    // in that column (the column as wide as its widest line) is that text wrapping, the key
    // column's too ("Semi-skimmed" over "milk 2L"), however evenly the lines are set. A key set
    // short enough to share the line above ("Travel" under "Hotel") starts a row of its own.
    std::vector<double> col_right(nc, -1e9);
    for (size_t li : run)
      for (size_t w : lines[li].words) col_right[column_of(w)] = std::max(col_right[column_of(w)], words[w].box.x1);
    // Only a column of text wraps: one that holds cells of several words on lines of figures.
    // A column of single words (codes, dates) under which a line starts is a group's label there.
    std::vector<size_t> worded(nc, 0);
    for (size_t r = 0; r < run.size(); ++r) {
      if (!holds_figure(r)) continue;
      std::vector<size_t> per(nc, 0);
      for (size_t w : lines[run[r]].words) ++per[column_of(w)];
      for (size_t j = 0; j < nc; ++j) worded[j] += per[j] >= 2;
    }
    auto wraps = [&](size_t r) {
      if (r == 0) return false;
      const Line& l = lines[run[r]];
      const Line& up = lines[run[r - 1]];
      std::map<size_t, size_t> first;  // column -> this line's first word there
      std::map<size_t, double> up_end;  // column -> where the line above ends its text there
      for (size_t w : l.words)
        if (!first.count(column_of(w)) || words[w].box.x0 < words[first[column_of(w)]].box.x0) first[column_of(w)] = w;
      for (size_t w : up.words) up_end[column_of(w)] = std::max(up_end.count(column_of(w)) ? up_end[column_of(w)] : -1e9, words[w].box.x1);
      const double space = std::max(1.0, 0.25 * l.box.height());
      for (const auto& [j, w] : first) {
        if (!up_end.count(j) || worded[j] < 2) return false;
        size_t letters = 0;
        for (unsigned char c : words[w].text) letters += (c & 0xC0) != 0x80;
        const double pitch = words[w].mono ? words[w].box.width() / static_cast<double>(std::max<size_t>(1, letters)) : space;
        if (up_end[j] + pitch + words[w].box.width() <= col_right[j] - 1) return false;
      }
      return !first.empty();
    };
    std::vector<std::pair<size_t, size_t>> groups;
    for (size_t r = 0; r < run.size(); ++r) {
      if (r < rest || (rest && r == rest)) {
        if (r == 0 || r == rest) groups.emplace_back(r, r);
        else groups.back().second = r;
        continue;
      }
      bool carries = r > 0 && gaps_between[r - 1] < usual - 0.15 * lines[run[r]].box.height();
      const bool keyless = std::none_of(lines[run[r]].words.begin(), lines[run[r]].words.end(), [&](size_t w) { return column_of(w) == 0; });
      if (r > 0 && figure_rows && keyless && !groups.empty() && holds_figure(groups.back().first) &&
          gaps_between[r - 1] < usual + 0.5 * lines[run[r]].box.height())
        carries = true;
      // The rest of a wrapped cell: no figure, and nothing in the first column, unless it is the
      // first column's own text wrapping (a line of that column alone under a row of several).
      std::set<size_t> in, above;
      for (size_t w : lines[run[r]].words) {
        in.insert(column_of(w));
        if (row_figure(words[w].text)) carries = false;
      }
      if (r > 0)
        for (size_t w : lines[run[groups.back().first]].words) above.insert(column_of(w));
      if (in.count(0) && !(in.size() == 1 && above.size() >= 2)) carries = false;
      // Under a row of figures, a line of none whose cells all wrap from the line above.
      if (r > 0 && !groups.empty() && holds_figure(groups.back().first) &&
          std::none_of(lines[run[r]].words.begin(), lines[run[r]].words.end(), [&](size_t w) { return row_figure(words[w].text); }) && wraps(r) &&
          gaps_between[r - 1] < usual + 0.5 * lines[run[r]].box.height())
        carries = true;
      // Under a heading row only short names wrap; a longer text there is the rest of a row
      // broken over the page, set below the heading repeated on the new page.
      if (carries && groups.size() == 1 &&
          std::none_of(lines[run[0]].words.begin(), lines[run[0]].words.end(), [&](size_t w) { return figure(words[w].text); })) {
        std::map<size_t, size_t> per;
        for (size_t w : lines[run[r]].words) ++per[column_of(w)];
        for (const auto& [j, n] : per) carries = carries && n <= 2;
      }
      if (carries && !groups.empty()) groups.back().second = r;
      else groups.emplace_back(r, r);
    }
    // Evidence of a table: enough rows that fill two columns, short cells, no list marks alone,
    // and a column of figures or dates, or rows across three columns or more: two columns of
    // words alone are a page set in two columns, an index, or code with its comments.
    size_t filled_rows = 0, wide_rows = 0, cells = 0, cell_words = 0, marks = 0, firsts = 0, listed = 0;
    std::vector<size_t> filled(nc, 0), numbers(nc, 0), amounts(nc, 0);
    std::vector<std::vector<double>> number_ends(nc);
    // Whole numbers counting up by one down a column, row after row, from the first row: the
    // line numbers of a listing or the items of a numbered list, which make no table of figures.
    std::vector<long> counted(nc, -1);
    std::vector<bool> counting(nc, true);
    for (size_t g = 0; g < groups.size(); ++g) {
      std::vector<std::string> text(nc);
      std::vector<size_t> per(nc, 0);
      std::vector<double> right_end(nc, 0);
      for (size_t r = groups[g].first; r <= groups[g].second; ++r)
        for (size_t w : lines[run[r]].words) {
          size_t j = column_of(w);
          per[j]++;
          text[j] += (text[j].empty() ? "" : " ") + words[w].text;
          right_end[j] = words[w].box.x1;
        }
      size_t in = 0;
      for (size_t j = 0; j < nc; ++j) {
        if (!per[j]) continue;
        ++in, ++cells, cell_words += per[j];
        listed += text[j].back() == ',';
        if (g == 0) continue;  // a heading row names, it holds no figures
        ++filled[j];
        numbers[j] += numeric(text[j]);
        if (counting[j]) {
          const bool whole = text[j].size() <= 6 && text[j].find_first_not_of("0123456789") == std::string::npos;
          const long n = whole ? std::stol(text[j]) : -2;
          counting[j] = whole && (counted[j] < 0 || n == counted[j] + 1);
          counted[j] = n;
        }
        if (!text[j].empty() && text[j].find_first_not_of("0123456789.,-") == std::string::npos &&
            std::any_of(text[j].begin(), text[j].end(), [](char c) { return c >= '0' && c <= '9'; }))
          number_ends[j].push_back(right_end[j]);
        amounts[j] += money(text[j]);
      }
      filled_rows += in >= 2;
      wide_rows += in >= 3;
      if (per[0]) {
        ++firsts;
        marks += per[0] == 1 && list_mark(text[0]);
      }
    }
    // The rest of a row broken over the page is no row of this page's own.
    const bool enough = filled_rows >= 3 || (groups.size() - (rest ? 1 : 0) == 2 && filled_rows == 2 && nc >= 3);
    // Cells that end in a comma are items of a list set across the page, as in an index.
    // Long cells are prose, unless every keyed line or every row holds a figure: a statement with
    // long descriptions.
    // A row of a key alone (a group's label, a total left blank) has no figure and says nothing
    // of prose: only rows of several cells count.
    size_t figure_groups = 0, spread_groups = 0;
    for (size_t g = 1; g < groups.size(); ++g) {
      bool has = false;
      std::set<size_t> in;
      for (size_t r = groups[g].first; r <= groups[g].second; ++r) {
        has = has || holds_figure(r);
        for (size_t w : lines[run[r]].words) in.insert(column_of(w));
      }
      figure_groups += has;
      spread_groups += has || in.size() >= 2;
    }
    const bool rows_of_figures = groups.size() >= 4 && figure_groups * 10 >= spread_groups * 9;
    if (!enough || cells == 0 || (!figure_rows && !rows_of_figures && cell_words > 3 * cells) || listed * 4 >= cells) continue;
    if (nc == 2 && firsts && marks * 2 >= firsts) continue;
    // Lines of code with their comments ("/* ... */", "// ...") line up in columns whatever font
    // the comments are set in: most lines opening a comment make a listing, not a table.
    const auto commented = static_cast<size_t>(std::count_if(run.begin(), run.end(), [&](size_t li) {
      return std::any_of(lines[li].words.begin(), lines[li].words.end(), [&](size_t w) {
        const std::string& t = words[w].text;
        return t.rfind("/*", 0) == 0 || t.rfind("//", 0) == 0;
      });
    }));
    if (commented * 2 >= run.size()) continue;
    // Text of fixed pitch lines up by its spaces whatever it is (code, program output): there
    // only a column of amounts makes a table. A quote or a sign set in another font leaves it so.
    const auto mono_words = static_cast<size_t>(std::count_if(run_words.begin(), run_words.end(), [&](size_t w) { return words[w].mono; }));
    const bool fixed = mono_words * 10 >= run_words.size() * 9;
    bool figures = false;
    for (size_t j = 0; j < nc; ++j) {
      // In fixed pitch, numbers set flush right in a column (most ending at one x) are figures too
      // ("377.8", "1941"): code does not line up its numbers so.
      size_t flush = 0;
      std::sort(number_ends[j].begin(), number_ends[j].end());
      for (size_t a = 0, b = 0; b < number_ends[j].size(); ++b) {
        while (number_ends[j][b] - number_ends[j][a] > 1) ++a;
        flush = std::max(flush, b - a + 1);
      }
      size_t n = fixed ? std::max(amounts[j], flush >= 3 ? flush : 0) : numbers[j];
      const bool numbering = counting[j] && filled[j] >= 3 && filled[j] + 1 >= groups.size();
      figures = figures || (!numbering && n >= 2 && n * 5 >= filled[j] * 3);
    }
    if (!figures && (fixed || !(nc >= 3 && wide_rows * 2 >= groups.size()))) continue;

    FinderTable t;
    const double top = lines[run.front()].box.y0 - 1, bottom = lines[run.back()].box.y1 + 1;
    t.box = {cols.front(), top, cols.back(), bottom};
    for (size_t g = 0; g < groups.size(); ++g) {
      double y0 = g == 0 ? top : (lines[run[groups[g - 1].second]].box.y1 + lines[run[groups[g].first]].box.y0) / 2;
      double y1 = g + 1 == groups.size() ? bottom : (lines[run[groups[g].second]].box.y1 + lines[run[groups[g + 1].first]].box.y0) / 2;
      std::vector<std::optional<Rect>> row;
      for (size_t j = 0; j < nc; ++j) row.emplace_back(Rect{cols[j], y0, cols[j + 1], y1});
      t.rows.push_back(std::move(row));
    }
    for (size_t li : run) line_used[li] = true;
    // A heading line right above rows of figures that it did not part as they do (a short
    // "Date" over a column just as wide as its dates) still names the columns.
    if (first_row_is_data(t, words)) {
      heading_above(t, t.box.y0, lines, words, cols, line_used);
      if (t.headings)
        for (size_t i = 0; i < lines.size(); ++i)
          if (!line_used[i] && centre_y(lines[i].box) > t.box.y0 && centre_y(lines[i].box) < top) line_used[i] = true;
    }
    out.push_back(std::move(t));
  }
}

}  // namespace vm::pdf::table
