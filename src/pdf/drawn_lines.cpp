#include "pdf/drawn_lines.h"

#include <cmath>
#include <exception>

namespace vm::pdf {
namespace {

// Plain C data: the callbacks run inside MuPDF's error frames.
struct Collector {
  fz_device super;
  DrawnLine* lines;
  int count, cap;
  float min_fill;
  // The walk of one path.
  fz_matrix ctm;
  fz_point at, start;
};

void keep(fz_context* ctx, Collector* c, fz_point a, fz_point b) {
  if (std::fabs(a.y - b.y) >= 1) return;
  if (c->count == c->cap) {
    int cap = c->cap ? c->cap * 2 : 64;
    c->lines = static_cast<DrawnLine*>(fz_realloc(ctx, c->lines, sizeof(DrawnLine) * static_cast<size_t>(cap)));
    c->cap = cap;
  }
  c->lines[c->count++] = {std::fmin(a.x, b.x), (a.y + b.y) / 2, std::fmax(a.x, b.x)};
}

void moveto(fz_context*, void* arg, float x, float y) {
  auto* c = static_cast<Collector*>(arg);
  c->at = c->start = fz_transform_point(fz_make_point(x, y), c->ctm);
}
void lineto(fz_context* ctx, void* arg, float x, float y) {
  auto* c = static_cast<Collector*>(arg);
  fz_point p = fz_transform_point(fz_make_point(x, y), c->ctm);
  keep(ctx, c, c->at, p);
  c->at = p;
}
void curveto(fz_context*, void* arg, float, float, float, float, float x3, float y3) {
  auto* c = static_cast<Collector*>(arg);
  c->at = fz_transform_point(fz_make_point(x3, y3), c->ctm);
}
void closepath(fz_context* ctx, void* arg) {
  auto* c = static_cast<Collector*>(arg);
  keep(ctx, c, c->at, c->start);
  c->at = c->start;
}

const fz_path_walker kWalker = {moveto, lineto, curveto, closepath, nullptr, nullptr, nullptr, nullptr};

void stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state*, fz_matrix ctm,
                 fz_colorspace*, const float*, float, fz_color_params) {
  auto* c = reinterpret_cast<Collector*>(dev);
  c->ctm = ctm;
  fz_walk_path(ctx, path, &kWalker, c);
}

void fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace*, const float*,
               float, fz_color_params) {
  auto* c = reinterpret_cast<Collector*>(dev);
  fz_rect r = fz_bound_path(ctx, path, nullptr, ctm);
  if (r.y1 - r.y0 > 2.5f || r.x1 - r.x0 < c->min_fill) return;
  float mid = (r.y0 + r.y1) / 2;
  keep(ctx, c, fz_make_point(r.x0, mid), fz_make_point(r.x1, mid));
}

}  // namespace

std::vector<DrawnLine> drawn_lines(const PdfModel& m, int i, double min_fill_width) {
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  // The macro names its context `ctx`.
  Collector* dev = guarded<Collector*>([&](fz_context* ctx) {
    Collector* d = fz_new_derived_device(ctx, Collector);
    d->super.stroke_path = stroke_path;
    d->super.fill_path = fill_path;
    d->min_fill = static_cast<float>(min_fill_width);
    return d;
  });
  std::vector<DrawnLine> out;
  std::exception_ptr failure;
  try {
    guard([&](fz_context* c) {
      fz_run_page_contents(c, page.get(), &dev->super, fz_identity, nullptr);
      fz_close_device(c, &dev->super);
    });
    out.assign(dev->lines, dev->lines + dev->count);
  } catch (...) {
    failure = std::current_exception();
  }
  fz_free(ctx(), dev->lines);
  fz_drop_device(ctx(), &dev->super);
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace vm::pdf
