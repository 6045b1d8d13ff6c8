/*
 * Exercises PdfModel on small PDFs written into a temporary home, covering undo and redo, saving,
 * opening, page changes, coordinates, document facts and the lists kept for display. A typical
 * test writes a file, opens it, changes it through the model, then looks at the model's stacks,
 * its dirty flag and page shapes, or opens the saved file in a second model. Reopening matters
 * because it shows what reached the disk instead of what the first model still holds in memory.
 * Raw MuPDF calls go through guard and guarded with the context they hand in, and are used where a
 * test must see or alter PDF objects directly.
 */
#include "pdf/pdf_model.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>

#include "base/errors.h"
#include "fixtures.h"
#include "frame/helpers.h"

using vm::pdf::PdfModel;
using vm::pdf::Rect;
using fixtures::PageSpec;
using fixtures::TempHome;

namespace {

// Gives back the path and not a model, so a test can open the file twice or change it on disk
// behind an open model. The tests declare the TempHome before the model, so the model is destroyed
// first.
std::string open_pdf(const TempHome& home, const std::string& name, const std::vector<PageSpec>& pages) {
  auto file = home / name;
  fixtures::write_pdf(file, pages);
  return file.string();
}

// Counts the raw Annots array, so form widgets count along with ordinary annotations. MuPDF gives
// length 0 for a missing array, so a page without annotations yields 0.
int annot_count(const PdfModel& m, int i) {
  pdf_obj* page = vm::pdf::guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, m.doc(), i); });
  return vm::pdf::guarded<int>([&](fz_context* c) { return pdf_array_len(c, pdf_dict_get(c, page, PDF_NAME(Annots))); });
}

std::string page_text(const PdfModel& m, int i) {
  auto words = m.words_in(i, Rect{-1e6, -1e6, 1e6, 1e6});
  // Words by position are enough to tell pages apart; the text itself comes from the picture-free path.
  fz_stext_options opts{};
  // The generic page loader wants an fz_document, which is the super member at the head of the
  // pdf_document. Page and Buffer take ownership of the raw pointers they are given.
  vm::pdf::Page page(vm::pdf::guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  vm::pdf::Buffer buf(vm::pdf::guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_page(c, page.get(), &opts); }));
  std::string text = vm::pdf::to_string(buf.get());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Trailing line ends and spaces are gone, so a page compares equal to plain "Page 1", and a
  // blank page gives an empty string.
  return text;
}

}  // namespace

TEST(PdfModelUndo, KeepsFortyStepsAndDropsTheOldest) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(1)));
  for (int k = 0; k < 41; ++k) m.rotate(0, 90);  // rotations 90, 180, ... (41 * 90) % 360 = 90
  EXPECT_EQ(m.undo_stack.size(), 40u);
  // The stack holds 40 states, so the 41st turn pushed out the unturned one. 41 turns less 40
  // undos leaves one turn, hence 90 degrees and not 0 below.
  for (int k = 0; k < 40; ++k) ASSERT_TRUE(m.undo());
  EXPECT_FALSE(m.undo());
  EXPECT_EQ(m.shape(0).rotation, 90) << "the state after the first change is the oldest left";
  EXPECT_EQ(m.redo_stack.size(), 40u);
}

TEST(PdfModelUndo, NewChangeAfterUndoEmptiesRedo) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(2)));
  EXPECT_FALSE(m.undo());
  EXPECT_FALSE(m.dirty) << "nothing to undo leaves a fresh document clean";
  m.rotate(0, 90);
  ASSERT_TRUE(m.undo());
  EXPECT_EQ(m.redo_stack.size(), 1u);
  // The step waiting for redo was made before this turn of the second page. Redoing it afterwards
  // would bring back a document without that turn, so the change has to discard it.
  m.rotate(1, 90);
  EXPECT_TRUE(m.redo_stack.empty());
  EXPECT_FALSE(m.redo());
}

TEST(PdfModelUndo, UndoAfterSaveMakesItDirtyAgain) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(2)));
  m.rotate(0, 90);
  m.save((home / "out.pdf").string());
  EXPECT_FALSE(m.dirty);
  // Saving keeps the undo steps. Going back one gives a document that differs from the file just
  // written, so it counts as unsaved again.
  EXPECT_TRUE(m.undo());
  EXPECT_TRUE(m.dirty);
  EXPECT_EQ(m.shape(0).rotation, 0);
}

TEST(PdfModelUndo, WorksForAPasswordProtectedDocument) {
  TempHome home;
  std::string plain = open_pdf(home, "plain.pdf", fixtures::numbered(2));
  PdfModel source(plain);
  std::string locked = (home / "locked.pdf").string();
  source.save(locked, "secret");

  PdfModel m(locked);
  ASSERT_TRUE(m.needs_password());
  // Authentication comes before the page calls, since the pages of a locked document can't be read
  // until the password is accepted.
  ASSERT_TRUE(m.authenticate("secret"));
  m.rotate(0, 90);
  ASSERT_TRUE(m.undo()) << "a snapshot must reopen without asking for the password";
  EXPECT_EQ(m.page_count(), 2);
  EXPECT_EQ(m.shape(0).rotation, 0);
  m.save((home / "again.pdf").string(), "secret");
  PdfModel again((home / "again.pdf").string());
  EXPECT_TRUE(again.needs_password()) << "the saved copy keeps the password";
}

// An undo state is the file as read with only what changed appended, and stays right through
// Undo and redo hand the fonts already loaded to the reopened document only when the state
// holds the same font: a font changed by the step, or changed since it was loaded, is read again.
TEST(PdfModelUndo, AStepThatChangesAFontShowsEachStateInItsOwnFont) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(2)));
  // Describes the document by the left and right edges of its words, rounded to tenths of a point.
  // A font with other letter widths moves the edges, while tiny floating point differences vanish
  // in the rounding.
  auto boxes = [&] {
    std::string s;
    for (int i = 0; i < m.page_count(); ++i)
      for (const Rect& r : m.words_in(i, Rect{-1e6, -1e6, 1e6, 1e6}))
        s += std::to_string(std::lround(r.x0 * 10)) + "," + std::to_string(std::lround(r.x1 * 10)) + " ";
    return s;
  };
  std::string plain = boxes();  // loads the page's font
  // The edit below goes straight to the PDF objects, past the model's own methods, so the undo
  // step has to be taken by hand and before the edit.
  m.snapshot();
  vm::pdf::guard([&](fz_context* c) {
    pdf_obj* fonts = pdf_dict_getp(c, pdf_lookup_page_obj(c, m.doc(), 0), "Resources/Font");
    ASSERT_GT(pdf_dict_len(c, fonts), 0);
    pdf_obj* font = pdf_resolve_indirect(c, pdf_dict_get_val(c, fonts, 0));
    pdf_dict_put_name(c, font, PDF_NAME(BaseFont), "Courier");
  });
  // Reopened as it now stands: the loaded font no longer matches its object.
  m.restore(m.state_bytes());
  std::string typed = boxes();
  // Guards the rounds below: if both fonts gave the same edges, a font handed to the wrong state
  // would go unnoticed.
  ASSERT_NE(typed, plain) << "the fixed-width font sets the words apart differently";
  // The first undo must land on the snapshot, so the restore above may not add a step of its own.
  // Going round three times means each state is also reopened after the other one's font was
  // loaded.
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(m.undo());
    EXPECT_EQ(boxes(), plain) << k;
    ASSERT_TRUE(m.redo());
    EXPECT_EQ(boxes(), typed) << k;
  }
}

// undo, redo and new changes made on a document reopened from such a state: also for a file whose
// objects are packed in object streams, as most of today's files are.
class PdfModelStates : public ::testing::TestWithParam<bool> {};

TEST_P(PdfModelStates, AppendWhatChangedToTheFileAsRead) {
  TempHome home;
  std::string file = open_pdf(home, "a.pdf", fixtures::numbered(3));
  if (GetParam()) {
    std::string packed = (home / "packed.pdf").string();
    fixtures::run("qpdf --object-streams=generate " + file + " " + packed);
    // Makes sure the rewritten file really has object streams; otherwise both parameter values
    // would test the same kind of file.
    ASSERT_NE(vm::read_file(packed).value_or("").find("/ObjStm"), std::string::npos);
    file = packed;
  }
  std::string original = vm::read_file(file).value();
  PdfModel m(file);
  // Sums up a document as text and rotation page by page, for example "Page 1@90 Page 2@0 Page 3@0
  // " after the first turn. Order, content, count and rotation are thus compared in one string.
  auto pages_of = [](const PdfModel& doc) {
    std::string s;
    for (int i = 0; i < doc.page_count(); ++i) s += page_text(doc, i) + "@" + std::to_string(doc.shape(i).rotation) + " ";
    return s;
  };
  auto pages = [&] { return pages_of(m); };
  // Holds the document as read at index 0, then after the turn at 1, the deletion at 2 and the
  // blank page at 3. The undo stack holds the states before each change, which match indexes 0 to
  // 2.
  std::vector<std::string> seen{pages()};
  m.rotate(0, 90);
  seen.push_back(pages());
  m.delete_page(1);
  seen.push_back(pages());
  m.insert_blank(0);
  seen.push_back(pages());
  ASSERT_EQ(m.undo_stack.size(), 3u);
  for (const std::string& state : m.undo_stack) {
    // Compares the leading bytes with the whole original file. An appended update refers to
    // earlier objects by their byte offset, so the part before it has to stay identical.
    EXPECT_EQ(state.compare(0, original.size(), original), 0) << "the file as read comes first";
    EXPECT_LT(state.size(), original.size() + 4096) << "only what changed is appended";
  }
  EXPECT_EQ(m.undo_stack.front(), original) << "nothing changed before the first step";
  // Writing a state changes nothing about what the next one holds.
  for (int k = 0; k < 2; ++k) {
    // A new model takes the state, so the check depends on the bytes alone and on nothing the
    // first model has loaded. The second round would show whether writing the first state
    // disturbed the model.
    PdfModel again(file);
    again.restore(m.state_bytes());
    EXPECT_EQ(pages_of(again), seen[3]) << k;
  }
  // With k = 3 the undo goes from seen[3] to seen[2], and the last round, k = 1, arrives at the
  // file as read.
  for (int k = 3; k > 0; --k) {
    ASSERT_TRUE(m.undo());
    EXPECT_EQ(pages(), seen[k - 1]);
  }
  // Reopened from memory: the next changes are appended to the state it was reopened from.
  for (int k = 1; k <= 2; ++k) {
    // Two of the three undone steps are redone, which stops at seen[2] with one step still
    // waiting. The turn that follows starts a new branch from there.
    ASSERT_TRUE(m.redo());
    EXPECT_EQ(pages(), seen[k]);
  }
  m.rotate(1, 180);
  std::string after = pages();
  ASSERT_TRUE(m.undo());
  EXPECT_EQ(pages(), seen[2]);
  ASSERT_TRUE(m.redo());
  EXPECT_EQ(pages(), after);
  // Many rounds of undo and redo pile updates up; they are compacted, and every state stays right.
  for (int k = 0; k < 30; ++k) {
    ASSERT_TRUE(m.undo());
    ASSERT_EQ(pages(), seen[2]);
    ASSERT_TRUE(m.redo());
    ASSERT_EQ(pages(), after);
  }
  // Without compaction the state would grow with each reopening, as one update is appended to the
  // last; the bound of three times the original size catches that.
  EXPECT_LT(m.undo_stack.back().size(), 3 * original.size()) << "piled-up updates are compacted";
  m.save((home / "out.pdf").string());
  PdfModel saved((home / "out.pdf").string());
  EXPECT_EQ(pages_of(saved), after);
}

INSTANTIATE_TEST_SUITE_P(PdfModelUndo, PdfModelStates, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ObjectStreams" : "PlainTable"; });

// A file named like a temporary one is somebody's file: it is left as it was, and no temporary
// file of ours is left beside the target.
TEST(PdfModelSave, ReplacesTheTargetAndLeavesAFileNamedLikeATemporaryOne) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(3)));
  std::string target = (home / "out.pdf").string();
  std::ofstream(target) << "old";
  std::ofstream(target + ".tmp") << "stale leftovers";
  m.delete_page(0);
  m.save(target);
  EXPECT_EQ(vm::read_file(target + ".tmp").value_or(""), "stale leftovers");
  // The three entries are a.pdf, out.pdf and the stale out.pdf.tmp. A temporary file left by the
  // save would make a fourth.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), std::filesystem::directory_iterator()), 3);
  PdfModel reopened(target);
  EXPECT_EQ(reopened.page_count(), 2);
  // A successful save moves the model to the new name, unlike a failed one.
  EXPECT_EQ(m.path, target);
}

TEST(PdfModelSave, OwnerPasswordOnlyOpensWithoutAPasswordWithThreePermissions) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(1)));
  std::string target = (home / "owner.pdf").string();
  // The second argument, the password for opening, is empty, and the third sets the owner
  // password. The file therefore opens freely but with the limited rights checked below.
  m.save(target, "", "boss");
  PdfModel reopened(target);
  EXPECT_FALSE(reopened.needs_password());
  int perms = vm::pdf::guarded<int>([&](fz_context* c) { return pdf_document_permissions(c, reopened.doc()); });
  EXPECT_TRUE(perms & PDF_PERM_PRINT);
  EXPECT_TRUE(perms & PDF_PERM_COPY);
  EXPECT_TRUE(perms & PDF_PERM_ACCESSIBILITY);
  EXPECT_FALSE(perms & PDF_PERM_MODIFY);
  EXPECT_FALSE(perms & PDF_PERM_ANNOTATE);
}

TEST(PdfModelSave, AFailedWriteLeavesTargetPathAndDirtyAsTheyWere) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(1)));
  m.rotate(0, 90);
  std::string before = m.path;
  // The folder doesn't exist, so the write can't succeed. Path and dirty flag may change only
  // after a write has succeeded, or the user would believe the work was stored.
  EXPECT_ANY_THROW(m.save((home / "no-such-folder" / "out.pdf").string()));
  EXPECT_EQ(m.path, before);
  EXPECT_TRUE(m.dirty);
}

// Names in `folder` other than `keep`: what a save left behind.
std::vector<std::string> others(const std::filesystem::path& folder, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    // Directory entries come in no fixed order, so the result suits a comparison with an empty
    // list but would need sorting for a longer one.
    if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
  }
  return out;
}

TEST(PdfModelSave, FailedWritesLeaveNoTemporaryFile) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(2)));
  m.rotate(0, 90);
  // Onto a folder of that name.
  std::filesystem::create_directory(home / "x.pdf");
  EXPECT_ANY_THROW(m.save((home / "x.pdf").string()));
  EXPECT_TRUE(std::filesystem::is_directory(home / "x.pdf"));
  // A write that runs out of room half way (a file size limit stands for a full disk).
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, it lets the
  // write fail with an error the save can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers the soft limit alone. The hard limit stays, so the old value can be set again without
  // special rights.
  small.rlim_cur = 300;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_ANY_THROW(m.save((home / "full.pdf").string()));
  // Limit and handler belong to the whole process and would upset later tests. The check before
  // this line is an EXPECT, which doesn't leave the test, so the restoring is reached.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(std::filesystem::exists(home / "full.pdf"));
  EXPECT_EQ(others(home.path(), {"a.pdf", "x.pdf", ".config", ".vorlane"}), std::vector<std::string>{});
  EXPECT_TRUE(m.dirty);
}

TEST(PdfModelSave, NeverWritesThroughALinkNamedLikeTheTemporaryFile) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(1)));
  std::ofstream(home / "victim.txt") << "precious";
  std::filesystem::create_symlink(home / "victim.txt", home / "out.pdf.tmp");
  std::filesystem::create_hard_link(home / "victim.txt", home / "out.pdf.tmp2");
  // The symbolic link and the hard link both lead to victim.txt, so opening either name for
  // writing would change its content, which is what the next check looks for.
  m.save((home / "out.pdf").string());
  EXPECT_EQ(vm::read_file(home / "victim.txt").value_or(""), "precious");
  EXPECT_EQ(PdfModel((home / "out.pdf").string()).page_count(), 1);
}

TEST(PdfModelSave, RefusesWhenTheOriginalChangedOnDisk) {
  TempHome home;
  std::string file = open_pdf(home, "a.pdf", fixtures::numbered(3));
  PdfModel m(file);
  m.rotate(0, 90);
  // Another program rewrites the file in place (same inode), shorter.
  { std::ofstream(file, std::ios::in | std::ios::out | std::ios::trunc) << "%PDF-1.7\ntruncated"; }
  // The exception is caught by hand because its wording counts too: it has to give the reason and
  // tell the user that the changes are not lost.
  try {
    m.save((home / "out.pdf").string());
    ADD_FAILURE() << "saved";
  } catch (const vm::UserError& e) {
    EXPECT_NE(std::string(e.what()).find("changed on disk"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("still here"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(home / "out.pdf"));
  EXPECT_TRUE(m.dirty);
  // Once the document is read from memory (after an undo), the file on disk no longer matters.
  PdfModel n(open_pdf(home, "b.pdf", fixtures::numbered(2)));
  n.rotate(0, 90);
  n.undo();
  std::ofstream(home / "b.pdf") << "gone";
  n.save((home / "b_out.pdf").string());
  EXPECT_EQ(PdfModel((home / "b_out.pdf").string()).page_count(), 2);
}

// A new time on the same bytes (touch, a backup or sync program, the file copied back over itself)
// is no change; the same size with other bytes is.
TEST(PdfModelSave, DecidesAChangeOnDiskByTheBytesNotTheTime) {
  struct Case {
    std::string event;
    bool saves;
  };
  for (const auto& c : std::vector<Case>{{"touched", true}, {"copied back", true}, {"one byte changed", false}}) {
    SCOPED_TRACE(c.event);
    TempHome home;
    std::string file = open_pdf(home, "a.pdf", fixtures::numbered(3));
    const std::string bytes = vm::read_file(file).value();
    PdfModel m(file);
    m.rotate(0, 90);
    // A time far from the one the file was written at, so a check that looked at the time alone
    // would see a change in all three cases.
    const struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
    if (c.event == "touched") ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    if (c.event != "touched") {
      std::string now = bytes;
      // Flips a single bit in the middle byte, so the size stays the same and only the content can
      // give the change away.
      if (c.event == "one byte changed") now[now.size() / 2] ^= 0x20;
      std::ofstream(file, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary) << now;
      // Set after the writing, since writing gives the file a new modification time of its own.
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    }
    if (c.saves) {
      m.save((home / "out.pdf").string());
      EXPECT_EQ(PdfModel((home / "out.pdf").string()).page_count(), 3);
      EXPECT_FALSE(m.dirty);
    } else {
      EXPECT_THROW(m.save((home / "out.pdf").string()), vm::UserError);
      EXPECT_FALSE(std::filesystem::exists(home / "out.pdf"));
      EXPECT_TRUE(m.dirty);
    }
  }
}

// The file held open is what the document reads: a Save As over it, or the file moved, renamed,
// deleted or replaced by another program's new file, still leaves a document that saves.
TEST(PdfModelSave, KeepsSavingWhateverHappensToTheNameOfTheSource) {
  const std::vector<std::string> events = {"saved over itself", "renamed", "deleted", "replaced"};
  for (const auto& event : events) {
    TempHome home;
    std::string file = open_pdf(home, "a.pdf", fixtures::numbered(4));
    PdfModel m(file);
    m.rotate(1, 90);
    if (event == "saved over itself") m.save(file);
    if (event == "renamed") std::filesystem::rename(file, home / "b.pdf");
    if (event == "deleted") std::filesystem::remove(file);
    if (event == "replaced") {
      fixtures::write_pdf(home / "other.pdf", fixtures::numbered(1));
      // The rename puts another file under the name, while the model's open file keeps the old
      // content readable although no name leads to it.
      std::filesystem::rename(home / "other.pdf", file);
    }
    m.delete_page(0);
    std::string out = (home / "out.pdf").string();
    ASSERT_NO_THROW(m.save(out)) << event;
    // A second change and save show that the first save left the model usable, this time writing
    // over a file that the model has itself just written.
    m.rotate(0, 90);
    ASSERT_NO_THROW(m.save(event == "saved over itself" ? file : out)) << event;
    PdfModel reopened(event == "saved over itself" ? file : out);
    EXPECT_EQ(reopened.page_count(), 3) << event;
    // Of four pages the first was deleted, so index 2 is the former "Page 4" and its last word is
    // "4". The one-page file that took the name could not give that.
    auto words = reopened.words(2);
    EXPECT_EQ(words.empty() ? "" : words.back().text, "4") << event;
  }
}

TEST(PdfModelOpen, RefusesWhatIsNoReadablePdf) {
  TempHome home;
  std::ofstream(home / "junk.pdf") << "this is not a PDF at all";
  EXPECT_THROW(PdfModel((home / "junk.pdf").string()), vm::pdf::UnreadableDocument);
  // A PDF whose page tree is empty.
  std::ofstream(home / "empty.pdf")
      << "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\n"
         "endobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  EXPECT_THROW(PdfModel((home / "empty.pdf").string()), vm::pdf::UnreadableDocument);
  EXPECT_THROW(PdfModel((home / "missing.pdf").string()), vm::FileMissing);
  // What is no regular file is refused before it is read: it would never end.
  ASSERT_EQ(mkfifo((home / "pipe.pdf").c_str(), 0600), 0);
  // Opening a pipe for reading waits until somebody writes to it, so a plain open would hang here.
  // The kind of file has to be found out first.
  EXPECT_THROW(PdfModel((home / "pipe.pdf").string()), vm::pdf::UnreadableDocument);
  EXPECT_THROW(PdfModel("/dev/zero"), vm::pdf::UnreadableDocument);
  std::filesystem::create_symlink("/dev/urandom", home / "random.pdf");
  // The name is a link in an ordinary folder, so the check must look at what the link leads to and
  // not at the link itself.
  EXPECT_THROW(PdfModel((home / "random.pdf").string()), vm::pdf::UnreadableDocument);
  // A file that may not be read is not a missing one.
  std::filesystem::copy_file(home / "junk.pdf", home / "secret.pdf");
  std::filesystem::permissions(home / "secret.pdf", std::filesystem::perms::none);
  // Root may read a file whatever its permissions are, so the refusal can't be provoked when the
  // tests run as root.
  if (geteuid() != 0) {
    EXPECT_THROW(PdfModel((home / "secret.pdf").string()), vm::AccessDenied);
  }
}

TEST(PdfModelPages, TurningIsModuloAndOnlyByQuarterTurns) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(1)));
  m.rotate(0, -90);
  EXPECT_EQ(m.shape(0).rotation, 270);
  // 270 + 450 = 720, which is two full turns and so 0. The turn before gave 0 - 90, wrapped to 270
  // instead of staying negative.
  m.rotate(0, 450);
  EXPECT_EQ(m.shape(0).rotation, 0);
  size_t steps = m.undo_stack.size();
  EXPECT_THROW(m.rotate(0, 45), vm::ValueError);
  EXPECT_EQ(m.undo_stack.size(), steps) << "a refused turn takes no undo step";
}

TEST(PdfModelPages, MovingPutsThePageAtTheTargetIndex) {
  struct Case {
    int from, to;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {0, 4, {"Page 2", "Page 3", "Page 4", "Page 5", "Page 1"}},
      {4, 0, {"Page 5", "Page 1", "Page 2", "Page 3", "Page 4"}},
      {1, 3, {"Page 1", "Page 3", "Page 4", "Page 2", "Page 5"}},
      {0, 5, {"Page 1", "Page 2", "Page 3", "Page 4", "Page 5"}},  // out of range: nothing
      {2, 2, {"Page 1", "Page 2", "Page 3", "Page 4", "Page 5"}},  // its own place: nothing
  };
  for (const auto& c : cases) {
    TempHome home;
    PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(5)));
    // The target is the page's index in the finished order: moving 1 to 3 puts "Page 2" at index
    // 3, behind "Page 4". Reading it as a place in the old order would leave the page one position
    // short.
    m.move_page(c.from, c.to);
    std::vector<std::string> order;
    for (int i = 0; i < m.page_count(); ++i) order.push_back(page_text(m, i));
    EXPECT_EQ(order, c.order) << c.from << " -> " << c.to;
    // Moves that alter nothing must not take an undo step, or an undo would appear to do nothing.
    bool changed = c.order != std::vector<std::string>{"Page 1", "Page 2", "Page 3", "Page 4", "Page 5"};
    EXPECT_EQ(m.undo_stack.size(), changed ? 1u : 0u);
  }
}

TEST(PdfModelPages, DeletingTheOnlyPageIsRefusedUntouched) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(1)));
  try {
    m.delete_page(0);
    FAIL();
  } catch (const vm::ValueError& e) {
    EXPECT_STREQ(e.what(), "A PDF needs at least one page.");
  }
  // The refusal has to come before the snapshot and before the dirty flag is set.
  EXPECT_TRUE(m.undo_stack.empty());
  EXPECT_FALSE(m.dirty);
}

TEST(PdfModelPages, BlankAfterATurnedPortraitPageIsLandscapeAndUnturned) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", {{612, 792, 90, "Turned", ""}}));
  // The blank page goes in behind the given index, so it is page 1. A page of 612 by 792 turned by
  // 90 shows as 792 by 612, and the blank takes that shown size as its own, without rotation.
  m.insert_blank(0);
  ASSERT_EQ(m.page_count(), 2);
  auto s = m.shape(1);
  EXPECT_EQ(s.rotation, 0);
  EXPECT_DOUBLE_EQ(s.w, 792);
  EXPECT_DOUBLE_EQ(s.h, 612);
}

TEST(PdfModelPages, CropKeepsOnlyThePartInsideTheMediaBox) {
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", fixtures::numbered(1)));
  // The rectangle reaches past the right and far edges of the 612 by 792 page. Cut to the page it
  // measures 612 - 100 = 512 by 792 - 200 = 592.
  m.crop(0, Rect{100, 200, 1000, 1000});
  auto s = m.shape(0);
  EXPECT_DOUBLE_EQ(s.w, 512);
  EXPECT_DOUBLE_EQ(s.h, 592);
}

TEST(PdfModelPages, DuplicateHasItsOwnContentAndAnnotations) {
  TempHome home;
  PageSpec p{612, 792, 0, "Original", ""};
  p.extra_annots =
      "<< /Type /Annot /Subtype /Square /Rect [100 100 200 200] /C [1 0 0] >> "
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Ann) /Rect [100 300 300 330] >>";
  PdfModel m(open_pdf(home, "a.pdf", {p, {612, 792, 0, "Second", ""}}));
  m.duplicate_page(0);
  ASSERT_EQ(m.page_count(), 3);
  EXPECT_EQ(page_text(m, 1), "Original");
  EXPECT_EQ(page_text(m, 2), "Second");
  EXPECT_EQ(annot_count(m, 1), 2);

  // Deleting the original's annotations leaves the copy's.
  pdf_obj* first = vm::pdf::guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, m.doc(), 0); });
  // Removes the key from the original's page dictionary. If the copy shared that dictionary, its
  // count would fall to 0 as well.
  vm::pdf::guard([&](fz_context* c) { pdf_dict_del(c, first, PDF_NAME(Annots)); });
  EXPECT_EQ(annot_count(m, 1), 2);

  std::string out = (home / "dup.pdf").string();
  m.save(out);
  PdfModel reopened(out);
  // Counted again from the written file, as the copied objects must also survive saving; the text
  // field among them makes the document one with forms.
  EXPECT_EQ(annot_count(reopened, 1), 2);
  EXPECT_TRUE(reopened.has_forms());
}

TEST(PdfModelPages, ExtractFromALockedDocumentGivesAnOpenOnePageFile) {
  TempHome home;
  PageSpec p{612, 792, 0, "Keep me", ""};
  p.extra_annots = "<< /Type /Annot /Subtype /Square /Rect [100 100 200 200] /C [0 0 1] >>";
  PdfModel plain(open_pdf(home, "plain.pdf", {{612, 792, 0, "Skip", ""}, p}));
  std::string locked = (home / "locked.pdf").string();
  plain.save(locked, "pw");
  PdfModel m(locked);
  ASSERT_TRUE(m.authenticate("pw"));
  std::string out = (home / "page2.pdf").string();
  // Indexes start at 0, so this takes the second page. The source is only read: it stays
  // unmodified and gets no undo step.
  m.extract_pages({1}, out);
  EXPECT_FALSE(m.dirty);
  EXPECT_TRUE(m.undo_stack.empty());
  PdfModel extracted(out);
  EXPECT_FALSE(extracted.needs_password());
  EXPECT_EQ(extracted.page_count(), 1);
  EXPECT_EQ(page_text(extracted, 0), "Keep me");
  EXPECT_EQ(annot_count(extracted, 0), 1) << "annotations come with the page";
}

TEST(PdfModelSpaces, DisplayRectanglesGoToPageSpaceAndBack) {
  for (int rot : {0, 90, 180, 270}) {
    TempHome home;
    PdfModel m(open_pdf(home, "a.pdf", {{612, 792, rot, "x", ""}}));
    // At scale 1.5 the unturned page gives 20, 40 to 100, 60 in points. On turned pages the
    // corners change places, so both directions must put them back in order for x0 and y0 to stay
    // the smaller values.
    Rect page = m.rect_to_page(0, 30, 60, 150, 90, 1.5);
    Rect back = m.rect_to_canvas(0, page, 1.5);
    EXPECT_NEAR(back.x0, 30, 1e-9) << rot;
    EXPECT_NEAR(back.y0, 60, 1e-9) << rot;
    EXPECT_NEAR(back.x1, 150, 1e-9) << rot;
    EXPECT_NEAR(back.y1, 90, 1e-9) << rot;
  }
  TempHome home;
  PdfModel m(open_pdf(home, "a.pdf", {{612, 792, 90, "x", ""}}));
  // The round trip above would also pass if both directions ignored the rotation, so one point is
  // checked against its known place.
  auto p = m.to_page(0, 792, 0, 1.0);  // the top right corner as shown is the page's top left
  EXPECT_NEAR(p.x, 0, 1e-9);
  EXPECT_NEAR(p.y, 0, 1e-9);
}

TEST(PdfModelSpaces, WordsComeInPageSpaceOnTurnedPages) {
  for (int rot : {0, 90, 180, 270}) {
    TempHome home;
    PdfModel m(open_pdf(home, "a.pdf", {{612, 792, rot, "Hello world", ""}}));
    // The text baseline is at PDF y = 720, so in page space the words sit near y = 72 - 24..72.
    auto hits = m.words_in(0, Rect{60, 40, 110, 80});
    // The same rectangle is used for the four rotations, because page space doesn't turn with the
    // display. It ends before the second word, so a single hit is expected.
    ASSERT_EQ(hits.size(), 1u) << rot;
    EXPECT_NEAR(hits[0].x0, 72, 1.0) << rot;
    EXPECT_GT(hits[0].y1, 60) << rot;
    EXPECT_LT(hits[0].y0, 75) << rot;
    EXPECT_EQ(m.words_in(0, Rect{0, 0, 612, 792}).size(), 2u) << rot;
    EXPECT_TRUE(m.words_in(0, Rect{0, 400, 612, 792}).empty()) << rot;
  }
}

TEST(PdfModelFacts, TitleFormsAndSignatures) {
  TempHome home;
  PageSpec p{612, 792, 0, "Signed", ""};
  p.extra_annots =
      "<< /Type /Annot /Subtype /Widget /FT /Sig /T (sig1) /V << /Type /Sig >> /Rect [0 0 10 10] >> "
      "<< /Type /Annot /Subtype /Widget /FT /Sig /T (sig2) /V null /Rect [0 20 10 30] >> "
      "<< /Type /Annot /Subtype /Widget /FT /Sig /T (sig3) /Rect [0 40 10 50] >>";
  auto file = home / "f.pdf";
  fixtures::write_pdf(file, {p}, "The Lease");
  PdfModel m(file.string());
  EXPECT_EQ(m.title(), "The Lease");
  EXPECT_TRUE(m.has_forms());
  // Only sig1 has a dictionary as its value. In PDF a null value is the same as no entry, so sig2
  // and sig3 both count as unsigned fields.
  EXPECT_EQ(m.signature_count(), 1) << "an empty or null value is not a signature";
  PdfModel plain(open_pdf(home, "plain.pdf", fixtures::numbered(1)));
  EXPECT_FALSE(plain.has_forms());
  EXPECT_EQ(plain.title(), "");
}

// The lists kept for showing pages must never show a page as it was: after every kind of change
// each page's kept list draws what a list made afresh draws.
TEST(PdfModelShownLists, AfterEveryChangeEachPageShowsAsItIsNow) {
  TempHome home;
  auto pages = fixtures::numbered(3);
  pages[1].extra_annots = "<< /Type /Annot /Subtype /Square /Rect [100 100 300 300] /C [1 0 0] /IC [0 0 1] >>";
  PdfModel m(open_pdf(home, "shown.pdf", pages));
  const std::string first_state = m.state_bytes();
  // Draws the kept list and a newly made one at quarter size and compares them pixel by pixel.
  // Asking for the kept list also fills it, so the next change meets lists that could have gone
  // stale.
  auto same_as_fresh = [&](const std::string& after) {
    for (int i = 0; i < m.page_count(); ++i) {
      vm::pdf::Picture kept = vm::pdf::draw(m.shown_list(i).get(), 0.25);
      vm::pdf::Picture fresh = vm::pdf::draw(m.display_list(i).get(), 0.25);
      EXPECT_EQ(kept.width, fresh.width) << after << ", page " << i;
      EXPECT_EQ(kept.height, fresh.height) << after << ", page " << i;
      EXPECT_TRUE(kept.rgb == fresh.rgb) << after << ", page " << i;
    }
  };
  same_as_fresh("opened");
  // Nothing changed since the call before, so this round covers lists that were already kept.
  same_as_fresh("opened, shown again");
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"turned", [&] { m.rotate(0, 90); }},
      {"moved", [&] { m.move_page(0, 2); }},
      {"copied", [&] { m.duplicate_page(1); }},
      {"deleted", [&] { m.delete_page(0); }},
      {"blank added", [&] { m.insert_blank(0); }},
      {"cropped", [&] { m.crop(1, Rect{0, 0, 200, 200}); }},
      {"undone", [&] { ASSERT_TRUE(m.undo()); }},
      {"undone again", [&] { ASSERT_TRUE(m.undo()); }},
      {"redone", [&] { ASSERT_TRUE(m.redo()); }},
      {"restored", [&] { m.restore(first_state); }},
  };
  // The changes build on one another, so their order matters: the two undos take back the crop and
  // the blank page, and the redo brings the blank page back. Comparing after each one tells which
  // change left an old list behind.
  for (const auto& [name, change] : changes) {
    change();
    same_as_fresh(name);
  }
}
