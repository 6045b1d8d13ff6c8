// SPDX-License-Identifier: AGPL-3.0-or-later
// The scanner through SANE's own test backend, in a configuration folder of the test's own (so
// Debian's network backends are never asked), and the scan tray's page calls over it.
#include "intake/scanner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "frame/bridge.h"
#include "frame/programs.h"
#include "intake/scan_tray.h"
#include "intake/tools.h"

using fixtures::TempHome;
using vm::json;
namespace fs = std::filesystem;
namespace in = vm::intake;

namespace {

class ScannerTest : public ::testing::Test {
 protected:
  TempHome home;
  in::Programs saved = in::programs();
  fs::path conf = home / "sane";
  fs::path out = home / "tray";
  std::string old_conf = std::getenv("SANE_CONFIG_DIR") ? std::getenv("SANE_CONFIG_DIR") : "";

  void SetUp() override {
    if (!vm::which({"scanimage"})) GTEST_SKIP() << "no scanimage (sane-utils)";
    in::start_vips();
    fs::create_directories(conf);
    fs::create_directories(out);
    ::setenv("SANE_CONFIG_DIR", conf.c_str(), 1);
    ::unsetenv("SANE_DEFAULT_DEVICE");
    backend("");
  }
  void TearDown() override {
    in::set_programs(saved);
    in::set_scan_timeout(900);
    if (old_conf.empty()) ::unsetenv("SANE_CONFIG_DIR");
    else ::setenv("SANE_CONFIG_DIR", old_conf.c_str(), 1);
  }
  // One page through the test backend. The backend itself now and then hangs on a busy machine
  // (seen with pages it was told to fail): such a run ends at a short limit and is tried again.
  in::ScanResult scan() {
    // Long enough for a page at 300 dots per inch on a machine busy with other work.
    const double limit = 90;
    in::set_scan_timeout(limit);
    auto started = std::chrono::steady_clock::now();
    in::ScanResult r = in::scan_one_page(out);
    if (std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(limit)) r = in::scan_one_page(out);
    return r;
  }
  // The test backend, with the lines given added to its settings; `dll` "" lists no backend.
  void backend(const std::string& extra, const std::string& dll = "test\n") {
    std::ofstream(conf / "dll.conf") << dll;
    std::ofstream(conf / "test.conf") << "resolution 300\ntest-picture \"Color pattern\"\n" << extra;
  }
};

TEST_F(ScannerTest, APageComesFromTheTestBackendAsAPng) {
  in::ScanResult r = scan();
  ASSERT_EQ(r.state, "done") << r.error.value_or("");
  ASSERT_TRUE(r.page);
  EXPECT_EQ(r.page->parent_path(), out);
  EXPECT_EQ(r.page->filename().string().rfind("scan_", 0), 0u);
  EXPECT_EQ(r.page->extension(), ".png");
  EXPECT_EQ(in::picture_kind(*r.page), "png");
  auto [w, h] = in::picture_size(*r.page);
  EXPECT_GT(w, 500) << "scanned at 300 dots per inch";
  EXPECT_GT(h, 500);
  struct stat st {};
  ASSERT_EQ(::stat(r.page->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ScannerTest, SaneStatusesBecomeTheirSentences) {
  struct Case {
    const char* status;
    const char* state;
    const char* sentence;
  } cases[] = {
      {"SANE_STATUS_DEVICE_BUSY", "error", "The scanner is busy. Wait a moment and try again."},
      {"SANE_STATUS_NO_DOCS", "error", "The scanner's document feeder is empty. Put the page in and try again."},
      {"SANE_STATUS_IO_ERROR", "error", "The scanner is switched off or disconnected. Switch it on and try again."},
      {"SANE_STATUS_JAMMED", "error", "The scanner didn't finish the page. Try again, or use your phone's camera instead."},
  };
  // Not SANE_STATUS_CANCELLED: the test backend answers it unreliably on a busy machine (it
  // hung once, and now and then ends as if no page had come).
  for (const auto& c : cases) {
    backend(std::string("read-status-code \"") + c.status + "\"\n");
    in::ScanResult r = scan();
    EXPECT_EQ(r.state, c.state) << c.status;
    EXPECT_EQ(r.error.value_or(""), c.sentence) << c.status;
    EXPECT_FALSE(r.page) << c.status;
  }
  EXPECT_TRUE(fs::is_empty(out)) << "a failed scan leaves no file";
}

TEST_F(ScannerTest, NoScannerIsNoDeviceEvenWhenTheBackendCrashes) {
  const char* no_device = "No scanner was found. Check it's switched on and connected - or use your phone's camera instead.";
  backend("", "");
  in::ScanResult none = scan();
  EXPECT_EQ(none.state, "nodevice");
  EXPECT_EQ(none.error.value_or(""), no_device);
  // The test backend with no devices crashes while listing them: only scanimage goes.
  backend("number_of_devices 0\n");
  in::ScanResult crashed = scan();
  EXPECT_EQ(crashed.state, "nodevice");
  // A device that can't be opened is the switched-off sentence.
  ::setenv("SANE_DEFAULT_DEVICE", "test:7", 1);
  backend("");
  in::ScanResult gone = scan();
  ::unsetenv("SANE_DEFAULT_DEVICE");
  EXPECT_EQ(gone.error.value_or(""), "The scanner is switched off or disconnected. Switch it on and try again.");
}

TEST_F(ScannerTest, WithoutScanimageThePhoneIsOffered) {
  in::Programs p = saved;
  p.search_path = (home / "empty").string();
  in::set_programs(p);
  in::ScanResult r = scan();
  EXPECT_EQ(r.state, "error");
  EXPECT_EQ(r.error.value_or(""),
            "Scanning needs SANE's scanimage, which isn't on this PC - install sane-utils, or use your phone's camera instead.");
}

TEST_F(ScannerTest, AScannerPastItsLimitIsStoppedWithNothingLeftRunning) {
  fs::path bin = home / "bin";
  fs::create_directories(bin);
  fs::path fake = bin / "scanimage";
  fs::path pids = home / "pids";
  std::ofstream(fake) << "#!/bin/sh\nsleep 600 &\necho $! > '" << pids.string() << ".new'\nmv '" << pids.string() << ".new' '"
                      << pids.string() << "'\nwait\n";
  fs::permissions(fake, fs::perms::owner_all);
  in::Programs p = saved;
  p.search_path = bin.string();
  in::set_programs(p);
  in::set_scan_timeout(3);  // long enough for a busy machine to start the child
  auto start = std::chrono::steady_clock::now();
  in::ScanResult r = in::scan_one_page(out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50)) << "the scanner ran on";
  EXPECT_EQ(r.error.value_or(""), "The scanner took too long. Try again.");
  std::ifstream in_pids(pids);
  pid_t child = 0;
  in_pids >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(fixtures::ends(child)) << "the sleeping child was left running";
}

// Whether the process has ended, waiting for it up to `seconds`.
bool process_ended(pid_t pid, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    if (!(stat >> id >> name >> state) || state == "Z") return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Closing the tray (the person left the scan screen) ends a scanimage that hangs, with what
// it started, at once rather than at its time-out.
TEST_F(ScannerTest, ClosingTheTrayStopsAHangingScanner) {
  fs::path bin = home / "bin";
  fs::create_directories(bin);
  fs::path pids = home / "pids";
  std::ofstream(bin / "scanimage") << "#!/bin/sh\nsleep 600 &\necho $! > '" << pids.string() << ".new'\nmv '"
                                   << pids.string() << ".new' '" << pids.string() << "'\nwait\n";
  fs::permissions(bin / "scanimage", fs::perms::owner_all);
  in::Programs p = saved;
  p.search_path = bin.string();
  in::set_programs(p);
  ::setenv("SANE_DEFAULT_DEVICE", "test:0", 1);
  in::Tray tray;
  in::ScanResult r;
  std::thread scan([&] { r = in::scan_one_page(tray.dir(), [&] { return tray.closed(); }); });
  while (!fs::exists(pids)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  tray.close();
  scan.join();
  ::unsetenv("SANE_DEFAULT_DEVICE");
  EXPECT_EQ(r.state, "cancelled");
  EXPECT_FALSE(r.error);
  pid_t child = 0;
  std::ifstream(pids) >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_ended(child, 30)) << "the scanner's own child was left running";
}

TEST_F(ScannerTest, ModeAndResolutionFollowWhatTheDeviceOffers) {
  struct Case {
    const char* options;
    std::vector<std::string> args;
  } cases[] = {
      {"    --mode Gray|Color [Gray]\n    --resolution 1..1200dpi (in steps of 1) [50]\n",
       {"--mode", "Color", "--resolution", "300"}},
      {"    --mode Lineart|Gray [Gray]\n    --resolution 75|150|600dpi [150]\n", {"--resolution", "150"}},
      {"    --mode color|gray [gray]\n    --resolution 400..1200dpi [400]\n", {"--mode", "color", "--resolution", "400"}},
      {"    --resolution 100..600dpi (in steps of 150) [100]\n", {"--resolution", "250"}},
      {"", {"--resolution", "300"}},
  };
  for (const auto& c : cases) EXPECT_EQ(in::scan_settings(c.options), c.args) << c.options;
}

TEST_F(ScannerTest, TheTrayScansAPageAndMakesItsPdf) {
  vm::Bridge bridge;
  fs::create_directories(home / "Documents");
  json start = bridge.post("scan_start", json::array());
  EXPECT_EQ(start["folder"], (home / "Documents").string());
  EXPECT_EQ(bridge.post("scan_device", json::array())["ok"], true);
  json s;
  fixtures::eventually([&] {
    s = bridge.post("scan_status", json::array());
    return s["scanner"]["state"] != "running";
  });
  ASSERT_EQ(s["scanner"]["state"], "done") << s.dump().substr(0, 300);
  EXPECT_EQ(s["pages"].size(), 1u);
  EXPECT_EQ(s["pages"][0]["source"], "scanner");
  EXPECT_EQ(bridge.post("scan_status", json::array())["scanner"]["state"], "idle") << "done is told once";
  json made = bridge.post("scan_make_pdf", json::array());
  ASSERT_TRUE(made.contains("status")) << made.dump();
  EXPECT_EQ(made["status"], "Saved 1 page as " + made["name"].get<std::string>() + ".");
  EXPECT_EQ(fs::path(made["path"].get<std::string>()).parent_path(), home / "Documents");
  std::string list = "pdfimages -list '" + made["path"].get<std::string>() + "' > '" + (home / "images.txt").string() + "'";
  if (std::system(list.c_str()) == 0) {
    std::ifstream images(home / "images.txt");
    std::string all((std::istreambuf_iterator<char>(images)), {});
    int jpegs = 0;
    for (size_t at = all.find(" jpeg "); at != std::string::npos; at = all.find(" jpeg ", at + 1)) ++jpegs;
    EXPECT_EQ(jpegs, 1) << all;
  }
  EXPECT_EQ(bridge.post("scan_stop", json::array())["ok"], true);
  EXPECT_EQ(bridge.post("scan_status", json::array())["error"], "Start a scan first.");
}

}  // namespace
