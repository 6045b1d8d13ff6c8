// The PDF Editor window's commands with a scripted Prompter and a recording view, no display:
// start, open, save and its questions, page commands, zoom, find, the password kept, the Word
// round trip through real LibreOffice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <deque>
#include <fstream>

#include "fixtures.h"
#include "frame/helpers.h"
#include "intake/tools.h"
#include "editor_script.h"
#include "standalone/editor_controller.h"

using fixtures::PageSpec;
using fixtures::TempHome;
using vm::standalone::EditorController;
using vm::standalone::Prompter;
namespace fs = std::filesystem;

using editor_script::Recorder;
using editor_script::Script;

namespace {

// Runs the editor's commands against a real controller and checks three outcomes: the questions
// logged by the scripted prompter, what the recording view was told to show, and the controller's
// own fields or the files it wrote. Answers have to be queued before the command that asks, since
// an exhausted queue counts as No or Cancel. Timers do not fire by themselves; a test calls the
// stored function. Saved files are opened again from disk, so a change that stayed in memory would
// not pass for a saved one.
class Controller : public ::testing::Test {
 protected:
  TempHome home;
  Script ask;
  Recorder view;
  // Must stay below ask and view: members are built in declaration order, so both exist when the
  // controller receives them, and it is destroyed before them.
  EditorController ed{ask, view};

  // Writes the file without opening it and returns its full path. Two documents in one test need
  // different names, as the default is the same for both.
  std::string pdf(const std::vector<PageSpec>& pages, const std::string& name = "doc.pdf") {
    fixtures::write_pdf(home / name, pages);
    return (home / name).string();
  }
  // A failed ASSERT here leaves this helper and not the calling test, which goes on. The message
  // shows the last thing the prompter was told, which after a failed open is the error text.
  void open(const std::vector<PageSpec>& pages, const std::string& name = "doc.pdf") {
    ASSERT_TRUE(ed.open_file(pdf(pages, name))) << ask.last();
  }
};

TEST_F(Controller, StartOpensAPdfOfAnyCaseElseAsksForAFile) {
  std::string file = pdf(fixtures::numbered(2), "X.PDF");
  ed.start({file});
  ASSERT_TRUE(ed.model);
  EXPECT_EQ(view.title, "PDF Editor - X.PDF");
  EXPECT_EQ(ed.status, "Opened X.PDF - 2 page(s)");
  // Fit width 50 ms later, the signature note 300 ms later.
  ASSERT_EQ(view.timers.size(), 2u);
  // Timers are listed in the order they were requested, not by delay, so the 300 ms one comes
  // first and fit width sits at index 1.
  EXPECT_EQ(view.timers[0].first, 300);
  EXPECT_EQ(view.timers[1].first, 50);
  view.timers[1].second();
  // The recording view is 820 pixels wide and fitting leaves 20 of them free: 800 / 612 gives a
  // zoom of about 1.307.
  EXPECT_NEAR(ed.zoom, 800.0 / 612, 1e-9);

  EditorController other{ask, view};
  // Both controllers share one view, so the first one's two timers are dropped before the second
  // one's are counted.
  view.timers.clear();
  // This file is never created: a name that does not end in .pdf is not tried, and the open dialog
  // is put off to a timer.
  other.start({(home / "a.docx").string()});
  EXPECT_FALSE(other.model);
  ASSERT_EQ(view.timers.size(), 1u);
  EXPECT_EQ(view.timers[0].first, 100);
  // An empty optional is a cancelled dialog, after which the controller stays without a document.
  ask.opens.push_back(std::nullopt);
  view.timers[0].second();
  EXPECT_EQ(ask.last(), "open Open PDF");
  EXPECT_FALSE(other.model);
}

TEST_F(Controller, BadFilesKeepTheOpenDocument) {
  open(fixtures::numbered(1));
  std::ofstream(home / "note.pdf") << "not a PDF at all";
  // Opening a pipe for reading normally waits for a writer, so a controller that simply opened it
  // would hang here instead of failing the check.
  ASSERT_EQ(mkfifo((home / "pipe.pdf").c_str(), 0600), 0);
  // Well-formed objects with a page count of zero: this one has to be refused for having no pages,
  // not for being unreadable.
  fixtures::write_objects(home / "empty.pdf", {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
  for (const char* name : {"note.pdf", "missing.pdf", "pipe.pdf", "empty.pdf"}) {
    EXPECT_FALSE(ed.open_file((home / name).string()));
    // rfind with position 0 is a starts-with test. The reason after the line break differs from
    // file to file and is left open.
    EXPECT_EQ(ask.last().rfind("error PDF Editor: Could not open:\n", 0), 0u) << ask.last();
    // The old model is still in place, so a failed open must not replace or reset it.
    EXPECT_EQ(fs::path(ed.model->path).filename(), "doc.pdf");
  }
}

TEST_F(Controller, OverwriteNoProposesTheEditedNameAndCancelLeavesItUnsaved) {
  open(fixtures::numbered(2));
  ed.page_op("rotate", 90);
  ASSERT_TRUE(ed.model->dirty);
  // Two answers steer one save: No to overwriting leads to the save dialog, and cancelling that
  // makes save() return false with the file untouched.
  ask.yes = {false};
  ask.saves = {std::nullopt};
  EXPECT_FALSE(ed.save());
  EXPECT_EQ(ask.asked[0], "yes_no Overwrite?: Overwrite the original file?\n\n" + (home / "doc.pdf").string() +
                              "\n\nChoose No to save a copy instead.");
  EXPECT_EQ(ask.proposed.back(), (home / "doc_edited.pdf").string());
  EXPECT_TRUE(ed.model->dirty);

  // Yes writes over the file.
  ask.yes = {true};
  EXPECT_TRUE(ed.save());
  EXPECT_FALSE(ed.model->dirty);
  EXPECT_EQ(ed.status, "Saved " + (home / "doc.pdf").string());
  // Read by a fresh model from disk, which proves the rotation was written and not just held in
  // memory.
  EXPECT_EQ(vm::pdf::PdfModel((home / "doc.pdf").string()).shape(0).rotation, 90);
}

// A name given relative to the folder the editor started in: every later step sees the full path.
TEST_F(Controller, ARelativeNameIsOpenedAsTheFullPath) {
  fs::create_directories(home / "letters");
  // The folder has to exist already, since the name passed here contains it.
  pdf(fixtures::numbered(1), "letters/letter.pdf");
  // The current folder belongs to the whole process. It is put back before the first ASSERT,
  // because an early return would leave later tests running inside this temporary folder.
  const fs::path was = fs::current_path();
  fs::current_path(home / "letters");
  // Resolves only while the current folder is letters, and contains both ".." and ".", so the path
  // has to be made absolute and tidied at opening.
  const bool opened = ed.open_file("../letters/./letter.pdf");
  fs::current_path(was);
  ASSERT_TRUE(opened) << ask.last();
  const fs::path whole = fs::absolute(home / "letters" / "letter.pdf");
  EXPECT_EQ(ed.model->path, whole.string());
  EXPECT_EQ(view.title, "PDF Editor - letter.pdf");
  ed.page_op("rotate", 90);
  ask.yes = {false};  // not over the original: the proposed copy lies beside it
  ask.saves = {std::nullopt};
  ed.save();
  EXPECT_EQ(ask.asked[0], "yes_no Overwrite?: Overwrite the original file?\n\n" + whole.string() +
                              "\n\nChoose No to save a copy instead.");
  EXPECT_EQ(ask.proposed.back(), (whole.parent_path() / "letter_edited.pdf").string());
  // The save queue is empty by now, so this dialog counts as cancelled; the folder and name it
  // proposed are recorded all the same.
  ed.page_op("extract");
  EXPECT_EQ(ask.proposed.back(), (whole.parent_path() / "page1.pdf").string());
}

TEST_F(Controller, TheDiscardQuestionWithAFailingSaveKeepsTheDocument) {
  open(fixtures::numbered(1));
  // Adds a page, so the document has two and is unsaved. The count of 2 further down shows that
  // this edit survived.
  ed.page_op("blank");
  std::string other = pdf(fixtures::numbered(3), "other.pdf");
  ask.three = {Prompter::Answer::Yes};
  ask.yes = {false};  // not over the original: a copy
  // The folder does not exist, so the write fails. The chain is Yes to saving, No to overwriting,
  // then a failed copy, and the open must stop there.
  ask.saves = {(home / "no-such-folder" / "copy.pdf").string()};
  EXPECT_FALSE(ed.open_file(other));
  EXPECT_EQ(ask.asked[0], "yes_no_cancel Unsaved changes: Save changes first?");
  EXPECT_EQ(ask.last().rfind("error Save failed: ", 0), 0u) << ask.last();
  EXPECT_EQ(ed.model->page_count(), 2);
  EXPECT_TRUE(ed.model->dirty);

  // One Cancel serves open_file; close_requested then finds the queue empty, which also counts as
  // Cancel.
  ask.three = {Prompter::Answer::Cancel};
  EXPECT_FALSE(ed.open_file(other));
  EXPECT_FALSE(ed.close_requested());
  ask.three = {Prompter::Answer::No};
  // No drops the edit without saving, and the three-page file takes the place of the two-page one.
  EXPECT_TRUE(ed.open_file(other));
  EXPECT_EQ(ed.model->page_count(), 3);
}

TEST_F(Controller, PageCommandsAtTheEnds) {
  open(fixtures::numbered(3));
  // A move past either end does nothing and must not leave an undo step, or Undo would appear to
  // do nothing.
  ed.page_op("move", -1);  // Move up on page 1
  EXPECT_EQ(ed.page_no, 0);
  EXPECT_TRUE(ed.model->undo_stack.empty());
  ed.go_to(2);
  ed.page_op("move", 1);
  EXPECT_EQ(ed.page_no, 2);
  EXPECT_TRUE(ed.model->undo_stack.empty());

  ask.yes = {true};
  ed.page_op("delete");
  // Questions count pages from 1 while page_no counts from 0, so page_no 2 is asked about as page
  // 3.
  EXPECT_EQ(ask.last(), "yes_no Delete page: Delete page 3?");
  EXPECT_EQ(ed.model->page_count(), 2);
  EXPECT_EQ(ed.page_no, 1);  // the new last page

  ed.undo();
  EXPECT_EQ(ed.status, "Undone");
  EXPECT_EQ(ed.model->page_count(), 3);
  ed.redo();
  EXPECT_EQ(ed.status, "Redone");

  // The only page can't go.
  ask.three = {Prompter::Answer::No};  // the changes above dropped
  open(fixtures::numbered(1), "one.pdf");
  ask.yes = {true};
  // Kept for comparison, as earlier commands have already rebuilt the thumbnails an unknown number
  // of times.
  int thumbs = view.thumbs;
  ed.page_op("delete");
  EXPECT_EQ(ask.last(), "error PDF Editor: A PDF needs at least one page.");
  EXPECT_EQ(view.thumbs, thumbs + 1);  // rebuilt, failed or not

  // Inserting a file that is no PDF: its reason, no undo step.
  std::ofstream(home / "text.pdf") << "plain words";
  ask.opens = {(home / "text.pdf").string()};
  ed.page_op("insert");
  EXPECT_EQ(ask.last().rfind("error PDF Editor: ", 0), 0u);
  EXPECT_TRUE(ed.model->undo_stack.empty());

  // Extract: "page<n>.pdf" proposed, the page alone written.
  ask.saves = {(home / "alone.pdf").string()};
  ed.page_op("extract");
  EXPECT_EQ(fs::path(ask.proposed.back()).filename(), "page1.pdf");
  EXPECT_EQ(ed.status, "Saved " + (home / "alone.pdf").string());
  EXPECT_EQ(vm::pdf::PdfModel((home / "alone.pdf").string()).page_count(), 1);
}

TEST_F(Controller, PageFieldAndZoomBounds) {
  open(fixtures::numbered(3));
  // The field counts from 1, so "2" gives page_no 1. Starting the bad inputs from the middle page
  // makes a wrong jump to either end visible.
  ed.page_field("2");
  EXPECT_EQ(ed.page_no, 1);
  // "2x" is refused whole rather than read as 2, and "99" and "0" lie outside the three pages.
  // Refused input leaves the page as it was.
  for (const char* bad : {"abc", "2x", "99", "0", "-1"}) {
    ed.page_field(bad);
    EXPECT_EQ(ed.page_no, 1) << bad;
  }
  // Blank input is not refused like the others: it goes to the first page.
  ed.page_field("  ");
  EXPECT_EQ(ed.page_no, 0);

  ed.zoom = 5.5;
  // 5.5 * 1.25 is 6.875, cut to the upper bound 6. The exact comparison works because the bound
  // itself is stored.
  ed.zoom_by(1.25);
  EXPECT_EQ(ed.zoom, 6);
  ed.zoom = 0.21;
  // 0.21 * 0.8 is 0.168, raised to the lower bound 0.2.
  ed.zoom_by(0.8);
  EXPECT_EQ(ed.zoom, 0.2);

  // Fit width has no upper bound: a page 50 points wide.
  open({{50, 50, 0, "", ""}}, "narrow.pdf");
  ed.fit_width();
  // 800 / 50 is 16, well past the limit of 6 that holds for zoom_by.
  EXPECT_NEAR(ed.zoom, 800.0 / 50, 1e-9);
  EXPECT_GT(ed.zoom, 6);
}

TEST_F(Controller, ThumbnailRowsAre120PixelsWideFromTheTop) {
  // A portrait page, the same page turned by 90 degrees, and a strip a hundred times as high as
  // wide.
  open({{612, 792, 0, "", ""}, {612, 792, 90, "", ""}, {60, 6000, 0, "", ""}});
  auto rows = ed.thumb_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].y, 8);
  // 792 * 120 / 612 is 155.3, rounded to 155, so the next row starts at 8 + 155 + 26 = 189.
  EXPECT_EQ(rows[0].height, std::round(792 * 120.0 / 612));
  EXPECT_EQ(rows[1].y, 8 + rows[0].height + 26);
  EXPECT_EQ(rows[1].height, std::round(612 * 120.0 / 792));  // as shown, turned
  // 120 / 60 is 2. The height would then be 12000 pixels, which is why the next check expects the
  // cap.
  EXPECT_EQ(rows[2].scale, 2);
  EXPECT_EQ(rows[2].height, vm::standalone::kMaxThumbHeight);  // a strip's picture stays small
}

TEST_F(Controller, FindCyclesAndForgetsItsHitsAtAChange) {
  // Three hits whatever the letter case: one on the first page, none on the second, two on the
  // third.
  open({{612, 792, 0, "apple one", ""}, {612, 792, 0, "no fruit", ""}, {612, 792, 0, "Apple two APPLE", ""}});
  std::vector<std::string> seen;
  std::vector<int> pages;
  // One round more than there are hits, so the fourth has to wrap to the first.
  for (int k = 0; k < 4; ++k) {
    ed.find_next("apple");
    seen.push_back(ed.status);
    pages.push_back(ed.page_no);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Match 1 of 3", "Match 2 of 3", "Match 3 of 3", "Match 1 of 3"}));
  EXPECT_EQ(pages, (std::vector<int>{0, 2, 2, 0}));
  // The hit's top 100 pixels below the view's top, never above the page.
  EXPECT_EQ(view.scrolls.back(), 0);
  ed.zoom = 4;
  ed.find_next("apple");
  // 792 - 720 - 21.6 is 50.4 points, or 201.6 pixels at zoom 4, so the scroll should be near
  // 101.6. The wide tolerance allows for the font's real box.
  double top = (792 - 720 - 24 * 0.9) * 4;  // roughly where the line's box starts
  EXPECT_NEAR(view.scrolls.back(), top - 100, 40);

  // A different word starts a new search, so the count begins at 1 again.
  ed.find_next("two");
  EXPECT_EQ(ed.status, "Match 1 of 1");
  ed.find_next("xyz");
  EXPECT_EQ(ed.status, "'xyz' not found");
  EXPECT_TRUE(ed.hits_here().empty());

  ed.find_next("apple");
  ed.find_next("apple");
  EXPECT_EQ(ed.page_no, 2);
  EXPECT_FALSE(ed.hits_here().empty());
  ask.yes = {true};
  ed.page_op("delete");
  // Stored hits refer to page numbers and places that the deletion made stale. The next search
  // then finds just the one on the first page.
  EXPECT_TRUE(ed.search_hits.empty());
  ed.find_next("apple");
  EXPECT_EQ(ed.status, "Match 1 of 1");
}

TEST_F(Controller, ADocumentOpenedWithAPasswordKeepsIt) {
  std::string plain = pdf(fixtures::numbered(2), "plain.pdf");
  std::string locked = (home / "locked.pdf").string();
  // Encrypts with one password for both user and owner and a 256-bit key. The quotes keep a path
  // with spaces in one piece.
  ASSERT_EQ(std::system(("qpdf --encrypt secret secret 256 -- '" + plain + "' '" + locked + "'").c_str()), 0);

  ask.passwords = {"wrong"};
  EXPECT_FALSE(ed.open_file(locked));
  EXPECT_EQ(ask.last(), "error PDF Editor: Wrong or missing password.");
  ask.passwords = {"secret"};
  ASSERT_TRUE(ed.open_file(locked));
  EXPECT_EQ(ask.asked[ask.asked.size() - 1], "password Password: This PDF is protected. Password:");

  // A change, undone and made again (undo reopens a snapshot that has no encryption), then saved.
  ed.page_op("rotate", 90);
  ed.undo();
  ed.redo();
  ask.yes = {true};
  ASSERT_TRUE(ed.save());
  std::string shown = fixtures::run("qpdf --password=secret --show-encryption '" + locked + "' 2>&1");
  EXPECT_NE(shown.find("AESv3"), std::string::npos) << shown;
  // qpdf answers through its exit status, and 0 means a password is required; the echo turns that
  // status into text that can be searched.
  EXPECT_NE(fixtures::run("qpdf --requires-password '" + locked + "'; echo $?").find("0"), std::string::npos);
  // Opened without a password on purpose: authenticate has to succeed before the page's rotation
  // can be read.
  vm::pdf::PdfModel again(locked);
  EXPECT_TRUE(again.needs_password());
  EXPECT_TRUE(again.authenticate("secret"));
  EXPECT_EQ(again.shape(0).rotation, 90);

  // Save with password: AES-256 under the new one.
  ask.passwords = {"other"};
  ask.saves = {(home / "protected.pdf").string()};
  ed.save_with_password();
  EXPECT_EQ(fs::path(ask.proposed.back()).filename(), "protected.pdf");
  vm::pdf::PdfModel copy((home / "protected.pdf").string());
  EXPECT_TRUE(copy.needs_password());
  EXPECT_TRUE(copy.authenticate("other"));
}

TEST_F(Controller, ExportTextAndProperties) {
  open(fixtures::numbered(2));
  // Taken in order, so the picture's path must come before the text's.
  ask.saves = {(home / "p.png").string(), (home / "all.txt").string()};
  ed.export_page_png();
  EXPECT_EQ(fs::path(ask.proposed[0]).filename(), "page1.png");
  EXPECT_EQ(ed.status, "Exported " + (home / "p.png").string());
  ed.extract_text();
  EXPECT_EQ(fs::path(ask.proposed[1]).filename(), "doc.txt");
  auto text = vm::read_file(home / "all.txt");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Page 1"), std::string::npos);
  // The blank line between the two pages' texts is part of what the command writes.
  EXPECT_NE(text->find("\n\nPage 2"), std::string::npos) << *text;

  ed.properties();
  EXPECT_EQ(ed.status, "Properties updated");
  EXPECT_EQ(vm::standalone::metadata(*ed.model)["title"], "New title");
  // One step in total: the properties change made it, and exporting the picture and the text added
  // none.
  EXPECT_EQ(ed.model->undo_stack.size(), 1u);

  ed.select_tool("pen");
  EXPECT_EQ(ed.status, "Draw freehand.");
  ed.choose_colour();
  EXPECT_EQ(ed.color, "#00ff00");
  ed.set_width(40);
  // Values outside the range are moved to its nearest end and not refused: 40 becomes 20 here, and
  // a font size of 2 becomes 4 below.
  EXPECT_EQ(ed.width, 20);
  ed.set_font_size(2);
  EXPECT_EQ(ed.font_size, 4);
}

// A folder of programs for PATH: xdg-open notes its arguments and answers `code`.
fs::path fake_opener(const fs::path& dir, int code) {
  fs::create_directories(dir);
  fs::path script = dir / "xdg-open";
  // The argument count is written first, so a path with a space that was split in two would show
  // as 2 instead of 1.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << (dir / "opened.txt").string() << "'\nexit "
                        << code << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return dir;
}

// Sets PATH for one scope and puts it back on leaving, also when a failed ASSERT returns early.
struct PathGuard {
  // Filled before the constructor body changes PATH. The check matters because a std::string can't
  // be built from the null pointer getenv gives for an unset variable.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit PathGuard(const std::string& path) { setenv("PATH", path.c_str(), 1); }
  ~PathGuard() { setenv("PATH", old.c_str(), 1); }
};

TEST_F(Controller, WordRoundTripPutsTheDocumentBesideThePdfUnderAFreeName) {
  if (!vm::intake::find_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  open({{612, 792, 0, "Round trip words", ""}}, "letter.pdf");
  // Takes the first-choice name, so the export has to move on to "letter (1).docx" and leave this
  // file's words alone.
  std::ofstream(home / "letter.docx") << "somebody's own document";
  fs::path bin = fake_opener(home / "bin", 0);
  // The fake folder goes first to shadow a real xdg-open, and the rest of PATH stays so that other
  // programs are still found.
  PathGuard path(bin.string() + ":" + std::getenv("PATH"));
  ed.word_round_trip();
  ASSERT_TRUE(fs::exists(home / "letter (1).docx")) << ask.last() << " / " << ed.status;
  EXPECT_EQ(*vm::read_file(home / "letter.docx"), "somebody's own document");
  EXPECT_EQ(*vm::read_file(bin / "opened.txt"), "1\n" + (home / "letter (1).docx").string() + "\n");
  EXPECT_EQ(ed.status,
            "Opened letter (1).docx - edit it, then use Velmorant's 'Convert to PDF' (or Save as PDF in Word) to get a PDF back.");

  // No program for Word files here.
  fake_opener(bin, 3);
  // Run again with an opener that exits with 3. Both earlier names are taken now, so the document
  // becomes "letter (2).docx" and is kept although nothing opened it.
  ed.word_round_trip();
  EXPECT_TRUE(fs::exists(home / "letter (2).docx"));
  EXPECT_EQ(ed.status, "Made letter (2).docx beside the PDF - no program here opens Word files.");
}

TEST_F(Controller, WordRoundTripNeedsASavedFileAndLibreOffice) {
  // No document has been opened yet, so the command stops before it looks for LibreOffice.
  ed.word_round_trip();
  EXPECT_EQ(ask.last(), "info PDF Editor: Save the PDF first.");
  open(fixtures::numbered(1));
  // These settings outlive the test, so a copy is kept and put back before the result is checked.
  auto saved = vm::intake::programs();
  auto hidden = saved;
  hidden.search_path = (home / "nothing").string();
  // Clearing the fixed places matters as much as the search path: LibreOffice found in either
  // would let the command go on.
  hidden.soffice_places = {};
  vm::intake::set_programs(hidden);
  {
    PathGuard path((home / "nothing").string());
    ed.word_round_trip();
  }
  vm::intake::set_programs(saved);
  EXPECT_EQ(ask.last(), "error PDF Editor: LibreOffice is needed for this (sudo apt install libreoffice-writer-nogui).");
}

}  // namespace
