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

// Sorted because a directory is listed in no fixed order. Hidden entries are included, so a
// forgotten temporary file shows up in the comparisons.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Moving a finished file over the name replaces the link itself. Opening the name for writing
// would have followed the link and overwritten victim.txt.
TEST(OneWriter, ReplacesALinkAtTheNameAndNeverWritesThroughIt) {
  TempHome home;
  fs::create_directory(home / "w");
  std::ofstream(home / "w" / "victim.txt") << "precious";
  fs::create_symlink(home / "w" / "victim.txt", home / "w" / "notes.md");
  vm::write_file(home / "w" / "notes.md", "new notes");
  EXPECT_EQ(vm::read_file(home / "w" / "victim.txt").value_or(""), "precious");
  EXPECT_FALSE(fs::is_symlink(home / "w" / "notes.md"));
  EXPECT_EQ(vm::read_file(home / "w" / "notes.md").value_or(""), "new notes");
  // Exactly these two names: the temporary file must not be left beside them.
  EXPECT_EQ(names_in(home / "w"), (std::vector<std::string>{"notes.md", "victim.txt"}));
}

TEST(OneWriter, RefusesFoldersPipesAndMissingFoldersLeavingNothingBehind) {
  TempHome home;
  fs::create_directory(home / "w");
  fs::create_directory(home / "w" / "dir.pdf");
  // Opening a pipe for writing can wait for a reader that never comes, so it has to be recognised
  // and refused without blocking.
  ASSERT_EQ(::mkfifo((home / "w" / "pipe.txt").c_str(), 0600), 0);
  try {
    vm::write_file(home / "w" / "dir.pdf", "x");
    ADD_FAILURE() << "wrote onto a folder";
  } catch (const vm::UserError& e) {
    EXPECT_EQ(std::string(e.what()), "There's a folder called dir.pdf there - choose another name.");
  }
  EXPECT_THROW(vm::write_file(home / "w" / "pipe.txt", "x"), vm::UserError);
  // A missing folder has an error type of its own, so callers can tell it from a target that is
  // refused.
  EXPECT_THROW(vm::write_file(home / "w" / "missing" / "a.txt", "x"), vm::FileMissing);
  EXPECT_TRUE(fs::is_fifo(home / "w" / "pipe.txt"));
  EXPECT_EQ(names_in(home / "w"), (std::vector<std::string>{"dir.pdf", "pipe.txt"}));
  // A file left unfinished (the writer gone before moving it) takes nothing of the target.
  std::ofstream(home / "w" / "kept.txt") << "old";
  {
    // The inner scope ends without the file being moved into place, so the destructor has to
    // discard the half-written text and leave kept.txt as it was.
    vm::FreshFile f(home / "w" / "kept.txt");
    f.write("half");
  }
  EXPECT_EQ(vm::read_file(home / "w" / "kept.txt").value_or(""), "old");
  // dir.pdf, pipe.txt and kept.txt; a fourth name would be an abandoned temporary file.
  EXPECT_EQ(names_in(home / "w").size(), 3u);
}

TEST(OneWriter, AFolderWhereNoFileCanBeMadeRefusesAndAMissingOneIsMissing) {
  TempHome home;
  // /proc/self exists, but nobody can create a file in it, not even root, so the refusal doesn't
  // depend on who runs the tests.
  EXPECT_THROW(vm::write_file("/proc/self/notes.md", "x"), vm::AccessDenied);
  EXPECT_THROW(vm::write_file(home / "gone/notes.md", "x"), vm::FileMissing);
}

TEST(OneWriter, OwnerOnlyFilesStayOwnerOnly) {
  TempHome home;
  vm::write_file(home / "secret.json", "{}", 0600);
  struct stat st;
  ASSERT_EQ(::stat((home / "secret.json").c_str(), &st), 0);
  // The mask drops the file type and leaves only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PathText, OnlyANulIsRefusedInAPathANewNameHoldsNoControlCharacter) {
  // The two checks differ in strictness: a path that may already exist is refused only for a NUL,
  // a new name for control characters too. The explicit length 7 in the first row keeps the NUL
  // inside the string.
  struct Case {
    std::string text;
    bool bad_path, bad_new_name;
  };
  // Linux names may hold a newline or a tab, and files named so exist: only NUL no path can hold.
  const Case cases[] = {{std::string("a\0b.pdf", 7), true, true}, {"a\nb.pdf", false, true},     {"tab\there", false, true},
                        {"del\x7f", false, true},                 {"Report 2026.pdf", false, false}, {"\xc3\xbc" "ber.pdf", false, false},
                        {"../up/ok.pdf", false, false},           {"5:30 meeting.txt", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    // Both checks return a sentence, and an empty one means the text is fine.
    EXPECT_EQ(!vm::bad_path_text(c.text).empty(), c.bad_path) << c.text;
    EXPECT_EQ(!vm::bad_new_name(c.text).empty(), c.bad_new_name) << c.text;
    if (c.bad_path) {
      EXPECT_THROW(vm::check_path_text(c.text), vm::UserError);
    } else {
      EXPECT_NO_THROW(vm::check_path_text(c.text));
    }
  }
}

TEST(PathText, RelativePathsStartInTheDocumentsFolder) {
  TempHome home;
  fs::create_directories(home / "p/Letters");
  fs::create_directories(home / "a");
  // The second argument is the starting folder. It is joined to relative names, with ".." and "."
  // worked out of the result, and ignored for an absolute path, so "/elsewhere" needn't exist.
  EXPECT_EQ(vm::chosen_path("notes.md", home / "p/Letters"), home / "p/Letters/notes.md");
  EXPECT_EQ(vm::chosen_path("../x.csv", home / "p/Letters"), home / "p/x.csv");
  EXPECT_EQ(vm::chosen_path((home / "a/./b.json").string(), "/elsewhere"), home / "a/b.json");
  EXPECT_THROW(vm::chosen_path(std::string("a\0b", 3), home.path()), vm::UserError);
  // A folder that isn't there (as "-o/tmp" is not, typed as an option) is said to be missing.
  try {
    // Nothing treats the leading dash specially: the text is a relative path whose folder would be
    // p/-o/tmp, and the sentence names that full path.
    vm::chosen_path("-o/tmp/x.pdf", home / "p");
    ADD_FAILURE() << "no failure";
  } catch (const vm::UserError& e) {
    EXPECT_EQ(std::string(e.what()), "There's no folder " + (home / "p/-o/tmp").string() + " - choose another place to save it.");
  }
}

TEST(PathText, AChosenFileThatIsThereIsTakenAsItIsNamed) {
  TempHome home;
  const std::string odd = "line\nbreak\tand tab.md";
  vm::write_file(home / odd, "old");
  // The newline and the tab would be refused in a new name; they pass because a file with this
  // name is there, both as a relative and as an absolute path.
  EXPECT_EQ(vm::chosen_path(odd, home.path()), home / odd);
  EXPECT_EQ(vm::chosen_path((home / odd).string(), "/elsewhere"), home / odd);
  // A name still to be made is the person's own typing: a control character there is refused.
  EXPECT_THROW(vm::chosen_path("new\nname.md", home.path()), vm::UserError);
  // Only the name goes into the sentence; no dir.docx exists here.
  EXPECT_EQ(vm::folder_sentence(home / "dir.docx"), "dir.docx is a folder, not a file - choose a file inside it.");
}

}  // namespace
