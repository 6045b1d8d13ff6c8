// Reading words from pictures and scans: the real Tesseract on a small scan, a fake one for how
// runs share the cores, stop at their time-out and get pictures upright.
#include "intake/ocr.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "fixtures.h"
#include "frame/bridge.h"
#include "task_fixtures.h"
#include "intake/tasks.h"
#include "intake/tools.h"
#include "scan_fixture.h"

using fixtures::TempHome;
using vm::json;
namespace fs = std::filesystem;
using fixtures::PathFirst;
namespace in = vm::intake;

namespace {

// Reads the file byte for byte and stops at the end of the stream. A file that can't be opened
// gives an empty string, so a missing result shows up as a failed search in the text.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Collects what a run logs, in the order it was said. The callback from log() holds a pointer to
// this object, so a Lines has to stay where it is and live at least as long as the run that logs
// to it.
struct Lines {
  std::vector<std::string> lines;
  in::Log log() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

class OcrTest : public ::testing::Test {
 protected:
  TempHome home;
  fs::path out = home / "out";
  // Read when the fixture is built, before a test body can change anything, so TearDown has the
  // settings to go back to.
  in::Programs saved = in::programs();
  // The programs and the slot count are set through free functions rather than kept in the
  // fixture, so they are put back here. GoogleTest calls this after a failed ASSERT too, and the
  // next test doesn't inherit a three-second time-out.
  void TearDown() override {
    in::set_programs(saved);
    in::set_tesseract_slots(0);
  }
  // "outdir" is written last, over any value the caller passed, so results land inside the
  // temporary home.
  json opts(json more = json::object()) {
    more["outdir"] = out.string();
    return more;
  }
  // A tesseract that notes each run (its thread limit, start and end, its input copied), waits
  // `sleep` seconds and writes "<base>.txt". With notes/meet there, a run also waits until a
  // second run has started (or a minute passes), so runs side by side overlap on any machine.
  fs::path fake(const std::string& sleep) {
    fs::path bin = home / "bin";
    fs::create_directories(bin);
    fs::path notes = home / "notes";
    fs::create_directories(notes);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // anyone can run the script. The pid goes to a ".new" file that is then renamed, so a reader
    // finds either no pid or a whole one. A start line has three words and an end line two, which
    // the reader of "runs" relies on. 600 waits of 0.1 s make the minute.
    std::ofstream(bin / "tesseract")
        << "#!/bin/sh\n"
           "n=$$\n"
           "echo $$ > '" << (notes / "pid").string() << ".new'; mv '" << (notes / "pid").string() << ".new' '"
        << (notes / "pid").string() << "'\n"
           "echo \"start $(date +%s%N) $OMP_THREAD_LIMIT\" >> '" << (notes / "runs").string() << "'\n"
           "if [ -e '" << (notes / "meet").string() << "' ]; then i=0; while [ $(grep -c '^start' '"
        << (notes / "runs").string() << "') -lt 2 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done; fi\n"
           "cp \"$1\" '" << notes.string() << "'/input-$n\n"
           "sleep " << sleep << "\n"
           "echo words > \"$2.txt\"\n"
           "echo \"end $(date +%s%N)\" >> '" << (notes / "runs").string() << "'\n";
    // A newly written file has no execute permission, and without it the script couldn't be
    // started as a program.
    fs::permissions(bin / "tesseract", fs::perms::owner_all);
    return bin;
  }
};

TEST_F(OcrTest, AScanBecomesSearchableKeepingItsRealTextPage) {
  if (!vm::find_tesseract()) GTEST_SKIP() << "no tesseract";
  fs::path scan = home / "scan.pdf";
  // Pages 1 and 3 have only words to be recognised, page 2 only real text, so one file shows both
  // ways a page can be handled.
  fixtures::write_scan_pdf(scan, {{"Quick brown foxes jump", ""},
                                  {"", "This page has real text of its own, long enough to keep as it is."},
                                  {"Seven lazy dogs sleep", ""}});
  Lines l;
  fs::path made = in::ocr_pdf(scan, opts({{"lang", "eng"}, {"output", "Searchable PDF"}}), l.log());
  EXPECT_EQ(made.filename(), "scan_searchable.pdf");
  std::string info = fixtures::run("pdfinfo -f 1 -l 3 '" + made.string() + "'");
  EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
  for (int p = 1; p <= 3; ++p)
    EXPECT_NE(info.find("Page    " + std::to_string(p) + " size:  612 x 792 pts"), std::string::npos) << info;
  std::string words = fixtures::run("pdftotext '" + made.string() + "' -");
  for (const char* w : {"brown", "foxes", "real text of its own", "lazy", "dogs"})
    EXPECT_NE(words.find(w), std::string::npos) << w << " in " << words;
  // Page 2 is the source's own page: its text stands where it stood, in its font.
  std::string fonts = fixtures::run("pdffonts -f 2 -l 2 '" + made.string() + "'");
  EXPECT_NE(fonts.find("Helvetica"), std::string::npos) << fonts;
  // The log is checked before the second run below, which adds its own lines to the same list.
  EXPECT_EQ(l.lines.front(), "Reading page 1 of 3 of scan.pdf…");
  EXPECT_EQ(l.lines.back(), "scan.pdf -> scan_searchable.pdf");

  fs::path text = in::ocr_pdf(scan, opts({{"lang", "eng"}, {"output", "Text you can copy (.txt)"}}), l.log());
  EXPECT_EQ(text.filename(), "scan_text.txt");
  std::string body = slurp(text);
  // The whole sentence must come through letter for letter, with a blank line after it. For the
  // recognised pages single words are enough, since recognition may differ in small things.
  EXPECT_NE(body.find("This page has real text of its own, long enough to keep as it is.\n\n"), std::string::npos) << body;
  EXPECT_NE(body.find("lazy"), std::string::npos);
  EXPECT_EQ(body.back(), '\n');

  try {
    in::ocr_pdf(scan, opts({{"lang", "zzz"}}), l.log());
    ADD_FAILURE() << "read with no such language";
  } catch (const in::ToolError& e) {
    EXPECT_STREQ(e.what(), "Tesseract couldn't read page 1 of scan.pdf - is the language 'zzz' installed?");
  }
}

TEST_F(OcrTest, ALanguageThatIsNotInstalledIsNamedForPicturesAsForScans) {
  if (!vm::find_tesseract()) GTEST_SKIP() << "no tesseract";
  vm::Bridge bridge;
  in::start_vips();
  fs::path picture = home / "note.png";
  // Black inverted is plain white: a valid picture with nothing written on it.
  vips::VImage::black(200, 60).invert().pngsave(picture.c_str());
  fs::path scan = home / "scan.pdf";
  fixtures::write_scan_pdf(scan, {{"Quick brown foxes jump", ""}});
  struct Case {
    fs::path file;
    std::string error;
  } cases[] = {
      {picture, "Tesseract couldn't read note.png - is the language 'zzz' installed?"},
      {scan, "Tesseract couldn't read page 1 of scan.pdf - is the language 'zzz' installed?"},
  };
  for (const auto& c : cases) {
    json s = fixtures::run_task(bridge, "ocr", {c.file.string()}, {{"lang", "zzz"}});
    EXPECT_EQ(s["error"], c.error) << s.dump();
  }
  // The same blank picture with a language that is there ends as done, so the errors above came
  // from the language and not from the picture. Finding no words is not a failure.
  json s = fixtures::run_task(bridge, "ocr", {picture.string()}, {{"lang", "eng"}});
  EXPECT_EQ(s["state"], "done") << s.dump();
}

TEST_F(OcrTest, LanguageCodesAreNeverPathsOrOptions) {
  for (const char* ok : {"eng", "chi_sim", "eng+deu", "script/Latin"}) EXPECT_TRUE(in::valid_lang(ok)) << ok;
  for (const char* bad : {"", "../x", "/tmp/x", "-psm", "eng+", "a b", "script/../eng"}) EXPECT_FALSE(in::valid_lang(bad)) << bad;
  PathFirst first(fake("0"));
  Lines l;
  EXPECT_THROW(in::ocr_runner({home / "x.png"}, opts({{"lang", "../../evil"}}), l.log()), in::ToolError);
}

TEST_F(OcrTest, RunsShareTheCoresSingleThreadedAndGetPicturesUpright) {
  PathFirst first(fake("0.4"));
  // The file has to be there before the first run starts, because each run looks for it once. It
  // keeps the first run waiting for a second, so the check for overlap doesn't hang on timing.
  std::ofstream(home / "notes" / "meet").put('\n');
  in::set_tesseract_slots(3);
  in::start_vips();
  std::vector<fs::path> pictures;
  for (int i = 0; i < 6; ++i) {
    fs::path p = home / ("p" + std::to_string(i) + ".png");
    vips::VImage::black(30, 20).pngsave(p.c_str());
    pictures.push_back(p);
  }
  {
    // Metadata is set on a copy because libvips may share an image between its users. Orientation
    // 6 means the picture must be turned a quarter to stand upright, so 30 x 20 stored is 20 x 30
    // seen.
    vips::VImage t = vips::VImage::black(30, 20).copy();
    t.set("orientation", 6);
    t.jpegsave((home / "side.jpg").c_str());
    pictures.push_back(home / "side.jpg");
  }
  Lines l;
  auto made = in::ocr(pictures, opts({{"lang", "eng"}}), l.log());
  ASSERT_EQ(made.size(), 7u);
  // Results and log lines are expected in the order of the input, though the runs overlap and may
  // finish in another order.
  EXPECT_EQ(made[0].filename(), "p0.txt");
  EXPECT_EQ(l.lines[0], "p0.png -> p0.txt");
  EXPECT_EQ(l.lines[6], "side.jpg -> side.txt");
  // Each run single-threaded, at most three at once, and more than one at a time.
  std::ifstream runs(home / "notes" / "runs");
  std::string word;
  long long t = 0;
  std::string limit;
  std::vector<std::pair<long long, int>> events;
  // Both kinds of line begin with a word and a time. Only a start line carries the thread limit,
  // which must be read off here or the next round would take it for a word.
  while (runs >> word >> t) {
    if (word == "start") {
      runs >> limit;
      EXPECT_EQ(limit, "1");
    }
    events.push_back({t, word == "start" ? 1 : -1});
  }
  // Pairs sort by time and then by the second value, so at the same instant an end (-1) comes
  // before a start (+1) and the two don't count as overlapping.
  std::sort(events.begin(), events.end());
  int now = 0, most = 0;
  // Adds up the runs open at each moment. Starts at 10 and 11 and an end at 15 give 1, 2, 1, so
  // the most is 2.
  for (auto [_, d] : events) most = std::max(most, now += d);
  EXPECT_GT(most, 1);
  EXPECT_LE(most, 3);
  // The turned photo went to Tesseract upright, as a PNG.
  int upright = 0;
  // The copies are named by process id and not by picture, so the turned photo is known by its
  // size: the other six are 30 x 20.
  for (const auto& e : fs::directory_iterator(home / "notes")) {
    if (e.path().filename().string().rfind("input-", 0) != 0) continue;
    if (in::picture_kind(e.path()) != "png") continue;
    vips::VImage im = vips::VImage::new_from_file(e.path().c_str());
    if (im.width() == 20 && im.height() == 30) ++upright;
  }
  EXPECT_EQ(upright, 1);
}

TEST_F(OcrTest, AHugePageIsDrawnSmallerStillSayingItsResolution) {
  PathFirst first(fake("0"));
  fs::path scan = home / "poster.pdf";
  fixtures::write_pdf(scan, {{14400, 14400, 0, "", ""}});  // 200 inches a side: 3.6 billion pixels at 300 dpi
  Lines l;
  in::ocr_pdf(scan, opts(), l.log());
  for (const auto& e : fs::directory_iterator(home / "notes")) {
    if (e.path().filename().string().rfind("input-", 0) != 0) continue;
    vips::VImage im = vips::VImage::new_from_file(e.path().c_str());
    EXPECT_LE(static_cast<double>(im.width()) * im.height(), 60e6);
    // libvips gives resolution in pixels per millimetre, so times 25.4 and 200 inches it must come
    // back to the width. A picture 7,700 wide should say 38.5 dpi; one still saying 300 would work
    // out at 60,000.
    EXPECT_NEAR(im.xres() * 25.4 * 200, im.width(), 2) << "the picture says the size of the page";
  }
}

TEST_F(OcrTest, ARunPastItsTimeOutIsStoppedAndLeavesNoProcess) {
  PathFirst first(fake("120"));
  in::Programs p = in::programs();
  p.tool_timeout = 3;  // long enough for a busy machine to start the stand-in
  in::set_programs(p);
  fs::path scan = home / "scan.pdf";
  fixtures::write_pdf(scan, {{612, 792, 0, "", ""}});
  Lines l;
  auto started = std::chrono::steady_clock::now();
  try {
    in::ocr_pdf(scan, opts(), l.log());
    ADD_FAILURE() << "no time-out";
  } catch (const vm::ProgramTimeout& e) {
    EXPECT_EQ(in::task_friendly(e), "That took too long and was stopped. Try fewer or smaller files.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100)) << "the stand-in ran its course";
  // A machine too slow to start the stand-in in the time-out leaves no process to look for.
  pid_t pid = 0;
  // With no file to read, pid stays 0 and the check below is passed over.
  std::ifstream(home / "notes" / "pid") >> pid;
  if (pid > 0) {
    EXPECT_TRUE(fixtures::ends(pid));
  }
}

TEST_F(OcrTest, WithoutTesseractTheTaskSaysSo) {
  PathFirst restore(home / "nothing");
  // A folder put in front of PATH would still leave an installed Tesseract to be found behind it,
  // so the whole PATH is replaced by a folder that was never made.
  setenv("PATH", (home / "nothing").c_str(), 1);
  Lines l;
  try {
    // The picture doesn't exist either, yet the message is about the add-on: the missing program
    // is reported when the runner is made, before a picture is needed.
    in::ocr_runner({home / "x.png"}, opts(), l.log());
    ADD_FAILURE();
  } catch (const in::ToolError& e) {
    EXPECT_STREQ(e.what(), "Reading text needs the free Tesseract add-on.");
  }
}

}  // namespace
