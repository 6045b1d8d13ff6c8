/*
 * Runs the intake tasks on real files in a temporary home folder and checks what they leave on
 * disk. Many tests post a task through vm::Bridge, wait for the job's last status and then open
 * the result with MuPDF, qpdf or plain streams; others call the vm::intake helpers directly. Jobs
 * run on threads of their own, so a result may be looked at only once its status is no longer
 * "running". Two things are shared by the whole process and must be put back: the Programs
 * settings, which the fixture class restores, and TMPDIR, which one test sets and restores itself.
 * The machine has to offer qpdf and /usr/bin/soffice.
 */
#include "intake/tasks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "fixtures.h"
#include "task_fixtures.h"
#include "frame/bridge.h"
#include "frame/programs.h"
#include "intake/pdf_tools.h"
#include "intake/tools.h"
#include "pdf/mupdf.h"
#include "pdf/pdf_model.h"

using fixtures::TempHome;
using vm::json;
namespace fs = std::filesystem;
namespace in = vm::intake;

namespace {

// `i` counts from 0, as MuPDF does: index 2 reads the page that prints as page 3. The file is
// opened afresh on each call, so the text is what stands on disk now.
std::string page_text(const fs::path& pdf, int i) {
  using namespace vm::pdf;
  std::string p = pdf.string();
  // MuPDF calls go through `guarded`, which hands them their context; the owning Handle and Buffer
  // take each result at once, so it is dropped at the end of the scope.
  Handle<fz_document, fz_drop_document> d(guarded<fz_document*>([&](fz_context* c) { return fz_open_document(c, p.c_str()); }));
  Buffer b(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_page_number(c, d.get(), i, nullptr); }));
  return to_string(b.get());
}

int pages_of(const fs::path& pdf) {
  using namespace vm::pdf;
  std::string p = pdf.string();
  Handle<fz_document, fz_drop_document> d(guarded<fz_document*>([&](fz_context* c) { return fz_open_document(c, p.c_str()); }));
  return guarded<int>([&](fz_context* c) { return fz_count_pages(c, d.get()); });
}

// Where on the page as shown (MuPDF's page space) the letters of `word` stand.
fz_rect word_box(const fs::path& pdf, int i, const std::string& word) {
  using namespace vm::pdf;
  std::string p = pdf.string();
  Handle<fz_document, fz_drop_document> d(guarded<fz_document*>([&](fz_context* c) { return fz_open_document(c, p.c_str()); }));
  TextPage t(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page_number(c, d.get(), i, nullptr); }));
  // Room for eight hits, ample for pages that carry a stamp once. One match can come back as
  // several quads, which is why they are joined into one box.
  fz_quad hits[8];
  int n = guarded<int>([&](fz_context* c) { return fz_search_stext_page(c, t.get(), word.c_str(), nullptr, hits, 8); });
  // Starts empty and grows by each hit, so a word that isn't on the page leaves an empty box.
  // Callers must check fz_is_empty_rect before they trust the coordinates.
  fz_rect box = fz_empty_rect;
  for (int k = 0; k < n; ++k) box = fz_union_rect(box, fz_rect_from_quad(hits[k]));
  return box;
}

// Members are built in this order and destroyed in reverse, so the temporary home is there before
// the bridge and outlasts it. Each test gets a fresh set.
class TasksTest : public ::testing::Test {
 protected:
  TempHome home;
  vm::Bridge bridge;
  // The program settings are global, so a test that changes them would change the tests after it.
  // They are copied before the test body runs, and TearDown puts them back even when an ASSERT
  // ended the test early.
  in::Programs saved = in::programs();
  void TearDown() override { in::set_programs(saved); }

  // The arguments are a JSON array in the order the method takes them: {"combine", {a}} becomes
  // the task's id and a list of one path.
  json call(const std::string& name, json args) { return bridge.post(name, args); }
  // `name` may hold a folder, as in "docs/a.pdf", which is made first. `rotate` goes on each page,
  // and the path comes back as a string because that is what the tasks take in JSON.
  std::string pdf(const std::string& name, int pages = 3, int rotate = 0) {
    fs::path f = home / name;
    fs::create_directories(f.parent_path());
    auto specs = fixtures::numbered(pages);
    for (auto& s : specs) s.rotate = rotate;
    fixtures::write_pdf(f, specs);
    return f.string();
  }
  // Waits for the job to end. The JSON type's brace rules matter here: {a, b} becomes an array of
  // two strings, but {{"name", "Annual"}} becomes an object, since its inner list is a key with a
  // value.
  json run(const std::string& task, json paths, json opts = json::object()) {
    return fixtures::run_task(bridge, task, paths, opts);
  }
  // Both ways to find the program are closed: the search path names a folder nobody makes, and the
  // list of fixed places is empty. TearDown undoes it.
  void hide_libreoffice() {
    in::Programs p;
    p.search_path = (home / "nothing").string();
    p.soffice_places = {};
    in::set_programs(p);
  }
};

}  // namespace

// Pins the table of tasks as the interface sees it: ids, order, texts, options and how loose
// option values are read. A change to the table has to be made here too.
TEST(TaskTable, MatchesTheTableOfTasks) {
  const auto& list = in::TASK_LIST();
  std::vector<std::string> ids, home;
  for (const auto& t : list) {
    ids.push_back(t.id);
    if (t.home) home.push_back(t.id);
  }
  // Vectors compare in order, so moving a task fails this as surely as adding or removing one.
  EXPECT_EQ(ids, (std::vector<std::string>{"combine", "convert", "smaller", "photos", "ocr", "split", "watermark", "numbers",
                                            "to_office", "pictures", "qr", "excel_csv", "csv_excel", "rename", "tidy",
                                            "duplicates", "zip", "unzip", "media_convert", "media_trim", "text"}));
  EXPECT_EQ(home, (std::vector<std::string>{"combine", "convert", "smaller", "photos", "ocr"}));
  EXPECT_EQ(in::GROUPS.size(), 6u);
  json meta = in::find_task("combine")->meta();
  // The whole object is compared, so a key added to meta() fails here as well as a changed value.
  EXPECT_EQ(meta, json({{"id", "combine"}, {"title", "Combine PDFs"}, {"desc", "Join several PDFs into one file, in the order you choose."},
                        {"group", "PDF"}, {"icon", "combine"}, {"tint", "amber"}, {"pick", "files"}, {"verb", "Combine {n} PDFs"},
                        {"min_files", 2}, {"reorder", true}, {"addon", nullptr}, {"home", true}, {"accepts", "PDFs"},
                        {"exts", {".pdf"}}}));
  EXPECT_EQ(in::find_task("convert")->meta()["addon"], "libreoffice");
  EXPECT_TRUE(in::find_task("convert")->needs_addon());  // no Office automation here
  EXPECT_TRUE(in::find_task("qr")->meta()["exts"].is_null());

  // "Save results in" closes the options of wrapped tasks that pick files or folders, only.
  for (const auto& t : list) {
    json o = t.options_for({});
    // The empty check has to come first, as back() on an empty array is undefined. Only the last
    // option is looked at: a save_to anywhere else counts as missing.
    bool has = !o.empty() && o.back()["key"] == "save_to";
    EXPECT_EQ(has, t.wrap && (t.pick == "files" || t.pick == "folders")) << t.id;
  }
  // The suggested name is taken from the first path alone, "Jan.pdf" giving "Jan combined".
  // Neither file exists, so the options must not depend on reading them.
  EXPECT_EQ(in::find_task("combine")->options_for({"/x/Jan.pdf", "/x/Feb.pdf"})[0]["default"], "Jan combined");
  EXPECT_EQ(in::find_task("combine")->options_for({})[0]["default"], "Combined");
  // The inner braces make an object whose value is a list: the page field belongs to the one mode
  // named in it.
  EXPECT_EQ(in::find_task("split")->options_for({})[1]["when"], json({{"mode", {"Just some pages"}}}));

  EXPECT_DOUBLE_EQ(in::opacity_of("Medium"), 0.2);
  EXPECT_DOUBLE_EQ(in::opacity_of("Heavy"), 0.15);
  EXPECT_EQ(in::strength_of("Tiny").quality, 60);
  EXPECT_EQ(in::office_format_of("PowerPoint slides (.pptx)"), "PowerPoint (.pptx)");
  // Text that matches no format falls back to Word instead of failing.
  EXPECT_EQ(in::office_format_of("?"), "Word (.docx)");
  // Fractions are cut off, not rounded, whether they come as text or as a number: 85.7 gives 85. A
  // word or null gives the second argument.
  EXPECT_EQ(in::_as_int("85.7", 1), 85);
  EXPECT_EQ(in::_as_int(85.7, 1), 85);
  EXPECT_EQ(in::_as_int("eighty", 7), 7);
  EXPECT_EQ(in::_as_int(nullptr, 7), 7);
  // Words are matched with their case: "yes", "true" and "True" count as true, while "Yes" and
  // "YES" do not.
  EXPECT_FALSE(in::_truthy("Yes"));
  for (json yes : {json(true), json(1), json("1"), json("true"), json("True"), json("on"), json("yes")}) EXPECT_TRUE(in::_truthy(yes)) << yes;
  for (json no : {json(false), json(0), json("no"), json(nullptr), json("YES")}) EXPECT_FALSE(in::_truthy(no)) << no;
}

// Follows check_files from the files given to the sentence shown, then the same rules through the
// bridge. Files are refused for three reasons here: the wrong kind, a password, or not being
// there.
TEST_F(TasksTest, TheFileCheckNamesWhatItLeavesOut) {
  // The last two names differ only in case. They are separate files and both must be accepted, so
  // the search for duplicates may not ignore case.
  std::string a = pdf("a.pdf"), report = pdf("Report.pdf"), lower = pdf("report.pdf");
  fs::create_symlink(a, home / "link.pdf");
  std::ofstream(home / "notes.txt") << "words";
  std::ofstream(home / "broken.pdf") << "not a pdf at all";
  vm::pdf::PdfModel(a).save((home / "locked.pdf").string(), "secret");
  // A well-formed PDF whose page tree is empty. It is refused like a file of the wrong kind, so
  // being able to open a PDF is not enough.
  fixtures::write_objects(home / "pageless.pdf", {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
  const in::Task& combine = *in::find_task("combine");
  // `a` comes in three times, twice by its own path and once through the symlink. It is kept once,
  // and the repeats are dropped without a word in the rejection text.
  in::FileCheck c = in::check_files(combine, {a, a, (home / "link.pdf").string(), report, lower, (home / "notes.txt").string(),
                                               (home / "locked.pdf").string(), (home / "gone.pdf").string()});
  EXPECT_EQ(c.accepted, (std::vector<fs::path>{a, report, lower}));
  // One sentence for each reason, joined by spaces into a single text.
  EXPECT_EQ(*c.rejected, "notes.txt was left out - this works with PDFs. locked.pdf is locked with a password - open it with "
                         "Edit a PDF and save a copy first. gone.pdf can't be found any more.");
  // How the names are listed: two are joined with "and", three take a comma as well, and five are
  // only counted. broken.pdf is counted among the five, so the ending alone doesn't make a PDF.
  const std::vector<std::pair<std::vector<std::string>, std::string>> names = {
      {{"1.txt", "2.txt"}, "1.txt and 2.txt were left out - this works with PDFs."},
      {{"1.txt", "2.txt", "3.txt"}, "1.txt, 2.txt and 3.txt were left out - this works with PDFs."},
      {{"1.txt", "2.txt", "3.txt", "4.txt", "broken.pdf"}, "5 files were left out - this works with PDFs."},
      {{"pageless.pdf"}, "pageless.pdf was left out - this works with PDFs."},
  };
  for (const auto& [files, sentence] : names) {
    std::vector<std::string> paths;
    for (const auto& f : files) {
      // Writes only what is missing. Overwriting would put "x" into pageless.pdf and broken.pdf,
      // and the page-less case would no longer be tested.
      if (!fs::exists(home / f)) std::ofstream(home / f) << "x";
      paths.push_back((home / f).string());
    }
    EXPECT_EQ(*in::check_files(combine, paths).rejected, sentence);
  }

  // Five paths shrink to one accepted file, and that is no error yet: "combine" needs two, but the
  // minimum is checked by task_run, as the next call shows.
  json prepared = call("task_prepare", {"combine", {a, a, (home / "notes.txt").string(), (home / "locked.pdf").string(),
                                                    (home / "gone.pdf").string()}});
  EXPECT_EQ(prepared["files"].size(), 1u);
  EXPECT_EQ(prepared["options"][0]["default"], "a combined");
  EXPECT_EQ(call("task_run", {"combine", {a}}), json({{"error", "Add at least 2 PDFs - you have 1."}}));
  EXPECT_EQ(call("task_run", {"combine", json::array()}), json({{"error", "Add some PDFs first."}}));
  EXPECT_EQ(call("task_run", {"nope"}), json({{"error", "That task doesn't exist."}}));
  EXPECT_EQ(call("task_pick", {"combine"}), json({{"error", "File pickers only work in the app window."}}));
  EXPECT_EQ(call("task_status", {"123456789abc"}), json({{"error", "That job has finished and been forgotten - run it again."}}));
  EXPECT_EQ(call("addon_install", {"nope"}), json({{"error", "Unknown add-on."}}));
}

// parse_ranges turns what people type, counted from 1, into page indexes counted from 0, here for
// a document of 12 pages.
TEST(PdfTools, PageRangesAreReadInTheOrderWritten) {
  using V = std::vector<int>;
  // An open end runs to the last page and an open start begins at the first, so "10-" gives 9, 10,
  // 11 and "-3" gives 0, 1, 2. Blanks separate like commas. Order and repeats are kept, and
  // separators alone give an empty list, not an error.
  const std::vector<std::pair<std::string, V>> good = {
      {"10-", {9, 10, 11}}, {"-3", {0, 1, 2}}, {"-", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, {"2 5", {1, 4}},
      {"3, 1-2", {2, 0, 1}}, {"1, 1", {0, 0}}, {" , ,", {}}, {"12", {11}}};
  for (const auto& [text, pages] : good) EXPECT_EQ(in::parse_ranges(text, 12), pages) << text;
  // Backwards, below the first page and past the last: all three get the same message. A plain try
  // block is used because the message is checked as well as the type.
  for (std::string bad : {"3-1", "0", "13"}) {
    try {
      in::parse_ranges(bad, 12);
      // Reached only when parse_ranges returns normally; without it a range wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const in::ToolError& e) {
      EXPECT_EQ(std::string(e.what()), "Page range '" + bad + "' is outside 1-12");
    }
  }
  // Text that can't be read as a range is a different failure from a range outside the document,
  // and comes as std::invalid_argument.
  for (std::string bad : {"1-2-3", "x"}) EXPECT_THROW(in::parse_ranges(bad, 12), std::invalid_argument) << bad;
}

// The ways a result gets its name and finds its source: out_path and unique_place choose a free
// name, source_for guesses which input a result came from, and place does the move.
TEST_F(TasksTest, NamesNeverReplaceAFile) {
  // Not created here. An ofstream makes no folders, so the write to `first` works only if out_path
  // has made this one.
  fs::path out = home / "out";
  json opts = {{"outdir", out.string()}};
  fs::path first = in::out_path("/x/report.pdf", opts, "_small", ".pdf");
  EXPECT_EQ(first, out / "report_small.pdf");
  std::ofstream(first) << "x";
  // The two helpers count differently: out_path starts at (1), unique_place at (2). Nothing was
  // written under the (1) name, so the (2) in the next check doesn't come from that one being
  // taken.
  EXPECT_EQ(in::out_path("/x/report.pdf", opts, "_small", ".pdf"), out / "report_small (1).pdf");
  EXPECT_EQ(in::unique_place(first), out / "report_small (2).pdf");
  fs::create_directory(out / "report_pages");
  // A folder has no ending to keep, so the number goes at the very end of the name.
  EXPECT_EQ(in::unique_place(out / "report_pages"), out / "report_pages (2)");

  // Each stem here begins another one, so several fit a result's name and the longest has to win:
  // "report_final_small" starts with "rep", "report" and "report_final". A name that fits none
  // goes to the first item, and an empty list gives nullopt.
  std::vector<fs::path> items = {"/a/report.pdf", "/b/report_final.pdf", "/c/rep.pdf"};
  EXPECT_EQ(in::source_for("report_final_small.pdf", items), fs::path("/b/report_final.pdf"));
  EXPECT_EQ(in::source_for("report_small.pdf", items), fs::path("/a/report.pdf"));
  EXPECT_EQ(in::source_for("Annual.pdf", items), fs::path("/a/report.pdf"));
  EXPECT_EQ(in::source_for("x.pdf", {}), std::nullopt);

  // A file that appeared since the name was chosen is never replaced.
  std::ofstream(home / "made.pdf") << "new";
  std::ofstream(home / "taken.pdf") << "old";
  // The target is taken when the move happens, so the file lands under the next free name. The
  // returned path is the one to use, not the one asked for.
  fs::path placed = in::place(home / "made.pdf", home / "taken.pdf");
  EXPECT_EQ(placed, home / "taken (2).pdf");
  std::ifstream old(home / "taken.pdf");
  std::string kept;
  old >> kept;
  EXPECT_EQ(kept, "old");
  // Units step by 1024: 1000 stays in bytes, and 1536 * 1024 is one and a half megabytes.
  EXPECT_EQ(in::size_text(1000), "1000 bytes");
  EXPECT_EQ(in::size_text(12 * 1024), "12 KB");
  EXPECT_EQ(in::size_text(1536 * 1024), "1.5 MB");
}

// The jobs' temporary folders may be on another file system than the results' folders.
TEST_F(TasksTest, ResultsCrossToAnotherFileSystemWithoutReplacingAnything) {
  const fs::path shm = "/dev/shm";
  struct stat there {}, here {};
  // A rename can't cross file systems, so the test means something only when the two device
  // numbers differ. It is skipped where /dev/shm is absent or is the same device as the home
  // folder.
  if (::stat(shm.c_str(), &there) != 0 || ::stat(home.path().c_str(), &here) != 0 || there.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system here";
  // mkdtemp writes the name it chose over the X's, so the string must be writable and is read back
  // afterwards.
  std::string tmpl = (shm / "vm-move-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path from = tmpl;
  std::ofstream(from / "made.pdf") << "new";
  fs::create_directories(from / "report_pages");
  std::ofstream(from / "report_pages" / "report_p001.pdf") << "one";
  std::ofstream(home / "taken.pdf") << "old";
  // Both targets exist already, a file and a folder, so the crossing and the renaming are tested
  // together.
  fs::create_directory(home / "report_pages");

  EXPECT_EQ(in::place(from / "made.pdf", home / "taken.pdf"), home / "taken (2).pdf");
  EXPECT_EQ(in::place(from / "report_pages", home / "report_pages"), home / "report_pages (2)");
  std::ifstream old(home / "taken.pdf"), moved(home / "taken (2).pdf");
  std::string a, b;
  old >> a;
  moved >> b;
  EXPECT_EQ(a, "old");
  EXPECT_EQ(b, "new");
  EXPECT_TRUE(fs::exists(home / "report_pages (2)" / "report_p001.pdf"));
  // Crossing means copying, so the sources must be gone afterwards for it to count as a move.
  EXPECT_TRUE(fs::is_empty(from));
  // Looks for names left over from an unfinished copy, at the top level of the home folder, where
  // both results were put.
  for (const auto& e : fs::directory_iterator(home.path()))
    EXPECT_EQ(e.path().filename().string().find(".vm-part"), std::string::npos) << e.path();
  fs::remove_all(from);

  // A whole job whose temporary folder is there.
  std::string a_pdf = pdf("docs/a.pdf", 2);
  // getenv returns a pointer into the environment, which setenv may overwrite, so the value is
  // copied first. The pointer is then used only to tell "not set" from "set to nothing".
  const char* old_tmp = std::getenv("TMPDIR");
  std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", shm.c_str(), 1);
  json split = run("split", {a_pdf}, {{"mode", "Every page as its own file"}});
  // Put back before the first ASSERT, which could leave the test early with TMPDIR still changed
  // for the tests after it.
  if (old_tmp) ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_EQ(split["state"], "done") << split;
  EXPECT_TRUE(fs::exists(home / "docs" / "a_pages" / "a_p002.pdf"));
  // rfind with position 0 asks whether the name starts with the prefix: the finished job must have
  // removed its temporary folder.
  for (const auto& e : fs::directory_iterator(shm)) EXPECT_NE(e.path().filename().string().rfind("vorlane_", 0), 0u) << e.path();
}

// A conversion that hangs is stopped at its time-out with everything it started.
TEST_F(TasksTest, AStuckConversionIsStoppedWithWhatItStarted) {
  fs::path bin = home / "bin", pids = home / "pids";
  fs::create_directories(bin);
  // Its start that only prepares a profile ends at once, as LibreOffice's does.
  std::ofstream(bin / "soffice") << "#!/bin/sh\ncase \" $* \" in *\" --terminate_after_init \"*) exit 0;; esac\n"
                                 << "echo $$ >> '" << pids.string() << "'\nsleep 600 &\necho $! >> '" << pids.string()
                                 << "'\nwait\n";
  fs::permissions(bin / "soffice", fs::perms::owner_all);
  in::Programs p;
  p.search_path = bin.string();
  p.soffice_places = {};
  // Far below the 600 seconds of the sleep, so the processes can't have ended by themselves when
  // they are checked.
  p.tool_timeout = 4;  // long enough for a busy machine to start both
  in::set_programs(p);
  std::ofstream(home / "slow.txt") << "words";
  json done = run("convert", {(home / "slow.txt").string()});
  EXPECT_EQ(done["error"], "That took too long and was stopped. Try fewer or smaller files.") << done;
  std::ifstream f(pids);
  pid_t pid;
  int n = 0;
  while (f >> pid) {
    ++n;
    EXPECT_TRUE(fixtures::ends(pid)) << pid;
  }
  // Guards the loop above, which would pass without checking anything if the program had never
  // started and `pids` were missing.
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(fs::exists(home / "slow.pdf"));
}

// Runs three PDF tasks through the bridge and checks the names, the places and the pages of their
// results, with the messages for page choices that can't work.
TEST_F(TasksTest, CombineSplitAndNumbersPlaceTheirResultsBesideTheSources) {
  std::string a = pdf("docs/a.pdf", 3), b = pdf("docs/b.pdf", 2);
  json done = run("combine", {a, b}, {{"name", "Annual"}});
  ASSERT_EQ(done["state"], "done") << done;
  EXPECT_EQ(done["outputs"][0]["path"], (home / "docs" / "Annual.pdf").string());
  EXPECT_EQ(pages_of(home / "docs" / "Annual.pdf"), 5);
  // Index 3 is the fourth page, the first after the three of `a`. It reads "Page 1" because `b`
  // starts there, which proves the order.
  EXPECT_NE(page_text(home / "docs" / "Annual.pdf", 3).find("Page 1"), std::string::npos);
  // qpdf exits with 0 only when it finds neither errors nor warnings in the file's structure.
  EXPECT_EQ(vm::run_program({{"qpdf", "--check", (home / "docs" / "Annual.pdf").string()}, 60, {}, {}}).code, 0);
  EXPECT_EQ(run("combine", {a, b}, {{"name", "Annual"}})["outputs"][0]["name"], "Annual (2).pdf");

  json split = run("split", {a}, {{"mode", "Every page as its own file"}});
  ASSERT_EQ(split["state"], "done") << split;
  // Splitting into single pages reports one output, the folder, and not the files inside it.
  EXPECT_EQ(split["outputs"][0]["name"], "a_pages");
  for (std::string n : {"a_p001.pdf", "a_p002.pdf", "a_p003.pdf"}) EXPECT_TRUE(fs::exists(home / "docs" / "a_pages" / n)) << n;
  EXPECT_EQ(run("split", {a}, {{"mode", "Every page as its own file"}})["outputs"][0]["name"], "a_pages (2)");
  // No mode is given, and the ranges are still followed. Page 1 asked for twice gives a file of
  // two pages.
  json some = run("split", {a}, {{"ranges", "1, 1"}});
  EXPECT_EQ(pages_of(home / "docs" / "a_extract.pdf"), 2);
  // Two kinds of nothing: blanks alone get one message, while " , " has text in it, yields no
  // pages and gets the other.
  EXPECT_EQ(run("split", {a}, {{"ranges", "  "}})["error"], "Type which pages to save, for example 1-3, 7.");
  EXPECT_EQ(run("split", {a}, {{"ranges", " , "}})["error"], "Enter the pages to extract, e.g. 1-3, 7, 10-");
  EXPECT_EQ(run("split", {a}, {{"ranges", "13"}})["error"], "a.pdf has 3 pages - check the page numbers (for example 1-3, 7).");

  json numbered = run("numbers", {a});
  ASSERT_EQ(numbered["state"], "done") << numbered;
  // The source page has its own "Page 3", so the full "Page 3 of 3" is searched for, which only
  // the stamp can have written.
  EXPECT_NE(page_text(home / "docs" / "a_numbered.pdf", 2).find("Page 3 of 3"), std::string::npos);

  fs::path gone = home / "gone";
  // A chosen folder that is gone is an error; it is neither made again nor swapped for the
  // source's folder.
  EXPECT_EQ(run("numbers", {a}, {{"save_to", gone.string()}})["error"],
            "The folder chosen under 'Save results in' doesn't exist any more.");
  fs::create_directory(home / "elsewhere");
  EXPECT_EQ(run("numbers", {a}, {{"save_to", (home / "elsewhere").string()}})["outputs"][0]["folder"], (home / "elsewhere").string());
}

// Calls the stamping functions directly and measures where the words land in the space of the page
// as shown, for plain, turned and cropped pages.
TEST_F(TasksTest, StampsSitOnThePageAsShown) {
  // A turned page and a cropped one: the stamp stands where it does on an ordinary page.
  fs::path turned = pdf("turned.pdf", 1, 90);
  fs::path plain = pdf("plain.pdf", 1);
  fs::path out = home / "out";
  json opts = {{"outdir", out.string()}, {"format", "Page {n} of {total}"}, {"size", 10}};
  // The first flag of each pair says whether the stamp belongs in the top half of the page.
  const std::vector<std::pair<std::string, std::pair<bool, bool>>> places = {
      {"Bottom centre", {false, false}}, {"Bottom right", {false, true}}, {"Bottom left", {false, false}},
      {"Top centre", {true, false}},     {"Top right", {true, true}},     {"Top left", {true, false}}};
  for (const auto& [position, where] : places) {
    for (const fs::path& src : {plain, turned}) {
      json o = opts;
      o["position"] = position;
      fs::path made = in::pdf_page_numbers({src}, o, [](const std::string&) {})[0];
      fz_rect box = word_box(made, 0, "Page 1 of 1");
      // A quarter turn swaps the sides: 612 by 792 is shown as 792 by 612.
      double w = src == turned ? 792 : 612, h = src == turned ? 612 : 792;
      ASSERT_FALSE(fz_is_empty_rect(box)) << position << " " << src;
      EXPECT_TRUE(box.x0 >= 0 && box.x1 <= w && box.y0 >= 0 && box.y1 <= h) << position << " " << src;
      EXPECT_EQ(box.y1 < h / 2, where.first) << position << " " << src;  // MuPDF's y runs down
      if (position.ends_with("left")) EXPECT_NEAR(box.x0, 36, 2) << position;
      // The margin is 36 points from the edge as shown, so the text ends near 576 on the plain
      // page and near 756 on the turned one.
      if (position.ends_with("right")) EXPECT_NEAR(box.x1, w - 36, 2) << position;
      fs::remove(made);
    }
  }
  // A page cropped to its top right quarter gets its watermark in the middle of that quarter.
  fixtures::write_objects(home / "cropped.pdf",
                          {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /CropBox [300 400 600 800] /Contents 4 0 R >>",
                           "<< /Length 8 >>\nstream\n1 0 0 rg\nendstream"});
  json w = {{"outdir", out.string()}, {"text", "SECRET"}, {"size", 30}, {"opacity", 0.5}};
  fs::path made = in::pdf_watermark({home / "cropped.pdf"}, w, [](const std::string&) {})[0];
  fz_rect box = word_box(made, 0, "SECRET");
  // The crop box shows 300 by 400 points, so its middle is at 150, 200. A stamp centred on the
  // whole 600 by 800 page would miss it.
  EXPECT_NEAR((box.x0 + box.x1) / 2, 150, 15);
  EXPECT_NEAR((box.y0 + box.y1) / 2, 200, 15);
  vm::pdf::Document stamped(vm::pdf::guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, made.c_str()); }));
  double alpha = vm::pdf::guarded<float>([&](fz_context* c) {
    // Follows the path of keys down to `ca`, the opacity for fills, in the graphics state the
    // stamp added to the page. It has to equal the option given.
    return pdf_to_real(c, pdf_dict_getp(c, pdf_lookup_page_obj(c, stamped.get(), 0), "Resources/ExtGState/VmGS/ca"));
  });
  EXPECT_NEAR(alpha, 0.5, 1e-6);
  w["text"] = "";
  w.erase("text");
  // With no text option at all, the function stamps "DRAFT".
  fs::path draft = in::pdf_watermark({plain}, w, [](const std::string&) {})[0];
  EXPECT_FALSE(fz_is_empty_rect(word_box(draft, 0, "DRAFT")));
  // The task with no words, or only blanks, stamps what its option offers.
  for (const char* words : {"", "   "}) {
    // The length of the words goes into the name, giving blank0.pdf and blank3.pdf, so the two
    // rounds don't share a source or a result.
    json done = run("watermark", {pdf(std::string("blank") + std::to_string(std::string(words).size()) + ".pdf", 1)}, {{"text", words}});
    ASSERT_EQ(done["state"], "done") << done;
    ASSERT_EQ(done["outputs"].size(), 1u) << done;
    EXPECT_FALSE(fz_is_empty_rect(word_box(done["outputs"][0]["path"].get<std::string>(), 0, "DRAFT"))) << "'" << words << "'";
  }
}

// Covers four cases: a PDF with large photos, one already packed tight, two sources of the same
// name, and a plain picture.
TEST_F(TasksTest, MakeSmallerShrinksPhotosAndNeverGrowsAFile) {
  vips::VImage::black(1, 1);
  // A 3000 x 2000 photo stored without compression inside a PDF.
  vips::VImage noise = vips::VImage::gaussnoise(3000, 2000, vips::VImage::option()->set("mean", 128)->set("sigma", 40));
  // The middle channel is turned around so that the three differ. The cast brings the values down
  // to one byte per channel, as the PDF image declares.
  vips::VImage photo = vips::VImage::bandjoin({noise, noise.rot180(), noise}).cast(VIPS_FORMAT_UCHAR);
  size_t n = 0;
  // The caller owns this buffer and frees it with g_free, so the 18,000,000 bytes (3000 * 2000 *
  // 3) are copied into a string first.
  void* raw = photo.write_to_memory(&n);
  std::string pixels(static_cast<char*>(raw), n);
  g_free(raw);
  // `band` is 600,000 bytes, enough for a 2000 by 100 picture in three channels. Each mask row
  // climbs from 0 to 249 in steps of eight pixels, which fits a byte.
  std::string band = pixels.substr(0, 2000 * 100 * 3), mask(2000 * 100, '\0');
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<char>(i % 2000 / 8);
  // Objects are numbered from 1 in the order listed, so the references must match the positions:
  // the pictures are 5, 6 and 7, and the soft mask is 8. Putting one in between means renumbering
  // them.
  fixtures::write_objects(home / "photo.pdf",
                          {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 400] /Resources << /XObject << /Im0 5 0 R /Im1 6 0 R /Im2 7 0 R >> >> /Contents 4 0 R >>",
                           "<< /Length 79 >>\nstream\nq 600 0 0 400 0 0 cm /Im0 Do Q q 10 0 0 10 0 0 cm /Im1 Do Q q 600 0 0 30 0 0 cm /Im2 Do Q\nendstream",
                           "<< /Type /XObject /Subtype /Image /Width 3000 /Height 2000 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                               std::to_string(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream",
                           "<< /Type /XObject /Subtype /Image /Width 800 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 1 /Length 800 >>\nstream\n" +
                               std::string(800, '\x55') + "\nendstream",
                           // A picture seen through a soft mask: the mask must stay.
                           "<< /Type /XObject /Subtype /Image /Width 2000 /Height 100 /ColorSpace /DeviceRGB /BitsPerComponent 8 /SMask 8 0 R /Length " +
                               std::to_string(band.size()) + " >>\nstream\n" + band + "\nendstream",
                           "<< /Type /XObject /Subtype /Image /Width 2000 /Height 100 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                               std::to_string(mask.size()) + " >>\nstream\n" + mask + "\nendstream"});
  json done = run("smaller", {(home / "photo.pdf").string()});
  ASSERT_EQ(done["state"], "done") << done;
  fs::path small = home / "photo_small.pdf";
  EXPECT_EQ(done["outputs"][0]["path"], small.string());
  EXPECT_LT(fs::file_size(small), fs::file_size(home / "photo.pdf") / 5);
  EXPECT_NE(done["outputs"][0]["note"].get<std::string>().find(" \u2192 "), std::string::npos);
  vm::pdf::Document d(vm::pdf::guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, small.c_str()); }));
  int width = 0, bits = 0, masked_width = 0, mask_width = 0;
  vm::pdf::guard([&](fz_context* c) {
    pdf_obj* xo = pdf_dict_getp(c, pdf_lookup_page_obj(c, d.get(), 0), "Resources/XObject");
    width = pdf_to_int(c, pdf_dict_get(c, pdf_dict_gets(c, xo, "Im0"), PDF_NAME(Width)));
    bits = pdf_to_int(c, pdf_dict_get(c, pdf_dict_gets(c, xo, "Im1"), PDF_NAME(BitsPerComponent)));
    pdf_obj* masked = pdf_dict_gets(c, xo, "Im2");
    masked_width = pdf_to_int(c, pdf_dict_get(c, masked, PDF_NAME(Width)));
    mask_width = pdf_to_int(c, pdf_dict_get(c, pdf_dict_get(c, masked, PDF_NAME(SMask)), PDF_NAME(Width)));
  });
  // Both wide photos, 3000 and 2000 pixels across, come down to 1600. The one-bit picture must
  // stay one-bit.
  EXPECT_EQ(width, 1600);
  EXPECT_EQ(bits, 1);
  EXPECT_EQ(masked_width, 1600);
  EXPECT_EQ(mask_width, 2000);  // the soft mask is kept as it was: PDF scales it to the picture

  // A file that can't get smaller is left alone, and said so.
  std::string text = pdf("tight_src.pdf", 2);
  fs::path tight = home / "tight.pdf";
  // qpdf compresses the streams and packs the objects beforehand, so the task has nothing left to
  // gain.
  ASSERT_EQ(vm::run_program({{"qpdf", "--object-streams=generate", "--compress-streams=y", text, tight.string()}, 60, {}, {}}).code, 0);
  json again = run("smaller", {tight.string()});
  // Not a failure: the job ends as "done" with no outputs, and only its log says why.
  EXPECT_EQ(again["state"], "done");
  EXPECT_TRUE(again["outputs"].empty());
  bool said = false;
  for (const auto& l : again["log"]) said |= l.get<std::string>().find("is already as small as it can be - nothing was written.") != std::string::npos;
  EXPECT_TRUE(said) << again;
  EXPECT_FALSE(fs::exists(home / "tight_small.pdf"));

  // Two sources of one stem in one job: both results go beside the first, the second with (1).
  for (const char* folder : {"x", "y"}) {
    fs::create_directories(home / folder);
    fixtures::write_objects(home / folder / "scan.pdf",
                            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 30] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>",
                             "<< /Length 26 >>\nstream\nq 600 0 0 30 0 0 cm /Im0 Do Q\nendstream",
                             "<< /Type /XObject /Subtype /Image /Width 2000 /Height 100 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                                 std::to_string(band.size()) + " >>\nstream\n" + band + "\nendstream"});
  }
  json twins = run("smaller", {(home / "x" / "scan.pdf").string(), (home / "y" / "scan.pdf").string()});
  ASSERT_EQ(twins["state"], "done") << twins;
  ASSERT_EQ(twins["outputs"].size(), 2u) << twins;
  // Placed in the order of their names: " (1)" sorts before ".pdf".
  EXPECT_EQ(twins["outputs"][0]["path"], (home / "x" / "scan_small (1).pdf").string());
  EXPECT_EQ(twins["outputs"][1]["path"], (home / "x" / "scan_small.pdf").string());

  // A picture comes back as a JPEG with the ending.
  photo.write_to_file((home / "photo.png").c_str());
  json pic = run("smaller", {(home / "photo.png").string()});
  ASSERT_EQ(pic["state"], "done") << pic;
  // photo_small.pdf from the first case is still there, but the ending differs, so this name is
  // free and gets no number.
  EXPECT_EQ(pic["outputs"][0]["name"], "photo_small.jpg");
}

// The registry makes room by dropping finished jobs, and keeps running ones even beyond its usual
// size. The engines are made here, so their counts start at zero.
TEST_F(TasksTest, TheRegistryForgetsOnlyFinishedJobs) {
  in::TaskMixin engine(bridge);
  std::vector<std::string> ids;
  // The job function sets its own state and holds the job's lock to do so, because task_status is
  // asked from this thread meanwhile.
  for (int i = 0; i < 50; ++i) ids.push_back(engine.start("test", [](in::Job& j) {
    std::lock_guard hold(j.lock);
    j.state = "done";
  }));
  // All fifty must be finished before the next start: only finished jobs can be dropped, and the
  // checks below expect the very first one to go.
  ASSERT_TRUE(fixtures::eventually([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return engine.task_status(id)["state"] == "done"; });
  }));
  // The job threads are detached: what they wait on is theirs too, so it outlives this test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  engine.start("test", [release](in::Job& j) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard hold(j.lock);
    j.state = "done";
  });
  // Fifty finished plus one running would be 51; starting the last dropped the oldest, ids[0], and
  // left ids[1].
  EXPECT_EQ(engine.job_count(), 50u);
  EXPECT_EQ(engine.task_status(ids[1])["job"], ids[1]);
  // Called directly, an unknown id throws. Through the bridge, the same question is answered with
  // an error object.
  EXPECT_THROW(engine.task_status(ids[0]), vm::UserError);
  *release = true;

  in::TaskMixin busy(bridge);
  auto go = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 51; ++i) busy.start("test", [go](in::Job& j) {
    while (!*go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard hold(j.lock);
    j.state = "done";
  });
  // None of these has finished, so none may be forgotten and the count goes past fifty.
  EXPECT_EQ(busy.job_count(), 51u);
  *go = true;

  in::Job job;
  for (int i = 0; i < 320; ++i) job.log("line " + std::to_string(i) + "  ");
  job.log("   ");
  json snap = job.snapshot();
  EXPECT_EQ(snap["log"].size(), 300u);
  EXPECT_EQ(snap["progress"], "line 319");
}

// Converts in both directions with the real program, then checks a protected file and a machine
// without LibreOffice.
TEST_F(TasksTest, OfficeFilesGoThroughLibreOffice) {
  fs::path work = home / "lo";
  fs::create_directories(work);
  std::ofstream(work / "letter.txt") << "Dear reader\n";
  auto made = in::soffice_convert("/usr/bin/soffice", {"--convert-to", "docx:MS Word 2007 XML"}, work / "letter.txt", 120);
  // The converted file lies in a folder held by `made`, so it is copied out while that is in
  // scope.
  fs::copy_file(made.dir->path() / "letter.docx", home / "letter.docx");
  json done = run("convert", {(home / "letter.docx").string()});
  ASSERT_EQ(done["state"], "done") << done;
  EXPECT_EQ(done["outputs"][0]["path"], (home / "letter.pdf").string());

  std::string a = pdf("paper.pdf", 1);
  json word = run("to_office", {a}, {{"format", "Word document (.docx)"}});
  ASSERT_EQ(word["state"], "done") << word;
  EXPECT_EQ(word["outputs"][0]["name"], "paper.docx");
  json excel = run("to_office", {a}, {{"format", "Excel spreadsheet (.xlsx)"}});
  ASSERT_EQ(excel["state"], "done") << excel;
  EXPECT_EQ(excel["outputs"][0]["name"], "paper.xlsx");

  // Not a real document: these first bytes, followed by zeros, must be enough to have the file
  // reported as password-protected.
  std::ofstream(home / "locked.docx", std::ios::binary) << std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) << std::string(600, '\0');
  json locked = run("convert", {(home / "locked.docx").string()});
  // The job's error only counts the files; the reason for each one is in the log.
  EXPECT_EQ(locked["error"], "It didn't work for 1 file. The file may be damaged or protected - see Details.");
  EXPECT_NE(locked["log"].dump().find("FAILED locked.docx: locked.docx is password-protected."), std::string::npos) << locked;

  // Comes last because the program stays hidden for the rest of the test. From here the task is
  // refused before a job starts, so the answer is the bare error.
  hide_libreoffice();
  EXPECT_EQ(call("task_run", {"convert", {(home / "letter.docx").string()}}),
            json({{"error", "This needs the free LibreOffice add-on - install it first."}}));
  json addon = call("task_prepare", {"convert", {(home / "letter.docx").string()}})["addon"];
  EXPECT_EQ(addon["installed"], false);
  // Asking for the install starts none here: the answer is the command for the user to run.
  EXPECT_EQ(call("addon_install", {"libreoffice"})["error"],
            "Install LibreOffice from your software centre, or in a terminal: sudo apt install libreoffice-writer-nogui "
            "libreoffice-calc-nogui libreoffice-impress-nogui - then press Check again.");
}

// Starts several conversions at once; each must finish with its own result, undisturbed by the
// others.
TEST_F(TasksTest, ConversionJobsRunSideBySide) {
  fs::path work = home / "lo";
  fs::create_directories(work);
  std::ofstream(work / "letter.txt") << "Dear reader\n";
  std::ofstream(work / "sums.csv") << "Item,Amount\nPaper,12\n";
  fixtures::write_pdf(work / "slides.pdf", {{612, 792, 0, "Slide words here", ""}});
  // Makes one source file in the given format and returns its path in the home folder. If the
  // conversion made nothing, the EXPECT shows the program's errors and copy_file then throws,
  // which ends the test.
  auto made = [&](const std::string& from, std::vector<std::string> conversion, const std::string& name) {
    auto run = in::soffice_convert("/usr/bin/soffice", conversion, work / from, 120);
    fs::path file = run.dir->path() / name;
    EXPECT_TRUE(fs::exists(file)) << run.result.err;
    fs::copy_file(file, home / name);
    return (home / name).string();
  };
  std::vector<std::string> files = {
      made("letter.txt", {"--convert-to", "docx:MS Word 2007 XML"}, "letter.docx"),
      made("sums.csv", {"--convert-to", "xlsx:Calc MS Excel 2007 XML"}, "sums.xlsx"),
      made("slides.pdf", {"--infilter=impress_pdf_import", "--convert-to", "odp"}, "slides.odp"),
  };
  fs::create_directories(home / "copy");
  // The same name in a second folder: two jobs that both make a letter.pdf must not mix up their
  // files.
  fs::copy_file(files[0], home / "copy" / "letter.docx");
  files.push_back((home / "copy" / "letter.docx").string());

  std::vector<std::string> jobs;
  // Uses `call` and not `run`, which would wait for each job and so never let two overlap. The
  // statuses are collected after all have been started.
  for (const auto& f : files) jobs.push_back(call("task_run", {"convert", {f}})["job"]);
  for (size_t i = 0; i < jobs.size(); ++i) {
    json s;
    // Up to 1200 waits of 50 ms, about a minute for each job. One that is still running after that
    // fails the ASSERT below.
    for (int k = 0; k < 1200; ++k) {
      s = call("task_status", {jobs[i]});
      if (s["state"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(s["state"], "done") << s;
    fs::path pdf = fs::path(files[i]).replace_extension(".pdf");
    EXPECT_EQ(s["outputs"][0]["path"], pdf.string());
    EXPECT_GE(pages_of(pdf), 1) << pdf;
  }

  json slides = run("to_office", {(work / "slides.pdf").string()}, {{"format", "PowerPoint slides (.pptx)"}});
  ASSERT_EQ(slides["state"], "done") << slides;
  EXPECT_EQ(slides["outputs"][0]["path"], (work / "slides.pptx").string());
}

// Appending thousands of pages must not leave one flat list of them: MuPDF walks it for every
// page appended. The pages keep their order and the tree its counts.
TEST_F(TasksTest, ACombinedPageTreeStaysShallowAndInOrder) {
  std::string a = pdf("long.pdf", 150), b = pdf("more.pdf", 120);
  json done = run("combine", {a, b}, {{"name", "Both"}});
  ASSERT_EQ(done["state"], "done") << done;
  fs::path both = home / "Both.pdf";
  ASSERT_EQ(pages_of(both), 270);
  // The first and last page, both sides of index 64, and the seam at 149 and 150 where the second
  // file begins.
  for (int i : {0, 63, 64, 65, 149, 150, 200, 269}) {
    // Index 150 is the second file's "Page 1" (150 - 149), and index 269 its "Page 120".
    std::string want = i < 150 ? "Page " + std::to_string(i + 1) : "Page " + std::to_string(i - 149);
    // The line break keeps "Page 1" from matching "Page 12" or "Page 120".
    EXPECT_NE(page_text(both, i).find(want + "\n"), std::string::npos) << i << ": " << page_text(both, i);
  }
  vm::pdf::Document d(vm::pdf::guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, both.c_str()); }));
  int root_kids = 0, widest = 0, counted = 0;
  vm::pdf::guard([&](fz_context* c) {
    pdf_obj* root = pdf_dict_getp(c, pdf_trailer(c, d.get()), "Root/Pages");
    pdf_obj* kids = pdf_dict_get(c, root, PDF_NAME(Kids));
    root_kids = pdf_array_len(c, kids);
    for (int k = 0; k < root_kids; ++k) {
      pdf_obj* node = pdf_array_get(c, kids, k);
      int n = pdf_array_len(c, pdf_dict_get(c, node, PDF_NAME(Kids)));
      widest = std::max(widest, n);
      // Count is the number of pages below a node and Kids the number of direct children. They are
      // equal only if the children are pages, so this also holds the tree to two levels.
      EXPECT_EQ(pdf_dict_get_int(c, node, PDF_NAME(Count)), n);
      // Compared by object number: each node must point back to the root that lists it.
      EXPECT_EQ(pdf_to_num(c, pdf_dict_get(c, node, PDF_NAME(Parent))), pdf_to_num(c, root));
      counted += n;
    }
  });
  // No page is lost or listed twice. In a flat list the root's children would be pages without
  // Kids, and this sum would be 0.
  EXPECT_EQ(counted, 270);
  // A flat list would give the root 270 children. The limits leave room for another way of
  // grouping, as long as neither level grows long.
  EXPECT_LE(root_kids, 8);
  EXPECT_LE(widest, 128);
  EXPECT_EQ(vm::run_program({{"qpdf", "--check", both.string()}, 60, {}, {}}).code, 0);
}
