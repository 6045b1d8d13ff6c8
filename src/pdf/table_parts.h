// SPDX-License-Identifier: AGPL-3.0-or-later
// The parts of the table finder, one concept a file: the rulings a page draws (table_rulings),
// the words' grid of lines and blanks (table_words), headings and the columns they anchor
// (table_columns), grids of crossing rules (table_grid), tables of horizontal rules only
// (table_rules), tables of aligned words (table_aligned). table_finder puts them together.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pdf/table_finder.h"

namespace vm::pdf::table {

constexpr double kSnap = 3;      // parallel rulings this close are one
constexpr double kJoin = 3;      // collinear rulings across a gap this wide are one
constexpr double kShortest = 3;  // shorter segments are no rulings
constexpr double kThin = 2;      // a filled rectangle thinner than this is a line
constexpr double kTouch = 2;     // how far a ruling may stop short of a crossing

// ---- rulings ----

// Parallel rulings snapped to one coordinate, collinear ones joined, short ones dropped.
std::vector<Ruling> tidy(std::vector<Ruling> in);
// Frames a page break cuts open made whole again: the sides of a frame that runs on over the
// page, and the outline a sheet printed over several pages draws only where its range ends.
// Takes tidied rulings and gives them back tidied.
void close_frames(Rulings& r);
// Filled boxes of one height side by side (a row shaded cell by cell) made one band each, in
// order of y; `parts` gets each band's boxes.
std::vector<Rect> bands(const std::vector<Rect>& boxes, std::vector<std::vector<size_t>>* parts = nullptr);
// The bands that stack into one table's shaded rows, each stack in order of y.
std::vector<std::vector<size_t>> stacks(const std::vector<Rect>& bands);

// ---- the words' grid ----

struct Line {
  Rect box;
  std::vector<size_t> words;
};

std::vector<Line> visual_lines(const std::vector<TextWord>& words);
inline double centre_x(const Rect& r) { return (r.x0 + r.x1) / 2; }
inline double centre_y(const Rect& r) { return (r.y0 + r.y1) / 2; }
// The gap lines of a table usually leave between them (the median), 0 when there is none: a gap
// well under it marks a wrapped cell's next line rather than a new row.
inline double usual_gap(std::vector<double> gaps) {
  if (gaps.empty()) return 0;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
  return gaps[gaps.size() / 2];
}
// The x positions where columns part: the middles of the gaps at least `blank` wide that no
// word (between x0 and x1) crosses.
std::vector<double> gaps(const std::vector<TextWord>& words, const std::vector<size_t>& which, double x0, double x1, double blank);
double blank_of(const std::vector<TextWord>& words, const std::vector<size_t>& which);
// Spans of x that no word of `which` covers, at least `blank` wide, inside [x0, x1].
std::vector<std::pair<double, double>> free_spans(const std::vector<TextWord>& words, const std::vector<size_t>& which,
                                                  double x0, double x1, double blank);
// Whether every span of `before` keeps some part in `after`: a new line took no column away.
bool keeps_columns(const std::vector<std::pair<double, double>>& before, const std::vector<std::pair<double, double>>& after);
bool figure(const std::string& text);
bool numeric(const std::string& cell);
bool money(const std::string& cell);
bool leader(const std::string& word);
bool has_leader(const Line& l, const std::vector<TextWord>& words);
bool list_mark(const std::string& cell);

// ---- headings and the columns they anchor ----

std::optional<std::vector<std::string>> heading_names(const Line& line, const std::vector<TextWord>& words,
                                                      const std::vector<double>& cols);
bool first_row_is_data(const FinderTable& t, const std::vector<TextWord>& words);
std::optional<std::vector<std::string>> stacked_names(size_t last, const std::vector<size_t>& above, const std::vector<Line>& lines,
                                                      const std::vector<TextWord>& words, const std::vector<double>& cols,
                                                      double* top = nullptr);
// Whether a blank from a to b that no word of `run`'s lines crosses parts two columns by the
// words' edges: many lines start a word right at b (a column set flush left) or end one right at
// a (figures set flush right). Tells a narrow gap between columns from a space between words.
bool edge_parts(const std::vector<Line>& lines, const std::vector<size_t>& run, const std::vector<TextWord>& words, double a,
                double b);
void heading_above(FinderTable& t, double top, const std::vector<Line>& lines, const std::vector<TextWord>& words,
                   const std::vector<double>& cols, const std::vector<bool>& used);

// ---- tables drawn with rules ----

struct Grid {
  std::vector<size_t> h, v;  // indexes of the rulings
  std::vector<size_t> shaded;  // or indexes of the shading bands of a table whose rows are shaded
};
// `lines`, when given, part shaded rows that a line of the page runs between.
std::vector<Grid> grids(const Rulings& r, const std::vector<Line>& lines = {});
std::optional<FinderTable> grid_table(const Grid& g, const Rulings& r, const std::vector<TextWord>& words, const std::vector<Line>& lines,
                                      std::vector<size_t>& inside);
// Where the rows part in a frame drawn with no rule between them (a ruling's y each).
std::vector<double> frame_rows(const Grid& g, const Rulings& r, const std::vector<TextWord>& words, const std::vector<Line>& lines);
// Tables of horizontal rules only (rules under rows, booktabs, rules above and below), from
// the rulings no grid took.
void rule_tables(const Rulings& rulings, const std::vector<bool>& h_used, const std::vector<Line>& lines,
                 const std::vector<TextWord>& words, std::vector<bool>& line_used, std::vector<FinderTable>& out);

// ---- tables of aligned words ----

void aligned_tables(const std::vector<Line>& lines, const std::vector<TextWord>& words, std::vector<bool>& line_used,
                    std::vector<FinderTable>& out);

// ---- what every table keeps ----

// Each word inside a table's area read in one of its cells (or its heading row).
void keep_whole(std::vector<FinderTable>& tables, const std::vector<TextWord>& words);

}  // namespace vm::pdf::table
