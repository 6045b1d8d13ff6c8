// Unsaved changes kept in the config folder: the store, the keep timer and the page operations.
#include "frame/kept_changes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/errors.h"
#include "fixtures.h"
#include "frame/close_question.h"
#include "frame/docmemory.h"
#include "frame/settings.h"

using fixtures::TempHome;
using vm::Bridge;
using vm::json;
using vm::KeptMarks;
namespace fs = std::filesystem;

namespace {

// Builds a time in the local zone, as the labels show local hours. tm counts years from 1900 and
// months from 0, so November 2026 is 126 and 10; tm_isdst of -1 lets mktime work out summer time
// itself.
double local(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return static_cast<double>(std::mktime(&t));
}

// Seconds since the epoch, the unit of the "time" value in a kept copy's JSON file.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing file gives an empty string, not an error.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A well-formed key: 64 lowercase hexadecimal digits, within the limit of 128.
const std::string K(64, 'c');

}  // namespace

TEST(KeptWhen, TheTimeInWords) {
  // The present is passed in, so the labels don't depend on the day the test runs. Days are
  // calendar days, not spans of 24 hours: 21:30 on 4 November is only 12.5 hours back but is
  // "yesterday", and midnight on the 5th is still "today".
  const double now = local(2026, 11, 5, 10, 0);
  struct Case {
    double time;
    const char* label;
  } cases[] = {
      {local(2026, 11, 5, 9, 12), "today 09:12"},
      {local(2026, 11, 5, 0, 0), "today 00:00"},
      {local(2026, 11, 4, 21, 30), "yesterday 21:30"},
      {local(2026, 11, 3, 21, 30), "3 Nov 21:30"},
      {local(2026, 1, 1, 8, 5), "1 Jan 08:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(vm::when_label(c.time, now), c.label);
  // Yesterday has to work across a month's end too: 2026 is no leap year, so 28 February comes
  // right before 1 March.
  EXPECT_EQ(vm::when_label(local(2026, 2, 28, 23, 59), local(2026, 3, 1, 8, 0)), "yesterday 23:59");
}

class KeptStore : public ::testing::Test {
 protected:
  TempHome home;
  // Built from the home's path, so home has to be declared above it.
  KeptMarks store{home.path()};
  fs::path kept() const { return home.path() / "kept"; }
  // Makes a real one-page PDF, because data() gives nothing back for bytes that aren't a PDF.
  std::string pdf_bytes() {
    fixtures::write_pdf(home / "one.pdf", fixtures::numbered(1));
    return read(home / "one.pdf");
  }
};

TEST_F(KeptStore, KeepsReadsAndForgets) {
  std::string bytes = pdf_bytes();
  // One copy is two files in the kept folder, named after the key: the PDF and a JSON file with
  // its name and time.
  store.keep(K, bytes, "Lease.pdf");
  json info = store.info(K);
  EXPECT_EQ(info["name"], "Lease.pdf");
  EXPECT_NEAR(info["time"].get<double>(), now_seconds(), 60);
  EXPECT_EQ(store.data(K), bytes);
  // The folder must be 0700 and the PDF 0600, since kept copies hold the user's documents.
  EXPECT_EQ(fs::status(kept()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(kept() / (K + ".pdf")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  store.forget(K);
  EXPECT_TRUE(store.info(K).is_null());
  EXPECT_FALSE(store.data(K));
  // forget removes both files of the copy but leaves the folder itself.
  EXPECT_TRUE(fs::is_empty(kept()));
}

TEST_F(KeptStore, KeysAreHexadecimalUpTo128Digits) {
  std::string bytes = pdf_bytes();
  // Keys become file names, so whatever could form a path is refused. The four are one digit too
  // long, in capitals, climbing out of the folder, and holding a dot.
  for (std::string bad : {std::string(129, 'a'), std::string("ABC"), std::string("../x"), std::string("a.b")}) {
    // Caught by hand rather than with EXPECT_THROW, so that the message can be checked as well.
    try {
      store.keep(bad, bytes, "x.pdf");
      ADD_FAILURE() << "accepted " << bad;
    } catch (const vm::ValueError& e) {
      EXPECT_STREQ(e.what(), "bad document key");
    }
    // Only keep throws for a bad key; info answers null, as it does for an unknown one.
    EXPECT_TRUE(store.info(bad).is_null());
  }
  store.keep(std::string(128, 'a'), bytes, "x.pdf");
  EXPECT_FALSE(store.info(std::string(128, 'a')).is_null());
  store.keep("", bytes, "x.pdf");
  // Keeping no bytes raises no error and leaves no copy, which the next line checks.
  store.keep(K, "", "x.pdf");
  EXPECT_TRUE(store.info(K).is_null());
  EXPECT_TRUE(store.info(std::nullopt).is_null());
}

TEST_F(KeptStore, WhatCannotBeReadIsNotKept) {
  std::string bytes = pdf_bytes();
  store.keep(K, bytes, "x.pdf");
  // Each temporary stream closes at the end of its statement, so the new text is on disk before
  // info reads it.
  std::ofstream(kept() / (K + ".json")) << R"({"name":"x.pdf"})";  // no time
  EXPECT_TRUE(store.info(K).is_null());
  std::ofstream(kept() / (K + ".json")) << "{broken";
  EXPECT_TRUE(store.info(K).is_null());
  // With name and time back in place the copy is offered again, so the refusals above came from
  // the JSON alone. The PDF was not touched.
  std::ofstream(kept() / (K + ".json")) << R"({"name":"x.pdf","time":)" << now_seconds() << "}";
  EXPECT_FALSE(store.info(K).is_null());
  std::ofstream(kept() / (K + ".pdf")) << "not a pdf";
  EXPECT_FALSE(store.data(K));  // offered, but nothing to put back
  fs::remove(kept() / (K + ".pdf"));
  // info does ask for the PDF to exist, though the lines above show it doesn't look inside.
  EXPECT_TRUE(store.info(K).is_null());
}

TEST_F(KeptStore, OldCopiesAndTheOldestBeyondTwentyGo) {
  std::string bytes = pdf_bytes();
  const auto now = fs::file_time_type::clock::now();
  // 60 letters and four digits from 1000 to 1019 make keys of 64 characters, all of them
  // hexadecimal.
  auto key = [](int i) { return std::string(60, 'b') + std::to_string(1000 + i); };
  for (int i = 0; i < 20; ++i) {
    store.keep(key(i), bytes, "x.pdf");
    // The JSON files get ages of 100 - i hours: key(0) is the oldest at 100 hours, key(1) is 99
    // and key(19) is 81. Without this they would all be written at nearly the same moment and "the
    // oldest" would mean nothing.
    fs::last_write_time(kept() / (key(i) + ".json"), now - std::chrono::hours(100 - i));
  }
  // A copy of 31 days ago is neither offered nor kept.
  std::ofstream(kept() / (key(5) + ".json")) << R"({"name":"x.pdf","time":)" << now_seconds() - 31 * 86400 << "}";
  // The age is set in both places, the time inside the JSON and the file's own date, so the copy
  // counts as old whichever is looked at.
  fs::last_write_time(kept() / (key(5) + ".json"), now - std::chrono::hours(31 * 24));
  EXPECT_TRUE(store.info(key(5)).is_null());
  // With K there are 21 copies. The expired key(5) goes first, which leaves 20, so key(0) survives
  // this round.
  store.keep(K, bytes, "x.pdf");  // the 21st
  EXPECT_FALSE(fs::exists(kept() / (key(5) + ".json")));
  EXPECT_FALSE(fs::exists(kept() / (key(5) + ".pdf")));
  EXPECT_TRUE(fs::exists(kept() / (key(0) + ".json")));  // 20 left: nothing else goes
  // Now nothing has expired and 21 copies are one too many, so the oldest, key(0), goes with both
  // its files, while key(1) stays.
  store.keep(std::string(64, 'd'), bytes, "x.pdf");     // the 21st again
  EXPECT_FALSE(fs::exists(kept() / (key(0) + ".json")));
  EXPECT_FALSE(fs::exists(kept() / (key(0) + ".pdf")));
  EXPECT_TRUE(fs::exists(kept() / (key(1) + ".json")));
}

// ---- through the Bridge ----

class KeptBridge : public ::testing::Test {
 protected:
  TempHome home;
  // Held by pointer so that restart() can destroy it in the middle of a test; declared after home,
  // it is also destroyed before it.
  std::unique_ptr<Bridge> bridge = std::make_unique<Bridge>();

  std::string pdf(const std::string& name, int pages = 3) {
    auto file = home / name;
    fixtures::write_pdf(file, fixtures::numbered(pages));
    return file.string();
  }
  json call(const std::string& name, json args = json::array()) { return bridge->post(name, args); }
  fs::path kept() const { return vm::config_dir() / "kept"; }
  // Counts folder entries, so one kept copy counts as two. A folder that doesn't exist sets the
  // error code and counts as zero.
  size_t kept_files() const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(kept(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  std::string key_of(const std::string& file) { return vm::fingerprint(file); }
  void restart() {
    // The old Bridge is destroyed before the new one is made. A plain assignment would build the
    // new one while the old still lived.
    bridge.reset();
    bridge = std::make_unique<Bridge>();
  }
  // Waits for a condition that the timer thread brings about; gives up after a generous while.
  template <class F>
  bool eventually(F done) {
    return fixtures::eventually(done);
  }
};

TEST_F(KeptBridge, AnArmedKeepIsNeverPostponed) {
  std::string file = pdf("Lease.pdf");
  call("open_file", {file});
  call("page_op", {"rotate", 0, 90});
  auto tab = bridge->open_tabs().front();
  auto first = tab->kept_timer;
  ASSERT_TRUE(first);
  call("page_op", {"rotate", 1, 90});
  call("document_info");
  // Comparing with the first timer shows that neither a second edit nor a plain query replaced it.
  // A fresh timer for each call could put the keep off for as long as the user went on working.
  EXPECT_EQ(tab->kept_timer, first);
  EXPECT_EQ(kept_files(), 0u);  // not yet: the default delay is six seconds
}

TEST_F(KeptBridge, APageThatKeepsAskingDoesNotHoldTheKeepBack) {
  struct ShortDelay {
    // Set before the document is opened and edited. The destructor takes it away however the test
    // ends, so later tests get the default delay back.
    ShortDelay() { setenv("VORLANE_KEEP_AFTER", "0.3", 1); }
    ~ShortDelay() { unsetenv("VORLANE_KEEP_AFTER"); }
  } short_delay;
  std::string file = pdf("Lease.pdf");
  call("open_file", {file});
  call("page_op", {"rotate", 0, 90});
  const std::string key = key_of(file);
  EXPECT_TRUE(eventually([&] {
    // Asks the program something on every round of the wait, as a busy page would; the keep has to
    // come through all the same.
    call("document_info");
    return fs::exists(kept() / (key + ".pdf")) && fs::exists(kept() / (key + ".json"));
  }));
  // Read by a second store on the same folder, so the answer comes from the disk and not from the
  // Bridge's memory.
  EXPECT_EQ(vm::KeptMarks(vm::config_dir()).info(key)["name"], "Lease.pdf");
}

TEST_F(KeptBridge, OpeningOrSwitchingToAnotherDocumentKeepsTheChangesAtOnce) {
  std::string lease = pdf("Lease.pdf");
  std::string other = pdf("Other.pdf");
  call("open_file", {lease});
  call("page_op", {"rotate", 0, 90});
  call("open_file", {other});  // the default delay is six seconds: only the opening can have kept it
  EXPECT_TRUE(fs::exists(kept() / (key_of(lease) + ".pdf")));
  EXPECT_EQ(call("tabs")["tabs"].size(), 2u) << "the first document stays open";

  // This edit goes to Other.pdf, opened last. The check after the switch doesn't wait, so the
  // switch itself must have written the copy.
  call("page_op", {"rotate", 0, 90});
  call("tab_switch", {"t2"});
  EXPECT_TRUE(fs::exists(kept() / (key_of(other) + ".pdf")));
}

TEST_F(KeptBridge, ReopeningOffersTheChangesAndTheyComeBack) {
  std::string file = pdf("Lease.pdf", 3);
  call("open_file", {file});
  call("page_op", {"rotate", 0, 90});
  call("page_op", {"delete", 2});
  call("close_document");  // keeps at once
  // A new Bridge remembers nothing of the edits, so what is offered next can only come from the
  // kept folder.
  restart();

  json opened = call("open_file", {file});
  ASSERT_TRUE(opened["kept"].is_object()) << opened;
  EXPECT_EQ(opened["kept"]["name"], "Lease.pdf");
  EXPECT_EQ(opened["kept"]["when"].get<std::string>().rfind("today ", 0), 0u);
  // Opening only offers the changes: the document still has the file's three pages until
  // kept_restore is called.
  EXPECT_EQ(opened["pages"].size(), 3u);

  json back = call("kept_restore");
  EXPECT_EQ(back["restored"], true);
  EXPECT_EQ(back["status"], "Your unsaved changes are back. Save to keep them - Undo goes back to the file as it is.");
  // Three pages less the deleted one, with the first still turned by 90 degrees.
  ASSERT_EQ(back["pages"].size(), 2u);
  EXPECT_EQ(back["pages"][0]["rot"], 90);
  EXPECT_EQ(back["dirty"], true);
  EXPECT_EQ(back["can_undo"], true);

  // One undo takes back the rotation and the deletion together: restoring counts as a single step.
  json undone = call("undo");
  EXPECT_EQ(undone["pages"].size(), 3u);
  EXPECT_EQ(undone["pages"][0]["rot"], 0);
}

TEST_F(KeptBridge, WhileOfferedNothingNewIsKeptAndTheCloseQuestionSaysSo) {
  std::string file = pdf("Lease.pdf", 3);
  call("open_file", {file});
  call("page_op", {"rotate", 0, 90});
  call("close_document");
  const std::string key = key_of(file);
  // The offered copy's bytes, to compare with later.
  const std::string offered = read(kept() / (key + ".pdf"));

  call("open_file", {file});
  call("page_op", {"delete", 1});
  // The edit starts no timer while the offer stands, as a new copy under the same key would
  // overwrite the one the user hasn't answered about yet.
  EXPECT_FALSE(bridge->open_tabs().front()->kept_timer);
  auto question = vm::unsaved_message(*bridge, "Close Velmorant");
  ASSERT_TRUE(question);
  // The close question must not promise that these edits are kept, because they aren't.
  EXPECT_EQ(question->find("kept"), std::string::npos) << *question;
  // Even a direct order to keep everything leaves the offered bytes as they were.
  bridge->_keep_all();
  EXPECT_EQ(read(kept() / (key + ".pdf")), offered);

  // Once the offer is answered, the edits are kept again.
  call("kept_discard", {false});
  // With false only the offered copy is dropped; the edits in the open document remain, so the
  // question can promise to keep them and closing writes them.
  EXPECT_FALSE(fs::exists(kept() / (key + ".pdf")));
  question = vm::unsaved_message(*bridge, "Close Velmorant");
  EXPECT_NE(question->find("They're kept"), std::string::npos);
  call("close_document");
  EXPECT_TRUE(fs::exists(kept() / (key + ".pdf")));
}

TEST_F(KeptBridge, DiscardingWithTheUnsavedChangesKeepsNothing) {
  std::string file = pdf("Lease.pdf", 3);
  call("open_file", {file});
  call("page_op", {"rotate", 0, 90});
  // With true the open document's edits are given up too, so the close that follows, which would
  // otherwise keep them at once, writes nothing.
  EXPECT_EQ(call("kept_discard", {true}), json({{"ok", true}}));
  call("close_document");
  EXPECT_EQ(kept_files(), 0u);
}

TEST_F(KeptBridge, NothingKeptIsAnError) {
  call("open_file", {pdf("Lease.pdf")});
  // The file was never edited, so no copy exists, and the call answers with an error sentence.
  EXPECT_EQ(call("kept_restore"), json({{"error", "Those changes aren't kept any more."}}));
}

TEST_F(KeptBridge, KeptChangesFollowASave) {
  std::string file = pdf("Lease.pdf", 3);
  call("open_file", {file});
  call("page_op", {"rotate", 0, 90});
  call("tab_switch", {bridge->open_tabs().front()->id});
  // Keeps at once instead of waiting for the timer.
  bridge->_keep_now();
  ASSERT_TRUE(fs::exists(kept() / (key_of(file) + ".pdf")));

  json saved = call("save");
  // The path comes from the save's own answer: later copies go under the saved file's key, which
  // is not the key of the file first opened.
  std::string target = saved["saved"];
  // Saving removes the copy, since its changes are now in a file.
  EXPECT_EQ(kept_files(), 0u);
  call("page_op", {"rotate", 1, 90});
  bridge->_keep_now();
  EXPECT_TRUE(fs::exists(kept() / (key_of(target) + ".pdf")));
  EXPECT_FALSE(fs::exists(kept() / (key_of(file) + ".pdf")));
}

TEST_F(KeptBridge, APasswordProtectedDocumentIsNeverKept) {
  std::string plain = pdf("plain.pdf");
  std::string locked = (home / "locked.pdf").string();
  vm::pdf::PdfModel(plain).save(locked, "secret");
  call("open_file", {locked});
  json opened = call("unlock", {"secret"});
  // Still true after unlocking: it says that the document is protected, not that it is waiting for
  // its password.
  ASSERT_EQ(opened["locked"], true);
  EXPECT_EQ(opened["kept"], nullptr);
  EXPECT_EQ(opened["remembers"], false);
  call("page_op", {"rotate", 0, 90});
  // An edit normally starts the timer. Here it must not, since a kept copy would put the
  // document's content in the config folder.
  EXPECT_FALSE(bridge->open_tabs().front()->kept_timer);
  bridge->_keep_all();
  // The document counts as protected after a save as well, so the edit and close that follow leave
  // no copy either.
  call("save");
  call("page_op", {"rotate", 0, 90});
  call("close_document");
  EXPECT_EQ(kept_files(), 0u);
  // Nothing else may remember the document: no entry in the settings and no docs folder.
  EXPECT_FALSE(vm::load_settings().contains("carry_on"));
  EXPECT_FALSE(fs::exists(vm::config_dir() / "docs"));
}
