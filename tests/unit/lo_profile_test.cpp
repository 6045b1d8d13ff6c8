// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/lo_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "task_fixtures.h"
#include "frame/programs.h"
#include "intake/tools.h"

using fixtures::got;
using fixtures::put;
using fixtures::TempHome;
namespace fs = std::filesystem;
namespace in = vm::intake;

namespace {

// Checks that a LibreOffice profile is prepared once per installation and then copied for each
// run. Most tests use a shell script in place of soffice that logs every start, so counting the
// log's lines shows how often a preparation was begun. lay_out_profile triggers the preparation
// and fills the run's folder; prepared_profile afterwards gives the shared original, or nothing if
// that failed or was stopped. Two tests also need the real /usr/bin/soffice.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // 01000 lies outside the 0777 mask, so a path that cannot be examined never equals a real mode.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

// A file that does not exist yet counts as 0 lines, which lets a test poll for a log before the
// script has written it.
int lines(const fs::path& file) {
  std::ifstream f(file);
  int n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

// The two places LibreOffice's configuration names its version: the schema (empty) and the data.
std::string registry(const std::string& version) {
  // The empty value comes first, so a reader that stops at the first ooSetupVersion finds nothing.
  // The version goes in unescaped, which lets a test plant broken markup.
  return "<?xml version=\"1.0\"?>\n<oor:data xmlns:oor=\"http://openoffice.org/2001/registry\">"
         "<oor:component-schema oor:name=\"Setup\"><templates/><component><group oor:name=\"Product\">"
         "<prop oor:name=\"ooSetupVersion\" oor:type=\"xs:string\"><value/></prop></group></component>"
         "</oor:component-schema><oor:component-data oor:name=\"Setup\"><node oor:name=\"Product\">"
         "<prop oor:name=\"ooSetupVersion\"><value>" + version + "</value></prop></node></oor:component-data></oor:data>\n";
}

// Holds no version mark, so a mark seen later was added by the code under test. It must contain no
// single quote, because install puts it between single quotes in the script.
const char* kSettings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\">\n"
    "<item oor:path=\"/org.openoffice.Setup/L10N\"><prop oor:name=\"ooLocale\" oor:op=\"fuse\"><value>en-US</value>"
    "</prop></item>\n</oor:items>\n";

class ProfileTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are built from it.
  TempHome home;
  fs::path program = home / "lo" / "program" / "soffice";
  fs::path starts = home / "starts";

  // A stand-in LibreOffice laid out as installed: its start-up run notes itself, runs `first`,
  // then writes a profile as LibreOffice's own first start does.
  void install(const std::string& version, const std::string& first = "") {
    // An empty version writes no configuration at all, not one with an empty value.
    if (!version.empty()) put(home / "lo" / "share" / "registry" / "main.xcd", registry(version));
    // The script takes the profile folder from its first argument, so the caller must pass the
    // UserInstallation setting there. The start is logged before `first` runs, so an "exit 1"
    // there still counts as a start but leaves no profile.
    put(program, "#!/bin/sh\ndir=${1#-env:UserInstallation=file://}\necho $$ >> '" + starts.string() + "'\n" + first +
                       "\nmkdir -p \"$dir/user/basic\"\nprintf '%s' '" + kSettings + "' > \"$dir/user/registrymodifications.xcu\"\n"
                       "echo macros > \"$dir/user/basic/script.xlc\"\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  // A folder of the caller's own, as the runner makes one for each run.
  fs::path run_folder(const std::string& name) {
    fs::path dir = home / name;
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    // Only the parent exists at this point; the profile folder itself is left for lay_out_profile
    // or LibreOffice to create.
    return dir / "profile";
  }
};

}  // namespace

TEST_F(ProfileTest, TheVersionComesFromTheInstallationsOwnConfiguration) {
  // Anything but figures joined by a point reads as an empty string, without an exception.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7.4", "7.4"}, {"24.2", "24.2"}, {"", ""}, {"7.4\"/><evil", ""}, {"seven", ""}, {"..", ""},
  };
  for (const auto& [written, read] : cases) {
    TempHome own;
    fs::path soffice = own / "lo" / "program" / "soffice";
    put(soffice, "#!/bin/sh\n");
    put(own / "lo" / "share" / "registry" / "main.xcd", registry(written));
    EXPECT_EQ(in::libreoffice_version(soffice), read) << written;
  }
  // No share/registry beside the program, and then no program at all: both give an empty version.
  put(home / "bin" / "soffice", "#!/bin/sh\n");
  EXPECT_EQ(in::libreoffice_version(home / "bin" / "soffice"), "");
  EXPECT_EQ(in::libreoffice_version(home / "nowhere"), "");

  // The real one, through the link on the search path, agrees with what it says of itself.
  auto said = vm::run_program({{"/usr/bin/soffice", "--version"}, 120, {}, {}}).out;  // "LibreOffice 7.4.7.2 ..."
  std::string version = in::libreoffice_version("/usr/bin/soffice");
  ASSERT_FALSE(version.empty());
  // The closing point matters: without it, 7.4 would also match a program that calls itself 7.40.
  EXPECT_EQ(said.rfind("LibreOffice " + version + ".", 0), 0u) << said;
}

TEST_F(ProfileTest, EachRunGetsAnOwnerOnlyCopyOfTheOneProfilePreparedForIt) {
  // The pause keeps the first preparation going long enough for the second thread to arrive during
  // it.
  install("7.4", "sleep 0.5");
  std::vector<fs::path> runs = {run_folder("a"), run_folder("b"), run_folder("c")};
  std::vector<std::thread> at_once;
  for (size_t i = 0; i < 2; ++i) at_once.emplace_back([&, i] { in::lay_out_profile(program, runs[i], 60, {}); });
  for (auto& t : at_once) t.join();
  in::lay_out_profile(program, runs[2], 60, {});
  // Three runs, one start: the two threads shared a preparation and the later run reused it.
  EXPECT_EQ(lines(starts), 1);

  auto prepared = in::prepared_profile(program);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->parent_path().parent_path(), fs::temp_directory_path());
  EXPECT_EQ(prepared->parent_path().filename().string().rfind("vm-lo-" + std::to_string(::getpid()) + "-", 0), 0u);
  EXPECT_EQ(mode_of(prepared->parent_path()), 0700u);
  const std::string marked = got(*prepared / "user" / "registrymodifications.xcu");
  EXPECT_NE(marked.find("ooLocale"), std::string::npos);
  EXPECT_NE(marked.find("<prop oor:name=\"ooSetupLastVersion\" oor:op=\"fuse\"><value>7.4</value>"), std::string::npos);
  // The closing tag is still the last thing in the file, so the mark was put inside the items
  // element and not appended after it.
  EXPECT_EQ(marked.rfind("</oor:items>"), marked.size() - std::string("</oor:items>\n").size());

  for (const auto& run : runs) {
    EXPECT_EQ(got(run / "user" / "registrymodifications.xcu"), marked) << run;
    EXPECT_EQ(got(run / "user" / "basic" / "script.xlc"), "macros\n");
    for (const fs::path& p : {run, run / "user", run / "user" / "basic"}) EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_EQ(mode_of(run / "user" / "registrymodifications.xcu"), 0600u);
  }
  // What one run's LibreOffice writes reaches neither the others nor the prepared profile.
  put(runs[0] / "user" / "registrymodifications.xcu", "changed");
  // A changed file would show up through a shared file, a new one only through a shared folder, so
  // both are tried.
  put(runs[0] / "user" / "basic" / "new.xba", "new");
  EXPECT_EQ(got(runs[1] / "user" / "registrymodifications.xcu"), marked);
  EXPECT_EQ(got(*prepared / "user" / "registrymodifications.xcu"), marked);
  EXPECT_FALSE(fs::exists(*prepared / "user" / "basic" / "new.xba"));
}

TEST_F(ProfileTest, WithoutAPreparedProfileEachRunStartsFromNothingButTheMark) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      // version, what the start-up run does, whether the run's profile holds the mark
      {"7.4", "exit 1", true},
      {"7.4", "exit 0", true},  // ends well but makes nothing
      {"", "exit 1", false},
  };
  for (const auto& [version, first, marked] : cases) {
    TempHome own;
    fs::path soffice = own / "lo" / "program" / "soffice";
    fs::path counted = own / "starts";
    if (!version.empty()) put(own / "lo" / "share" / "registry" / "main.xcd", registry(version));
    // Unlike install's script, this one never writes a profile, so even "exit 0" leaves nothing to
    // copy.
    put(soffice, "#!/bin/sh\necho run >> '" + counted.string() + "'\n" + first + "\n");
    fs::permissions(soffice, fs::perms::owner_all);
    for (const std::string name : {"a", "b"}) {
      fs::path run = own / name / "profile";
      fs::create_directories(run.parent_path());
      // A failed preparation must not throw here; the run goes on with less.
      in::lay_out_profile(soffice, run, 60, {});
      if (marked) {
        EXPECT_NE(got(run / "user" / "registrymodifications.xcu").find("<value>" + version + "</value>"),
                  std::string::npos);
        EXPECT_EQ(mode_of(run), 0700u);
      } else {
        // With no version there is nothing to mark, so the folder is not even created.
        EXPECT_FALSE(fs::exists(run)) << first;
      }
    }
    EXPECT_FALSE(in::prepared_profile(soffice)) << first;
    // Two runs but one start: the failure is remembered and the second run does not try again.
    EXPECT_EQ(lines(counted), 1) << "a failed preparation is tried once a run: " << first;
  }
}

TEST_F(ProfileTest, AStopWhileTheProfileIsPreparedEndsItAndTheNextRunPreparesAgain) {
  fs::path pids = home / "pids";
  // Logs two process numbers, the shell's and its background sleep's, so the test can tell whether
  // the child is ended along with its parent.
  install("7.4", "echo $$ >> '" + pids.string() + "'\nsleep 600 &\necho $! >> '" + pids.string() + "'\nwait");
  std::atomic<bool> first_stop{false};
  auto start = std::chrono::steady_clock::now();
  fs::path a = run_folder("a"), b = run_folder("b");
  std::thread preparing([&] {
    EXPECT_THROW(in::lay_out_profile(program, a, 60, [&] { return first_stop.load(); }), vm::ProgramStopped);
  });
  // Waits for both numbers, so the stop cannot come before the child exists.
  ASSERT_TRUE(fixtures::eventually([&] { return lines(pids) >= 2; })) << "the preparation started";
  // The run waiting for the preparation is given up first (once it has asked whether to stop a
  // few times, so it is waiting), the preparing one after it.
  int asked = 0;
  // Says no three times and yes on the fourth call.
  EXPECT_THROW(in::lay_out_profile(program, b, 60, [&] { return ++asked > 3; }), vm::ProgramStopped);
  EXPECT_EQ(lines(starts), 1) << "the waiting run started nothing of its own";
  first_stop = true;
  preparing.join();
  // The preparation would last ten minutes were it not ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  std::ifstream f(pids);
  int n = 0;
  for (pid_t pid; f >> pid; ++n) EXPECT_TRUE(fixtures::ends(pid)) << pid;
  // Without this count, an empty file would let the loop above pass with nothing checked.
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(in::prepared_profile(program));

  // Replaces the script at the same path with one that finishes.
  install("7.4");
  fs::path run = run_folder("c");
  in::lay_out_profile(program, run, 60, {});
  EXPECT_TRUE(in::prepared_profile(program));
  EXPECT_TRUE(fs::exists(run / "user" / "registrymodifications.xcu"));
  // One start for the stopped preparation and one for the new. Unlike a failure, a stop is not
  // remembered.
  EXPECT_EQ(lines(starts), 2);
}

TEST_F(ProfileTest, RealLibreOfficeOnTheMarkedCopyConvertsWithoutItsNewVersionChecks) {
  // LibreOffice leaves the log of its drawing checks in a profile whenever it runs them.
  put(home / "letter.txt", "Dear reader\n");
  auto convert = [&](const fs::path& profile) {
    fs::path out = home / "out";
    // Otherwise the PDF of the first conversion could pass for that of the second.
    fs::remove_all(out);
    auto r = vm::run_program({{"/usr/bin/soffice", in::profile_argument(profile), "--headless", "--norestore",
                               "--convert-to", "pdf", "--outdir", out.string(), (home / "letter.txt").string()},
                              180, {}, {}});
    EXPECT_TRUE(fs::exists(out / "letter.pdf")) << r.err;
  };
  fs::path marked = run_folder("marked");
  in::lay_out_profile("/usr/bin/soffice", marked, 180, {});
  // Without a prepared profile the run would hold the mark alone, and the marked copy would not be
  // what is tested.
  ASSERT_TRUE(in::prepared_profile("/usr/bin/soffice"));
  convert(marked);
  EXPECT_FALSE(fs::exists(marked / "user" / "GraphicsRenderTests.log"));
  fs::path fresh = run_folder("fresh");
  convert(fresh);
  // The control: a profile started from nothing does get the log, so its absence above means the
  // checks were skipped.
  EXPECT_TRUE(fs::exists(fresh / "user" / "GraphicsRenderTests.log"));
}
