// SPDX-License-Identifier: AGPL-3.0-or-later
// The translated PDF: the blocks read from the AI's text, the names, the picture places, the
// body, and the PDF itself read back by poppler's tools. Renders of several scripts are kept in
// the test output (VELMORANT_TEST_OUT) to be looked at.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "ai/prompts.h"
#include "ai/translated_pdf.h"
#include "base/text.h"
#include "fixtures.h"
#include "frame/bridge.h"
#include "frame/window.h"

namespace {

namespace fs = std::filesystem;
namespace tp = vm::ai::translated_pdf;
using fixtures::run;
using fixtures::TempHome;
using nlohmann::json;

// Checks the translated PDF from its parts to the finished file: first the blocks, names, picture
// places and HTML body as exact values, then saved PDFs read back by outside programs, and last
// the same work through the bridge's translate_save_pdf call. The file tests need poppler's tools,
// mutool and qpdf on the machine, and write either to a temporary home or to a folder that is
// kept. kinds() turns a list of blocks into a line such as "h2 list table", so a case can state
// the shape of a text without its content.
std::string kinds(const std::vector<tp::Block>& bs) {
  std::string out;
  for (const auto& b : bs) {
    out += out.empty() ? "" : " ";
    out += b.kind == "heading" ? "h" + std::to_string(b.level) : b.kind;
  }
  return out;
}

TEST(TranslatedPdfBlocks, LinesBecomeTheRightBlocks) {
  struct Case {
    const char* text;
    const char* kinds;
  } cases[] = {
      {"# Word", "h1"},
      {"### Word", "h2"},
      {"#word", "lines"},
      {"####### seven", "lines"},
      {"one\n###\ntwo", "lines lines"},       // hashes alone end the paragraph, give nothing
      {"one\n\ntwo", "lines lines"},
      {"a | b | c\nd | e | f\ng | h", "table"},  // 3, 3, 2: two of three rows share a count
      {"a | b | c\nd | e\nf", "lines lines"},   // 3, 2, 1 (the last is no table line)
      {"a | b | c\nd | e\n| f | g | h | i |\nx", "lines lines"},
      {"a | b", "lines"},                       // one row is no table
      {"| a | b |\n|---|:--:|\n| c | d |", "table"},
      {"- one\n* two\n\u2022 three\n\u2013 four", "list"},
      {"Intro\n- one\nafter", "lines list lines"},
      {"Text\n\n12", "lines"},
      {"Text\n\n12345", "lines lines"},
      {"Text\n\nPage 12", "lines lines"},
      {"**Bold** and __this__", "lines"},
  };
  // The text itself is the failure message, as the cases have no names. Note the last line of a
  // page: "12" is dropped as a page number, while "12345" and "Page 12" stay as text.
  for (const auto& c : cases) EXPECT_EQ(kinds(tp::blocks(c.text)), c.kinds) << c.text;

  // Line ends of two characters, outer bars and the row of dashes must all vanish, leaving just
  // the cells.
  auto t = tp::blocks("| a | b |\r\n|---|---|\r\n| c | d |");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].rows, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}}));
  // Rows of 3, 2 and 4 cells share no count, so this is no table and the lines stay as text. The
  // last one still loses its outer bars.
  auto lines = tp::blocks("a | b | c\nd | e\n| f | g | h | i |");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].lines, (std::vector<std::string>{"a | b | c", "d | e", "f | g | h | i"}));
  // The marks for bold are removed, and each run of blanks or tabs becomes one space.
  auto bold = tp::blocks("  **Bold**   and\t__this__  ");
  EXPECT_EQ(bold[0].lines, std::vector<std::string>{"Bold and this"});
  auto h = tp::blocks("#   Big   title ");
  EXPECT_EQ(h[0].text, "Big title");
  EXPECT_TRUE(tp::blocks("Text\n\n12").back().lines == std::vector<std::string>{"Text"});
}

TEST(TranslatedPdfBlocks, LongLinesStandAloneShortOnesStayTogether) {
  // Long enough to be taken for a paragraph of its own, while the two short lines before it stay
  // together like an address. The short line after it starts a new block.
  std::string long_line(85, 'x');
  auto b = tp::blocks("1 May 2026\nTo: Ann\n" + long_line + "\n" + long_line + "\nBye");
  ASSERT_EQ(kinds(b), "lines lines lines lines");
  EXPECT_EQ(b[0].lines, (std::vector<std::string>{"1 May 2026", "To: Ann"}));
  EXPECT_EQ(b[1].lines, std::vector<std::string>{long_line});
  EXPECT_EQ(b[3].lines, std::vector<std::string>{"Bye"});
}

TEST(TranslatedPdfBlocks, RightToLeftByTheFirstLetter) {
  // Digits and blanks are passed over until a letter decides. In the third case below that letter
  // is Latin, so the Arabic after it changes nothing, and a text without letters counts as left to
  // right.
  EXPECT_TRUE(tp::is_rtl("12 \u0645\u0631\u062d\u0628\u0627"));
  EXPECT_TRUE(tp::is_rtl("\u05e9\u05dc\u05d5\u05dd"));
  EXPECT_FALSE(tp::is_rtl("Hello \u0645\u0631\u062d\u0628\u0627"));
  EXPECT_FALSE(tp::is_rtl("123 !"));
  EXPECT_FALSE(tp::is_rtl(""));
  auto b = tp::blocks("\u0645\u0631\u062d\u0628\u0627 \u0628\u0643\u0645\n\n\u0623 | \u0628 | \u062c\n\u062f | \u0647 | \u0648");
  ASSERT_EQ(kinds(b), "lines table");
  EXPECT_TRUE(b[0].rtl);
  EXPECT_TRUE(b[1].rtl);
  // The cell texts stay in their own order in the block; the turning round of columns happens only
  // when the HTML is written.
  std::string body = tp::html({{0, "\u0645\u0631\u062d\u0628\u0627\n\n\u0623 | \u0628 | \u062c\n\u062f | \u0647 | \u0648"}});
  EXPECT_NE(body.find("<p dir=\"rtl\">\u0645\u0631\u062d\u0628\u0627</p>"), std::string::npos) << body;
  // Columns reversed: the first cell ends the row.
  EXPECT_NE(body.find("<tr><td dir=\"rtl\">\u062c</td><td dir=\"rtl\">\u0628</td><td dir=\"rtl\">\u0623</td></tr>"),
            std::string::npos)
      << body;
}

TEST(TranslatedPdfNames, TitleFileNameAndFooter) {
  // Both the extension and the "_edited" ending go before the language is added.
  EXPECT_EQ(tp::file_name("Letter_edited.pdf", "French"), "Letter - French.pdf");
  EXPECT_EQ(tp::footer("Letter_edited.pdf", "French"), "Letter - French \u00b7 translated by AI");
  EXPECT_EQ(tp::title("  "), "Document");
  // Only the last ending is taken off, so the dot inside the name stays. In the next case
  // "backup-copy" isn't taken for an extension and the whole name is kept.
  EXPECT_EQ(tp::title("report.final.docx"), "report.final");
  EXPECT_EQ(tp::title("notes.backup-copy"), "notes.backup-copy");
  // Each character that a file name can't hold everywhere becomes one hyphen: the question mark
  // and the bracket after it give two.
  EXPECT_EQ(tp::file_name("a:b?<c>.pdf", "French"), "a-b--c- - French.pdf");
  // Dots and blanks are cut from the two ends of the finished name only, so the dot after "report"
  // and the double blank in the middle remain.
  EXPECT_EQ(tp::file_name(". report.", " French ."), "report. -  French.pdf");
  std::string name = tp::file_name(std::string(200, 'n') + ".pdf", "French");
  // The name is cut to 150 characters before the extension is added, so a title this long leaves
  // no room for the language.
  EXPECT_EQ(name, std::string(150, 'n') + ".pdf");
  EXPECT_EQ(tp::file_name(std::string(160, 'n') + "\u00e9.pdf", "French").size(), 150 + 4u);
}

TEST(TranslatedPdfPictures, PlacesSizesAndSides) {
  using vm::pdf::Rect;
  // A wide picture is scaled down to the content width and centred.
  auto wide = tp::picture_places(612, 792, 100, {Rect{6, 300, 606, 500}});
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].width, 459);
  EXPECT_EQ(wide[0].height, 153);
  EXPECT_EQ(wide[0].align, "center");
  EXPECT_EQ(wide[0].where, "end");
  // A logo at the top left, above every word.
  auto logo = tp::picture_places(612, 792, 140, {Rect{40, 30, 140, 130}, Rect{400, 300, 500, 400}});
  ASSERT_EQ(logo.size(), 2u);
  EXPECT_EQ(logo[0].where, "top");
  EXPECT_EQ(logo[0].align, "left");
  EXPECT_EQ(logo[1].where, "end");
  EXPECT_EQ(logo[1].align, "right");
  // Without words everything goes first; rules, dots and scans are left out.
  auto none = tp::picture_places(612, 792, std::nullopt,
                                 {Rect{0, 0, 612, 792}, Rect{50, 50, 550, 55}, Rect{50, 60, 60, 70}, Rect{256, 400, 356, 480}});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].where, "top");
  EXPECT_EQ(none[0].align, "center");
  // Nine pictures bring eight, in reading order.
  std::vector<Rect> nine;
  // A grid of three by three, added from the last to the first, so the right order below can come
  // only from sorting. Columns start at 50, 200 and 350, rows at 100, 250 and 400.
  for (int k = 8; k >= 0; --k) nine.push_back(Rect{50.0 + (k % 3) * 150, 100.0 + (k / 3) * 150, 150.0 + (k % 3) * 150, 200.0 + (k / 3) * 150});
  auto eight = tp::picture_places(612, 792, 90, nine);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight[0].rect.x0, 50);
  EXPECT_EQ(eight[1].rect.x0, 200);
  EXPECT_EQ(eight[3].rect.y0, 250);
}

TEST(TranslatedPdfBody, MarkersBlocksAndPictureRows) {
  tp::PicturePlace a, b, c;
  a.rect = {40, 30, 140, 80};
  a.where = "top", a.align = "left", a.width = 100, a.height = 50, a.src = "p1-1.png";
  // Copies the place and size of the first picture; only what differs is set after it.
  b = a;
  b.rect = {450, 40, 550, 90};
  b.align = "right", b.src = "p1-2.png";
  c = a;
  c.rect = {100, 600, 300, 700};
  c.where = "end", c.align = "center", c.width = 200, c.height = 100.25, c.src = "p1-3.png";
  // The pages are given out of order and must come out by number. Page index 3 holds only blanks
  // and gives nothing, not even its "Page 4" marker.
  std::string body = tp::html({{3, "  "}, {1, "# T\u00eftre \"x\" & <y>\n- a\n- b\n\na | b | c\nd | e\nf | g | h\n\n"
                                              "[The translation of this page was cut short - it is too long for one answer.]"},
                               {0, "\u0645\u0631\u062d\u0628\u0627\n- \u0623\n- \u0628"}},
                              {{1, {a, b, c}}});
  // The rules to keep when the HTML changes: a right-to-left list is written as paragraphs with a
  // bullet, since its direction is set on each one; pictures on top share one table row of three
  // cells, left, centre and right, with the unused one left empty; a short table row is filled up
  // with empty cells; and 100.25 is written with one decimal, as 100.2.
  std::string expected =
      "<p class=\"pg first\">Page 1</p>\n"
      "<p dir=\"rtl\">\u0645\u0631\u062d\u0628\u0627</p>\n"
      "<p class=\"li\" dir=\"rtl\">\u2022 \u0623</p>\n"
      "<p class=\"li\" dir=\"rtl\">\u2022 \u0628</p>\n"
      "<p class=\"pg\">Page 2</p>\n"
      "<table class=\"pics\"><tr><td style=\"text-align: left\"><img src=\"p1-1.png\" style=\"width: 100pt; height: 50pt\"/></td>"
      "<td style=\"text-align: center\"></td>"
      "<td style=\"text-align: right\"><img src=\"p1-2.png\" style=\"width: 100pt; height: 50pt\"/></td></tr></table>\n"
      "<h2>T\u00eftre &quot;x&quot; &amp; &lt;y&gt;</h2>\n"
      "<ul><li>a</li><li>b</li></ul>\n"
      "<table><tr><td>a</td><td>b</td><td>c</td></tr><tr><td>d</td><td>e</td><td></td></tr>"
      "<tr><td>f</td><td>g</td><td>h</td></tr></table>\n"
      "<p class=\"note\">[The translation of this page was cut short - it is too long for one answer.]</p>\n"
      "<p class=\"pic\" style=\"text-align: center\"><img src=\"p1-3.png\" style=\"width: 200pt; height: 100.2pt\"/></p>";
  EXPECT_EQ(body, expected);
}

// ---- the PDF read back ----

fs::path out_dir() {
  const char* env = std::getenv("VELMORANT_TEST_OUT");
  fs::path dir = fs::path(env && *env ? env : "/tmp/velmorant-test-output") / "translated-pdf";
  fs::create_directories(dir);
  return dir;
}

// Quotes a path for the shell, since names such as "Chinese (Simplified).pdf" hold blanks and
// brackets that it would act on. The path itself must not hold a single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Every font line of pdffonts says "yes" in the emb and sub columns.
void expect_embedded(const fs::path& pdf) {
  std::string fonts = run("pdffonts " + q(pdf) + " 2>&1");
  std::istringstream lines(fonts);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    // The first two lines are the column names and the row of dashes under them.
    if (++n <= 2) continue;
    // Keeps the subtraction below from going under zero on a short line, and shows the whole
    // output should the tool have printed an error instead.
    ASSERT_GE(line.size(), 60u) << fonts;
    // name, type, encoding, then "emb sub uni"
    std::istringstream words(line.substr(line.size() - 22));
    std::string emb, sub;
    words >> emb >> sub;
    EXPECT_EQ(emb, "yes") << line;
    EXPECT_EQ(sub, "yes") << line;
  }
  // Without this, a file with no fonts listed would pass, as the loop would have checked nothing.
  EXPECT_GT(n, 2) << fonts;
}

TEST(TranslatedPdfFile, ReadsBackWithItsTextFontsAndMetadata) {
  TempHome home;
  fs::path out = home / "Letter - French.pdf";
  // The keys are page indexes with a gap between them: the markers must say "Page 1" and "Page 5",
  // while the footer counts the sheets of this file, "1 of 2" and "2 of 2".
  std::map<int, std::string> pages = {
      {0, "# Titre\nBonjour un.\n- premier\n- second\n\nNom | Montant\nLoyer | 500\nEau | 20\n\n12"},
      {4, "## Suite\nLe texte continue.\n\n\u4f60\u597d\uff0c\u7528\u6237\u5e94\u8be5\u5b89\u88c5\u4f01\u4e1a\u7248\u3002"},
  };
  EXPECT_EQ(tp::make_pdf(out.string(), "Letter_edited.pdf", "French", pages), out.string());
  std::string info = run("pdfinfo " + q(out));
  EXPECT_NE(info.find("Title:           Letter - French"), std::string::npos) << info;
  EXPECT_NE(info.find("Subject:         Translated into French"), std::string::npos) << info;
  EXPECT_NE(info.find("Creator:         Velmorant"), std::string::npos) << info;
  EXPECT_NE(info.find("Producer:        Velmorant"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_NE(info.find("595 x 842 pts (A4)"), std::string::npos) << info;
  expect_embedded(out);
  std::string text = run("pdftotext -enc UTF-8 " + q(out) + " -");
  for (const char* s : {"Page 1", "Titre", "Bonjour un.", "premier", "second", "Loyer", "500", "Page 5", "Suite",
                        "Letter - French \u00b7 translated by AI", "1 of 2", "2 of 2",
                        "\u4f60\u597d\uff0c\u7528\u6237\u5e94\u8be5\u5b89\u88c5\u4f01\u4e1a\u7248\u3002"})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  // Looked for as a line of its own: the "12" that ended the first page is a page number and must
  // not come back.
  EXPECT_EQ(text.find("\n12\n"), std::string::npos) << text;
  // Blanks alone are nothing to print. The call must throw, and it must leave no empty file
  // behind.
  EXPECT_THROW(tp::make_pdf((home / "none.pdf").string(), "x.pdf", "French", {{0, " \n "}}), std::exception);
  EXPECT_FALSE(fs::exists(home / "none.pdf"));
}

TEST(TranslatedPdfFile, ChineseJapaneseAndKoreanComeBackExactly) {
  vm::ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");  // the languages' codes
  TempHome home;
  struct Case {
    const char* language;
    const char* text;
  } cases[] = {
      {"Chinese (Simplified)", "\u7528\u6237\u5e94\u8be5\u5b89\u88c5\u4f01\u4e1a\u7248\u8f6f\u4ef6\u3002\u8fd9\u662f\u5ba2\u6237\u7684\u8d26\u6237\u3002"},
      {"Chinese (Traditional)", "\u7528\u6236\u61c9\u8a72\u5b89\u88dd\u4f01\u696d\u7248\u8edf\u9ad4\u3002"},
      {"Japanese", "\u3053\u308c\u306f\u65e5\u672c\u8a9e\u306e\u624b\u7d19\u3067\u3059\u3002\u30ab\u30bf\u30ab\u30ca\u3082\u3002"},
      {"Korean", "\uc548\ub155\ud558\uc138\uc694. \uc774\uac83\uc740 \ud55c\uad6d\uc5b4 \ud3b8\uc9c0\uc785\ub2c8\ub2e4."},
  };
  for (const auto& c : cases) {
    fs::path out = home / (std::string(c.language) + ".pdf");
    tp::make_pdf(out.string(), "Letter.pdf", c.language, {{0, std::string("# ") + c.text + "\n" + c.text}});
    expect_embedded(out);
    std::string text = run("pdftotext -enc UTF-8 " + q(out) + " -");
    // Blanks are taken out of both sides before comparing, because a reader of the PDF may put
    // them between wide characters, and the Korean text has some of its own.
    std::string squashed;
    for (char ch : text)
      if (ch != ' ') squashed += ch;
    std::string want;
    for (const char* p = c.text; *p; ++p)
      if (*p != ' ') want += *p;
    EXPECT_NE(squashed.find(want), std::string::npos) << c.language << "\n" << text;
    // The face is cut to the letters used: far from MuPDF's whole CJK font.
    EXPECT_LT(fs::file_size(out), 400000u) << c.language;
    // MuPDF reads the ids it wrote as CIDs: a face renumbered by the subset draws nothing there.
    std::string drawn = run("mutool draw -q -r 20 -o /dev/null -F png " + q(out) + " 2>&1");
    EXPECT_EQ(drawn.find("FT_Load_Glyph"), std::string::npos) << c.language << "\n" << drawn;
  }
}

// A page of pictures: a logo above the words, two pictures after them side by side, a scan.
void write_picture_pdf(const fs::path& file) {
  // Makes an uncompressed RGB image of squares 8 pixels wide, white and coloured in turn, so a
  // lost or swapped picture is easy to spot in the kept renders. The length is width x height x 3,
  // such as 4,500 bytes for the logo.
  auto image = [](int w, int h, int r, int g, int b) {
    std::string px;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        bool stripe = ((x / 8) + (y / 8)) % 2;
        px += static_cast<char>(stripe ? r : 255);
        px += static_cast<char>(stripe ? g : 255);
        px += static_cast<char>(stripe ? b : 255);
      }
    return "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
           " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " + std::to_string(px.size()) + " >>\nstream\n" + px +
           "\nendstream";
  };
  // PDF measures from the bottom of the page, 842 points high. The logo reaches from 762 to 822,
  // so it is 20 to 80 from the top, above the words at 700. The tops of the other two are 322
  // (left) and 312 (right) from the top, which decides their order in the test.
  std::string content =
      "q 595 0 0 842 0 0 cm /Scan Do Q "
      "q 100 0 0 60 56 762 cm /Logo Do Q "
      "BT /F1 14 Tf 56 700 Td (Dear customer, here is your letter.) Tj ET "
      "q 200 0 0 120 56 400 cm /Left Do Q q 200 0 0 120 339 410 cm /Right Do Q";
  // An object's number is its place in this list, counted from 1. The references such as "6 0 R"
  // for the logo rely on it, so a new object belongs at the end or the numbers must change with
  // it.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> /XObject << /Logo 6 0 R "
      "/Left 7 0 R /Right 8 0 R /Scan 9 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      image(50, 30, 200, 30, 30),
      image(40, 24, 30, 120, 200),
      image(40, 24, 30, 160, 60),
      image(8, 8, 250, 250, 250),
  };
  fixtures::write_objects(file, objects);
}

TEST(TranslatedPdfFile, PicturesComeAlongAndScansStayBehind) {
  TempHome home;
  fs::path src = home / "pics.pdf";
  write_picture_pdf(src);
  vm::pdf::PdfModel m(src.string());
  auto pics = tp::page_pictures(m, 0);
  // Four images are drawn on the page. The one that covers it whole is the scan and is left out.
  ASSERT_EQ(pics.size(), 3u);
  EXPECT_EQ(pics[0].where, "top");
  EXPECT_EQ(pics[0].align, "left");
  EXPECT_EQ(pics[0].src, "p0-1.png");
  // The right one stands a little higher: it comes first.
  EXPECT_EQ(pics[1].where, "end");
  EXPECT_EQ(pics[1].align, "right");
  EXPECT_EQ(pics[1].src, "p0-2.png");
  EXPECT_EQ(pics[2].align, "left");
  EXPECT_EQ(pics[0].png.substr(1, 3), "PNG");
  // 200 dots per inch: 100 points are 278 pixels.
  auto png_width = [](const std::string& png) {
    const auto* b = reinterpret_cast<const unsigned char*>(png.data());
    return png.size() > 24 ? (b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19] : 0;
  };
  EXPECT_NEAR(png_width(pics[0].png), 278, 1);
  fs::path out = out_dir() / "table-and-pictures.pdf";
  tp::make_pdf(out.string(), "pics.pdf", "French",
               {{0, "# Lettre\nCher client, voici votre lettre.\n\nArticle | Prix | Quantit\u00e9\nPommes | 3,00 \u20ac | 2\n"
                    "Poires | 4,50 \u20ac | 1\n\n- Merci\n- \u00c0 bient\u00f4t"}},
               {{0, pics}});
  int images = 0;
  std::string list = run("pdfimages -list " + q(out));
  // Each row of the list starts with the page number in a column four wide, so this counts the
  // images on page 1. The line feed in front keeps out the heading.
  for (size_t at = 0; (at = list.find("\n   1 ", at)) != std::string::npos; ++at) ++images;
  EXPECT_EQ(images, 3) << list;
  // The same page is drawn by two independent programs, as a fault may show in only one of them.
  run("pdftoppm -r 60 -png -singlefile " + q(out) + " " + q(out_dir() / "table-and-pictures-poppler"));
  run("mutool draw -q -r 60 -o " + q(out_dir() / "table-and-pictures-mupdf.png") + " " + q(out));
  EXPECT_TRUE(fs::exists(out_dir() / "table-and-pictures-poppler.png"));
}

TEST(TranslatedPdfFile, EveryScriptRenders) {
  vm::ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
  struct Case {
    const char* language;
    const char* text;
  } cases[] = {
      {"French", "# Lettre de la banque\nMadame, Monsieur,\nNous vous \u00e9crivons au sujet de votre compte.\n- Solde : 1 250,00 \u20ac\n- \u00c9ch\u00e9ance : 5 juin"},
      {"Arabic", "# \u0631\u0633\u0627\u0644\u0629 \u0645\u0646 \u0627\u0644\u0628\u0646\u0643\n\u0639\u0632\u064a\u0632\u064a \u0627\u0644\u0639\u0645\u064a\u0644\u060c \u0646\u0643\u062a\u0628 \u0625\u0644\u064a\u0643 \u0628\u0634\u0623\u0646 \u062d\u0633\u0627\u0628\u0643.\n- \u0627\u0644\u0631\u0635\u064a\u062f: 1250\n- \u0627\u0644\u0645\u0648\u0639\u062f: 5 \u064a\u0648\u0646\u064a\u0648\n\n\u0627\u0644\u0628\u0646\u062f | \u0627\u0644\u0645\u0628\u0644\u063a\n\u0627\u0644\u0625\u064a\u062c\u0627\u0631 | 500\n\u0627\u0644\u0645\u0627\u0621 | 20"},
      {"Hindi", "# \u092c\u0948\u0902\u0915 \u0915\u093e \u092a\u0924\u094d\u0930\n\u092a\u094d\u0930\u093f\u092f \u0917\u094d\u0930\u093e\u0939\u0915, \u0939\u092e \u0906\u092a\u0915\u0947 \u0916\u093e\u0924\u0947 \u0915\u0947 \u092c\u093e\u0930\u0947 \u092e\u0947\u0902 \u0932\u093f\u0916 \u0930\u0939\u0947 \u0939\u0948\u0902\u0964\n- \u0936\u0947\u0937 \u0930\u093e\u0936\u093f: 1250"},
      {"Chinese (Simplified)", "# \u94f6\u884c\u6765\u4fe1\n\u5c0a\u656c\u7684\u5ba2\u6237\uff0c\u6211\u4eec\u5c31\u60a8\u7684\u8d26\u6237\u81f4\u4fe1\u3002\u7528\u6237\u5e94\u8be5\u5b89\u88c5\u4f01\u4e1a\u7248\u3002\n- \u4f59\u989d\uff1a1250"},
      {"Korean", "# \uc740\ud589 \ud3b8\uc9c0\n\uace0\uac1d\ub2d8\uaed8, \uadc0\ud558\uc758 \uacc4\uc88c\uc5d0 \ub300\ud574 \uc54c\ub824 \ub4dc\ub9bd\ub2c8\ub2e4.\n- \uc794\uc561: 1250"},
      {"Amharic", "# \u12e8\u1263\u1295\u12ad \u12f0\u1265\u12f3\u1264\n\u12cd\u12f5 \u12f0\u1295\u1260\u129b\u1295\u1363 \u1235\u1208 \u1218\u1208\u12eb\u12ce \u12a5\u1295\u133d\u134b\u1208\u1295\u1362\n- \u1240\u122a \u1202\u1233\u1265: 1250"},
  };
  for (const auto& c : cases) {
    fs::path out = out_dir() / (std::string(c.language) + ".pdf");
    tp::make_pdf(out.string(), "Bank letter.pdf", c.language, {{0, c.text}});
    expect_embedded(out);
    // The fonts hold the letters written: one Latin font whole is larger than this.
    bool cjk = std::string(c.language).find("Chinese") != std::string::npos || std::string(c.language) == "Korean";
    if (!cjk) EXPECT_LT(fs::file_size(out), 40000u) << c.language;
    std::string stem = (out_dir() / c.language).string();
    run("pdftoppm -r 60 -png -singlefile " + q(out) + " " + q(stem + "-poppler"));
    run("mutool draw -q -r 60 -o " + q(stem + "-mupdf.png") + " " + q(out));
    // The test can only tell that the page was drawn; whether the letters look right is for a
    // person to judge from the kept pictures.
    EXPECT_TRUE(fs::exists(stem + "-poppler.png")) << c.language;
  }
}

// Puts letters and marks that come back apart together again. In Bengali, U+09C7 and U+09BE around
// a consonant's sound become U+09CB, the form in which the test's words are written. Should ICU
// report a failure, the text is returned as it was.
std::string nfc(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString out = n->normalize(icu::UnicodeString::fromUTF8(s), status);
  std::string back;
  return U_FAILURE(status) ? s : out.toUTF8String(back);
}

TEST(TranslatedPdfFile, ShapedWordsReadBackAsTheirLetters) {
  vm::ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
  TempHome home;
  // Conjuncts, vowel signs drawn before or around their consonant, joined Arabic letters and
  // Latin ligatures: each must come back as the letters that were written.
  struct Case {
    const char* language;
    const char* text;
    bool mupdf_words = true;  // MuPDF's own reading puts blanks after Tamil's pulli
  } cases[] = {
      {"Hindi", "\u092a\u0930\u0940\u0915\u094d\u0937\u0923 \u092a\u0924\u094d\u0930 \u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e \u0915\u093f\u0924\u093e\u092c \u0927\u0930\u094d\u092e"},
      {"Bengali", "\u0995\u09cb\u09a8 \u09ac\u09be\u0982\u09b2\u09be \u09aa\u09b0\u09c0\u0995\u09cd\u09b7\u09be \u09ae\u09c7\u09af\u09bc\u09c7 \u09a8\u09bf\u09af\u09bc\u09ae"},
      // a reph over a vowel sign drawn after its consonant, and over one drawn before it
      {"Bengali", "\u0995\u09b0\u09cd\u09ae\u09c0 \u09b8\u09c2\u09b0\u09cd\u09af\u09c7\u09b0 \u09a7\u09b0\u09cd\u09ae\u09c0\u09af\u09bc \u09aa\u09c2\u09b0\u09cd\u09ac\u09c7"},
      {"Tamil", "\u0bb5\u0ba3\u0b95\u0bcd\u0b95\u0bae\u0bcd \u0ba4\u0bc6\u0bb0\u0bbf\u0baf\u0bc1\u0bae\u0bcd \u0b95\u0bc8\u0baf\u0bc6\u0bb4\u0bc1\u0ba4\u0bcd\u0ba4\u0bc1 \u0b95\u0bcb\u0baa\u0bcd\u0baa\u0bc1", false},
      // pullis after split vowels and in a row
      {"Tamil", "\u0b9a\u0bca\u0bb2\u0bcd \u0baa\u0bca\u0ba9\u0bcd \u0b95\u0bcb\u0bb2\u0bcd \u0ba4\u0bca\u0b9f\u0bb0\u0bcd\u0ba8\u0bcd\u0ba4\u0bc1", false},
      {"Arabic", "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 \u0634\u0643\u0631\u0627 \u0635\u062f\u064a\u0642\u064a"},
      // lam-alef, alone, inside words and with a hamza
      {"Arabic", "\u0627\u0644\u0633\u0644\u0627\u0645 \u0644\u0627 \u0627\u0644\u0623\u0633\u0628\u0648\u0639 \u0633\u0644\u0627\u062d"},
      {"French", "D\u00e9finition officielle des fl\u00e9chettes affluentes et du souffle"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Bengali, Tamil and Arabic each have two cases, so the number keeps a later file from taking
    // the place of an earlier one.
    fs::path out = home / (std::string(c.language) + std::to_string(++n) + ".pdf");
    tp::make_pdf(out.string(), "Simplified.pdf", c.language, {{0, std::string("# ") + c.text + "\n" + c.text}});
    // A vowel sign drawn on both sides of its consonant comes back in its decomposed letters.
    std::string text = nfc(run("pdftotext -enc UTF-8 " + q(out) + " -"));
    std::istringstream words(c.text);
    for (std::string w; words >> w;) {
      size_t first = text.find(w);
      EXPECT_NE(first, std::string::npos) << c.language << ": " << w << "\n" << text;
      // the heading and the line
      if (first != std::string::npos) {
        // The text was written twice, so each word must be found a second time after the first.
        // Finding it just once would mean that either the bold heading or the plain line doesn't
        // read back.
        EXPECT_NE(text.find(w, first + 1), std::string::npos) << c.language << ": " << w;
      }
    }
    // The document's name stands in the footer and holds "fi", so the Latin ligature is tested in
    // every language, not only in the French case.
    EXPECT_NE(text.find("Simplified - " + std::string(c.language)), std::string::npos) << text;
    for (char32_t ch : vm::utf32(text)) {
      // These ranges are Unicode's ready-shaped forms: Latin ligatures such as U+FB01, and Arabic
      // letters as drawn at the start, middle or end of a word. A PDF that gave them back would
      // look right but couldn't be searched for the letters typed.
      bool shaped = (ch >= 0xFB00 && ch <= 0xFB06) || (ch >= 0xFE70 && ch <= 0xFEFF) || (ch >= 0xFB50 && ch <= 0xFDFF);
      EXPECT_FALSE(shaped || ch == 0xFFFD) << c.language << ": U+" << std::hex << static_cast<int>(ch) << "\n" << text;
    }
    // MuPDF reads it the same way and still draws every glyph.
    std::string mu = nfc(run("mutool draw -q -F txt -o - " + q(out) + " 2>/dev/null"));
    EXPECT_EQ(mu.find("\ufffd"), std::string::npos) << c.language << "\n" << mu;
    // For Tamil the stream is empty and the loop below doesn't run, so MuPDF's words aren't
    // compared there. The checks on U+FFFD and on drawing still apply.
    std::istringstream again(c.mupdf_words ? c.text : "");
    for (std::string w; again >> w;) EXPECT_NE(mu.find(w), std::string::npos) << c.language << ": " << w << "\n" << mu;
    std::string drawn = run("mutool draw -q -r 20 -o /dev/null -F png " + q(out) + " 2>&1");
    EXPECT_EQ(drawn.find("FT_Load_Glyph"), std::string::npos) << c.language << "\n" << drawn;
  }
}

// ---- the page call ----

class NoDialogWindow : public vm::Window {
 public:
  // What the save dialog answers. Left empty, it acts as a dialog that the user cancelled.
  std::optional<std::string> chosen;
  std::vector<std::string> open_dialog(const std::vector<vm::FileType>&, bool) override { return {}; }
  std::optional<std::string> folder_dialog() override { return std::nullopt; }
  // Shows nothing: it records the folder and name it was offered, then gives back `chosen`, so a
  // test can check both sides of the dialog.
  std::optional<std::string> save_dialog(const std::string& folder, const std::string& name,
                                         const std::vector<vm::FileType>&) override {
    offered = folder + "/" + name;
    return chosen;
  }
  bool confirm(const std::string&, const std::string&) override { return false; }
  void evaluate(const std::string&) override {}
  void restore() override {}
  void to_front() override {}
  void set_fullscreen(bool) override {}
  std::string offered;
};

class TranslateSavePdf : public ::testing::Test {
 protected:
  TempHome home;
  // Built from `home`, so it has to be declared after it. The folder itself is made in SetUp.
  fs::path docs = home / "D";
  void SetUp() override {
    vm::ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    fs::create_directories(docs);
  }
  // Writes a document of two pages and gives its path. The page count matters: the tests rely on
  // index 1 being the last valid page.
  std::string two() {
    fs::path file = docs / "two.pdf";
    fixtures::write_pdf(file, fixtures::numbered(2));
    return file.string();
  }
};

TEST_F(TranslateSavePdf, WritesTheNamedFileWithItsPagesAndSkipsKeysThatAreNoPage) {
  vm::Bridge bridge;
  ASSERT_FALSE(bridge.post("open_file", json::array({two()})).contains("error"));
  // Only "0" has something to save: "x" and "-1" are no page indexes and "1" is blank. The
  // language in small letters must come out as "French", and the path without an extension must
  // gain ".pdf".
  json r = bridge.post("translate_save_pdf",
                       json::array({{{"0", "# Titre\nBonjour un.\n\n12"}, {"x", "no"}, {"-1", "no"}, {"1", " "}},
                                    "french", (docs / "y").string()}));
  ASSERT_EQ(r.value("saved", ""), (docs / "y.pdf").string()) << r;
  EXPECT_EQ(r["status"], "Saved y.pdf.");
  fs::path out = docs / "y.pdf";
  std::string info = run("pdfinfo " + q(out));
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Title:           two - French\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Subject:         Translated into French\n"), std::string::npos) << info;
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
  expect_embedded(out);
  std::string text = run("pdftotext -enc UTF-8 " + q(out) + " -");
  for (const char* s : {"Page 1", "Titre", "Bonjour un.", "two - French \u00b7 translated by AI", "1 of 1"})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  EXPECT_EQ(text.find("\n12\n"), std::string::npos) << text;
  // Both skipped keys held the word "no", and nothing that belongs in the file contains those
  // letters.
  EXPECT_EQ(text.find("no"), std::string::npos) << text;

  // A page the document doesn't have is skipped; with nothing else there is nothing to save.
  r = bridge.post("translate_save_pdf", json::array({{{"1", "Deux"}, {"5", "Six"}}, "French", (docs / "z.pdf").string()}));
  EXPECT_TRUE(r.contains("saved")) << r;
  text = run("pdftotext " + q(docs / "z.pdf") + " -");
  EXPECT_NE(text.find("Page 2"), std::string::npos) << text;
  EXPECT_EQ(text.find("Six"), std::string::npos) << text;
  EXPECT_EQ(text.find("Page 6"), std::string::npos) << text;
  EXPECT_NE(run("pdfinfo " + q(docs / "z.pdf")).find("Pages:           1\n"), std::string::npos);
  r = bridge.post("translate_save_pdf", json::array({{{"7", "Sept"}}, "French", (docs / "w.pdf").string()}));
  EXPECT_EQ(r.value("error", ""), "Nothing translated yet.") << r;
  // The refusal must come before the file is made.
  EXPECT_FALSE(fs::exists(docs / "w.pdf"));
}

TEST_F(TranslateSavePdf, RefusalsAndFailures) {
  vm::Bridge bridge;
  ASSERT_FALSE(bridge.post("open_file", json::array({two()})).contains("error"));
  auto save = [&](json pages, json language, json path) {
    return bridge.post("translate_save_pdf", json::array({pages, language, path}));
  };
  // The path is empty in these first two calls, yet the message is about the text or the language:
  // those are looked at before the place to save.
  EXPECT_EQ(save({{"0", " \n "}, {"a", "x"}}, "French", "")["error"], "Nothing translated yet.");
  EXPECT_EQ(save({{"0", "x"}}, "", "")["error"], "Choose a language to translate into.");
  // A null path means asking the user with a dialog, and this bridge was made without a window to
  // show one.
  EXPECT_EQ(save({{"0", "x"}}, "French", nullptr)["error"], "Saving needs the app window.");
  EXPECT_EQ(save({{"0", "x"}}, "French", (home / "missing" / "y.pdf").string())["error"],
            "There's no folder " + (home / "missing").string() + " - choose another place to save it.");

  // The extension changed: a file of the new name that the dialog never named stays.
  std::ofstream(docs / "old.pdf") << "keep";
  json r = save({{"0", "x"}}, "French", (docs / "old.doc").string());
  // The path ended in ".doc", so the file would become old.pdf, which already exists. The user
  // agreed to no such overwriting, and the next free name is taken.
  EXPECT_EQ(r.value("saved", ""), (docs / "old (2).pdf").string()) << r;
  std::ifstream kept(docs / "old.pdf");
  std::string bytes((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "keep");
}

TEST_F(TranslateSavePdf, TheDialogOffersTheNameAndMayBeCancelled) {
  NoDialogWindow window;
  // The bridge keeps a pointer to the window, so the window is declared first and outlives it.
  vm::Bridge bridge{{}, &window};
  ASSERT_FALSE(bridge.post("open_file", json::array({two()})).contains("error"));
  // Takes the name that would be offered, so the dialog must come up with "(2)" added.
  fixtures::write_pdf(docs / "two - French.pdf", fixtures::numbered(1));
  json r = bridge.post("translate_save_pdf", json::array({{{"0", "x"}}, "french"}));
  EXPECT_EQ(r, json({{"cancelled", true}}));
  EXPECT_EQ(window.offered, (docs / "two - French (2).pdf").string());
  // This time the dialog gives a path, and the file goes exactly there and not to the name that
  // was offered.
  window.chosen = (docs / "mine.pdf").string();
  r = bridge.post("translate_save_pdf", json::array({{{"0", "x"}}, "French"}));
  EXPECT_EQ(r.value("saved", ""), (docs / "mine.pdf").string()) << r;
}

TEST_F(TranslateSavePdf, APasswordProtectedDocumentGivesAnEncryptedPdf) {
  fs::path plain = docs / "plain.pdf";
  fixtures::write_pdf(plain, fixtures::numbered(1));
  fs::path locked = docs / "locked.pdf";
  vm::pdf::PdfModel(plain.string()).save(locked.string(), "pw12");
  vm::Bridge bridge;
  bridge.post("open_file", json::array({locked.string()}));
  ASSERT_FALSE(bridge.post("unlock", json::array({"pw12"})).contains("error"));
  json r = bridge.post("translate_save_pdf", json::array({{{"0", "Secret words"}}, "French", (docs / "t.pdf").string()}));
  ASSERT_TRUE(r.contains("saved")) << r;
  // qpdf writes AESv3 for AES with a 256-bit key. The password given is that of the source
  // document, so the translation is locked with the same one.
  std::string enc = run("qpdf --show-encryption --password=pw12 " + q(docs / "t.pdf") + " 2>&1");
  EXPECT_NE(enc.find("AESv3"), std::string::npos) << enc;
  // Without the password no word may come out; with it, in the next check, the text must be
  // readable. Together they show that the file is locked and not merely broken.
  EXPECT_EQ(run("pdftotext " + q(docs / "t.pdf") + " - 2>/dev/null").find("Secret"), std::string::npos);
  EXPECT_NE(run("pdftotext -upw pw12 " + q(docs / "t.pdf") + " -").find("Secret words"), std::string::npos);
}

}  // namespace

TEST_F(TranslateSavePdf, TheProgramsOwnSearchFindsShapedWordsInTheSavedPdf) {
  fs::path out = docs / "shaped.pdf";
  const char* words[] = {
      "\u0627\u0644\u0633\u0644\u0627\u0645", "\u0627\u0644\u0623\u0633\u0628\u0648\u0639",  // lam-alef
      "\u09b8\u09c2\u09b0\u09cd\u09af\u09c7\u09b0", "\u0995\u09b0\u09cd\u09ae\u09c0",      // reph
      "\u092a\u0930\u0940\u0915\u094d\u0937\u0923", "\u0927\u0930\u094d\u092e",            // conjunct, reph
  };
  // Two words on each of three pages, so that a hit can be checked by its page. One file holds
  // three scripts, though the language given is Arabic.
  tp::make_pdf(out.string(), "Shaped.pdf", "Arabic",
               {{0, std::string(words[0]) + " " + words[1]}, {1, std::string(words[2]) + " " + words[3]},
                {2, std::string(words[4]) + " " + words[5]}});
  vm::Bridge bridge;
  ASSERT_FALSE(bridge.post("open_file", json::array({out.string()})).contains("error"));
  for (int k = 0; k < 6; ++k) {
    json hits = bridge.post("search", json::array({words[k]}))["hits"];
    // Exactly one hit: none would mean that the letters don't read back as typed, and more that a
    // word is matched somewhere it wasn't written.
    ASSERT_EQ(hits.size(), 1u) << words[k] << "\n" << hits;
    // Words 0 and 1 are on page index 0, 2 and 3 on index 1, 4 and 5 on index 2, which is k / 2 in
    // whole numbers.
    EXPECT_EQ(hits[0].value("page", -1), k / 2) << words[k] << "\n" << hits;
  }
}

// Not yet: MuPDF's own text reading (which search goes by) takes no marked-content ActualText,
// puts a blank after a Tamil pulli that another letter follows, and gives a vowel sign split
// around its consonant in its decomposed letters, which search does not take for the letter
// typed.
TEST_F(TranslateSavePdf, DISABLED_TamilWordsAreFoundByTheProgramsOwnSearch) {
  fs::path out = docs / "tamil.pdf";
  // Both words have the vowel sign U+0BCA, which is drawn on both sides of its consonant. The
  // first also has pullis with another letter after them, the second one at its end.
  const char* words[] = {"\u0ba4\u0bca\u0b9f\u0bb0\u0bcd\u0ba8\u0bcd\u0ba4\u0bc1", "\u0b9a\u0bca\u0bb2\u0bcd"};
  tp::make_pdf(out.string(), "Tamil.pdf", "Tamil", {{0, std::string(words[0]) + " " + words[1]}});
  vm::Bridge bridge;
  ASSERT_FALSE(bridge.post("open_file", json::array({out.string()})).contains("error"));
  for (const char* w : words) EXPECT_EQ(bridge.post("search", json::array({w}))["hits"].size(), 1u) << w;
}
