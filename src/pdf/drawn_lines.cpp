/*
 * Runs a page once and gets both its words and its level lines. The collector is a MuPDF device
 * that notes lines from stroked and filled paths and hands text calls on to a structured text
 * device. Page content goes through the collector, while annotations and fields go straight to the
 * text device, so their words count but their lines do not. The lines grow in a plain C array that
 * is copied out before the collector is dropped. Words are read only after the text device is
 * closed.
 */
#include "pdf/drawn_lines.h"

#include <cmath>
#include <exception>

namespace vm::pdf {
namespace {

// Plain C data: the callbacks run inside MuPDF's error frames.
struct Collector {
  // Must stay the first member: MuPDF hands the callbacks an fz_device pointer, which they cast
  // back to Collector.
  fz_device super;
  fz_device* text;  // where the page's text goes too
  DrawnLine* lines;
  int count, cap;
  float min_fill;
  // The walk of one path.
  fz_matrix ctm;
  // Both points are already transformed by ctm, so segments are compared in page coordinates.
  fz_point at, start;
};

// Keeps a segment whose ends differ by less than 1 in height, at their mean height and from left
// to right whichever way it was drawn. From (200, 100.6) to (10, 100) gives x0 10, y 100.3, x1
// 200. No least length applies here.
void keep(fz_context* ctx, Collector* c, fz_point a, fz_point b) {
  if (std::fabs(a.y - b.y) >= 1) return;
  if (c->count == c->cap) {
    int cap = c->cap ? c->cap * 2 : 64;
    // fz_realloc throws when memory runs out; lines and cap are set only afterwards, so the old
    // array stays valid for drop_collector to free.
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
// A curve is never kept as a line, but the current point must move to its end or the next segment
// would start in the wrong place.
void curveto(fz_context*, void* arg, float, float, float, float, float x3, float y3) {
  auto* c = static_cast<Collector*>(arg);
  c->at = fz_transform_point(fz_make_point(x3, y3), c->ctm);
}
// The closing edge is drawn without a lineto of its own, so it is offered here.
void closepath(fz_context* ctx, void* arg) {
  auto* c = static_cast<Collector*>(arg);
  keep(ctx, c, c->at, c->start);
  c->at = c->start;
}

// For the null entries MuPDF falls back on the first four: a rectangle arrives as a moveto, three
// linetos and a closepath, so a stroked one yields its top and bottom edges.
const fz_path_walker kWalker = {moveto, lineto, curveto, closepath, nullptr, nullptr, nullptr, nullptr};

void stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state*, fz_matrix ctm,
                 fz_colorspace*, const float*, float, fz_color_params) {
  auto* c = reinterpret_cast<Collector*>(dev);
  // The walker's callbacks get only the collector, so the matrix travels in it.
  c->ctm = ctm;
  fz_walk_path(ctx, path, &kWalker, c);
}

void fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace*, const float*,
               float, fz_color_params) {
  auto* c = reinterpret_cast<Collector*>(dev);
  // Only the bounds of the whole path are looked at, not its shape. A fill from x 50 to 300 and y
  // 99.5 to 100.5 becomes one line at y 100, if min_fill is at most 250.
  fz_rect r = fz_bound_path(ctx, path, nullptr, ctm);
  if (r.y1 - r.y0 > 2.5f || r.x1 - r.x0 < c->min_fill) return;
  float mid = (r.y0 + r.y1) / 2;
  keep(ctx, c, fz_make_point(r.x0, mid), fz_make_point(r.x1, mid));
}

// The text goes on to the text device through its own entry points, as MuPDF would call them.
void fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* cs, const float* colour,
               float alpha, fz_color_params params) {
  fz_device* t = reinterpret_cast<Collector*>(dev)->text;
  if (t->fill_text) t->fill_text(ctx, t, text, ctm, cs, colour, alpha, params);
}
void stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke, fz_matrix ctm,
                 fz_colorspace* cs, const float* colour, float alpha, fz_color_params params) {
  fz_device* t = reinterpret_cast<Collector*>(dev)->text;
  if (t->stroke_text) t->stroke_text(ctx, t, text, stroke, ctm, cs, colour, alpha, params);
}
void clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor) {
  fz_device* t = reinterpret_cast<Collector*>(dev)->text;
  if (t->clip_text) t->clip_text(ctx, t, text, ctm, scissor);
}
void clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke, fz_matrix ctm,
                      fz_rect scissor) {
  fz_device* t = reinterpret_cast<Collector*>(dev)->text;
  if (t->clip_stroke_text) t->clip_stroke_text(ctx, t, text, stroke, ctm, scissor);
}
void ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  fz_device* t = reinterpret_cast<Collector*>(dev)->text;
  if (t->ignore_text) t->ignore_text(ctx, t, text, ctm);
}

// The macro names its context `ctx`.
Collector* new_collector(double min_fill_width, fz_device* text) {
  return guarded<Collector*>([&](fz_context* ctx) {
    // The memory comes zeroed: the line array starts empty, and entry points not set below stay
    // null, so MuPDF skips those calls.
    Collector* d = fz_new_derived_device(ctx, Collector);
    d->super.stroke_path = stroke_path;
    d->super.fill_path = fill_path;
    d->min_fill = static_cast<float>(min_fill_width);
    d->text = text;
    // The page is then interpreted with the same hints as if it ran into the text device directly.
    d->super.hints = text->hints;
    d->super.fill_text = fill_text;
    d->super.stroke_text = stroke_text;
    d->super.clip_text = clip_text;
    d->super.clip_stroke_text = clip_stroke_text;
    d->super.ignore_text = ignore_text;
    return d;
  });
}

void drop_collector(Collector* dev) {
  // The array goes first because dropping the device frees the Collector that points to it. The
  // text device is borrowed and is left to its owner.
  fz_free(ctx(), dev->lines);
  fz_drop_device(ctx(), &dev->super);
}

}  // namespace

WordsAndLines words_and_lines(const PdfModel& m, int i, double min_fill_width) {
  WordsAndLines out;
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  fz_stext_options opts = word_options();
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page(c, fz_bound_page(c, page.get())); }));
  Device words(guarded<fz_device*>([&](fz_context* c) { return fz_new_stext_device(c, text.get(), &opts); }));
  Collector* dev = new_collector(min_fill_width, words.get());
  // The collector has no owning wrapper, so a failure is held until it has been dropped, then
  // thrown again.
  std::exception_ptr failure;
  try {
    // As fz_new_stext_page_from_page runs the page, with the content's drawings seen on the way.
    guard([&](fz_context* c) {
      // With the identity matrix one unit is one point, which gives the limits of 1 and 2.5 their
      // meaning.
      fz_run_page_contents(c, page.get(), &dev->super, fz_identity, nullptr);
      // Closes the collector only; the text device stays open for the annotations and fields that
      // follow.
      fz_close_device(c, &dev->super);
      fz_run_page_annots(c, page.get(), words.get(), fz_identity, nullptr);
      fz_run_page_widgets(c, page.get(), words.get(), fz_identity, nullptr);
      fz_close_device(c, words.get());
    });
    out.lines.assign(dev->lines, dev->lines + dev->count);
  } catch (...) {
    failure = std::current_exception();
  }
  drop_collector(dev);
  if (failure) std::rethrow_exception(failure);
  // Only the words are given this matrix; the lines stay in the coordinates of the run.
  out.words = words_of(text.get(), m.fitz_to_page(i));
  return out;
}

}  // namespace vm::pdf
