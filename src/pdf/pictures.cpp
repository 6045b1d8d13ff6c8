/*
 * Lists the images a page draws by running its content through a custom MuPDF processor that
 * paints nothing. page_placements sets up a Walker, whose callbacks keep a stack of matrices for
 * q, Q and cm, and a second, separate stack of resources and holders for nested forms. Each image
 * operator combines the tops of both into one Found record, so records come out in drawing order.
 * After the walk they are copied into Placement values and the C arrays are freed. placement_rect
 * later turns such a matrix into a box in page space.
 */
#include "pdf/pictures.h"

#include <exception>

namespace vm::pdf {
namespace {

constexpr int kMaxDepth = 12;  // forms inside forms; a loop would never end

// What the walk collects. The callbacks run inside MuPDF's error frames, so this is plain C
// data grown with MuPDF's allocator, which reports failure with fz_throw.
struct Found {
  fz_matrix shown;
  int xref, holder, w, h;
  char name[128];
};

struct Walker {
  pdf_processor super;
  pdf_document* doc;
  fz_matrix* stack;  // the matrix per q level
  int depth, cap;
  pdf_obj* res[kMaxDepth + 1];  // resources per form level
  int holder[kMaxDepth + 1];
  int level;
  Found* found;
  int count, found_cap;
};

void add(fz_context* ctx, Walker* w, const char* name, fz_image* image, int xref) {
  if (w->count == w->found_cap) {
    int cap = w->found_cap ? w->found_cap * 2 : 16;
    w->found = static_cast<Found*>(fz_realloc(ctx, w->found, sizeof(Found) * static_cast<size_t>(cap)));
    // Set only after fz_realloc succeeded, so a throw leaves the old array and its capacity
    // matching. The capacity goes 16, 32, 64.
    w->found_cap = cap;
  }
  Found& f = w->found[w->count++];
  // Image space has its origin at the bottom left; MuPDF draws the unit square flipped.
  f.shown = fz_pre_scale(fz_pre_translate(w->stack[w->depth], 0, 1), 1, -1);
  f.xref = xref;
  f.holder = w->holder[w->level];
  f.w = image ? image->w : 0;
  f.h = image ? image->h : 0;
  fz_strlcpy(f.name, name ? name : "", sizeof f.name);
}

void op_q(fz_context* ctx, pdf_processor* p) {
  auto* w = reinterpret_cast<Walker*>(p);
  if (w->depth + 1 == w->cap) {
    int cap = w->cap * 2;
    w->stack = static_cast<fz_matrix*>(fz_realloc(ctx, w->stack, sizeof(fz_matrix) * static_cast<size_t>(cap)));
    // As in add, the capacity changes only once the larger block exists.
    w->cap = cap;
  }
  w->stack[w->depth + 1] = w->stack[w->depth];
  ++w->depth;
}

void op_Q(fz_context*, pdf_processor* p) {
  auto* w = reinterpret_cast<Walker*>(p);
  // A Q without a matching q at the bottom level is ignored, which keeps the index from going
  // below 0.
  if (w->depth > 0) --w->depth;
}

void op_cm(fz_context*, pdf_processor* p, float a, float b, float c, float d, float e, float f) {
  auto* w = reinterpret_cast<Walker*>(p);
  // The new matrix goes on the left, so it applies to a point before the transforms already in
  // force.
  w->stack[w->depth] = fz_concat(fz_make_matrix(a, b, c, d, e, f), w->stack[w->depth]);
}

void op_Do_image(fz_context* ctx, pdf_processor* p, const char* name, fz_image* image) {
  auto* w = reinterpret_cast<Walker*>(p);
  // The callback is given no object number, so the name is looked up again in the resources of the
  // current level; a name not found there gives xref 0.
  pdf_obj* xobj = pdf_dict_gets(ctx, pdf_dict_get(ctx, w->res[w->level], PDF_NAME(XObject)), name);
  add(ctx, w, name, image, pdf_to_num(ctx, xobj));
}

void op_BI(fz_context* ctx, pdf_processor* p, fz_image* image, const char*) {
  add(ctx, reinterpret_cast<Walker*>(p), "", image, 0);
}

void op_Do_form(fz_context* ctx, pdf_processor* p, const char*, pdf_obj* form, pdf_obj* page_res) {
  auto* w = reinterpret_cast<Walker*>(p);
  // The page is level 0 and the arrays hold 13 entries, so forms are walked down to level 12 and
  // deeper ones are skipped without an error.
  if (w->level == kMaxDepth) return;
  int num = pdf_to_num(ctx, form);
  // Compares with the enclosing forms only: a form that draws itself is stopped, while one drawn
  // twice in a row is walked twice and yields its pictures both times.
  for (int k = 1; k <= w->level; ++k)
    if (w->holder[k] == num) return;
  pdf_obj* res = pdf_dict_get(ctx, form, PDF_NAME(Resources));
  if (!res) res = page_res;
  int saved_depth = w->depth;
  // Pushes a copy first, so the form's Matrix changes that copy and not the caller's entry.
  op_q(ctx, p);
  w->stack[w->depth] = fz_concat(pdf_dict_get_matrix(ctx, form, PDF_NAME(Matrix)), w->stack[w->depth]);
  ++w->level;
  w->res[w->level] = res;
  w->holder[w->level] = num;
  fz_try(ctx) pdf_process_contents(ctx, p, w->doc, res, form, nullptr);
  fz_always(ctx) {
    --w->level;
    // Returning to the saved depth also discards any q the form left open.
    w->depth = saved_depth;
  }
  fz_catch(ctx) fz_rethrow(ctx);
}

}  // namespace

std::vector<Placement> page_placements(const PdfModel& m, int i) {
  pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, m.doc(), i); });
  Walker* w = nullptr;
  guard([&](fz_context* c) {
    fz_rect box;
    fz_matrix ctm;
    pdf_page_obj_transform(c, page, &box, &ctm);
    w = static_cast<Walker*>(pdf_new_processor(c, sizeof(Walker)));
    w->super.op_q = op_q;
    w->super.op_Q = op_Q;
    w->super.op_cm = op_cm;
    w->super.op_Do_image = op_Do_image;
    w->super.op_Do_form = op_Do_form;
    w->super.op_BI = op_BI;
    w->doc = m.doc();
    w->cap = 32;
    w->stack = static_cast<fz_matrix*>(fz_malloc(c, sizeof(fz_matrix) * 32));
    w->stack[0] = ctm;
    w->res[0] = pdf_dict_get_inheritable(c, page, PDF_NAME(Resources));
  });
  std::vector<Placement> out;
  std::exception_ptr failure;
  // The failure is held back until the arrays and the processor are released, since they are raw
  // MuPDF memory that no destructor frees.
  try {
    guard([&](fz_context* c) {
      pdf_obj* contents = pdf_dict_get(c, page, PDF_NAME(Contents));
      pdf_process_contents(c, &w->super, m.doc(), w->res[0], contents, nullptr);
      pdf_close_processor(c, &w->super);
    });
    out.reserve(static_cast<size_t>(w->count));
    for (int k = 0; k < w->count; ++k) {
      const Found& f = w->found[k];
      out.push_back({f.shown, f.xref, f.name, f.holder, f.w, f.h});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  fz_context* c = ctx();
  fz_free(c, w->found);
  fz_free(c, w->stack);
  pdf_drop_processor(c, &w->super);
  if (failure) std::rethrow_exception(failure);
  return out;
}

Rect placement_rect(const PdfModel& m, int i, const Placement& p) {
  // The result is the upright box around the transformed square, so for a slanted picture it is
  // larger than the picture itself.
  fz_rect r = fz_transform_rect(fz_unit_rect, fz_concat(p.shown, m.fitz_to_page(i)));
  return {r.x0, r.y0, r.x1, r.y1};
}

}  // namespace vm::pdf
