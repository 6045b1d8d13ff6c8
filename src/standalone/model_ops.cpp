/*
 * Turns the editor's requests on a document into MuPDF calls, some reading it and some changing
 * it. The changes written here prepare what they can first (open the other file, decode the
 * picture, load the font), then edit inside as_one_step, which takes the snapshot and rolls back
 * on an exception. Markup and redaction go to the pdf layer without that wrapper. Page-space
 * rectangles come in as dragged and are normalised before use. The model's held page is shared
 * state: the point lookups fill it, and the page edits wrapped here drop it when they succeed.
 */
#include "standalone/model_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "editing/stamps.h"
#include "frame/documents.h"
#include "frame/helpers.h"
#include "frame/reading.h"
#include "pdf/encode.h"
#include "pdf/fonts.h"
#include "pdf/page_copy.h"
#include "pdf/redaction.h"
#include "pdf/text_writer.h"
#include "pdf/writing.h"

namespace vm::standalone {

using pdf::guard;
using pdf::guarded;

namespace {

// The Info keys, as the metadata copy names them and as the PDF does.
struct InfoKey {
  const char* key;
  const char* name;
};
// Both metadata and set_metadata walk this table, so a key absent from it is neither read nor
// written.
constexpr InfoKey kInfoKeys[] = {{"title", "Title"},       {"author", "Author"},
                                 {"subject", "Subject"},   {"keywords", "Keywords"},
                                 {"creator", "Creator"},   {"producer", "Producer"},
                                 {"creationDate", "CreationDate"}, {"modDate", "ModDate"},
                                 {"trapped", "Trapped"}};

// A change after the snapshot that failed half-way: the document goes back to the snapshot.
template <class F>
void as_one_step(PdfModel& m, F&& change) {
  // Taken outside the try: if the snapshot itself fails there is no new step, and undoing would
  // take back the person's previous change instead.
  m.snapshot();
  try {
    change();
  } catch (...) {
    m.undo();
    // Without this, redo could bring back the half-made change that was just abandoned.
    m.redo_stack.clear();
    throw;
  }
}

// MuPDF answers a negative length for an unknown key, which becomes an empty string here. The
// fixed buffer cuts longer values, so this serves the short "format" and "encryption" entries,
// while metadata reads the Info strings from their objects.
std::string lookup(PdfModel& m, const char* key) {
  char buf[512];
  int n = guarded<int>([&](fz_context* c) { return fz_lookup_metadata(c, &m.doc()->super, key, buf, sizeof buf); });
  return n > 0 ? std::string(buf) : std::string();
}

// Edges count as inside, and the corners must be in order: a rectangle with x0 greater than x1
// holds no point.
bool holds(const Rect& r, Point p) { return p.x >= r.x0 && p.x <= r.x1 && p.y >= r.y0 && p.y <= r.y1; }

}  // namespace

void insert_pdf(PdfModel& m, int i, const std::string& other) {
  auto source = std::make_unique<PdfModel>(other);
  if (source->needs_password())
    throw UserError(std::filesystem::path(other).filename().string() + " is password-protected - open it and remove the password first.");
  std::vector<int> all(static_cast<size_t>(source->page_count()));
  for (size_t k = 0; k < all.size(); ++k) all[k] = static_cast<int>(k);
  // Positions count from 0, so inserting after page 0 starts the copies at position 1.
  as_one_step(m, [&] { pdf::copy_pages_to(source->doc(), all, m.doc(), i + 1); });
  // The page held for the point lookups was loaded before the change; dropping it makes the next
  // lookup load the page afresh.
  m._held_page.reset();
}

std::pair<int, int> export_png(PdfModel& m, int i, const std::string& path, double dpi) {
  // NaN, infinity, zero and negative values all fall back to 150. PDF units are 1/72 inch, so 150
  // dpi is a zoom of about 2.08, and a 612 by 792 page comes out near 1275 by 1650 pixels unless
  // bounded_zoom lowers it.
  if (!std::isfinite(dpi) || dpi <= 0) dpi = 150;
  double zoom = bounded_zoom(m.shape(i), dpi / 72.0);
  pdf::DisplayList list = m.display_list(i);
  pdf::Pixmap pix = pdf::draw_pixmap(list.get(), zoom);
  fz_pixmap* p = pix.get();
  int w = guarded<int>([&](fz_context* c) { return fz_pixmap_width(c, p); });
  int h = guarded<int>([&](fz_context* c) { return fz_pixmap_height(c, p); });
  size_t stride = static_cast<size_t>(guarded<int>([&](fz_context* c) { return fz_pixmap_stride(c, p); }));
  // Borrowed from the pixmap, so pix must outlive the encoding. Rows are stepped by stride, which
  // need not equal the width times the components.
  unsigned char* samples = guarded<unsigned char*>([&](fz_context* c) { return fz_pixmap_samples(c, p); });
  write_file(path, pdf::encode_png(samples, w, h, stride));
  return {w, h};
}

std::vector<Hit> search(PdfModel& m, const std::string& text) {
  std::string query = trim(text);
  std::unique_ptr<SearchPattern> pattern;
  try {
    pattern = std::make_unique<SearchPattern>(query, false, false);
  } catch (const ValueError&) {
    // Text the pattern refuses counts as no matches, not as an error to show.
    return {};
  }
  std::vector<Hit> hits;
  const int pages = m.page_count();
  // One match can add several rectangles, so the list may pass MAX_HITS within a page. Testing the
  // size before each page keeps the unsigned subtraction below from wrapping round.
  for (int i = 0; i < pages && hits.size() < MAX_HITS; ++i) {
    const fz_matrix to_page = m.fitz_to_page(i);
    for (const PageMatch& found : page_matches(m, i, *pattern, query, true, MAX_HITS - hits.size()))
      for (const Rect& r : found.rects) {
        fz_rect p = fz_transform_rect(pdf::to_fz(r), to_page);
        hits.push_back({i, pdf::from_fz(p)});
      }
  }
  return hits;
}

std::string page_text(PdfModel& m, int i) {
  pdf::Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  // With no flags set MuPDF expands ligatures, so an "fi" glyph comes out as two letters.
  fz_stext_options opts{};
  pdf::TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
  pdf::Buffer out(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_stext_page(c, text.get()); }));
  return pdf::to_string(out.get());
}

int add_markup(PdfModel& m, int i, const std::string& kind, const Rect& r, const Colour& colour) {
  Rect area = r.normalised();
  std::vector<Rect> rects = m.words_in(i, area);
  if (rects.empty()) rects.push_back(area);
  // This call takes the snapshot itself; wrapping it in as_one_step would make two undo steps of
  // one markup.
  return pdf::add_markup_rects(m, i, kind, rects, colour);
}

void add_image(PdfModel& m, int i, const Rect& r, const std::string& file) {
  Rect area = r.normalised();
  if (area.empty()) throw ValueError("Drag the area for the picture first.");
  auto [png, ratio] = editing::picture_png(file);
  // The ratio is width over height. The full width is tried first, then the height limits it: a
  // square picture in a 200 by 100 area starts at 200 by 200, shrinks to 100 by 100 and sits 50 in
  // from the left.
  double iw = area.width(), ih = iw / ratio;
  if (ih > area.height()) {
    ih = area.height();
    iw = ih * ratio;
  }
  double x = area.x0 + (area.width() - iw) / 2, y = area.y0 + (area.height() - ih) / 2;
  pdf::Buffer data(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(png.data()), png.size());
  }));
  pdf::Image image(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, data.get()); }));
  // The picture's unit square, its top row at the top: page space, then the PDF's own.
  fz_matrix place = fz_concat(fz_make_matrix(static_cast<float>(iw), 0, 0, static_cast<float>(-ih), static_cast<float>(x),
                                             static_cast<float>(y + ih)),
                              pdf::page_to_pdf(m, i));
  as_one_step(m, [&] {
    pdf_document* doc = m.doc();
    pdf::Obj ref(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_image(c, doc, image.get()); }));
    pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, doc, i); });
    pdf_obj* xobjects = pdf::own_resources(doc, page, PDF_NAME(XObject));
    std::string name;
    // Takes the first free name, VRImg3 when 1 and 2 exist. Reusing a taken one would swap the
    // picture that earlier page content draws.
    for (int n = 1;; ++n) {
      name = "VRImg" + std::to_string(n);
      if (!guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_gets(c, xobjects, name.c_str()); })) break;
    }
    guard([&](fz_context* c) { pdf_dict_puts(c, xobjects, name.c_str(), ref.get()); });
    pdf::append_content(m, i,
                        pdf::num(place.a) + " " + pdf::num(place.b) + " " + pdf::num(place.c) + " " + pdf::num(place.d) +
                            " " + pdf::num(place.e) + " " + pdf::num(place.f) + " cm /" + name + " Do\n");
  });
  m._held_page.reset();
}

unsigned signature_font_number(const std::string& path) {
  std::uint32_t h = 2166136261u;
  // Read as unsigned char so that bytes above 127 are not sign-extended before the xor. The 32-bit
  // multiplication is meant to wrap. The same path gives the same number, and so the same resource
  // name, each time.
  for (unsigned char ch : path) {
    h ^= ch;
    h *= 16777619u;
  }
  return h % 100000000u;
}

double add_typed_signature(PdfModel& m, int i, const Rect& r, const std::string& name, const std::string& font_file,
                           const Colour& colour) {
  const std::string text = strip(name);
  if (text.empty()) throw UserError("Type your name first.");
  Rect area = r.normalised();
  std::optional<std::string> bytes;
  std::string resource = "tiit";
  if (!font_file.empty()) {
    bytes = read_file(font_file);
    if (!bytes) throw FileMissing(font_file);
    resource = "VRSIG" + std::to_string(signature_font_number(font_file));
  }
  // Loaded before the snapshot: a file that is no font changes nothing.
  pdf::Font measure = pdf::font_object(resource, bytes);
  double w1 = pdf::text_width(measure.get(), text);
  // Text that measures no width would otherwise divide by zero below.
  if (w1 <= 0) w1 = 1;
  fz_font* f = measure.get();
  double ascender = guarded<float>([&](fz_context* c) { return fz_font_ascender(c, f); });
  double descender = guarded<float>([&](fz_context* c) { return fz_font_descender(c, f); });
  double span = ascender - descender;
  if (span <= 0) span = 1.2;
  // Laid out as the page is shown, so that on a turned page the name reads across the box the
  // person dragged (as a digital signature's block does) rather than up its side.
  const pdf::PageShape shape = m.shape(i);
  const Rect shown = shape.to_display(area);
  // Width leaves 2 points each side and height a tenth spare. In a 200 by 50 box, with w1 5,
  // ascender 0.9 and descender -0.3, the limits are 39.2 and 37.5, so 37.5 is used. In a tiny box
  // the floor of 4 wins and the name may overrun it.
  double size = std::max(4.0, std::min((shown.width() - 4) / w1, shown.height() / span * 0.9));
  double x = shown.x0 + (shown.width() - w1 * size) / 2;
  // The descender is negative and y grows downwards. With the same numbers the baseline lies 36.25
  // below the top, leaving 2.5 free above the ascender and below the descender.
  double baseline = shown.y0 + (shown.height() + size * (ascender + descender)) / 2;
  const Point origin = shape.to_page(Point{x, baseline});
  as_one_step(m, [&] {
    pdf::PlacedFont placed = pdf::use_font(m, i, resource, bytes, text, bytes.has_value());
    pdf::write_lines(m, i, placed, {{origin, text, 0}}, size, colour, 0, shape.rotation);
  });
  m._held_page.reset();
  return size;
}

void redact(PdfModel& m, int i, const Rect& r, const Colour& fill) { pdf::redact_rects(m, i, {r.normalised()}, fill); }

// The pointer is borrowed from the held page, so it must not be kept across a call such as
// add_image or insert_pdf, which drops that page. Where rectangles overlap, the earlier annotation
// in the list is returned.
pdf_annot* annot_at(PdfModel& m, int i, Point p) {
  pdf_page* page = pdf::hold_page(m, i);
  for (pdf_annot* a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_first_annot(c, page); }); a;
       a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_next_annot(c, a); }))
    if (holds(pdf::annot_rect(m, i, a), p)) return a;
  return nullptr;
}

// MuPDF keeps form fields in a list apart from the other annotations, hence the separate walk.
pdf_annot* widget_at(PdfModel& m, int i, Point p) {
  pdf_page* page = pdf::hold_page(m, i);
  for (pdf_annot* a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_first_widget(c, page); }); a;
       a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_next_widget(c, a); }))
    if (holds(pdf::annot_rect(m, i, a), p)) return a;
  return nullptr;
}

Metadata metadata(PdfModel& m) {
  Metadata md;
  for (const char* key : {"format", "encryption"})
    if (std::string v = lookup(m, key); !v.empty()) md[key] = v;
  pdf_document* doc = m.doc();
  // Null when the document has no Info; MuPDF's lookups on null answer null, so the loop then adds
  // nothing.
  pdf_obj* info = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Info)); });
  for (const InfoKey& k : kInfoKeys) {
    // Names are accepted beside strings because Trapped is stored as a name; values of other types
    // are skipped. The text belongs to the PDF object and is copied into the map straight away.
    const char* v = guarded<const char*>([&](fz_context* c) {
      pdf_obj* o = pdf_dict_gets(c, info, k.name);
      return pdf_is_name(c, o) ? pdf_to_name(c, o) : pdf_is_string(c, o) ? pdf_to_text_string(c, o) : nullptr;
    });
    if (v && *v) md[k.key] = v;
  }
  return md;
}

void set_metadata(PdfModel& m, const Metadata& md) {
  std::vector<std::pair<const char*, std::string>> entries;
  // Empty values are left out, and since the dictionary is built anew, leaving one out deletes it:
  // a title with an empty author writes Title alone, and the old Author goes, as do custom
  // entries.
  for (const InfoKey& k : kInfoKeys)
    if (auto it = md.find(k.key); it != md.end() && !it->second.empty()) entries.emplace_back(k.name, it->second);
  pdf_document* doc = m.doc();
  as_one_step(m, [&] {
    pdf::Obj info(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_new_dict(c, doc, 12); }));
    for (const auto& [key, value] : entries) {
      const char* k = key;
      const char* v = value.c_str();
      // The PDF format defines Trapped as a name, unlike the other keys here, which are text
      // strings.
      bool name = std::string_view(k) == "Trapped";
      guard([&](fz_context* c) {
        if (name)
          pdf_dict_puts_drop(c, info.get(), k, pdf_new_name(c, v));
        else
          pdf_dict_puts_drop(c, info.get(), k, pdf_new_text_string(c, v));
      });
    }
    // The trailer takes its own reference, so info can release its one at the end of the step.
    guard([&](fz_context* c) { pdf_dict_put(c, pdf_trailer(c, doc), PDF_NAME(Info), info.get()); });
  });
}

}  // namespace vm::standalone
