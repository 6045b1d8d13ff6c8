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
