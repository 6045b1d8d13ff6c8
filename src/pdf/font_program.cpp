#include "pdf/font_program.h"

#include <set>

namespace vm::pdf {
namespace {

pdf_obj* get(pdf_obj* dict, pdf_obj* key) {
  return guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, dict, key); });
}

void collect(pdf_obj* resources, std::vector<PageFont>& out, std::set<int>& seen_fonts, std::set<int>& seen_forms,
             int depth) {
  if (!resources || depth > 12) return;
  pdf_obj* fonts = get(resources, PDF_NAME(Font));
  int n = guarded<int>([&](fz_context* c) { return pdf_is_dict(c, fonts) ? pdf_dict_len(c, fonts) : 0; });
  for (int k = 0; k < n; ++k) {
    pdf_obj* ref = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_val(c, fonts, k); });
    int xref = guarded<int>([&](fz_context* c) { return pdf_is_indirect(c, ref) ? pdf_to_num(c, ref) : 0; });
    if (xref && !seen_fonts.insert(xref).second) continue;
    pdf_obj* dict = guarded<pdf_obj*>([&](fz_context* c) { return pdf_resolve_indirect(c, ref); });
    if (!guarded<int>([&](fz_context* c) { return pdf_is_dict(c, dict); })) continue;
    const char* base = guarded<const char*>([&](fz_context* c) { return pdf_dict_get_name(c, dict, PDF_NAME(BaseFont)); });
    out.push_back({xref, base ? base : "", dict});
  }
  pdf_obj* xobjects = get(resources, PDF_NAME(XObject));
  n = guarded<int>([&](fz_context* c) { return pdf_is_dict(c, xobjects) ? pdf_dict_len(c, xobjects) : 0; });
  for (int k = 0; k < n; ++k) {
    pdf_obj* ref = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_val(c, xobjects, k); });
    int num = guarded<int>([&](fz_context* c) { return pdf_to_num(c, ref); });
    if (num && !seen_forms.insert(num).second) continue;
    pdf_obj* form = guarded<pdf_obj*>([&](fz_context* c) { return pdf_resolve_indirect(c, ref); });
    bool is_form = guarded<int>([&](fz_context* c) {
      return pdf_name_eq(c, pdf_dict_get(c, form, PDF_NAME(Subtype)), PDF_NAME(Form));
    });
    if (is_form) collect(get(form, PDF_NAME(Resources)), out, seen_fonts, seen_forms, depth + 1);
  }
}

}  // namespace

std::vector<PageFont> page_fonts(PdfModel& m, int i) {
  pdf_document* doc = m.doc();
  pdf_obj* resources = guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* page = pdf_lookup_page_obj(c, doc, i);
    return pdf_dict_get_inheritable(c, page, PDF_NAME(Resources));
  });
  std::vector<PageFont> out;
  std::set<int> fonts, forms;
  collect(resources, out, fonts, forms, 0);
  return out;
}

pdf_obj* font_descriptor(pdf_obj* font) {
  return guarded<pdf_obj*>([&](fz_context* c) -> pdf_obj* {
    pdf_obj* own = pdf_dict_get(c, font, PDF_NAME(FontDescriptor));
    if (own) return pdf_is_indirect(c, own) || pdf_is_dict(c, own) ? pdf_resolve_indirect(c, own) : nullptr;
    if (!pdf_name_eq(c, pdf_dict_get(c, font, PDF_NAME(Subtype)), PDF_NAME(Type0))) return nullptr;
    pdf_obj* kids = pdf_dict_get(c, font, PDF_NAME(DescendantFonts));
    if (!pdf_is_array(c, kids)) return nullptr;
    pdf_obj* first = pdf_array_get(c, kids, 0);
    if (!pdf_is_indirect(c, first)) return nullptr;
    pdf_obj* desc = pdf_dict_get(c, first, PDF_NAME(FontDescriptor));
    return pdf_is_indirect(c, desc) ? pdf_resolve_indirect(c, desc) : nullptr;
  });
}

std::optional<FontProgram> font_program(pdf_obj* font) {
  pdf_obj* desc = font_descriptor(font);
  if (!desc) return std::nullopt;
  pdf_obj* file = nullptr;
  std::string kind;
  for (auto [key, k] : {std::pair{PDF_NAME(FontFile2), "ttf"}, {PDF_NAME(FontFile3), ""}, {PDF_NAME(FontFile), "t1"}}) {
    file = get(desc, key);
    if (guarded<int>([&](fz_context* c) { return pdf_is_stream(c, file); })) {
      kind = k;
      break;
    }
    file = nullptr;
  }
  if (!file) return std::nullopt;
  if (kind.empty()) {
    const char* sub = guarded<const char*>([&](fz_context* c) { return pdf_dict_get_name(c, file, PDF_NAME(Subtype)); });
    std::string s = sub ? sub : "";
    if (s == "Type1C") kind = "cff";
    else if (s == "CIDFontType0C") kind = "cidcff";
    else if (s == "OpenType") kind = "otf";
    else return std::nullopt;
  }
  Buffer bytes(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_stream(c, file); }));
  std::string data = to_string(bytes.get());
  if (data.empty()) return std::nullopt;
  return FontProgram{std::move(data), kind};
}

}  // namespace vm::pdf
