#include "pdf/redaction.h"

#include <cmath>
#include <cstring>
#include <algorithm>
#include <map>

#include "pdf/forms.h"

namespace vm::pdf {
namespace {

// What our own filter pass over the page content does: blank picture pixels inside the areas
// and fill the areas. Read by MuPDF callbacks, so plain data only.
struct FillPass {
  const fz_rect* areas = nullptr;  // PDF user space
  int count = 0;
  float fill[3] = {0, 0, 0};
  int* blanked = nullptr;  // when set, per area: pictures whose pixels it blanked
};

// Sets the pixels of `pix` inside the areas to `colour` (every colour component) and `alpha`.
// `to_unit` maps PDF user space to the picture's unit square, whose top row is at v = 1.
void blank_cells(fz_context* c, fz_pixmap* pix, const FillPass* pass, fz_matrix to_unit, unsigned char colour,
                 unsigned char alpha) {
  int pw = fz_pixmap_width(c, pix), ph = fz_pixmap_height(c, pix);
  int n = fz_pixmap_components(c, pix), has_alpha = fz_pixmap_alpha(c, pix);
  ptrdiff_t stride = fz_pixmap_stride(c, pix);
  unsigned char* samples = fz_pixmap_samples(c, pix);
  for (int k = 0; k < pass->count; ++k) {
    fz_rect u = fz_intersect_rect(fz_transform_rect(pass->areas[k], to_unit), fz_unit_rect);
    if (fz_is_empty_rect(u)) continue;
    int x0 = (int)floorf(u.x0 * pw), x1 = (int)ceilf(u.x1 * pw);
    int y0 = (int)floorf((1 - u.y1) * ph), y1 = (int)ceilf((1 - u.y0) * ph);
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > pw) x1 = pw;
    if (y1 > ph) y1 = ph;
    for (int y = y0; y < y1; ++y) {
      unsigned char* row = samples + stride * y;
      for (int x = x0; x < x1; ++x)
        for (int j = 0; j < n; ++j) row[x * n + j] = has_alpha && j == n - 1 ? alpha : colour;
    }
  }
}

// The picture's transparency (a soft mask or a stencil mask) as a grey picture, 255 opaque,
// blanked to opaque inside the areas: the shape under the areas must go with the colours.
fz_image* blank_mask(fz_context* c, fz_image* mask, const FillPass* pass, fz_matrix to_unit) {
  fz_pixmap* original = fz_get_pixmap_from_image(c, mask, nullptr, nullptr, nullptr, nullptr);
  fz_pixmap* grey = nullptr;
  fz_image* out = nullptr;
  fz_var(grey);
  fz_try(c) {
    int w = fz_pixmap_width(c, original), h = fz_pixmap_height(c, original), n = fz_pixmap_components(c, original);
    ptrdiff_t from_stride = fz_pixmap_stride(c, original);
    grey = fz_new_pixmap(c, fz_device_gray(c), w, h, nullptr, 0);
    ptrdiff_t to_stride = fz_pixmap_stride(c, grey);
    const unsigned char* from = fz_pixmap_samples(c, original);
    unsigned char* to = fz_pixmap_samples(c, grey);
    // Either a grey value or an alpha value alone: the one component is the opacity.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) to[y * to_stride + x] = from[y * from_stride + x * n + n - 1];
    blank_cells(c, grey, pass, to_unit, 255, 255);
    out = fz_new_image_from_pixmap(c, grey, nullptr);
  }
  fz_always(c) {
    fz_drop_pixmap(c, grey);
    fz_drop_pixmap(c, original);
  }
  fz_catch(c) fz_rethrow(c);
  return out;
}

// A stencil (painted in the fill colour where its samples are set) with nothing painted inside
// the areas, written again as one bit a pixel.
fz_image* blank_stencil(fz_context* c, fz_image* image, const FillPass* pass, fz_matrix to_unit) {
  fz_pixmap* original = fz_get_pixmap_from_image(c, image, nullptr, nullptr, nullptr, nullptr);
  fz_pixmap* pix = nullptr;
  fz_buffer* bits = nullptr;
  fz_compressed_buffer* packed = nullptr;
  fz_image* out = nullptr;
  fz_var(pix);
  fz_var(bits);
  fz_var(packed);
  fz_try(c) {
    pix = fz_clone_pixmap(c, original);
    blank_cells(c, pix, pass, to_unit, 0, 0);
    int w = fz_pixmap_width(c, pix), h = fz_pixmap_height(c, pix), n = fz_pixmap_components(c, pix);
    ptrdiff_t stride = fz_pixmap_stride(c, pix);
    const unsigned char* s = fz_pixmap_samples(c, pix);
    int row = (w + 7) / 8;
    bits = fz_new_buffer(c, (size_t)row * h);
    for (int y = 0; y < h; ++y)
      for (int b = 0; b < row; ++b) {
        int byte = 0;
        // The default decoding of a stencil paints where a sample is 0.
        for (int k = 0; k < 8; ++k) {
          int x = b * 8 + k;
          int unpainted = x >= w || s[y * stride + x * n + n - 1] < 128;
          byte = byte << 1 | unpainted;
        }
        fz_append_byte(c, bits, byte);
      }
    packed = (fz_compressed_buffer*)fz_malloc_struct(c, fz_compressed_buffer);
    packed->params.type = FZ_IMAGE_RAW;
    packed->buffer = bits;
    bits = nullptr;
    fz_compressed_buffer* handed = packed;
    packed = nullptr;  // the picture owns it from here, also when making it fails
    out = fz_new_image_from_compressed_buffer(c, w, h, 1, nullptr, image->xres, image->yres, image->interpolate, 1,
                                              nullptr, nullptr, handed, nullptr);
  }
  fz_always(c) {
    fz_drop_compressed_buffer(c, packed);
    fz_drop_buffer(c, bits);
    fz_drop_pixmap(c, pix);
    fz_drop_pixmap(c, original);
  }
  fz_catch(c) fz_rethrow(c);
  return out;
}

// Called by MuPDF for every picture drawn: answers a new reference to the picture to draw, a
// new picture for this use alone when an area touches it. Reports failures with fz_throw only.
fz_image* blank_pixels(fz_context* c, void* opaque, fz_matrix ctm, const char*, fz_image* image) {
  const FillPass* pass = static_cast<const FillPass*>(opaque);
  if (image->w < 1 || image->h < 1) return fz_keep_image(c, image);
  fz_matrix to_unit = fz_invert_matrix(ctm);
  int touched = 0;
  for (int k = 0; k < pass->count; ++k) {
    fz_rect u = fz_intersect_rect(fz_transform_rect(pass->areas[k], to_unit), fz_unit_rect);
    if (fz_is_empty_rect(u)) continue;
    touched = 1;
    if (pass->blanked) ++pass->blanked[k];
  }
  if (!touched) return fz_keep_image(c, image);
  if (image->imagemask) return blank_stencil(c, image, pass, to_unit);

  fz_pixmap* original = fz_get_pixmap_from_image(c, image, nullptr, nullptr, nullptr, nullptr);
  fz_pixmap* pix = nullptr;
  fz_image* mask = nullptr;
  fz_image* out = nullptr;
  fz_var(pix);
  fz_var(mask);
  fz_try(c) {
    // A copy: the stored pixmap may be shared with other uses of the same picture.
    pix = fz_clone_pixmap(c, original);
    fz_colorspace* cs = fz_pixmap_colorspace(c, pix);
    unsigned char paper = (cs && fz_colorspace_is_subtractive(c, cs)) ? 0 : 255;
    blank_cells(c, pix, pass, to_unit, paper, 255);
    if (image->mask) mask = blank_mask(c, image->mask, pass, to_unit);
    out = fz_new_image_from_pixmap(c, pix, mask);
  }
  fz_always(c) {
    fz_drop_image(c, mask);
    fz_drop_pixmap(c, pix);
    fz_drop_pixmap(c, original);
  }
  fz_catch(c) fz_rethrow(c);
  return out;
}

void fill_areas(fz_context* c, fz_buffer* buffer, void* opaque) {
  const FillPass* pass = static_cast<const FillPass*>(opaque);
  if (pass->count == 0) return;
  fz_append_printf(c, buffer, "q %g %g %g rg\n", pass->fill[0], pass->fill[1], pass->fill[2]);
  for (int k = 0; k < pass->count; ++k) {
    fz_rect r = pass->areas[k];
    fz_append_printf(c, buffer, "%g %g %g %g re\n", r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
  }
  fz_append_string(c, buffer, "f\nQ\n");
}

// ---- text placed in absolute terms ----
//
// MuPDF 1.21's content filter keeps the relative moves (Td, TD, T*, ', ") of the letters it
// drops and adds them to the next move it writes, even across BT, which throws the following
// lines elsewhere (off the page, typically). An absolute Tm carries no such history, so before
// its redaction runs, every text move of the page and its forms is rewritten as the Tm it
// amounts to, and every text object starts with one. MuPDF's own writer does the rest.

// The rewrite's state, for the writer's operator functions that it replaces. One rewrite at a
// time per thread; the writer does not recurse into forms.
struct Absolute {
  pdf_processor* out = nullptr;
  void (*bt)(fz_context*, pdf_processor*) = nullptr;
  void (*tm)(fz_context*, pdf_processor*, float, float, float, float, float, float) = nullptr;
  void (*tl)(fz_context*, pdf_processor*, float) = nullptr;
  void (*tj)(fz_context*, pdf_processor*, char*, size_t) = nullptr;
  void (*tw)(fz_context*, pdf_processor*, float) = nullptr;
  void (*tc)(fz_context*, pdf_processor*, float) = nullptr;
  void (*q)(fz_context*, pdf_processor*) = nullptr;
  void (*Q)(fz_context*, pdf_processor*) = nullptr;
  fz_matrix line = fz_identity;  // the text line matrix
  // The leading is part of the graphics state, so q and Q save and restore it. Nesting
  // deeper than the table shares its last entry.
  static constexpr int kDepth = 64;
  float leading[kDepth] = {};
  int depth = 0;
  float& lead() { return leading[depth < kDepth ? depth : kDepth - 1]; }
};
thread_local Absolute* g_absolute = nullptr;

void abs_line(fz_context* c, pdf_processor* p) {
  const fz_matrix& m = g_absolute->line;
  g_absolute->tm(c, p, m.a, m.b, m.c, m.d, m.e, m.f);
}
void abs_BT(fz_context* c, pdf_processor* p) {
  g_absolute->bt(c, p);
  g_absolute->line = fz_identity;
  abs_line(c, p);
}
void abs_Tm(fz_context* c, pdf_processor* p, float a, float b, float cc, float d, float e, float f) {
  g_absolute->line = fz_make_matrix(a, b, cc, d, e, f);
  abs_line(c, p);
}
void abs_Td(fz_context* c, pdf_processor* p, float tx, float ty) {
  g_absolute->line = fz_pre_translate(g_absolute->line, tx, ty);
  abs_line(c, p);
}
void abs_TL(fz_context* c, pdf_processor* p, float leading) {
  g_absolute->lead() = leading;
  g_absolute->tl(c, p, leading);
}
void abs_TD(fz_context* c, pdf_processor* p, float tx, float ty) {
  abs_TL(c, p, -ty);
  abs_Td(c, p, tx, ty);
}
void abs_Tstar(fz_context* c, pdf_processor* p) { abs_Td(c, p, 0, -g_absolute->lead()); }
void abs_squote(fz_context* c, pdf_processor* p, char* str, size_t len) {
  abs_Tstar(c, p);
  g_absolute->tj(c, p, str, len);
}
void abs_dquote(fz_context* c, pdf_processor* p, float aw, float ac, char* str, size_t len) {
  g_absolute->tw(c, p, aw);
  g_absolute->tc(c, p, ac);
  abs_squote(c, p, str, len);
}
void abs_q(fz_context* c, pdf_processor* p) {
  float now = g_absolute->lead();
  ++g_absolute->depth;
  g_absolute->lead() = now;
  g_absolute->q(c, p);
}
void abs_Q(fz_context* c, pdf_processor* p) {
  if (g_absolute->depth > 0) --g_absolute->depth;
  g_absolute->Q(c, p);
}

// Routes the text moves that reach `p` through the rewrite to absolute terms. `state` must
// outlive the processing, with g_absolute pointing at it.
void hook_absolute(pdf_processor* p, Absolute& state) {
  state.out = p;
  state.bt = p->op_BT;
  state.tm = p->op_Tm;
  state.tl = p->op_TL;
  state.tj = p->op_Tj;
  state.tw = p->op_Tw;
  state.tc = p->op_Tc;
  state.q = p->op_q;
  state.Q = p->op_Q;
  p->op_BT = abs_BT;
  p->op_Tm = abs_Tm;
  p->op_Td = abs_Td;
  p->op_TD = abs_TD;
  p->op_TL = abs_TL;
  p->op_Tstar = abs_Tstar;
  p->op_squote = abs_squote;
  p->op_dquote = abs_dquote;
  p->op_q = abs_q;
  p->op_Q = abs_Q;
}

// The content `contents` (a stream or an array of streams) read with `resources`, written
// again with absolute text placement. Plain MuPDF calls; throws through fz_throw only.
fz_buffer* absolute_content(fz_context* c, pdf_document* doc, pdf_obj* resources, pdf_obj* contents) {
  fz_buffer* buffer = fz_new_buffer(c, 4096);
  pdf_processor* p = nullptr;
  Absolute state;
  fz_var(p);
  fz_try(c) {
    p = pdf_new_buffer_processor(c, buffer, 0);
    hook_absolute(p, state);
    g_absolute = &state;
    pdf_process_contents(c, p, doc, resources, contents, nullptr);
    pdf_close_processor(c, p);
  }
  fz_always(c) {
    g_absolute = nullptr;
    pdf_drop_processor(c, p);
  }
  fz_catch(c) {
    fz_drop_buffer(c, buffer);
    fz_rethrow(c);
  }
  return buffer;
}

// Every form reachable from `resources` (forms inside forms too, each once) rewritten in place:
// the rewrite draws the same, so other pages using a form are not affected.
void absolute_forms(pdf_document* doc, pdf_obj* resources, std::vector<int>& done, int depth) {
  constexpr int kMaxDepth = 32;
  if (depth > kMaxDepth) return;
  pdf_obj* xobjects = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, resources, PDF_NAME(XObject)); });
  int n = guarded<int>([&](fz_context* c) { return pdf_dict_len(c, xobjects); });
  for (int k = 0; k < n; ++k) {
    pdf_obj* form = nullptr;
    pdf_obj* inner = nullptr;
    int num = 0;
    guard([&](fz_context* c) {
      pdf_obj* x = pdf_dict_get_val(c, xobjects, k);
      if (!pdf_is_stream(c, x) || !pdf_name_eq(c, pdf_dict_get(c, x, PDF_NAME(Subtype)), PDF_NAME(Form))) return;
      form = x;
      num = pdf_to_num(c, x);
      inner = pdf_dict_get(c, x, PDF_NAME(Resources));
      if (!inner) inner = resources;  // an old form may use the page's resources
    });
    if (!form || std::find(done.begin(), done.end(), num) != done.end()) continue;
    done.push_back(num);
    Buffer rewritten(guarded<fz_buffer*>([&](fz_context* c) { return absolute_content(c, doc, inner, form); }));
    guard([&](fz_context* c) { pdf_update_stream(c, doc, form, rewritten.get(), 0); });
    absolute_forms(doc, inner, done, depth + 1);
  }
}

void absolute_text(PdfModel& m, int i) {
  pdf_page* page = hold_page(m, i);
  pdf_document* doc = m.doc();
  pdf_obj* resources = guarded<pdf_obj*>([&](fz_context* c) { return pdf_page_resources(c, page); });
  Buffer rewritten(guarded<fz_buffer*>([&](fz_context* c) {
    return absolute_content(c, doc, resources, pdf_page_contents(c, page));
  }));
  guard([&](fz_context* c) {
    pdf_obj* stream = pdf_add_stream(c, doc, rewritten.get(), nullptr, 0);
    pdf_dict_put_drop(c, page->obj, PDF_NAME(Contents), stream);
  });
  std::vector<int> done;
  absolute_forms(doc, resources, done, 0);
}

}  // namespace

void erase_letters(PdfModel& m, int i, const std::vector<Rect>& areas) {
  if (areas.empty()) return;
  absolute_text(m, i);
  pdf_page* page = hold_page(m, i);
  fz_matrix to_fitz = page_to_fitz(m, i);
  std::vector<Annot> made;
  for (const Rect& r : areas) {
    fz_rect fr = fz_transform_rect(to_fz(r.normalised()), to_fitz);
    Annot a = new_annot(page, PDF_ANNOT_REDACT);
    guard([&](fz_context* c) { pdf_set_annot_rect(c, a.get(), fr); });
    made.push_back(std::move(a));
  }
  pdf_document* doc = m.doc();
  guard([&](fz_context* c) {
    pdf_redact_options opts;
    opts.black_boxes = 0;
    opts.image_method = PDF_REDACT_IMAGE_NONE;
    pdf_redact_page(c, doc, page, &opts);
  });
  // Whatever redaction marks MuPDF left behind are ours; they must not stay on the page.
  for (Annot& a : made) {
    guard([&](fz_context* c) {
      for (pdf_annot* x = pdf_first_annot(c, page); x; x = pdf_next_annot(c, x))
        if (x == a.get()) {
          pdf_delete_annot(c, page, x);
          break;
        }
    });
  }
}

namespace {

// The areas (page space) in PDF user space, as our filter passes compare them.
std::vector<fz_rect> in_pdf_space(const PdfModel& m, int i, const std::vector<Rect>& areas) {
  fz_matrix to_pdf = page_to_pdf(m, i);
  std::vector<fz_rect> out;
  for (const Rect& r : areas) out.push_back(fz_transform_rect(to_fz(r.normalised()), to_pdf));
  return out;
}

// The options of our filter passes: sanitised, each form used filtered as an instance of its own.
pdf_filter_options our_filter_options(void* opaque) {
  pdf_filter_options f;
  memset(&f, 0, sizeof f);
  f.opaque = opaque;
  f.recurse = 0;
  f.instance_forms = 1;
  f.sanitize = 1;
  f.ascii = 0;
  return f;
}

// What our letters-only pass removes: any glyph whose box, less a tenth of its width and height
// at each side, touches an area (PDF user space), as MuPDF's redaction decides it (measured:
// thin strips across and along a line of 12 pt letters fall at the same places). Plain data,
// read by a MuPDF callback.
struct StripPass {
  const fz_rect* areas = nullptr;
  int count = 0;
};

int strip_glyph(fz_context*, void* opaque, int*, int, fz_matrix trm, fz_matrix ctm, fz_rect bbox) {
  const StripPass* pass = static_cast<const StripPass*>(opaque);
  fz_rect r = fz_transform_rect(bbox, fz_concat(trm, ctm));
  float w = (r.x1 - r.x0) / 10, h = (r.y1 - r.y0) / 10;
  r = {r.x0 + w, r.y0 + h, r.x1 - w, r.y1 - h};
  for (int k = 0; k < pass->count; ++k) {
    const fz_rect& a = pass->areas[k];
    if (r.x0 < a.x1 && r.x1 > a.x0 && r.y0 < a.y1 && r.y1 > a.y0) return 1;
  }
  return 0;
}

// The page content filtered by `f` as pdf_filter_page_contents does it (sanitised, the
// resources it uses collected in `*used`), with its text moves made absolute on the way in, so
// one pass does both. Plain MuPDF calls; throws through fz_throw only.
fz_buffer* filtered_absolute(fz_context* c, pdf_document* doc, pdf_page* page, pdf_filter_options* f, pdf_obj** used) {
  fz_buffer* buffer = fz_new_buffer(c, 4096);
  pdf_processor* out = nullptr;
  pdf_processor* filter = nullptr;
  pdf_obj* res = nullptr;
  Absolute state;
  fz_var(out);
  fz_var(filter);
  fz_var(res);
  fz_try(c) {
    pdf_obj* resources = pdf_page_resources(c, page);
    pdf_obj* sp = pdf_dict_get(c, page->obj, PDF_NAME(StructParents));
    int struct_parents = pdf_is_number(c, sp) ? pdf_to_int(c, sp) : -1;
    out = pdf_new_buffer_processor(c, buffer, f->ascii);
    res = pdf_new_dict(c, doc, 1);
    filter = pdf_new_filter_processor(c, doc, out, resources, res, struct_parents, fz_identity, f);
    hook_absolute(filter, state);
    g_absolute = &state;
    pdf_process_contents(c, filter, doc, resources, pdf_page_contents(c, page), nullptr);
    pdf_close_processor(c, filter);
    pdf_close_processor(c, out);
  }
  fz_always(c) {
    g_absolute = nullptr;
    pdf_drop_processor(c, filter);
    pdf_drop_processor(c, out);
  }
  fz_catch(c) {
    pdf_drop_obj(c, res);
    fz_drop_buffer(c, buffer);
    fz_rethrow(c);
  }
  *used = res;
  return buffer;
}

}  // namespace

void strip_letters(PdfModel& m, int i, const std::vector<Rect>& areas) {
  if (areas.empty()) return;
  pdf_page* page = hold_page(m, i);
  pdf_document* doc = m.doc();
  pdf_obj* resources = guarded<pdf_obj*>([&](fz_context* c) { return pdf_page_resources(c, page); });
  std::vector<int> done;
  absolute_forms(doc, resources, done, 0);
  std::vector<fz_rect> pdf_areas = in_pdf_space(m, i, areas);
  StripPass pass;
  pass.areas = pdf_areas.data();
  pass.count = static_cast<int>(pdf_areas.size());
  pdf_filter_options f = our_filter_options(&pass);
  f.text_filter = strip_glyph;
  pdf_obj* used = nullptr;
  Buffer content(guarded<fz_buffer*>([&](fz_context* c) { return filtered_absolute(c, doc, page, &f, &used); }));
  Obj res(used);
  guard([&](fz_context* c) {
    pdf_obj* stream = pdf_add_stream(c, doc, content.get(), nullptr, 0);
    pdf_dict_put_drop(c, page->obj, PDF_NAME(Contents), stream);
    pdf_dict_put(c, page->obj, PDF_NAME(Resources), res.get());
  });
}

namespace {

// Our own pass: picture pixels inside the areas blanked, the areas filled; letters kept.
void blank_and_fill(PdfModel& m, int i, const std::vector<Rect>& areas, const Colour& fill) {
  if (areas.empty()) return;
  pdf_page* page = hold_page(m, i);
  std::vector<fz_rect> pdf_areas = in_pdf_space(m, i, areas);
  FillPass pass;
  pass.areas = pdf_areas.data();
  pass.count = static_cast<int>(pdf_areas.size());
  for (int k = 0; k < 3; ++k) pass.fill[k] = static_cast<float>(fill[k]);
  pdf_document* doc = m.doc();
  guard([&](fz_context* c) {
    pdf_filter_options f = our_filter_options(&pass);
    f.image_filter = blank_pixels;
    f.end_page = fill_areas;
    pdf_filter_page_contents(c, doc, page, &f);
  });
}

}  // namespace

void redact_rects(PdfModel& m, int i, const std::vector<Rect>& rects, const Colour& fill) {
  m.snapshot();
  empty_fields_under(m, i, rects);
  erase_letters(m, i, rects);
  blank_and_fill(m, i, rects, fill);
}

namespace {

// A redaction of found words: a letter goes when more than half of its own box (its advance
// by the font's ascender and descender, as the text extraction boxes it) lies inside the areas,
// so the words of the lines above and below, whose boxes only reach in, stay. What each area
// took is counted, and its black box is cut to the letters it took. Plain data, read by MuPDF
// callbacks.
struct FoundPass {
  FillPass fill;
  std::vector<int> letters;    // per area
  std::vector<fz_rect> took;   // per area: the boxes of its letters together
  std::vector<int> blanked;    // per area
};

double area_of(fz_rect r) { return r.x1 > r.x0 && r.y1 > r.y0 ? double(r.x1 - r.x0) * double(r.y1 - r.y0) : 0; }

int take_found(fz_context*, void* opaque, int* ucs, int ucslen, fz_matrix trm, fz_matrix ctm, fz_rect bbox) {
  FoundPass* pass = static_cast<FoundPass*>(opaque);
  fz_rect r = fz_transform_rect(bbox, fz_concat(trm, ctm));
  const double own = area_of(r);
  double inside = 0, most = 0;
  int owner = -1;
  for (int k = 0; k < pass->fill.count; ++k) {
    const fz_rect& a = pass->fill.areas[k];
    double cut = area_of(fz_intersect_rect(r, a));
    if (own <= 0) {
      // A glyph without width (a mark set on the letter before it) goes by where it stands.
      float x = (r.x0 + r.x1) / 2, y = (r.y0 + r.y1) / 2;
      cut = x >= a.x0 && x <= a.x1 && y >= a.y0 && y <= a.y1 ? 1 : 0;
    }
    inside += cut;
    if (cut > most) {
      most = cut;
      owner = k;
    }
  }
  if (owner < 0 || inside <= (own > 0 ? 0.5 * own : 0)) return 0;
  bool blank = ucslen < 1 || ucs[0] == ' ' || ucs[0] == 0xa0 || ucs[0] == '\t';
  if (!blank) {
    ++pass->letters[owner];
    pass->took[owner] = fz_union_rect(pass->took[owner], r);
  }
  return 1;
}

fz_image* blank_found(fz_context* c, void* opaque, fz_matrix ctm, const char* name, fz_image* image) {
  return blank_pixels(c, &static_cast<FoundPass*>(opaque)->fill, ctm, name, image);
}

void fill_found(fz_context* c, fz_buffer* buffer, void* opaque) {
  FoundPass* pass = static_cast<FoundPass*>(opaque);
  const int n = pass->fill.count;
  if (n == 0) return;
  fz_append_string(c, buffer, "q 0 0 0 rg\n");
  for (int k = 0; k < n; ++k) {
    fz_rect r = pass->fill.areas[k];
    if (pass->letters[k] > 0) r = fz_intersect_rect(r, pass->took[k]);
    if (fz_is_empty_rect(r)) continue;
    fz_append_printf(c, buffer, "%g %g %g %g re\n", r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
  }
  fz_append_string(c, buffer, "f\nQ\n");
}

// Text boxes are drawn from their own appearance, which no content pass reaches: one that meets
// an area goes whole, as MuPDF's redaction takes it. Answers, per area, the boxes it took.
std::vector<int> delete_text_boxes(PdfModel& m, int i, const std::vector<Rect>& areas) {
  std::vector<int> took(areas.size(), 0);
  pdf_page* page = hold_page(m, i);
  fz_matrix to_page = m.fitz_to_page(i);
  for (bool again = true; again;) {
    again = false;
    pdf_annot* hit = nullptr;
    guard([&](fz_context* c) {
      for (pdf_annot* a = pdf_first_annot(c, page); a && !hit; a = pdf_next_annot(c, a)) {
        if (pdf_annot_type(c, a) != PDF_ANNOT_FREE_TEXT) continue;
        fz_rect r = fz_transform_rect(pdf_bound_annot(c, a), to_page);
        Rect box{r.x0, r.y0, r.x1, r.y1};
        for (size_t k = 0; k < areas.size(); ++k)
          if (areas[k].normalised().intersects(box)) {
            ++took[k];
            hit = a;
          }
      }
      if (hit) pdf_delete_annot(c, page, hit);
    });
    again = hit != nullptr;
  }
  return took;
}

}  // namespace

std::vector<bool> redact_words(PdfModel& m, int i, const std::vector<Rect>& areas) {
  m.snapshot();
  return black_out(m, i, areas);
}

std::vector<bool> black_out(PdfModel& m, int i, const std::vector<Rect>& areas) {
  std::vector<bool> took(areas.size(), false);
  if (areas.empty()) return took;
  for (const FieldInfo& f : page_fields(m, i)) {
    if (f.kind != FieldKind::Text && f.kind != FieldKind::Combo) continue;
    for (size_t k = 0; k < areas.size(); ++k)
      if (areas[k].normalised().intersects(f.rect)) took[k] = true;
  }
  empty_fields_under(m, i, areas);
  std::vector<int> boxes = delete_text_boxes(m, i, areas);

  pdf_page* page = hold_page(m, i);
  pdf_document* doc = m.doc();
  pdf_obj* resources = guarded<pdf_obj*>([&](fz_context* c) { return pdf_page_resources(c, page); });
  std::vector<int> done;
  absolute_forms(doc, resources, done, 0);
  std::vector<fz_rect> pdf_areas = in_pdf_space(m, i, areas);
  FoundPass pass;
  pass.fill.areas = pdf_areas.data();
  pass.fill.count = static_cast<int>(pdf_areas.size());
  pass.letters.assign(areas.size(), 0);
  pass.took.assign(areas.size(), fz_empty_rect);
  pass.blanked.assign(areas.size(), 0);
  pass.fill.blanked = pass.blanked.data();
  pdf_filter_options f = our_filter_options(&pass);
  f.text_filter = take_found;
  f.image_filter = blank_found;
  pdf_obj* used = nullptr;
  Buffer content(guarded<fz_buffer*>([&](fz_context* c) { return filtered_absolute(c, doc, page, &f, &used); }));
  Obj res(used);
  guard([&](fz_context* c) {
    // The boxes go last, once the letters they are cut to are known; the filter leaves the
    // graphics state as the page began.
    fill_found(c, content.get(), &pass);
    pdf_obj* stream = pdf_add_stream(c, doc, content.get(), nullptr, 0);
    pdf_dict_put_drop(c, page->obj, PDF_NAME(Contents), stream);
    pdf_dict_put(c, page->obj, PDF_NAME(Resources), res.get());
  });
  for (size_t k = 0; k < areas.size(); ++k)
    if (pass.letters[k] > 0 || pass.blanked[k] > 0 || boxes[k] > 0) took[k] = true;
  return took;
}

std::optional<std::vector<Rect>> text_redaction(PdfModel& m, int i, const Rect& r0) {
  Rect r = r0.normalised();
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  fz_stext_options opts{};
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
  fz_matrix to_page = m.fitz_to_page(i);

  std::vector<Rect> out;
  for (fz_stext_block* b = text.get()->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      fz_point dir = fz_transform_vector(l->dir, to_page);
      double len = std::hypot(dir.x, dir.y);
      if (len > 0) dir = fz_make_point(static_cast<float>(dir.x / len), static_cast<float>(dir.y / len));
      std::optional<Rect> line;
      for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
        if (ch->c == ' ' || ch->c == '\t' || ch->c == 0xa0 || ch->c == '\n' || ch->c == '\r') continue;
        fz_rect box = fz_transform_rect(fz_rect_from_quad(ch->quad), to_page);
        double cx = (box.x0 + box.x1) / 2, cy = (box.y0 + box.y1) / 2;
        if (!(cx >= r.x0 && cx <= r.x1 && cy >= r.y0 && cy <= r.y1)) continue;
        if (std::fabs(dir.y) > 0.01 || dir.x <= 0) return std::nullopt;
        Rect b0{box.x0, box.y0, box.x1, box.y1};
        line = line ? Rect{std::min(line->x0, b0.x0), std::min(line->y0, b0.y0), std::max(line->x1, b0.x1),
                           std::max(line->y1, b0.y1)}
                    : b0;
      }
      // A little more than the letters, so every one of them lies wholly inside.
      if (line) out.push_back({line->x0 - 0.25, line->y0 - 0.25, line->x1 + 0.25, line->y1 + 0.25});
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vm::pdf
