/*
 * Lets the page list what is on a PDF page and change the items already there. page_layout reports
 * words, annotations, form fields, links and pictures in display coordinates, and the xrefs it
 * gives out are what the other operations take to find an item again. Operations on the document
 * hold the lock, check the page index, look the item up, change it and return through _done.
 * annot_pickup and annot_place form a pair joined by the annotation's hidden flag: the first hides
 * the item while it is dragged, the second shows it at its new place, and together they make one
 * undo step.
 */
#include "editing/edit_ops.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "base/errors.h"
#include "editing/stamps.h"
#include "frame/helpers.h"
#include "pdf/forms.h"
#include "pdf/links.h"

namespace vm::editing {
namespace {

using pdf::guard;
using pdf::guarded;

bool one_of(const std::string& type, std::initializer_list<const char*> set) {
  return std::any_of(set.begin(), set.end(), [&](const char* s) { return type == s; });
}
// The lists for moving and resizing are used twice: page_layout reports them as flags, and
// annot_move, annot_pickup and annot_place test them again before a change. "Text" can be moved
// but not resized.
bool movable(const std::string& t) { return one_of(t, {"FreeText", "Text", "Square", "Circle", "Stamp"}); }
bool editable(const std::string& t) { return one_of(t, {"FreeText", "Text"}); }
bool resizable(const std::string& t) { return one_of(t, {"Stamp", "Square", "Circle", "FreeText"}); }

std::string capitalised(std::string word) {
  // The cast matters: tolower and toupper are undefined for negative values, which a plain char
  // can hold for bytes above 0x7f.
  for (auto& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}


const char* field_kind(pdf::FieldKind k) {
  switch (k) {
    case pdf::FieldKind::Text: return "text";
    case pdf::FieldKind::Check: return "check";
    case pdf::FieldKind::Radio: return "radio";
    case pdf::FieldKind::Combo: return "combo";
    case pdf::FieldKind::List: return "list";
    case pdf::FieldKind::Signature: return "signature";
    case pdf::FieldKind::Button: return "button";
    default: return "other";
  }
}

// fz_runetochar returns the number of bytes written and adds no terminator, so the string is built
// from that count.
std::string utf8(int rune) {
  char buf[8];
  int n = fz_runetochar(buf, rune);
  return std::string(buf, static_cast<size_t>(n));
}

// Decides where page_layout ends a word. The no-break space (0xa0) and the ideographic space
// (0x3000) separate words too.
bool blank(int c) { return c == ' ' || c == '\t' || c == 0xa0 || c == '\n' || c == '\r' || c == 0x3000; }

}  // namespace

const std::array<FontName, 6> FONTS = {{{"Helvetica", "helv"},
                                         {"Helvetica Bold", "hebo"},
                                         {"Times", "tiro"},
                                         {"Times Bold", "tibo"},
                                         {"Courier", "cour"},
                                         {"Courier Bold", "cobo"}}};

// The match is exact, including case. Null tells the caller that the name is unknown; font_code
// turns that into "helv" instead.
const char* known_font_code(const std::string& name) {
  for (const FontName& f : FONTS)
    if (name == f.name) return f.code;
  return nullptr;
}

const char* font_code(const std::string& name) {
  const char* code = known_font_code(name);
  return code ? code : "helv";
}

// The names stand in the order of the method's parameters, so a change to a signature must be made
// here as well. The first JSON argument of annotate goes by "geom".
void EditMixin::add_operations(Operations& ops) {
  ops.add("page_layout", this, &EditMixin::page_layout, {"i"});
  ops.add("annot_delete", this, &EditMixin::annot_delete, {"i", "xref"});
  ops.add("annot_text", this, &EditMixin::annot_text, {"i", "xref", "text"});
  ops.add("annot_move", this, &EditMixin::annot_move, {"i", "xref", "dx", "dy"});
  ops.add("annot_pickup", this, &EditMixin::annot_pickup, {"i", "xref"});
  ops.add("annot_place", this, &EditMixin::annot_place, {"i", "xref", "rect"});
  ops.add("image_info", this, &EditMixin::image_info, {"path"});
  ops.add("set_field", this, &EditMixin::set_field, {"i", "xref", "value"});
  ops.add("annotate", this, &EditMixin::annotate, {"i", "kind", {"geom", json::object()}, {"style", json::object()}});
  ops.add("place_on_every_page", this, &EditMixin::place_on_every_page, {"i", "xref"});
}

// ---- the page layout ----

json EditMixin::page_layout(int i) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  // Text extraction gives MuPDF's own page coordinates. They go through this matrix to page space,
  // and _D then takes them to what the page displays.
  fz_matrix to_page = m.fitz_to_page(i);
  auto shown = [&](const fz_rect& r) { return _D(i, pdf::from_fz(fz_transform_rect(r, to_page))); };

  pdf::Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  fz_stext_options opts{};
  // Ligatures are kept as single characters in the reported words, and text outside the media box
  // is left out.
  opts.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
  pdf::TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));

  json words = json::array(), blocks = json::array();
  int block_no = 0;
  for (fz_stext_block* b = text.get()->first_block; b; b = b->next) {
    // Picture blocks are skipped without raising block_no, so the number in a word is also the
    // index of its entry in blocks.
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    blocks.push_back(shown(b->bbox));
    int line_no = 0;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next, ++line_no) {
      fz_rect box = fz_empty_rect;
      std::string word;
      // Ends the current word and starts a new one. An empty word adds nothing, so in "a  b" the
      // second blank has no effect.
      auto flush = [&]() {
        if (!word.empty()) {
          json r = shown(box);
          words.push_back(json::array({r[0], r[1], r[2], r[3], word, block_no, line_no}));
        }
        word.clear();
        box = fz_empty_rect;
      };
      for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
        if (blank(ch->c)) {
          flush();
          continue;
        }
        word += utf8(ch->c);
        // The box grows to cover the characters so far; joining with fz_empty_rect gives the first
        // character's own box.
        box = fz_union_rect(box, fz_rect_from_quad(ch->quad));
      }
      // The end of a line ends the word as well, so a word split over two lines is reported as
      // two.
      flush();
    }
    ++block_no;
  }

  json images = _pictures(i);

  json annots = json::array();
  pdf_page* held = pdf::hold_page(m, i);
  std::vector<pdf_annot*> list;
  // The annotations are gathered before they are read, so the calls made for each one cannot
  // disturb the walk.
  for (pdf_annot* a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_first_annot(c, held); }); a;
       a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_next_annot(c, a); }))
    list.push_back(a);
  for (pdf_annot* a : list) {
    std::string type = pdf::annot_type_name(a);
    // Links and form fields are reported in their own lists below.
    if (type == "Link" || type == "Popup" || type == "Widget") continue;
    std::string kind = annot_kind(a);
    bool markup = is_markup(type);
    std::string contents = pdf::annot_contents(a);
    std::string colour;
    if (markup) {
      int n = 0;
      float col[4] = {0, 0, 0, 0};
      guard([&](fz_context* c) { pdf_annot_color(c, a, &n, col); });
      // With fewer than three components (no colour, or grey) the colour stays an empty string.
      if (n >= 3) colour = rgb_hex(std::vector<double>{col[0], col[1], col[2]});
    }
    annots.push_back({{"xref", pdf::annot_xref(a)},
                      {"kind", kind},
                      {"rect", _D(i, pdf::annot_rect(m, i, a))},
                      {"text", type == "Stamp" ? "" : contents},
                      {"markup", markup},
                      {"note", markup ? trim(contents) : ""},
                      {"color", colour},
                      {"movable", movable(type)},
                      {"editable", editable(type)},
                      {"resizable", resizable(type)},
                      {"keep_shape", type == "Stamp"}});
  }

  json fields = json::array();
  for (const pdf::FieldInfo& f : pdf::page_fields(m, i)) {
    if (f.kind == pdf::FieldKind::Button || f.kind == pdf::FieldKind::Other) continue;
    json rec = {{"xref", f.xref}, {"kind", field_kind(f.kind)}, {"name", f.label}, {"rect", _D(i, f.rect)},
                {"readonly", f.readonly()}};
    if (f.kind == pdf::FieldKind::Check || f.kind == pdf::FieldKind::Radio) rec["checked"] = f.checked;
    if (f.kind == pdf::FieldKind::Signature) rec["signed"] = f.is_signed;
    if (f.kind == pdf::FieldKind::Text || f.kind == pdf::FieldKind::Combo || f.kind == pdf::FieldKind::List) {
      // The value is the export value a pair stands for; the box shows its display text.
      rec["value"] = f.stored;
      if (f.kind != pdf::FieldKind::Text) rec["shown"] = f.value;
      rec["choices"] = f.choices;
      // 4096 is bit 13 of the field flags, which PDF defines as Multiline for text fields.
      rec["multiline"] = (f.flags & 4096) != 0;
      rec["size"] = f.size;
      rec["maxlen"] = f.maxlen;
    }
    fields.push_back(rec);
  }

  json links = json::array();
  for (const pdf::LinkInfo& l : pdf::page_links(m, i)) links.push_back({{"rect", _D(i, l.rect)}, {"uri", l.uri}});
  // Must come after the last use of the annotation pointers gathered above, since they belong to
  // the held page.
  m._held_page.reset();
  return {{"page", i}, {"words", words}, {"blocks", blocks}, {"annots", annots},
          {"fields", fields}, {"links", links}, {"images", images}};
}

// ---- existing annotations ----

json EditMixin::annot_delete(int i, int xref) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  // The type is read first because the annotation is gone once it has been deleted, and the status
  // needs its name.
  std::string type = pdf::annot_type_name(_annot(i, xref));
  auto an = annot_names().find(type);
  std::string word = an == annot_names().end() ? "item" : an->second;
  pdf::delete_annot(m, i, xref);
  return _done(i, capitalised(word) + " deleted.");
}

json EditMixin::annot_text(int i, int xref, std::string text) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  _annot(i, xref);
  pdf::set_annot_text(m, i, xref, text);
  return _done(i, "Text updated.");
}

json EditMixin::annot_move(int i, int xref, double dx, double dy) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  if (!movable(pdf::annot_type_name(_annot(i, xref))))
    throw UserError("This item can't be moved - delete it and add it again.");
  // dx and dy are a distance, but _P converts positions. Subtracting the converted origin leaves
  // the pure shift: if a page mapped (x, y) to (x, 800 - y), a move of (5, 10) would give (5, 790)
  // - (0, 800) = (5, -10).
  pdf::Point to = _P(i, dx, dy), from = _P(i, 0, 0);
  double mx = to.x - from.x, my = to.y - from.y;
  m.snapshot();
  // Looked up again after the snapshot instead of keeping a pointer from before it; annot_pickup
  // and annot_place do the same.
  pdf_annot* a = _annot(i, xref);
  pdf::Rect r = pdf::annot_rect(m, i, a);
  pdf::set_annot_rect(m, i, a, {r.x0 + mx, r.y0 + my, r.x1 + mx, r.y1 + my});
  return _done(i, "Moved.");
}

json EditMixin::annot_pickup(int i, int xref) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  pdf_annot* a = _annot(i, xref);
  if (!resizable(pdf::annot_type_name(a))) throw UserError("This item can't be resized - delete it and add it again.");
  // The picture is taken while the annotation is still visible, as the page shows it in place of
  // the hidden item during the drag.
  std::string png = pdf::annot_png(a, 3.0);
  json rect = _D(i, pdf::annot_rect(m, i, a));
  // Taken before hiding, so undo brings back the visible item at its old place.
  m.snapshot();
  pdf::set_annot_hidden(_annot(i, xref), true);
  return _done(i, "Drag to move, pull a corner to resize.", {{"image", data_url(png, "image/png")}, {"rect", rect}});
}

json EditMixin::annot_place(int i, int xref, json rect) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  pdf::Rect r = _R(i, rect);
  pdf_annot* a = _annot(i, xref);
  if (!resizable(pdf::annot_type_name(a))) throw UserError("This item can't be resized - delete it and add it again.");
  // After a pickup the pickup's snapshot is the step; a place on its own takes one itself.
  int flags = guarded<int>([&](fz_context* c) { return pdf_annot_flags(c, a); });
  // Flag 2 is PDF's Hidden bit, which annot_pickup sets. If it is set, a second snapshot would
  // record the hidden state as an undo step.
  if (!(flags & 2)) {
    m.snapshot();
    a = _annot(i, xref);
  }
  bool stamp = pdf::annot_type_name(a) == "Stamp";
  pdf::set_annot_hidden(a, false);
  pdf::set_annot_rect(m, i, a, r);
  return _done(i, stamp ? "Moved and resized." : "Updated.");
}

// Works on a picture file alone and does not touch the document, so it takes no lock.
json EditMixin::image_info(std::string path) {
  auto [png, aspect] = picture_png(path, 900);
  return {{"preview", data_url(png, "image/png")}, {"aspect", aspect}};
}

json EditMixin::set_field(int i, int xref, json value) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  pdf_annot* w = pdf::find_widget(m, i, xref);
  if (!w) throw UserError("That form box is no longer on the page.");
  pdf::FieldInfo f = pdf::field_info(m, i, w);
  if (f.readonly()) throw UserError("This box is locked by the form's author.");
  std::string name = f.label.empty() ? "the box" : f.label;
  pdf::FieldValue v;
  // A boolean sets the tick and a string the text. A number becomes its JSON text, so 12 is stored
  // as "12". Null sets neither, and lists or objects are refused.
  if (value.is_boolean()) v.tick = value.get<bool>();
  else if (value.is_string()) v.text = value.get<std::string>();
  else if (value.is_number()) v.text = value.dump();
  else if (!value.is_null()) throw ArgumentError("a field value is text or true or false");
  pdf::set_widget(m, i, xref, v);
  // The first test asks whether a tick was sent at all, the second which way it went, so false
  // reads "Unticked" and not "Filled in".
  std::string status = v.tick ? std::string(*v.tick ? "Ticked " : "Unticked ") + name + "." : "Filled in " + name + ".";
  return _done(i, status);
}

}  // namespace vm::editing
