#include "pdf/table_finder.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

namespace vm::pdf {

namespace {

constexpr double kSnap = 3;      // parallel rulings this close are one
constexpr double kJoin = 3;      // collinear rulings across a gap this wide are one
constexpr double kShortest = 3;  // shorter segments are no rulings
constexpr double kThin = 2;      // a filled rectangle thinner than this is a line
constexpr double kTouch = 2;     // how far a ruling may stop short of a crossing

// ---- the rulings device: plain C data only, since MuPDF calls it inside its fz_try frames ----

struct Seg {
  float x0, y0, x1, y1;
};

struct RuleDevice {
  fz_device super;
  fz_device* text;  // where the page's text goes on to, when it is read in the same run
  Seg* segs;
  int count, room;
  fz_rect page;
  // The current path walk.
  fz_matrix ctm;
  int filling;
  fz_point start, at;
  fz_rect sub;      // bounding box of the current subpath
  int sub_lines;    // straight axis-parallel pieces of the current subpath
  int sub_bent;     // pieces that are neither
};

void add_seg(fz_context* ctx, RuleDevice* d, float x0, float y0, float x1, float y1) {
  if (d->count == d->room) {
    int room = d->room ? d->room * 2 : 256;
    d->segs = static_cast<Seg*>(fz_realloc(ctx, d->segs, sizeof(Seg) * static_cast<size_t>(room)));
    d->room = room;
  }
  d->segs[d->count++] = {x0, y0, x1, y1};
}

void piece(fz_context* ctx, RuleDevice* d, fz_point a, fz_point b) {
  bool axis = std::fabs(a.x - b.x) < 0.5f || std::fabs(a.y - b.y) < 0.5f;
  if (d->filling) {
    if (axis) d->sub_lines++;
    else d->sub_bent++;
    d->sub = fz_include_point_in_rect(d->sub, b);
    return;
  }
  if (axis) add_seg(ctx, d, a.x, a.y, b.x, b.y);
}

void end_sub(fz_context* ctx, RuleDevice* d) {
  if (!d->filling) return;
  fz_rect r = d->sub;
  bool box = d->sub_bent == 0 && d->sub_lines >= 3 && !fz_is_empty_rect(r);
  d->sub_lines = d->sub_bent = 0;
  d->sub = fz_empty_rect;
  if (!box) return;
  float w = r.x1 - r.x0, h = r.y1 - r.y0;
  float page_area = (d->page.x1 - d->page.x0) * (d->page.y1 - d->page.y0);
  if (w * h > 0.5f * page_area) return;  // a page background is no table
  if (h < kThin) {
    add_seg(ctx, d, r.x0, (r.y0 + r.y1) / 2, r.x1, (r.y0 + r.y1) / 2);
  } else if (w < kThin) {
    add_seg(ctx, d, (r.x0 + r.x1) / 2, r.y0, (r.x0 + r.x1) / 2, r.y1);
  } else {
    add_seg(ctx, d, r.x0, r.y0, r.x1, r.y0);
    add_seg(ctx, d, r.x0, r.y1, r.x1, r.y1);
    add_seg(ctx, d, r.x0, r.y0, r.x0, r.y1);
    add_seg(ctx, d, r.x1, r.y0, r.x1, r.y1);
  }
}

void w_moveto(fz_context* ctx, void* arg, float x, float y) {
  auto* d = static_cast<RuleDevice*>(arg);
  end_sub(ctx, d);
  d->start = d->at = fz_transform_point_xy(x, y, d->ctm);
  d->sub = fz_include_point_in_rect(fz_empty_rect, d->at);
}

void w_lineto(fz_context* ctx, void* arg, float x, float y) {
  auto* d = static_cast<RuleDevice*>(arg);
  fz_point p = fz_transform_point_xy(x, y, d->ctm);
  piece(ctx, d, d->at, p);
  d->at = p;
}

void w_curveto(fz_context*, void* arg, float, float, float, float, float x3, float y3) {
  auto* d = static_cast<RuleDevice*>(arg);
  d->at = fz_transform_point_xy(x3, y3, d->ctm);
  d->sub_bent++;
}

void w_closepath(fz_context* ctx, void* arg) {
  auto* d = static_cast<RuleDevice*>(arg);
  if (d->at.x != d->start.x || d->at.y != d->start.y) piece(ctx, d, d->at, d->start);
  d->at = d->start;
}

void w_rectto(fz_context* ctx, void* arg, float x0, float y0, float x1, float y1) {
  auto* d = static_cast<RuleDevice*>(arg);
  end_sub(ctx, d);
  fz_point a = fz_transform_point_xy(x0, y0, d->ctm), b = fz_transform_point_xy(x1, y0, d->ctm);
  fz_point c = fz_transform_point_xy(x1, y1, d->ctm), e = fz_transform_point_xy(x0, y1, d->ctm);
  d->start = d->at = a;
  d->sub = fz_include_point_in_rect(fz_empty_rect, a);
  piece(ctx, d, a, b);
  piece(ctx, d, b, c);
  piece(ctx, d, c, e);
  piece(ctx, d, e, a);
  end_sub(ctx, d);
}

const fz_path_walker kWalker = {w_moveto, w_lineto, w_curveto, w_closepath, nullptr, nullptr, nullptr, w_rectto};

void walk(fz_context* ctx, RuleDevice* d, const fz_path* path, fz_matrix ctm, int filling) {
  d->ctm = ctm;
  d->filling = filling;
  d->sub = fz_empty_rect;
  d->sub_lines = d->sub_bent = 0;
  fz_walk_path(ctx, path, &kWalker, d);
  end_sub(ctx, d);
}

bool white(fz_colorspace* cs, const float* color) {
  if (!cs || !color) return false;
  int n = fz_colorspace_n(nullptr, cs);
  if (n == 1) return color[0] > 0.95f;
  if (n == 3) return color[0] > 0.95f && color[1] > 0.95f && color[2] > 0.95f;
  if (n == 4) return color[0] < 0.05f && color[1] < 0.05f && color[2] < 0.05f && color[3] < 0.05f;
  return false;
}

void dev_fill(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace* cs,
              const float* color, float alpha, fz_color_params) {
  if (alpha <= 0.05f || white(cs, color)) return;
  walk(ctx, reinterpret_cast<RuleDevice*>(dev), path, ctm, 1);
}

void dev_stroke(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state*, fz_matrix ctm,
                fz_colorspace* cs, const float* color, float alpha, fz_color_params) {
  if (alpha <= 0.05f || white(cs, color)) return;
  walk(ctx, reinterpret_cast<RuleDevice*>(dev), path, ctm, 0);
}

// Text goes on to the text device through its own entry points, as MuPDF would call them.
fz_device* text_of(fz_device* dev) { return reinterpret_cast<RuleDevice*>(dev)->text; }
void dev_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* cs,
                   const float* colour, float alpha, fz_color_params params) {
  fz_device* t = text_of(dev);
  if (t && t->fill_text) t->fill_text(ctx, t, text, ctm, cs, colour, alpha, params);
}
void dev_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke, fz_matrix ctm,
                     fz_colorspace* cs, const float* colour, float alpha, fz_color_params params) {
  fz_device* t = text_of(dev);
  if (t && t->stroke_text) t->stroke_text(ctx, t, text, stroke, ctm, cs, colour, alpha, params);
}
void dev_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor) {
  fz_device* t = text_of(dev);
  if (t && t->clip_text) t->clip_text(ctx, t, text, ctm, scissor);
}
void dev_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                          fz_matrix ctm, fz_rect scissor) {
  fz_device* t = text_of(dev);
  if (t && t->clip_stroke_text) t->clip_stroke_text(ctx, t, text, stroke, ctm, scissor);
}
void dev_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  fz_device* t = text_of(dev);
  if (t && t->ignore_text) t->ignore_text(ctx, t, text, ctm);
}

void dev_drop(fz_context* ctx, fz_device* dev) {
  auto* d = reinterpret_cast<RuleDevice*>(dev);
  fz_free(ctx, d->segs);
  d->segs = nullptr;
}

// ---- snapping and joining ----

std::vector<Ruling> tidy(std::vector<Ruling> in) {
  std::sort(in.begin(), in.end(), [](const Ruling& p, const Ruling& q) { return p.at < q.at; });
  // Parallel rulings within kSnap of the first of a run take the run's mean coordinate.
  for (size_t i = 0; i < in.size();) {
    size_t j = i;
    double sum = 0;
    while (j < in.size() && in[j].at - in[i].at <= kSnap) sum += in[j++].at;
    double mean = sum / static_cast<double>(j - i);
    for (size_t k = i; k < j; ++k) in[k].at = mean;
    i = j;
  }
  std::sort(in.begin(), in.end(), [](const Ruling& p, const Ruling& q) { return p.at != q.at ? p.at < q.at : p.a < q.a; });
  std::vector<Ruling> out;
  for (const auto& r : in) {
    if (!out.empty() && out.back().at == r.at && r.a <= out.back().b + kJoin) {
      out.back().b = std::max(out.back().b, r.b);
      continue;
    }
    out.push_back(r);
  }
  std::vector<Ruling> kept;
  for (const auto& r : out)
    if (r.b - r.a >= kShortest) kept.push_back(r);
  return kept;
}

// ---- lines of words ----

struct Line {
  Rect box;
  std::vector<size_t> words;
};

std::vector<Line> visual_lines(const std::vector<TextWord>& words) {
  std::vector<size_t> order(words.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return words[a].box.y0 + words[a].box.y1 < words[b].box.y0 + words[b].box.y1;
  });
  std::vector<Line> lines;
  for (size_t i : order) {
    const Rect& w = words[i].box;
    Line* into = nullptr;
    for (auto it = lines.rbegin(); it != lines.rend() && it->box.y1 > w.y0 - 20; ++it) {
      double overlap = std::min(it->box.y1, w.y1) - std::max(it->box.y0, w.y0);
      double least = std::min(it->box.height(), w.height());
      if (overlap >= 0.5 * least) {
        into = &*it;
        break;
      }
    }
    if (!into) {
      lines.push_back({w, {i}});
      continue;
    }
    into->words.push_back(i);
    into->box = {std::min(into->box.x0, w.x0), std::min(into->box.y0, w.y0), std::max(into->box.x1, w.x1),
                 std::max(into->box.y1, w.y1)};
  }
  for (auto& l : lines)
    std::sort(l.words.begin(), l.words.end(), [&](size_t a, size_t b) { return words[a].box.x0 < words[b].box.x0; });
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.box.y0 + a.box.y1 < b.box.y0 + b.box.y1; });
  return lines;
}

double centre_x(const Rect& r) { return (r.x0 + r.x1) / 2; }
double centre_y(const Rect& r) { return (r.y0 + r.y1) / 2; }

// The x positions where columns part: the middles of the gaps at least `blank` wide that no
// word (between x0 and x1) crosses.
std::vector<double> gaps(const std::vector<TextWord>& words, const std::vector<size_t>& which, double x0, double x1,
                         double blank) {
  std::vector<std::pair<double, double>> spans;
  for (size_t i : which) spans.emplace_back(std::max(x0, words[i].box.x0), std::min(x1, words[i].box.x1));
  std::sort(spans.begin(), spans.end());
  std::vector<double> out;
  double reach = -1e9;
  for (const auto& [a, b] : spans) {
    if (reach > -1e9 && a - reach >= blank) out.push_back((a + reach) / 2);
    reach = std::max(reach, b);
  }
  return out;
}

double blank_of(const std::vector<TextWord>& words, const std::vector<size_t>& which) {
  std::vector<double> h;
  for (size_t i : which) h.push_back(words[i].box.height());
  if (h.empty()) return 6;
  std::nth_element(h.begin(), h.begin() + static_cast<long>(h.size() / 2), h.end());
  return std::max(4.0, 0.5 * h[h.size() / 2]);
}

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

// Whether a text is plainly one figure ("1,234.50", "(12.00)", "-3"): digits with a separator,
// bracket, sign or currency; not a year, a date or a time.
bool figure(const std::string& text) {
  bool digit = false, mark = false;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && text[i] == '-') mark = true, ++i;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= '0' && c <= '9') digit = true;
    else if (c == ',' || c == '.' || c == '(' || c == ')' || c == '$') mark = true;
    else if (c == 0xC2 || c == 0xA3 || c == 0xE2 || c == 0x82 || c == 0xAC || c == 0xA5) mark = true;  // £ € ¥
    else if (c != ' ') return false;
  }
  return digit && mark;
}

// Whether the first row of a table holds a figure: then it is data, and a line just above may
// name the columns; else the first row is the heading row itself, and a line above is a caption.
bool first_row_is_data(const FinderTable& t, const std::vector<TextWord>& words) {
  if (t.rows.empty()) return false;
  for (const auto& c : t.rows[0]) {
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
    if (figure(text)) return true;
  }
  return false;
}

// The names of a heading line with the lines stacked right on top of it that also name
// columns: a heading cell that wraps ("Money" over "out").
std::optional<std::vector<std::string>> stacked_names(size_t last, const std::vector<size_t>& above, const std::vector<Line>& lines,
                                                      const std::vector<TextWord>& words, const std::vector<double>& cols,
                                                      double* top = nullptr) {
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

// ---- strategy 1: grids of crossing rulings ----

struct Grid {
  std::vector<size_t> h, v;  // indexes of the rulings
};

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
                                      std::vector<size_t>& inside) {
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
  const size_t nr = ys.size() - 1, nc = cols.size() - 1;
  if (nc < 2 || nr < 2) return std::nullopt;

  auto h_drawn = [&](double y, double x0, double x1) {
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

// ---- strategy 3: words aligned in columns, with no rule drawn ----

// Dots that lead the eye to a page number: a contents line, never a table row.
bool leader(const std::string& word) {
  size_t marks = 0;
  for (size_t i = 0; i < word.size();) {
    if (word[i] == '.' || word[i] == '-' || word[i] == '_') {
      ++i;
    } else if (word.compare(i, 3, "\u2212") == 0 || word.compare(i, 3, "\u2013") == 0 || word.compare(i, 3, "\u2014") == 0 ||
               word.compare(i, 3, "\u2026") == 0) {
      i += 3;
    } else if (word.compare(i, 2, "\u00b7") == 0) {
      i += 2;
    } else {
      return false;
    }
    ++marks;
  }
  return marks >= 3;
}

// A cell of digits more than letters that begins with a figure: an amount, a count, a date, a
// reference number; not a labelled value ("Date 12/04/2026") of a letter's heading block.
bool numeric(const std::string& cell) {
  if (!cell.empty() && (cell.back() == ',' || cell.back() == ';')) return false;  // one of a list of numbers
  const std::string first = cell.substr(0, cell.find(' '));
  if (std::none_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  size_t digits = 0, letters = 0;
  for (unsigned char c : cell) {
    if (c >= '0' && c <= '9') ++digits;
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) ++letters;
  }
  return digits > 0 && digits >= letters;
}

bool has_leader(const Line& l, const std::vector<TextWord>& words) {
  size_t single = 0;
  for (size_t w : l.words) {
    if (leader(words[w].text)) return true;
    if (words[w].text == ".") ++single;
  }
  return single >= 3;
}

// Spans of x that no word of `which` covers, at least `blank` wide, inside [x0, x1].
std::vector<std::pair<double, double>> free_spans(const std::vector<TextWord>& words, const std::vector<size_t>& which,
                                                  double x0, double x1, double blank) {
  std::vector<std::pair<double, double>> spans;
  for (size_t i : which) spans.emplace_back(words[i].box.x0, words[i].box.x1);
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<double, double>> out;
  double reach = x0;
  bool started = false;
  for (const auto& [a, b] : spans) {
    if (started && a - reach >= blank && a < x1) out.emplace_back(reach, a);
    reach = started ? std::max(reach, b) : b;
    started = true;
  }
  return out;
}

// Whether every span of `before` keeps some part in `after`: a new line took no column away.
bool keeps_columns(const std::vector<std::pair<double, double>>& before, const std::vector<std::pair<double, double>>& after) {
  for (const auto& [a, b] : before) {
    bool kept = false;
    for (const auto& [c, d] : after) kept = kept || (c < b && d > a);
    if (!kept) return false;
  }
  return true;
}

// An amount of money as statements print it: digits, thousands commas, two decimals, perhaps
// a sign, brackets or a currency sign.
bool money(const std::string& cell) {
  std::string s;
  for (char c : cell)
    if (c != ' ') s += c;
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == '-' || s[a] == '(' || s[a] == '$')) ++a;
  if (s.compare(a, 2, "\u00a3") == 0) a += 2;
  else if (s.compare(a, 3, "\u20ac") == 0) a += 3;
  while (b > a && (s[b - 1] == ')' || s[b - 1] == '-')) --b;
  if (b - a < 4 || s[b - 3] != '.') return false;
  for (size_t i = a; i < b; ++i)
    if (!(s[i] >= '0' && s[i] <= '9') && !(s[i] == ',' && i > a) && i != b - 3) return false;
  return s[b - 2] >= '0' && s[b - 2] <= '9' && s[b - 1] >= '0' && s[b - 1] <= '9';
}

// A list's marks: "1.", "2)", "(iii)", "a.", a bullet or a dash.
bool list_mark(const std::string& cell) {
  if (cell == "\u2022" || cell == "-" || cell == "*" || cell == "\u2013" || cell == "\u25aa" || cell == "\u25e6") return true;
  std::string s = cell;
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
  else if (!s.empty() && (s.back() == '.' || s.back() == ')')) s.pop_back();
  else return false;
  if (s.empty() || s.size() > 4) return false;
  bool digits = std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool letters = std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  return digits || (letters && (s.size() == 1 || s.find_first_not_of("ivxlcIVXLC") == std::string::npos));
}

// Tables of free lines whose words stand in columns: a run of lines close one below the next,
// each keeping the gaps the lines above it share, the gaps at least a wide blank. Rows are lines;
// a line with nothing in the first column that follows closer than rows usually do carries on
// the row above. Runs that read as prose (long cells), a list (marks in a column of their own) or
// contents (dot leaders) are no tables.
void aligned_tables(const std::vector<Line>& lines, const std::vector<TextWord>& words, std::vector<bool>& line_used,
                    std::vector<FinderTable>& out) {
  std::vector<size_t> free;
  size_t leaders = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!line_used[i]) free.push_back(i);
    leaders += has_leader(lines[i], words);
  }
  // A contents page lines up its numbers whether or not every line has leaders.
  if (leaders >= 3) return;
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
      auto after = free_spans(words, with, nx0, nx1, blank);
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
    if (!mono_run && run.size() >= 4) {
      const double narrow = std::max(3.0, 0.4 * lines[run.front()].box.height());
      for (const auto& [a, b] : free_spans(words, run_words, x0, x1, narrow)) {
        if (std::any_of(wide.begin(), wide.end(), [&](const auto& w) { return w.first < b && w.second > a; })) continue;
        double x = (a + b) / 2;
        size_t left, right;
        sides(x, left, right);
        if (left * 5 >= run.size() * 3 && right * 5 >= run.size() * 3) cols.push_back(x), free_of.emplace(x, std::make_pair(a, b));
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
    // Rows: a line that carries on the one above joins its row.
    std::vector<double> gaps_between;
    for (size_t r = 1; r < run.size(); ++r) gaps_between.push_back(lines[run[r]].box.y0 - lines[run[r - 1]].box.y1);
    double usual = 0;
    if (!gaps_between.empty()) {
      std::vector<double> g = gaps_between;
      std::nth_element(g.begin(), g.begin() + static_cast<long>(g.size() / 2), g.end());
      usual = g[g.size() / 2];
    }
    std::vector<std::pair<size_t, size_t>> groups;
    for (size_t r = 0; r < run.size(); ++r) {
      bool carries = r > 0 && gaps_between[r - 1] < usual - 0.15 * lines[run[r]].box.height();
      // The rest of a wrapped cell: no figure, and nothing in the first column, unless it is the
      // first column's own text wrapping (a line of that column alone under a row of several).
      std::set<size_t> in, above;
      for (size_t w : lines[run[r]].words) {
        in.insert(column_of(w));
        if (figure(words[w].text)) carries = false;
      }
      if (r > 0)
        for (size_t w : lines[run[groups.back().first]].words) above.insert(column_of(w));
      if (in.count(0) && !(in.size() == 1 && above.size() >= 2)) carries = false;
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
    for (size_t g = 0; g < groups.size(); ++g) {
      std::vector<std::string> text(nc);
      std::vector<size_t> per(nc, 0);
      for (size_t r = groups[g].first; r <= groups[g].second; ++r)
        for (size_t w : lines[run[r]].words) {
          size_t j = column_of(w);
          per[j]++;
          text[j] += (text[j].empty() ? "" : " ") + words[w].text;
        }
      size_t in = 0;
      for (size_t j = 0; j < nc; ++j) {
        if (!per[j]) continue;
        ++in, ++cells, cell_words += per[j];
        listed += text[j].back() == ',';
        if (g == 0) continue;  // a heading row names, it holds no figures
        ++filled[j];
        numbers[j] += numeric(text[j]);
        amounts[j] += money(text[j]);
      }
      filled_rows += in >= 2;
      wide_rows += in >= 3;
      if (per[0]) {
        ++firsts;
        marks += per[0] == 1 && list_mark(text[0]);
      }
    }
    const bool enough = filled_rows >= 3 || (groups.size() == 2 && filled_rows == 2 && nc >= 3);
    // Cells that end in a comma are items of a list set across the page, as in an index.
    if (!enough || cells == 0 || cell_words > 3 * cells || listed * 4 >= cells) continue;
    if (nc == 2 && firsts && marks * 2 >= firsts) continue;
    // Text of fixed pitch lines up by its spaces whatever it is (code, program output): there
    // only a column of amounts makes a table.
    const bool fixed = std::all_of(run_words.begin(), run_words.end(), [&](size_t w) { return words[w].mono; });
    bool figures = false;
    for (size_t j = 0; j < nc; ++j) {
      size_t n = fixed ? amounts[j] : numbers[j];
      figures = figures || (n >= 2 && n * 5 >= filled[j] * 3);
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

}  // namespace

std::vector<TextWord> text_words(fz_stext_page* text) {
  std::vector<TextWord> out;
  char buf[8];
  for (fz_stext_block* b = text->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      fz_rect box = fz_empty_rect;
      std::string word;
      // Fixed pitch by the font's flag or by letters all of one width (embedded subsets seldom
      // carry the flag).
      bool flagged = true;
      float narrow = 1e9f, wide = 0;
      auto flush = [&] {
        bool even = wide > 0 && wide - narrow <= 0.03f * wide;
        if (!word.empty()) out.push_back({{box.x0, box.y0, box.x1, box.y1}, word, flagged || even});
        word.clear();
        box = fz_empty_rect;
        flagged = true;
        narrow = 1e9f, wide = 0;
      };
      for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
        if (ch->c == ' ' || ch->c == '\t' || ch->c == 0xa0) {
          flush();
          continue;
        }
        flagged = flagged && ch->font && ch->font->flags.is_mono;
        float w = std::hypot(ch->quad.ur.x - ch->quad.ul.x, ch->quad.ur.y - ch->quad.ul.y);
        narrow = std::min(narrow, w), wide = std::max(wide, w);
        word.append(buf, static_cast<size_t>(fz_runetochar(buf, ch->c)));
        box = fz_union_rect(box, fz_rect_from_quad(ch->quad));
      }
      flush();
    }
  }
  return out;
}

namespace {

thread_local const PageRulings* t_known = nullptr;

Device rule_device(fz_page* page, fz_device* text) {
  return Device(guarded<fz_device*>([&](fz_context* c) -> fz_device* {
    auto* d = static_cast<RuleDevice*>(static_cast<void*>(fz_new_device_of_size(c, sizeof(RuleDevice))));
    d->super.fill_path = dev_fill;
    d->super.stroke_path = dev_stroke;
    d->super.drop_device = dev_drop;
    if (text) {
      d->text = text;
      d->super.hints = text->hints;
      d->super.fill_text = dev_fill_text;
      d->super.stroke_text = dev_stroke_text;
      d->super.clip_text = dev_clip_text;
      d->super.clip_stroke_text = dev_clip_stroke_text;
      d->super.ignore_text = dev_ignore_text;
    }
    d->page = fz_bound_page(c, page);
    return &d->super;
  }));
}

Rulings rulings_of(fz_device* dev) {
  const auto* d = reinterpret_cast<const RuleDevice*>(dev);
  Rulings r;
  for (int i = 0; i < d->count; ++i) {
    const Seg& s = d->segs[i];
    if (std::fabs(s.y0 - s.y1) < 0.5f)
      r.horizontal.push_back({(s.y0 + s.y1) / 2.0, std::min(s.x0, s.x1) * 1.0, std::max(s.x0, s.x1) * 1.0});
    else if (std::fabs(s.x0 - s.x1) < 0.5f)
      r.vertical.push_back({(s.x0 + s.x1) / 2.0, std::min(s.y0, s.y1) * 1.0, std::max(s.y0, s.y1) * 1.0});
  }
  return r;
}

}  // namespace

Rulings page_rulings(fz_page* page) {
  if (t_known && t_known->page() == page) return t_known->rulings();
  Device dev = rule_device(page, nullptr);
  guard([&](fz_context* c) {
    fz_run_page(c, page, dev.get(), fz_identity, nullptr);
    fz_close_device(c, dev.get());
  });
  return rulings_of(dev.get());
}

TextPage text_and_rulings(fz_page* page, const fz_stext_options& options, Rulings& rulings) {
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page(c, fz_bound_page(c, page)); }));
  Device words(guarded<fz_device*>([&](fz_context* c) { return fz_new_stext_device(c, text.get(), &options); }));
  Device rules = rule_device(page, words.get());
  // As fz_new_stext_page_from_page reads the page's own content, and page_rulings the marks too.
  guard([&](fz_context* c) {
    fz_run_page_contents(c, page, rules.get(), fz_identity, nullptr);
    fz_close_device(c, words.get());
    fz_run_page_annots(c, page, rules.get(), fz_identity, nullptr);
    fz_run_page_widgets(c, page, rules.get(), fz_identity, nullptr);
    fz_close_device(c, rules.get());
  });
  rulings = rulings_of(rules.get());
  return text;
}

PageRulings::PageRulings(fz_page* page, Rulings rulings) : page_(page), rulings_(std::move(rulings)), before_(t_known) {
  t_known = this;
}

PageRulings::~PageRulings() { t_known = before_; }

std::vector<FinderTable> tables_from(Rulings rulings, const std::vector<TextWord>& words) {
  rulings.horizontal = tidy(std::move(rulings.horizontal));
  rulings.vertical = tidy(std::move(rulings.vertical));
  const std::vector<Line> lines = visual_lines(words);
  std::vector<FinderTable> out;
  std::vector<bool> h_used(rulings.horizontal.size(), false);
  std::vector<bool> word_used(words.size(), false);

  for (const Grid& g : grids(rulings)) {
    std::vector<size_t> inside;
    auto t = grid_table(g, rulings, words, inside);
    if (!t) continue;
    for (size_t i : g.h) h_used[i] = true;
    for (size_t i : inside) word_used[i] = true;
    out.push_back(std::move(*t));
  }

  // Lines wholly inside a grid table belong to it.
  std::vector<bool> line_used(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i)
    line_used[i] = std::any_of(lines[i].words.begin(), lines[i].words.end(), [&](size_t w) { return word_used[w]; });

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
      double usual = 0;
      if (!gaps_between.empty()) {
        std::vector<double> g = gaps_between;
        std::nth_element(g.begin(), g.begin() + static_cast<long>(g.size() / 2), g.end());
        usual = g[g.size() / 2];
      }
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
