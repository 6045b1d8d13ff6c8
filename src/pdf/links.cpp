/*
 * Writes a web or mail link onto a page and lists the external links a page has, converting
 * between page space and MuPDF's.
 */
#include "pdf/links.h"

#include "pdf/annotations.h"

namespace vm::pdf {

void add_link(PdfModel& m, int i, const Rect& r, const std::string& uri) {
  m.snapshot();
  fz_rect fr = fz_transform_rect(to_fz(r.normalised()), page_to_fitz(m, i));
  pdf_page* page = hold_page(m, i);
  own_annots_list(page);
  // The link is owned by the page.
  guard([&](fz_context* c) { pdf_create_link(c, page, fr, uri.c_str()); });
}

std::vector<LinkInfo> page_links(PdfModel& m, int i) {
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  fz_link* first = guarded<fz_link*>([&](fz_context* c) { return fz_load_links(c, page.get()); });
  fz_matrix to_page = m.fitz_to_page(i);
  std::vector<LinkInfo> out;
  for (fz_link* l = first; l; l = l->next) {
    // Links without a URI, or whose URI leads inside the document, are passed over.
    if (!l->uri || !fz_is_external_link(ctx(), l->uri)) continue;
    out.push_back({from_fz(fz_transform_rect(l->rect, to_page)), l->uri});
  }
  // The loaded list belongs to this function, so it is dropped once its entries are collected.
  fz_drop_link(ctx(), first);
  return out;
}

}  // namespace vm::pdf
