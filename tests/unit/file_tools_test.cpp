// Renaming many files, tidying a folder and finding duplicates, on folders the tests make.
#include "intake/file_tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "task_fixtures.h"
#include "frame/bridge.h"
#include "intake/tools.h"

using fixtures::TempHome;
using vm::json;
namespace fs = std::filesystem;
namespace in = vm::intake;
using fixtures::got;
using fixtures::put;

namespace {

// Flattens each old and new path to "old>new" by file name alone, so a whole preview compares with
// a short table; a target in the wrong folder would not show here.
std::vector<std::string> names(const std::vector<std::pair<fs::path, fs::path>>& pairs) {
  std::vector<std::string> out;
  for (const auto& [o, n] : pairs) out.push_back(o.filename().string() + ">" + n.filename().string());
  return out;
}

// Collects what a tool logs. The function from log() holds a pointer to this object, so the object
// must stay in place, neither moved nor destroyed, while a tool may still log.
struct Lines {
  std::vector<std::string> lines;
  in::Log log() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
  // Matches a whole line exactly, not a part of one.
  bool has(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

// Each test gets its own home folder and bridge. The home is declared first, so it is there before
// the bridge is built and goes only after the bridge is destroyed.
class FolderToolsTest : public ::testing::Test {
 protected:
  TempHome home;
  vm::Bridge bridge;
  // For endpoints whose answer is read straight from the reply, such as rename_preview; tools that
  // run as tasks go through run() below, which gives back the final state with its log, outputs or
  // error.
  json call(const std::string& name, json args) { return bridge.post(name, args); }
  json run(const std::string& task, json paths, json opts = json::object()) {
    return fixtures::run_task(bridge, task, paths, opts);
  }
  fs::path file(const std::string& rel, const std::string& bytes = "x") {
    put(home / rel, bytes);
    return home / rel;
  }
};

}  // namespace

// Drives rename_preview directly with a list in mixed order. The expected pairs come back sorted
// by name, so the numbering follows the sorted order and not the order in which the files were
// chosen.
TEST_F(FolderToolsTest, RenameModesGiveTheNamesOfTheTable) {
  fs::path b = file("t/b.jpg"), a = file("t/A.jpg"), c = file("t/c.png");
  std::vector<fs::path> three = {b, a, c};
  struct Case {
    json opts;
    std::vector<std::string> pairs;
  };
  // Numbers are padded to three digits: a start of 9 gives 009, 010, 011, and a start of 0 counts
  // from 1. An empty prefix, an empty search text and an unknown mode must each leave the names as
  // they are, and replacing "b" with "bb" must not run again on its own result.
  const std::vector<Case> cases = {
      {{{"mode", "Number sequentially"}, {"text", "Trip "}, {"start", 9}},
       {"A.jpg>Trip 009.jpg", "b.jpg>Trip 010.jpg", "c.png>Trip 011.png"}},
      {{{"mode", "Number sequentially"}, {"text", "x"}, {"start", 0}}, {"A.jpg>x001.jpg", "b.jpg>x002.jpg", "c.png>x003.png"}},
      {{{"mode", "Add prefix"}, {"text", ""}}, {"A.jpg>A.jpg", "b.jpg>b.jpg", "c.png>c.png"}},
      {{{"mode", "Add suffix"}, {"text", "_v2"}}, {"A.jpg>A_v2.jpg", "b.jpg>b_v2.jpg", "c.png>c_v2.png"}},
      {{{"mode", "Replace text"}, {"text", ""}, {"replace", "z"}}, {"A.jpg>A.jpg", "b.jpg>b.jpg", "c.png>c.png"}},
      {{{"mode", "Replace text"}, {"text", "b"}, {"replace", "bb"}}, {"A.jpg>A.jpg", "b.jpg>bb.jpg", "c.png>c.png"}},
      {{{"mode", "Lowercase"}}, {"A.jpg>a.jpg", "b.jpg>b.jpg", "c.png>c.png"}},
      {{{"mode", "Something else"}}, {"A.jpg>A.jpg", "b.jpg>b.jpg", "c.png>c.png"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(in::rename_preview(three, c.opts)), c.pairs) << c.opts.dump();

  // Three names that split oddly into stem and extension: an upper-case extension with a blank in
  // the stem, a leading dot with nothing before it, and two dots.
  fs::path odd = file("t/My Photo.JPG"), dotted = file("t/.hidden"), multi = file("t/a.tar.gz");
  // The sort ignores case: by plain bytes "My Photo.JPG" would come before "a.tar.gz", since
  // capitals have lower codes.
  EXPECT_EQ(names(in::rename_preview({odd, dotted, multi}, {{"mode", "Spaces to underscores"}})),
            (std::vector<std::string>{".hidden>.hidden", "a.tar.gz>a.tar.gz", "My Photo.JPG>My_Photo.JPG"}));
  // A suffix goes before the last extension only, so a.tar.gz becomes a.tar!.gz. A leading dot
  // starts no extension, so .hidden gets its suffix at the very end.
  EXPECT_EQ(names(in::rename_preview({dotted, multi}, {{"mode", "Add suffix"}, {"text", "!"}})),
            (std::vector<std::string>{".hidden>.hidden!", "a.tar.gz>a.tar!.gz"}));
  // É is two bytes in UTF-8, so lowering byte by byte as ASCII would leave this name unchanged.
  EXPECT_EQ(names(in::rename_preview({file("t/ÉTÉ.txt")}, {{"mode", "Lowercase"}})), (std::vector<std::string>{"ÉTÉ.txt>été.txt"}));
  struct stat st;
  // The expected day is worked out from the file's own modification time in local time, so the
  // test holds in any time zone and on any date.
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  char day[16];
  struct tm t;
  localtime_r(&st.st_mtime, &t);
  strftime(day, sizeof day, "%Y-%m-%d", &t);
  EXPECT_EQ(names(in::rename_preview({a}, {{"mode", "Prefix with file date"}})),
            (std::vector<std::string>{"A.jpg>" + std::string(day) + " A.jpg"}));

  // None of these paths exists on disk: numbering needs only the names. They all have the same
  // width, f1000 to f1999, so sorting keeps them in counting order.
  std::vector<fs::path> many;
  for (int i = 0; i < 1000; ++i) many.push_back(home / "m" / ("f" + std::to_string(1000 + i) + ".txt"));
  auto numbered = in::rename_preview(many, {{"mode", "Number sequentially"}, {"text", ""}, {"start", 1}});
  // Three digits are a minimum, not a limit: the thousandth file gets four.
  EXPECT_EQ(numbered.back().second.filename(), "1000.txt");
  EXPECT_EQ(numbered.front().second.filename(), "001.txt");
}

// Goes through the ways a new name can be unusable: taken on disk, taken after the preview,
// holding a slash, too long, or being a folder reference. In each case the file keeps its old name
// and its contents.
TEST_F(FolderToolsTest, RenamesNeverReplaceAFile) {
  // Two files that would get one name: the first is renamed, the second is skipped.
  fs::path x = file("r/x 1.txt", "one"), y = file("r/x_1.txt", "two");
  Lines l;
  // "x 1.txt" would become "x_1.txt", which is on disk with other contents, so it is skipped.
  // "x_1.txt" has no blank to change, so it is no rename either, and the returned list stays
  // empty.
  auto done = in::bulk_rename({x, y}, {{"mode", "Spaces to underscores"}}, l.log());
  EXPECT_TRUE(l.has("skip x 1.txt: 'x_1.txt' already exists")) << l.lines[0];
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(got(home / "r/x_1.txt"), "two");

  fs::path p = file("r2/a.txt", "a"), q = file("r2/b.txt", "b");
  Lines l2;
  // The number keeps the two names apart although the text is the same, so both renames go through
  // and both are returned.
  done = in::bulk_rename({p, q}, {{"mode", "Number sequentially"}, {"text", "same"}, {"start", 1}}, l2.log());
  EXPECT_EQ(l2.lines, (std::vector<std::string>{"a.txt  ->  same001.txt", "b.txt  ->  same002.txt"}));
  EXPECT_EQ(done.size(), 2u);

  // A name that appears between the preview and the run.
  fs::path page = file("r3/page.txt", "mine");
  // The arguments are the paths first and the options second, as the page would send them.
  json preview = call("rename_preview", {{page.string()}, {{"mode", "Add text at the start"}, {"text", "new "}}});
  EXPECT_EQ(preview["rows"], json::parse(R"([{"old":"page.txt","new":"new page.txt","changed":true,"clash":false}])"));
  EXPECT_EQ(preview["changes"], 1);
  // The preview above found this name free. Only a check made at the moment of renaming can notice
  // the newcomer and spare it.
  put(home / "r3/new page.txt", "theirs");
  json s = run("rename", {page.string()}, {{"mode", "Add text at the start"}, {"text", "new "}});
  EXPECT_EQ(s["state"], "done");
  EXPECT_EQ(got(home / "r3/new page.txt"), "theirs");
  EXPECT_EQ(got(page), "mine");
  // Index 0 holds a line logged before the tool's own, so the tool's first line is at 1.
  EXPECT_EQ(s["log"][1], "skip page.txt: 'new page.txt' already exists");

  // A "/" in the text, or a name of nothing, is no name: a clash in the preview, a skip in the run.
  json bad = call("rename_preview", {{page.string()}, {{"mode", "Add text at the start"}, {"text", "a/b"}}});
  // The unusable name is still shown in its row, so the person sees what they typed, but it is
  // flagged and left out of the count of changes.
  EXPECT_EQ(bad["rows"][0]["new"], "a/bpage.txt");
  EXPECT_EQ(bad["rows"][0]["clash"], true);
  EXPECT_EQ(bad["changes"], 0);
  Lines l3;
  // With this prefix the target would be "../page.txt", which lies in the parent folder: a rename
  // must never turn into a move.
  EXPECT_TRUE(in::bulk_rename({page}, {{"mode", "Add prefix"}, {"text", "../"}}, l3.log()).empty());
  EXPECT_EQ(l3.lines, (std::vector<std::string>{"skip page.txt: '../page.txt' can't be the name of a file"}));
  EXPECT_TRUE(fs::exists(page));
  // Linux file systems commonly take names of up to 255 bytes, so 255 passes and 256 is refused.
  EXPECT_TRUE(in::bad_name(std::string(256, 'a')));
  EXPECT_FALSE(in::bad_name(std::string(255, 'a')));
  EXPECT_TRUE(in::bad_name(".."));

  // In the preview, a second row aiming at the first one's new name is the clash.
  fs::path m = file("r4/m 1.txt"), n = file("r4/m_1 .txt");
  // Adding empty text leaves both names as they were, so neither row counts as a change.
  json two = call("rename_preview", {{m.string(), n.string()}, {{"mode", "Add text at the end"}, {"text", ""}}});
  EXPECT_EQ(two["changes"], 0);
  fs::path u = file("r5/a b.txt"), v = file("r5/a_b.txt");
  // A blank sorts before an underscore, so "a b.txt" is row 0 and "a_b.txt" is row 1.
  json clash = call("rename_preview", {{u.string(), v.string()}, {{"mode", "Spaces to underscores"}}});
  EXPECT_EQ(clash["rows"][0]["clash"], true);  // a_b.txt is there
  EXPECT_EQ(clash["rows"][1]["changed"], false);
}

// Runs the same folder through a preview, a real run, a name collision and an age limit in turn;
// the later steps rely on the folders the earlier ones made.
TEST_F(FolderToolsTest, TidyingSortsIntoCategoryFolders) {
  fs::path dl = home / "Downloads";
  // The first five get a category. The last three must stay: a hidden file and two unfinished
  // downloads, whose endings are recognised in capitals too, just as photo.JPG counts as an image.
  for (const char* n : {"report.pdf", "data.csv", "photo.JPG", "setup.exe", "notes.xyz", ".hidden", "half.part", "x.CRDOWNLOAD"})
    put(dl / n, n);
  // A subfolder, a link and a pipe are not regular files. The link and the pipe carry extensions
  // that look sortable, so going by the extension alone would move them.
  fs::create_directories(dl / "sub");
  fs::create_symlink(dl / "report.pdf", dl / "link.pdf");
  ASSERT_EQ(mkfifo((dl / "pipe.mp3").c_str(), 0600), 0);

  // An empty folder option means the Downloads folder in the home, which is dl here.
  json preview = run("tidy", json::array(), {{"folder", ""}, {"dry_run", true}});
  ASSERT_EQ(preview["state"], "done");
  EXPECT_TRUE(preview["outputs"].empty());
  // Drops the first and last log lines, which frame the tool's own, and compares the rest in
  // order.
  std::vector<std::string> lines(preview["log"].begin() + 1, preview["log"].end() - 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"[preview] data.csv  ->  Spreadsheets/data.csv", "[preview] notes.xyz  ->  Other/notes.xyz",
                                             "[preview] photo.JPG  ->  Images/photo.JPG", "[preview] report.pdf  ->  Documents/report.pdf",
                                             "[preview] setup.exe  ->  Installers/setup.exe",
                                             "Preview only - nothing moved. Untick 'Preview' to apply."}));
  EXPECT_TRUE(fs::exists(dl / "report.pdf"));
  // A preview must not even create the category folders.
  EXPECT_FALSE(fs::exists(dl / "Documents"));

  json s = run("tidy", json::array(), {{"folder", dl.string()}, {"dry_run", false}});
  ASSERT_EQ(s["state"], "done");
  EXPECT_EQ(s["outputs"].size(), 5u);
  for (const char* p : {"Documents/report.pdf", "Spreadsheets/data.csv", "Images/photo.JPG", "Installers/setup.exe", "Other/notes.xyz"})
    EXPECT_TRUE(fs::exists(dl / p)) << p;
  // symlink_status looks at the link itself. report.pdf has just moved, so link.pdf now points at
  // nothing, and a plain exists() would follow it and say it is gone.
  for (const char* p : {".hidden", "half.part", "x.CRDOWNLOAD", "sub", "link.pdf", "pipe.mp3"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dl / p))) << p;
  EXPECT_EQ(s["log"][s["log"].size() - 2], "5 file(s) moved.");

  put(dl / "report.pdf", "second");
  // The option arrives as the text "0" and must count as off. Documents/report.pdf is there from
  // the run before, so the new one is numbered (1) instead of replacing it.
  s = run("tidy", json::array(), {{"folder", dl.string()}, {"dry_run", "0"}});
  EXPECT_EQ(got(dl / "Documents/report (1).pdf"), "second");

  // Only older files: one from yesterday stays.
  put(dl / "new.txt", "n");
  put(dl / "old.txt", "o");
  // With a limit of 30 days, 40 days is old enough to move and one day is not. The limit itself is
  // given as text.
  auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  fs::last_write_time(dl / "old.txt", long_ago);
  fs::last_write_time(dl / "new.txt", fs::file_time_type::clock::now() - std::chrono::hours(24));
  s = run("tidy", json::array(), {{"folder", dl.string()}, {"dry_run", false}, {"older_days", "30"}});
  EXPECT_TRUE(fs::exists(dl / "new.txt"));
  EXPECT_TRUE(fs::exists(dl / "Documents/old.txt"));

  EXPECT_EQ(run("tidy", json::array(), {{"folder", (home / "nowhere").string()}})["error"],
            "Folder not found: " + (home / "nowhere").string());
}

// Covers a category folder that can't be made because a file has its name. The tool picks another
// folder name, and the preview and the run must agree on it.
TEST_F(FolderToolsTest, AFileNamedLikeACategoryGetsItsFolderTheNextFreeName) {
  // "Spreadsheets" and "Documents" are files without an extension; "Images" is a folder already.
  fs::path dl = home / "Mixed";
  // A.csv needs a Spreadsheets folder and z.pdf a Documents folder, but both names belong to files
  // here, and those files are to be tidied as well.
  for (const char* n : {"A.csv", "Spreadsheets", "Documents", "z.pdf", "p.png"}) put(dl / n, n);
  put(dl / "Images/old.png", "old");
  // Takes the first spare name too, so the spreadsheets have to go on to "Spreadsheets (3)".
  put(dl / "Spreadsheets (2)", "taken too");
  // Here capitals come before small letters, so p.png follows "Spreadsheets (2)", unlike the
  // rename list, which ignores case.
  const std::vector<std::string> moves = {"A.csv  ->  Spreadsheets (3)/A.csv", "Documents  ->  Other/Documents",
                                          "Spreadsheets  ->  Other/Spreadsheets", "Spreadsheets (2)  ->  Other/Spreadsheets (2)",
                                          "p.png  ->  Images/p.png", "z.pdf  ->  Documents (2)/z.pdf"};
  json preview = run("tidy", json::array(), {{"folder", dl.string()}, {"dry_run", true}});
  ASSERT_EQ(preview["state"], "done") << preview.dump();
  // The preview is the result the page shows, not only lines under Details.
  EXPECT_EQ(preview["preview"], json(moves));
  EXPECT_TRUE(preview["outputs"].empty());
  EXPECT_FALSE(fs::exists(dl / "Spreadsheets (3)"));

  // The run does what the preview said, though the files in the way move out of it first.
  json s = run("tidy", json::array(), {{"folder", dl.string()}, {"dry_run", false}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(s["outputs"].size(), moves.size());
  // When z.pdf's turn comes, the file Documents has already gone to Other and its name is free.
  // z.pdf must still land in "Documents (2)", so the folder names have to be settled before the
  // first move.
  for (const char* p : {"Spreadsheets (3)/A.csv", "Other/Documents", "Other/Spreadsheets", "Documents (2)/z.pdf", "Images/p.png", "Images/old.png"})
    EXPECT_TRUE(fs::is_regular_file(dl / p)) << p;
  EXPECT_FALSE(s.contains("preview"));

  // Straight through the tool: the line that says why the folder has another name.
  Lines l;
  fs::path flat = home / "Flat";
  put(flat / "long.csv", "x");
  put(flat / "Spreadsheets", "a file");
  // The folder comes from the options, so the list of paths may be empty.
  auto moved = in::tidy_folder({}, {{"folder", flat.string()}, {"dry_run", true}}, l.log());
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(l.has("[preview] long.csv  ->  Spreadsheets (2)/long.csv"));
  EXPECT_TRUE(l.has("Spreadsheets is the name of a file here, so they go to Spreadsheets (2)"));
}

// Checks which files count as copies, which one is kept, where the extras go, and that links never
// cost anyone the real file. The later runs depend on what the earlier ones left in pics.
TEST_F(FolderToolsTest, DuplicatesAreFoundOnceAndNothingIsLost) {
  fs::path pics = home / "pics";
  std::string photo(200000, 'p');
  photo[150000] = 'q';  // the same first block as `near`, different after it
  std::string near = photo;
  // near differs from photo in its last byte only and has the same size, so neither the size nor a
  // look at the beginning can tell them apart.
  near[199999] = 'n';
  put(pics / "a.jpg", photo);
  put(pics / "b.jpg", photo);
  put(pics / "copy/a.jpg", photo);
  put(pics / "near.jpg", near);
  // Two empty files are equal byte for byte, yet they must not form a group.
  put(pics / "empty1.txt", "");
  put(pics / "empty2.txt", "");
  put(pics / "small1.txt", "tiny");
  put(pics / "small2.txt", "tiny");
  ASSERT_EQ(mkfifo((pics / "fifo").c_str(), 0600), 0);  // never opened, so no hang

  // The second folder lies inside the first, so copy/a.jpg can be reached twice; it must be listed
  // once and never as a copy of itself.
  json s = run("duplicates", {pics.string(), (pics / "copy").string()}, json::object());
  ASSERT_EQ(s["state"], "done") << s.dump();
  fs::path report = pics / "duplicates_report.txt";
  EXPECT_EQ(s["outputs"][0]["path"], report.string());
  std::string p = pics.string();
  // Groups come in the order the walk met their sizes; each lists the shortest path first.
  std::string photos = "KEEP   " + p + "/a.jpg\nDUP    " + p + "/b.jpg\nDUP    " + p + "/copy/a.jpg\n\n";
  std::string smalls = "KEEP   " + p + "/small1.txt\nDUP    " + p + "/small2.txt\n\n";
  std::string text = got(report);
  EXPECT_TRUE(text == photos + smalls || text == smalls + photos) << text;
  // Two spare photos of 200000 bytes and one spare of 4 bytes make 400004 bytes, shown as 0.4 MB.
  EXPECT_EQ(s["log"][1], "2 duplicate group(s), 0.4 MB recoverable. Report: " + report.string());

  // Moved: the extras go under _duplicates, by their place inside the first folder; a second
  // run looks nowhere inside it.
  put(pics / "_duplicates/b.jpg", "already here");
  s = run("duplicates", {pics.string()}, {{"move", true}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(got(pics / "_duplicates/b.jpg"), "already here");
  EXPECT_EQ(got(pics / "_duplicates/b (2).jpg"), photo);
  EXPECT_EQ(got(pics / "_duplicates/copy/a.jpg"), photo);
  EXPECT_EQ(got(pics / "a.jpg"), photo);
  EXPECT_TRUE(fs::exists(pics / "small1.txt"));
  EXPECT_EQ(s["log"][2], "Extras moved to " + (pics / "_duplicates").string() + " - review, then delete that folder when happy.");
  // The folder now holds the photo again under _duplicates. Had the walk gone in there, a.jpg
  // would have found its copies a second time.
  s = run("duplicates", {pics.string()}, json::object());
  EXPECT_EQ(s["log"][1], "0 duplicate group(s), 0.0 MB recoverable. Report: " + report.string());

  // A link beside its target is not a copy of it: the real photo never moves.
  fs::path links = home / "links";
  // If the link counted as a file, its shorter path would make it the one to keep; the real photo
  // would be moved away and the link would point at nothing.
  put(links / "zz_real.jpg", photo);
  fs::create_symlink(links / "zz_real.jpg", links / "a.jpg");
  // Hard links are one file: no space would come back.
  put(links / "h1.bin", "hard linked bytes");
  // Both names lead to the same data on disk, so removing one frees nothing.
  ASSERT_EQ(link((links / "h1.bin").c_str(), (links / "h2.bin").c_str()), 0);
  s = run("duplicates", {links.string()}, {{"move", true}});
  ASSERT_EQ(s["state"], "done");
  EXPECT_EQ(got(links / "duplicates_report.txt"), "");
  EXPECT_EQ(got(links / "zz_real.jpg"), photo);
  // The folder for extras is made only when there is something to move.
  EXPECT_FALSE(fs::exists(links / "_duplicates"));

  // A file given in place of a folder leaves nothing to search. Through the bridge that is an
  // error sentence; called directly, as below, it is a ToolError.
  EXPECT_EQ(run("duplicates", {report.string()})["error"], "Add some folders first.");
  Lines l;
  EXPECT_THROW(in::find_duplicates({report}, json::object(), l.log()), in::ToolError);
}

TEST_F(FolderToolsTest, AMoveToATakenPlaceTakesTheNextName) {
  fs::path a = file("m/a.txt", "A"), b = file("m/t/a.txt", "B");
  // The returned path is where the file really went, which callers need because it can differ from
  // the one they asked for. Numbering starts at (2).
  EXPECT_EQ(in::move_file(a, b), home / "m/t/a (2).txt");
  EXPECT_EQ(got(b), "B");
  EXPECT_EQ(got(home / "m/t/a (2).txt"), "A");
  EXPECT_FALSE(fs::exists(a));
}
