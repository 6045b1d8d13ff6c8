// The PDF Editor window's document operations over small PDFs written here: markup snapped to
// words, typed signatures, search, the annotation under a point, inserting another PDF, page
// pictures, one-area redaction and metadata.
#include <gtest/gtest.h>

#include <fstream>

#include "base/errors.h"
#include "fixtures.h"
#include "frame/helpers.h"
#include "pdf/fonts.h"
#include "pdf/text_writer.h"
#include "standalone/model_ops.h"

using fixtures::PageSpec;
using fixtures::TempHome;
using vm::pdf::guard;
using vm::pdf::guarded;
using vm::pdf::PdfModel;
using vm::pdf::Rect;
namespace so = vm::standalone;
namespace fs = std::filesystem;

namespace {

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Three lines set solid (24 pt type on 24 pt leading).
const std::string kLines = "Alpha alpha) Tj 0 -24 Td (Bravo bravo) Tj 0 -24 Td (Charlie charlie";

class StandaloneOps : public ::testing::Test {
 protected:
  TempHome home;
  std::unique_ptr<PdfModel> open(const std::vector<PageSpec>& pages, const std::string& name = "doc.pdf") {
    fixtures::write_pdf(home / name, pages);
    return std::make_unique<PdfModel>((home / name).string());
  }
};

Rect markup_rect(PdfModel& m, int xref) {
  pdf_annot* a = vm::pdf::_refetch_annot(m, 0, xref);
  return vm::pdf::annot_rect(m, 0, a);
}

TEST_F(StandaloneOps, MarkupCoversWholeWordsItTouchesElseTheRectangle) {
  auto m = open({{612, 792, 0, "Hello world again", ""}});
  auto words = m->words(0);
  ASSERT_GE(words.size(), 3u);
  const Rect& hello = words[0].box;
  const Rect& world = words[1].box;
  // From the middle of "Hello" to the middle of "world".
  Rect drag{(hello.x0 + hello.x1) / 2, hello.y0 + 2, (world.x0 + world.x1) / 2, hello.y1 - 2};
  Rect got = markup_rect(*m, so::add_markup(*m, 0, "highlight", drag, {1, 1, 0}));
  EXPECT_LE(got.x0, hello.x0 + 0.5);
  EXPECT_GE(got.x1, world.x1 - 0.5);
  EXPECT_LT(got.x1, words[2].box.x0 + 4);  // "again" is left out
  EXPECT_EQ(m->undo_stack.size(), 1u);

  Rect empty{100, 400, 300, 450};
  got = markup_rect(*m, so::add_markup(*m, 0, "underline", empty, {0, 0, 1}));
  // The rectangle as dragged, give or take the markup's own edge.
  EXPECT_NEAR(got.x0, 100, 4);
  EXPECT_NEAR(got.x1, 300, 4);
  EXPECT_NEAR(got.y0, 400, 4);
  EXPECT_NEAR(got.y1, 450, 4);
  EXPECT_EQ(m->undo_stack.size(), 2u);
}

TEST_F(StandaloneOps, TypedSignatureFitsItsBoxAndStaysSearchable) {
  auto m = open({{612, 792, 0, "", ""}});
  vm::pdf::Font times = vm::pdf::font_object("tiit", std::nullopt);
  double asc = guarded<float>([&](fz_context* c) { return fz_font_ascender(c, times.get()); });
  double desc = guarded<float>([&](fz_context* c) { return fz_font_descender(c, times.get()); });

  // A short name: the height bounds it.
  double size = so::add_typed_signature(*m, 0, {100, 100, 300, 150}, "Al", "", {0, 0, 0.5});
  EXPECT_NEAR(size, 50 / (asc - desc) * 0.9, 1e-6);
  // A long one: the width less 4 points.
  const std::string long_name = "Bartholomew Fitzgerald-Worthington the Third";
  size = so::add_typed_signature(*m, 0, {100, 300, 300, 350}, long_name, "", {0, 0, 0.5});
  EXPECT_NEAR(size, 196 / vm::pdf::text_width(times.get(), long_name), 1e-6);
  // Never below 4 points.
  EXPECT_EQ(so::add_typed_signature(*m, 0, {100, 500, 104, 502}, "Tiny", "", {0, 0, 0}), 4);
  EXPECT_EQ(m->undo_stack.size(), 3u);

  // With a font file: embedded under the path's number, the name still extractable.
  unsigned n = so::signature_font_number(kDejaVu);
  EXPECT_LT(n, 100000000u);
  EXPECT_EQ(n, so::signature_font_number(std::string(kDejaVu)));
  EXPECT_NE(n, so::signature_font_number(kDejaVu + "x"));
  so::add_typed_signature(*m, 0, {100, 600, 400, 660}, "Zoë Quinn", kDejaVu, {0, 0, 0});
  std::string resource = "VRSIG" + std::to_string(n);
  int found = guarded<int>([&](fz_context* c) {
    pdf_obj* page = pdf_lookup_page_obj(c, m->doc(), 0);
    pdf_obj* fonts = pdf_dict_getl(c, page, PDF_NAME(Resources), PDF_NAME(Font), nullptr);
    return pdf_dict_gets(c, fonts, resource.c_str()) != nullptr;
  });
  EXPECT_TRUE(found) << resource;
  std::string text = so::page_text(*m, 0);
  EXPECT_NE(text.find("Zoë Quinn"), std::string::npos) << text;
  EXPECT_NE(text.find("Al"), std::string::npos);
  EXPECT_EQ(so::search(*m, "zoë quinn").size(), 1u);

  // A missing font file or an empty name changes nothing.
  size_t steps = m->undo_stack.size();
  EXPECT_THROW(so::add_typed_signature(*m, 0, {0, 0, 100, 50}, "X", (home / "none.ttf").string(), {0, 0, 0}),
               vm::FileMissing);
  EXPECT_THROW(so::add_typed_signature(*m, 0, {0, 0, 100, 50}, "  ", "", {0, 0, 0}), vm::UserError);
  EXPECT_EQ(m->undo_stack.size(), steps);
}

// The box is dragged over the page as shown: on a turned page the name still reads across it,
// at the size it gets on an unturned one.
TEST_F(StandaloneOps, TypedSignatureReadsAcrossTheBoxOnATurnedPage) {
  vm::pdf::Font times = vm::pdf::font_object("tiit", std::nullopt);
  double asc = guarded<float>([&](fz_context* c) { return fz_font_ascender(c, times.get()); });
  double desc = guarded<float>([&](fz_context* c) { return fz_font_descender(c, times.get()); });
  for (int turn : {0, 90, 180, 270}) {
    SCOPED_TRACE(turn);
    auto m = open({{612, 792, turn, "", ""}}, "turned" + std::to_string(turn) + ".pdf");
    const vm::pdf::PageShape shape = m->shape(0);
    // 300 x 50 as shown, at zoom 1.
    const Rect shown{100, 200, 400, 250};
    Rect r = m->rect_to_page(0, shown.x0, shown.y0, shown.x1, shown.y1, 1);
    double size = so::add_typed_signature(*m, 0, r, "Ann Example", "", {0, 0, 0.5});
    EXPECT_NEAR(size, 50 / (asc - desc) * 0.9, 1e-6);
    auto words = m->words(0);
    ASSERT_EQ(words.size(), 2u);
    Rect all = words[0].box;
    all = Rect{std::min(all.x0, words[1].box.x0), std::min(all.y0, words[1].box.y0), std::max(all.x1, words[1].box.x1),
               std::max(all.y1, words[1].box.y1)};
    Rect seen = shape.to_display(all);
    EXPECT_GT(seen.width(), 3 * seen.height()) << "the name runs across the page as shown";
    // Centred in the box as shown (the words' boxes reach as high as the font's own box).
    EXPECT_GE(seen.x0, shown.x0 - 1);
    EXPECT_LE(seen.x1, shown.x1 + 1);
    EXPECT_NEAR((seen.x0 + seen.x1) / 2, (shown.x0 + shown.x1) / 2, 2);
    EXPECT_GT((seen.y0 + seen.y1) / 2, shown.y0);
    EXPECT_LT((seen.y0 + seen.y1) / 2, shown.y1);
    // Read in the order written, not backwards.
    EXPECT_EQ(so::search(*m, "Ann Example").size(), 1u);
    EXPECT_EQ(words[0].text, "Ann");
    EXPECT_LT(shape.to_display(words[0].box).x1, shape.to_display(words[1].box).x0);
  }
}

TEST_F(StandaloneOps, SearchIgnoresCaseInPageOrder) {
  auto m = open({{612, 792, 0, "Invoice total", ""}, {612, 792, 90, "the INVOICE", ""}, {612, 792, 0, "Invoice", ""}});
  auto hits = so::search(*m, "invoice");
  ASSERT_EQ(hits.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(hits[static_cast<size_t>(k)].page, k);
  // Page space: the unturned page, the word near its top left.
  EXPECT_NEAR(hits[0].rect.x0, 72, 2);
  EXPECT_GT(hits[1].rect.x0, 100);  // after "the "
  for (const auto& h : hits) {
    EXPECT_GT(h.rect.y1, 50);
    EXPECT_LT(h.rect.y0, 80);
  }
  EXPECT_EQ(so::search(*m, "TOTAL").size(), 1u);
  EXPECT_TRUE(so::search(*m, "nowhere").empty());
  EXPECT_TRUE(so::search(*m, "   ").empty());
}

TEST_F(StandaloneOps, AnnotationAndFieldUnderAPoint) {
  std::string squares =
      "<< /Type /Annot /Subtype /Square /Rect [100 600 300 700] /C [1 0 0] >> "
      "<< /Type /Annot /Subtype /Circle /Rect [200 650 400 750] /C [0 0 1] >> "
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [100 100 300 130] >>";
  auto m = open({{612, 792, 0, "", squares}});
  // Page space: y from the top. (250, 120) lies in both squares.
  pdf_annot* a = so::annot_at(*m, 0, {250, 120});
  ASSERT_TRUE(a);
  EXPECT_EQ(vm::pdf::annot_type_name(a), "Square");
  a = so::annot_at(*m, 0, {350, 60});
  ASSERT_TRUE(a);
  EXPECT_EQ(vm::pdf::annot_type_name(a), "Circle");
  EXPECT_FALSE(so::annot_at(*m, 0, {50, 50}));
  EXPECT_FALSE(so::annot_at(*m, 0, {200, 680}));  // the field is no annotation
  EXPECT_TRUE(so::widget_at(*m, 0, {200, 680}));
  EXPECT_FALSE(so::widget_at(*m, 0, {250, 120}));
  EXPECT_TRUE(m->undo_stack.empty());
}

TEST_F(StandaloneOps, InsertedPdfBringsAnnotationsAndFieldsAndABrokenOneNoStep) {
  auto m = open({{612, 792, 0, "First", ""}, {612, 792, 0, "Last", ""}});
  fixtures::write_pdf(home / "other.pdf",
                      {{300, 400, 0, "Other",
                        "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] >> "
                        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (field) /Rect [60 60 200 90] >>"}});
  so::insert_pdf(*m, 0, (home / "other.pdf").string());
  ASSERT_EQ(m->page_count(), 3);
  EXPECT_EQ(m->undo_stack.size(), 1u);
  EXPECT_NE(so::page_text(*m, 1).find("Other"), std::string::npos);
  EXPECT_NE(so::page_text(*m, 2).find("Last"), std::string::npos);
  EXPECT_TRUE(so::annot_at(*m, 1, {30, 370}));
  EXPECT_TRUE(so::widget_at(*m, 1, {100, 325}));
  EXPECT_TRUE(m->has_forms());

  std::ofstream(home / "broken.pdf") << "this is no PDF";
  EXPECT_THROW(so::insert_pdf(*m, 0, (home / "broken.pdf").string()), vm::pdf::UnreadableDocument);
  EXPECT_THROW(so::insert_pdf(*m, 0, (home / "missing.pdf").string()), vm::FileMissing);
  EXPECT_EQ(m->undo_stack.size(), 1u);
  EXPECT_EQ(m->page_count(), 3);
}

TEST_F(StandaloneOps, PagePictureIsThePageAt150Dpi) {
  auto m = open({{612, 792, 0, "Hello", ""}, {300, 200, 90, "Turned", ""}});
  std::string file = (home / "page.png").string();
  auto [w, h] = so::export_png(*m, 0, file);
  EXPECT_EQ(w, 1275);
  EXPECT_EQ(h, 1650);
  auto png = vm::read_file(file);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 1275u);
  EXPECT_EQ(be32(20), 1650u);
  // The page as shown: a turned page is taller than wide.
  auto [tw, th] = so::export_png(*m, 1, file, 72);
  EXPECT_EQ(tw, 200);
  EXPECT_EQ(th, 300);
  // Nothing is left beside the file but the file.
  int files = 0;
  for (auto& e : fs::directory_iterator(home.path())) files += e.path().extension() != ".pdf";
  EXPECT_EQ(files, 1);
  EXPECT_THROW(so::export_png(*m, 0, (home / "no-folder" / "p.png").string()), vm::FileMissing);
}

TEST_F(StandaloneOps, RedactionTakesItsWordAndLeavesTheNeighbouringLines) {
  auto m = open({{612, 792, 0, kLines, ""}});
  auto words = m->words(0);
  const vm::pdf::Word* bravo = nullptr;
  for (const auto& w : words)
    if (w.text == "Bravo") bravo = &w;
  ASSERT_TRUE(bravo);
  // The middle of its line: the word boxes of lines set solid reach into their neighbours.
  const Rect& b = bravo->box;
  so::redact(*m, 0, {b.x0, b.y0 + b.height() / 3, b.x1, b.y1 - b.height() / 3});
  std::string text = so::page_text(*m, 0);
  EXPECT_EQ(text.find("Bravo "), std::string::npos) << text;
  EXPECT_NE(text.find("bravo"), std::string::npos) << text;
  EXPECT_NE(text.find("Alpha alpha"), std::string::npos) << text;
  EXPECT_NE(text.find("Charlie charlie"), std::string::npos) << text;
  EXPECT_EQ(m->undo_stack.size(), 1u);
  // The other lines kept their places.
  for (const auto& w : m->words(0))
    if (w.text == "Charlie")
      for (const auto& old : words)
        if (old.text == "Charlie") EXPECT_NEAR(w.box.y0, old.box.y0, 0.5);
}

TEST_F(StandaloneOps, MetadataIsACopyAndItsChangeOneStep) {
  auto m = open({{612, 792, 0, "Hello", ""}});
  so::Metadata md = so::metadata(*m);
  EXPECT_EQ(md.count("title"), 0u);
  EXPECT_EQ(md.count("format"), 1u);
  md["title"] = "Quarterly report";
  md["author"] = "Ann Example";
  md["format"] = "PDF 9.9";  // read-only: never written
  EXPECT_EQ(so::metadata(*m).count("title"), 0u);  // changing the copy changes nothing

  so::set_metadata(*m, md);
  EXPECT_EQ(m->undo_stack.size(), 1u);
  EXPECT_TRUE(m->dirty);
  so::Metadata now = so::metadata(*m);
  EXPECT_EQ(now["title"], "Quarterly report");
  EXPECT_EQ(now["author"], "Ann Example");
  EXPECT_NE(now["format"], "PDF 9.9");
  int info_keys = guarded<int>([&](fz_context* c) {
    return pdf_dict_len(c, pdf_dict_get(c, pdf_trailer(c, m->doc()), PDF_NAME(Info)));
  });
  EXPECT_EQ(info_keys, 2);

  ASSERT_TRUE(m->undo());
  EXPECT_EQ(so::metadata(*m).count("title"), 0u);
  ASSERT_TRUE(m->redo());
  EXPECT_EQ(so::metadata(*m)["title"], "Quarterly report");

  // Saved and read back by a peer.
  std::string saved = (home / "saved.pdf").string();
  m->save(saved);
  std::string info = fixtures::run("pdfinfo '" + saved + "' 2>/dev/null");
  EXPECT_NE(info.find("Quarterly report"), std::string::npos) << info;
  EXPECT_NE(info.find("Ann Example"), std::string::npos) << info;
}

TEST_F(StandaloneOps, PictureGoesIntoTheContentKeepingItsProportions) {
  auto m = open({{612, 792, 0, "", ""}});
  // A 40 x 20 picture written by MuPDF itself.
  std::string png_file = (home / "wide.png").string();
  guard([&](fz_context* c) {
    fz_pixmap* pix = fz_new_pixmap(c, fz_device_rgb(c), 40, 20, nullptr, 0);
    fz_clear_pixmap_with_value(c, pix, 0);
    fz_save_pixmap_as_png(c, pix, png_file.c_str());
    fz_drop_pixmap(c, pix);
  });
  so::add_image(*m, 0, {100, 100, 300, 300}, png_file);
  EXPECT_EQ(m->undo_stack.size(), 1u);
  // No annotation: the picture is page content, 200 x 100, centred in the square.
  EXPECT_FALSE(so::annot_at(*m, 0, {200, 200}));
  auto bbox = vm::pdf::draw(m->display_list(0).get(), 1.0);
  auto dark = [&](int x, int y) { return static_cast<unsigned char>(bbox.rgb[static_cast<size_t>((y * bbox.width + x) * 3)]) < 50; };
  EXPECT_TRUE(dark(200, 200));
  EXPECT_TRUE(dark(105, 155));
  EXPECT_TRUE(dark(295, 245));
  EXPECT_FALSE(dark(200, 140));
  EXPECT_FALSE(dark(200, 260));

  std::ofstream(home / "not.png") << "no picture";
  EXPECT_THROW(so::add_image(*m, 0, {100, 100, 300, 300}, (home / "not.png").string()), vm::UserError);
  EXPECT_EQ(m->undo_stack.size(), 1u);
}

}  // namespace
