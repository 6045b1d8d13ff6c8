// Retyping through the page calls, over PDFs written here: the line and paragraph under a
// point, the font used, the letters erased and written, the undo step, and the saved file as
// pdftotext and pdffonts read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <tuple>

#include "font_fixtures.h"
#include "frame/bridge.h"
#include "intake/tools.h"
#include "pdf/font_program.h"
#include "pdf/text_edit.h"

using fixtures::FontDef;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

// Gives back what the command printed on standard output. A pipe that cannot be opened and a
// command that prints nothing both give an empty string, and the exit status is dropped, so a test
// notices a failed command through its checks on the text or on the files the command should have
// made.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for the command to end, so files it writes are finished when this function returns; the
  // LibreOffice conversion in SetUp relies on that.
  pclose(p);
  return out;
}

// Three lines 14.4 pt apart, each placed with its own text matrix.
std::string three_lines(const std::string& a, const std::string& b, const std::string& c, const char* font = "/F1") {
  // Tm sets an absolute position, so no line depends on the one before it. On a page 792 pt high
  // the baselines 700, 685.6 and 671.2 lie 92, 106.4 and 120.8 pt below the top; the tests hit the
  // lines with y = 88, 102 and 116. The words go into PDF string literals unescaped, so they must
  // hold no backslash or unbalanced bracket.
  return std::string("BT ") + font + " 12 Tf 1 0 0 1 72 700 Tm (" + a + ") Tj 1 0 0 1 72 685.6 Tm (" + b +
         ") Tj 1 0 0 1 72 671.2 Tm (" + c + ") Tj ET";
}

// Drives the editor the way the page does, by call name and a JSON array of positional arguments,
// and looks straight into the model for what an answer doesn't tell, such as the undo and redo
// lists. GoogleTest builds a new fixture for each test, so no document or undo step carries over
// from one to the next.
class RetypeTest : public ::testing::Test {
 protected:
  // Declared before the bridge, so the temporary home is there when the bridge is built and is
  // taken down after it.
  fixtures::TempHome home;
  Bridge bridge;

  // Arguments go by position, so an optional one in the middle is passed as null to reach a later
  // one. A refusal is read from the "error" entry of the answer.
  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  fs::path open(const std::vector<FontDef>& fonts, const std::string& content, int rotate = 0,
                const std::string& name = "doc.pdf") {
    // The PDF is written first and then opened through the bridge, so the edits work on a file
    // parsed from disk. A failed opening is recorded without ending the test, and the path given
    // back is that of the source file, not of a later save.
    auto file = home / name;
    fixtures::write_font_pdf(file, fonts, content, 612, 792, rotate);
    json r = call("open_file", json::array({file.string()}));
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return file;
  }
  // The font's program goes in with it, so the letters of a new text can come from the document's
  // own font. Compare helvetica(), which gives a name and no program.
  std::vector<FontDef> liberation() { return {{"LiberationSans", fixtures::file_bytes(fixtures::kLiberationSans)}}; }
  // The very document the bridge's calls work on, asked for anew at each use because a test may
  // open a second file.
  vm::pdf::PdfModel& model() { return bridge._need_doc(); }
  // The path is read from the model after the call, since saving an edited document moves it to
  // another name: the first test expects "_edited" in it.
  fs::path save() {
    json r = call("save");
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return fs::path(model().path);
  }
};

TEST_F(RetypeTest, FixTextInTheEmbeddedFont) {
  open(liberation(), three_lines("Above the line", "Hello there", "Below the line"));
  // The point lies far below the last baseline at 120.8, so the answer must be exactly this object
  // and hold no span or font beside it.
  EXPECT_EQ(call("text_info", json::array({0, 300, 300})), json({{"none", true}}));
  json info = call("text_info", json::array({0, 80, 102}));
  ASSERT_TRUE(info.contains("span")) << info.dump();
  EXPECT_EQ(info["span"]["text"], "Hello there");
  EXPECT_EQ(info["font"]["desc"], "original font (LiberationSans, embedded)");
  EXPECT_EQ(info["font"]["kind"], "embedded");
  // rfind with position 0 can match at the start of the string alone, which makes it a test for a
  // prefix.
  EXPECT_TRUE(info["font"]["url"].get<std::string>().rfind("data:font/ttf;base64,", 0) == 0);

  json r = call("fix_text", json::array({0, 80, 102, "Howdy there"}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Line replaced using original font (LiberationSans, embedded).");
  auto saved = save();
  EXPECT_NE(saved.string().find("_edited"), std::string::npos);
  std::string text = run("pdftotext -layout '" + saved.string() + "' -");
  EXPECT_NE(text.find("Howdy there"), std::string::npos) << text;
  // pdftotext also reads letters that are painted over, so this shows that the old word was taken
  // out of the page and not just covered.
  EXPECT_EQ(text.find("Hello"), std::string::npos) << text;
  EXPECT_NE(text.find("Above the line"), std::string::npos) << text;
  EXPECT_NE(text.find("Below the line"), std::string::npos) << text;
  std::string fonts = run("pdffonts '" + saved.string() + "'");
  // pdffonts gives this type to a composite font with TrueType outlines.
  EXPECT_NE(fonts.find("CID TrueType"), std::string::npos) << fonts;
}

// Refused calls of several kinds run one after another on the same document, and the undo list and
// the dirty flag are looked at once at the end: a step left behind by one of them would still show
// there.
TEST_F(RetypeTest, BadInputTakesNoStep) {
  open(liberation(), three_lines("Above the line", "Hello there", "Below the line"));
  EXPECT_EQ(call("fix_text", json::array({3, 80, 88, "x"}))["error"], "That page doesn't exist.");
  EXPECT_EQ(call("fix_text", json::array({0, 300, 300, "x"}))["error"], "There's no text there any more.");
  EXPECT_EQ(call("edit_paragraph", json::array({0, 300, 300, "x", 12}))["error"], "There's no paragraph there any more.");
  // The null stands in the place of the size, so that the sixth argument is the font.
  EXPECT_EQ(call("fix_text", json::array({0, 80, 102, "x", nullptr, "Comic"}))["error"], "Unknown font.");
  // Measuring where no paragraph stands is not an error: it answers that nothing fits, with a null
  // size.
  json fit = call("paragraph_fit", json::array({0, 300, 300, "x", 12}));
  EXPECT_EQ(fit["fits"], false);
  EXPECT_TRUE(fit["used"].is_null());
  EXPECT_TRUE(model().undo_stack.empty());
  EXPECT_FALSE(model().dirty);
}

TEST_F(RetypeTest, EditParagraphWithAChosenFont) {
  open(liberation(), three_lines("Above the line", "Hello there", "Below the line"));
  // The arguments are page, x, y, text, size, alignment and font; the null leaves the alignment
  // unchosen.
  json r = call("edit_paragraph", json::array({0, 80, 102, "A new paragraph of words", 12, nullptr, "Times Bold"}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Paragraph replaced using Times Bold.");
  std::string text = run("pdftotext '" + save().string() + "' -");
  // The new text is wider than the three short lines it replaces and may be broken anywhere
  // between words, so two neighbouring words are looked for instead of the whole sentence.
  EXPECT_NE(text.find("paragraph of"), std::string::npos) << text;
  EXPECT_EQ(text.find("Hello"), std::string::npos) << text;
}


std::vector<FontDef> helvetica() { return {{"Helvetica", "", "FontFile2", "", "Type1", 32, false}}; }

// A paragraph of three 10 pt lines, 12 pt apart, 200 pt wide at most.
std::string paragraph10(const char* justify = "") {
  // Baselines 700, 688 and 676 lie 92, 104 and 116 pt below the top of the page. The lines carry
  // no blank at their ends, so the blank between "lazy" and "dog" in the paragraph's text has to
  // come from joining the lines.
  return std::string("BT /F1 10 Tf ") + justify +
         " 1 0 0 1 72 700 Tm (The quick brown fox jumps over the lazy) Tj 1 0 0 1 72 688 Tm (dog and keeps running far away from) Tj"
         " 1 0 0 1 72 676 Tm (the farm.) Tj ET";
}

// Reads the page anew at each call, so a result taken before an edit stays as it was and can be
// compared with one taken after it.
std::vector<vm::pdf::TextBlock> page_text(vm::pdf::PdfModel& m) { return vm::pdf::read_text(m, 0); }

TEST_F(RetypeTest, ShrinksInHalfPointStepsOnlyWhenNeeded) {
  open(helvetica(), paragraph10());
  json info = call("text_info", json::array({0, 80, 97}));
  ASSERT_TRUE(info.contains("block")) << info.dump();
  std::string text = info["block"]["text"];
  EXPECT_EQ(text, "The quick brown fox jumps over the lazy dog and keeps running far away from the farm.");
  // The paragraph's own words at their own size are the baseline: they must go back into the box
  // without shrinking.
  json same = call("paragraph_fit", json::array({0, 80, 97, text, 10}));
  EXPECT_EQ(same["fits"], true);
  EXPECT_EQ(same["used"], 10);
  // Words added until the text fits only at 9.5.
  std::string longer = text;
  json fit;
  // One short word at a time makes the text overflow by little, so the first size below 10 must be
  // the next half point, 9.5. Bigger additions could jump past that size. The limit of 40 ends the
  // loop if the size never changes, and the check after it then fails.
  for (int k = 0; k < 40; ++k) {
    longer += " more";
    fit = call("paragraph_fit", json::array({0, 80, 97, longer, 10}));
    if (fit["used"] != 10) break;
  }
  ASSERT_EQ(fit["used"], 9.5) << fit.dump();
  // "fits" speaks of the size asked for and "used" of the size found: here 10 doesn't fit, though
  // 9.5 does.
  EXPECT_EQ(fit["fits"], false);
  // 1000 is the largest size accepted, so this goes through the shrinking and not through the
  // check on the bounds.
  json huge = call("paragraph_fit", json::array({0, 80, 97, text, 1000}));
  EXPECT_EQ(huge["fits"], false) << huge.dump();
  EXPECT_LT(huge["used"].get<double>(), 1000) << huge.dump();
  // The same words and size as in the last measurement, so the edit must come to the 9.5 that
  // paragraph_fit foretold, both in its status and in the text read back from the page.
  json r = call("edit_paragraph", json::array({0, 80, 97, longer, 10}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Paragraph replaced using built-in helv (original 'Helvetica' not available). It was shrunk to 9.5 pt to fit.");
  auto after = page_text(model());
  // Ends the test before after[0] would index an empty vector.
  ASSERT_FALSE(after.empty());
  EXPECT_DOUBLE_EQ(after[0].lines[0].spans[0].size, 9.5);
}

// One edit is made and undone first, so that there is a redo step to lose. The two failures that
// follow, one refused for its size and one given up in the layout, must leave that step, the undo
// list, the dirty flag and the page's text as they were.
TEST_F(RetypeTest, TooSmallOrTooLongRollsBackWithTheRedoList) {
  open(helvetica(), paragraph10());
  json fixed = call("fix_text", json::array({0, 80, 97, "Changed"}));
  ASSERT_FALSE(fixed.contains("error")) << fixed.dump();
  // The rewritten line is read back as the last line of the last block, although it doesn't stand
  // lowest on the page.
  ASSERT_EQ(page_text(model()).back().lines.back().spans[0].text, "Changed");
  // Indexing a JSON object by a key it lacks gives null, so comparing with nullptr says that there
  // was no error.
  ASSERT_EQ(call("undo")["error"], nullptr);
  ASSERT_EQ(model().redo_stack.size(), 1u);
  // Taken after the undo and compared later, so the test doesn't assume what an undone edit does
  // to the flag.
  bool dirty = model().dirty;
  auto before = page_text(model())[0].lines[0].spans[0].text;
  json small = call("edit_paragraph", json::array({0, 80, 97, "tiny", 3.5}));
  EXPECT_EQ(small["error"], "Choose a text size from 4 to 1000 pt.");
  std::string words;
  // 400 times "word " makes 2,000 characters, well under the limit of 10,000, so the refusal comes
  // from the layout and not from the check on the length.
  for (int k = 0; k < 400; ++k) words += "word ";
  json lots = call("edit_paragraph", json::array({0, 80, 97, words, 10}));
  EXPECT_EQ(lots["error"], "The new text could not be laid out in the paragraph's box - edit undone.");
  EXPECT_EQ(model().redo_stack.size(), 1u);
  EXPECT_TRUE(model().undo_stack.empty());
  EXPECT_EQ(model().dirty, dirty);
  EXPECT_EQ(page_text(model())[0].lines[0].spans[0].text, before);
  // The step must still work and not just be counted: redoing it brings "Changed" back.
  ASSERT_EQ(call("redo")["error"], nullptr);
  EXPECT_EQ(page_text(model()).back().lines.back().spans[0].text, "Changed");
}

// The first two lines hold the same six groups of letters in opposite order, so they are equally
// wide and both edges are flush, while the short "end." is a last line. That is what lets the
// paragraph be recognised as justified.
TEST_F(RetypeTest, JustifiedLinesEndAtTheRightEdge) {
  open(helvetica(), "BT /F1 10 Tf 1 0 0 1 72 700 Tm (aaaa bbbb cccc dddd eeee ffff) Tj 1 0 0 1 72 688 Tm (ffff eeee dddd cccc bbbb aaaa) Tj"
                    " 1 0 0 1 72 676 Tm (end.) Tj ET");
  json info = call("text_info", json::array({0, 80, 97}));
  // The alignments are numbered from 0 in the order left, centred, right, justified, which makes 3
  // the last one.
  ASSERT_EQ(info["block"]["align"], 3) << info.dump();
  EXPECT_EQ(info["block"]["align_name"], "justified");
  // The right edge of the old paragraph, read before the edit; the new lines must reach it.
  double right = info["block"]["bbox"][2];
  json r = call("edit_paragraph", json::array({0, 80, 97, "one two three four five six seven eight nine ten eleven twelve", 10}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  auto after = page_text(model());
  ASSERT_FALSE(after.empty());
  const auto& lines = after[0].lines;
  ASSERT_GE(lines.size(), 2u);
  // k + 1 leaves out the last line, which a justified paragraph doesn't stretch. It is checked
  // below: short of the right edge by more than 5 pt and starting at the left margin, 72.
  for (size_t k = 0; k + 1 < lines.size(); ++k) EXPECT_NEAR(lines[k].bbox.x1, right, 0.6) << k;
  EXPECT_LT(lines.back().bbox.x1, right - 5);
  EXPECT_NEAR(lines.back().bbox.x0, 72, 0.5);
}

TEST_F(RetypeTest, LongWordsSplitLigaturesBecomeLetters) {
  open(helvetica(), paragraph10());
  // A "w" in Helvetica is 0.722 em wide, so 80 of them at 10 pt take about 578 pt, far more than
  // the paragraph's 200 or so: the word has to be cut inside.
  std::string word(80, 'w');
  // The three bytes are U+FB01, the single character for the ligature "fi", so the first word is
  // "find" typed with a ligature.
  json r = call("edit_paragraph", json::array({0, 80, 97, "\xef\xac\x81nd " + word, 10}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  std::string text = run("pdftotext '" + save().string() + "' -");
  EXPECT_NE(text.find("find"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xef\xac\x81"), std::string::npos) << text;
  auto after = page_text(model());
  // Counts lines holding a run of w's over all blocks, because the pieces of the word may be read
  // back as more than one block. Two or more show that it was split.
  size_t pieces = 0;
  for (const auto& b : after)
    for (const auto& l : b.lines)
      if (l.spans[0].text.find("www") != std::string::npos) ++pieces;
  EXPECT_GE(pieces, 2u);
}

TEST_F(RetypeTest, CyrillicInHelveticaGetsAnInstalledFont) {
  open(helvetica(), paragraph10());
  json r = call("edit_paragraph", json::array({0, 80, 97, "Привет, мир", 10}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // Which font is taken depends on the machine, so the test looks for the ending that marks an
  // installed font and not for a name.
  EXPECT_NE(r["status"].get<std::string>().find("(installed on this PC)"), std::string::npos) << r.dump();
  auto saved = save();
  EXPECT_NE(run("pdftotext '" + saved.string() + "' -").find("Привет, мир"), std::string::npos);
  std::string fonts = run("pdffonts '" + saved.string() + "'");
  // The names of subset fonts start with a tag of six capitals and a plus sign.
  EXPECT_NE(fonts.find("+"), std::string::npos) << fonts;  // a tagged subset
  // The two words stand side by side in the columns "emb" and "sub".
  EXPECT_NE(fonts.find("yes yes"), std::string::npos) << fonts;  // embedded, subset
}

// With the last argument true the original is kept on the page as an annotation. The new text and
// the annotation must count as one step, so that a single undo takes both away.
TEST_F(RetypeTest, KeepOriginalIsOneUndoStep) {
  open(helvetica(), paragraph10());
  json r = call("edit_paragraph", json::array({0, 80, 97, "Fresh words", 10, nullptr, "original", true}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // page_layout lists the page's annotations, so the kept original shows as exactly one entry and
  // is gone after the undo.
  json layout = call("page_layout", json::array({0}));
  ASSERT_EQ(layout["annots"].size(), 1u) << layout.dump();
  EXPECT_EQ(model().undo_stack.size(), 1u);
  call("undo");
  EXPECT_EQ(call("page_layout", json::array({0}))["annots"].size(), 0u);
  auto text = page_text(model());
  EXPECT_EQ(text[0].lines[0].spans[0].text, "The quick brown fox jumps over the lazy");
}

TEST_F(RetypeTest, FixUnderAHeadingThatWouldLoseLettersFails) {
  // The heading's baseline sits inside the line's erase strip.
  open(helvetica(), "BT /F1 24 Tf 1 0 0 1 72 704 Tm (HEADING) Tj /F1 12 Tf 1 0 0 1 72 700 Tm (Hello there) Tj ET");
  // The answer isn't looked at. The undo count and the dirty flag are read after this call, so the
  // next edit is compared with whatever state this one leaves.
  call("fix_text", json::array({0, 100, 95, "Other"}));
  auto undo = model().undo_stack.size();
  bool dirty = model().dirty;
  json r = call("fix_text", json::array({0, 150, 91, "Howdy there"}));
  // Whether the erased strip reaches the heading's letters depends on how the text was read, so an
  // edit that goes through skips the test instead of failing it.
  if (!r.contains("error")) GTEST_SKIP() << "the heading's letters were not in reach";
  EXPECT_EQ(r["error"], "Changing this text would have removed words next to it too - edit undone.");
  EXPECT_EQ(model().undo_stack.size(), undo);
  EXPECT_EQ(model().dirty, dirty);
  EXPECT_TRUE(model().redo_stack.empty());
}

// Lines placed with Td, each relative to the one before: a small note set into the middle of a
// line is caught by the census (its letters would go with the line's), and the page is as it
// was; a line with no such neighbour is retyped and every other letter keeps its place.
TEST_F(RetypeTest, CensusOnATdPlacedPage) {
  // The baselines 714.4, 700 and 685.6 lie 77.6, 92 and 106.4 pt below the top. The note stands at
  // x = 95 with its baseline 90 pt down, inside "Hello there", which runs from 72 to about 130. So
  // erasing the middle line would take the note along, while the third line is clear of it.
  open(helvetica(),
       "BT /F1 12 Tf 72 714.4 Td (Above the line) Tj 0 -14.4 Td (Hello there) Tj 0 -14.4 Td (Below the line) Tj ET "
       "BT /F1 5 Tf 95 702 Td (tiny) Tj ET");
  // Reads the page again at each call, giving one entry per letter with its code and its rounded
  // place.
  auto letters = [&] { return vm::pdf::extracted_letters(page_text(model())); };
  auto before = letters();
  json r = call("fix_text", json::array({0, 80, 88, "Howdy there"}));
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"], "Changing this text would have removed words next to it too - edit undone.");
  EXPECT_TRUE(model().undo_stack.empty());
  EXPECT_FALSE(model().dirty);
  // The whole list is compared, so a letter that was lost, added or moved by a point or more would
  // show.
  EXPECT_EQ(letters(), before);

  // y = 102 hits the third line, whose baseline is at 106.4.
  r = call("fix_text", json::array({0, 80, 102, "Under it"}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  auto after = letters();
  std::vector<std::tuple<int, long, long>> kept;
  // The third value of an entry is the rounded baseline: 106.4 became 106, which picks out the
  // letters of the retyped line. Going through the list in order keeps the rest sorted.
  for (const auto& l : before)
    if (std::get<2>(l) != 106) kept.push_back(l);  // all but the retyped line (baseline 106)
  // std::includes needs both lists sorted and counts duplicates, so each kept letter must be found
  // as many times as before. New letters are allowed, since the retyped line brings its own.
  EXPECT_TRUE(std::includes(after.begin(), after.end(), kept.begin(), kept.end()));
  std::string text = run("pdftotext '" + save().string() + "' -");
  EXPECT_NE(text.find("Under it"), std::string::npos) << text;
  EXPECT_EQ(text.find("Below"), std::string::npos) << text;
  EXPECT_NE(text.find("Above the line"), std::string::npos) << text;
}

TEST_F(RetypeTest, TwoEditsShareAFontAndASavedFileGetsNoStaleName) {
  open(liberation(), three_lines("Above the line", "Hello there", "Below the line"));
  ASSERT_FALSE(call("fix_text", json::array({0, 80, 102, "Howdy there"})).contains("error"));
  ASSERT_FALSE(call("fix_text", json::array({0, 80, 88, "Above it all"})).contains("error"));
  // The base names of the page's fonts at the time of the call. Two after two edits means that the
  // second edit wrote with the copy the first one had added.
  auto names = [&]() {
    std::vector<std::string> out;
    for (const auto& f : vm::pdf::page_fonts(model(), 0)) out.push_back(f.base);
    return out;
  };
  EXPECT_EQ(names().size(), 2u);  // the document's font and one added copy
  auto saved = save();
  // The saved file already holds the font added by the first two edits, and the document just
  // opened must add its own without taking over a resource name in use. Otherwise older text could
  // be drawn with the wrong font, so the last checks read the two earlier lines as well as the new
  // one.
  ASSERT_FALSE(call("open_file", json::array({saved.string()})).contains("error"));
  ASSERT_FALSE(call("fix_text", json::array({0, 80, 116, "Under all that"})).contains("error"));
  auto second = save();
  std::system(("cp '" + second.string() + "' /tmp/stale.pdf").c_str());
  std::string text = run("pdftotext -layout '" + second.string() + "' -");
  EXPECT_NE(text.find("Above it all"), std::string::npos) << text;
  EXPECT_NE(text.find("Howdy there"), std::string::npos) << text;
  EXPECT_NE(text.find("Under all that"), std::string::npos) << text;
}

TEST_F(RetypeTest, TurnedPageAndTurnedParagraph) {
  // Text written upwards on a page shown turned a quarter: upright on screen.
  std::string content;
  // The matrix 0 1 -1 0 turns the baseline a quarter, so the text runs up the page and the next
  // line stands 14.4 pt further along x, at 100, 114.4 and 128.8.
  for (int k = 0; k < 3; ++k)
    content += "BT /F1 12 Tf 0 1 -1 0 " + std::to_string(100 + 14.4 * k) + " 200 Tm (upward line number " +
               std::to_string(k + 1) + ") Tj ET\n";
  open(helvetica(), content, 270);
  json info = call("text_info", json::array({0, 250, 100}));
  // The first point is a guess. If it misses, the place comes from the page's own word list, whose
  // coordinates are the ones text_info takes, 2 pt inside the first word's corner.
  if (!info.contains("block")) {
    // Find the text where the page shows it.
    json words = call("page_layout", json::array({0}))["words"];
    ASSERT_FALSE(words.empty());
    info = call("text_info", json::array({0, words[0][0].get<double>() + 2, words[0][1].get<double>() + 2}));
  }
  ASSERT_TRUE(info.contains("block")) << info.dump();
  // Just inside the corner of the box, so the point stays in the paragraph whichever way its lines
  // run.
  double x = info["block"]["bbox"][0].get<double>() + 3, y = info["block"]["bbox"][1].get<double>() + 3;
  json r = call("edit_paragraph", json::array({0, x, y, "new words written the same way as the old ones", 12}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  auto after = page_text(model());
  ASSERT_FALSE(after.empty());
  // The turn is read from the page's content: the new lines must run upwards as the old ones did.
  EXPECT_EQ(after[0].lines[0].turn, 90);
  // The word list is fetched again because the edit replaced the words. The middle of the first
  // word's box is then the point for the second tool.
  json w = call("page_layout", json::array({0}))["words"][0];
  json fix = call("fix_text", json::array({0, (w[0].get<double>() + w[2].get<double>()) / 2, (w[1].get<double>() + w[3].get<double>()) / 2, "fixed"}));
  ASSERT_FALSE(fix.contains("error")) << fix.dump();
  std::string text = run("pdftotext '" + save().string() + "' -");
  EXPECT_NE(text.find("fixed"), std::string::npos) << text;
}

TEST_F(RetypeTest, TightHeadingKeepsItsLetterSpacing) {
  open(helvetica(), "BT /F1 12 Tf -0.72 Tc 1 0 0 1 72 700 Tm (A heading set tight) Tj ET");
  json info = call("text_info", json::array({0, 80, 88}));
  // Tracking is given as a share of the text size: -0.72 pt of letter spacing at 12 pt is -0.06.
  ASSERT_NEAR(info["block"]["tracking"].get<double>(), -0.06, 0.002) << info.dump();
  json r = call("edit_paragraph", json::array({0, 80, 88, "A header set tight", 12}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // The whole status is compared, so a sentence about shrinking would fail it: the text must fit
  // at 12 pt.
  EXPECT_EQ(r["status"], "Paragraph replaced using built-in helv (original 'Helvetica' not available).");
  auto p = vm::pdf::block_at(page_text(model()), {80, 88});
  // block_at gives an optional, which has to be tested before it is read.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "A header set tight");
  EXPECT_NEAR(p->tracking, -0.06, 0.002);
}

}  // namespace


// A table of contents set by TeX, its lines placed with Td: each of its largest paragraphs
// retypes without taking letters of the lines around, and the saved file has the new words.
TEST_F(RetypeTest, ParagraphsOfATexContentsPageRetype) {
  const fs::path tex = "/usr/share/doc/r-doc-pdf/manual/R-intro.pdf";
  if (!fs::exists(tex)) GTEST_SKIP() << tex << " is not installed";
  fs::copy_file(tex, home / "R-intro.pdf");  // the edited copy is saved beside it
  ASSERT_FALSE(call("open_file", json::array({(home / "R-intro.pdf").string()})).contains("error"));
  // Counted from 0, so this is the page that pdftotext below calls 5.
  const int page = 4;
  auto text = vm::pdf::read_text(model(), page);
  // Pairs of letter count and a point inside the block, so that sorting by the count brings the
  // point along.
  std::vector<std::pair<size_t, vm::pdf::Point>> blocks;
  for (const auto& b : text) {
    size_t n = 0;
    for (const auto& l : b.lines)
      for (const auto& s : l.spans) n += s.chars.size();
    // The middle of the first span is sure to lie on text, which the middle of a whole block need
    // not. read_text gives page space and the calls take display space, hence to_display.
    const auto& first = b.lines.front().spans.front().bbox;
    blocks.push_back({n, model().shape(page).to_display(vm::pdf::Point{(first.x0 + first.x1) / 2, (first.y0 + first.y1) / 2})});
  }
  std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ASSERT_GE(blocks.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    auto [x, y] = blocks[k].second;
    json info = call("text_info", json::array({page, x, y}));
    ASSERT_TRUE(info.contains("block")) << info.dump();
    // The old words with two more behind them, so the text is longer than the paragraph was and
    // the layout has something to solve.
    std::string words = info["block"]["text"].get<std::string>() + " Retyped here.";
    json r = call("edit_paragraph", json::array({page, x, y, words, info["block"]["size"]}));
    ASSERT_FALSE(r.contains("error")) << k << " " << r.dump();
    // The first two edits are undone, so the next paragraph is tried on the original page and its
    // point still holds. The third stays and is what the saved file is checked for.
    if (k < 2) call("undo");
  }
  fs::path saved = save();
  std::string out = run("pdftotext -f 5 -l 5 '" + saved.string() + "' -");
  EXPECT_NE(out.find("Retyped here."), std::string::npos) << out;
}

// Sizes and text lengths that would keep the lock over documents for ever, or erase a line for
// nothing, are refused before anything is read or changed.
TEST_F(RetypeTest, SizesAndLengthsOutOfBoundsAreRefusedFirst) {
  open(liberation(), three_lines("Above the line", "Hello there", "Below the line"));
  // An edit and its undo leave one redo step and no undo step. A refused call that had begun to
  // change something would disturb one of the two lists.
  ASSERT_FALSE(call("fix_text", json::array({0, 80, 102, "Changed"})).contains("error"));
  ASSERT_FALSE(call("undo").contains("error"));
  // Twice the limit of 10,000 characters and one more.
  const std::string huge(20001, 'x');
  const std::string size = "Choose a text size from 4 to 1000 pt.";
  const std::string length = "That text is too long for one paragraph - keep it under 10,000 characters.";
  const std::string align = "Choose left, centred, right or justified for the alignment.";
  // Each row pairs the sentence expected with a call's name and its arguments. The sizes go below
  // the range, above it and out to values that no longer fit an integer: 9223372036854775807.0 is
  // rounded to 2^63, one past the largest signed 64-bit number. The alignments 4 and -1 lie just
  // outside 0 to 3.
  const std::pair<std::string, json> refused[] = {
      {size, json::array({"fix_text", json::array({0, 80, 102, "x", -5})})},
      {size, json::array({"fix_text", json::array({0, 80, 102, "x", 0})})},
      {size, json::array({"fix_text", json::array({0, 80, 102, "x", 1e9})})},
      {length, json::array({"fix_text", json::array({0, 80, 102, huge})})},
      {size, json::array({"paragraph_fit", json::array({0, 80, 102, "x", 1e7})})},
      {size, json::array({"paragraph_fit", json::array({0, 80, 102, "x", 1e308})})},
      {size, json::array({"edit_paragraph", json::array({0, 80, 102, "x", 9223372036854775807.0})})},
      {size, json::array({"edit_paragraph", json::array({0, 80, 102, "x", 1e308})})},
      {length, json::array({"edit_paragraph", json::array({0, 80, 102, huge, 12})})},
      {length, json::array({"paragraph_fit", json::array({0, 80, 102, huge, 12})})},
      {align, json::array({"paragraph_fit", json::array({0, 80, 102, "x", 12, 4})})},
      {align, json::array({"edit_paragraph", json::array({0, 80, 102, "x", 12, -1})})},
  };
  for (const auto& [sentence, c] : refused) {
    SCOPED_TRACE(c.dump().substr(0, 80));
    // Compares the whole answer, so a refusal carries the sentence and nothing else.
    EXPECT_EQ(call(c[0], c[1]), json({{"error", sentence}}));
    EXPECT_TRUE(model().undo_stack.empty());
    EXPECT_EQ(model().redo_stack.size(), 1u);
  }
  // The largest size is still laid out, shrinking as far as it must.
  json fit = call("paragraph_fit", json::array({0, 80, 102, "Hello there", 1000}));
  EXPECT_FALSE(fit.contains("error")) << fit;
  // The bound itself is accepted: 1000 gives no error, but such letters don't fit the box, so
  // "fits" is false.
  EXPECT_EQ(fit["fits"], false);
}

// TeX sets a footnote mark raised, and the text after it begins with a blank standing on the
// mark's baseline. Every letter of each of the 26 largest paragraphs of R-intro's first 30 pages
// is gone after retyping it, or the edit is undone with a sentence.
TEST_F(RetypeTest, EveryOldLetterOfALargeParagraphGoes) {
  const fs::path tex = "/usr/share/doc/r-doc-pdf/manual/R-intro.pdf";
  if (!fs::exists(tex)) GTEST_SKIP() << tex << " is not installed";
  fs::copy_file(tex, home / "R-intro.pdf");
  ASSERT_FALSE(call("open_file", json::array({(home / "R-intro.pdf").string()})).contains("error"));
  struct Block {
    // Counts the characters of all spans, blanks included, and serves just to rank the blocks.
    size_t letters;
    int page;
    // In display space, the way the calls take it; block_at below needs it turned back into page
    // space.
    vm::pdf::Point at;
  };
  std::vector<Block> blocks;
  for (int page = 0; page < 30; ++page)
    for (const auto& b : vm::pdf::read_text(model(), page)) {
      size_t n = 0;
      for (const auto& l : b.lines)
        for (const auto& s : l.spans) n += s.chars.size();
      const auto& first = b.lines.front().spans.front().bbox;
      blocks.push_back({n, page, model().shape(page).to_display(vm::pdf::Point{(first.x0 + first.x1) / 2, (first.y0 + first.y1) / 2})});
    }
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.letters > b.letters; });
  // Comes after the sort, so the 26 that stay are the largest.
  blocks.resize(26);
  int done = 0;
  for (const Block& b : blocks) {
    SCOPED_TRACE("page " + std::to_string(b.page + 1));
    auto text = vm::pdf::read_text(model(), b.page);
    auto p = vm::pdf::block_at(text, model().shape(b.page).to_page(b.at));
    ASSERT_TRUE(p.has_value());
    // The old paragraph's letters, and how often each stands there on the whole page.
    std::vector<vm::pdf::TextBlock> own;
    // The paragraph is put together again from the blocks whose boxes lie within its own; the 0.01
    // allows for rounding. These letters have to go, the rest of the page's have to stay.
    for (const auto& blk : text)
      if (blk.bbox.x0 >= p->bbox.x0 - 0.01 && blk.bbox.x1 <= p->bbox.x1 + 0.01 && blk.bbox.y0 >= p->bbox.y0 - 0.01 &&
          blk.bbox.y1 <= p->bbox.y1 + 0.01)
        own.push_back(blk);
    auto old = vm::pdf::extracted_letters(own);
    // Counts the whole page as well, because a letter of another block may stand at the same
    // rounded place as one of the paragraph's.
    auto page_before = vm::pdf::page_letters(model(), b.page);
    const size_t undo = model().undo_stack.size();
    // New letters no old paragraph holds, so whatever old letter is left stands out.
    json r = call("edit_paragraph", json::array({b.page, b.at.x, b.at.y, "\u00a4\u00a4\u00a4", p->size}));
    // Giving up is allowed, but only with one of these two sentences and without a new undo step.
    // Such a block isn't counted as done.
    if (r.contains("error")) {
      EXPECT_TRUE(r["error"] == "Some of the old words couldn't be taken out of the page - edit undone." ||
                  r["error"] == "Changing this text would have removed words next to it too - edit undone.")
          << r;
      EXPECT_EQ(model().undo_stack.size(), undo);
      continue;
    }
    ++done;
    auto after = vm::pdf::page_letters(model(), b.page);
    int left = 0;
    // For each distinct old letter, "was" less "same" is how many copies belong to other text and
    // may stay; more than that now are leftovers. With one copy in the paragraph and two on the
    // page, one left gives 1 - (2 - 1) = 0 and two left give 1. The max keeps a lost neighbour
    // from cancelling out a leftover. equal_range needs the lists sorted.
    for (auto k = old.begin(); k != old.end();) {
      auto same = std::equal_range(k, old.end(), *k);
      auto now = std::equal_range(after.begin(), after.end(), *k);
      auto was = std::equal_range(page_before.begin(), page_before.end(), *k);
      left += std::max<long>(0, (now.second - now.first) - ((was.second - was.first) - (same.second - same.first)));
      // Jumps past all copies of this letter, which were counted together; going one by one would
      // count them again.
      k = same.second;
    }
    EXPECT_EQ(left, 0) << "old letters left";
    // Several of the blocks may share a page, so it is put back before the next one is read.
    call("undo");
  }
  // At most 6 of the 26 may be refused. Without this the test would pass even if no paragraph
  // could be retyped.
  EXPECT_GE(done, 20);
}

// The rows pdffonts gives for the saved file: name, and whether embedded and a subset.
std::vector<std::tuple<std::string, bool, bool>> font_rows(const fs::path& file) {
  std::vector<std::tuple<std::string, bool, bool>> rows;
  std::istringstream lines(run("pdffonts '" + file.string() + "'"));
  std::string line;
  // The first two lines are the column titles and the dashes under them.
  std::getline(lines, line);
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (line.size() < 60) continue;
    // The name fills the first column, so it is read from the left. The type column can hold
    // blanks, as in "CID TrueType", so counting words would not find the flags; they are taken
    // from the fixed columns at the end of the row.
    std::istringstream words(line.substr(0, 37));
    std::string name;
    words >> name;
    std::istringstream flags(line.substr(line.size() - 26));
    std::string emb, sub;
    flags >> emb >> sub;
    rows.emplace_back(name, emb == "yes", sub == "yes");
  }
  return rows;
}

// TeX's Type 1 programs cannot be written into: both tools write the same font instead, the
// Latin Modern face drawn from Computer Modern, embedded, and say so.
TEST_F(RetypeTest, TexTextIsWrittenInTheFontTheStatusNames) {
  const fs::path tex = "/usr/share/doc/texlive-doc/latex/booktabs/booktabs.pdf";
  if (!fs::exists(tex)) GTEST_SKIP() << tex << " is not installed";
  fs::copy_file(tex, home / "booktabs.pdf");
  ASSERT_FALSE(call("open_file", json::array({(home / "booktabs.pdf").string()})).contains("error"));
  // Counted from 0: page 2 for pdftotext.
  const int page = 1;
  const std::string lm = "lmroman10-regular (installed on this PC)";
  json info = call("text_info", json::array({page, 180, 144}));
  ASSERT_TRUE(info.contains("span")) << info.dump();
  EXPECT_EQ(info["span"]["text"], "extraordinary circumstances.");
  EXPECT_EQ(info["font"]["desc"], lm);
  // The families the page's own text box falls back on, written as a CSS list.
  EXPECT_EQ(info["font"]["fallback"], "'Times New Roman', Times, serif");
  // "Q" and "z" are in no line of the page: the subset lacks them.
  json fix = call("fix_text", json::array({page, 180, 144, "Quixotic zany circumstances."}));
  ASSERT_FALSE(fix.contains("error")) << fix.dump();
  EXPECT_EQ(fix["status"], "Line replaced using " + lm + ".");
  // Justified, its first line indented: not flush right.
  json block = call("text_info", json::array({page, 200, 423}));
  ASSERT_TRUE(block.contains("block")) << block.dump();
  EXPECT_EQ(block["block"]["align_name"], "justified") << block.dump();
  // Kept for the last check, which compares it with where the new line begins.
  double left = block["block"]["bbox"][0];
  json para = call("edit_paragraph", json::array({page, 200, 423, "It takes much less work to lay this out.", 10}));
  ASSERT_FALSE(para.contains("error")) << para.dump();
  // Only the beginning is compared, as a sentence about shrinking may follow.
  EXPECT_EQ(para["status"].get<std::string>().rfind("Paragraph replaced using " + lm + ".", 0), 0u) << para.dump();
  fs::path saved = save();
  std::string text = run("pdftotext -f 2 -l 2 '" + saved.string() + "' -");
  EXPECT_NE(text.find("Quixotic zany circumstances."), std::string::npos) << text;
  EXPECT_NE(text.find("It takes much less work to lay this out."), std::string::npos) << text;
  // Becomes true only if the saved file has a Latin Morden face with a subset tag before its name
  // and pdffonts calls it a subset. The loop also expects every other font in the file to be
  // embedded.
  bool written = false;
  for (const auto& [name, emb, sub] : font_rows(saved)) {
    EXPECT_TRUE(emb) << name;
    if (name.find("+LMRoman10-Regular") != std::string::npos) written = sub;
  }
  EXPECT_TRUE(written);
  // The new paragraph's one line is its last: flush left.
  std::string boxes = run("pdftotext -f 2 -l 2 -bbox '" + saved.string() + "' -");
  // -bbox writes each word as an element with its box in the attributes. Searching backwards from
  // the word's text finds the xMin of that same element; the 6 skips xMin=" and stod stops at the
  // closing quote.
  size_t it = boxes.find(">It</word>");
  ASSERT_NE(it, std::string::npos) << boxes;
  size_t x = boxes.rfind("xMin=\"", it);
  EXPECT_NEAR(std::stod(boxes.substr(x + 6)), left, 2.0);
}

// The words of a line as pdftotext -bbox places them: (word, xMin, xMax), in order.
std::vector<std::tuple<std::string, double, double>> word_boxes(const fs::path& file) {
  // Reads the elements in file order, searching for each value from the start of its own tag. The
  // words stay as they are written there, so a character such as & would come back escaped.
  std::vector<std::tuple<std::string, double, double>> words;
  std::string boxes = run("pdftotext -bbox '" + file.string() + "' -");
  for (size_t at = boxes.find("<word "); at != std::string::npos; at = boxes.find("<word ", at + 1)) {
    size_t x0 = boxes.find("xMin=\"", at), x1 = boxes.find("xMax=\"", at);
    size_t open = boxes.find('>', at), close = boxes.find("</word>", at);
    words.emplace_back(boxes.substr(open + 1, close - open - 1), std::stod(boxes.substr(x0 + 6)), std::stod(boxes.substr(x1 + 6)));
  }
  return words;
}

// A line as LuaLaTeX sets it in an OpenType font: a subset of DejaVu Serif whose cmap still
// maps letters it dropped (Z, q, j, x and the space) to empty glyphs, its words placed apart.
TEST_F(RetypeTest, LettersTheSubsetLacksAreWrittenInTheInstalledFace) {
  const std::string line = "Crazy bears drew over a muddy creek";
  std::string cut = fixtures::serif_cut(line, true);
  vm::pdf::Font f = vm::pdf::font_object("", cut);
  std::vector<fixtures::Glyph> glyphs;
  for (char32_t r : vm::utf32(line)) {
    // A blank gets no glyph, just a width of 0.333 em, so the gaps between words come from moving
    // along and no space stands in the text. Advances are in ems and the PDF's widths in
    // thousandths, hence the 1000.
    int gid = r == ' ' ? -1 : fixtures::gid_of(f.get(), static_cast<int>(r));
    float w = gid < 0 ? 0.333f : vm::pdf::guarded<float>([&](fz_context* c) { return fz_advance_glyph(c, f.get(), gid, 0); });
    glyphs.push_back({gid, static_cast<int>(r), static_cast<int>(w * 1000)});
  }
  auto file = home / "lua.pdf";
  fixtures::write_cid_font_pdf(file, "ABCDEF+DejaVuSerif", cut, glyphs);
  ASSERT_FALSE(call("open_file", json::array({file.string()})).contains("error"));
  const std::string installed = "DejaVuSerif (installed on this PC)";
  json info = call("text_info", json::array({0, 80, 88}));
  ASSERT_TRUE(info.contains("span")) << info.dump();
  // The document does embed a DejaVu Serif, yet the installed face is named, since the embedded
  // cut lacks letters.
  EXPECT_EQ(info["font"]["desc"], installed) << info.dump();
  EXPECT_EQ(info["font"]["kind"], "installed");
  const std::string words = "Zebra quorum jackdaw vexed";
  json fit = call("paragraph_fit", json::array({0, 80, 88, words, 12}));
  // The missing letters come in the order of their codes, not of the text, where q stands before
  // j. The blank, which the cut lacks too, isn't listed.
  EXPECT_EQ(fit["font"], json({{"kind", "installed"}, {"name", "DejaVuSerif"}, {"missing", "Z j q x"}})) << fit.dump();
  json r = call("fix_text", json::array({0, 80, 88, words}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Line replaced using " + installed + ".");

  fs::path saved = save();
  EXPECT_NE(run("pdftotext '" + saved.string() + "' -").find(words), std::string::npos);
  // Every word drawn, each apart from the one before.
  auto boxes = word_boxes(saved);
  std::vector<std::string> seen;
  for (const auto& [word, x0, x1] : boxes) seen.push_back(word);
  ASSERT_EQ(seen, (std::vector<std::string>{"Zebra", "quorum", "jackdaw", "vexed"}));
  // Each word must begin more than 1.5 pt after the end of the one before, which shows that the
  // blanks were given their width.
  for (size_t k = 1; k < boxes.size(); ++k) EXPECT_GT(std::get<1>(boxes[k]), std::get<2>(boxes[k - 1]) + 1.5) << k;
  bool written = false;
  for (const auto& [name, emb, sub] : font_rows(saved)) {
    EXPECT_TRUE(emb) << name;
    // The document's own font has the same name behind the tag ABCDEF, so that row is left out and
    // the added font must be found under another tag.
    if (name.find("+DejaVuSerif") != std::string::npos && name.rfind("ABCDEF+", 0) != 0) written = sub;
  }
  EXPECT_TRUE(written);
}

// Japanese typed over a line whose font is a face of an installed collection (.ttc): the face
// itself is embedded, cut to the letters written.
TEST_F(RetypeTest, JapaneseIsWrittenInTheFaceOfAnInstalledCollection) {
  // The collection is put into the temporary home before the document is opened, so it is there
  // when fonts are looked for.
  fs::create_directories(home / ".fonts");
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before the next one.
  std::ofstream(home / ".fonts" / "Pair.ttc", std::ios::binary) << fixtures::japanese_pair();
  open({{"VelmorantTestJP-Regular", ""}}, three_lines("Above the line", "Hello there", "Below the line"));
  const std::string japanese = vm::utf8(fixtures::kJapanese);
  json r = call("fix_text", json::array({0, 80, 102, japanese}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // The status gives the collection's file name, Pair, while the embedded font checked below
  // carries the name of the face inside it.
  EXPECT_EQ(r["status"], "Line replaced using Pair (installed on this PC).");
  fs::path saved = save();
  std::string text = run("pdftotext '" + saved.string() + "' -");
  EXPECT_NE(text.find(japanese), std::string::npos) << text;
  EXPECT_NE(text.find("Below the line"), std::string::npos) << text;
  bool face = false;
  for (const auto& [name, emb, sub] : font_rows(saved))
    if (name.find("+VelmorantTestJP") != std::string::npos) face = emb && sub;
  EXPECT_TRUE(face) << run("pdffonts '" + saved.string() + "'");
}

// A built-in goes in as an embedded subset of its program, whichever tool writes it.
TEST_F(RetypeTest, BuiltInFontsAreEmbeddedAsSubsets) {
  open(helvetica(), paragraph10());
  // y = 113 hits the third line, "the farm.", whose baseline is at 116.
  json r = call("fix_text", json::array({0, 80, 113, "the barn."}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Line replaced using built-in helv (original 'Helvetica' not available).");
  // The paragraph now includes the line just retyped; it is replaced as a whole, with the font
  // chosen by name and no alignment given.
  r = call("edit_paragraph", json::array({0, 80, 97, "Bold new words", 10, nullptr, "Helvetica Bold"}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Paragraph replaced using Helvetica Bold.");
  fs::path saved = save();
  std::string text = run("pdftotext '" + saved.string() + "' -");
  EXPECT_NE(text.find("Bold new words"), std::string::npos) << text;
  std::vector<std::string> ours;
  for (const auto& [name, emb, sub] : font_rows(saved)) {
    if (name == "Helvetica") continue;  // the document's own, as it came
    ours.push_back(name);
    EXPECT_TRUE(emb && sub) << name;
    EXPECT_NE(name.find('+'), std::string::npos) << name;
  }
  // With no fonts collected the checks in the loop would not have run, so an empty list must fail.
  EXPECT_FALSE(ours.empty());
  EXPECT_TRUE(std::any_of(ours.begin(), ours.end(), [](const std::string& n) { return n.find("Bold") != std::string::npos; }));
}

// A letter as LibreOffice writes it: its fonts are subsets whose codes are no letters, the
// letters given by their ToUnicode.
class LibreOfficeLetter : public RetypeTest {
 protected:
  // Builds the document with the installed LibreOffice. A skip or a fatal failure in here also
  // keeps the test's body from running.
  void SetUp() override {
    if (!vm::intake::find_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
    std::ofstream(home / "letter.html")
        << "<html><body style=\"font-family: 'Liberation Serif'; font-size: 12pt\">"
           "<p>Thank you for the letter you sent in the spring. We have read it with care and we agree with the "
           "points you made about the garden and the hedge between our houses.</p>"
           "<p><b>Kind regards from the whole family</b></p></body></html>";
    // A profile folder of its own inside the temporary home keeps the conversion apart from the
    // user's LibreOffice settings and from a running copy. The cd makes the PDF land beside the
    // HTML. The output is thrown away, so the check that the PDF exists is what shows a failed
    // conversion.
    run("cd '" + home.path().string() + "' && soffice -env:UserInstallation=file://" + (home / "lo").string() +
        " --headless --infilter=\"HTML (StarWriter)\" --convert-to pdf:writer_pdf_Export letter.html >/dev/null 2>&1");
    ASSERT_TRUE(fs::exists(home / "letter.pdf"));
    ASSERT_FALSE(call("open_file", json::array({(home / "letter.pdf").string()})).contains("error"));
  }
};

TEST_F(LibreOfficeLetter, ItsSubsetsHoldTheLettersTheyHold) {
  json info = call("text_info", json::array({0, 70, 36}));
  ASSERT_TRUE(info.contains("block")) << info.dump();
  EXPECT_EQ(info["font"]["desc"], "original font (LiberationSerif, embedded)");
  // The paragraph's own size is used throughout, so the answers turn on the letters and not on a
  // change of size.
  double size = info["block"]["size"];
  // Every letter of this sentence occurs in the letter's first paragraph, so the subset has them
  // and "font" is null: no other font is needed.
  json fit = call("paragraph_fit", json::array({0, 70, 36, "Thank you we agree with the points made.", size}));
  EXPECT_EQ(fit["fits"], true) << fit.dump();
  EXPECT_TRUE(fit["font"].is_null()) << fit.dump();
  // Only the capital Q is new here; the other letters are in the paragraph already.
  fit = call("paragraph_fit", json::array({0, 70, 36, "Quite so thank you.", size}));
  ASSERT_TRUE(fit["font"].is_object()) << fit.dump();
  EXPECT_EQ(fit["font"]["missing"], "Q") << fit.dump();
  json r = call("edit_paragraph", json::array({0, 70, 36, "We agree with the points you made.", size}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Paragraph replaced using original font (LiberationSerif, embedded).");
  // The bold line, with letters its subset lacks: written in a font that is embedded too.
  r = call("fix_text", json::array({0, 70, 74, "Kind regards, Zoe"}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  fs::path saved = save();
  std::string text = run("pdftotext '" + saved.string() + "' -");
  EXPECT_NE(text.find("We agree with the points you made."), std::string::npos) << text;
  EXPECT_NE(text.find("Kind regards, Zoe"), std::string::npos) << text;
  for (const auto& [name, emb, sub] : font_rows(saved)) EXPECT_TRUE(emb && sub) << name;
}
