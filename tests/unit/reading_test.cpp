// Reading aids: where the person was, carry on reading, outline, search and details.
#include "frame/reading.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "fixtures.h"
#include "frame/settings.h"
#include "pdf/mupdf.h"

using fixtures::PageSpec;
using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

// Objects are numbered from 1 in list order, so a "2 0 R" inside one string points at the second
// string. A non-zero `info` is the number of the object holding title, author and dates: the
// details test passes 5 for its fifth string.
void write_objects(const fs::path& file, const std::vector<std::string>& objects, int info = 0) {
  fixtures::write_objects(file, objects, 1, info);
}

// Two lines on one page: `first` at the top, `second` 30 points below it.
PageSpec two_lines(const std::string& first, const std::string& second, int rotate = 0) {
  // The second line is spliced in as page operators: closing the first string, moving down with Td
  // and opening a new string gives "first) Tj 0 -30 Td (second". This relies on the fixture
  // putting the text between parentheses as it stands, so neither argument may hold an unbalanced
  // parenthesis.
  return {612, 792, rotate, first + ") Tj 0 -30 Td (" + second, ""};
}

class ReadingTest : public ::testing::Test {
 protected:
  // Declared before the bridge, so it is built first and destroyed last, and the bridge lives
  // wholly within the temporary home.
  TempHome home;
  Bridge bridge;

  // Writes the file and returns its path without opening it, so a test can open it later, or close
  // it and open it again.
  std::string pdf(const std::string& name, std::vector<PageSpec> pages, const std::string& title = "") {
    auto file = home / name;
    fixtures::write_pdf(file, pages, title);
    return file.string();
  }
  // Arguments travel as one JSON array in positional order. A single record therefore needs an
  // extra pair of braces: `{{{"page", 1}}}` is an array holding one object.
  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  json open(const std::string& file) { return call("open_file", {file}); }
  // Without options the search ignores case and also matches inside words.
  json hits(const std::string& text, json options = json::object()) { return call("search", {text, options})["hits"]; }
  // A missing label gives null, so comparing with nullptr checks that a row was left out, as for
  // an empty author.
  json row(const json& rows, const std::string& label) {
    for (const auto& r : rows)
      if (r["label"] == label) return r["value"];
    return nullptr;
  }
};

}  // namespace

// Sizes are in points, 72 to the inch. Both 842 x 595 and 595.28 x 841.89 must be named A4, so the
// match allows for rounding. A size without a name is given in millimetres: 500 / 72 * 25.4 is
// 176.39, shown as 176.
TEST(ReadingWords, PaperNames) {
  struct Case {
    double w, h;
    const char* name;
  } cases[] = {
      {612, 792, "Letter (8.5 \xC3\x97 11 in)"},
      {792, 612, "Letter landscape (11 \xC3\x97 8.5 in)"},
      {842, 595, "A4 landscape (297 \xC3\x97 210 mm)"},
      {595.28, 841.89, "A4 (210 \xC3\x97 297 mm)"},
      {612, 1008, "Legal (8.5 \xC3\x97 14 in)"},
      {500, 500, "176 \xC3\x97 176 mm"},
  };
  for (const auto& c : cases) EXPECT_EQ(vm::paper_name(c.w, c.h), c.name) << c.w << "x" << c.h;
}

// Missing month and day count as 1, and a time is shown only when the hour is given, with missing
// minutes as 00. The zone offset is not applied: 14:30+01'00' stays 14:30. A month of 13, 30
// February, hour 25 or a year of two digits gives an empty string.
TEST(ReadingWords, PdfDates) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"D:2023", "1 Jan 2023"},
      {"D:20231105143000+01'00'", "5 Nov 2023, 14:30"},
      {"20240229", "29 Feb 2024"},
      {"D:2023110509", "5 Nov 2023, 09:00"},
      {"D:20231305", ""},
      {"D:20230230", ""},
      {"D:20231105250000", ""},
      {"D:23", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vm::pdf_date(c.text), c.shown) << c.text;
}

// Units step by 1024 and a zero decimal is dropped: 1536 is 1.5 KB, 1024 is 1 KB. The last case, 2
// to the power 41, stays in GB instead of moving to a larger unit.
TEST(ReadingWords, FileSizes) {
  struct Case {
    std::uint64_t n;
    const char* shown;
  } cases[] = {{0, "0 bytes"}, {1023, "1023 bytes"}, {1024, "1 KB"}, {1536, "1.5 KB"}, {1572864, "1.5 MB"},
               {2199023255552ULL, "2048 GB"}};
  for (const auto& c : cases) EXPECT_EQ(vm::file_size(c.n), c.shown) << c.n;
}

// A word boundary is asked for only at an end of the query that is itself a word character. "cat."
// thus matches in "cat.x" but not in "bobcat.", where a letter stands before it. White space in
// the query matches any run of it, line breaks included, and signs such as + . ( ) stand for
// themselves.
TEST(ReadingWords, PatternOptions) {
  struct Case {
    const char* query;
    bool match_case, whole_words;
    const char* text;
    size_t found;
  } cases[] = {
      {"cat", false, false, "concatenate the cat", 2},
      {"cat", false, true, "concatenate the cat", 1},
      {"cat.", false, true, "the cat.x and bobcat.", 1},  // checked only at its start
      {"Total", true, false, "TOTAL Total total", 1},
      {"Total", false, false, "TOTAL Total total", 3},
      {"\xC3\xA9" "cole", false, false, "\xC3\x89" "COLE", 1},  // case in any script
      {"caf\xC3\xA9", false, true, "caf\xC3\xA9s caf\xC3\xA9", 1},
      {"black cat", false, false, "the black \n  cat sat", 1},
      {"a+b (c)", false, false, "a+b (c) a+b  (c)", 2},
      {"a.b", false, false, "axb", 0},
  };
  // Decodes one- and two-byte UTF-8, which covers the texts above: C3 A9 gives (3 << 6) | 0x29 =
  // 0xE9. A case with a character of three or more bytes would need a fuller decoder.
  auto u32 = [](const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        out += b;
        ++i;
      } else {
        out += static_cast<char32_t>(((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
        i += 2;
      }
    }
    return out;
  };
  for (const auto& c : cases)
    EXPECT_EQ(vm::SearchPattern(c.query, c.match_case, c.whole_words).matches(u32(c.text)).size(), c.found)
        << c.query << " in " << c.text;
}

TEST(ReadingWords, SnippetsCutAtWholeWords) {
  std::u32string text = U"The quick brown fox jumps over the lazy dog and then the  fox   naps by the river bank "
                        U"until the evening comes and the light goes down over the hills far away";
  // The range is half open and counted in characters, not UTF-8 bytes: `b` is one past the last
  // letter of the four in "naps".
  size_t a = text.find(U"naps"), b = a + 4;
  json s = vm::snippet(text, a, b);
  EXPECT_EQ(s["match"], "naps");
  // The double and triple spaces around "fox" come out as single ones, and the ellipsis marks the
  // side that was cut. The short text further down fits whole and gets no ellipsis.
  EXPECT_EQ(s["before"], "\xE2\x80\xA6" "over the lazy dog and then the fox ");  // cut mid-word before "over"
  EXPECT_EQ(s["after"], " by the river bank until the evening\xE2\x80\xA6");
  json whole = vm::snippet(U"a cat sat", 2, 5);
  EXPECT_EQ(whole, json({{"before", "a "}, {"match", "cat"}, {"after", " sat"}}));
}

// The space in the query has to match the line break between the two words. Rectangles are left,
// top, right, bottom with y growing downwards, so the first line has the smaller top. `rect`
// repeats the first of `rects`.
TEST_F(ReadingTest, AHitAcrossTwoLinesHasARectanglePerLine) {
  open(pdf("two.pdf", {two_lines("the black", "cat sat")}));
  json h = hits("black cat");
  ASSERT_EQ(h.size(), 1u) << h;
  EXPECT_EQ(h[0]["page"], 0);
  ASSERT_EQ(h[0]["rects"].size(), 2u);
  EXPECT_EQ(h[0]["rect"], h[0]["rects"][0]);
  EXPECT_LT(h[0]["rects"][0][1].get<double>(), h[0]["rects"][1][1].get<double>());
  EXPECT_EQ(h[0]["snippet"]["match"], "black cat");
  EXPECT_EQ(h[0]["snippet"]["before"], "the ");
  EXPECT_TRUE(hits("cat black").empty());
}

// Hits are given in the page as shown, after rotation. The 612 x 792 page turned by 90 is 792 wide
// and 612 high, which is why the limits for the second hit are swapped.
TEST_F(ReadingTest, HitsOnATurnedPageLieInsideThePageAsShown) {
  open(pdf("turned.pdf", {{612, 792, 0, "Needle here", ""}, {612, 792, 90, "Needle here", ""}}));
  json h = hits("needle");
  ASSERT_EQ(h.size(), 2u);
  const auto& upright = h[0]["rect"];
  const auto& turned = h[1]["rect"];
  // Upright: near the top left. Turned right: the same words run down the right-hand side.
  EXPECT_LT(upright[0].get<double>(), 100);
  EXPECT_LT(upright[1].get<double>(), 100);
  EXPECT_GT(turned[0].get<double>(), 600);
  EXPECT_LT(turned[1].get<double>(), 150);
  EXPECT_LE(turned[2].get<double>(), 792);
  EXPECT_LE(turned[3].get<double>(), 612);
  // Taller than wide: the box itself was turned with the words, not merely moved to the right
  // place.
  EXPECT_GT(turned[3].get<double>() - turned[1].get<double>(), turned[2].get<double>() - turned[0].get<double>());
}

TEST_F(ReadingTest, SearchOptionsThroughThePage) {
  open(pdf("words.pdf", {{612, 792, 0, "concatenate the cat TOTAL", ""}}));
  // Once inside "concatenate" and once as a word of its own; asking for whole words drops the
  // first.
  EXPECT_EQ(hits("cat").size(), 2u);
  EXPECT_EQ(hits("cat", {{"whole_words", true}}).size(), 1u);
  EXPECT_EQ(hits("Total", {{"match_case", true}}).size(), 0u);
  EXPECT_EQ(hits("total").size(), 1u);
  EXPECT_EQ(hits("   ").size(), 0u);
  // Null in place of the options is accepted as no options. The page holds no "x", so the answer
  // is an empty list and not an error.
  EXPECT_EQ(call("search", {"x", nullptr})["hits"].size(), 0u);
}

// Page texts are remembered for the document as it stands: a second search answers as the
// first did, and pages changed since are searched as they now are.
TEST_F(ReadingTest, RememberedPageTextsFollowTheDocument) {
  open(pdf("kept.pdf", {{612, 792, 0, "apple pie", ""}, {612, 792, 0, "banana split", ""}, {612, 792, 0, "apple crumble", ""}}));
  // The queries vary in kind: plain words, one found nowhere, one with other case and a doubled
  // space, and one with a hyphen where the page has a space. What counts here is that both answers
  // agree, not how many hits there are.
  for (const char* q : {"apple", "split", "nowhere", "APPLE  crumble", "banana-split"}) {
    json first = hits(q);
    EXPECT_EQ(hits(q), first) << q;
    EXPECT_EQ(hits(q, {{"whole_words", true}}), hits(q, {{"whole_words", true}})) << q;
  }
  ASSERT_EQ(hits("apple").size(), 2u);
  call("page_op", {"delete", 0, nullptr});
  json h = hits("apple");
  ASSERT_EQ(h.size(), 1u);
  // The second "apple" page was at index 2 and moves up to 1 once page 0 is gone. A text
  // remembered under its old index would report the wrong page or miss the hit.
  EXPECT_EQ(h[0]["page"], 1);
  call("undo");
  EXPECT_EQ(hits("apple").size(), 2u);
}

// Hyphens and white space, including the no-break space, are dropped, so differently spaced or
// broken words compare equal.
TEST(ReadingWords, SqueezedLeavesOutWhatTheLooseSearchStepsOver) {
  EXPECT_EQ(vm::squeezed(U"Ab- c\u00A0D\te\nF"), "abcdef");
  EXPECT_EQ(vm::squeezed(U"\u00C9t\u00E9"), vm::utf8(U"\u00C9t\u00E9")) << "only ASCII letters are lowered, as MuPDF does";
}

// With one hit on each of 3000 pages, the cap must keep the first 2000 in page order, making index
// 1999 the last.
TEST_F(ReadingTest, AtMost2000Hits) {
  open(pdf("long.pdf", fixtures::numbered(3000)));
  json h = hits("page");
  ASSERT_EQ(h.size(), 2000u);
  EXPECT_EQ(h[1999]["page"], 1999);
}

// Pages count from 0. Deleting page 2 drops its bookmark and shifts 5 to 4. Moving 1 to 4 carries
// its bookmark along while 3 and 4 become 2 and 3. A duplicate or blank page goes in after the
// given one without a bookmark, so later bookmarks move up by one; rotating changes nothing.
TEST_F(ReadingTest, BookmarksFollowTheirPages) {
  struct Case {
    std::string op;
    int i;
    json arg;
    json before, after;
  } cases[] = {
      {"delete", 2, nullptr, {1, 2, 5}, {1, 4}},
      {"move", 1, 4, {1, 3, 4}, {2, 3, 4}},
      {"move", 4, 1, {1, 3, 4}, {2, 4, 1}},
      {"duplicate", 1, nullptr, {0, 1, 2}, {0, 1, 3}},
      {"blank", 0, nullptr, {0, 5}, {0, 6}},
      {"rotate", 0, 90, {0, 5}, {0, 5}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new file name for each case keeps bookmarks remembered for one file from reaching the
    // next.
    open(pdf("marks" + std::to_string(n++) + ".pdf", fixtures::numbered(6)));
    call("doc_remember", {{{"bookmarks", c.before}}});
    call("page_op", {c.op, c.i, c.arg});
    // `after` is written in the order of `before`, which shows where each bookmark went: {1, 3, 4}
    // becomes {2, 4, 1}. The memory keeps them sorted, hence the sort before comparing.
    json sorted = c.after;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(call("doc_memory")["memory"]["bookmarks"], sorted) << c.op;
    call("close_document");
  }
}

TEST_F(ReadingTest, RememberingAndTheCarryOnCard) {
  std::string file = pdf("Lease.pdf", fixtures::numbered(5));
  json opened = open(file);
  EXPECT_EQ(opened["remembers"], true);
  EXPECT_EQ(opened["memory"], json::object());
  EXPECT_EQ(call("startup")["carry_on"], nullptr);  // page 0

  // Known fields are kept and the unknown "odd" is dropped, without refusing the whole record.
  json r = call("doc_remember", {{{"page", 3}, {"zoom", 1.5}, {"odd", 1}}});
  EXPECT_EQ(r["remembered"], true);
  EXPECT_EQ(r["memory"]["page"], 3);
  EXPECT_EQ(r["memory"]["zoom"], 1.5);
  EXPECT_FALSE(r["memory"].contains("odd"));
  json card = {{"path", file}, {"name", "Lease.pdf"}, {"page", 3}, {"pages", 5}};
  EXPECT_EQ(call("startup")["carry_on"], card);
  EXPECT_EQ(call("recent")["carry_on"], card);
  // Anything but an object is refused, and what was remembered before stays: page 3 is still there
  // on reopening below.
  EXPECT_EQ(call("doc_remember", {"not a record"}), json({{"remembered", false}}));

  // Opened again: where the person was.
  call("close_document");
  EXPECT_EQ(open(file)["memory"]["page"], 3);
  EXPECT_EQ(call("tab_switch", {bridge.open_tabs().front()->id})["memory"]["page"], 3);

  EXPECT_EQ(call("forget_carry_on"), json({{"ok", true}}));
  EXPECT_EQ(call("startup")["carry_on"], nullptr);
  // Forgetting the card is not final: the next remembered page brings it back. The assertion makes
  // sure there is a card, so that the null further down can come only from the changed file.
  call("doc_remember", {{{"page", 2}}});
  ASSERT_TRUE(call("startup")["carry_on"].is_object());
  // The temporary stream closes at the end of this statement, so the longer file is on disk before
  // the next call. A file that no longer matches the remembered one gets no card.
  std::ofstream(file, std::ios::app) << "\n% changed\n";
  EXPECT_EQ(call("startup")["carry_on"], nullptr);
}

// Saving answers with the path it wrote. The page and bookmarks must be found under that path
// after the document is closed, not just under the path first opened.
TEST_F(ReadingTest, ASavedCopyIsRemembered) {
  std::string file = pdf("Lease.pdf", fixtures::numbered(2));
  open(file);
  call("doc_remember", {{{"page", 2}, {"bookmarks", {1}}}});
  std::string saved = call("save")["saved"];
  call("close_document");
  json reopened = open(saved);
  EXPECT_EQ(reopened["memory"]["page"], 2);
  EXPECT_EQ(reopened["memory"]["bookmarks"], json::array({1}));
}

TEST_F(ReadingTest, Details) {
  std::string file = home / "made.pdf";
  write_objects(file,
                {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 842 595] >>",
                 "<< /Title (  Rent  ) /Author () /CreationDate (D:20231105143000+01'00') /ModDate (D:2023) "
                 "/Producer (Press) >>"},
                5);
  open(file);
  json rows = call("details")["rows"];
  // Text values are trimmed, so "  Rent  " shows as "Rent", and an empty author gets no row. The
  // page size is that of the first page, with a note because the second differs.
  EXPECT_EQ(row(rows, "File name"), "made.pdf");
  EXPECT_EQ(row(rows, "Title"), "Rent");
  EXPECT_EQ(row(rows, "Author"), nullptr);
  EXPECT_EQ(row(rows, "Pages"), "2");
  EXPECT_EQ(row(rows, "Page size"), "Letter (8.5 \xC3\x97 11 in) (some pages differ)");
  EXPECT_EQ(row(rows, "Created"), "5 Nov 2023, 14:30");
  EXPECT_EQ(row(rows, "Modified"), "1 Jan 2023");
  EXPECT_EQ(row(rows, "PDF made by"), "Press");
  EXPECT_EQ(row(rows, "PDF version"), "1.7");
  EXPECT_EQ(row(rows, "Password"), "No");
  EXPECT_EQ(row(rows, "Digitally signed"), "No");
  EXPECT_EQ(row(rows, "File size"), vm::file_size(fs::file_size(file)));
  EXPECT_EQ(row(rows, "Folder"), home.path().string());
  // Comparing the full list of labels fixes their order and would also show an unexpected extra
  // row.
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r["label"]);
  EXPECT_EQ(order, (std::vector<std::string>{"File name", "Title", "Pages", "Page size", "File size", "Created", "Modified",
                                             "PDF made by", "PDF version", "Password", "Digitally signed", "Folder"}));

  open(pdf("wide.pdf", {{842, 595, 0, "x", ""}}));
  EXPECT_EQ(row(call("details")["rows"], "Page size"), "A4 landscape (297 \xC3\x97 210 mm)");
}

TEST_F(ReadingTest, DetailsOfALockedDocument) {
  std::string plain = pdf("plain.pdf", fixtures::numbered(1));
  std::string locked = (home / "locked.pdf").string();
  // The locked copy is made directly through the model, so the bridge first meets it as a file
  // that needs a password. It must be unlocked before details can be asked for.
  vm::pdf::PdfModel(plain).save(locked, "secret");
  open(locked);
  call("unlock", {"secret"});
  EXPECT_EQ(row(call("details")["rows"], "Password"), "Yes - needs a password to open");
  // A document with a password is not remembered, even once unlocked: the page is refused and the
  // memory reads back empty.
  EXPECT_EQ(call("doc_remember", {{{"page", 1}}}), json({{"remembered", false}}));
  EXPECT_EQ(call("doc_memory"), json({{"memory", json::object()}, {"remembers", false}}));
}

TEST_F(ReadingTest, OutlineEntries) {
  std::string file = home / "outline.pdf";
  write_objects(file, {
                          "<< /Type /Catalog /Pages 2 0 R /Outlines 5 0 R >>",
                          "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 90 >>",
                          "<< /Type /Outlines /First 6 0 R /Last 8 0 R /Count 3 >>",
                          "<< /Title (  Start ) /Parent 5 0 R /Next 8 0 R /First 7 0 R /Last 7 0 R /Count 1 "
                          "/Dest [3 0 R /XYZ 72 700 0] >>",
                          "<< /Title () /Parent 6 0 R /Dest [4 0 R /XYZ 72 700 0] >>",
                          "<< /Title (Whole page) /Parent 5 0 R /Prev 6 0 R /Dest [3 0 R /Fit] >>",
                      });
  open(file);
  json outline = call("outline")["outline"];
  // Nested entries come out as one flat list, parents before children, with `level` giving the
  // depth. `y` is measured from the top of the page as shown: 792 - 700 = 92 when upright. On the
  // page turned by 90 the left edge becomes the top, so the x of 72 is the answer. /Fit names no
  // height and gives null.
  json expected = json::array({
      {{"level", 1}, {"title", "Start"}, {"page", 0}, {"y", 92.0}},
      {{"level", 2}, {"title", "(untitled)"}, {"page", 1}, {"y", 72.0}},
      {{"level", 1}, {"title", "Whole page"}, {"page", 0}, {"y", nullptr}},
  });
  EXPECT_EQ(outline, expected);
  open(pdf("plain.pdf", fixtures::numbered(1)));
  EXPECT_EQ(call("outline"), json({{"outline", json::array()}}));
}

// Entries that lead nowhere are listed without a page; a loop ends its branch; a saved copy
// keeps no destination that names a page no longer there.
TEST_F(ReadingTest, OutlineEntriesThatLeadNowhere) {
  std::string file = home / "nowhere.pdf";
  // Object 11 loops twice: its /First is itself and its /Next goes back to object 6. The walk must
  // stop at both, so six entries are expected. "Page ten" asks for index 9 in a document of two
  // pages.
  write_objects(file, {
                          "<< /Type /Catalog /Pages 2 0 R /Outlines 5 0 R >>",
                          "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                          "<< /Type /Outlines /First 6 0 R /Last 11 0 R /Count 6 >>",
                          "<< /Title (Second page) /Parent 5 0 R /Next 7 0 R /Dest [4 0 R /XYZ 0 692 0] >>",
                          "<< /Title (Page ten) /Parent 5 0 R /Prev 6 0 R /Next 8 0 R /Dest [9 /XYZ 0 700 0] >>",
                          "<< /Title (Web) /Parent 5 0 R /Prev 7 0 R /Next 9 0 R /A << /S /URI /URI (https://example.org) >> >>",
                          "<< /Title (Missing name) /Parent 5 0 R /Prev 8 0 R /Next 10 0 R /Dest (nowhere) >>",
                          "<< /Title (No object) /Parent 5 0 R /Prev 9 0 R /Next 11 0 R /Dest [99 0 R /XYZ 0 0 0] >>",
                          "<< /Title (Loop) /Parent 5 0 R /Prev 10 0 R /Next 6 0 R /First 11 0 R /Dest [3 0 R /Fit] >>",
                      });
  open(file);
  json outline = call("outline");
  auto entry = [](const char* title, json page, json y) {
    return json{{"level", 1}, {"title", title}, {"page", page}, {"y", y}};
  };
  EXPECT_EQ(outline, json({{"outline", json::array({entry("Second page", 1, 100.0), entry("Page ten", nullptr, nullptr),
                                                    entry("Web", nullptr, nullptr), entry("Missing name", nullptr, nullptr),
                                                    entry("No object", nullptr, nullptr), entry("Loop", 0, nullptr)})}}));
  // Removes the page "Second page" leads to. The entry stays in the list but loses its page, and
  // the copy saved next is made in this state.
  call("page_op", {"delete", 1});
  json after = call("outline")["outline"];
  EXPECT_EQ(after[0]["page"], nullptr) << after.dump();
  std::string saved = call("save")["saved"];
  // MuPDF's own outline reader, which gives up on a dangling reference, reads the saved copy.
  vm::pdf::Document doc(vm::pdf::guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, saved.c_str()); }));
  fz_outline* read = nullptr;
  // A null result without an exception is accepted, hence the check before dropping. The outline
  // is released here, while `doc` is still open.
  EXPECT_NO_THROW(read = vm::pdf::guarded<fz_outline*>([&](fz_context* c) { return fz_load_outline(c, &doc.get()->super); }));
  if (read) fz_drop_outline(vm::pdf::ctx(), read);
}

// With no window to change, the call still answers with the state asked for.
TEST_F(ReadingTest, FullScreenWithoutAWindow) {
  EXPECT_EQ(call("fullscreen", {true}), json({{"fullscreen", true}}));
  EXPECT_EQ(call("fullscreen", {false, true}), json({{"fullscreen", false}}));
  EXPECT_EQ(hits("\xC2\xA0 ").size(), 0u);  // only white space: nothing to look for
}

TEST(ReadingFullScreen, TheWindowChangesOnlyWhenItIsNotAsAsked) {
  // Records calls to set_fullscreen and answers the dialogs as if cancelled. It is declared before
  // the bridge, which holds a pointer to it, so it outlives the bridge.
  struct FakeWindow : vm::Window {
    std::vector<bool> set;
    std::vector<std::string> open_dialog(const std::vector<vm::FileType>&, bool) override { return {}; }
    std::optional<std::string> folder_dialog() override { return std::nullopt; }
    std::optional<std::string> save_dialog(const std::string&, const std::string&, const std::vector<vm::FileType>&) override {
      return std::nullopt;
    }
    bool confirm(const std::string&, const std::string&) override { return false; }
    void evaluate(const std::string&) override {}
    void restore() override {}
    void to_front() override {}
    void set_fullscreen(bool on) override { set.push_back(on); }
  } window;
  TempHome home;
  Bridge bridge({}, &window);
  bridge.post("fullscreen", {true, false});
  bridge.post("fullscreen", {true, true});
  bridge.post("fullscreen", {false, true});
  // The first argument is the state wanted, the second the present one. The middle call asks for
  // what already holds and must not reach the window, leaving two recorded changes from three
  // calls.
  EXPECT_EQ(window.set, (std::vector<bool>{true, false}));
}
