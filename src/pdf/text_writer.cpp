#include "pdf/text_writer.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <set>

#include "base/errors.h"
#include "pdf/font_subset.h"

namespace vm::pdf {
namespace {

bool blank_rune(int c) { return c == ' ' || c == '\t' || c == 0xa0; }

}  // namespace

namespace {

void drop_resource(fz_context* c, void* obj) { pdf_drop_obj(c, static_cast<pdf_obj*>(obj)); }

std::string text_of(pdf_obj* dict, const char* key) {
  const char* s = guarded<const char*>([&](fz_context* c) { return pdf_to_text_string(c, pdf_dict_gets(c, dict, key)); });
  return s ? s : "";
}

}  // namespace

double text_width(fz_font* font, const std::string& text) {
  double w = 0;
  for (int r : utf32(text)) {
    int gid = guarded<int>([&](fz_context* c) { return fz_encode_character(c, font, blank_rune(r) ? ' ' : r); });
    w += guarded<float>([&](fz_context* c) { return fz_advance_glyph(c, font, gid, 0); });
  }
  return w;
}

PlacedFont use_font(PdfModel& m, int i, const std::string& name, const std::optional<std::string>& bytes,
                    const std::string& text, bool subset) {
  pdf_document* doc = m.doc();
  pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, doc, i); });
  pdf_obj* fonts = own_resources(doc, page, PDF_NAME(Font));

  PlacedFont placed;
  std::set<int> letters;
  for (int r : utf32(text))
    if (!blank_rune(r) && r != '\n') letters.insert(r);
  std::string source;
  std::optional<std::string> given = bytes;
  if (!given) {
    // A built-in goes in embedded like any other font, as a subset of its program, so every
    // reader shows the letters written and not a font of its own.
    if (!simple_encoding(text)) throw UserError("This text has letters that no font on this PC can write.");
    given = builtin_program(name);
  }
  if (!writable_program(*given))
    throw MupdfError(FZ_ERROR_GENERIC, "font program of a kind that cannot be embedded as Identity-H");
  // Every program goes in cut to the letters written (a document's own program too).
  subset = true;
  source = bytes ? md5_hex(*given) : "builtin:" + name;
  placed.composite = true;
  // A free name, or the one already holding this program.
  std::string resource = name;
  pdf_obj* existing = nullptr;
  for (int n = 1;; ++n) {
    existing = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_gets(c, fonts, resource.c_str()); });
    if (!existing || text_of(existing, "VMSource") == source) break;
    resource = name + "_" + std::to_string(n);
  }

  std::set<int> held;
  if (existing && subset)
    for (int r : utf32(text_of(existing, "VMChars"))) held.insert(r);
  bool covered = std::includes(held.begin(), held.end(), letters.begin(), letters.end());
  std::string program = *given;
  if (subset) {
    held.insert(letters.begin(), letters.end());
    program = subset_font(*given, held);
  }
  placed.font = font_object(name, program);
  placed.resource = resource;
  if (existing && (!subset || covered)) return placed;

  std::string chars;
  for (int r : held) chars += utf8(r);
  // Tagged as a subset when it is one (HarfBuzz cannot cut a bare CFF program).
  std::string tag = program != *given ? subset_tag(source + chars) + "+" : "";
  fz_font* font = placed.font.get();
  int encoding = placed.encoding;
  bool composite = placed.composite;
  guard([&](fz_context* c) {
    // MuPDF remembers the fonts it added by object number, and a save renumbers objects: its
    // memory would hand back whatever object now has that number.
    fz_hash_table* fresh = fz_new_hash_table(c, 64, sizeof(pdf_font_resource_key), -1, drop_resource);
    fz_drop_hash_table(c, doc->resources.fonts);
    doc->resources.fonts = fresh;
    pdf_obj* dict = composite ? pdf_add_cid_font(c, doc, font) : pdf_add_simple_font(c, doc, font, encoding);
    pdf_obj* d = pdf_resolve_indirect(c, dict);
    // MuPDF hands back the same object for the same font: make our own copy to mark.
    pdf_obj* copy = pdf_copy_dict(c, d);
    pdf_obj* mine = pdf_add_object_drop(c, doc, copy);
    pdf_obj* mine_d = pdf_resolve_indirect(c, mine);
    pdf_dict_puts_drop(c, mine_d, "VMSource", pdf_new_text_string(c, source.c_str()));
    if (!chars.empty()) pdf_dict_puts_drop(c, mine_d, "VMChars", pdf_new_text_string(c, chars.c_str()));
    // The font's PostScript name (MuPDF gives its full name, with blanks), tagged for a subset.
    const char* ps = FT_Get_Postscript_Name(static_cast<FT_Face>(fz_font_ft_face(c, font)));
    const char* base = ps ? ps : pdf_dict_get_name(c, mine_d, PDF_NAME(BaseFont));
    char tagged[256];
    fz_snprintf(tagged, sizeof tagged, "%s%s", tag.c_str(), base ? base : "Font");
    for (char* p = tagged; *p; ++p)
      if (*p == ' ') *p = '-';
    pdf_dict_put_name(c, mine_d, PDF_NAME(BaseFont), tagged);
    pdf_obj* kids = pdf_dict_get(c, mine_d, PDF_NAME(DescendantFonts));
    pdf_obj* kid = pdf_array_get(c, kids, 0);
    if (kid) {
      pdf_dict_put_name(c, kid, PDF_NAME(BaseFont), tagged);
      pdf_obj* desc = pdf_dict_get(c, kid, PDF_NAME(FontDescriptor));
      if (desc) pdf_dict_put_name(c, desc, PDF_NAME(FontName), tagged);
    }
    pdf_dict_puts(c, fonts, resource.c_str(), mine);
    pdf_drop_obj(c, mine);
    pdf_drop_obj(c, dict);
  });
  return placed;
}

void write_lines(PdfModel& m, int i, const PlacedFont& font, const std::vector<LaidLine>& lines, double size,
                 const Colour& colour, double tracking, int turn) {
  if (lines.empty()) return;
  fz_matrix to_pdf = page_to_pdf(m, i);
  double a = turn * M_PI / 180.0, cs = std::cos(a), sn = std::sin(a);
  if (std::fabs(cs) < 1e-9) cs = 0;
  if (std::fabs(sn) < 1e-9) sn = 0;
  std::string ops = "BT\n" + num(colour[0]) + " " + num(colour[1]) + " " + num(colour[2]) + " rg\n/" + font.resource +
                    " " + num(size) + " Tf\n";
  static const char* digits = "0123456789ABCDEF";
  auto hex = [&](int v, int n) {
    std::string s;
    for (int k = n - 1; k >= 0; --k) s += digits[(v >> (4 * k)) & 15];
    return s;
  };
  fz_font* f = font.font.get();
  for (const LaidLine& line : lines) {
    if (line.text.empty()) continue;
    fz_point o = fz_transform_point(fz_make_point(static_cast<float>(line.origin.x), static_cast<float>(line.origin.y)), to_pdf);
    ops += num(cs) + " " + num(sn) + " " + num(-sn) + " " + num(cs) + " " + num(o.x) + " " + num(o.y) + " Tm\n[";
    auto runes = utf32(line.text);
    for (size_t k = 0; k < runes.size(); ++k) {
      int r = blank_rune(runes[k]) ? ' ' : runes[k];
      if (font.composite) {
        int gid = guarded<int>([&](fz_context* c) { return fz_encode_character(c, f, r); });
        ops += "<" + hex(gid, 4) + ">";
      } else {
        int code = simple_code(font.encoding, r);
        if (code < 0) throw UserError("This text has letters that no font on this PC can write.");
        ops += "<" + hex(code, 2) + ">";
      }
      double gap = (k + 1 < runes.size() ? tracking * size : 0) + (r == ' ' ? line.extra : 0);
      if (std::fabs(gap) > 1e-6) ops += num(-gap / size * 1000.0);
    }
    ops += "] TJ\n";
  }
  ops += "ET\n";

  append_content(m, i, ops);
}

void append_content(PdfModel& m, int i, const std::string& ops) {
  pdf_document* doc = m.doc();
  Buffer before(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_copied_data(c, (const unsigned char*)"q\n", 2); }));
  std::string tail = "\nQ\n" + ops;
  Buffer after(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(tail.data()), tail.size());
  }));
  guard([&](fz_context* c) {
    pdf_obj* page = pdf_lookup_page_obj(c, doc, i);
    pdf_obj* old = pdf_dict_get(c, page, PDF_NAME(Contents));
    pdf_obj* list = pdf_new_array(c, doc, 4);
    pdf_array_push_drop(c, list, pdf_add_stream(c, doc, before.get(), nullptr, 0));
    if (pdf_is_array(c, old)) {
      int n = pdf_array_len(c, old);
      for (int k = 0; k < n; ++k) pdf_array_push(c, list, pdf_array_get(c, old, k));
    } else if (old) {
      pdf_array_push(c, list, old);
    }
    pdf_array_push_drop(c, list, pdf_add_stream(c, doc, after.get(), nullptr, 0));
    pdf_dict_put_drop(c, page, PDF_NAME(Contents), list);
  });
}

pdf_obj* own_resources(pdf_document* doc, pdf_obj* page, pdf_obj* kind) {
  return guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* res = pdf_dict_get(c, page, PDF_NAME(Resources));
    if (!res) {
      pdf_obj* inherited = pdf_dict_get_inheritable(c, page, PDF_NAME(Resources));
      res = inherited ? pdf_copy_dict(c, inherited) : pdf_new_dict(c, doc, 2);
      pdf_dict_put_drop(c, page, PDF_NAME(Resources), res);
    }
    pdf_obj* dict = pdf_dict_get(c, res, kind);
    if (!pdf_is_dict(c, dict)) dict = pdf_dict_put_dict(c, res, kind, 4);
    return dict;
  });
}

}  // namespace vm::pdf
