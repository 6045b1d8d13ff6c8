// Redaction takes out the letters under its areas and nothing else: every other letter keeps its
// exact place, however the page's text was placed (relative moves, several text objects, forms),
// on pages made here, by LibreOffice and by TeX. Checked again in the saved and reopened file.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures.h"
#include "editing/finder.h"
#include "pdf/redaction.h"

using fixtures::TempHome;
using vm::pdf::PdfModel;
using vm::pdf::Rect;
namespace fs = std::filesystem;

namespace {

struct Letter {
  int c;
  double x, y;  // origin, page space
  Rect box;
};

std::vector<Letter> letters(PdfModel& m, int i) {
  using namespace vm::pdf;
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  fz_stext_options opts{};
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
  fz_matrix to_page = m.fitz_to_page(i);
  std::vector<Letter> out;
  for (fz_stext_block* b = text.get()->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next)
      for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
        if (ch->c == ' ') continue;
        fz_point o = fz_transform_point(ch->origin, to_page);
        fz_rect r = fz_transform_rect(fz_rect_from_quad(ch->quad), to_page);
        out.push_back({ch->c, o.x, o.y, {r.x0, r.y0, r.x1, r.y1}});
      }
  }
  return out;
}

bool touches(const Rect& box, const std::vector<Rect>& areas) {
  // A ligature's letters share one glyph, which goes when any part of it is under an area.
  const double margin = 1.0;
  for (const Rect& a : areas)
    if (box.x0 < a.x1 + margin && box.x1 > a.x0 - margin && box.y0 < a.y1 + margin && box.y1 > a.y0 - margin)
      return true;
  return false;
}

// Redacts `areas` on page `i` of `file` and checks every letter clear of them is still where it
// was, in the model and in a saved copy; at least one letter must have gone.
void expect_others_kept(const fs::path& file, int i, const std::vector<Rect>& areas, const fs::path& saved) {
  SCOPED_TRACE(file.filename().string());
  PdfModel m(file.string());
  std::vector<Letter> before = letters(m, i);
  vm::pdf::redact_rects(m, i, areas);
  m.save(saved.string());
  PdfModel reopened(saved.string());
  for (PdfModel* after_model : {&m, &reopened}) {
    SCOPED_TRACE(after_model == &m ? "in the model, page " + std::to_string(i) : "saved, page " + std::to_string(i));
    std::vector<Letter> after = letters(*after_model, i);
    int outside = 0, missing = 0;
    for (const Letter& l : before) {
      if (touches(l.box, areas)) continue;
      ++outside;
      bool found = false;
      for (const Letter& a : after)
        if (a.c == l.c && std::fabs(a.x - l.x) < 0.01 && std::fabs(a.y - l.y) < 0.01) found = true;
      if (!found && ++missing <= 3)
        ADD_FAILURE() << "letter '" << static_cast<char>(l.c) << "' at " << l.x << ", " << l.y << " moved or went";
    }
    EXPECT_EQ(missing, 0) << "of " << outside << " letters outside the areas";
    EXPECT_LT(after.size(), before.size()) << "nothing was taken out";
    for (const Letter& a : after)
      for (const Rect& r : areas) {
        double cx = (a.box.x0 + a.box.x1) / 2, cy = (a.box.y0 + a.box.y1) / 2;
        EXPECT_FALSE(cx > r.x0 && cx < r.x1 && cy > r.y0 && cy < r.y1) << "a letter is left under an area";
      }
  }
}

// A one-page PDF whose page content is `content`; `form`, when given, is the form /X1 it may draw.
void write_page(const fs::path& file, const std::string& content, const std::string& form = "") {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >>"
      " /XObject << /X1 6 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Length " +
          std::to_string(form.size()) + " >>\nstream\n" + form + "\nendstream",
  };
  fixtures::write_objects(file, objects);
}

// Line k of the made pages has its baseline at y = 92 + 20 k in page space (700 - 20 k in PDF space).
Rect line_area(int k, double x0 = 60, double x1 = 560) { return {x0, 80.0 + 20 * k, x1, 94.0 + 20 * k}; }

}  // namespace

TEST(RedactionText, EveryOtherLetterKeepsItsPlace) {
  TempHome home;
  struct Case {
    const char* name;
    std::string content, form;
    std::vector<Rect> areas;
  };
  const std::string kTextObjects =
      "BT /F1 12 Tf 72 700 Td (Line one is secret) Tj ET\n"
      "BT /F1 12 Tf 72 680 Td (Your account number is 4417) Tj ET\n"
      "BT /F1 12 Tf 72 660 Td (Third line) Tj ET";
  const std::vector<Case> cases = {
      {"text objects placed with Td, the first taken", kTextObjects, "", {line_area(0)}},
      {"text objects placed with Td, the middle taken", kTextObjects, "", {line_area(1)}},
      {"one word inside a line", kTextObjects, "", {{150, 84, 180, 94}}},
      {"TD, T*, ' and \" in one text object",
       "BT /F1 12 Tf 72 700 Td (Line one secret) Tj 0 -20 TD (second line) Tj T* (third line) Tj"
       " (fourth line) ' 1 0.5 (fifth line) \" 2 -20 Td (sixth line) Tj ET",
       "",
       {line_area(0), line_area(2)}},
      {"leading kept by q and Q",
       "BT /F1 12 Tf 20 TL 72 700 Td (Line one secret) Tj ET q BT 5 TL ET Q BT 72 680 Td T* (after) Tj ET"
       " BT /F1 12 Tf 72 680 Td (second) Tj ET",
       "",
       {line_area(0)}},
      {"text in a form",
       "q /X1 Do Q BT /F1 12 Tf 72 640 Td (Page line) Tj ET",
       "BT /F1 12 Tf 72 700 Td (Form line one) Tj ET BT /F1 12 Tf 72 680 Td (Form line two) Tj ET",
       {line_area(0)}},
      {"text moved by cm and Tm", "q 1 0 0 1 10 -20 cm BT /F1 12 Tf 1 0 0 1 62 720 Tm (One secret) Tj 0 -20 Td (Two) Tj ET Q"
       " BT /F1 12 Tf 72 660 Td (Three) Tj ET", "", {line_area(0)}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::path file = home / ("made" + std::to_string(n) + ".pdf");
    write_page(file, k.content, k.form);
    expect_others_kept(file, 0, k.areas, home / ("made" + std::to_string(n) + "_saved.pdf"));
    ++n;
  }
}

TEST(RedactionText, LibreOfficeAndTexPagesKeepEveryOtherLetter) {
  TempHome home;
  // A letter LibreOffice Writer made: one text object per line, each placed with Td.
  fs::path letter = fs::path(VELMORANT_SOURCE_DIR) / "tests/unit/data/libreoffice-letter.pdf";
  expect_others_kept(letter, 0, {{56, 86, 300, 97}}, home / "letter.pdf");   // the account number line
  expect_others_kept(letter, 0, {{56, 58, 90, 69}}, home / "letter2.pdf");  // the first word

  fs::path tex = "/usr/share/doc/r-doc-pdf/manual/R-intro.pdf";
  if (!fs::exists(tex)) GTEST_SKIP() << tex << " is not installed";
  expect_others_kept(tex, 10, {{100, 200, 400, 260}, {300, 500, 500, 520}}, home / "tex.pdf");
  expect_others_kept(tex, 3, {{0, 0, 612, 120}}, home / "tex2.pdf");
}

namespace {

// Five lines of 12 pt Helvetica at 14.4 pt leading, the second and fourth holding a card number
// and an IBAN, on a page turned by `rotate`.
void write_single_spaced(const fs::path& file, int rotate) {
  const std::string content =
      "BT /F1 12 Tf 14.4 TL 72 700 Td (Turn the page over for more) Tj T* (Card 4111 1111 1111 1111 on file) Tj"
      " T* (Than the one before it) Tj T* (IBAN GB82 WEST 1234 5698 7654 32 here) Tj T* (Footer of the letter) Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate " + std::to_string(rotate) +
          " /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  };
  fixtures::write_objects(file, objects);
}

bool centre_in(const Rect& box, const std::vector<Rect>& areas) {
  double cx = (box.x0 + box.x1) / 2, cy = (box.y0 + box.y1) / 2;
  for (const Rect& a : areas)
    if (cx > a.x0 && cx < a.x1 && cy > a.y0 && cy < a.y1) return true;
  return false;
}

}  // namespace

// Found words' boxes reach into the lines above and below at ordinary single spacing: only the
// letters whose own box lies mostly inside go, on pages turned every way, and the black box
// stays on the find's own line. The same rule serves the selected-words tool.
TEST(RedactionText, FoundWordsTakeOnlyTheirOwnLetters) {
  TempHome home;
  for (int rotate : {0, 90, 180, 270}) {
    for (bool selected : {false, true}) {
      SCOPED_TRACE("page turned " + std::to_string(rotate) + (selected ? ", selected words" : ", found words"));
      fs::path file = home / ("single" + std::to_string(rotate) + ".pdf");
      write_single_spaced(file, rotate);
      PdfModel m(file.string());
      std::vector<Rect> finds;
      for (const auto& f : vm::editing::find_private(m, {0})) finds.push_back(f.rect);
      ASSERT_EQ(finds.size(), 2u) << "the card and the IBAN";
      EXPECT_GT(finds[0].height(), 14.4) << "boxes taller than the leading, reaching into the next lines";
      std::vector<Letter> before = letters(m, 0);
      std::vector<bool> took;
      if (selected) {
        std::vector<Rect> areas;
        for (const Rect& r : finds) {
          auto found = vm::pdf::text_redaction(m, 0, r);
          ASSERT_TRUE(found.has_value());
          areas.insert(areas.end(), found->begin(), found->end());
        }
        took = vm::pdf::redact_words(m, 0, areas);
      } else {
        took = vm::pdf::black_out(m, 0, finds);
      }
      EXPECT_EQ(took, std::vector<bool>(took.size(), true));
      fs::path saved = home / ("single" + std::to_string(rotate) + "_saved.pdf");
      m.save(saved.string());
      PdfModel reopened(saved.string());
      std::vector<Letter> after = letters(reopened, 0);
      int kept = 0;
      for (const Letter& l : before) {
        bool found = false;
        for (const Letter& a : after)
          if (a.c == l.c && std::fabs(a.x - l.x) < 0.01 && std::fabs(a.y - l.y) < 0.01) found = true;
        if (centre_in(l.box, finds)) EXPECT_FALSE(found) << "letter '" << char(l.c) << "' of a find is still there";
        else if (!found) ADD_FAILURE() << "letter '" << char(l.c) << "' at " << l.x << ", " << l.y << " went";
        else ++kept;
      }
      EXPECT_EQ(kept, 75) << "every letter outside the two finds";
      std::string text = fixtures::run("pdftotext '" + saved.string() + "' - 2>/dev/null");
      for (const char* line : {"Turn the page over for more", "Than the one before it", "Footer of the letter"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
      for (const char* gone : {"4111", "GB82", "5698"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
      EXPECT_NE(text.find("on file"), std::string::npos) << text;
    }
  }
}
