// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/pdf_tools.h"

#include <qpdf/qpdf-c.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "base/text.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "intake/image_tools.h"
#include "intake/office.h"
#include "intake/pdf_to_excel.h"
#include "intake/tools.h"
#include "pdf/mupdf.h"
#include "pdf/page_copy.h"
#include "pdf/writing.h"

namespace vm::intake {

// Merges, splits, stamps and shrinks PDFs, and converts between PDF and Office formats, writing
// results into the folder given as the "outdir" option. The PDF tools open each source with
// open_pdf, get a free name from out_path, change or copy pages through MuPDF and return the paths
// they made. Both stamping tools share stamp_copy and differ only in the text they draw.
// split_runner and smaller_runner translate the options a person picks into the ones the plainer
// tools read. Conversions try Office automation first where it is available, then LibreOffice,
// whose answer libreoffice_result turns into a moved file or a "FAILED" line.
const char* const LIBREOFFICE_URL =
    "sudo apt install libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui";

namespace {

using namespace vm::pdf;

std::string name_of(const fs::path& p) { return p.filename().string(); }

// An empty "outdir" is a caller's mistake and so a logic_error, not a sentence for the person. The
// folder is created on demand, parents included, so callers can write into the result at once.
fs::path outdir_of(const json& opts) {
  std::string d = text_opt(opts, "outdir");
  if (d.empty()) throw std::logic_error("no outdir");
  fs::create_directories(d);
  return d;
}

// The whole string has to be used up: "12" gives 12, while "", "1x", " 3" and a number too large
// for int throw.
int whole(const std::string& s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) throw std::invalid_argument("'" + s + "' is not a whole number");
  return v;
}

// Throws when a password is needed, so callers only ever get a document whose pages can be read.
Document open_pdf(const fs::path& file) {
  std::string p = file.string();
  Document d(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, p.c_str()); }));
  if (guarded<int>([&](fz_context* c) { return pdf_needs_password(c, d.get()); }))
    throw std::runtime_error("the PDF needs a password");
  return d;
}

int count_pages(pdf_document* d) {
  return guarded<int>([&](fz_context* c) { return pdf_count_pages(c, d); });
}

Document new_pdf() { return Document(guarded<pdf_document*>([](fz_context* c) { return pdf_create_document(c); })); }

// An incremental save appends the changes to the file the document was opened from, so `out` must
// then be that same file. Garbage collection is off in that mode because it drops and renumbers
// objects, which MuPDF refuses to combine with an increment.
void save_pdf(pdf_document* d, const fs::path& out, bool incremental = false) {
  pdf_write_options o = pdf_default_write_options;
  o.do_compress = 1;
  o.do_compress_images = 1;
  o.do_compress_fonts = 1;
  o.do_garbage = incremental ? 0 : 1;
  o.do_incremental = incremental ? 1 : 0;
  std::string p = out.string();
  guard([&](fz_context* c) { pdf_save_document(c, d, p.c_str(), &o); });
}

// Decimal megabytes: 1,234,567 bytes come out as "1.23".
std::string size_mb(uintmax_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", static_cast<double>(n) / 1e6);
  return b;
}

// ---- stamps on the page as shown ----

// WinAnsi bytes of UTF-8 text (characters the standard fonts lack become "?").
std::string win_ansi(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    unsigned cp = c;
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len > 1 && i + len <= text.size()) {
      cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += len;
    out += cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF) ? static_cast<char>(cp) : '?';
  }
  return out;
}

// Wraps bytes as a PDF literal string. Brackets and backslashes are escaped, as an unbalanced ")"
// in the text would end the string early and spoil the rest of the stream: "a)b" becomes "(a\)b)".
std::string pdf_string(const std::string& bytes) {
  std::string out = "(";
  for (char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// Adds up the advance of each glyph at size 1 and scales the sum at the end, so the result is in
// points for a size in points. `font_name` must be the font the stamp is drawn with, or centred
// and right-aligned text lands off its place.
double text_width(const char* font_name, const std::string& bytes, double size) {
  Handle<fz_font, fz_drop_font> font(guarded<fz_font*>([&](fz_context* c) { return fz_new_base14_font(c, font_name); }));
  double w = 0;
  for (unsigned char b : bytes) {
    // WinAnsi and Unicode agree on the letters we keep.
    w += guarded<float>([&](fz_context* c) {
      return fz_advance_glyph(c, font.get(), fz_encode_character(c, font.get(), b), 0);
    });
  }
  return w * size;
}

// `w` and `h` are already swapped for pages turned by 90 or 270 degrees, so a stamp can be laid
// out as if no page were rotated.
struct Shown {
  double w, h;  // the page as shown
  double m[6];  // shown space (origin bottom left, y up) to the page's own space
};

// Works out the visible box and the matrix that undoes the page's rotation. MediaBox, CropBox and
// Rotate may sit on a parent node, hence the inheritable lookups.
Shown shown_page(pdf_document* d, pdf_obj* page) {
  fz_rect media{}, crop{};
  int rotate = 0;
  guard([&](fz_context* c) {
    media = pdf_to_rect(c, pdf_dict_get_inheritable(c, page, PDF_NAME(MediaBox)));
    pdf_obj* cb = pdf_dict_get_inheritable(c, page, PDF_NAME(CropBox));
    crop = pdf_is_array(c, cb) ? fz_intersect_rect(pdf_to_rect(c, cb), media) : media;
    rotate = pdf_to_int(c, pdf_dict_get_inheritable(c, page, PDF_NAME(Rotate)));
  });
  (void)d;
  // A CropBox that misses the MediaBox leaves nothing after the intersection, so the whole
  // MediaBox counts as visible.
  if (fz_is_empty_rect(crop)) crop = media;
  // Brings negative and large angles into 0-359: -90 becomes 270 and 450 becomes 90. An angle that
  // is no multiple of 90 ends in the default case, as unrotated.
  rotate = ((rotate % 360) + 360) % 360;
  double x0 = crop.x0, y0 = crop.y0, w = crop.x1 - crop.x0, h = crop.y1 - crop.y0;
  Shown s{};
  switch (rotate) {
    // A 612 x 792 page with its corner at 0,0 is shown as 792 x 612. Shown point (X, Y) maps to
    // (612 - Y, X), so the shown bottom left corner is the page's own bottom right, (612, 0).
    case 90: s = {h, w, {0, 1, -1, 0, x0 + w, y0}}; break;
    case 180: s = {w, h, {-1, 0, 0, -1, x0 + w, y0 + h}}; break;
    case 270: s = {h, w, {0, -1, 1, 0, x0, y0 + h}}; break;
    default: s = {w, h, {1, 0, 0, 1, x0, y0}};
  }
  return s;
}

// What every page of one stamped document shares: the font, the graphics state, the stream that
// opens the wrap around the old content, and each distinct stamp drawn (a watermark is one
// stream for all pages of one size). Drops its references when it goes.
class Stamps {
 public:
  Stamps(pdf_document* d, const char* font_name, double opacity) : d_(d) {
    font_ = Obj(guarded<pdf_obj*>([&](fz_context* c) {
      pdf_obj* font = pdf_new_dict(c, d, 4);
      pdf_dict_put(c, font, PDF_NAME(Type), PDF_NAME(Font));
      pdf_dict_put(c, font, PDF_NAME(Subtype), PDF_NAME(Type1));
      pdf_dict_put_name(c, font, PDF_NAME(BaseFont), font_name);
      pdf_dict_put(c, font, PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding));
      return pdf_add_object_drop(c, d, font);
    }));
    // `ca` is the opacity of fills and `CA` that of strokes; both are set so the stamp looks the
    // same however its text is painted.
    gs_ = Obj(guarded<pdf_obj*>([&](fz_context* c) {
      pdf_obj* gs = pdf_new_dict(c, d, 2);
      pdf_dict_put_real(c, gs, PDF_NAME(ca), opacity);
      pdf_dict_put_real(c, gs, PDF_NAME(CA), opacity);
      return pdf_add_object_drop(c, d, gs);
    }));
    // Opens a graphics state that the "Q" at the start of each stamp stream closes again; neither
    // stream is balanced without the other.
    open_ = stream("q\n");
  }

  pdf_obj* font() const { return font_.get(); }
  pdf_obj* gs() const { return gs_.get(); }
  pdf_obj* open() const { return open_.get(); }
  // The stream of this content, made once.
  pdf_obj* drawn(const std::string& content) {
    auto it = drawn_.find(content);
    if (it == drawn_.end()) it = drawn_.emplace(content, stream(content)).first;
    return it->second.get();
  }

 private:
  // pdf_add_stream makes a new indirect object, which is what lets many pages point at the same
  // stream.
  Obj stream(const std::string& content) {
    Buffer b(guarded<fz_buffer*>([&](fz_context* c) {
      return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    }));
    return Obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_stream(c, d_, b.get(), nullptr, 0); }));
  }
  // Borrowed, not owned. It is set before the constructor's body runs, because stream() already
  // uses it there.
  pdf_document* d_;
  Obj font_, gs_, open_;
  std::map<std::string, Obj> drawn_;
};

// Lays `draw` (content in shown space using /VmF and /VmGS) over the page, its old content
// wrapped in q/Q so no state it leaves changes the stamp.
void stamp_page(pdf_document* d, int i, const Shown& s, const std::string& draw, Stamps& shared) {
  char cm[160];
  // The first "Q" ends the state opened before the old content; the "q" after it, closed by the
  // final "Q", keeps the matrix inside the stamp. From the "cm" on, coordinates are those of the
  // page as shown.
  std::snprintf(cm, sizeof cm, "Q q %.4f %.4f %.4f %.4f %.4f %.4f cm\n", s.m[0], s.m[1], s.m[2], s.m[3], s.m[4], s.m[5]);
  pdf_obj* last = shared.drawn(std::string(cm) + draw + "\nQ\n");
  guard([&](fz_context* c) {
    pdf_obj* page = pdf_lookup_page_obj(c, d, i);
    pdf_obj* res = pdf_dict_get(c, page, PDF_NAME(Resources));
    // Resources found on a parent are copied to this page first. An empty dictionary put here
    // instead would hide the inherited one, and the page's old content would lose its fonts and
    // pictures.
    if (!pdf_is_dict(c, res)) {
      pdf_obj* inherited = pdf_dict_get_inheritable(c, page, PDF_NAME(Resources));
      res = pdf_is_dict(c, inherited) ? pdf_copy_dict(c, inherited) : pdf_new_dict(c, d, 2);
      // The page takes over the reference, so `res` is only borrowed from here on and must not be
      // dropped.
      pdf_dict_put_drop(c, page, PDF_NAME(Resources), res);
    }
    pdf_obj* fonts = pdf_dict_get(c, res, PDF_NAME(Font));
    if (!pdf_is_dict(c, fonts)) fonts = pdf_dict_put_dict(c, res, PDF_NAME(Font), 1);
    pdf_dict_puts(c, fonts, "VmF", shared.font());
    pdf_obj* states = pdf_dict_get(c, res, PDF_NAME(ExtGState));
    if (!pdf_is_dict(c, states)) states = pdf_dict_put_dict(c, res, PDF_NAME(ExtGState), 1);
    pdf_dict_puts(c, states, "VmGS", shared.gs());

    pdf_obj* old = pdf_dict_get(c, page, PDF_NAME(Contents));
    pdf_obj* list = pdf_new_array(c, d, 3);
    pdf_array_push(c, list, shared.open());
    // Contents may be one stream or an array of them. An array is unpacked into the new list
    // because the entries of a Contents array have to be streams, not further arrays. A page with
    // no content gets just the opening stream and the stamp.
    if (pdf_is_array(c, old))
      for (int k = 0, n = pdf_array_len(c, old); k < n; ++k) pdf_array_push(c, list, pdf_array_get(c, old, k));
    else if (old)
      pdf_array_push(c, list, old);
    pdf_array_push(c, list, last);
    pdf_dict_put_drop(c, page, PDF_NAME(Contents), list);
  });
}

// A copy of the source with a stamp on every page, saved as an increment (the source's bytes
// stay as they are at the front); a repaired file is written whole.
void stamp_copy(const fs::path& src, const fs::path& out,
                const std::function<std::string(int i, int n, const Shown&)>& draw, const char* font, double opacity) {
  fs::copy_file(src, out, fs::copy_options::overwrite_existing);
  // The copy takes on the source's permissions, so a read-only source would give a copy that can't
  // be appended to.
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
  Document d = open_pdf(out);
  {
    Stamps shared(d.get(), font, opacity);
    int n = count_pages(d.get());
    for (int i = 0; i < n; ++i) {
      pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, d.get(), i); });
      Shown s = shown_page(d.get(), page);
      stamp_page(d.get(), i, s, draw(i, n, s), shared);
    }
  }
  bool repaired = guarded<int>([&](fz_context* c) { return pdf_was_repaired(c, d.get()); });
  if (repaired) {
    // The document still reads from `out` while it is being saved, so the full rewrite goes to a
    // neighbouring file, and the rename waits until the document is closed.
    fs::path whole = out.string() + ".whole";
    save_pdf(d.get(), whole);
    d.reset();
    fs::rename(whole, out);
  } else {
    save_pdf(d.get(), out, true);
  }
}

// ---- make smaller ----

struct Shrunk {
  int count = 0;
};

// Re-encodes the pictures reachable from one resource dictionary as JPEG, in place, going down
// into form XObjects. `seen` holds the object numbers already handled and is shared by all pages
// of a document, so a logo used on 50 pages is encoded once and forms that refer to each other
// don't loop. `s` counts only the pictures really replaced.
void shrink_images(pdf_document* d, pdf_obj* resources, int quality, int max_px, std::set<int>& seen, Shrunk& s,
                   int depth) {
  if (depth > 8) return;
  pdf_obj* xobjects = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, resources, PDF_NAME(XObject)); });
  int n = guarded<int>([&](fz_context* c) { return pdf_dict_len(c, xobjects); });
  for (int k = 0; k < n; ++k) {
    pdf_obj* x = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_val(c, xobjects, k); });
    int num = guarded<int>([&](fz_context* c) { return pdf_to_num(c, x); });
    // Number 0 means there is no indirect object to update. The number is noted before the type is
    // known, so forms are walked only once as well.
    if (num <= 0 || !seen.insert(num).second) continue;
    bool form = guarded<int>([&](fz_context* c) { return pdf_name_eq(c, pdf_dict_get(c, x, PDF_NAME(Subtype)), PDF_NAME(Form)); });
    if (form) {
      pdf_obj* inner = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, x, PDF_NAME(Resources)); });
      if (inner) shrink_images(d, inner, quality, max_px, seen, s, depth + 1);
      continue;
    }
    bool image = guarded<int>([&](fz_context* c) { return pdf_name_eq(c, pdf_dict_get(c, x, PDF_NAME(Subtype)), PDF_NAME(Image)); });
    if (!image) continue;
    // One-bit pictures, stencil masks and colour-key masks keep their exact pixels.
    bool keep = guarded<int>([&](fz_context* c) {
      return pdf_to_bool(c, pdf_dict_get(c, x, PDF_NAME(ImageMask))) || pdf_to_int(c, pdf_dict_get(c, x, PDF_NAME(BitsPerComponent))) == 1 ||
             pdf_is_array(c, pdf_dict_get(c, x, PDF_NAME(Mask))) || pdf_dict_get(c, x, PDF_NAME(SMaskInData)) != nullptr;
    });
    if (keep) continue;
    try {
      Image img(guarded<fz_image*>([&](fz_context* c) { return pdf_load_image(c, d, x); }));
      Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) { return fz_get_pixmap_from_image(c, img.get(), nullptr, nullptr, nullptr, nullptr); }));
      bool grey = guarded<int>([&](fz_context* c) { return fz_colorspace_is_gray(c, fz_pixmap_colorspace(c, pix.get())); });
      // Grey pixels without alpha pass as they are. Everything else is converted, with the alpha
      // dropped by the last argument, since the JPEG written below is plain grey or RGB; a CMYK
      // picture becomes RGB here.
      if (!grey || fz_pixmap_alpha(ctx(), pix.get())) {
        Pixmap rgb(guarded<fz_pixmap*>([&](fz_context* c) {
          return fz_convert_pixmap(c, pix.get(), grey ? fz_device_gray(c) : fz_device_rgb(c), nullptr, nullptr, fz_default_color_params, 0);
        }));
        pix = std::move(rgb);
      }
      int w = fz_pixmap_width(ctx(), pix.get()), h = fz_pixmap_height(ctx(), pix.get());
      int bands = fz_pixmap_components(ctx(), pix.get());
      if (w <= 0 || h <= 0 || (bands != 1 && bands != 3)) continue;
      int stride = fz_pixmap_stride(ctx(), pix.get());
      std::string data(static_cast<size_t>(w) * h * bands, '\0');
      const unsigned char* samples = fz_pixmap_samples(ctx(), pix.get());
      // Copied row by row, because a pixmap's stride may be longer than width times bands, while
      // libvips is given tightly packed rows.
      for (int y = 0; y < h; ++y) std::memcpy(data.data() + static_cast<size_t>(y) * w * bands, samples + static_cast<size_t>(y) * stride, static_cast<size_t>(w) * bands);
      // libvips does not copy this memory and computes lazily, so `data` must stay alive and
      // unchanged until write_to_buffer has run.
      vips::VImage im = vips::VImage::new_from_memory(data.data(), data.size(), w, h, bands, VIPS_FORMAT_UCHAR);
      int longest = std::max(w, h);
      // Only ever shrinks, and keeps the proportions: with max_px 1600 a 3200 x 2400 picture is
      // scaled by 0.5 to 1600 x 1200.
      if (longest > max_px) im = im.resize(static_cast<double>(max_px) / longest, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
      im = im.copy(vips::VImage::option()->set("interpretation", bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
      void* buf = nullptr;
      size_t len = 0;
      im.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", quality)->set("strip", true));
      std::string jpeg(static_cast<const char*>(buf), len);
      // The buffer was allocated by libvips through GLib, so it is freed with g_free once its
      // bytes are copied.
      g_free(buf);
      // The raw stream is the picture as stored, still compressed, so the comparison is between
      // sizes in the file and not with the decoded pixels.
      size_t before = guarded<size_t>([&](fz_context* c) {
        fz_buffer* raw = pdf_load_raw_stream(c, x);
        size_t sz = fz_buffer_storage(c, raw, nullptr);
        fz_drop_buffer(c, raw);
        return sz;
      });
      if (jpeg.size() >= before) continue;  // only a smaller encoding replaces a picture
      int nw = im.width(), nh = im.height();
      guard([&](fz_context* c) {
        fz_buffer* b = fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
        // Both entries describe the old encoding and would be applied to the JPEG's data if they
        // stayed.
        pdf_dict_del(c, x, PDF_NAME(DecodeParms));
        pdf_dict_del(c, x, PDF_NAME(Decode));
        // The final 1 says the bytes are already encoded, so MuPDF stores them untouched, and the
        // Filter below has to name that encoding.
        pdf_update_stream(c, d, x, b, 1);
        fz_drop_buffer(c, b);
        pdf_dict_put(c, x, PDF_NAME(Filter), PDF_NAME(DCTDecode));
        // Size, depth and colour space must agree with the new JPEG, which may have been scaled
        // and converted; a reader takes them from this dictionary.
        pdf_dict_put_int(c, x, PDF_NAME(Width), nw);
        pdf_dict_put_int(c, x, PDF_NAME(Height), nh);
        pdf_dict_put_int(c, x, PDF_NAME(BitsPerComponent), 8);
        pdf_dict_put(c, x, PDF_NAME(ColorSpace), bands == 1 ? PDF_NAME(DeviceGray) : PDF_NAME(DeviceRGB));
      });
      ++s.count;
    } catch (const std::exception&) {
      // A picture that can't be decoded or encoded stays as it was.
    }
  }
}

// Rewrites the file with object streams (MuPDF writes none).
void with_object_streams(const fs::path& in, const fs::path& out) {
  qpdf_data q = qpdf_init();
  qpdf_silence_errors(q);
  qpdf_set_suppress_warnings(q, QPDF_TRUE);
  bool ok = (qpdf_read(q, in.c_str(), nullptr) & QPDF_ERRORS) == 0 &&
            (qpdf_init_write(q, out.c_str()) & QPDF_ERRORS) == 0;
  if (ok) {
    qpdf_set_object_stream_mode(q, qpdf_o_generate);
    qpdf_set_compress_streams(q, QPDF_TRUE);
    ok = (qpdf_write(q) & QPDF_ERRORS) == 0;
  }
  // The message belongs to `q`, so it is copied into a string before the cleanup frees it.
  std::string problem = ok ? "" : (qpdf_has_error(q) ? qpdf_get_error_full_text(q, qpdf_get_error(q)) : "qpdf failed");
  qpdf_cleanup(&q);
  if (!ok) throw std::runtime_error(problem);
}

// Keeps `made` only when it is smaller than `src`.
bool keep_if_smaller(const fs::path& src, const fs::path& made, const Log& log) {
  std::error_code ec;
  if (fs::file_size(made) < fs::file_size(src)) return true;
  fs::remove(made, ec);
  log(name_of(src) + " is already as small as it can be - nothing was written.");
  return false;
}

}  // namespace

// Turns 1-based text into 0-based page indices, in the order typed and with repeats kept. For 12
// pages "1-3, 7, 10-" gives 0, 1, 2, 6, 9, 10, 11, and "-2" means from the first page. Commas and
// blanks both separate parts, and empty parts are skipped, so blank text gives an empty list that
// the caller has to handle. Text that is no number throws invalid_argument from whole; a range
// outside the document, or one that runs backwards, throws ToolError.
std::vector<int> parse_ranges(const std::string& text, int n) {
  std::vector<int> pages;
  std::string part;
  auto take = [&](const std::string& p) {
    size_t dash = p.find('-');
    int a = 0, b = 0;
    if (dash == std::string::npos) {
      a = b = whole(p);
    } else {
      std::string left = p.substr(0, dash), right = p.substr(dash + 1);
      a = left.empty() ? 1 : whole(left);
      b = right.empty() ? n : whole(right);
    }
    if (a < 1 || b > n || a > b) throw ToolError("Page range '" + p + "' is outside 1-" + std::to_string(n));
    for (int i = a; i <= b; ++i) pages.push_back(i - 1);
  };
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!part.empty()) take(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) take(part);
  return pages;
}

// "a/b" becomes "a_b" and "../x" becomes ".._x". Blank input gives an empty string, which out_path
// takes as no stem asked for.
std::string asked_stem(const std::string& name) {
  // A stem the person typed (a zip's name, a combined PDF's) is a name, never a way out of the
  // folder: a slash stands as "_", control characters go, and "." or ".." is no name.
  std::string kept;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    kept += c == '/' ? '_' : c;
  }
  kept = trim(kept);
  if (kept == "." || kept == "..") return "_";
  return kept;
}

// Builds folder, stem, suffix and extension, then counts up until the name is free: "a_small.pdf",
// "a_small (1).pdf", "a_small (2).pdf". Without `ext` the source's own extension is kept. Nothing
// is created here, so a caller must write its file before asking for the next path, or two sources
// with the same stem would get the same answer.
fs::path out_path(const fs::path& src, const json& opts, const std::string& suffix, const std::optional<std::string>& ext,
                  const std::optional<std::string>& stem) {
  fs::path dir = outdir_of(opts);
  std::string asked = stem ? asked_stem(*stem) : std::string();
  std::string base = (asked.empty() ? src.stem().string() : asked) + suffix;
  std::string e = ext ? *ext : src.extension().string();
  fs::path p = dir / (base + e);
  std::error_code ec;
  // exists() follows links and reports a dangling one as missing, so is_symlink is asked too;
  // otherwise the output would be written through the link to wherever it points.
  for (int n = 1; fs::exists(p, ec) || fs::is_symlink(p, ec); ++n) p = dir / (base + " (" + std::to_string(n) + ")" + e);
  return p;
}

// Appends the PDFs in the order given and ignores other files. The result is saved once, at the
// end, so a source that can't be opened stops the run before any output exists.
std::vector<fs::path> pdf_merge(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::vector<fs::path> pdfs;
  for (const auto& f : files)
    if (ext_of(f) == ".pdf") pdfs.push_back(f);
  if (pdfs.size() < 2) throw ToolError("Select at least two PDF files.");
  std::string name = text_opt(opts, "name");
  // The first PDF lends its stem only when asked_stem leaves nothing of the typed name.
  fs::path out = out_path(pdfs[0], opts, "", ".pdf", name.empty() ? std::string("merged") : name);
  Document dst = new_pdf();
  for (const auto& f : pdfs) {
    log("adding " + name_of(f));
    Document src = open_pdf(f);
    std::vector<int> all(count_pages(src.get()));
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    copy_pages_to(src.get(), all, dst.get());
  }
  save_pdf(dst.get(), out);
  log("-> " + out.string());
  return {out};
}

// Any mode other than the exact "Every page" text means extraction by "ranges". Ranges are checked
// against each PDF's own page count, so files before a failing one have already been written.
std::vector<fs::path> pdf_split(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::vector<fs::path> made;
  bool every = text_opt(opts, "mode") == "Every page to its own file";
  for (const auto& f : files) {
    if (ext_of(f) != ".pdf") continue;
    Document src = open_pdf(f);
    int n = count_pages(src.get());
    if (every) {
      fs::path dir = outdir_of(opts);
      for (int i = 0; i < n; ++i) {
        char tail[32];
        // Three digits keep up to 999 pages in order when sorted by name: page 7 ends in
        // "_p007.pdf".
        std::snprintf(tail, sizeof tail, "_p%03d.pdf", i + 1);
        Document one = new_pdf();
        copy_pages_to(src.get(), {i}, one.get());
        fs::path out = dir / (f.stem().string() + tail);
        save_pdf(one.get(), out);
        made.push_back(out);
      }
      log(name_of(f) + ": " + std::to_string(n) + " pages -> " + dir.string());
    } else {
      std::vector<int> pages = parse_ranges(text_opt(opts, "ranges"), n);
      if (pages.empty()) throw ToolError("Enter the pages to extract, e.g.  1-3, 7, 10-");
      fs::path out = out_path(f, opts, "_extract", ".pdf");
      Document part = new_pdf();
      copy_pages_to(src.get(), pages, part.get());
      save_pdf(part.get(), out);
      log(name_of(f) + ": " + std::to_string(pages.size()) + " page(s) -> " + name_of(out));
      made.push_back(out);
    }
  }
  return made;
}

// Handles one PDF at a time through pdf_split. For single pages each PDF gets a folder of its own,
// "<stem>_pages", and the folder is returned instead of the pages in it.
std::vector<fs::path> split_runner(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::vector<fs::path> made;
  bool every = text_opt(opts, "mode").rfind("Every", 0) == 0;
  for (const auto& f : files) {
    if (ext_of(f) != ".pdf") continue;
    json o = opts;
    if (every) {
      fs::path folder = outdir_of(opts) / (f.stem().string() + "_pages");
      o["outdir"] = folder.string();
      o["mode"] = "Every page to its own file";
      pdf_split({f}, o, log);
      made.push_back(folder);
      continue;
    }
    std::string ranges = text_opt(opts, "ranges");
    // For text of blanks only, find_first_not_of returns npos and the erase clears everything, so
    // the empty check below catches it.
    ranges.erase(0, ranges.find_first_not_of(" \t\r\n"));
    if (ranges.empty()) throw ToolError("Type which pages to save, for example 1-3, 7.");
    int n = count_pages(open_pdf(f).get());
    // A trial run of the parser: its messages speak of the range alone, so they are replaced by
    // one that names the file and its page count. pdf_split parses the same text again afterwards.
    try {
      parse_ranges(ranges, n);
    } catch (const std::exception&) {
      throw ToolError(name_of(f) + " has " + std::to_string(n) + (n == 1 ? " page" : " pages") +
                      " - check the page numbers (for example 1-3, 7).");
    }
    o["mode"] = "Just some pages";
    o["ranges"] = ranges;
    auto part = pdf_split({f}, o, log);
    made.insert(made.end(), part.begin(), part.end());
  }
  return made;
}

std::vector<fs::path> pdf_watermark(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  // No words (or only blanks) stamps what the option offers.
  std::string text = strip(text_opt(opts, "text"));
  if (text.empty()) text = "DRAFT";
  double size = opts.value("size", json(60)).is_number() ? opts["size"].get<double>() : 60;
  double opacity = opts.value("opacity", json(0.15)).is_number() ? opts["opacity"].get<double>() : 0.15;
  std::string bytes = win_ansi(text);
  // Text, font and size are the same for all pages, so the width is measured just once.
  double width = text_width("Helvetica-Bold", bytes, size);
  std::vector<fs::path> made;
  for (const auto& f : files) {
    if (ext_of(f) != ".pdf") continue;
    fs::path out = out_path(f, opts, "_watermarked", ".pdf");
    stamp_copy(f, out, [&](int, int, const Shown& s) {
      char head[200];
      // 0.7071 is the sine and cosine of 45 degrees: Tm moves to the middle of the shown page and
      // turns the baseline upwards to the right. Td then steps back along that slanted line by
      // half the width, so a text 200 points wide starts 100 points before the centre and ends 100
      // after it.
      std::snprintf(head, sizeof head, "/VmGS gs 0.5 0.5 0.5 rg BT /VmF %.2f Tf 0.7071 0.7071 -0.7071 0.7071 %.3f %.3f Tm %.3f 0 Td ",
                    size, s.w / 2, s.h / 2, -width / 2);
      return std::string(head) + pdf_string(bytes) + " Tj ET";
    }, "Helvetica-Bold", opacity);
    log(name_of(f) + " -> " + name_of(out));
    made.push_back(out);
  }
  return made;
}

std::vector<fs::path> pdf_page_numbers(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::string format = text_opt(opts, "format");
  if (format.empty()) format = "Page {n} of {total}";
  std::string position = text_opt(opts, "position");
  if (position.empty()) position = "Bottom centre";
  double size = opts.value("size", json(10)).is_number() ? opts["size"].get<double>() : 10;
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    // Moves on past the inserted text, so a replacement is never searched again and the loop ends
    // even if `to` contains `from`.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
  };
  std::vector<fs::path> made;
  for (const auto& f : files) {
    if (ext_of(f) != ".pdf") continue;
    fs::path out = out_path(f, opts, "_numbered", ".pdf");
    // Filled in by the drawing callback, the only place here that learns the page count; it is
    // needed for the log line.
    int pages = 0;
    stamp_copy(f, out, [&](int i, int n, const Shown& s) {
      pages = n;
      std::string label = replace_all(replace_all(format, "{n}", std::to_string(i + 1)), "{total}", std::to_string(n));
      std::string bytes = win_ansi(label);
      double w = text_width("Helvetica", bytes, size);
      bool top = position.rfind("Top", 0) == 0;
      auto ends = [&](const std::string& e) { return position.size() >= e.size() && position.compare(position.size() - e.size(), e.size(), e) == 0; };
      // Positions are in points, with 36 as the side margin. On a page 612 wide a label of 60
      // starts at 36, 516 or 276 for left, right and centre; any ending other than "left" or
      // "right" is centred. The width is measured again on each page because "9" and "10" differ.
      double x = ends("left") ? 36 : ends("right") ? s.w - 36 - w : s.w / 2 - w / 2;
      double y = top ? s.h - 30 : 20;
      char head[160];
      std::snprintf(head, sizeof head, "/VmGS gs 0 g BT /VmF %.2f Tf %.3f %.3f Td ", size, x, y);
      return std::string(head) + pdf_string(bytes) + " Tj ET";
    }, "Helvetica", 1.0);
    log(name_of(f) + ": " + std::to_string(pages) + " pages numbered -> " + name_of(out));
    made.push_back(out);
  }
  return made;
}

// Works in two steps: MuPDF writes the document with its re-encoded pictures to a ".stage" file,
// then qpdf rewrites that into `out`. A result that isn't smaller than its source is deleted and
// left out of the returned list.
std::vector<fs::path> pdf_compress(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  int quality = opts.value("quality", json(60)).is_number() ? opts["quality"].get<int>() : 60;
  int max_px = opts.value("max_px", json(1600)).is_number() ? opts["max_px"].get<int>() : 1600;
  std::vector<fs::path> made;
  for (const auto& f : files) {
    if (ext_of(f) != ".pdf") continue;
    fs::path out = out_path(f, opts, "_small", ".pdf");
    fs::path stage = out.string() + ".stage";
    Shrunk s;
    {
      Document d = open_pdf(f);
      int n = count_pages(d.get());
      // Object numbers mean something only within one document, so each file starts with an empty
      // set.
      std::set<int> seen;
      for (int i = 0; i < n; ++i) {
        pdf_obj* res = guarded<pdf_obj*>([&](fz_context* c) {
          return pdf_dict_get_inheritable(c, pdf_lookup_page_obj(c, d.get(), i), PDF_NAME(Resources));
        });
        if (res) shrink_images(d.get(), res, quality, max_px, seen, s, 0);
      }
      write_finished(d.get(), stage.string(), finished_options());
    }
    try {
      with_object_streams(stage, out);
      fs::remove(stage);
    } catch (const std::exception& e) {
      // The staged file is already a complete PDF, so it becomes the result and replaces whatever
      // qpdf left at `out`. `log::` finds the namespace despite the parameter of the same name,
      // because lookup before "::" ignores variables.
      log::info("object streams not written for " + name_of(f) + ": " + e.what());
      fs::rename(stage, out);
    }
    // Both sizes are read now because keep_if_smaller may delete `out`.
    uintmax_t before = fs::file_size(f), after = fs::file_size(out);
    if (!keep_if_smaller(f, out, log)) continue;
    log(name_of(f) + ": " + size_mb(before) + " MB -> " + size_mb(after) + " MB  (" + std::to_string(s.count) +
        " images recompressed)");
    made.push_back(out);
  }
  return made;
}

// Passes keep_if_smaller along, so pictures are judged by the same rule as PDFs.
std::vector<fs::path> picture_compress(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  json o = opts;
  o["quality"] = _as_int(opts.value("quality", json()), 60);
  o["max_px"] = _as_int(opts.value("max_px", json()), 1600);
  return image_compress(files, o, log, keep_if_smaller);
}

// The chosen strength overrides any "quality" and "max_px" in the options. Whatever isn't a PDF is
// handed on as a picture, and the results list PDFs before pictures, not in the order given.
std::vector<fs::path> smaller_runner(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  Strength s = strength_of(text_opt(opts, "strength"));
  json o = opts;
  o["quality"] = s.quality;
  o["max_px"] = s.max_px;
  std::vector<fs::path> pdfs, pictures;
  for (const auto& f : files) (ext_of(f) == ".pdf" ? pdfs : pictures).push_back(f);
  auto made = pdf_compress(pdfs, o, log);
  auto more = picture_compress(pictures, o, log);
  made.insert(made.end(), more.begin(), more.end());
  return made;
}

namespace {

// "FAILED <name>: <reason>" for LibreOffice's answer, or the result moved into place.
std::optional<fs::path> libreoffice_result(const fs::path& f, const SofficeRun& lo, const std::string& ext,
                                           const json& opts, const Log& log) {
  // LibreOffice names its output after the source's stem, so the file is looked for under that
  // name.
  fs::path made = lo.dir->path() / (f.stem().string() + "." + ext);
  std::error_code ec;
  // An exit code of 0 is not enough: LibreOffice can end normally without having written a file.
  if (lo.result.code != 0 || !fs::is_regular_file(made, ec)) {
    std::string reason;
    // By shell convention a process killed by signal n reports 128 + n, so 139 is a segmentation
    // fault (11). Such a run has no useful message of its own.
    if (lo.result.code < 0 || lo.result.code >= 128) {
      reason = "LibreOffice stopped unexpectedly.";
    } else {
      std::string text = lo.result.err;
      size_t a = text.find_first_not_of(" \t\r\n"), b = text.find_last_not_of(" \t\r\n");
      text = a == std::string::npos ? "" : text.substr(a, b - a + 1);
      if (text.empty()) {
        text = lo.result.out;
        a = text.find_first_not_of(" \t\r\n");
        b = text.find_last_not_of(" \t\r\n");
        text = a == std::string::npos ? "" : text.substr(a, b - a + 1);
      }
      // The end of the output is kept, where the final error usually stands. It comes from stderr,
      // or from stdout when stderr is blank.
      reason = text.size() > 200 ? text.substr(text.size() - 200) : text;
    }
    log("FAILED " + name_of(f) + ": " + reason);
    return std::nullopt;
  }
  fs::path out = out_path(f, opts, "", "." + ext);
  fs::rename(made, out, ec);
  // A rename can't cross file systems, and the output folder may be on another one than the
  // working folder; copying works there too.
  if (ec) fs::copy_file(made, out);
  log(name_of(f) + " -> " + name_of(out));
  return out;
}

}  // namespace

// Tries Office first and falls back to LibreOffice, file by file. A file that fails is logged and
// the others go on, but having no converter at all ends the run with ToolError.
std::vector<fs::path> office_to_pdf(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::vector<fs::path> made;
  for (const auto& f : files) {
    if (!OFFICE_EXTS.count(ext_of(f))) continue;
    auto kind = office::kind_of(f);
    std::string failure;
    if (kind && office::available(*kind)) {
      fs::path out = out_path(f, opts, "", ".pdf");
      try {
        office::to_pdf(f, out, kind);
        log(name_of(f) + " -> " + name_of(out) + " (" + office::label(kind) + ")");
        made.push_back(out);
        continue;
      } catch (const office::OfficeError& e) {
        failure = e.what();
      }
    }
    auto soffice = find_soffice();
    // An Office failure is final only if LibreOffice is absent or the file is password-protected,
    // which LibreOffice couldn't open either. Any other failure gets a second try below.
    if (!failure.empty() && (!soffice || failure.find("password-protected") != std::string::npos)) {
      log("FAILED " + name_of(f) + ": " + failure);
      continue;
    }
    if (!soffice)
      throw ToolError(std::string("Converting this file needs Microsoft Office or the free LibreOffice add-on: ") + LIBREOFFICE_URL);
    // Checked before LibreOffice is started, so a locked file gets a clear sentence instead of a
    // failed conversion's output.
    if (auto locked = office_lock_sentence(f)) {
      log("FAILED " + name_of(f) + ": " + *locked);
      continue;
    }
    SofficeRun lo = soffice_convert(*soffice, {"--convert-to", "pdf"}, f, programs().tool_timeout);
    if (auto out = libreoffice_result(f, lo, "pdf", opts, log)) made.push_back(*out);
  }
  return made;
}

std::vector<fs::path> pdf_to_office(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::string format = text_opt(opts, "format");
  struct Target {
    std::string ext, filter, target;
  };
  // Word is the default, so an unknown format gives a .docx. Excel leaves these values in place as
  // well, which is why `word` has to rule it out separately.
  Target t = {"docx", "writer_pdf_import", "docx:MS Word 2007 XML"};
  if (format == "PowerPoint (.pptx)") t = {"pptx", "impress_pdf_import", "pptx:Impress MS PowerPoint 2007 XML"};
  bool excel = format == "Excel (.xlsx)";
  bool word = t.ext == "docx" && !excel;
  if (word && office::available("word")) {
    // Word's own reflow; never reached here, where Office automation does not exist.
    std::vector<fs::path> made;
    for (const auto& f : files) {
      if (ext_of(f) != ".pdf") continue;
      fs::path out = out_path(f, opts, "", ".docx");
      try {
        office::pdf_to_docx(f, out);
        log(name_of(f) + " -> " + name_of(out) + " (Word)");
        made.push_back(out);
      } catch (const office::OfficeError& e) {
        log("FAILED " + name_of(f) + ": " + e.what());
      }
    }
    return made;
  }
  // LibreOffice has no PDF import for its spreadsheets (7.4 aborts): the workbook is made here.
  if (excel) return pdf_to_excel(files, opts, log);
  auto soffice = find_soffice();
  if (!soffice)
    throw ToolError(std::string("Turning PDFs into Excel or PowerPoint files needs the free LibreOffice add-on: ") + LIBREOFFICE_URL);
  std::vector<fs::path> made;
  for (const auto& f : files) {
    if (ext_of(f) != ".pdf") continue;
    // The import filter is named outright because LibreOffice opens a PDF in Draw by default, and
    // a Draw document can't be exported as a Word or PowerPoint file.
    SofficeRun lo = soffice_convert(*soffice, {"--infilter=" + t.filter, "--convert-to", t.target}, f, programs().tool_timeout);
    if (auto out = libreoffice_result(f, lo, t.ext, opts, log)) made.push_back(*out);
  }
  return made;
}

}  // namespace vm::intake
