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

// /Length counts only the data, not the newline before endstream, as PDF asks: stream("", "AB")
// says /Length 2. Data may therefore hold any bytes, and the figure stays right when a test
// changes its content.
std::string stream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Two pages with equal contents and fonts written twice; two pictures with the same dictionary
// but different data; two equal link annotations on one page.
void write_twins(const fs::path& file) {
  // Both pages use the names /Im1 and /F1, so their content streams can be byte for byte equal
  // while each page's resources point those names at different objects.
  const std::string content = "q /Im1 Do Q BT /F1 12 Tf 72 700 Td (Twin) Tj ET";
  const std::string page_res = " /Resources << /Font << /F1 %F >> /XObject << /Im1 %I >> >>";
  auto page = [&](int contents, int font, int image, const std::string& annots) {
    std::string res = page_res;
    res.replace(res.find("%F"), 2, std::to_string(font) + " 0 R");
    res.replace(res.find("%I"), 2, std::to_string(image) + " 0 R");
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]" + res + " /Contents " + std::to_string(contents) +
           " 0 R" + annots + " >>";
  };
  // One string serves as objects 11 and 12, so the two annotations cannot be told apart by
  // content. Only the rule that an annotation stands for itself keeps both.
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

// Opens the file afresh and counts the objects a reader would find in it, so the result reflects
// what was written and not what the saving document holds in memory.
int objects_in(const std::string& file) {
  PdfModel m(file);
  // The length is one more than the highest object number. Object 0 heads the free list and is
  // never a real object, so the loop starts at 1.
  int n = guarded<int>([&](fz_context* c) { return pdf_xref_len(c, m.doc()); });
  int live = 0;
  for (int k = 1; k < n; ++k)
    live += guarded<int>([&](fz_context* c) {
      // Type 'n' is an object at its own place in the file and 'o' one inside an object stream.
      // Free entries fall through to 0, so gaps in the numbering don't raise the count.
      pdf_xref_entry* e = pdf_get_xref_entry_no_null(c, m.doc(), k);
      if (!e || (e->type != 'n' && e->type != 'o')) return 0;
      // the file's own packing (object streams, the cross-reference stream) is not an object of the document
      pdf_obj* o = pdf_load_object(c, m.doc(), k);
      // The value of Type is borrowed from the loaded object, so it has to be compared before that
      // object is dropped. An object with no Type matches neither name and counts as live.
      pdf_obj* type = pdf_dict_get(c, o, PDF_NAME(Type));
      int packing = pdf_name_eq(c, type, PDF_NAME(ObjStm)) || pdf_name_eq(c, type, PDF_NAME(XRef));
      pdf_drop_obj(c, o);
      return packing ? 0 : 1;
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
  // Stops here on a wrong page count, since the lookups below ask for pages 0 and 1.
  ASSERT_EQ(saved.page_count(), 2);
  guarded<int>([&](fz_context* c) {
    pdf_obj* p0 = pdf_lookup_page_obj(c, saved.doc(), 0);
    pdf_obj* p1 = pdf_lookup_page_obj(c, saved.doc(), 1);
    EXPECT_NE(pdf_to_num(c, p0), pdf_to_num(c, p1));
    // Equal object numbers mean both pages refer to one stream. Comparing the bytes would not show
    // this, as the two streams were equal from the start.
    EXPECT_EQ(pdf_to_num(c, pdf_dict_get(c, p0, PDF_NAME(Contents))), pdf_to_num(c, pdf_dict_get(c, p1, PDF_NAME(Contents))));
    // Two entries would still be counted if both pointed at one merged link. The total of 10
    // objects above is what shows that the links stayed separate.
    EXPECT_EQ(pdf_array_len(c, pdf_dict_get(c, p0, PDF_NAME(Annots))), 2);
    // The image dictionaries match and only the single data byte differs, A against B. Merging by
    // dictionary alone would give both pages the same picture.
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
  // Taken before the save, so that any object a save added to the open document would show as a
  // longer table afterwards.
  int before = guarded<int>([&](fz_context* c) { return pdf_xref_len(c, m.doc()); });
  // A page handle held across the save still stands for the same page.
  vm::pdf::Page held(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, 1); }));
  m.save((home / "a.pdf").string());
  EXPECT_EQ(guarded<int>([&](fz_context* c) { return pdf_xref_len(c, m.doc()); }), before);
  // Reads the number through the handle taken before the save, not through a new lookup, so
  // renumbering or replacing the page in place would be noticed.
  int num = guarded<int>([&](fz_context* c) { return pdf_to_num(c, pdf_page_from_fz_page(c, held.get())->obj); });
  // Page index 1 is the second entry of /Kids, which is 4 0 R in the file written above.
  EXPECT_EQ(num, 4);
  // Nothing has edited the document, so a flag set here could come only from the save itself.
  EXPECT_FALSE(m.dirty);
}

// The saved file packs its small objects into object streams, keeps encoded stream data byte
// for byte, compresses what had no filter, and leaves out what nothing reaches; qpdf finds it
// sound and MuPDF reads every object back.
TEST(Writing, PacksSmallObjectsAndKeepsEncodedStreamsAsTheyWere) {
  TempHome home;
  fs::path in = home / "plain.pdf", out = home / "packed.pdf";
  std::string content = "q /Im1 Do Q";
  // Runs from y = 700 down to 120 in steps of 20, which gives 30 nearly equal lines. So much
  // repetition is sure to shrink when compressed.
  for (int y = 700; y > 100; y -= 20) content += " BT /F1 12 Tf 72 " + std::to_string(y) + " Td (Packed) Tj ET";
  // No object refers to 7, nor to 8 within this list, but 8 is read back at the end through the
  // trailer's Info entry. The image data 40C0> is hex for two gray bytes, closed by >, which fits
  // its width of 2.
  fixtures::write_objects(in, {
                                  "<< /Type /Catalog /Pages 2 0 R >>",                                          // 1
                                  "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",                                  // 2
                                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                                  "/Resources << /Font << /F1 5 0 R >> /XObject << /Im1 6 0 R >> >> >>",        // 3
                                  stream("", content),                                                          // 4
                                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",                     // 5
                                  stream("/Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceGray "
                                         "/BitsPerComponent 8 /Filter /ASCIIHexDecode",
                                         "40C0>"),                                                              // 6
                                  "<< /Nothing /Reaches /This >>",                                              // 7
                                  "<< /Title (Packed file) >>",                                                 // 8
                              },
                          1, 8);
  PdfModel m(in.string());
  m.save(out.string());
  // Error output is joined to the normal output, so a failed check prints qpdf's complaints in the
  // test's message.
  std::string checked = fixtures::run("qpdf --check " + out.string() + " 2>&1");
  EXPECT_NE(checked.find("No syntax or stream encoding errors"), std::string::npos) << checked;
  EXPECT_NE(fixtures::run("qpdf --show-xref " + out.string()).find("compressed; stream = "), std::string::npos)
      << "small objects in an object stream";
  // Eight objects go in and number 7 is dropped, leaving 7. The object streams that the save adds
  // are not counted by objects_in.
  EXPECT_EQ(objects_in(out.string()), 7) << "the object nothing reaches is gone";

  PdfModel saved(out.string());
  guarded<int>([&](fz_context* c) {
    pdf_obj* page = pdf_lookup_page_obj(c, saved.doc(), 0);
    pdf_obj* image = pdf_dict_getp(c, page, "Resources/XObject/Im1");
    // The raw load returns the stored bytes before any filter is undone. A stream that had been
    // decoded would give two bytes here, and one compressed again would give others.
    fz_buffer* raw = pdf_load_raw_stream_number(c, saved.doc(), pdf_to_num(c, image));
    unsigned char* p = nullptr;
    size_t n = fz_buffer_storage(c, raw, &p);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), n), "40C0>");
    fz_drop_buffer(c, raw);
    pdf_obj* contents = pdf_dict_get(c, page, PDF_NAME(Contents));
    // The source stream had no filter, so a FlateDecode entry can come only from the save. The
    // decoded bytes are then compared to show that nothing was lost.
    EXPECT_TRUE(pdf_name_eq(c, pdf_dict_get(c, contents, PDF_NAME(Filter)), PDF_NAME(FlateDecode)));
    fz_buffer* decoded = pdf_load_stream(c, contents);
    // The pointer leads into the buffer's own memory, so the string is built and compared before
    // the buffer is dropped.
    n = fz_buffer_storage(c, decoded, &p);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), n), content);
    fz_drop_buffer(c, decoded);
    EXPECT_STREQ(pdf_dict_get_text_string(c, pdf_dict_get(c, pdf_trailer(c, saved.doc()), PDF_NAME(Info)), PDF_NAME(Title)),
                 "Packed file");
    return 0;
  });
}
