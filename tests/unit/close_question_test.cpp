// The question before closing with unsaved changes, the close decision, and files the system
// asks the running program to open.
#include "frame/close_question.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "frame/bridge.h"
#include "frame/log.h"
#include "pdf/pdf_model.h"

namespace fs = std::filesystem;
using namespace vm;
using fixtures::TempHome;

namespace {

// Stands in for the program's window. The dialogs act as if cancelled, confirm() gives the answer
// a test set beforehand and records the question, and evaluate() collects scripts instead of
// running them.
struct FakeWindow : Window {
  bool answer = false;
  std::vector<std::pair<std::string, std::string>> asked;  // title, text
  std::vector<std::string> scripts;
  int restored = 0;

  std::vector<std::string> open_dialog(const std::vector<FileType>&, bool) override { return {}; }
  std::optional<std::string> folder_dialog() override { return std::nullopt; }
  std::optional<std::string> save_dialog(const std::string&, const std::string&,
                                         const std::vector<FileType>&) override {
    return std::nullopt;
  }
  bool confirm(const std::string& title, const std::string& text) override {
    asked.emplace_back(title, text);
    return answer;
  }
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  void restore() override { ++restored; }
  void to_front() override {}
  void set_fullscreen(bool) override {}
};

// The defaults describe a document with unsaved changes, no password and a kept key, so {"a.pdf"}
// is enough for that case. Fields are filled by position: {"letter.pdf", true, false, false} is
// unsaved, without a password and kept nowhere.
struct Doc {
  std::string name;
  bool dirty = true;
  bool password = false;
  bool kept = true;
};

class CloseQuestion : public ::testing::Test {
 protected:
  // Opens one tab per document, in order, with its unsaved changes, password and kept key.
  void open(const std::vector<Doc>& docs) {
    // Held while the tab list changes and released on return, so the tests that use open() call
    // into the bridge afterwards without holding its lock.
    std::lock_guard hold(bridge.lock());
    for (const auto& d : docs) {
      const fs::path file = home / d.name;
      // The file has to be on disk before the model is built from its path.
      fixtures::write_pdf(file, fixtures::numbered(1));
      auto model = std::make_unique<pdf::PdfModel>(file.string());
      model->dirty = d.dirty;
      bridge._adopt(std::move(model), d.password ? std::optional<std::string>("secret") : std::nullopt,
                    file.string(), nullptr);
      // Relies on _adopt putting the new tab last. The kept key isn't an argument of _adopt, so it
      // is set on the tab afterwards.
      auto tab = bridge.open_tabs().back();
      tab->kept_key = d.kept ? std::optional<std::string>("key-" + d.name) : std::nullopt;
    }
  }

  // Declared before the bridge, so it is destroyed after it and the folder outlives the tabs that
  // were opened from it.
  TempHome home;
  Bridge bridge;
};

TEST_F(CloseQuestion, NothingUnsavedAsksNothing) {
  open({{"a.pdf", false}, {"b.pdf", false}});
  EXPECT_EQ(unsaved_message(bridge, "Close Velmorant"), std::nullopt);
}

TEST_F(CloseQuestion, Wording) {
  struct Case {
    const char* shows;
    std::vector<Doc> docs;
    std::string question;
  };
  // The kept sentence has three forms: plain when all the changes are kept, absent when the one
  // document isn't kept, and qualified when a password is involved. locked.pdf still has its
  // default kept key, so the password alone brings the qualified form. Past six names the rest are
  // counted: 8 - 6 gives "2 more". In the last case the protected document is the unnamed seventh,
  // and it still changes the closing sentence.
  const std::vector<Case> cases = {
      {"one kept document",
       {{"letter.pdf"}},
       "You have changes to letter.pdf that aren't saved. Close Velmorant anyway?\n\n"
       "They're kept: open this document again to put them back."},
      {"one document kept nowhere",
       {{"letter.pdf", true, false, false}},
       "You have changes to letter.pdf that aren't saved. Close Velmorant anyway?"},
      {"a clean tab is not named",
       {{"clean.pdf", false}, {"letter.pdf", true, false, false}},
       "You have changes to letter.pdf that aren't saved. Close Velmorant anyway?"},
      {"three, one password-protected",
       {{"a.pdf"}, {"locked.pdf", true, true}, {"c.pdf"}},
       "You have changes that aren't saved in 3 documents: a.pdf, locked.pdf and c.pdf. Close Velmorant anyway?"
       "\n\nChanges to documents without a password are kept: open them again to put them back."},
      {"eight: six names, then the rest counted",
       {{"d1.pdf"}, {"d2.pdf"}, {"d3.pdf"}, {"d4.pdf"}, {"d5.pdf"}, {"d6.pdf"}, {"d7.pdf"}, {"d8.pdf"}},
       "You have changes that aren't saved in 8 documents: d1.pdf, d2.pdf, d3.pdf, d4.pdf, d5.pdf, d6.pdf and "
       "2 more. Close Velmorant anyway?\n\nThey're kept: open them again to put them back."},
      {"seven: the seventh stands alone after the six",
       {{"d1.pdf"}, {"d2.pdf"}, {"d3.pdf"}, {"d4.pdf"}, {"d5.pdf"}, {"d6.pdf"}, {"d7.pdf", true, true}},
       "You have changes that aren't saved in 7 documents: d1.pdf, d2.pdf, d3.pdf, d4.pdf, d5.pdf, d6.pdf and "
       "1 more. Close Velmorant anyway?\n\n"
       "Changes to documents without a password are kept: open them again to put them back."},
  };
  for (const auto& c : cases) {
    // Tabs add up in a bridge, so each case gets its own. The lock is declared after it and is
    // therefore released before the bridge goes.
    Bridge fresh;
    std::lock_guard hold(fresh.lock());
    for (const auto& d : c.docs) {
      const fs::path file = home / d.name;
      fixtures::write_pdf(file, fixtures::numbered(1));
      auto model = std::make_unique<pdf::PdfModel>(file.string());
      model->dirty = d.dirty;
      fresh._adopt(std::move(model), d.password ? std::optional<std::string>("pw") : std::nullopt, file.string(),
                   nullptr);
      fresh.open_tabs().back()->kept_key = d.kept ? std::optional<std::string>("k") : std::nullopt;
    }
    EXPECT_EQ(unsaved_message(fresh, "Close Velmorant"), c.question) << c.shows;
  }
}

TEST_F(CloseQuestion, NoQuestionClosesWithoutAsking) {
  FakeWindow window;
  bridge._window = &window;
  open({{"a.pdf", false}});
  // The fake window says no by default, so a true result can't have come from its answer.
  EXPECT_TRUE(confirm_close(bridge));
  EXPECT_TRUE(window.asked.empty());
}

// The document does have unsaved changes, but with no window set there is nobody to ask, and
// closing goes ahead.
TEST_F(CloseQuestion, WithoutAWindowItCloses) {
  open({{"a.pdf"}});
  EXPECT_TRUE(confirm_close(bridge));
}

TEST_F(CloseQuestion, ThePersonDecides) {
  FakeWindow window;
  bridge._window = &window;
  open({{"a.pdf"}});

  window.answer = false;
  EXPECT_FALSE(confirm_close(bridge));
  // An assertion that ends the test, because the next lines index the first question.
  ASSERT_EQ(window.asked.size(), 1u);
  EXPECT_EQ(window.asked[0].first, "Unsaved changes");
  EXPECT_EQ(window.asked[0].second, unsaved_message(bridge, "Close Velmorant"));
  EXPECT_EQ(bridge._unsaved_tabs().size(), 1u) << "a no keeps every tab as it was";

  window.answer = true;
  EXPECT_TRUE(confirm_close(bridge));
}

// Returns the file's bytes unchanged. A file that can't be opened gives an empty string, which
// then fails the caller's search.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(CloseQuestion, FilesFromTheSystemWithoutAWindowWaitForThePage) {
  log::attach(home / "log.txt");
  // The working folder belongs to the whole process. It is moved so that the relative name
  // resolves inside the test's home, and put back before any check runs.
  const fs::path was = fs::current_path();
  fs::current_path(home.path());
  // One relative, one empty and one absolute name: the first is made absolute, the second is
  // dropped, and the log line shows bare file names.
  open_from_os(bridge, {"first.pdf", "", (home / "second.pdf").string()});
  fs::current_path(was);
  log::detach();
  EXPECT_EQ(bridge.start_files(),
            (std::vector<std::string>{(home / "first.pdf").string(), (home / "second.pdf").string()}));
  EXPECT_NE(read(home / "log.txt").find("INFO asked to open first.pdf, second.pdf\n"), std::string::npos);
}

TEST_F(CloseQuestion, FilesFromTheSystemWithAWindowGoToThePage) {
  FakeWindow window;
  bridge._window = &window;
  open_from_os(bridge, {"/tmp/a \"quoted\".pdf"});
  EXPECT_EQ(window.restored, 1);
  ASSERT_EQ(window.scripts.size(), 1u);
  // The quotes in the name must arrive escaped or they would end the string in the script. The
  // leading test keeps the script harmless on a page that hasn't defined the handler yet.
  EXPECT_EQ(window.scripts[0], R"(if (window.onFilesOpened) window.onFilesOpened(["/tmp/a \"quoted\".pdf"]))");
  // Handed to the page, the file must not wait in the start list as well.
  EXPECT_TRUE(bridge.start_files().empty());
}

}  // namespace
