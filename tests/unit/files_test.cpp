// The one writer (fresh exclusive temporary beside the target, flushed, moved over it) and the
// one check of a path's text.
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/errors.h"
#include "fixtures.h"
#include "frame/helpers.h"

using fixtures::TempHome;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OneWriter, ReplacesALinkAtTheNameAndNeverWritesThroughIt) {
  TempHome home;
  fs::create_directory(home / "w");
  std::ofstream(home / "w" / "victim.txt") << "precious";
  fs::create_symlink(home / "w" / "victim.txt", home / "w" / "notes.md");
  vm::write_file(home / "w" / "notes.md", "new notes");
  EXPECT_EQ(vm::read_file(home / "w" / "victim.txt").value_or(""), "precious");
  EXPECT_FALSE(fs::is_symlink(home / "w" / "notes.md"));
  EXPECT_EQ(vm::read_file(home / "w" / "notes.md").value_or(""), "new notes");
  EXPECT_EQ(names_in(home / "w"), (std::vector<std::string>{"notes.md", "victim.txt"}));
}

TEST(OneWriter, RefusesFoldersPipesAndMissingFoldersLeavingNothingBehind) {
  TempHome home;
  fs::create_directory(home / "w");
  fs::create_directory(home / "w" / "dir.pdf");
  ASSERT_EQ(::mkfifo((home / "w" / "pipe.txt").c_str(), 0600), 0);
  try {
    vm::write_file(home / "w" / "dir.pdf", "x");
    ADD_FAILURE() << "wrote onto a folder";
  } catch (const vm::UserError& e) {
    EXPECT_EQ(std::string(e.what()), "There's a folder called dir.pdf there - choose another name.");
  }
  EXPECT_THROW(vm::write_file(home / "w" / "pipe.txt", "x"), vm::UserError);
  EXPECT_THROW(vm::write_file(home / "w" / "missing" / "a.txt", "x"), vm::FileMissing);
  EXPECT_TRUE(fs::is_fifo(home / "w" / "pipe.txt"));
  EXPECT_EQ(names_in(home / "w"), (std::vector<std::string>{"dir.pdf", "pipe.txt"}));
  // A file left unfinished (the writer gone before moving it) takes nothing of the target.
  std::ofstream(home / "w" / "kept.txt") << "old";
  {
    vm::FreshFile f(home / "w" / "kept.txt");
    f.write("half");
  }
  EXPECT_EQ(vm::read_file(home / "w" / "kept.txt").value_or(""), "old");
  EXPECT_EQ(names_in(home / "w").size(), 3u);
}

TEST(OneWriter, OwnerOnlyFilesStayOwnerOnly) {
  TempHome home;
  vm::write_file(home / "secret.json", "{}", 0600);
  struct stat st;
  ASSERT_EQ(::stat((home / "secret.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PathText, ControlCharactersAreRefusedEverythingElsePasses) {
  struct Case {
    std::string text;
    bool bad;
  };
  const Case cases[] = {{std::string("a\0b.pdf", 7), true}, {"a\nb.pdf", true},  {"tab\there", true},
                        {"del\x7f", true},                  {"Report 2026.pdf", false}, {"\xc3\xbc" "ber.pdf", false},
                        {"../up/ok.pdf", false},            {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(!vm::bad_path_text(c.text).empty(), c.bad) << c.text;
    if (c.bad) EXPECT_THROW(vm::check_path_text(c.text), vm::UserError);
  }
}

TEST(PathText, RelativePathsStartInTheDocumentsFolder) {
  EXPECT_EQ(vm::chosen_path("notes.md", "/home/p/Letters"), fs::path("/home/p/Letters/notes.md"));
  EXPECT_EQ(vm::chosen_path("../x.csv", "/home/p/Letters"), fs::path("/home/p/x.csv"));
  EXPECT_EQ(vm::chosen_path("/tmp/a/./b.json", "/home/p"), fs::path("/tmp/a/b.json"));
  EXPECT_THROW(vm::chosen_path(std::string("a\0b", 3), "/home/p"), vm::UserError);
}

}  // namespace
