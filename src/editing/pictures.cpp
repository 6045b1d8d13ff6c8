/*
 * Lists, shows, copies, saves and replaces the pictures drawn on a page. A picture is addressed by
 * its position k in the page's placements, with its object number as a check: _pictures hands both
 * out, _find resolves them again, and _shown produces the image bytes. Replacing points the
 * picture's name in the resources at a new image and leaves the page's drawing commands alone, so
 * whatever else draws through that name changes too. picture_replace reads the new file between
 * two periods under the lock, so it must find and compare the placement again before changing the
 * PDF.
 */
#include "editing/pictures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "base/errors.h"
#include "base/files.h"
#include "editing/stamps.h"
#include "frame/documents.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "pdf/annotations.h"

namespace vm::editing {
namespace {

namespace fs = std::filesystem;
using pdf::guard;
using pdf::guarded;
using pdf::ctx;

constexpr const char* kGone = "That picture is no longer on the page.";
constexpr const char* kCantSwap = "This picture is stored in a way that can't be swapped.";
constexpr const char* kInline =
    "This picture is drawn straight into the page, so it can't be swapped. Cover it with Text \u203a Picture instead.";

// The matrix carries the unit square, in which PDF draws an image, to its place on the page.
fz_rect shown_box(const fz_matrix& shown) { return fz_transform_rect(fz_unit_rect, shown); }
// Width of the box around the placed square, so it holds for turned pictures too: a = 0, b = 200,
// c = -100, d = 0 is 100 wide and 200 high.
double shown_w(const fz_matrix& s) { return std::fabs(s.a) + std::fabs(s.c); }
double shown_h(const fz_matrix& s) { return std::fabs(s.b) + std::fabs(s.d); }

// The pixmap's pixels as 8-bit grey or RGB without alpha, rows packed; bands 1 or 3.
std::string plain_pixels(fz_pixmap* pix, int& bands) {
  fz_context* c = ctx();
  fz_colorspace* cs = fz_pixmap_colorspace(c, pix);
  bool grey = cs && fz_colorspace_is_gray(c, cs);
  bool rgb = cs && fz_colorspace_is_rgb(c, cs);
  // Declared out here because pix may point at it until the pixels are copied at the end.
  pdf::Pixmap converted;
  int alpha = fz_pixmap_alpha(c, pix);
  // A mask decodes to alpha alone, without a colour space: its one band is taken as grey.
  if (cs && !grey && !rgb) {
    converted.reset(guarded<fz_pixmap*>([&](fz_context* x) {
      return fz_convert_pixmap(x, pix, fz_device_rgb(x), nullptr, nullptr, fz_default_color_params, alpha);
    }));
    pix = converted.get();
  }
  int w = fz_pixmap_width(c, pix), h = fz_pixmap_height(c, pix), n = fz_pixmap_components(c, pix);
  // Without a colour space, or with a single colorant, there is one band; the rest is RGB by now,
  // after the conversion above.
  bands = !cs || fz_pixmap_colorants(c, pix) == 1 ? 1 : 3;
  // A row may take more bytes than its pixels, so the source moves by stride while the output is
  // packed. x * n also steps over the alpha: with n = 4 and three bands, pixel 2 starts at byte 8
  // and its byte 11 is left out.
  ptrdiff_t stride = fz_pixmap_stride(c, pix);
  const unsigned char* s = fz_pixmap_samples(c, pix);
  // Widened to size_t before multiplying, so a large picture doesn't overflow int.
  std::string out(static_cast<size_t>(w) * h * bands, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < bands; ++b) out[(static_cast<size_t>(y) * w + x) * bands + b] = static_cast<char>(s[y * stride + x * n + b]);
  return out;
}

fz_pixmap* decode(fz_image* image) {
  // No part and no target size are given, so the whole image is decoded at full size. The caller
  // owns the pixmap.
  return guarded<fz_pixmap*>([&](fz_context* c) { return fz_get_pixmap_from_image(c, image, nullptr, nullptr, nullptr, nullptr); });
}

// The picture's pixels with its soft mask as their alpha, as PNG.
raster::Encoded with_mask(fz_image* image, raster::Orientation o) {
  pdf::Pixmap base(decode(image));
  // The image must have a mask; _shown checks that before calling.
  pdf::Pixmap mask(decode(image->mask));
  int bands = 0;
  std::string colour = plain_pixels(base.get(), bands);
  int mb = 0;
  std::string alpha = plain_pixels(mask.get(), mb);
  fz_context* c = ctx();
  int w = fz_pixmap_width(c, base.get()), h = fz_pixmap_height(c, base.get());
  int mw = fz_pixmap_width(c, mask.get()), mh = fz_pixmap_height(c, mask.get());
  std::string out(static_cast<size_t>(w) * h * (bands + 1), '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      size_t at = static_cast<size_t>(y) * w + x;
      for (int b = 0; b < bands; ++b) out[at * (bands + 1) + b] = colour[at * bands + b];
      // A mask of another size is sampled at the nearest point.
      size_t m = (static_cast<size_t>(y) * mh / h) * mw + static_cast<size_t>(x) * mw / w;
      // With a picture 400 wide and a mask 200 wide, column 300 reads mask column 150. The alpha
      // goes behind the colour bands of its pixel.
      out[at * (bands + 1) + bands] = alpha[m * mb];
    }
  return raster::pixels_png(reinterpret_cast<const unsigned char*>(out.data()), w, h, bands + 1, o);
}

raster::Encoded pixels_of(fz_image* image, raster::Orientation o) {
  pdf::Pixmap pix(decode(image));
  int bands = 0;
  std::string px = plain_pixels(pix.get(), bands);
  fz_context* c = ctx();
  return raster::pixels_png(reinterpret_cast<const unsigned char*>(px.data()), fz_pixmap_width(c, pix.get()),
                            fz_pixmap_height(c, pix.get()), bands, o);
}

// The object whose resources hold the name: the form XObject, else the page.
pdf_obj* resources_of(PdfModel& m, int i, int holder) {
  pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, m.doc(), i); });
  return guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* res = nullptr;
    // A holder of 0 means the page itself; any other value is the object number of the form
    // XObject that draws the picture.
    if (holder) {
      // The document keeps the object loaded; the reference taken here is not needed.
      pdf_obj* form = pdf_load_object(c, m.doc(), holder);
      res = pdf_dict_get(c, form, PDF_NAME(Resources));
      pdf_drop_obj(c, form);
    }
    // A form without resources of its own draws with the page's.
    if (!res) res = pdf_dict_get_inheritable(c, page, PDF_NAME(Resources));
    // Borrowed from the document: callers must not drop it. It may be null when neither the form
    // nor the page has resources.
    return res;
  });
}

// Points Resources/XObject/<name> of the holder at the reference. References are followed by
// MuPDF and a direct dictionary is changed in place.
void _set_ref(PdfModel& m, int i, int holder, const std::string& name, pdf_obj* ref) {
  pdf_obj* res = resources_of(m, i, holder);
  pdf_obj* xobjects = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, res, PDF_NAME(XObject)); });
  // An existing entry is required, so a swap can't add a name that nothing draws.
  bool ok = guarded<int>([&](fz_context* c) { return pdf_is_dict(c, xobjects) && pdf_dict_gets(c, xobjects, name.c_str()); });
  if (!ok) throw UserError(kCantSwap);
  // The dictionary keeps a reference of its own, so the caller still drops the one it holds.
  guard([&](fz_context* c) { pdf_dict_puts(c, xobjects, name.c_str(), ref); });
}

// Whether another page draws through the same resources: an inherited or shared resources
// object, the same XObject list, or the holding form in its own list.
bool shared_with_other_pages(PdfModel& m, int i, int holder) {
  pdf_obj* mine = resources_of(m, i, holder);
  pdf_obj* my_list = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, mine, PDF_NAME(XObject)); });
  int n = m.page_count();
  for (int p = 0; p < n; ++p) {
    if (p == i) continue;
    bool same = guarded<int>([&](fz_context* c) {
      pdf_obj* page = pdf_lookup_page_obj(c, m.doc(), p);
      pdf_obj* res = pdf_dict_get_inheritable(c, page, PDF_NAME(Resources));
      pdf_obj* list = pdf_dict_get(c, res, PDF_NAME(XObject));
      // The list must exist before it is compared, or two pages without any XObject list would
      // look shared.
      if (!holder) return (res == mine || (list && list == my_list)) ? 1 : 0;
      // For a picture inside a form it is enough that another page lists the same form, recognised
      // by its object number.
      int len = pdf_dict_len(c, list);
      for (int k = 0; k < len; ++k)
        if (pdf_to_num(c, pdf_dict_get_val(c, list, k)) == holder) return 1;
      return 0;
    });
    if (same) return true;
  }
  return false;
}

}  // namespace

// Reduces the matrix to upright or a quarter turn plus flips, whichever axis carries more weight;
// a slight slant counts as the nearest of these. a = 200, d = 100 gives no turn and no flip. a =
// 0, b = 200, c = -100, d = 0 gives a turn with the first flip set, as c is negative.
raster::Orientation orientation_of(const fz_matrix& s) {
  if (std::fabs(s.a) + std::fabs(s.d) >= std::fabs(s.b) + std::fabs(s.c)) return {false, s.a < 0, s.d < 0};
  return {true, s.c < 0, s.b < 0};
}

json EditContract::_pictures(int i) {
  PdfModel& m = b_._need_doc();
  std::vector<pdf::Placement> list;
  try {
    list = pdf::page_placements(m, i);
  } catch (const pdf::MupdfError& e) {
    log::warning("image info, page " + std::to_string(i) + ": " + e.what());
    // A page whose pictures can't be read is treated as having none, so the caller carries on.
    return json::array();
  }
  pdf::PageShape s = m.shape(i);
  double page_area = s.w * s.h;
  json out = json::array();
  for (size_t k = 0; k < list.size(); ++k) {
    // Cut to the page first, so size and share of the page are judged by the part that can be
    // seen.
    pdf::Rect r = pdf::placement_rect(m, i, list[k]).intersect({0, 0, s.w, s.h});
    if (r.empty() || r.width() < TINY_PT || r.height() < TINY_PT) continue;
    // k is the position in the full placement list, including the entries skipped above, because
    // _find counts the same way. The values handed out can therefore have gaps.
    out.push_back({{"k", k},
                   {"xref", list[k].xref},
                   {"rect", _D(i, r)},
                   {"w", list[k].w},
                   {"h", list[k].h},
                   {"page_sized", page_area > 0 && r.width() * r.height() >= PAGE_SIZED * page_area}});
  }
  return out;
}

void PicturesMixin::add_operations(Operations& ops) {
  ops.add("picture_get", this, &PicturesMixin::picture_get, {"i", "k", {"xref", nullptr}});
  ops.add("picture_copy", this, &PicturesMixin::picture_copy, {"i", "k", {"xref", nullptr}});
  ops.add("picture_save", this, &PicturesMixin::picture_save, {"i", "k", {"xref", nullptr}, {"path", nullptr}});
  ops.add("picture_replace", this, &PicturesMixin::picture_replace, {"i", "k", "path", {"xref", nullptr}});
  ops.add("sign_places", this, &PicturesMixin::sign_places, {});
}

// k is only a position, so it can point at another picture once the page has changed. The object
// number catches that when the caller passes it; without it, the range alone is checked.
pdf::Placement PicturesMixin::_find(int i, int k, std::optional<int> xref) {
  PdfModel& m = _page_ok(i);
  std::vector<pdf::Placement> list = pdf::page_placements(m, i);
  if (k < 0 || static_cast<size_t>(k) >= list.size()) throw UserError(kGone);
  const pdf::Placement& p = list[static_cast<size_t>(k)];
  if (xref && *xref != p.xref) throw UserError(kGone);
  return p;
}

// Tries the least altered source first: the stored JPEG bytes, then the decoded pixels, then a
// drawing of that part of the page. Inline pictures, with no object number, go straight to the
// drawing.
raster::Encoded PicturesMixin::_shown(int i, const pdf::Placement& p) {
  PdfModel& m = b_._need_doc();
  raster::Orientation o = orientation_of(p.shown);
  if (p.xref) {
    try {
      pdf::Obj obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_indirect(c, m.doc(), p.xref, 0); }));
      pdf::Image image(guarded<fz_image*>([&](fz_context* c) { return pdf_load_image(c, m.doc(), obj.get()); }));
      // Comes before the JPEG case, because the stored JPEG bytes don't include the soft mask and
      // the transparency would be lost.
      if (image.get()->mask) return with_mask(image.get(), o);
      fz_compressed_buffer* stored = guarded<fz_compressed_buffer*>([&](fz_context* c) {
        return fz_compressed_image_buffer(c, image.get());
      });
      if (stored && stored->params.type == FZ_IMAGE_JPEG && stored->buffer) {
        std::string bytes = pdf::to_string(stored->buffer);
        raster::Probe probe = raster::probe(bytes);
        if (probe.plain && probe.mime == "image/jpeg") {
          // Shown upright, the stored bytes are handed out unchanged, with no loss from encoding
          // again. A turned or flipped one becomes a PNG, which avoids a second lossy step.
          if (o.none()) return {bytes, "image/jpeg", probe.w, probe.h};
          return raster::oriented_png(bytes, o);
        }
      }
      return pixels_of(image.get(), o);
    } catch (const std::exception& e) {
      // A failure above is not final: the code goes on to draw the picture from the page.
      log::warning("picture " + std::to_string(p.xref) + " on page " + std::to_string(i) +
                   " - drawing it from the page instead: " + e.what());
    }
  }
  // Drawn from the page, as shown (the page's turn is part of MuPDF's page coordinates).
  pdf::Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  fz_rect bounds = guarded<fz_rect>([&](fz_context* c) { return fz_bound_page(c, page.get()); });
  fz_rect box = fz_intersect_rect(shown_box(p.shown), bounds);
  if (fz_is_empty_rect(box)) throw UserError(kGone);
  // Aims at the picture's own resolution, kept between 2 and 6. 1200 pixels over 300 points give
  // 4, 100 pixels give 2 and 6000 give 6. The 1e-3 keeps a box of almost no width from dividing by
  // zero.
  double zoom = std::clamp(std::max(1.0, p.w / std::max(1e-3, static_cast<double>(box.x1 - box.x0))), 2.0, 6.0);
  fz_matrix ctm = fz_scale(static_cast<float>(zoom), static_cast<float>(zoom));
  fz_irect area = fz_round_rect(fz_transform_rect(box, ctm));
  pdf::Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) { return fz_new_pixmap_with_bbox(c, fz_device_rgb(c), area, nullptr, 0); }));
  // The pixmap has no alpha, so it starts out white like paper where the page draws nothing.
  guard([&](fz_context* c) { fz_clear_pixmap_with_value(c, pix.get(), 255); });
  pdf::Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_draw_device(c, fz_identity, pix.get()); }));
  guard([&](fz_context* c) {
    // Runs the page's contents without its annotations, so a highlight over the picture is not
    // drawn in.
    fz_run_page_contents(c, page.get(), dev.get(), ctm, nullptr);
    // Closing finishes any pending drawing and must come before the pixels are read.
    fz_close_device(c, dev.get());
  });
  int bands = 0;
  std::string px = plain_pixels(pix.get(), bands);
  fz_context* c = ctx();
  // No orientation is passed, since the drawing already shows the picture as it stands on the
  // page.
  return raster::pixels_png(reinterpret_cast<const unsigned char*>(px.data()), fz_pixmap_width(c, pix.get()),
                            fz_pixmap_height(c, pix.get()), bands);
}

json PicturesMixin::picture_get(int i, int k, std::optional<int> xref) {
  raster::Encoded full;
  pdf::Placement p;
  {
    // The lock covers reading the PDF; scaling and encoding the preview below run without it.
    std::lock_guard hold(b_.lock());
    p = _find(i, k, xref);
    full = _shown(i, p);
  }
  // Either limit is enough: too many bytes, or a longer side with too many pixels. Then "src"
  // holds a reduced view, while "w", "h", "mime" and "bytes" still describe the full picture.
  bool smaller = full.bytes.size() > VIEW_MAX_BYTES || std::max(full.w, full.h) > VIEW_MAX_PX;
  raster::Encoded view = smaller ? raster::fitted(full.bytes, VIEW_MAX_PX) : full;
  // Pixels per inch at the shown size: 1200 pixels across 300 points are 1200 / 300 * 72 = 288.
  double dpi = full.w / std::max(1.0, shown_w(p.shown)) * 72;
  return {{"src", data_url(view.bytes, view.mime)},
          {"w", full.w},
          {"h", full.h},
          {"smaller", smaller},
          {"mime", full.mime},
          {"bytes", full.bytes.size()},
          {"dpi", std::lround(dpi)},
          {"inline", p.xref == 0}};
}

json PicturesMixin::picture_copy(int i, int k, std::optional<int> xref) {
  raster::Encoded full;
  {
    std::lock_guard hold(b_.lock());
    full = _shown(i, _find(i, k, xref));
  }
  // The clipboard is given PNG, so a JPEG is converted first.
  if (full.mime != "image/png") full = raster::convert(full.bytes, "image/png");
  constexpr const char* kNoClipboard = "Copying pictures isn't available on this computer - use Save picture instead.";
  // No window and a window that can't copy end in the same sentence.
  if (!b_._window || !b_._window->copy_picture(full.bytes)) throw UserError(kNoClipboard);
  return {{"status", "Picture copied (" + std::to_string(full.w) + " \u00d7 " + std::to_string(full.h) +
                         " pixels). Paste it into a message, a document or a photo editor."}};
}

json PicturesMixin::picture_save(int i, int k, std::optional<int> xref, std::optional<std::string> path) {
  raster::Encoded full;
  fs::path suggested;
  {
    std::lock_guard hold(b_.lock());
    pdf::Placement p = _find(i, k, xref);
    full = _shown(i, p);
    // Numbers the picture among those listed, not by k: if k 1 and 2 were skipped, k 4 is the
    // third and the name ends in "-3". The 1 below covers a picture that comes before any listed
    // one.
    int n = 0;
    for (const auto& listed : _pictures(i))
      if (listed["k"].get<int>() <= k) ++n;
    fs::path source = _source();
    suggested = source.parent_path() / (plain_stem(source) + " - picture p" + std::to_string(i + 1) + "-" +
                                        std::to_string(std::max(1, n)) + (full.mime == "image/jpeg" ? ".jpg" : ".png"));
  }
  bool jpeg = full.mime == "image/jpeg";
  if (!path || path->empty()) {
    if (!b_._window) return error_result("Saving a picture needs the app window.");
    // The dialog opens after the lock is released, so other work on documents doesn't wait for the
    // user's choice.
    fs::path start = unique(suggested);
    auto chosen = b_._window->save_dialog(start.parent_path().string(), start.filename().string(),
                                          {jpeg ? FileType{"JPEG pictures (*.jpg)", {"*.jpg"}} : FileType{"PNG pictures (*.png)", {"*.png"}}});
    // Closing the dialog is an answer of its own, not an error.
    if (!chosen || chosen->empty()) return {{"cancelled", true}};
    path = chosen;
  }
  fs::path file = fs::absolute(*path);
  std::string ext = lower(file.extension().string());
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") {
    file.replace_extension(jpeg ? ".jpg" : ".png");
    // The name asked about was another file: this one must not replace anything.
    file = unique(file);
    ext = jpeg ? ".jpg" : ".png";
  }
  // The extension decides the format written. If it matches the picture's own, the bytes are saved
  // untouched; a PNG saved as "photo.jpg" is converted first.
  bool want_jpeg = ext != ".png";
  if (want_jpeg != jpeg) full = raster::convert(full.bytes, want_jpeg ? "image/jpeg" : "image/png");
  write_file(file, full.bytes);
  return {{"saved", file.string()}, {"status", "Picture saved as " + file.filename().string() + "."}};
}

json PicturesMixin::picture_replace(int i, int k, std::string path, std::optional<int> xref) {
  pdf::Placement before;
  {
    std::lock_guard hold(b_.lock());
    before = _find(i, k, xref);
  }
  // Both refusals come before the new file is read: an inline picture has no object to swap, and
  // one without a name can't be reached through the resources.
  if (!before.xref) throw UserError(kInline);
  if (before.name.empty()) throw UserError(kCantSwap);
  // The target size in pixels: 144 points are 2 inches, so twice REPLACE_DPI. A very thin picture
  // still gets at least one pixel.
  int tw = std::max(1, static_cast<int>(std::lround(shown_w(before.shown) / 72 * REPLACE_DPI)));
  int th = std::max(1, static_cast<int>(std::lround(shown_h(before.shown) / 72 * REPLACE_DPI)));
  // The new picture is read without the lock over documents, so other tabs stay usable.
  raster::Replacement r;
  try {
    r = raster::replacement(path, tw, th, orientation_of(before.shown));
  } catch (const raster::RasterError&) {
    throw UserError(kUnreadablePicture);
  }
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  // The page may have changed meanwhile: the picture must still be where it was listed.
  pdf::Placement p = _find(i, k, before.xref);
  // Comparing bytes is exact here, as fz_matrix is six floats without padding. A picture moved in
  // the meantime is refused even if its number and name are the same.
  if (p.name != before.name || p.holder != before.holder || std::memcmp(&p.shown, &before.shown, sizeof p.shown) != 0)
    throw UserError(kGone);
  // The name must lead somewhere we can change before anything is changed.
  pdf_obj* res = resources_of(m, i, p.holder);
  // Done before the snapshot, so a refusal adds no undo step; _set_ref repeats the test when it
  // makes the change.
  bool reachable = guarded<int>([&](fz_context* c) {
    pdf_obj* list = pdf_dict_get(c, res, PDF_NAME(XObject));
    return pdf_is_dict(c, list) && pdf_dict_gets(c, list, p.name.c_str()) != nullptr;
  });
  if (!reachable) throw UserError(kCantSwap);
  m.snapshot();
  int new_xref = 0;
  try {
    pdf::Buffer data(guarded<fz_buffer*>([&](fz_context* c) {
      return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(r.picture.bytes.data()), r.picture.bytes.size());
    }));
    pdf::Image image(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, data.get()); }));
    pdf::Obj ref(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_image(c, m.doc(), image.get()); }));
    new_xref = guarded<int>([&](fz_context* c) { return pdf_to_num(c, ref.get()); });
    _set_ref(m, i, p.holder, p.name, ref.get());
  } catch (...) {
    // Undo puts the state before the swap back and leaves the failed one on the redo stack;
    // removing it keeps Redo from restoring a half-made change.
    m.undo();
    m.redo_stack.pop_back();
    throw;
  }
  // Counted after the swap by the new object number: if the page draws the same name three times,
  // all three now show the new picture and the status says so.
  int uses = 0;
  for (const pdf::Placement& q : pdf::page_placements(m, i))
    if (q.xref == new_xref) ++uses;
  std::string status = uses > 1 ? "Picture replaced - it was used " + std::to_string(uses) + " times on this page, so all " +
                                      std::to_string(uses) + " changed."
                                : "Picture replaced.";
  // Pages using the same resources or form changed along with this one, so the user is told.
  if (shared_with_other_pages(m, i, p.holder)) status += " It's part of a design used on other pages too, so it changed there as well.";
  if (r.canvas) status += " It kept its own shape, so there's a little space beside it.";
  return _done(i, status);
}

}  // namespace vm::editing
