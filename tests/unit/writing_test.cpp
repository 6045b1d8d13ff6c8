// Writing finished files: duplicates merged by content (streams with their data), things that
// stand for one object each kept apart, and the open document left as it was by a save.
#include "pdf/writing.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "pdf/pdf_model.h"

using fixtures::TempHome;
using vm::pdf::PdfModel;
using vm::pdf::guarded;
namespace fs = std::filesystem;

namespace {

std::string stream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Two pages with equal contents and fonts written twice; two pictures with the same dictionary
// but different data; two equal link annotations on one page.
void write_twins(const fs::path& file) {
  const std::string content = "q /Im1 Do Q BT /F1 12 Tf 72 700 Td (Twin) Tj ET";
  const std::string page_res = " /Resources << /Font << /F1 %F >> /XObject << /Im1 %I >> >>";
  auto page = [&](int contents, int font, int image, const std::string& annots) {
    std::string res = page_res;
    res.replace(res.find("%F"), 2, std::to_string(font) + " 0 R");
    res.replace(res.find("%I"), 2, std::to_string(image) + " 0 R");
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]" + res + " /Contents " + std::to_string(contents) +
           " 0 R" + annots + " >>";
  };
  const std::string link = "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /URI /URI (https://a.example) >> >>";
  fixtures::write_objects(file, {
                                    "<< /Type /Catalog /Pages 2 0 R >>",                                   // 1
                                    "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",                     // 2
                                    page(5, 7, 9, " /Annots [11 0 R 12 0 R]"),                             // 3
                                    page(6, 8, 10, ""),                                                    // 4
                                    stream("", content),                                                   // 5
                                    stream("", content),                                                   // 6
                                    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",              // 7
                                    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",              // 8
                                    stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                           "/BitsPerComponent 8",
                                           "A"),  // 9
                                    stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                           "/BitsPerComponent 8",
                                           "B"),  // 10
                                    link,         // 11
                                    link,         // 12
                                });
}

int objects_in(const std::string& file) {
  PdfModel m(file);
  int n = guarded<int>([&](fz_context* c) { return pdf_xref_len(c, m.doc()); });
  int live = 0;
  for (int k = 1; k < n; ++k)
    live += guarded<int>([&](fz_context* c) {
      pdf_xref_entry* e = pdf_get_xref_entry_no_null(c, m.doc(), k);
      return e && (e->type == 'n' || e->type == 'o') ? 1 : 0;
    });
  return live;
}

}  // namespace

TEST(Writing, MergesEqualObjectsAndKeepsApartWhatStandsForOneThing) {
  TempHome home;
  fs::path in = home / "twins.pdf", out = home / "out.pdf";
  write_twins(in);
  PdfModel m(in.string());
  m.save(out.string());
  // 12 objects: the second content stream and the second font go; the pictures differ in their
  // data and the two links are two annotations, so they stay.
  EXPECT_EQ(objects_in(out.string()), 10);
  PdfModel saved(out.string());
  ASSERT_EQ(saved.page_count(), 2);
  guarded<int>([&](fz_context* c) {
    pdf_obj* p0 = pdf_lookup_page_obj(c, saved.doc(), 0);
    pdf_obj* p1 = pdf_lookup_page_obj(c, saved.doc(), 1);
    EXPECT_NE(pdf_to_num(c, p0), pdf_to_num(c, p1));
    EXPECT_EQ(pdf_to_num(c, pdf_dict_get(c, p0, PDF_NAME(Contents))), pdf_to_num(c, pdf_dict_get(c, p1, PDF_NAME(Contents))));
    EXPECT_EQ(pdf_array_len(c, pdf_dict_get(c, p0, PDF_NAME(Annots))), 2);
    EXPECT_NE(pdf_to_num(c, pdf_dict_getp(c, p0, "Resources/XObject/Im1")),
              pdf_to_num(c, pdf_dict_getp(c, p1, "Resources/XObject/Im1")));
    return 0;
  });
}

TEST(Writing, SavingLeavesTheOpenDocumentAsItWas) {
  TempHome home;
  fs::path in = home / "twins.pdf";
  write_twins(in);
  PdfModel m(in.string());
  int before = guarded<int>([&](fz_context* c) { return pdf_xref_len(c, m.doc()); });
  // A page handle held across the save still stands for the same page.
  vm::pdf::Page held(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, 1); }));
  m.save((home / "a.pdf").string());
  EXPECT_EQ(guarded<int>([&](fz_context* c) { return pdf_xref_len(c, m.doc()); }), before);
  int num = guarded<int>([&](fz_context* c) { return pdf_to_num(c, pdf_page_from_fz_page(c, held.get())->obj); });
  EXPECT_EQ(num, 4);
  EXPECT_FALSE(m.dirty);
}
