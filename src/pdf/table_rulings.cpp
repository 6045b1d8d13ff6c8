// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/table_parts.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

namespace vm::pdf {

using namespace table;

namespace {

// ---- the rulings device: plain C data only, since MuPDF calls it inside its fz_try frames ----

struct Seg {
  float x0, y0, x1, y1;
};

struct RuleDevice {
  fz_device super;
  fz_device* text;  // where the page's text goes on to, when it is read in the same run
  Seg* segs;
  int count, room;
  Seg* boxes;  // filled boxes too thick for lines: shading, told apart from lines after the run
  int box_count, box_room;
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

void add_box(fz_context* ctx, RuleDevice* d, fz_rect r) {
  if (d->box_count == d->box_room) {
    int room = d->box_room ? d->box_room * 2 : 64;
    d->boxes = static_cast<Seg*>(fz_realloc(ctx, d->boxes, sizeof(Seg) * static_cast<size_t>(room)));
    d->box_room = room;
  }
  d->boxes[d->box_count++] = {r.x0, r.y0, r.x1, r.y1};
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
    add_box(ctx, d, r);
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
  fz_free(ctx, d->boxes);
  d->boxes = nullptr;
}


}  // namespace

namespace table {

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

// ---- frames cut open ----

void close_frames(Rulings& r) {
  constexpr double kSide = 12;  // a frame holds a line of text at least, either way
  auto near = [](double p, double q) { return std::fabs(p - q) <= kSnap; };
  auto has_h = [&](double y, double x0, double x1) {
    return std::any_of(r.horizontal.begin(), r.horizontal.end(),
                       [&](const Ruling& h) { return near(h.at, y) && h.a <= x0 + kTouch && h.b >= x1 - kTouch; });
  };
  auto has_v = [&](double x, double y0, double y1) {
    return std::any_of(r.vertical.begin(), r.vertical.end(),
                       [&](const Ruling& v) { return near(v.at, x) && v.a <= y0 + kTouch && v.b >= y1 - kTouch; });
  };
  std::vector<Ruling> h_add, v_add;
  auto add_h = [&](double y, double x0, double x1) {
    if (!has_h(y, x0, x1)) h_add.push_back({y, x0, x1});
  };
  auto add_v = [&](double x, double y0, double y1) {
    if (!has_v(x, y0, y1)) v_add.push_back({x, y0, y1});
  };
  // A frame that runs on from the page before and on to the next draws its two sides alone,
  // and one that starts or stops on this page draws its top or bottom too: two sides of one
  // extent are a frame's, closed where the page cut it.
  std::vector<Ruling> sides = r.vertical;
  std::sort(sides.begin(), sides.end(), [](const Ruling& p, const Ruling& q) { return p.at < q.at; });
  for (size_t i = 0; i < sides.size(); ++i) {
    const Ruling& left = sides[i];
    if (left.b - left.a < kSide) continue;
    for (size_t j = i + 1; j < sides.size(); ++j) {
      const Ruling& right = sides[j];
      if (right.at - left.at < kSide || !near(right.a, left.a) || !near(right.b, left.b)) continue;
      add_h(left.a, left.at, right.at);
      add_h(left.b, left.at, right.at);
      break;
    }
  }
  // A sheet printed over several pages is cut to the right and below, and its outline is drawn
  // only where its range ends: a top rule that meets a side at its corner starts a frame as wide
  // as the rule and as tall as the side (axes meeting at a lower corner are a chart's).
  for (const Ruling& top : r.horizontal) {
    if (top.b - top.a < kSide) continue;
    for (const Ruling& side : r.vertical) {
      if (side.b - side.a < kSide || std::fabs(side.a - top.at) > kTouch + kSnap) continue;
      const bool at_left = near(side.at, top.a), at_right = near(side.at, top.b);
      if (!at_left && !at_right) continue;
      add_v(at_left ? top.b : top.a, top.at, side.b);
      add_h(side.b, top.a, top.b);
    }
  }
  // A frame that runs on from the page before has its sides drawn from wherever its rows
  // began, often beyond the page's top where only the clip hides them, so they rarely start
  // together: two sides standing on the ends of one bottom rule, with no rule at the top of
  // either, are a frame's, and the page cut it where the later of the two starts.
  auto open_at = [&](const Ruling& side, double y) {
    return std::none_of(r.horizontal.begin(), r.horizontal.end(),
                        [&](const Ruling& h) { return near(h.at, y) && h.a <= side.at + kTouch && h.b >= side.at - kTouch; });
  };
  for (const Ruling& bottom : r.horizontal) {
    if (bottom.b - bottom.a < kSide) continue;
    const Ruling *left = nullptr, *right = nullptr;
    for (const Ruling& side : r.vertical) {
      if (side.b - side.a < kSide || !near(side.b, bottom.at)) continue;
      if (near(side.at, bottom.a)) left = &side;
      if (near(side.at, bottom.b)) right = &side;
    }
    if (!left || !right || near(left->a, right->a) || !open_at(*left, left->a) || !open_at(*right, right->a)) continue;
    add_h(std::max(left->a, right->a), bottom.a, bottom.b);
  }
  if (h_add.empty() && v_add.empty()) return;
  r.horizontal.insert(r.horizontal.end(), h_add.begin(), h_add.end());
  r.vertical.insert(r.vertical.end(), v_add.begin(), v_add.end());
  r.horizontal = tidy(std::move(r.horizontal));
  r.vertical = tidy(std::move(r.vertical));
}

// ---- shading ----

std::vector<Rect> bands(const std::vector<Rect>& boxes, std::vector<std::vector<size_t>>* parts) {
  // Makers shade a row as one box or as a box per cell, a hair apart: boxes of one height side
  // by side are one row's shading.
  std::vector<size_t> order(boxes.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t p, size_t q) {
    return boxes[p].y0 != boxes[q].y0 ? boxes[p].y0 < boxes[q].y0 : boxes[p].x0 < boxes[q].x0;
  });
  std::vector<Rect> out;
  std::vector<std::vector<size_t>> of;
  std::vector<size_t> open;  // bands that a box further right may still join
  for (size_t i : order) {
    const Rect& b = boxes[i];
    bool joined = false;
    for (size_t k : open) {
      Rect& o = out[k];
      if (std::fabs(o.y0 - b.y0) <= 1 && std::fabs(o.y1 - b.y1) <= 1 && b.x0 <= o.x1 + 2 && b.x1 >= o.x0 - 2) {
        o = {std::min(o.x0, b.x0), std::min(o.y0, b.y0), std::max(o.x1, b.x1), std::max(o.y1, b.y1)};
        of[k].push_back(i);
        joined = true;
        break;
      }
    }
    if (joined) continue;
    std::erase_if(open, [&](size_t k) { return out[k].y0 < b.y0 - 1; });
    open.push_back(out.size());
    out.push_back(b);
    of.push_back({i});
  }
  if (parts) *parts = std::move(of);
  return out;
}

std::vector<std::vector<size_t>> stacks(const std::vector<Rect>& bands) {
  // A page drawn of many boxes (a chart, a pattern) is a picture, not shaded rows.
  if (bands.size() < 2 || bands.size() > 2000) return {};
  auto row_like = [&](size_t i) { return bands[i].width() >= 4 * bands[i].height(); };
  auto same_width = [&](const Rect& a, const Rect& b) { return std::fabs(a.x0 - b.x0) <= 2 && std::fabs(a.x1 - b.x1) <= 2; };
  auto within = [&](const Rect& in, const Rect& of) { return in.x0 >= of.x0 - 2 && in.x1 <= of.x1 + 2; };
  std::vector<size_t> rows, others;
  for (size_t i = 0; i < bands.size(); ++i) (row_like(i) ? rows : others).push_back(i);
  std::sort(rows.begin(), rows.end(), [&](size_t p, size_t q) { return bands[p].y0 < bands[q].y0; });
  // The shaded rows of one table are as wide as one another, and the unshaded row between two
  // of them is a row too, rarely more than a few times as tall. A row that stops short of the
  // table's left edge is its too (its first cell spans rows and is shaded otherwise); rows of
  // another width are another table, as one flush left under it.
  std::vector<std::vector<size_t>> out;
  std::vector<bool> taken(bands.size(), false);
  for (size_t p = 0; p < rows.size(); ++p) {
    if (taken[rows[p]]) continue;
    const Rect width = bands[rows[p]];
    std::vector<size_t> st{rows[p]};
    taken[rows[p]] = true;
    double bottom = width.y1, last_h = width.height();
    for (size_t q = p + 1; q < rows.size(); ++q) {
      const size_t k = rows[q];
      if (taken[k]) continue;
      const Rect& b = bands[k];
      if (b.y0 - bottom > 4 * std::max(last_h, b.height())) break;
      const bool joins = same_width(b, width) || (within(b, width) && std::fabs(b.x1 - width.x1) <= 2);
      if (!joins) {
        if (same_width(b, bands[st.back()]) || !within(b, width)) break;
        continue;
      }
      st.push_back(k);
      taken[k] = true;
      bottom = std::max(bottom, b.y1);
      last_h = b.height();
    }
    if (st.size() < 2) {
      taken[rows[p]] = false;
      continue;
    }
    // Boxes that are no rows (a cell spanning rows, shaded on its own) inside the table's
    // width and height are its too.
    const double top = bands[st.front()].y0;
    for (size_t i : others)
      if (!taken[i] && within(bands[i], width) && bands[i].y0 >= top - 1 && bands[i].y1 <= bottom + 1) {
        st.push_back(i);
        taken[i] = true;
      }
    std::sort(st.begin(), st.end(), [&](size_t x, size_t y) { return bands[x].y0 < bands[y].y0; });
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace table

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
  std::vector<Rect> boxes;
  for (int i = 0; i < d->box_count; ++i) {
    const Seg& s = d->boxes[i];
    boxes.push_back({s.x0 * 1.0, s.y0 * 1.0, s.x1 * 1.0, s.y1 * 1.0});
  }
  // Boxes that stack into a table's shaded rows are row evidence, kept as bands; any other box
  // (a panel, a box round a table) draws its four edges.
  std::vector<std::vector<size_t>> parts;
  const std::vector<Rect> bands = table::bands(boxes, &parts);
  std::vector<bool> stacked(bands.size(), false);
  for (const auto& st : table::stacks(bands))
    for (size_t b : st) stacked[b] = true;
  for (size_t b = 0; b < bands.size(); ++b) {
    if (stacked[b]) {
      r.shading.push_back(bands[b]);
      double left = bands[b].x0;
      std::vector<double> starts;
      for (size_t i : parts[b]) starts.push_back(boxes[i].x0);
      std::sort(starts.begin(), starts.end());
      for (double x : starts)
        if (x - left > kSnap) {
          r.walls.push_back({x, bands[b].y0, bands[b].y1});
          left = x;
        }
      continue;
    }
    for (size_t i : parts[b]) {
      const Rect& e = boxes[i];
      r.horizontal.push_back({e.y0, e.x0, e.x1});
      r.horizontal.push_back({e.y1, e.x0, e.x1});
      r.vertical.push_back({e.x0, e.y0, e.y1});
      r.vertical.push_back({e.x1, e.y0, e.y1});
    }
  }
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

}  // namespace vm::pdf
