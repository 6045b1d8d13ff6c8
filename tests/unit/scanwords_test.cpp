// SPDX-License-Identifier: AGPL-3.0-or-later
// Words in a scan: the words of a read line, the sentence afterwards, Tesseract's TSV, which
// pages are scans, and the job over a fake Tesseract with canned output.
#include "intake/scanwords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "frame/bridge.h"
#include "intake/ocr.h"

using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;
using fixtures::PathFirst;
namespace sw = vm::intake::scanwords;

namespace {

sw::Corners box(double x0, double x1, double y0 = 0.5, double y1 = 0.55) {
  return {sw::Pt{x0, y0}, sw::Pt{x1, y0}, sw::Pt{x0, y1}};
}

void near(const sw::Pt& p, double x, double y, const std::string& what) {
  EXPECT_NEAR(p.x, x, 1e-9) << what;
  EXPECT_NEAR(p.y, y, 1e-9) << what;
}

// Two words of one line and a third on the next, as Tesseract lists them; a blank word and a
// line-level row that must be passed over.
const char* kTsv =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"
    "4\t1\t1\t1\t1\t0\t100\t200\t700\t50\t-1\t\n"
    "5\t1\t1\t1\t1\t1\t100\t200\t300\t50\t96.1\tHello\n"
    "5\t1\t1\t1\t1\t2\t500\t200\t300\t50\t95.0\tworld\n"
    "5\t1\t1\t1\t1\t3\t850\t200\t10\t50\t95.0\t \n"
    "5\t1\t1\t1\t2\t1\t100\t300\t400\t50\t91.0\tagain\n"
    "5\t1\t1\t1\n";

// A `tesseract` that reads its input, counts its runs and prints <dir>/tsv; from the run
// after <dir>/slow_after it sleeps instead, until it is stopped. While <dir>/hold is there it
// waits for <dir>/go (or a minute) before it answers, so a test acts while the pages are read.
fs::path fake_tesseract(const fs::path& dir, const std::string& tsv) {
  fs::create_directories(dir);
  std::ofstream(dir / "tsv") << tsv;
  std::string d = dir.string();
  // Each run takes its number by a folder of its own (mkdir is atomic): runs started together
  // would otherwise count one another's lines and all take the same number.
  std::ofstream(dir / "tesseract") << "#!/bin/sh\ncat > /dev/null\n"
                                   << "n=1; while ! mkdir '" << d << "/ticket.'$n 2>/dev/null; do n=$((n + 1)); done\n"
                                   << "echo run >> '" << d << "/runs'\n"
                                   << "if [ -f '" << d << "/slow_after' ] && [ $n -gt $(cat '" << d
                                   << "/slow_after') ]; then exec sleep 600; fi\n"
                                   << "if [ -f '" << d << "/hold' ]; then i=0; while [ ! -e '" << d
                                   << "/go' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done; fi\n"
                                   << "cat '" << d << "/tsv'\n";
  fs::permissions(dir / "tesseract", fs::perms::owner_all);
  return dir;
}

class ScanJobTest : public ::testing::Test {
 protected:
  void SetUp() override { vm::intake::set_tesseract_slots(1); }
  void TearDown() override { vm::intake::set_tesseract_slots(0); }
  TempHome home;
  Bridge bridge;
  json open(int pages) {
    auto file = home / "scan.pdf";
    fixtures::write_pdf(file, fixtures::numbered(pages));
    return bridge.post("open_file", {file.string()});
  }
  json status() { return bridge.post("scan_words_status", json::array()); }
  json result() {
    json s;
    return fixtures::eventually([&] { return (s = status()).contains("result"); }) ? s["result"] : json(nullptr);
  }
  json all(int n) {
    json p = json::array();
    for (int i = 0; i < n; ++i) p.push_back(i);
    return p;
  }
  std::string page_text(int i) {
    std::lock_guard hold(bridge.lock());
    std::string out;
    for (const auto& w : bridge._need_doc().words(i)) out += w.text + " ";
    return out;
  }
};

}  // namespace

TEST(WordsIn, LinesAndBoxes) {
  // No boxes: the line shared out by characters, the first word reaching to the second.
  auto shared = sw::words_in("ab cd", nullptr, box(0, 1));
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0].text, "ab ");
  near(shared[0].at[0], 0, 0.5, "ab starts the line");
  near(shared[0].at[1], 0.6, 0.5, "ab reaches to cd");
  near(shared[0].at[2], 0, 0.55, "ab's top");
  EXPECT_EQ(shared[1].text, "cd");
  near(shared[1].at[0], 0.6, 0.5, "cd");
  near(shared[1].at[1], 1.0, 0.5, "cd ends the line");

  struct Case {
    const char* what;
    std::vector<sw::Corners> boxes;
    std::vector<double> starts;  // each word's bottom-left x
  };
  std::vector<Case> cases = {
      {"trusted boxes are kept", {box(0.1, 0.3), box(0.5, 0.9)}, {0.1, 0.5}},
      {"every box the whole line: shared out", {box(0, 1), box(0, 1)}, {0, 0.6}},
      {"boxes going backwards: shared out", {box(0.5, 0.9), box(0.1, 0.3)}, {0, 0.6}},
      {"a box missing: shared out", {box(0.1, 0.3)}, {0, 0.6}},
  };
  for (const auto& c : cases) {
    size_t next = 0;
    auto words = sw::words_in("ab cd", [&](size_t, size_t) -> std::optional<sw::Corners> {
      if (next >= c.boxes.size()) return std::nullopt;
      return c.boxes[next++];
    }, box(0, 1));
    ASSERT_EQ(words.size(), c.starts.size()) << c.what;
    for (size_t k = 0; k < words.size(); ++k) EXPECT_NEAR(words[k].at[0].x, c.starts[k], 1e-9) << c.what;
  }

  // One word keeps its box even as wide as the line; touching words get no blank.
  auto one = sw::words_in("word", [](size_t, size_t) { return std::optional<sw::Corners>(box(0, 1)); }, box(0, 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, "word");
  near(one[0].at[1], 1, 0.5, "single word");
  std::vector<sw::Corners> touching = {box(0.1, 0.5), box(0.5, 0.9)};
  size_t next = 0;
  auto glued = sw::words_in("ab cd", [&](size_t, size_t) { return std::optional<sw::Corners>(touching[next++]); }, box(0.1, 0.9));
  EXPECT_EQ(glued[0].text, "ab");
  EXPECT_TRUE(sw::words_in("   ", nullptr, box(0, 1)).empty());
}

TEST(ScanMessage, Sentences) {
  struct Case {
    int written, read, total;
    bool stopped;
    int failed;
    const char* sentence;
  };
  const Case cases[] = {
      {0, 0, 3, true, 0, "Stopped - nothing was changed."},
      {0, 0, 3, false, 0, "No words were found in the scan, so nothing was changed."},
      {0, 0, 3, false, 1, "The words couldn't be added, so nothing was changed."},
      {0, 2, 3, false, 0, "The words couldn't be added, so nothing was changed."},
      {1, 1, 1, false, 0, "The words on 1 page can now be selected, copied, highlighted and found. Save to keep them."},
      {2, 2, 5, true, 0,
       "Stopped. The words on 2 pages can now be selected, copied, highlighted and found. Save to keep them."},
      {3, 3, 5, false, 0,
       "The words on 3 pages can now be selected, copied, highlighted and found. Save to keep them. (2 had no "
       "words that could be read.)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sw::message(c.written, c.read, c.total, c.stopped, c.failed), c.sentence) << c.sentence;
}

TEST(ScanTsv, RowsBecomeLines) {
  auto lines = sw::lines_of_tsv(kTsv, 1000, 1000);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].size(), 2u);
  EXPECT_EQ(lines[0][0].text, "Hello ");
  near(lines[0][0].at[0], 0.1, 0.75, "Hello's bottom-left");
  near(lines[0][0].at[1], 0.5, 0.75, "Hello reaches to world");
  near(lines[0][0].at[2], 0.1, 0.8, "Hello's top-left");
  EXPECT_EQ(lines[0][1].text, "world");
  near(lines[0][1].at[1], 0.8, 0.75, "world's bottom-right");
  ASSERT_EQ(lines[1].size(), 1u);
  EXPECT_EQ(lines[1][0].text, "again");

  auto words = sw::to_page(500, 800, lines);
  near(words[0][0].bl, 50, 200, "display points, y down");
  EXPECT_TRUE(sw::lines_of_tsv("level\n", 10, 10).empty());
  EXPECT_TRUE(sw::lines_of_tsv("", 10, 10).empty());
}

TEST(ScanPages, WhichPagesAreScans) {
  TempHome home;
  auto file = home / "pages.pdf";
  // Text over a grey square, 24 and 25 letters; the square alone; a nearly empty page.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (std::string stream : {std::string("0.5 g 72 72 300 300 re f 0 g BT /F1 12 Tf 72 720 Td (abcdefghijklmnopqrstuvwx) Tj ET"),
                             std::string("0.5 g 72 72 300 300 re f 0 g BT /F1 12 Tf 72 720 Td (abcdefghijklmnopqrstuvwxy) Tj ET"),
                             std::string("0.5 g 72 72 300 300 re f"), std::string("0 g 72 72 2 2 re f")}) {
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(objects.size()) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 4 >>";
  fixtures::write_objects(file, objects);
  vm::pdf::PdfModel m(file.string());
  EXPECT_TRUE(sw::is_scan(m, 0));
  EXPECT_FALSE(sw::is_scan(m, 1));
  EXPECT_TRUE(sw::is_scan(m, 2));
  EXPECT_FALSE(sw::is_scan(m, 3));
  EXPECT_TRUE(sw::looks_blank(m, 3));

  // Read at most 2,400 pixels on the longer side and 4 pixels a point.
  EXPECT_NEAR(sw::read_zoom({595, 842, 0}), 2400.0 / 842, 1e-9);
  EXPECT_NEAR(sw::read_zoom({100, 150, 0}), 4.0, 1e-9);
  auto png = sw::picture(m, 0);
  EXPECT_EQ(png.height, 2400);
  EXPECT_EQ(png.bytes.substr(1, 3), "PNG");
}

TEST(ScanWrite, FontsForTheLetters) {
  TempHome home;
  auto file = home / "w.pdf";
  fixtures::write_pdf(file, fixtures::numbered(2));
  vm::pdf::PdfModel m(file.string());
  auto word = [](const std::string& text, double x, double w) { return sw::Word{text, {x, 400}, {x + w, 400}, {x, 385}}; };
  // Text that Windows-1252 holds goes in Helvetica; Greek in a font file, once for the document.
  EXPECT_EQ(sw::write(m, 0, {{word("café ", 72, 50), word("€5", 122, 20)}}), 2);
  sw::ScanFont greek = sw::choose_font({"καλημέρα", "κόσμε"});
  EXPECT_EQ(greek.name, "VMScan");
  EXPECT_EQ(sw::write(m, 0, {{sw::Word{"καλημέρα", {72, 600}, {200, 600}, {72, 580}}}}, greek), 1);
  EXPECT_EQ(sw::write(m, 1, {{word("κόσμε", 72, 60)}}, greek), 1);
  // Too small to be a word.
  EXPECT_EQ(sw::write(m, 1, {{sw::Word{"x", {10, 10}, {10.3, 10}, {10, 0}}}}), 0);

  auto out = home / "out.pdf";
  m.save(out.string());
  std::string text = fixtures::run("pdftotext '" + out.string() + "' -");
  EXPECT_NE(text.find("café €5"), std::string::npos) << text;
  EXPECT_NE(text.find("καλημέρα"), std::string::npos) << text;
  EXPECT_NE(text.find("κόσμε"), std::string::npos) << text;
  std::string fonts = fixtures::run("pdffonts '" + out.string() + "'");
  // One subset font for both pages, with its ToUnicode map.
  size_t subsets = 0;
  for (size_t at = fonts.find("CID TrueType"); at != std::string::npos; at = fonts.find("CID TrueType", at + 1)) ++subsets;
  EXPECT_EQ(subsets, 1u) << fonts;
  EXPECT_NE(fonts.find("Identity-H       yes yes yes"), std::string::npos) << fonts;
}

TEST_F(ScanJobTest, StartStatusAndResultOnce) {
  ASSERT_FALSE(open(3).contains("error"));
  auto dir = fake_tesseract(home / "bin", kTsv);
  PathFirst path(dir);
  std::ofstream(dir / "hold") << "";
  json started = bridge.post("scan_words_start", json::array({json::array({2, 0, 99, -1, 1.5})}));
  EXPECT_EQ(started, (json{{"running", true}, {"total", 2}}));
  EXPECT_EQ(bridge.post("scan_words_start", {nullptr}), (json{{"running", true}}));
  std::ofstream(dir / "go") << "";
  json r = result();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["changed"], json::array({2, 0}));
  EXPECT_EQ(r["status"], "The words on 2 pages can now be selected, copied, highlighted and found. Save to keep them.");
  EXPECT_TRUE(r["dirty"].get<bool>());
  EXPECT_FALSE(status().contains("result"));
  EXPECT_EQ(status()["done"], 2);
  EXPECT_NE(page_text(2).find("Hello world"), std::string::npos) << page_text(2);
  EXPECT_EQ(page_text(1).find("Hello"), std::string::npos);

  // One undo takes all the words off again.
  ASSERT_FALSE(bridge.post("undo", json::array()).contains("error"));
  EXPECT_EQ(page_text(2).find("Hello"), std::string::npos);
  EXPECT_EQ(page_text(0).find("Hello"), std::string::npos);
}

TEST_F(ScanJobTest, StopAfterTwoOfFive) {
  ASSERT_FALSE(open(5).contains("error"));
  auto dir = fake_tesseract(home / "bin", kTsv);
  PathFirst path(dir);
  std::ofstream(dir / "slow_after") << "2";
  ASSERT_EQ(bridge.post("scan_words_start", json::array({all(5)}))["total"], 5);
  // Two runs answer at once and the others hang; on a busy machine the two may be reported
  // together, so the wait is for at least two.
  fixtures::eventually([&] { return status()["done"].get<int>() >= 2; });
  const int done = status()["done"].get<int>();
  ASSERT_GE(done, 2);
  ASSERT_LT(done, 5);
  EXPECT_EQ(bridge.post("scan_words_stop", json::array()), (json{{"ok", true}}));
  auto t0 = std::chrono::steady_clock::now();
  json r = result();
  // The hanging readers would answer after ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(50));
  ASSERT_TRUE(r.is_object());
  const size_t kept = r["changed"].size();
  EXPECT_GE(kept, 2u);
  EXPECT_LT(kept, 5u);
  EXPECT_EQ(r["status"], "Stopped. The words on " + std::to_string(kept) +
                             " pages can now be selected, copied, highlighted and found. Save to keep them.");
  std::ifstream runs(dir / "runs");
  int n = 0;
  for (std::string line; std::getline(runs, line);) ++n;
  EXPECT_GE(n, 2);
  EXPECT_LE(n, 5);
}

TEST_F(ScanJobTest, UndoWhileReadingChangesNothing) {
  ASSERT_FALSE(open(3).contains("error"));
  ASSERT_FALSE(bridge.post("page_op", {"rotate", 0, 90}).contains("error"));
  auto dir = fake_tesseract(home / "bin", kTsv);
  PathFirst path(dir);
  std::ofstream(dir / "hold") << "";
  ASSERT_EQ(bridge.post("scan_words_start", json::array({all(3)}))["total"], 3);
  ASSERT_FALSE(bridge.post("undo", json::array()).contains("error"));
  std::ofstream(dir / "go") << "";
  json r = result();
  EXPECT_EQ(r, (json{{"error", "The document changed while its words were being read, so nothing was changed. Try again."}}));
  json info = bridge.post("document_info", json::array());
  EXPECT_FALSE(info["can_undo"].get<bool>());
  EXPECT_TRUE(info["can_redo"].get<bool>());
  EXPECT_EQ(page_text(1).find("Hello"), std::string::npos);
}

// The pages in hand when an undo comes are not read to their end: the readers are stopped as
// by Stop (each run here would otherwise take ten minutes, past the wait for the result).
TEST_F(ScanJobTest, UndoStopsThePagesInHand) {
  ASSERT_FALSE(open(3).contains("error"));
  ASSERT_FALSE(bridge.post("page_op", {"rotate", 0, 90}).contains("error"));
  auto dir = fake_tesseract(home / "bin", kTsv);
  PathFirst path(dir);
  std::ofstream(dir / "slow_after") << "0";
  ASSERT_EQ(bridge.post("scan_words_start", json::array({all(3)}))["total"], 3);
  // The undo comes once a page is being read.
  ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(dir / "runs"); }));
  ASSERT_FALSE(bridge.post("undo", json::array()).contains("error"));
  json r = result();
  EXPECT_EQ(r, (json{{"error", "The document changed while its words were being read, so nothing was changed. Try again."}}));
  EXPECT_FALSE(bridge.post("document_info", json::array())["can_undo"].get<bool>());
}

TEST_F(ScanJobTest, NothingWrittenKeepsRedoAndDirtyFlag) {
  ASSERT_FALSE(open(2).contains("error"));
  ASSERT_FALSE(bridge.post("page_op", {"rotate", 0, 90}).contains("error"));
  json before = bridge.post("undo", json::array());
  ASSERT_FALSE(before.contains("error"));
  auto dir = fake_tesseract(home / "bin", "level\tpage_num\n");
  PathFirst path(dir);
  struct Case {
    const char* tsv;
    const char* status;
  };
  // Nothing read; words read but too small to write (one pixel is a third of a point).
  const Case cases[] = {
      {"level\tpage_num\n", "No words were found in the scan, so nothing was changed."},
      {"level\n5\t1\t1\t1\t1\t1\t100\t100\t1\t1\t90\tdot\n", "The words couldn't be added, so nothing was changed."},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "tsv") << c.tsv;
    ASSERT_EQ(bridge.post("scan_words_start", json::array({all(2)}))["total"], 2);
    json r = result();
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["changed"], json::array());
    EXPECT_TRUE(r["can_redo"].get<bool>()) << c.status;
    EXPECT_FALSE(r["can_undo"].get<bool>()) << c.status;
    EXPECT_EQ(r["dirty"], before["dirty"]) << c.status;
  }
  ASSERT_FALSE(bridge.post("redo", json::array()).contains("error"));
}

TEST_F(ScanJobTest, RefusalsAtStart) {
  EXPECT_TRUE(bridge.post("scan_pages", json::array()).contains("error"));
  ASSERT_FALSE(open(2).contains("error"));
  {
    auto dir = fake_tesseract(home / "bin", kTsv);
    PathFirst path(dir);
    EXPECT_EQ(bridge.post("scan_words_start", json::array({json::array({7})})), (json{{"error", "There are no scanned pages here."}}));
  }
  auto empty = home / "empty";
  fs::create_directories(empty);
  std::string old = std::getenv("PATH");
  setenv("PATH", empty.c_str(), 1);
  json r = bridge.post("scan_words_start", {nullptr});
  json pages = bridge.post("scan_pages", json::array());
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(r["error"],
            "Reading the words in a scan needs the free Tesseract add-on - install tesseract-ocr from your software centre.");
  EXPECT_TRUE(pages["engine"].is_null());
}
