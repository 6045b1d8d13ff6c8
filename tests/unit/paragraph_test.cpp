// Paragraph analysis on pages written here in Helvetica: alignment, line height, letter
// spacing, the joining of wrapped lines, turned lines regrown into one paragraph.
#include <gtest/gtest.h>

#include "font_fixtures.h"
#include "pdf/text_edit.h"

using namespace vm::pdf;

namespace {

std::vector<fixtures::FontDef> helvetica() { return {{"Helvetica", "", "FontFile2", "", "Type1", 32, false}}; }

// Lines of 12 pt Helvetica, each at its own text matrix, baselines `step` apart from y = 700.
std::string lines_at(const std::vector<std::string>& lines, double step = 14.4, double x = 72, const char* extra = "") {
  std::string s = std::string("BT /F1 12 Tf ") + extra + " ";
  double y = 700;
  for (const auto& l : lines) {
    s += "1 0 0 1 " + std::to_string(x) + " " + std::to_string(y) + " Tm (" + l + ") Tj ";
    y -= step;
  }
  return s + "ET";
}

class ParagraphTest : public ::testing::Test {
 protected:
  fixtures::TempHome home;
  std::optional<Paragraph> para(const std::string& content, Point at, int rotate = 0) {
    auto file = home / "p.pdf";
    fixtures::write_font_pdf(file, helvetica(), content, 612, 792, rotate);
    PdfModel m(file.string());
    text_ = read_text(m, 0);
    return block_at(text_, at);
  }
  std::vector<TextBlock> text_;
};

TEST_F(ParagraphTest, AlignmentAndLineHeight) {
  auto heading = para("BT /F1 18 Tf 1 0 0 1 250 700 Tm (A centred title) Tj ET", {300, 87});
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->align, 0);
  EXPECT_DOUBLE_EQ(heading->lineheight, 1.2);
  EXPECT_EQ(heading->text, "A centred title");
  EXPECT_EQ(heading->turn, 0);

  auto justified = para(lines_at({"abcd efgh ijkl mnop qrst", "qrst mnop ijkl efgh abcd", "short"}), {80, 102});
  ASSERT_TRUE(justified);
  EXPECT_EQ(justified->align, 3);
  EXPECT_NEAR(justified->lineheight, 1.2, 0.01);
  EXPECT_EQ(justified->spans.size(), 3u);

}

TEST_F(ParagraphTest, JoiningWrappedLines) {
  struct Case {
    std::vector<std::string> lines;
    std::string text;
  } cases[] = {
      {{"a line that ends with a hyphen exam-", "ple of the joining rule"}, "a line that ends with a hyphen example of the joining rule"},
      {{"a line that ends with a hyphen exam-", "Ple of the joining rule"}, "a line that ends with a hyphen exam- Ple of the joining rule"},
      {{"a long line of sixty characters, give or take a few of them.", "only twenty of them.",
        "and again a long line of sixty characters, give or take some."},
       "a long line of sixty characters, give or take a few of them. only twenty of them.\nand again a long line of sixty characters, give or take some."},
      {{"these are the items of a numbered list:", "1. the first item of the list", "12) the second item of the list",
        "a) the third item of the list", "2026 was the year of this very line"},
       "these are the items of a numbered list:\n1. the first item of the list\n12) the second item of the list\na) the third item of the list 2026 was the year of this very line"},
      {{"a line of text followed by a list of", "- bullets that keep their own line"}, "a line of text followed by a list of\n- bullets that keep their own line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_lines(c.lines), c.text);
  }
  EXPECT_TRUE(starts_numbered_item("1. x"));
  EXPECT_TRUE(starts_numbered_item("123) x"));
  EXPECT_FALSE(starts_numbered_item("1234. x"));
  EXPECT_FALSE(starts_numbered_item("2026 was"));
  EXPECT_FALSE(starts_numbered_item("1.5 litres"));
  EXPECT_FALSE(starts_numbered_item("ab) x"));
}

TEST_F(ParagraphTest, LetterSpacing) {
  auto tight = para(lines_at({"A heading set tight"}, 14.4, 72, "-0.72 Tc"), {80, 88});
  ASSERT_TRUE(tight);
  EXPECT_NEAR(tight->tracking, -0.06, 0.002);
  auto few = para(lines_at({"Tab"}, 14.4, 72, "2 Tc"), {75, 88});
  ASSERT_TRUE(few);
  EXPECT_EQ(few->tracking, 0);
  auto plain = para(lines_at({"Plain words here"}), {80, 88});
  EXPECT_EQ(plain->tracking, 0);
}

TEST_F(ParagraphTest, PointBetweenBlocksAndSpans) {
  auto p = para(lines_at({"Only line"}), {300, 400});
  EXPECT_FALSE(p);
  EXPECT_FALSE(span_at(text_, {300, 400}));
  auto s = span_at(text_, {80, 88});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->span.text, "Only line");
  EXPECT_DOUBLE_EQ(s->span.size, 12);
  EXPECT_EQ(s->span.font, "Helvetica");
}

TEST_F(ParagraphTest, UpwardLinesRegrowIntoOneParagraph) {
  // Each line its own text object, written upwards; the page stored sideways.
  std::string content;
  for (int k = 0; k < 3; ++k)
    content += "BT /F1 12 Tf 0 1 -1 0 " + std::to_string(100 + 14.4 * k) + " 200 Tm (upward line number " +
               std::to_string(k + 1) + ") Tj ET\n";
  auto p = para(content, {95, 792 - 250});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->turn, 90);
  EXPECT_EQ(p->text, "upward line number 1 upward line number 2 upward line number 3");
  EXPECT_EQ(p->tracking, 0);
  EXPECT_NEAR(p->lineheight, 1.2, 0.01);
  auto far = para(content + "BT /F1 12 Tf 0 1 -1 0 300 200 Tm (far away) Tj ET", {95, 792 - 250});
  EXPECT_EQ(far->text, "upward line number 1 upward line number 2 upward line number 3");
}

TEST(TurnOf, RoundsToQuarters) {
  EXPECT_EQ(turn_of(1, 0), 0);
  EXPECT_EQ(turn_of(0, -1), 90);
  EXPECT_EQ(turn_of(-1, 0), 180);
  EXPECT_EQ(turn_of(0, 1), 270);
  EXPECT_EQ(turn_of(1, -1), 0);  // 45 degrees: half way, to the even quarter
  EXPECT_EQ(turn_of(-1, -1), 180);  // 135 degrees
  EXPECT_EQ(turn_of(0, 0), 0);
}

}  // namespace

// The census after an erase notes the glyphs alone. It must count every letter the extraction
// counts, at the same key and as often, or a retype would be refused for nothing, and a letter
// taken from a neighbour would hide behind a miscount. It may count a few more: glyphs the
// extraction leaves out (a display title of microtype.pdf drawn with a huge font box). Real
// documents of several makers, a few pages each, with ligatures mapped to several letters,
// plus a turned page of our own.
TEST_F(ParagraphTest, LetterCensusMatchesTheExtraction) {
  std::vector<std::string> files = {"/usr/share/doc/r-doc-pdf/manual/R-intro.pdf",
                                    "/usr/share/doc/r-doc-pdf/manual/refman.pdf",
                                    "/usr/share/doc/texlive-doc/latex/microtype/microtype.pdf",
                                    "/usr/share/doc/texlive-doc/latex/seminar/seminar-doc.pdf",
                                    "/usr/share/doc/texlive-doc/bibtex/base/btxdoc.pdf"};
  int checked = 0;
  for (const auto& f : files) {
    if (!std::filesystem::exists(f)) continue;
    PdfModel m(f);
    for (int i = 0; i < std::min(m.page_count(), 12); ++i) {
      auto want = extracted_letters(read_text(m, i));
      auto got = page_letters(m, i);
      std::vector<std::tuple<int, long, long>> missing, extra;
      std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
      std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
      auto show = [](const auto& v) {
        std::string s;
        for (size_t k = 0; k < v.size() && k < 5; ++k)
          s += " " + std::to_string(std::get<0>(v[k])) + "@" + std::to_string(std::get<1>(v[k])) + "," +
               std::to_string(std::get<2>(v[k]));
        return s;
      };
      EXPECT_TRUE(missing.empty() && extra.size() * 100 <= want.size())
          << f << " page " << i << ": " << missing.size() << " missing" << show(missing) << "; " << extra.size()
          << " extra" << show(extra) << " (of " << want.size() << ")";
      ++checked;
    }
  }
  auto file = home / "turned.pdf";
  fixtures::write_font_pdf(file, helvetica(), lines_at({"Turned lines of", "our own making"}), 612, 792, 90);
  PdfModel m(file.string());
  EXPECT_EQ(page_letters(m, 0), extracted_letters(read_text(m, 0)));
  EXPECT_EQ(page_letters(m, 0).size(), 25u);
  if (!checked) GTEST_SKIP() << "no real documents installed";
}
