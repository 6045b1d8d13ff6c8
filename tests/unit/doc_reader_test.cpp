// What the AI jobs read of a document: page texts, scanned pages, page pictures, pages read
// here by Tesseract, and the outside-program runner under them.
#include "ai/doc_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "fixtures.h"
#include "ai/prompts.h"
#include "frame/programs.h"
#include "scan_fixture.h"

using fixtures::PathFirst;
using fixtures::TempHome;
using vm::Bridge;
using vm::json;
using vm::ai::DocReader;
namespace fs = std::filesystem;

namespace {

// A `tesseract` that counts its runs in <dir>/runs and hands over to the real one.
fs::path counting_tesseract(const fs::path& dir) {
  fs::create_directories(dir);
  auto script = dir / "tesseract";
  std::ofstream(script) << "#!/bin/sh\necho run >> '" << (dir / "runs").string() << "'\nexec /usr/bin/tesseract \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return dir;
}

vm::ProgramResult run(std::vector<std::string> argv, double timeout = 10,
                     std::vector<std::pair<std::string, std::string>> env = {}, std::function<bool()> stop = nullptr) {
  vm::ProgramRun r;
  r.argv = std::move(argv);
  r.timeout = timeout;
  r.env = std::move(env);
  r.stop = std::move(stop);
  return vm::run_program(r);
}

int runs(const fs::path& dir) {
  std::ifstream in(dir / "runs");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class DocReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { vm::ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json"); }
  TempHome home;
  Bridge bridge;
  DocReader& reader() { return DocReader::of(bridge); }
  json open(const fs::path& file) { return bridge.post("open_file", {file.string()}); }
};

}  // namespace

TEST_F(DocReaderTest, TextsAndPicturePages) {
  auto file = home / "mixed.pdf";
  fixtures::write_scan_pdf(file, {{"", "Dear   customer,    your invoice is attached below"},
                                  {"Invoice 4471", ""},
                                  {"", ""}});
  ASSERT_FALSE(open(file).contains("error"));
  auto t = reader()._texts();
  EXPECT_EQ(t.name, "mixed.pdf");
  ASSERT_EQ(t.texts.size(), 3u);
  EXPECT_EQ(t.texts[0], "Dear customer, your invoice is attached below");
  EXPECT_EQ(t.texts[1], "");
  // A blank page holds no picture: nothing to read on it.
  EXPECT_EQ(reader()._picture_pages(t.texts), std::vector<int>{1});

  std::string jpeg = reader()._page_jpeg(1);
  EXPECT_EQ(jpeg.rfind("/9j/", 0), 0u);  // base64 of FF D8 FF
}

TEST_F(DocReaderTest, NoDocumentIsRefused) {
  EXPECT_THROW(reader()._texts(), vm::ValueError);
  EXPECT_THROW(reader()._page_jpeg(0), vm::ValueError);
}

TEST_F(DocReaderTest, ReadsAScanOnceUntilTheDocumentChanges) {
  auto file = home / "scan.pdf";
  fixtures::write_scan_pdf(file, {{"Invoice 4471 due 2 December 2026", ""}, {"", "Second page"}});
  ASSERT_FALSE(open(file).contains("error"));
  auto dir = counting_tesseract(home / "bin");
  PathFirst path(dir);

  std::string text = reader()._ocr_page(0);
  EXPECT_NE(text.find("Invoice 4471"), std::string::npos) << text;
  EXPECT_NE(text.find("December 2026"), std::string::npos) << text;
  reader()._ocr_page(0);
  EXPECT_EQ(runs(dir), 1);

  // Edit, read, undo, another edit: the undo stack is as long as after the first edit, yet the
  // page is another one and is read again.
  ASSERT_FALSE(bridge.post("page_op", {"rotate", 1, 90}).contains("error"));
  reader()._ocr_page(0);
  EXPECT_EQ(runs(dir), 2);
  ASSERT_FALSE(bridge.post("undo", json::array()).contains("error"));
  ASSERT_FALSE(bridge.post("page_op", {"rotate", 1, 180}).contains("error"));
  reader()._ocr_page(0);
  EXPECT_EQ(runs(dir), 3);
}

TEST_F(DocReaderTest, WithoutTesseractSaysWhatToInstall) {
  auto file = home / "scan.pdf";
  fixtures::write_scan_pdf(file, {{"Invoice 4471", ""}});
  ASSERT_FALSE(open(file).contains("error"));
  fs::create_directories(home / "empty");
  PathFirst path(home / "empty", true);
  try {
    reader()._ocr_page(0);
    FAIL() << "read without Tesseract";
  } catch (const vm::UserError& e) {
    EXPECT_NE(std::string(e.what()).find("(install the tesseract-ocr package)"), std::string::npos);
  }
}

TEST(Programs, RunCapturesOutputAndEnvironment) {
  auto r = run({"/bin/sh", "-c", "printf \"$GREETING\"; printf oops >&2; exit 3"}, 10, {{"GREETING", "hello"}});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "oops");
  EXPECT_THROW(run({"/no/such/program"}), std::runtime_error);
}

TEST(Programs, TimeOutAndStopEndTheWholeGroup) {
  TempHome home;
  // The shell names the child it left in the background (renamed into place, so the name is
  // read whole); that child must end with it. Each run would otherwise last 600 s.
  auto pid_file = home / "child";
  std::string script = "sleep 600 & echo $! > '" + pid_file.string() + ".new'; mv '" + pid_file.string() + ".new' '" +
                       pid_file.string() + "'; wait";
  auto child = [&] {
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    fs::remove(pid_file);
    return pid;
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run({"/bin/sh", "-c", script}, 2), vm::ProgramTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
  // A machine too slow to start the child in the time-out leaves no child to look for.
  if (pid_t pid = child()) {
    EXPECT_TRUE(fixtures::ends(pid)) << "the child outlived the time-out";
  }

  start = std::chrono::steady_clock::now();
  EXPECT_THROW(run({"/bin/sh", "-c", script}, 600, {}, [&] { return fs::exists(pid_file); }), vm::ProgramStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
  pid_t pid = child();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(fixtures::ends(pid)) << "the child outlived the stop";
}

TEST(Programs, FindsOnTheSearchPath) {
  TempHome home;
  fs::create_directories(home / "bin");
  std::ofstream(home / "bin" / "tesseract") << "#!/bin/sh\n";
  {
    PathFirst path(home / "bin", true);
    EXPECT_FALSE(vm::find_tesseract());  // not runnable
    fs::permissions(home / "bin" / "tesseract", fs::perms::owner_all);
    EXPECT_EQ(vm::find_tesseract(), home / "bin" / "tesseract");
  }
}
