/*
 * Drives a Bridge the way its caller does, with an operation name and a JSON array of arguments,
 * and checks the JSON that comes back. Failures arrive as an "error" text in the reply, so the
 * tests compare exact sentences as well as values. Plain calls act on the tab on screen, while tab
 * calls name their tab and leave the one on screen alone. Documents, settings and saved copies
 * live in a temporary home, and steps within a test build on each other, since open tabs, undo
 * steps and save targets carry over from call to call.
 */
#include "frame/bridge.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "frame/log.h"
#include "frame/settings.h"

using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

// The order of the fields matters: home is built before bridge and destroyed after it, so the
// bridge never outlives the folder it works in.
class BridgeTest : public ::testing::Test {
 protected:
  TempHome home;
  Bridge bridge;

  // The name may contain folders, which are created first. The rotation is given to all pages, and
  // the full path is returned as text, ready to be an argument.
  std::string pdf(const std::string& name, int pages = 3, int rotate = 0) {
    auto file = home / name;
    fs::create_directories(file.parent_path());
    auto specs = fixtures::numbered(pages);
    for (auto& s : specs) s.rotate = rotate;
    fixtures::write_pdf(file, specs);
    return file.string();
  }
  // Writes an open PDF first and saves it again under the password, so a second file with the
  // "plain-" prefix stays in the home folder.
  std::string locked_pdf(const std::string& name, const std::string& password) {
    std::string plain = pdf("plain-" + name);
    vm::pdf::PdfModel m(plain);
    std::string file = (home / name).string();
    m.save(file, password);
    return file;
  }
  // A braced list such as {"rotate", 0, 90} turns into a JSON array, which is the form the
  // arguments take.
  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  json on(const std::string& tab, const std::string& name, json args = json::array()) {
    return bridge.tab_call(tab, name, args);
  }
  std::string log_text() {
    std::ifstream in(home / "log.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace

TEST_F(BridgeTest, PrivateAndUnknownNamesAreRefusedAndRunNothing) {
  // tab_call is refused when it is asked to run itself, although is_operation below accepts that
  // name. A name that is a number or null gets the same reply instead of a type error.
  for (json name : {json("_info"), json("tab_call"), json(""), json("no_such_thing"), json(42), json(nullptr)}) {
    json r = bridge.tab_call(nullptr, name, json::array());
    EXPECT_EQ(r, json({{"error", "Unknown action."}})) << name;
  }
  EXPECT_FALSE(bridge.is_operation("_info"));
  EXPECT_FALSE(bridge.is_operation("update_on_exit"));
  EXPECT_FALSE(bridge.is_operation("decide"));
  EXPECT_TRUE(bridge.is_operation("tab_call"));
  EXPECT_TRUE(bridge.is_operation("tabs"));
}

TEST_F(BridgeTest, AClosedTabIsReportedEvenForOperationsThatNeedNoDocument) {
  // "tabs" works with no document open, as the next test shows, so this error proves that the tab
  // is looked up before the operation runs.
  json r = on("t99", "tabs");
  EXPECT_EQ(r["error"], "That document was closed.");
  EXPECT_EQ(r["closed"], true);
  r = call("tab_switch", {"t99"});
  EXPECT_EQ(r["closed"], true);
}

TEST_F(BridgeTest, NoDocumentOpen) {
  EXPECT_EQ(call("document_info"), json({{"error", "No document is open."}}));
  EXPECT_EQ(call("tabs"), json({{"tabs", json::array()}, {"active", nullptr}}));
  // Closing with nothing open counts as success, unlike document_info, which needs a document.
  json closed = call("close_document");
  EXPECT_EQ(closed["ok"], true);
  EXPECT_TRUE(closed["tabs"].empty());
}

TEST_F(BridgeTest, WrongArgumentsAreNotUnderstoodWithDetailsInTheLog) {
  vm::log::attach(home / "log.txt");
  std::string file = pdf("a.pdf");
  ASSERT_FALSE(call("open_file", {file}).contains("error"));
  // Too many arguments, none, and one of the wrong type. A document is open and page 0 exists, so
  // only the arguments can be the cause.
  for (json args : {json::array({0, 1.0, "extra"}), json::array(), json::array({"zero"})}) {
    EXPECT_EQ(call("render_page", args), json({{"error", "The request was not understood."}})) << args;
  }
  // The log is detached before the file is read back, so nothing is still being written to it.
  vm::log::detach();
  EXPECT_NE(log_text().find("ERROR render_page failed:"), std::string::npos) << log_text();
}

TEST_F(BridgeTest, TheFirstDocumentIsTabT2AndCallsFollowTheirTab) {
  json first = call("open_file", {pdf("one.pdf", 3)});
  // Tab numbers start at t2 and go up by one with each newly opened document; other tests count on
  // this, so the third file is t4.
  EXPECT_EQ(first["tab"], "t2");
  EXPECT_EQ(first["tabs"], 1);
  EXPECT_EQ(first["kept"], nullptr);
  EXPECT_EQ(first["remembers"], true);
  json second = call("open_file", {pdf("two.pdf", 2)});
  EXPECT_EQ(second["tab"], "t3");

  ASSERT_EQ(call("tab_switch", {"t2"})["tab"], "t2");
  // Page 0 is turned in t3 while t2 is on screen. The reply describes t3, and the checks below
  // make sure t2 was neither brought forward nor changed.
  json turned = on("t3", "page_op", {"rotate", 0, 90});
  EXPECT_EQ(turned["tab"], "t3");
  EXPECT_EQ(turned["pages"][0]["rot"], 90);
  EXPECT_EQ(call("tabs")["active"], "t2") << "the tab on screen stays the first";
  EXPECT_EQ(call("document_info")["pages"][0]["rot"], 0);
  json tabs = call("tabs")["tabs"];
  EXPECT_EQ(tabs[0], json({{"tab", "t2"}, {"name", "one.pdf"}, {"dirty", false}}));
  EXPECT_EQ(tabs[1], json({{"tab", "t3"}, {"name", "two.pdf"}, {"dirty", true}}));

  // Closing a tab in the background leaves the active one as it was, and the closed id is reported
  // as closed from then on instead of falling back to another document.
  json closed = on("t3", "close_document");
  EXPECT_EQ(closed["tabs"].size(), 1u);
  EXPECT_EQ(on("t3", "document_info")["closed"], true);
  EXPECT_EQ(call("tabs")["active"], "t2");
}

TEST_F(BridgeTest, AJobPinnedToAClosedTabFindsNoDocument) {
  call("open_file", {pdf("one.pdf")});
  call("open_file", {pdf("two.pdf")});
  // The tab is fetched while still open, as a job would hold it, and then closed under it. two.pdf
  // is still open, so a job that fell back to the tab on screen would find a document and message
  // would stay empty.
  auto job_tab = bridge.open_tabs()[0];
  on("t2", "close_document");
  std::string message;
  bridge._pinned(
      [&] {
        try {
          bridge._need_doc();
        } catch (const std::exception& e) {
          message = e.what();
        }
      },
      job_tab);
  EXPECT_EQ(message, "No document is open.");
  EXPECT_EQ(on("t3", "document_info")["name"], "two.pdf");
}

TEST_F(BridgeTest, OpeningAnOpenFileSwitchesToItsTab) {
  std::string file = pdf("Lease.pdf");
  call("open_file", {file});
  // After the save the tab answers to two paths, the source and Lease_edited.pdf. Opening either
  // one has to lead back to t2 and show the tab's current name.
  json saved = call("save");
  call("open_file", {pdf("other.pdf")});
  for (const std::string& path : {file, saved["saved"].get<std::string>()}) {
    json r = call("open_file", {path});
    EXPECT_EQ(r["already"], true);
    EXPECT_EQ(r["tab"], "t2");
    EXPECT_EQ(r["status"], "Lease_edited.pdf is already open.");
  }
  EXPECT_EQ(call("tabs")["tabs"].size(), 2u);
}

TEST_F(BridgeTest, OpeningRefusals) {
  EXPECT_EQ(call("open_file", {(home / "gone.pdf").string()})["error"],
            "That file can't be found - it may have been moved or deleted.");
  // This temporary stream closes at the end of its statement, so the file is on disk before the
  // bridge looks at it.
  std::ofstream(home / "thing.xyz") << "x";
  EXPECT_EQ(call("open_file", {(home / "thing.xyz").string()})["error"],
            "Velmorant can't open .xyz files. Drop it on the home screen to see what it can do with it.");
  std::ofstream(home / "README") << "x";
  EXPECT_EQ(call("open_file", {(home / "README").string()})["error"],
            "Velmorant can't open this kind of files. Drop it on the home screen to see what it can do with it.");
  // The ending is accepted here, so the refusal comes from the content.
  std::ofstream(home / "broken.pdf") << "not really";
  EXPECT_EQ(call("open_file", {(home / "broken.pdf").string()})["error"],
            "This file doesn't look like a PDF we can read - it may be damaged.");
  // A null path asks for a file picker, which this bridge has no window to show.
  EXPECT_EQ(call("open_file", {nullptr})["error"], "File pickers only work in the app window.");
}

TEST_F(BridgeTest, ThePasswordRoad) {
  std::string first = locked_pdf("first.pdf", "one");
  std::string second = locked_pdf("second.pdf", "two");
  EXPECT_EQ(call("open_file", {first}), json({{"needs_password", true}, {"name", "first.pdf"}}));
  EXPECT_EQ(call("open_file", {second}), json({{"needs_password", true}, {"name", "second.pdf"}}));
  // Only one locked file waits at a time. "one" would open first.pdf, so its refusal shows that
  // second.pdf took the place. A wrong password keeps the file waiting, and a right one uses it
  // up, which is why the last unlock finds nothing.
  EXPECT_EQ(call("unlock", {"one"}), json({{"needs_password", true}, {"wrong", true}, {"name", "second.pdf"}}))
      << "the second replaced the first";
  json opened = call("unlock", {"two"});
  EXPECT_EQ(opened["locked"], true);
  EXPECT_EQ(opened["name"], "second.pdf");
  EXPECT_EQ(call("unlock", {"two"})["error"], "There's no locked file waiting - open it again.");

  json saved = call("save");
  EXPECT_EQ(saved["status"], "Saved as second_edited.pdf. It still needs the same password to open.");
  // The saved file is opened afresh, because the status sentence alone would not prove that the
  // password was kept.
  vm::pdf::PdfModel check(saved["saved"].get<std::string>());
  EXPECT_TRUE(check.needs_password());
  EXPECT_TRUE(check.authenticate("two"));
}

TEST_F(BridgeTest, PicturesOfPages) {
  call("open_file", {pdf("a.pdf", 2)});
  // Zoom is held between 0.05 and 8, and the reply carries the value used: 20 becomes 8 and 0
  // becomes 0.05. Page numbers are checked, not clamped, so with two pages both 2 and -1 are
  // errors.
  json big = call("render_page", {0, 20});
  EXPECT_EQ(big["zoom"], 8.0);
  EXPECT_EQ(big["page"], 0);
  // rfind from position 0 can match only at the start, so this tests the prefix of the data
  // address.
  EXPECT_EQ(big["src"].get<std::string>().rfind("data:image/png;base64,iVBOR", 0), 0u);
  EXPECT_EQ(call("render_page", {0, 0})["zoom"], 0.05);
  EXPECT_EQ(call("render_page", {2, 1})["error"], "That page doesn't exist.");
  EXPECT_EQ(call("render_page", {-1, 1})["error"], "That page doesn't exist.");
  json thumb = call("thumbnail", {1});
  EXPECT_EQ(thumb["src"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  EXPECT_EQ(call("thumbnail", {0, 100000})["page"], 0) << "a huge width is drawn within bounds";
}

TEST_F(BridgeTest, AHugePageIsDrawnWithinBounds) {
  auto file = home / "poster.pdf";
  fixtures::write_pdf(file, {{14400, 14400, 0, "Big", ""}});
  call("open_file", {file.string()});
  // Zoom 8 is allowed by itself, but it would make this page 115200 pixels a side, over 13 billion
  // in all. To stay under the bound below, the zoom has to drop to about 0.44.
  json r = call("render_page", {0, 8});
  ASSERT_FALSE(r.contains("error")) << r;
  double zoom = r["zoom"];
  EXPECT_LT(zoom * 14400 * zoom * 14400, 40.1e6);
}

TEST_F(BridgeTest, PageOperationsAndTheirSentences) {
  call("open_file", {pdf("a.pdf", 5)});
  struct Case {
    json args;
    std::string status;
    size_t pages;
  };
  // The cases run in order on one document, so each page count builds on the one before. A missing
  // or zero angle means a right turn.
  const std::vector<Case> cases = {
      {{"rotate", 1, 90}, "Page 2 turned right.", 5},
      {{"rotate", 1, -90}, "Page 2 turned left.", 5},
      {{"rotate", 1, nullptr}, "Page 2 turned right.", 5},
      {{"rotate", 1, 0}, "Page 2 turned right.", 5},
      {{"duplicate", 0}, "Page 1 copied - the copy is page 2.", 6},
      {{"delete", 1}, "Page 2 deleted.", 5},
      {{"blank", 4}, "Blank page added after page 5.", 6},
      {{"move", 0, 99}, "Page 1 moved to position 6.", 6},
  };
  for (const auto& c : cases) {
    json r = call("page_op", c.args);
    EXPECT_EQ(r["status"], c.status) << c.args;
    EXPECT_EQ(r["pages"].size(), c.pages) << c.args;
  }
  // Page 2 was turned by 90, -90, 90 and 90, which makes 180. The copy of page 1 pushed it to
  // third place, deleting that copy brought it back to second, and moving page 1 to the end made
  // it first, hence index 0.
  EXPECT_EQ(call("document_info")["pages"][0]["rot"], 180);

  size_t steps = bridge.open_tabs()[0]->model->undo_stack.size();
  // A move to the same place succeeds with an empty status, and leaves no undo step that would
  // seem to do nothing.
  json same = call("page_op", {"move", 2, 2});
  EXPECT_EQ(same["status"], "");
  EXPECT_EQ(bridge.open_tabs()[0]->model->undo_stack.size(), steps) << "no undo step for a move to itself";

  EXPECT_EQ(call("page_op", {"rotate", 0, 45})["error"],
            "Pages can only be turned by quarter turns (90 degrees at a time).");
  EXPECT_EQ(call("page_op", {"fold", 0})["error"], "Unknown page action.");
  // There are six pages by now, so index 6 is the first one past the end.
  EXPECT_EQ(call("page_op", {"rotate", 6})["error"], "That page doesn't exist.");

  json undone = call("undo");
  EXPECT_EQ(undone["status"], "Undone.");
  EXPECT_EQ(undone["can_redo"], true);
  // One undo allows exactly one redo; the second finds nothing left, and says so as a status, not
  // an error.
  EXPECT_EQ(call("redo")["status"], "Redone.");
  EXPECT_EQ(call("redo")["status"], "Nothing to redo.");
}

TEST_F(BridgeTest, DeletingTheOnlyPage) {
  call("open_file", {pdf("one.pdf", 1)});
  // The refusal has to come before anything is recorded: afterwards there is nothing to undo and
  // the document is not dirty.
  EXPECT_EQ(call("page_op", {"delete", 0})["error"], "A PDF needs at least one page.");
  EXPECT_EQ(call("undo")["status"], "Nothing to undo.");
  EXPECT_EQ(call("document_info")["dirty"], false);
}

TEST_F(BridgeTest, ExtractWritesAUniqueFileBesideTheSource) {
  std::string file = pdf("Report.pdf", 3);
  // The name the extract would use is already taken, so the bridge has to number its file instead
  // of overwriting this one. Index 1 is page 2 in file names and sentences.
  std::ofstream(home / "Report_page2.pdf") << "taken";
  call("open_file", {file});
  json r = call("page_op", {"extract", 1});
  EXPECT_EQ(r["status"], "Page 2 saved as Report_page2 (2).pdf.");
  EXPECT_EQ(r["saved"], (home / "Report_page2 (2).pdf").string());
  // Extracting only reads the document, so it doesn't count as an unsaved change.
  EXPECT_EQ(r["dirty"], false);
  vm::pdf::PdfModel out(r["saved"].get<std::string>());
  EXPECT_EQ(out.page_count(), 1);
}

TEST_F(BridgeTest, SaveNaming) {
  std::string lease = pdf("Lease.pdf");
  call("open_file", {lease});
  json first = call("save");
  EXPECT_EQ(first["saved"], (home / "Lease_edited.pdf").string());
  EXPECT_EQ(first["status"], "Saved as Lease_edited.pdf.");
  EXPECT_EQ(first["saved_to"], first["saved"]);
  EXPECT_EQ(first["name"], "Lease_edited.pdf");
  // The turn gives the second save something new to write, and it goes to the file of the first
  // save, not to a numbered one.
  call("page_op", {"rotate", 0});
  EXPECT_EQ(call("save")["saved"], first["saved"]) << "later saves write to the same file";
  EXPECT_TRUE(fs::exists(lease));

  // Opened from an "_edited" file: the ending is not doubled and the source is never the target.
  Bridge other;
  // The array is spelled out because braces around a single json value may copy that value instead
  // of wrapping it, depending on the compiler.
  json r = other.post("open_file", json::array({first["saved"]}));
  ASSERT_FALSE(r.contains("error")) << r;
  EXPECT_EQ(other.post("save", json::array())["saved"], (home / "Lease_edited (2).pdf").string());
}

TEST_F(BridgeTest, SavingADocumentFromTheConfigFolderGoesToDocuments) {
  // A copy kept in the config folder is not a place where the user would look, so its save goes to
  // Documents, or to the home folder itself when there is no Documents.
  std::string file = pdf(".vorlane/opened/copy.pdf");
  fs::create_directories(home / "Documents");
  call("open_file", {file});
  EXPECT_EQ(call("save")["saved"], (home / "Documents" / "copy_edited.pdf").string());

  fs::remove_all(home / "Documents");
  // A new bridge and a new file start without a save target, so the folder is chosen again, now
  // that Documents is gone.
  Bridge other;
  other.post("open_file", {pdf(".vorlane/opened/two.pdf")});
  EXPECT_EQ(other.post("save", json::array())["saved"], (home / "two_edited.pdf").string());
}

TEST_F(BridgeTest, SaveAsTakesAPdfName) {
  call("open_file", {pdf("a.pdf")});
  // The ending is replaced, not added to: Report.final becomes Report.pdf, not Report.final.pdf.
  json r = call("save_as", {(home / "Report.final").string()});
  EXPECT_EQ(r["saved"], (home / "Report.pdf").string());
  EXPECT_EQ(r["status"], "Saved as Report.pdf.");
  EXPECT_EQ(call("save_as", {nullptr})["error"], "Save As needs the app window.");
  EXPECT_EQ(call("save")["saved"], (home / "Report.pdf").string()) << "Save follows Save As";
}

TEST_F(BridgeTest, SaveAsWithARelativePathSavesBesideTheDocument) {
  fs::create_directories(home / "letters");
  call("open_file", {pdf("letters/a.pdf")});
  // The path is taken from the document's own folder and tidied as text, so copies/../b.pdf
  // becomes b.pdf although no folder named copies exists.
  json r = call("save_as", {"copies/../b.pdf"});
  EXPECT_EQ(r["saved"], (home / "letters" / "b.pdf").string()) << r.dump();
  EXPECT_TRUE(fs::exists(home / "letters" / "b.pdf"));
}

TEST_F(BridgeTest, WhatIsNoReadableFileOrChangedOnDiskIsSaidPlainly) {
  // Opening a pipe for reading normally waits for a writer, and none comes here, so the bridge has
  // to refuse it without blocking.
  ASSERT_EQ(mkfifo((home / "pipe.pdf").c_str(), 0600), 0);
  EXPECT_EQ(call("open_file", {(home / "pipe.pdf").string()})["error"],
            "This file doesn't look like a PDF we can read - it may be damaged.");
  // /dev/zero never ends, so reading it whole would never finish; following the link has to lead
  // to the same refusal.
  fs::create_symlink("/dev/zero", home / "zero.pdf");
  EXPECT_EQ(call("open_file", {(home / "zero.pdf").string()})["error"], "This file doesn't look like a PDF we can read - it may be damaged.");

  std::string file = pdf("changing.pdf", 2);
  call("open_file", {file});
  call("page_op", {"rotate", 0});
  // The file is emptied and rewritten at the same path after it was opened and turned, so its
  // bytes no longer match what the document was loaded from. The save must then write no file at
  // all.
  std::ofstream(file, std::ios::in | std::ios::out | std::ios::trunc) << "%PDF-1.4\n";
  json r = call("save");
  EXPECT_EQ(r["error"], "The original file changed on disk while it was open, so nothing was saved. Your changes are "
                        "still here, kept as unsaved changes.");
  EXPECT_FALSE(fs::exists(home / "changing_edited.pdf"));
}

TEST_F(BridgeTest, RecentFiles) {
  std::vector<std::string> files;
  for (int k = 1; k <= 9; ++k) files.push_back(pdf("f" + std::to_string(k) + ".pdf", 1));
  for (const auto& f : files) call("open_file", {f});
  json recent = call("recent")["recent"];
  // Nine files were opened and eight are kept, newest first, so f9 leads, f2 comes last and f1 has
  // dropped out.
  ASSERT_EQ(recent.size(), 8u);
  EXPECT_EQ(recent[0]["path"], files[8]);
  EXPECT_EQ(recent[7]["path"], files[1]);
  EXPECT_EQ(recent[0]["name"], "f9.pdf");
  EXPECT_EQ(recent[0]["folder"], home.path().string());
  EXPECT_EQ(recent[0]["modified"].get<std::string>().size(), 11u);  // 05 Nov 2026

  call("tab_switch", {"t4"});  // f3, already open: opening it moves it to the top
  call("open_file", {files[2]});
  // Opening f3 again must not add a second entry, so the count stays at eight.
  EXPECT_EQ(bridge.post("recent", json::array())["recent"].size(), 8u);

  // A missing file is left out of the reply but stays in the stored list, which is why it returns
  // once the name is restored; only forget_recent drops it for good.
  fs::rename(files[8], files[8] + ".away");
  recent = call("recent")["recent"];
  EXPECT_EQ(recent.size(), 7u) << "a missing file is not listed";
  fs::rename(files[8] + ".away", files[8]);
  EXPECT_EQ(call("recent")["recent"].size(), 8u) << "and comes back with the file";

  json after = call("forget_recent", {files[8]})["recent"];
  EXPECT_EQ(after.size(), 7u);
}

TEST_F(BridgeTest, SettingsThatAreNotJson) {
  vm::make_config_dir();
  std::ofstream(home / ".vorlane" / "settings.json") << "{ not json";
  // A settings file that can't be parsed counts as empty, so startup answers with defaults instead
  // of an error.
  json s = call("startup");
  EXPECT_EQ(s["theme"], "system");
  EXPECT_EQ(s["look"], "classic");
  EXPECT_EQ(s["dev"], true);
  EXPECT_EQ(s["name"], "Velmorant");
  EXPECT_EQ(call("theme_set", {"dark"}), json({{"theme", "dark"}}));
  // The first change replaces the unreadable text with valid JSON that holds just the changed key,
  // not the defaults.
  EXPECT_EQ(vm::load_settings(), json({{"theme", "dark"}}));
  EXPECT_EQ(call("theme_set", {"purple"})["error"], "Unknown theme.");
  EXPECT_EQ(call("look_set", {"teal"}), json({{"look", "teal"}}));
  EXPECT_EQ(call("look_set", {"neon"})["error"], "Unknown look.");
  // This writes past the check in look_set, so startup has to check the stored value itself and
  // fall back to classic.
  vm::change_settings([](json& st) { st["look"] = "neon"; });
  EXPECT_EQ(call("startup")["look"], "classic");
  // The file may be open to its owner only, so no group or other permission bit may be set.
  auto perms = fs::status(home / ".vorlane" / "settings.json").permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(BridgeJobs, AJobThreadKeepsTheTabOfItsMakingAndTheBridgeWaitsForIt) {
  TempHome home;
  auto file = [&](const char* name) {
    fixtures::write_pdf(home / name, fixtures::numbered(1));
    return (home / name).string();
  };
  // Both are declared outside the block so that they outlive the bridge and the job that uses
  // them. The flag is atomic because two threads touch it without a lock.
  std::string seen;
  std::atomic<bool> go = false;
  {
    Bridge bridge;
    bridge.post("open_file", {file("one.pdf")});
    // The job starts while one.pdf is on screen but waits for go, which is set only after two.pdf
    // has been opened. Had it looked up the tab on screen when it ran, it would have seen two.pdf.
    bridge._thread([&] {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The job holds the bridge's lock while it reads the tab, since the main thread may be using
      // the same bridge.
      std::lock_guard hold(bridge.lock());
      seen = bridge.tab().display_name();
    });
    bridge.post("open_file", {file("two.pdf")});
    go = true;
  }
  // The block has ended, so the bridge is destroyed and has waited for its job; without that wait,
  // reading seen here would race with the thread.
  EXPECT_EQ(seen, "one.pdf");
}
