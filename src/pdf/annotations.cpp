/*
 * Creates, finds, changes and renders the annotations of a PDF page through MuPDF. The adders
 * convert page-space input with a matrix, load the page through hold_page, create the annotation
 * while a local owner keeps it alive, fill in its geometry and answer its object number. Most
 * shapes then go through finish, where MuPDF draws the appearance; text boxes and picture stamps
 * get a hand-written form XObject instead. Later edits find the annotation again by that number
 * and pass through renew_appearance, which picks the same split by type. The shared state is the
 * single page slot in the model: loading another page replaces it, and with it the page that
 * borrowed annotation pointers depend on.
 */
#include "pdf/annotations.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "base/errors.h"

namespace vm::pdf {
namespace {

// Single bits of an annotation's /F entry, so they can be combined and cleared as masks.
constexpr int kHidden = 2;
constexpr int kPrint = 4;

}  // namespace

// Fixed notation matters because content streams have no exponent form. 12.5 is written as
// "12.500" and trimmed to "12.5"; 3 becomes "3.000", then "3." and finally "3".
std::string num(double v) {
  if (std::fabs(v) < 1e-6) v = 0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  std::string s(buf, r.ptr);
  // The trimming may only run when there is a decimal point, or 100 would lose its zeros; the
  // point itself also stops the loop.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative such as -0.0004 passes the check at the top, rounds to "-0.000" and is
  // trimmed to "-0", so the sign is removed here.
  return s == "-0" ? "0" : s;
}

namespace {

fz_point to_fz(Point p) { return fz_make_point(static_cast<float>(p.x), static_cast<float>(p.y)); }

pdf_obj* annot_obj(pdf_annot* a) { return guarded<pdf_obj*>([&](fz_context* c) { return pdf_annot_obj(c, a); }); }

int type_of(pdf_annot* a) { return guarded<int>([&](fz_context* c) { return static_cast<int>(pdf_annot_type(c, a)); }); }

// The reference goes into the caller's owner and the raw pointer answered is only borrowed from
// it, so owner must outlive every use of that pointer.
pdf_annot* create(pdf_page* page, enum pdf_annot_type type, Annot& owner) {
  owner = new_annot(page, type);
  return owner.get();
}

// The common last step of the shapes and markups: colours, width, a fresh appearance.
void finish(pdf_annot* a, const std::optional<Colour>& colour, const std::optional<Colour>& fill,
            std::optional<double> width) {
  // An absent colour leaves black here. That black is written only when a fill is given without a
  // stroke colour; with neither, both colour entries stay untouched.
  float stroke[3] = {0, 0, 0}, inside[3] = {0, 0, 0};
  if (colour)
    for (int k = 0; k < 3; ++k) stroke[k] = static_cast<float>((*colour)[k]);
  if (fill)
    for (int k = 0; k < 3; ++k) inside[k] = static_cast<float>((*fill)[k]);
  bool has_colour = colour.has_value(), has_fill = fill.has_value(), has_width = width.has_value();
  float w = static_cast<float>(width.value_or(0));
  guard([&](fz_context* c) {
    if (has_colour || has_fill) pdf_set_annot_color(c, a, 3, stroke);
    if (has_fill) pdf_set_annot_interior_color(c, a, 3, inside);
    if (has_width) pdf_set_annot_border(c, a, w);
    // Must come last: the appearance is generated from the colours, width and geometry set before
    // it.
    pdf_update_annot(c, a);
  });
}

// ---- text boxes ----

struct BuiltIn {
  const char* code;
  const char* resource;  // the name in /DA, as form authors name the standard fonts
  const char* base;      // the standard font
};
// The first entry doubles as the fallback for unknown names, so the order matters.
constexpr BuiltIn kFonts[] = {
    {"helv", "Helv", "Helvetica"},   {"hebo", "HeBo", "Helvetica-Bold"}, {"tiro", "TiRo", "Times-Roman"},
    {"tibo", "TiBo", "Times-Bold"},  {"cour", "Cour", "Courier"},        {"cobo", "CoBo", "Courier-Bold"},
};

// Accepts either spelling because add_textbox passes codes ("hebo") while parse_appearance passes
// resource names read from /DA ("HeBo"). The comparison is case-sensitive, and anything else
// becomes Helvetica.
const BuiltIn& built_in(const std::string& code_or_resource) {
  for (const auto& f : kFonts)
    if (code_or_resource == f.code || code_or_resource == f.resource) return f;
  return kFonts[0];
}

// Answers at least one line: empty text gives one empty line, and "a\n" gives "a" and "".
// Measuring and drawing both split here, so the box height and the lines drawn agree.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Text with Windows line ends leaves a carriage return at the end of each piece, which would
    // otherwise be drawn as '?' or measured as a character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The line as WinAnsi codes (what the standard fonts are written with); '?' for the rest.
std::string win_ansi(const std::string& utf8) {
  std::string out;
  const char* p = utf8.c_str();
  while (*p) {
    int rune = 0;
    // fz_chartorune answers the number of bytes it consumed, so one UTF-8 character moves the
    // pointer by one to four bytes and yields one output code. The walk ends at the first zero
    // byte.
    p += fz_chartorune(&rune, p);
    int code = fz_windows_1252_from_unicode(rune);
    out.push_back(static_cast<char>(code > 0 ? code : '?'));
  }
  return out;
}

// Unicode of a WinAnsi code, for measuring.
std::vector<int> runes_of(const std::string& utf8) {
  std::vector<int> out;
  const char* p = utf8.c_str();
  while (*p) {
    int rune = 0;
    p += fz_chartorune(&rune, p);
    // Applies the same '?' replacement as win_ansi, so the width measured belongs to the
    // characters that are really drawn.
    out.push_back(fz_windows_1252_from_unicode(rune) > 0 ? rune : '?');
  }
  return out;
}

// Owns one MuPDF font reference for measuring. Copying is disabled because two owners would drop
// the same reference twice.
class Font {
 public:
  explicit Font(const char* base) {
    f_ = guarded<fz_font*>([&](fz_context* c) { return fz_new_base14_font(c, base); });
  }
  ~Font() { fz_drop_font(ctx(), f_); }
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  double width(const std::string& line, double size) const {
    std::vector<int> runes = runes_of(line);
    double total = 0;
    for (int r : runes) {
      // The advance is a fraction of the font size, so the sum is scaled once at the end: advances
      // totalling 2.5 at size 12 measure 30 points. No kerning is added, which matches the plain
      // Tj operator used for drawing.
      float adv = guarded<float>([&](fz_context* c) { return fz_advance_glyph(c, f_, fz_encode_character(c, f_, r), 0); });
      total += adv;
    }
    return total * size;
  }

 private:
  fz_font* f_ = nullptr;
};

// Hex form needs no escaping of parentheses or backslashes in the text. The bytes 41 and E9 become
// "<41E9>".
std::string hex_string(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s = "<";
  // The unsigned type is essential: with a signed char, codes above 127 would be negative and
  // index outside the digit table.
  for (unsigned char ch : bytes) {
    s.push_back(digits[ch >> 4]);
    s.push_back(digits[ch & 15]);
  }
  return s + ">";
}

struct TextStyle {
  std::string font = "helv";
  double size = 12;
  Colour colour{0, 0, 0};
};

// Writes the string that parse_appearance reads back; the default style gives "/Helv 12 Tf 0 0 0
// rg".
std::string default_appearance(const TextStyle& s) {
  return "/" + std::string(built_in(s.font).resource) + " " + num(s.size) + " Tf " + num(s.colour[0]) + " " +
         num(s.colour[1]) + " " + num(s.colour[2]) + " rg";
}

// Operators follow their operands, so each one looks back at the tokens before it. In "/Helv 12 Tf
// 1 0 0 rg", Tf at index 2 takes tokens 0 and 1, and rg at index 6 takes tokens 3 to 5. A later
// operator overrides an earlier one, unknown operators are skipped, and what is never set keeps
// the TextStyle default.
TextStyle parse_appearance(const std::string& da) {
  TextStyle s;
  std::vector<std::string> tokens;
  size_t p = 0;
  while (p < da.size()) {
    while (p < da.size() && std::isspace(static_cast<unsigned char>(da[p]))) ++p;
    size_t q = p;
    while (q < da.size() && !std::isspace(static_cast<unsigned char>(da[q]))) ++q;
    if (q > p) tokens.push_back(da.substr(p, q - p));
    p = q;
  }
  // from_chars ignores the process locale, as num does when writing. A token that does not start
  // with a number gives the fallback.
  auto number = [](const std::string& t, double fallback) {
    double v = fallback;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return r.ec == std::errc() ? v : fallback;
  };
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k] == "Tf" && k >= 2) {
      // Without a slash rfind answers npos, and npos + 1 wraps to 0, so the whole token is used as
      // the name.
      s.font = built_in(tokens[k - 2].substr(tokens[k - 2].rfind('/') + 1)).code;
      s.size = number(tokens[k - 1], 12);
    } else if (tokens[k] == "rg" && k >= 3) {
      for (int j = 0; j < 3; ++j) s.colour[j] = number(tokens[k - 3 + j], 0);
    } else if (tokens[k] == "g" && k >= 1) {
      double g = number(tokens[k - 1], 0);
      s.colour = {g, g, g};
    }
  }
  return s;
}

std::string get_string(pdf_obj* obj, pdf_obj* key) {
  const char* s = guarded<const char*>([&](fz_context* c) { return pdf_dict_get_text_string(c, obj, key); });
  return s ? s : "";
}

// MuPDF draws FreeText only in its three regular fonts and unturned, so text boxes get an
// appearance of our own: the text in its standard font, upright on the page as shown.
void write_textbox_appearance(PdfModel& m, pdf_annot* a) {
  // Everything needed is read back from the annotation's dictionary, so /Rect, /Rotate, /DA,
  // /Contents and the border must be stored before this is called. That also lets it serve later
  // moves and text changes.
  pdf_obj* obj = annot_obj(a);
  fz_rect rect;
  int rot = 0;
  float border = 0;
  guard([&](fz_context* c) {
    rect = pdf_dict_get_rect(c, obj, PDF_NAME(Rect));
    rot = pdf_dict_get_int(c, obj, PDF_NAME(Rotate));
    border = pdf_dict_get_real(c, pdf_dict_get(c, obj, PDF_NAME(BS)), PDF_NAME(W));
  });
  // The remainder of a negative number is negative in C++, so -90 gives -90, then 270.
  rot = ((rot % 360) + 360) % 360;
  TextStyle style = parse_appearance(get_string(obj, PDF_NAME(DA)));
  std::string text = get_string(obj, PDF_NAME(Contents));
  double w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
  // On a quarter turn the stored rectangle lies on its side, so its width is the height the reader
  // sees.
  double shown_h = rot % 180 ? w : h;
  // The shown box (x right, y up from its bottom left) into the form's space.
  std::string cm;
  switch (rot) {
    // Maps a shown point (x, y) to (w - y, x). With w = 40 the shown top left (0, 40) lands on (0,
    // 0), and the shown bottom left on (40, 0).
    case 90: cm = "0 1 -1 0 " + num(w) + " 0 cm\n"; break;
    case 180: cm = "-1 0 0 -1 " + num(w) + " " + num(h) + " cm\n"; break;
    case 270: cm = "0 -1 1 0 0 " + num(h) + " cm\n"; break;
    default: break;
  }
  std::string rgb = num(style.colour[0]) + " " + num(style.colour[1]) + " " + num(style.colour[2]);
  std::string content = "q\n";
  // A stroke is centred on its path, so the path is inset by half the line width to stay inside
  // the form's box. With border 1 and w 100 it runs from 0.5 to 99.5. It is drawn before the
  // rotation matrix, hence in the unturned w and h.
  if (border > 0)
    content += rgb + " RG " + num(border) + " w " + num(border / 2) + " " + num(border / 2) + " " + num(w - border) + " " +
               num(h - border) + " re S\n";
  content += cm + "BT\n/F1 " + num(style.size) + " Tf " + rgb + " rg\n";
  std::vector<std::string> lines = split_lines(text);
  for (size_t k = 0; k < lines.size(); ++k) {
    // Counts down from the top with a 3 point margin and 1.3 sizes per line. Two lines at size 10
    // make a box 32 high, with baselines at 19 and 6. These numbers must stay in step with
    // textbox_size.
    double baseline = shown_h - 3 - style.size * (1.3 * static_cast<double>(k) + 1.0);
    // Tm sets an absolute position, so each line stands on its own and no offset accumulates from
    // the line before.
    content += "1 0 0 1 3 " + num(baseline) + " Tm " + hex_string(win_ansi(lines[k])) + " Tj\n";
  }
  content += "ET\nQ\n";

  pdf_document* doc = m.doc();
  const char* base = built_in(style.font).base;
  Obj font(guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* f = pdf_new_dict(c, doc, 4);
    pdf_dict_put(c, f, PDF_NAME(Type), PDF_NAME(Font));
    pdf_dict_put(c, f, PDF_NAME(Subtype), PDF_NAME(Type1));
    pdf_dict_put_name(c, f, PDF_NAME(BaseFont), base);
    // Must match win_ansi, whose bytes are codes of this encoding.
    pdf_dict_put(c, f, PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding));
    return f;
  }));
  Obj res(guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* r = pdf_new_dict(c, doc, 1);
    pdf_obj* fonts = pdf_dict_put_dict(c, r, PDF_NAME(Font), 1);
    // The key has to be the F1 that the content stream selects. The dictionary takes its own
    // reference, so the local owner may release the font afterwards.
    pdf_dict_puts(c, fonts, "F1", font.get());
    return r;
  }));
  Buffer buf(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  }));
  // The box has the size of /Rect, so the form is placed without scaling and the font size stays
  // true.
  fz_rect bbox = fz_make_rect(0, 0, static_cast<float>(w), static_cast<float>(h));
  Obj form(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_xobject(c, doc, bbox, fz_identity, res.get(), buf.get()); }));
  guard([&](fz_context* c) {
    // Stores the form as /AP /N, creating /AP if needed; the null pointer ends the list of keys.
    pdf_dict_putl(c, obj, form.get(), PDF_NAME(AP), PDF_NAME(N), nullptr);
    // Marks the appearance as done, so that MuPDF does not generate one of its own over it.
    pdf_set_annot_resynthesised(c, a);
  });
}

fz_matrix pdf_to_page_matrix(const PdfModel& m, int i) {
  pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, m.doc(), i); });
  fz_rect box;
  fz_matrix ctm;
  guard([&](fz_context* c) { pdf_page_obj_transform(c, page, &box, &ctm); });
  // fz_concat applies its first matrix first: PDF user space to MuPDF's page coordinates, then
  // those to page space.
  return fz_concat(ctm, m.fitz_to_page(i));
}

// Writes only the dictionary entry, in PDF user space; the caller still has to renew the
// appearance.
void write_pdf_rect(PdfModel& m, int i, pdf_annot* a, const Rect& r) {
  fz_rect pdf_rect = fz_transform_rect(to_fz(r), page_to_pdf(m, i));
  pdf_obj* obj = annot_obj(a);
  guard([&](fz_context* c) { pdf_dict_put_rect(c, obj, PDF_NAME(Rect), pdf_rect); });
}

}  // namespace

// ---- finding ----

void own_annots_list(pdf_page* page) {
  if (!guarded<int>([&](fz_context* c) { return pdf_is_dict(c, page->obj); })) throw MupdfError(FZ_ERROR_GENERIC, "not a dict");
  guard([&](fz_context* c) {
    // The lookup gives null for an absent key, which the condition below tells apart from a
    // present value of the wrong kind.
    pdf_obj* annots = pdf_dict_get(c, page->obj, PDF_NAME(Annots));
    // Readers show a page whose list is a number, a name or a missing object with no marks;
    // an absent key is left for MuPDF, which makes the list itself.
    if (annots && !pdf_is_array(c, annots)) pdf_dict_put_array(c, page->obj, PDF_NAME(Annots), 1);
  });
}

Annot new_annot(pdf_page* page, enum pdf_annot_type type) {
  own_annots_list(page);
  return Annot(guarded<pdf_annot*>([&](fz_context* c) { return pdf_create_annot(c, page, type); }));
}

pdf_page* hold_page(PdfModel& m, int i) {
  fz_page* p = guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); });
  // The model now owns this reference, and the page held before is let go. Because loading comes
  // first, a failed load leaves the former page in place.
  m._held_page.reset(p);
  return guarded<pdf_page*>([&](fz_context* c) { return pdf_page_from_fz_page(c, p); });
}

int annot_xref(pdf_annot* a) {
  return guarded<int>([&](fz_context* c) { return pdf_to_num(c, pdf_annot_obj(c, a)); });
}

pdf_annot* _refetch_annot(PdfModel& m, int i, int xref) {
  // Loads the page into the model's slot even when nothing is found, so annotation pointers from a
  // different page should not be kept across this call.
  pdf_page* page = hold_page(m, i);
  return guarded<pdf_annot*>([&](fz_context* c) {
    for (pdf_annot* a = pdf_first_annot(c, page); a; a = pdf_next_annot(c, a))
      if (pdf_to_num(c, pdf_annot_obj(c, a)) == xref) return a;
    return static_cast<pdf_annot*>(nullptr);
  });
}

std::string annot_type_name(pdf_annot* a) {
  pdf_obj* obj = annot_obj(a);
  const char* name = guarded<const char*>([&](fz_context* c) { return pdf_to_name(c, pdf_dict_get(c, obj, PDF_NAME(Subtype))); });
  return name ? name : "";
}

std::string annot_subject(pdf_annot* a) {
  pdf_obj* obj = annot_obj(a);
  const char* s = guarded<const char*>([&](fz_context* c) { return pdf_to_text_string(c, pdf_dict_gets(c, obj, "Subj")); });
  return s ? s : "";
}
std::string annot_contents(pdf_annot* a) { return get_string(annot_obj(a), PDF_NAME(Contents)); }

// The model supplies the opposite direction, so this is its inverse.
fz_matrix page_to_fitz(const PdfModel& m, int i) { return fz_invert_matrix(m.fitz_to_page(i)); }
fz_matrix page_to_pdf(const PdfModel& m, int i) { return fz_invert_matrix(pdf_to_page_matrix(m, i)); }

fz_rect to_fz(const Rect& r) {
  return fz_make_rect(static_cast<float>(r.x0), static_cast<float>(r.y0), static_cast<float>(r.x1), static_cast<float>(r.y1));
}
Rect from_fz(const fz_rect& r) { return {r.x0, r.y0, r.x1, r.y1}; }

// ---- adding ----

int add_markup_rects(PdfModel& m, int i, const std::string& kind, const std::vector<Rect>& rects, const Colour& colour) {
  static const std::map<std::string, enum pdf_annot_type> kinds = {{"highlight", PDF_ANNOT_HIGHLIGHT},
                                                              {"underline", PDF_ANNOT_UNDERLINE},
                                                              {"strikeout", PDF_ANNOT_STRIKE_OUT},
                                                              {"squiggly", PDF_ANNOT_SQUIGGLY}};
  auto type = kinds.find(kind);
  if (type == kinds.end()) throw ValueError("Unknown tool.");
  std::vector<Rect> kept;
  for (const Rect& r0 : rects) {
    // A drag may run in either direction; sorting the corners first keeps a backward one from
    // being dropped for a negative width.
    Rect r = r0.normalised();
    if (r.width() > 0.5 && r.height() > 0.5) kept.push_back(r);
  }
  if (kept.empty()) throw ValueError("Drag across some text first.");
  // Both refusals lie above this line, so neither leaves an undo step behind.
  m.snapshot();
  fz_matrix to_fitz = page_to_fitz(m, i);
  // Quads are built in page space so that their top edge is the text's top on a turned page too.
  std::vector<fz_quad> quads;
  for (const Rect& r : kept) {
    fz_quad q;
    q.ul = fz_transform_point(fz_make_point(static_cast<float>(r.x0), static_cast<float>(r.y0)), to_fitz);
    q.ur = fz_transform_point(fz_make_point(static_cast<float>(r.x1), static_cast<float>(r.y0)), to_fitz);
    q.ll = fz_transform_point(fz_make_point(static_cast<float>(r.x0), static_cast<float>(r.y1)), to_fitz);
    q.lr = fz_transform_point(fz_make_point(static_cast<float>(r.x1), static_cast<float>(r.y1)), to_fitz);
    quads.push_back(q);
  }
  pdf_page* page = hold_page(m, i);
  Annot owner;
  pdf_annot* a = create(page, type->second, owner);
  const fz_quad* qv = quads.data();
  int n = static_cast<int>(quads.size());
  guard([&](fz_context* c) { pdf_set_annot_quad_points(c, a, n, qv); });
  finish(a, colour, std::nullopt, std::nullopt);
  return annot_xref(a);
}

int add_ink(PdfModel& m, int i, const std::vector<std::vector<Point>>& strokes, const Colour& colour, double width) {
  std::vector<int> counts;
  std::vector<fz_point> points;
  fz_matrix to_fitz = page_to_fitz(m, i);
  for (const auto& s : strokes) {
    // A single point makes no line. Counts and points are filled together, so strokes of 3, 1 and
    // 2 points give counts {3, 2} and 5 points in one flat array, which MuPDF divides again by the
    // counts.
    if (s.size() < 2) continue;
    counts.push_back(static_cast<int>(s.size()));
    for (Point p : s) points.push_back(fz_transform_point(to_fz(p), to_fitz));
  }
  if (counts.empty()) throw ValueError("Draw a little longer line.");
  m.snapshot();
  pdf_page* page = hold_page(m, i);
  Annot owner;
  pdf_annot* a = create(page, PDF_ANNOT_INK, owner);
  int n = static_cast<int>(counts.size());
  const int* cv = counts.data();
  const fz_point* pv = points.data();
  guard([&](fz_context* c) { pdf_set_annot_ink_list(c, a, n, cv, pv); });
  finish(a, colour, std::nullopt, width);
  return annot_xref(a);
}

int add_rect(PdfModel& m, int i, const Rect& r, const Colour& colour, double width, std::optional<Colour> fill, bool ellipse) {
  m.snapshot();
  fz_rect fr = fz_transform_rect(to_fz(r.normalised()), page_to_fitz(m, i));
  pdf_page* page = hold_page(m, i);
  Annot owner;
  pdf_annot* a = create(page, ellipse ? PDF_ANNOT_CIRCLE : PDF_ANNOT_SQUARE, owner);
  guard([&](fz_context* c) { pdf_set_annot_rect(c, a, fr); });
  finish(a, colour, fill, width);
  return annot_xref(a);
}

int add_line(PdfModel& m, int i, Point from, Point to, const Colour& colour, double width, bool arrow) {
  m.snapshot();
  fz_matrix to_fitz = page_to_fitz(m, i);
  fz_point a0 = fz_transform_point(to_fz(from), to_fitz), b0 = fz_transform_point(to_fz(to), to_fitz);
  pdf_page* page = hold_page(m, i);
  Annot owner;
  pdf_annot* a = create(page, PDF_ANNOT_LINE, owner);
  guard([&](fz_context* c) {
    pdf_set_annot_line(c, a, a0, b0);
    // The first style belongs to the start and the second to the end, so an arrow points at `to`.
    pdf_set_annot_line_ending_styles(c, a, PDF_ANNOT_LE_NONE, arrow ? PDF_ANNOT_LE_OPEN_ARROW : PDF_ANNOT_LE_NONE);
  });
  finish(a, colour, std::nullopt, width);
  return annot_xref(a);
}

// The 6 points are a margin of 3 on each side, which the appearance writer also uses. Two lines at
// size 10 give a height of 10 * 1.3 * 2 + 6 = 32; empty text still gets one line's height and a
// width of 6.
std::pair<double, double> textbox_size(const std::string& text, double size, const std::string& font) {
  Font f(built_in(font).base);
  std::vector<std::string> lines = split_lines(text);
  double widest = 0;
  for (const auto& line : lines) widest = std::max(widest, f.width(line, size));
  return {widest + 6, size * 1.3 * static_cast<double>(lines.size()) + 6};
}

int add_textbox(PdfModel& m, int i, Point top_left, const std::string& text, double size, const Colour& colour,
                const std::string& font, bool border, bool own_step, double height) {
  auto [w, h] = textbox_size(text, size, font);
  // Only the box changes: the text is laid out from the top, so extra height stays empty below it.
  if (height > 0) h = height;
  PageShape shape = m.shape(i);
  Point d = shape.to_display(top_left);
  // The box is laid out in display coordinates, where right and down are what the reader sees,
  // then turned back into page space. On a quarter-turned page its width and height therefore
  // change places.
  Rect r = shape.to_page(Rect{d.x, d.y, d.x + w, d.y + h});
  // Going through built_in turns an unknown font code into helv, the same choice that textbox_size
  // made when measuring.
  TextStyle style{built_in(font).code, size, colour};
  std::string da = default_appearance(style);
  if (own_step) m.snapshot();
  fz_rect fr = fz_transform_rect(to_fz(r), page_to_fitz(m, i));
  pdf_page* page = hold_page(m, i);
  Annot owner;
  pdf_annot* a = create(page, PDF_ANNOT_FREE_TEXT, owner);
  pdf_obj* obj = annot_obj(a);
  float rgb[3] = {static_cast<float>(colour[0]), static_cast<float>(colour[1]), static_cast<float>(colour[2])};
  int rot = shape.rotation;
  guard([&](fz_context* c) {
    pdf_set_annot_rect(c, a, fr);
    pdf_set_annot_contents(c, a, text.c_str());
    pdf_set_annot_border(c, a, border ? 1.0f : 0.0f);
    if (border) pdf_set_annot_color(c, a, 3, rgb);
    pdf_dict_put_text_string(c, obj, PDF_NAME(DA), da.c_str());
    // Records the page's rotation so the appearance can turn the text upright, also when it is
    // rebuilt after an edit.
    pdf_dict_put_int(c, obj, PDF_NAME(Rotate), rot);
    pdf_dict_del(c, obj, PDF_NAME(IC));
  });
  // Has to follow the block above, since it reads those entries back. finish is not used here
  // because it would let MuPDF draw the box.
  write_textbox_appearance(m, a);
  return annot_xref(a);
}

int add_note(PdfModel& m, int i, Point at, const std::string& text, const Colour& colour, const std::string& icon,
             bool own_step) {
  if (own_step) m.snapshot();
  fz_point p = fz_transform_point(to_fz(at), page_to_fitz(m, i));
  pdf_page* page = hold_page(m, i);
  Annot owner;
  pdf_annot* a = create(page, PDF_ANNOT_TEXT, owner);
  guard([&](fz_context* c) {
    // The fixed 20 by 20 point box is added after the conversion, in MuPDF's rotated coordinates,
    // so it extends right and down from the point as the page is shown.
    pdf_set_annot_rect(c, a, fz_make_rect(p.x, p.y, p.x + 20, p.y + 20));
    pdf_set_annot_icon_name(c, a, icon.c_str());
    pdf_set_annot_contents(c, a, text.c_str());
  });
  finish(a, colour, std::nullopt, std::nullopt);
  return annot_xref(a);
}

// ---- changing ----

bool delete_annot(PdfModel& m, int i, int xref) {
  // This first lookup only decides whether there is anything to delete, before an undo step is
  // taken. The pointer is fetched again after the snapshot instead of being carried across it.
  if (!_refetch_annot(m, i, xref)) return false;
  m.snapshot();
  pdf_annot* a = _refetch_annot(m, i, xref);
  // The lookup just above left its page in the model's slot, and the annotation must be deleted
  // through that same page.
  pdf_page* page = guarded<pdf_page*>([&](fz_context* c) { return pdf_page_from_fz_page(c, m._held_page.get()); });
  guard([&](fz_context* c) { pdf_delete_annot(c, page, a); });
  return true;
}

bool set_annot_text(PdfModel& m, int i, int xref, const std::string& text) {
  if (!_refetch_annot(m, i, xref)) return false;
  m.snapshot();
  pdf_annot* a = _refetch_annot(m, i, xref);
  guard([&](fz_context* c) { pdf_set_annot_contents(c, a, text.c_str()); });
  // The stored text and the drawn text are separate, so without this the page would go on showing
  // the old words.
  renew_appearance(m, i, a);
  return true;
}

void renew_appearance(PdfModel& m, int, pdf_annot* a) {
  int type = type_of(a);
  if (type == PDF_ANNOT_FREE_TEXT) {
    write_textbox_appearance(m, a);
  } else if (type == PDF_ANNOT_STAMP) {
    // MuPDF would replace the picture by its own default stamp.
    guard([&](fz_context* c) { pdf_set_annot_resynthesised(c, a); });
  } else {
    guard([&](fz_context* c) { pdf_update_annot(c, a); });
  }
}

Rect annot_rect(PdfModel& m, int i, pdf_annot* a) {
  pdf_obj* obj = annot_obj(a);
  fz_rect r = guarded<fz_rect>([&](fz_context* c) { return pdf_dict_get_rect(c, obj, PDF_NAME(Rect)); });
  // Transforming a rectangle gives the box around its four corners, so the result stays upright on
  // a turned page.
  return from_fz(fz_transform_rect(r, pdf_to_page_matrix(m, i)));
}

void set_annot_rect(PdfModel& m, int i, pdf_annot* a, const Rect& r) {
  int type = type_of(a);
  // These two kinds get /Rect written directly in PDF user space, the others go through MuPDF's
  // setter in its rotated coordinates; the two matrices are not interchangeable. No snapshot is
  // taken here, so an undo step is up to the caller.
  if (type == PDF_ANNOT_STAMP || type == PDF_ANNOT_FREE_TEXT) {
    write_pdf_rect(m, i, a, r.normalised());
  } else {
    fz_rect fr = fz_transform_rect(to_fz(r.normalised()), page_to_fitz(m, i));
    guard([&](fz_context* c) { pdf_set_annot_rect(c, a, fr); });
  }
  renew_appearance(m, i, a);
}

void set_annot_hidden(pdf_annot* a, bool hidden) {
  pdf_obj* obj = annot_obj(a);
  guard([&](fz_context* c) {
    int flags = pdf_dict_get_int(c, obj, PDF_NAME(F));
    // Touches just the one bit: flags 4 become 6 when hidden and 4 again when shown. A missing /F
    // reads as 0.
    flags = hidden ? (flags | kHidden) : (flags & ~kHidden);
    pdf_dict_put_int(c, obj, PDF_NAME(F), flags);
  });
}

std::string annot_png(pdf_annot* a, double zoom) {
  float z = static_cast<float>(zoom);
  Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) {
    // The final 1 asks for an alpha channel, which keeps the area around the drawing transparent.
    return pdf_new_pixmap_from_annot(c, a, fz_scale(z, z), fz_device_rgb(c), nullptr, 1);
  }));
  Buffer png(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_pixmap_as_png(c, pix.get(), fz_default_color_params);
  }));
  return to_string(png.get());
}

// ---- stamps ----

int add_picture_stamp(PdfModel& m, int i, const Rect& r0, const std::string& png, const std::string& subject,
                      const std::string& title) {
  Rect r = r0.normalised();
  Buffer data(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(png.data()), png.size());
  }));
  // The picture is opened before the annotation is created, so data that MuPDF does not recognise
  // as an image throws while the page is still unchanged.
  Image picture(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, data.get()); }));
  fz_rect pdf_rect = fz_transform_rect(to_fz(r), page_to_pdf(m, i));
  pdf_page* page = hold_page(m, i);
  Annot owner;
  pdf_annot* a = create(page, PDF_ANNOT_STAMP, owner);
  pdf_obj* obj = annot_obj(a);
  pdf_document* doc = m.doc();
  Obj image(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_image(c, doc, picture.get()); }));
  Obj res(guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* d = pdf_new_dict(c, doc, 1);
    pdf_obj* xobjects = pdf_dict_put_dict(c, d, PDF_NAME(XObject), 1);
    // The name must be the I0 that the content stream draws.
    pdf_dict_puts(c, xobjects, "I0", image.get());
    return d;
  }));
  // A unit picture in a unit box: the box is fitted to /Rect, so a resize stretches the picture.
  std::string content = "q 1 0 0 1 0 0 cm /I0 Do Q\n";
  Buffer buf(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  }));
  Obj form(guarded<pdf_obj*>([&](fz_context* c) {
    return pdf_new_xobject(c, doc, fz_unit_rect, fz_identity, res.get(), buf.get());
  }));
  // Set directly instead of through finish, whose update would put MuPDF's default stamp in place
  // of the picture.
  guard([&](fz_context* c) {
    pdf_dict_put_rect(c, obj, PDF_NAME(Rect), pdf_rect);
    pdf_dict_putl(c, obj, form.get(), PDF_NAME(AP), PDF_NAME(N), nullptr);
    pdf_dict_put_text_string(c, obj, PDF_NAME(T), title.c_str());
    // The _drop form hands the new string's reference to the dictionary, so nothing is left to
    // release here.
    pdf_dict_puts_drop(c, obj, "Subj", pdf_new_text_string(c, subject.c_str()));
    pdf_dict_put_text_string(c, obj, PDF_NAME(Contents), "");
    // Replaces the whole flag value, clearing bits such as Hidden that might have been set at
    // creation.
    pdf_dict_put_int(c, obj, PDF_NAME(F), kPrint);
    pdf_dict_del(c, obj, PDF_NAME(Name));
    pdf_set_annot_resynthesised(c, a);
  });
  return annot_xref(a);
}

// These three give other source files access to the helpers in the unnamed namespace. For a text
// operator the order is win_ansi_text first, then hex_text on its result, as the text box writer
// does.
std::string content_number(double v) { return num(v); }
std::string win_ansi_text(const std::string& utf8) { return win_ansi(utf8); }
std::string hex_text(const std::string& bytes) { return hex_string(bytes); }

}  // namespace vm::pdf
