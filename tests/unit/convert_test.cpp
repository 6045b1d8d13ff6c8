/*
 * Checks how files of other kinds become PDF copies, mostly by passing a file built on the spot to
 * in::to_pdf and then reading the resulting PDF back through MuPDF or pdftotext. The ConvertTest
 * fixture gives a test its own home folder and cache, and steers the program finder towards a
 * shell script named soffice or towards nothing at all. That script decides whether LibreOffice
 * fails, hangs, is counted or does real work. Finder settings are shared by the whole process, so
 * they are saved when the fixture is built and restored at teardown. The real conversions need
 * soffice, pdftotext and heif-enc under /usr/bin. The last test goes through vm::Bridge, from
 * opening a file to saving its copy.
 */
#include "intake/convert.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "base/errors.h"
#include "fixtures.h"
#include "task_fixtures.h"
#include "frame/bridge.h"
#include "intake/lo_profile.h"
#include "intake/tools.h"
#include "intake/words_only.h"
#include "intake/xlsx.h"
#include "pdf/mupdf.h"

using fixtures::got;
using fixtures::put;
using fixtures::TempHome;
namespace fs = std::filesystem;
namespace in = vm::intake;

namespace {

// A ZIP package of the given parts, deflated.
void write_zip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& parts) {
  fs::create_directories(file.parent_path());
  int error = 0;
  // Truncating lets a test replace a file already at that path, as the chain test does with
  // w.docx.
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // A failed assertion leaves only this function; the test that called it carries on.
  ASSERT_NE(z, nullptr);
  std::vector<std::string> keep;
  // libzip keeps pointers to these bytes and doesn't copy them. Without the reserve, a growing
  // vector would move its strings, and short ones store their text inside the moved object, so
  // earlier sources would point at freed memory.
  keep.reserve(parts.size());
  for (const auto& [name, bytes] : parts) {
    keep.push_back(bytes);
    zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  // The parts are read and compressed here, not when they are added, so the buffers must live
  // until this call returns.
  ASSERT_EQ(zip_close(z), 0);
}

std::string pdf_text(const fs::path& pdf) {
  // The final "-" sends the text to standard output. The layout option keeps words of one line
  // together, so callers can search for whole phrases.
  auto r = vm::run_program({{"/usr/bin/pdftotext", "-layout", pdf.string(), "-"}, 60, {}, {}});
  return r.out;
}

// Counts by opening the file with MuPDF, so a PDF that can't be opened doesn't pass as a finished
// copy.
int pages_of(const fs::path& pdf) {
  using namespace vm::pdf;
  std::string p = pdf.string();
  Handle<fz_document, fz_drop_document> d(guarded<fz_document*>([&](fz_context* c) { return fz_open_document(c, p.c_str()); }));
  return guarded<int>([&](fz_context* c) { return fz_count_pages(c, d.get()); });
}

// Pages are numbered from 0 and the box is in points. The page handle is declared after the
// document's, so it is dropped first.
fz_rect page_box(const fs::path& pdf, int i) {
  using namespace vm::pdf;
  std::string p = pdf.string();
  Handle<fz_document, fz_drop_document> d(guarded<fz_document*>([&](fz_context* c) { return fz_open_document(c, p.c_str()); }));
  Handle<fz_page, fz_drop_page> page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, d.get(), i); }));
  return guarded<fz_rect>([&](fz_context* c) { return fz_bound_page(c, page.get()); });
}

// The box around every letter of a page.
fz_rect text_box(const fs::path& pdf, int i) {
  using namespace vm::pdf;
  std::string p = pdf.string();
  Handle<fz_document, fz_drop_document> d(guarded<fz_document*>([&](fz_context* c) { return fz_open_document(c, p.c_str()); }));
  TextPage t(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page_number(c, d.get(), i, nullptr); }));
  // Starting from MuPDF's empty rectangle means that only letters set the bounds; starting from a
  // zero rectangle would pull the top-left corner into the result. A page without letters gives
  // the empty rectangle back.
  fz_rect box = fz_empty_rect;
  // Walks blocks, lines and characters. Spaces are skipped, since one at the end of a line would
  // widen the box with nothing visible in it.
  for (fz_stext_block* b = t.get()->first_block; b; b = b->next)
    if (b->type == FZ_STEXT_BLOCK_TEXT)
      for (fz_stext_line* l = b->u.t.first_line; l; l = l->next)
        for (fz_stext_char* ch = l->first_char; ch; ch = ch->next)
          if (ch->c != ' ') box = fz_union_rect(box, fz_rect_from_quad(ch->quad));
  return box;
}

// A picture's first pixel as the copy shows it.
std::vector<int> first_pixel(const fs::path& pdf) {
  using namespace vm::pdf;
  std::string p = pdf.string();
  Handle<fz_document, fz_drop_document> d(guarded<fz_document*>([&](fz_context* c) { return fz_open_document(c, p.c_str()); }));
  Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) {
    // Half size is enough to read one colour. With no alpha channel the page is drawn on white and
    // a pixel takes exactly three bytes.
    return fz_new_pixmap_from_page_number(c, d.get(), 0, fz_scale(0.5, 0.5), fz_device_rgb(c), 0);
  }));
  int w = fz_pixmap_width(ctx(), pix.get()), h = fz_pixmap_height(ctx(), pix.get());
  unsigned char* s = fz_pixmap_samples(ctx(), pix.get());
  int stride = fz_pixmap_stride(ctx(), pix.get());
  // The pixel read is the one in the middle of the page, clear of any edge. A square picture gives
  // a page of 842 by 842 points, drawn here as 421 by 421 pixels, so row 210 and column 210 are
  // taken. Rows are stepped by the stride.
  unsigned char* px = s + stride * (h / 2) + 3 * (w / 2);
  return {px[0], px[1], px[2]};
}

// Joins single-band planes into one picture. The caller says through the interpretation whether
// four bands mean RGB with alpha or CMYK.
vips::VImage bands(std::vector<vips::VImage> planes) { return vips::VImage::bandjoin(planes); }

std::string sha1(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha1(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    // Two digits per byte with the leading zero kept: byte 10 becomes "0a", not "a". The buffer
    // holds the two digits and the terminator.
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// Binds the w: prefix used in the document parts; a parser that follows namespaces needs it to
// recognise the elements.
const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// The body goes in as raw XML, so callers must escape their own text.
std::string docx_xml(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document ") + kW + "><w:body>" + body +
         "<w:sectPr/></w:body></w:document>";
}

// Paragraph properties have to stand before the first run, and the element is left out when there
// are none. The space attribute keeps blanks at either end of the text. Both arguments are raw
// XML.
std::string para(const std::string& text, const std::string& props = "") {
  return "<w:p>" + (props.empty() ? "" : "<w:pPr>" + props + "</w:pPr>") + "<w:r><w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r></w:p>";
}

// Shared ground for the conversion tests. A test first chooses what the finder sees, by hiding
// LibreOffice or installing a script, and then converts into the cache.
class ConvertTest : public ::testing::Test {
 protected:
  TempHome home;
  // Only a path at this point. The fixture doesn't create the folder, which leaves the converter
  // to make it with the mode the cache test checks.
  fs::path cache = home / "opened";
  fs::path bin = home / "bin";
  // Taken while the fixture is constructed, before a test can change the settings, so TearDown has
  // the original values to put back.
  in::Programs saved = in::programs();

  void SetUp() override { fs::create_directories(bin); }
  void TearDown() override { in::set_programs(saved); }

  // LibreOffice hidden from the finders.
  void hide_libreoffice() {
    // Both ways of finding the program are closed: the search path names a folder that is not
    // created, and the list of fixed places is emptied.
    in::Programs p;
    p.search_path = (home / "nothing").string();
    p.soffice_places = {};
    in::set_programs(p);
  }
  // A stand-in soffice on the finder's path, running `script` for every run but the start that
  // prepares a profile, which it ends at once without one.
  void fake_soffice(const std::string& script, int timeout = 180) {
    // Padding the arguments with a blank on both sides lets the pattern match the option as a
    // whole word, even when it comes first or last.
    install_soffice("case \" $* \" in *\" --terminate_after_init \"*) exit 0;; esac\n" + script, timeout);
  }
  void install_soffice(const std::string& script, int timeout = 180) {
    // The search path holds only this folder and the fixed places are emptied, so the finder meets
    // the script and not an installed LibreOffice. A script can still reach the real one by its
    // full path.
    put(bin / "soffice", "#!/bin/sh\n" + script + "\n");
    fs::permissions(bin / "soffice", fs::perms::owner_all);
    in::Programs p;
    p.search_path = bin.string();
    p.soffice_places = {};
    p.soffice_timeout = timeout;
    in::set_programs(p);
  }
  // The real LibreOffice behind a wrapper that counts its conversions.
  void counted_soffice() {
    // Adds a line only for runs that convert, so a start that prepares a profile isn't counted.
    // The note comes first because exec replaces the shell, which also gives LibreOffice the
    // script's process and exit code.
    install_soffice("case \" $* \" in *\" --convert-to \"*) echo run >> '" + (home / "runs").string() +
                    "';; esac\nexec /usr/bin/soffice \"$@\"");
  }
  // One line stands for one conversion. Before the first one the file doesn't exist, the loop ends
  // at once and the result is 0.
  int runs() {
    std::ifstream f(home / "runs");
    int n = 0;
    std::string line;
    while (std::getline(f, line)) ++n;
    return n;
  }
  // Returns the sentence a person would see. Any other exception passes through and fails the
  // test, and a conversion that succeeds gives a text that matches none of the expected sentences.
  std::string failure(const fs::path& src) {
    try {
      in::to_pdf(src, cache);
    } catch (const vm::UserError& e) {
      return e.what();
    }
    return "(no failure)";
  }
  // A file LibreOffice writes from `from` (a text, CSV or PDF file the test made).
  fs::path libreoffice_made(const fs::path& from, const std::string& target, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> conv = extra;
    conv.push_back("--convert-to");
    conv.push_back(target);
    auto run = in::soffice_convert("/usr/bin/soffice", conv, from, 120);
    // The target may name a filter after a colon: "docx:MS Word 2007 XML" gives "docx". For plain
    // "odt" the search finds nothing, and the cut keeps the whole word.
    std::string ext = target.substr(0, target.find(':'));
    fs::path made = run.dir->path() / (from.stem().string() + "." + ext);
    EXPECT_TRUE(fs::exists(made)) << run.result.err;
    // Copied out of the run's own folder, so the returned path doesn't depend on how long that run
    // object lives.
    fs::path out = home / "made" / made.filename();
    fs::create_directories(out.parent_path());
    fs::copy_file(made, out, fs::copy_options::overwrite_existing);
    return out;
  }
};

}  // namespace

TEST(ConvertSets, EveryOpenableKindHasItsLabel) {
  // The exact sizes make adding or dropping a kind a deliberate change that has to be repeated
  // here.
  EXPECT_EQ(in::OPENABLE.size(), 43u);
  EXPECT_EQ(in::OFFICE.size(), 21u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.doc", "Word document"}, {"REPORT.DOCX", "Word document"}, {"a.odt", "Word document"},
      {"a.rtf", "Word document"}, {"a.wpd", "Word document"},       {"a.xls", "spreadsheet"},
      {"a.ods", "spreadsheet"},   {"a.XLSX", "spreadsheet"},        {"a.csv", "spreadsheet"},
      {"a.tsv", "spreadsheet"},   {"a.ppt", "presentation"},        {"a.odp", "presentation"},
      {"a.ppsx", "presentation"}, {"a.png", "picture"},             {"a.HEIC", "picture"},
      {"a.tiff", "picture"},      {"a.epub", "e-book"},             {"a.mobi", "e-book"},
      {"a.xps", "e-book"},        {"a.cbz", "e-book"},              {"a.svg", "drawing"},
      {"a.md", "text file"},      {"a.log", "text file"},           {"a.txt", "text file"},
  };
  for (const auto& [file, label] : cases) {
    EXPECT_TRUE(in::can_open(file)) << file;
    EXPECT_EQ(in::kind_label(file), label) << file;
  }
  // Repeats the check for each known extension in capitals. The cast to unsigned char is needed
  // because toupper is undefined for negative values.
  for (const auto& ext : in::OPENABLE) {
    std::string upper = ext;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(in::can_open("x" + upper)) << ext;
  }
  // Only the last extension counts, so a.docx.bak is refused. PDF is absent from the set because
  // it needs no conversion.
  for (std::string file : {"a.pdf", "a.xyz", "noext", "a.docx.bak", "a.zip"}) EXPECT_FALSE(in::can_open(file)) << file;
}

TEST_F(ConvertTest, RoutesFollowTheKindAndWhetherLibreOfficeIsThere) {
  // The script has only to be found; routes_for lists what would be tried, and the script's
  // failure plays no part.
  fake_soffice("exit 1");
  // The order of the routes is the order of trying, with the words-only route after LibreOffice.
  const std::vector<std::pair<std::string, std::vector<std::string>>> found = {
      {"a.docx", {"libreoffice", "text"}}, {"a.doc", {"libreoffice"}}, {"a.csv", {"text"}},
      {"a.md", {"text"}},                  {"a.jpg", {"image"}},       {"a.svg", {"mupdf"}},
      {"a.xlsm", {"libreoffice", "text"}}, {"a.odp", {"libreoffice"}},
  };
  for (const auto& [file, routes] : found) EXPECT_EQ(in::routes_for(file), routes) << file;
  hide_libreoffice();
  // Without LibreOffice the older formats .doc and .rtf are left with no route, while .docx and
  // .pptx fall back to their words. A .csv file is the same in both tables.
  const std::vector<std::pair<std::string, std::vector<std::string>>> hidden = {
      {"a.docx", {"text"}}, {"a.doc", {}}, {"a.pptx", {"text"}}, {"a.rtf", {}}, {"a.csv", {"text"}},
  };
  for (const auto& [file, routes] : hidden) EXPECT_EQ(in::routes_for(file), routes) << file;
}

TEST_F(ConvertTest, TheKeyIsTheHashOfPathSizeTimeAndRoutes) {
  // Five bytes, which is the "|5|" in the text hashed below.
  put(home / "real" / "a.txt", "hello");
  // The key is asked for through the link and compared with one built from the real path, so a
  // file reached both ways shares one copy.
  fs::create_directory_symlink(home / "real", home / "link");
  struct stat st {};
  ::stat((home / "real" / "a.txt").c_str(), &st);
  // The time is counted in whole nanoseconds: 2 seconds and 5 nanoseconds become 2000000005.
  // Dropping the fraction would let two quick edits of equal size share a key.
  long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  std::string text = (fs::canonical(home / "real" / "a.txt")).string() + "|5|" + std::to_string(ns) + "|libreoffice,text";
  EXPECT_EQ(in::cache_key(home / "link" / "a.txt", {"libreoffice", "text"}), sha1(text).substr(0, 20));
  // The routes belong to the key so that a words-only copy isn't served once LibreOffice has
  // become available.
  EXPECT_NE(in::cache_key(home / "real" / "a.txt", {"text"}), in::cache_key(home / "real" / "a.txt", {"libreoffice", "text"}));
}

TEST_F(ConvertTest, TheChainPicksTheSentenceThePersonSees) {
  put(home / "a.doc", "not really a doc");
  put(home / "w.docx", "");
  write_zip(home / "w.docx", {{"word/document.xml", docx_xml(para("Words of the document"))}});
  hide_libreoffice();
  // With no route left, the sentence names the extension and how to get LibreOffice. An extension
  // outside the known set gets a different sentence below.
  EXPECT_EQ(failure(home / "a.doc"),
            "Opening .doc files needs Microsoft Word or the free LibreOffice add-on. On the home screen choose "
            "Convert to PDF to install LibreOffice.");
  put(home / "a.xyz", "x");
  EXPECT_EQ(failure(home / "a.xyz"), "a.xyz isn't a kind of file this app can open.");

  fake_soffice("exit 1");
  // A .doc file has only the LibreOffice route, so that route's failure is what the person reads.
  EXPECT_EQ(failure(home / "a.doc"), "LibreOffice couldn't convert a.doc.");
  // The words-only copy comes after LibreOffice fails.
  in::Converted c = in::to_pdf(home / "w.docx", cache);
  EXPECT_EQ(c.via, "text");
  EXPECT_TRUE(c.text_only);

  // An empty PDF from LibreOffice, a damaged package for the words: the last sentence is shown.
  fs::path empty = home / "empty.pdf";
  // A valid catalogue whose page tree holds no pages: a PDF that exists but has nothing to show.
  fixtures::write_objects(empty, {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
  // The loop remembers the value after --outdir and shifts until one argument, the source file, is
  // left. For e.doc the empty PDF is then put into that folder as e.pdf.
  fake_soffice("while [ $# -gt 1 ]; do [ \"$1\" = --outdir ] && out=$2; shift; done\n"
               "cp '" + empty.string() + "' \"$out/$(basename \"$1\" .doc).pdf\"");
  put(home / "broken.docx", "PK not a zip");
  EXPECT_EQ(failure(home / "broken.docx"), "broken.docx couldn't be read - it may be damaged.");
  put(home / "e.doc", "x");
  EXPECT_EQ(failure(home / "e.doc"), "e.doc came out empty.");
  // A copy in the making carries .part.pdf; after these failures none may remain in the cache.
  EXPECT_TRUE(fs::is_empty(cache) || std::none_of(fs::directory_iterator(cache), fs::directory_iterator(),
                                                  [](auto& e) { return e.path().string().ends_with(".part.pdf"); }));
}

TEST_F(ConvertTest, AStuckLibreOfficeIsStoppedWithEverythingItStarted) {
  fs::path pids = home / "pids";
  // Writes down the script's own process number and that of its background child, then waits far
  // beyond the limit of 4 given here.
  fake_soffice("echo $$ >> '" + pids.string() + "'\nsleep 600 &\necho $! >> '" + pids.string() + "'\nwait", 4);
  put(home / "slow.doc", "x");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(home / "slow.doc"), "LibreOffice took too long to open slow.doc.");
  // Left to itself the stand-in would last ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  std::ifstream f(pids);
  pid_t pid;
  int n = 0;
  // Both processes have to end. Stopping only the script would leave its sleeping child running.
  while (f >> pid) {
    ++n;
    EXPECT_TRUE(fixtures::ends(pid)) << pid;
  }
  // Guards the loop above: with an empty file it would check nothing and still pass.
  EXPECT_EQ(n, 2);
}

TEST_F(ConvertTest, StoppingEndsLibreOfficeAndTriesNoOtherRoute) {
  fs::path pids = home / "pids";
  // Keeps the default limit of 180, so an end within 50 seconds must come from the stop and not
  // from the time limit.
  fake_soffice("echo $$ >> '" + pids.string() + "'\nsleep 600 &\necho $! >> '" + pids.string() + "'\nwait");
  // A .docx has the words-only route after LibreOffice; being stopped must not start it.
  fs::path docx = home / "letter.docx";
  write_zip(docx, {{"word/document.xml", docx_xml(para("Dear reader"))}});
  // The stop comes once LibreOffice and what it started are running.
  auto started = [&] {
    // Inside this lambda the stream's name hides the namespace alias. Until the script has
    // written, the count is 0 and the conversion goes on; with the second line the answer becomes
    // true.
    std::ifstream in(pids);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n >= 2;
  };
  auto start = std::chrono::steady_clock::now();
  // Stopping has to come out as its own exception. Treated as an ordinary failure of LibreOffice,
  // it would lead on to the words-only route, which could convert this file.
  EXPECT_THROW(in::to_pdf(docx, cache, started), vm::ProgramStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  std::ifstream f(pids);
  pid_t pid;
  int n = 0;
  while (f >> pid) {
    ++n;
    EXPECT_TRUE(fixtures::ends(pid)) << pid;
  }
  EXPECT_EQ(n, 2);
  // Nothing is kept: opening again converts afresh.
  EXPECT_TRUE(!fs::exists(cache) || std::none_of(fs::directory_iterator(cache), fs::directory_iterator(),
                                                 [](auto& e) { return e.path().extension() == ".pdf"; }));
}

TEST_F(ConvertTest, ALockedDocumentIsNamedAsSuchWithoutTheWordsOnlyRoute) {
  // An encrypted Office Open XML file is an OLE compound file.
  put(home / "locked.docx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
  // LibreOffice is present and would be tried, so the zero runs below show that the lock is
  // recognised from the file before any start.
  counted_soffice();
  EXPECT_EQ(failure(home / "locked.docx"),
            "locked.docx is password-protected. Open it in LibreOffice, remove the password, save it and try again.");
  EXPECT_EQ(runs(), 0);
}

TEST_F(ConvertTest, RealLibreOfficeConvertsWhatItWrote) {
  put(home / "src" / "letter.txt", "Dear reader\nThe quarterly figures are attached.\n");
  put(home / "src" / "sums.csv", "Item,Amount\nPaper,12\nInk,30\n");
  fixtures::write_pdf(home / "src" / "slides.pdf", {{612, 792, 0, "Slide words here", ""}});
  // LibreOffice writes the samples itself, so the converter meets real packages. The PDF needs the
  // named import filter to load as slides; otherwise LibreOffice opens it as a drawing.
  const std::vector<std::tuple<fs::path, std::string>> made = {
      {libreoffice_made(home / "src" / "letter.txt", "docx:MS Word 2007 XML"), "quarterly figures"},
      {libreoffice_made(home / "src" / "letter.txt", "odt"), "quarterly figures"},
      {libreoffice_made(home / "src" / "sums.csv", "xlsx:Calc MS Excel 2007 XML"), "Paper"},
      {libreoffice_made(home / "src" / "slides.pdf", "pptx:Impress MS PowerPoint 2007 XML",
                        {"--infilter=impress_pdf_import"}),
       "Slide words here"},
  };
  // Looking for the words shows that the content came through, which the mere presence of a PDF
  // would not.
  for (const auto& [file, words] : made) {
    in::Converted c = in::to_pdf(file, cache);
    EXPECT_EQ(c.via, "libreoffice") << file;
    EXPECT_FALSE(c.text_only);
    EXPECT_NE(pdf_text(c.pdf).find(words), std::string::npos) << file;
  }
}

TEST_F(ConvertTest, ARealLockedOdtGivesThePasswordSentence) {
  // The test's own profile holds a macro that saves a document with a password.
  fs::path profile = home / "lo-profile";
  fs::path locked = home / "locked.odt";
  // The first start only lays out the profile. The macro needs the Standard library's folder to be
  // there, which the next assertion makes sure of.
  vm::run_program({{"/usr/bin/soffice", "-env:UserInstallation=file://" + profile.string(), "--headless",
                   "--terminate_after_init"}, 120, {}, {}});
  ASSERT_TRUE(fs::exists(profile / "user" / "basic" / "Standard" / "script.xlb"));
  // The file and module names must match the macro address used below. The Basic source sits
  // inside XML, so its quotes are written as entities. In Basic, args(1) gives the highest index,
  // so the array has the two entries 0 and 1.
  put(profile / "user" / "basic" / "Standard" / "Module1.xba",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE script:module PUBLIC \"-//OpenOffice.org//DTD "
        "OfficeDocument 1.0//EN\" \"module.dtd\">\n<script:module xmlns:script=\"http://openoffice.org/2000/script\" "
        "script:name=\"Module1\" script:language=\"StarBasic\">\nSub Main\n"
        "  Dim hidden(0) As New com.sun.star.beans.PropertyValue\n  hidden(0).Name = &quot;Hidden&quot;\n"
        "  hidden(0).Value = True\n"
        "  doc = StarDesktop.loadComponentFromURL(&quot;private:factory/swriter&quot;, &quot;_blank&quot;, 0, hidden())\n"
        "  doc.Text.setString(&quot;Secret words&quot;)\n"
        "  Dim args(1) As New com.sun.star.beans.PropertyValue\n  args(0).Name = &quot;FilterName&quot;\n"
        "  args(0).Value = &quot;writer8&quot;\n  args(1).Name = &quot;Password&quot;\n  args(1).Value = &quot;pw&quot;\n"
        "  doc.storeToURL(&quot;file://" + locked.string() + "&quot;, args())\n  doc.close(True)\nEnd Sub\n</script:module>\n");
  // Must name the same profile as the first start, or the macro wouldn't be found. The address
  // reads as library, module and procedure.
  vm::run_program({{"/usr/bin/soffice", "-env:UserInstallation=file://" + profile.string(), "--headless",
                   "macro:///Standard.Module1.Main"}, 120, {}, {}});
  ASSERT_TRUE(fs::exists(locked));
  counted_soffice();
  EXPECT_EQ(failure(locked),
            "locked.odt is password-protected. Open it in LibreOffice, remove the password, save it and try again.");
  // Here too the password is noticed without a conversion being started.
  EXPECT_EQ(runs(), 0);
}

TEST_F(ConvertTest, TheCacheServesAnUnchangedFileAndMakesAChangedOneAgain) {
  put(home / "src" / "note.txt", "Cached words\n");
  fs::path docx = libreoffice_made(home / "src" / "note.txt", "docx:MS Word 2007 XML");
  counted_soffice();
  in::Converted first = in::to_pdf(docx, cache);
  in::Converted second = in::to_pdf(docx, cache);
  // Two opens and one run: the second answer came from the cache, and the checks below expect it
  // to report the same route and kind as a fresh conversion.
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(first.pdf, second.pdf);
  EXPECT_EQ(second.via, "libreoffice");
  EXPECT_EQ(second.kind, "Word document");

  // Owner-only folder and files, nothing but finished pairs.
  struct stat st {};
  ::stat(cache.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(cache)) {
    ::stat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    std::string n = e.path().filename().string();
    EXPECT_TRUE(n.size() == 24 || n.size() == 25) << n;  // <20 hex>.pdf / .json
  }

  // A copy that no longer opens is made again.
  put(first.pdf, got(first.pdf).substr(0, 100));
  // The key hasn't changed, but the copy was cut to 100 bytes. A matching name alone must not be
  // enough to serve it.
  in::Converted remade = in::to_pdf(docx, cache);
  EXPECT_EQ(runs(), 2);
  EXPECT_GT(pages_of(remade.pdf), 0);

  // A new modification time is a new key.
  fs::last_write_time(docx, fs::last_write_time(docx) + std::chrono::seconds(5));
  // The contents are the same and only the time moved by 5 seconds, yet the file is converted
  // again, since the key doesn't look at the contents.
  in::Converted touched = in::to_pdf(docx, cache);
  EXPECT_EQ(runs(), 3);
  EXPECT_NE(touched.pdf, first.pdf);

  // Copies untouched for four days go at a later open.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(96);
  // Ages the files of both copies to 96 hours, the PDFs and what lies beside them.
  for (const auto& e : fs::directory_iterator(cache)) fs::last_write_time(e.path(), old);
  put(home / "src" / "other.md", "other");
  // Clearing out happens while another file is opened. Markdown takes the text route, so
  // LibreOffice has no part in it.
  in::to_pdf(home / "src" / "other.md", cache);
  EXPECT_FALSE(fs::exists(touched.pdf));
  EXPECT_FALSE(fs::exists(first.pdf));
}

TEST_F(ConvertTest, TwoOpensAtOnceConvertOnce) {
  put(home / "src" / "twice.txt", "Twice\n");
  fs::path docx = libreoffice_made(home / "src" / "twice.txt", "docx:MS Word 2007 XML");
  counted_soffice();
  // Sized before the threads start, so each writes to its own element and the vector itself
  // doesn't change while they run.
  std::vector<std::string> vias(2);
  std::thread a([&] { vias[0] = in::to_pdf(docx, cache).via; });
  std::thread b([&] { vias[1] = in::to_pdf(docx, cache).via; });
  a.join();
  b.join();
  EXPECT_EQ(vias, (std::vector<std::string>{"libreoffice", "libreoffice"}));
  // Both threads ask for the same key; the later one must take the finished copy rather than start
  // a second conversion.
  EXPECT_EQ(runs(), 1);
}

TEST_F(ConvertTest, TwoFilesConvertSideBySideEachInAProfileOfItsOwn) {
  put(home / "src" / "one.txt", "First file\n");
  put(home / "src" / "two.txt", "Second file\n");
  fs::path one = libreoffice_made(home / "src" / "one.txt", "docx:MS Word 2007 XML");
  fs::path two = libreoffice_made(home / "src" / "two.txt", "docx:MS Word 2007 XML");
  fs::path log = home / "log";
  // Each conversion notes its profile folder, whether the prepared copy is in it and its mode.
  install_soffice("dir=${1#-env:UserInstallation=file://}\n"
                  "case \" $* \" in *\" --convert-to \"*) ;; *) echo init >> '" + log.string() +
                  "'; exec /usr/bin/soffice \"$@\";; esac\n"
                  "ready=no; [ -f \"$dir/user/registrymodifications.xcu\" ] && ready=yes\n"
                  "echo \"start $dir $ready $(stat -c %a \"$dir\")\" >> '" + log.string() + "'\n"
                  "/usr/bin/soffice \"$@\"; code=$?\necho end >> '" + log.string() + "'\nexit $code");
  std::vector<std::string> vias(2);
  std::thread a([&] { vias[0] = in::to_pdf(one, cache).via; });
  std::thread b([&] { vias[1] = in::to_pdf(two, cache).via; });
  a.join();
  b.join();
  EXPECT_EQ(vias, (std::vector<std::string>{"libreoffice", "libreoffice"}));

  std::ifstream f(log);
  std::vector<std::string> order, profiles;
  std::string word;
  // Words are read one by one: "start" is followed by folder, readiness and mode, while "init" and
  // "end" stand alone. This works as long as the folder's path has no blanks.
  while (f >> word) {
    order.push_back(word);
    if (word != "start") continue;
    std::string dir, ready, mode;
    f >> dir >> ready >> mode;
    profiles.push_back(dir);
    EXPECT_EQ(ready, "yes") << dir;
    EXPECT_EQ(mode, "700") << dir;
    // By now both conversions are over, so their profile folders must be gone.
    EXPECT_FALSE(fs::exists(dir)) << "left behind: " << dir;
  }
  // One start prepares the profile; the two conversions then run at once.
  EXPECT_EQ(order, (std::vector<std::string>{"init", "start", "start", "end", "end"}));
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_NE(profiles[0], profiles[1]);
  auto prepared = in::prepared_profile(bin / "soffice");
  ASSERT_TRUE(prepared);
  // The working copies must lie outside the prepared profile's folder, so that removing one can't
  // touch what later conversions copy from.
  for (const auto& p : profiles) EXPECT_NE(fs::path(p).parent_path(), prepared->parent_path());
  struct stat st {};
  ASSERT_EQ(::stat(prepared->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConvertTest, PicturesBecomeUprightPagesOnTheLongSideOfA4) {
  vips::VImage::black(1, 1);  // starts the picture library
  fs::path wide = home / "wide.png";
  // Arithmetic in libvips gives floating-point pixels, so the result is cast back to 8 bits before
  // it is written.
  vips::VImage lit = (vips::VImage::black(4000, 1000) + 200).cast(VIPS_FORMAT_UCHAR);
  bands({lit, lit, lit}).write_to_file(wide.c_str());
  in::Converted c = in::to_pdf(wide, cache);
  EXPECT_EQ(c.via, "image");
  EXPECT_EQ(c.kind, "picture");
  fz_rect box = page_box(c.pdf, 0);
  // The long side is scaled to 842 points: 842 / 4000 = 0.2105, and 1000 * 0.2105 gives the height
  // of 210.5.
  EXPECT_NEAR(box.x1 - box.x0, 842, 0.01);
  EXPECT_NEAR(box.y1 - box.y0, 210.5, 0.01);

  // EXIF orientation 6: a wide picture stored on its side stands upright.
  fs::path turned = home / "turned.jpg";
  vips::VImage side = (vips::VImage::black(300, 100) + 128).cast(VIPS_FORMAT_UCHAR);
  // The copy gives the picture metadata of its own, which libvips wants before a field is set.
  side = bands({side, side, side}).copy();
  side.set("orientation", 6);
  side.write_to_file(turned.c_str());
  box = page_box(in::to_pdf(turned, cache).pdf, 0);
  // Stored 300 wide and 100 high, the picture must give a page taller than it is wide.
  EXPECT_GT(box.y1 - box.y0, box.x1 - box.x0);

  // Transparent parts lie on white; CMYK is drawn in its colours.
  fs::path clear = home / "clear.png";
  vips::VImage zero = vips::VImage::black(50, 50).cast(VIPS_FORMAT_UCHAR);
  // All four bands are zero, so the colour is black and the alpha fully transparent. Dropping the
  // alpha without laying the picture on white would show black.
  vips::VImage rgb = bands({zero, zero, zero, zero});
  rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).write_to_file(clear.c_str());
  EXPECT_EQ(first_pixel(in::to_pdf(clear, cache).pdf), (std::vector<int>{255, 255, 255}));
  fs::path cmyk = home / "cmyk.jpg";
  vips::VImage full = (zero + 255).cast(VIPS_FORMAT_UCHAR);
  // The planes stand in the order cyan, magenta, yellow, black.
  vips::VImage ink = bands({zero, full, full, zero});
  ink.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)).write_to_file(cmyk.c_str());
  std::vector<int> red = first_pixel(in::to_pdf(cmyk, cache).pdf);  // no cyan, full magenta and yellow
  // The limits are loose because the exact red depends on how the inks are turned into RGB.
  EXPECT_GT(red[0], 180);
  EXPECT_LT(red[1], 90);
  EXPECT_LT(red[2], 90);
}

TEST_F(ConvertTest, EveryFrameOfAnAnimationAndAHeicPhotoOpen) {
  vips::VImage::black(1, 1);
  fs::path gif = home / "moving.gif";
  std::vector<vips::VImage> frames;
  // Greys run from 0 to 220 in steps of 20, so each frame differs from the one before and all
  // values fit into 8 bits.
  for (int i = 0; i < 12; ++i) frames.push_back((vips::VImage::black(40, 30) + i * 20).cast(VIPS_FORMAT_UCHAR));
  // One picture across stacks the frames downwards into a strip 40 wide and 360 high.
  vips::VImage strip = vips::VImage::arrayjoin(frames, vips::VImage::option()->set("across", 1));
  strip = bands({strip, strip, strip}).copy();
  // Tells the writer where to cut the strip: 360 / 30 gives the 12 frames expected as pages.
  strip.set("page-height", 30);
  strip.write_to_file(gif.c_str());
  EXPECT_EQ(pages_of(in::to_pdf(gif, cache).pdf), 12);

  fs::path png = home / "photo.png", heic = home / "photo.heic";
  vips::VImage photo = (vips::VImage::black(64, 48) + 90).cast(VIPS_FORMAT_UCHAR);
  bands({photo, photo, photo}).write_to_file(png.c_str());
  auto made = vm::run_program({{"/usr/bin/heif-enc", "-o", heic.string(), png.string()}, 60, {}, {}});
  ASSERT_EQ(made.code, 0) << made.err;
  in::Converted c = in::to_pdf(heic, cache);
  EXPECT_EQ(c.via, "image");
  fz_rect box = page_box(c.pdf, 0);
  // The small photo of 64 by 48 is enlarged, so the long side is 842 points whatever the picture's
  // own size.
  EXPECT_NEAR(box.x1 - box.x0, 842, 0.01);

  // The name promises a picture but the contents don't hold one, so the route is chosen and then
  // fails with the sentence for damaged files.
  put(home / "fake.jpg", "this is words, not a picture");
  EXPECT_EQ(failure(home / "fake.jpg"), "fake.jpg couldn't be read - it may be damaged.");
}

namespace {

// Writes the lowest byte first: 42 in two bytes becomes 2A 00, and 8 in four bytes becomes 08 00
// 00 00.
void put_le(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An uncompressed little-endian TIFF of `pages` grey pages of 8 x 8 pixels, page i all of grey
// i % 256: each page's directory and its pixels, one after another.
std::string many_page_tiff(int pages) {
  // The header takes 8 bytes: "II" for little-endian, the number 42 that marks a TIFF, and the
  // offset of the first directory, which follows directly at 8.
  std::string s = "II";
  put_le(s, 42, 2);
  put_le(s, 8, 4);
  // A directory is a 2-byte count, 9 entries of 12 bytes and a 4-byte link, 114 in all; 8 x 8 grey
  // pixels take 64.
  const uint32_t dir_bytes = 2 + 9 * 12 + 4, pixel_bytes = 64;
  for (int i = 0; i < pages; ++i) {
    const uint32_t at = static_cast<uint32_t>(s.size());
    // The first directory starts at 8, its pixels at 122 and the next directory at 186. The last
    // page links to 0, which ends the chain.
    const uint32_t pixels_at = at + dir_bytes, next = i + 1 < pages ? pixels_at + pixel_bytes : 0;
    // An entry holds tag, type, count and value, in rising order of tags as TIFF requires. Type 3
    // is a 16-bit and type 4 a 32-bit number. A small 16-bit value can be written as four bytes
    // because its low bytes come first.
    const uint32_t tags[9][4] = {{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                                 {273, 4, 1, pixels_at}, {277, 3, 1, 1}, {278, 3, 1, 8}, {279, 4, 1, pixel_bytes}};
    put_le(s, 9, 2);
    for (const auto& t : tags) {
      put_le(s, t[0], 2);
      put_le(s, t[1], 2);
      put_le(s, t[2], 4);
      put_le(s, t[3], 4);
    }
    put_le(s, next, 4);
    s.append(pixel_bytes, static_cast<char>(i % 256));
  }
  return s;
}

}  // namespace

// A TIFF's pages are read in one pass along the file: before, each page was found again from
// the start of the file, and 3,000 pages never opened. Past the bound a person could wait
// for, it is refused before any page is read, and said so.
TEST_F(ConvertTest, AThreeThousandPageTiffOpensAndMorePagesThanTheBoundAreNamed) {
  // With the greys 0 to 4, a page that is skipped, repeated or out of order shows up in the list.
  put(home / "five.tif", many_page_tiff(5));
  std::vector<double> greys;
  in::each_image_frame(home / "five.tif", [&](vips::VImage frame) {
    EXPECT_EQ(frame.width(), 8);
    EXPECT_EQ(frame.bands(), 1) << "a grey page stays grey";
    // The average equals the page's grey exactly, as its pixels are all alike.
    greys.push_back(frame.avg());
  });
  EXPECT_EQ(greys, (std::vector<double>{0, 1, 2, 3, 4}));

  put(home / "long.tif", many_page_tiff(3000));
  in::Converted c = in::to_pdf(home / "long.tif", cache);
  EXPECT_EQ(c.via, "image");
  EXPECT_EQ(pages_of(c.pdf), 3000);

  // One page over the bound. The sentence below spells out 5,001 and 5,000, so changing the
  // constant means changing the text too.
  put(home / "longer.tif", many_page_tiff(vm::kMostPictureFrames + 1));
  EXPECT_EQ(failure(home / "longer.tif"), "That picture has 5,001 pages, more than can be opened at once (the most is 5,000).");
}

TEST_F(ConvertTest, EbooksDrawingsAndComicsOpenThroughMuPdf) {
  // The parts point to each other: the container names content.opf, its spine names item c1, and
  // the manifest leads from there to the chapter. A wrong name along the way would leave the book
  // without its words.
  write_zip(home / "book.epub",
            {{"mimetype", "application/epub+zip"},
             {"META-INF/container.xml",
              "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
              "<rootfiles><rootfile full-path=\"content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>"},
             {"content.opf",
              "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\">"
              "<metadata/><manifest><item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
              "<spine><itemref idref=\"c1\"/></spine></package>"},
             {"c1.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Epub words inside</p></body></html>"}});
  put(home / "tale.fb2",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\">"
        "<body><section><p>Fiction words inside</p></section></body></FictionBook>");
  // An uncompressed MOBI: a Palm database whose first record holds the PalmDOC and MOBI headers.
  {
    std::string html = "<html><body><p>Mobi words inside</p></body></html>";
    // Palm databases store numbers with the highest byte first, unlike the TIFF helper above.
    auto be16 = [](std::string& s, unsigned v) { s += static_cast<char>(v >> 8); s += static_cast<char>(v); };
    auto be32 = [&](std::string& s, unsigned v) { be16(s, v >> 16); be16(s, v & 0xFFFF); };
    std::string rec0;
    // The PalmDOC header is 16 bytes: compression 1 for none, the length of the text, one text
    // record and a record size of 4096. The remaining fields stay zero.
    be16(rec0, 1); be16(rec0, 0); be32(rec0, static_cast<unsigned>(html.size())); be16(rec0, 1); be16(rec0, 4096);
    be16(rec0, 0); be16(rec0, 0);
    std::string mobi(232, '\0');
    mobi.replace(0, 4, "MOBI");
    std::string head;
    // The header's length of 232 must match the string made above, and 65001 declares the text as
    // UTF-8.
    be32(head, 232); be32(head, 2); be32(head, 65001);
    mobi.replace(4, 12, head);
    rec0 += mobi;
    std::vector<std::string> recs = {rec0, html, std::string("\xe9\x8e\r\n", 4)};
    std::string db(78, '\0');
    db.replace(0, 8, "handmade");
    db.replace(60, 8, "BOOKMOBI");
    db[76] = 0;
    db[77] = static_cast<char>(recs.size());
    // Records begin after the 78-byte header, 8 bytes for each of the three entries and 2 bytes of
    // padding, at 104. The first record has 16 + 232 = 248 bytes, so the text starts at 352.
    unsigned off = 78 + 8 * static_cast<unsigned>(recs.size()) + 2;
    for (size_t i = 0; i < recs.size(); ++i) {
      be32(db, off);
      be32(db, static_cast<unsigned>(i * 2));
      off += static_cast<unsigned>(recs[i].size());
    }
    // The two bytes of padding already counted in the first offset; without them each offset would
    // point two bytes too far.
    db += std::string(2, '\0');
    for (const auto& r : recs) db += r;
    put(home / "pocket.mobi", db);
  }
  put(home / "shape.svg",
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"100\"><rect width=\"200\" height=\"100\" "
        "fill=\"red\"/><text x=\"10\" y=\"50\">Svg words inside</text></svg>");
  vips::VImage::black(1, 1);
  fs::path panel = home / "panel.png";
  (vips::VImage::black(30, 20) + 100).cast(VIPS_FORMAT_UCHAR).write_to_file(panel.c_str());
  // The same panel stored twice gives two pictures, and so two pages below.
  write_zip(home / "comic.cbz", {{"001.png", got(panel)}, {"002.png", got(panel)}});

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"book.epub", "Epub words inside"}, {"tale.fb2", "Fiction words inside"}, {"pocket.mobi", "Mobi words inside"},
      {"shape.svg", "Svg words inside"},
  };
  for (const auto& [file, words] : cases) {
    in::Converted c = in::to_pdf(home / file, cache);
    EXPECT_EQ(c.via, "mupdf") << file;
    EXPECT_NE(pdf_text(c.pdf).find(words), std::string::npos) << file << ": " << pdf_text(c.pdf);
  }
  EXPECT_EQ(pages_of(in::to_pdf(home / "comic.cbz", cache).pdf), 2);
}

TEST_F(ConvertTest, WordDocumentsKeepHeadingsListsTablesAndControls) {
  // Collects the cases that are easy to lose: a heading deeper than three levels, a style name
  // with a blank, a list known only by its style, tabs and breaks inside a run, a paragraph of
  // blanks, a cell with two paragraphs and text inside a content control.
  std::string body =
      para("Big title", "<w:pStyle w:val=\"Title\"/>") + para("Deep heading", "<w:pStyle w:val=\"Heading5\"/>") +
      para("Second level", "<w:pStyle w:val=\"heading 2\"/>") +
      para("Numbered item", "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>") +
      para("Bullet style", "<w:pStyle w:val=\"ListParagraph\"/>") +
      "<w:p><w:r><w:t>Before</w:t><w:tab/><w:t>tabbed</w:t><w:br/><w:t>after break &amp; &lt;more&gt;</w:t></w:r></w:p>" +
      "<w:p><w:r><w:t>   </w:t></w:r></w:p>" +
      "<w:tbl><w:tr><w:tc>" + para("Cell one") + para("continued") + "</w:tc><w:tc>" + para("Cell two") +
      "</w:tc></w:tr></w:tbl>" + "<w:sdt><w:sdtContent>" + para("Inside a control") + "</w:sdtContent></w:sdt>";
  write_zip(home / "w.docx", {{"word/document.xml", docx_xml(body)}});
  std::string html = in::words_body(home / "w.docx");
  // Heading5 ends at h3, the deepest level used here, and the two paragraphs of a cell are joined
  // by a blank. Escaped characters must stay escaped, as the result is HTML.
  for (std::string want : {"<h1>Big title</h1>", "<h3>Deep heading</h3>", "<h2>Second level</h2>",
                           "<p>\u2022 Numbered item</p>", "<p>\u2022 Bullet style</p>",
                           "<p>Before\ttabbed<br/>after break &amp; &lt;more&gt;</p>",
                           "<table><tr><td>Cell one continued</td><td>Cell two</td></tr></table>",
                           "<p>Inside a control</p>"})
    EXPECT_NE(html.find(want), std::string::npos) << want << "\n" << html;
  EXPECT_EQ(html.find("<p>   </p>"), std::string::npos);

  hide_libreoffice();
  // The package is sound but holds only a drawing, so the sentence speaks of missing words and not
  // of damage.
  write_zip(home / "pictures.docx", {{"word/document.xml", docx_xml("<w:p><w:r><w:drawing/></w:r></w:p>")}});
  EXPECT_EQ(failure(home / "pictures.docx"), "pictures.docx has no words that can be read without Office.");
  in::Converted c = in::to_pdf(home / "w.docx", cache);
  EXPECT_EQ(c.via, "text");
  EXPECT_TRUE(c.text_only);
  EXPECT_NE(pdf_text(c.pdf).find("Inside a control"), std::string::npos);
}

TEST_F(ConvertTest, SlidesComeInNumberOrderAndOdtGivesItsParagraphs) {
  // The text is split over two runs that must join without an extra blank, and the empty paragraph
  // after them must vanish.
  auto slide = [](const std::string& text) {
    return "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
           "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>"
           "<a:p><a:r><a:t>" + text + "</a:t></a:r><a:r><a:t> too</a:t></a:r></a:p><a:p/></p:txBody></p:sp>"
           "</p:spTree></p:cSld></p:sld>";
  };
  // Slide 10 is stored before slide 2, and comes first by spelling as well, so only comparing the
  // numbers gives the right order. The labels count positions, 1 and 2, not file numbers. Notes
  // are left out.
  write_zip(home / "deck.pptx", {{"ppt/slides/slide10.xml", slide("Tenth")},
                                 {"ppt/slides/slide2.xml", slide("Second")},
                                 {"ppt/notesSlides/notesSlide1.xml", slide("Notes")}});
  EXPECT_EQ(in::words_body(home / "deck.pptx"),
            "<p class=\"slide\">Slide 1</p><p>Second too</p><p class=\"slide\">Slide 2</p><p>Tenth too</p>");

  write_zip(home / "doc.odt",
            {{"content.xml",
              "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
              "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>"
              "<text:h text:outline-level=\"1\">Odt heading</text:h><text:p>Plain <text:span>spanned</text:span>"
              "</text:p><text:list><text:list-item><text:p>  Listed  </text:p></text:list-item></text:list>"
              "<text:p/></office:text></office:body></office:document-content>"}});
  // A level 1 heading becomes h2, the span's text joins its paragraph, blanks around the list item
  // are trimmed and the empty paragraph is dropped.
  EXPECT_EQ(in::words_body(home / "doc.odt"), "<h2>Odt heading</h2><p>Plain spanned</p><p>Listed</p>");
}

TEST_F(ConvertTest, WorkbooksGiveTheirSheetsCutToSize) {
  std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                   "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  std::string big;
  // 2500 rows by 40 columns go beyond both bounds, 2000 and 30. A cell's value is its column
  // number from 0, so 29 is the last one that may appear.
  for (int r = 1; r <= 2500; ++r) {
    big += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 40; ++c) {
      // Columns after Z take two letters: 26 becomes AA and 39 becomes AN.
      std::string ref = c < 26 ? std::string(1, static_cast<char>('A' + c)) : "A" + std::string(1, static_cast<char>('A' + c - 26));
      big += "<c r=\"" + ref + std::to_string(r) + "\"><v>" + std::to_string(c) + "</v></c>";
    }
    big += "</row>";
  }
  // Row 1 leaves out B1, which must come back as an empty cell so that "inline" stays in the third
  // column. In row 2 the formula cell gives its stored result. Style 1 has a date format, so
  // 45292.5 reads as noon on 1 January 2024. The "d" in style 2's format is quoted text, so 0.25
  // stays a number.
  std::string small =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"inlineStr\"><is><t>inline</t></is></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"b\"><v>1</v></c><c r=\"B2\" t=\"e\"><v>#DIV/0!</v></c>"
      "<c r=\"C2\"><f>1+1</f><v>2</v></c><c r=\"D2\" s=\"1\"><v>45292.5</v></c><c r=\"E2\" s=\"2\"><v>0.25</v></c></row>";
  auto sheet = [&](const std::string& rows) { return "<worksheet " + ns + "><sheetData>" + rows + "</sheetData></worksheet>"; };
  // Sheets are found through the relationships, whose targets come both relative to the workbook
  // and from the package root. The one shared string is split into two runs that must be joined to
  // "Shared".
  write_zip(home / "book.xlsx",
            {{"xl/workbook.xml", "<workbook " + ns + "><sheets><sheet name=\"Small\" sheetId=\"1\" r:id=\"rId1\"/>"
                                 "<sheet name=\"Empty\" sheetId=\"2\" r:id=\"rId2\"/><sheet name=\"Big\" sheetId=\"3\" r:id=\"rId3\"/>"
                                 "</sheets></workbook>"},
             {"xl/_rels/workbook.xml.rels",
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
              "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
              "Target=\"worksheets/sheet2.xml\"/><Relationship Id=\"rId3\" Target=\"/xl/worksheets/sheet3.xml\"/></Relationships>"},
             {"xl/sharedStrings.xml", "<sst " + ns + "><si><r><t>Sh</t></r><r><t>ared</t></r></si></sst>"},
             {"xl/styles.xml", "<styleSheet " + ns + "><numFmts><numFmt numFmtId=\"164\" formatCode=\"0.00&quot;d&quot;\"/>"
                               "</numFmts><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"22\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>"},
             {"xl/worksheets/sheet1.xml", sheet(small)},
             {"xl/worksheets/sheet2.xml", sheet("<row r=\"1\"><c r=\"A1\"><v></v></c></row>")},
             {"xl/worksheets/sheet3.xml", sheet(big)}});
  in::Workbook wb = in::read_xlsx(home / "book.xlsx", in::MAX_ROWS, in::MAX_COLS);
  ASSERT_EQ(wb.sheets.size(), 3u);
  EXPECT_EQ(wb.sheets[0].rows[0], (std::vector<std::string>{"Shared", "", "inline"}));
  EXPECT_EQ(wb.sheets[0].rows[1], (std::vector<std::string>{"TRUE", "#DIV/0!", "2", "2024-01-01 12:00:00", "0.25"}));
  EXPECT_EQ(wb.sheets[2].rows.size(), 2000u);
  EXPECT_EQ(wb.sheets[2].rows[0].size(), 30u);
  EXPECT_TRUE(wb.more[2]);

  std::string html = in::words_body(home / "book.xlsx");
  EXPECT_NE(html.find("<h2>Small</h2>"), std::string::npos);
  // The sheet's only cell has an empty value, so neither the sheet nor its heading appears.
  EXPECT_EQ(html.find("<h2>Empty</h2>"), std::string::npos);
  EXPECT_NE(html.find("<td>\u2026 this sheet has more rows than this copy shows.</td>"), std::string::npos);
  EXPECT_EQ(html.find("<td>30</td>"), std::string::npos);

  // Has no shared strings and no styles, so the reader must manage without those parts and still
  // report that there are no words.
  write_zip(home / "blank.xlsx", {{"xl/workbook.xml", "<workbook " + ns + "><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
                                  {"xl/_rels/workbook.xml.rels",
                                   "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                   "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                                  {"xl/worksheets/sheet1.xml", sheet("")}});
  hide_libreoffice();
  EXPECT_EQ(failure(home / "blank.xlsx"), "blank.xlsx has no words that can be read without Office.");
}

TEST(WordsOnly, TextIsDecodedByItsMarkOrItsBytes) {
  // Lengths are given where the bytes contain zeros, which would otherwise end the string early.
  // Splitting the literal keeps the letter a from being read as part of the hex escape before it.
  // When the text was cut, an unfinished character at the end is dropped: C3 is the first of two
  // bytes, and 3D D8 is the first half of a surrogate pair.
  const std::vector<std::tuple<std::string, std::string, bool, std::string>> cases = {
      {"utf-16le mark", std::string("\xFF\xFE" "h\0\xE9\0", 6), false, "h\u00e9"},
      {"utf-16be mark", std::string("\xFE\xFF\0h\0\xE9", 6), false, "h\u00e9"},
      {"utf-8 mark", "\xEF\xBB\xBFh\xC3\xA9", false, "h\u00e9"},
      {"utf-8", "caf\xC3\xA9", false, "caf\u00e9"},
      {"windows-1252", "\x93quoted\x94 \x80", false, "\u201cquoted\u201d \u20ac"},
      {"0x81 falls to iso-8859-1", "a\x81z", false, "a\u0081z"},
      {"a cut inside \u00e9", "caf\xC3", true, "caf"},
      {"a cut utf-16 pair", std::string("\xFF\xFE" "a\0\x3D\xD8", 6), true, "a"},
  };
  for (const auto& [name, bytes, cut, want] : cases) EXPECT_EQ(vm::intake::decode_text(bytes, cut), want) << name;
}

TEST(WordsOnly, CsvSeparatorsAreSniffedAndRowsCut) {
  // The semicolon inside quotes belongs to the cell and must not split it. Further down, a doubled
  // quote within quotes stands for one, and lines without a separator give one cell each.
  EXPECT_EQ(in::csv_rows("a;b;c\n1;\"x;y\";3\n", false),
            (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"1", "x;y", "3"}}));
  EXPECT_EQ(in::csv_rows("a\tb\n1\t2\n", false), (std::vector<std::vector<std::string>>{{"a", "b"}, {"1", "2"}}));
  EXPECT_EQ(in::csv_rows("one\ntwo\n", true), (std::vector<std::vector<std::string>>{{"one"}, {"two"}}));
  EXPECT_EQ(in::csv_rows("\"say \"\"hi\"\"\",2\n", false), (std::vector<std::vector<std::string>>{{"say \"hi\"", "2"}}));
}

TEST_F(ConvertTest, TextAndCsvCopiesFitA4AndStopAt400Pages) {
  put(home / "empty.txt", "");
  in::Converted e = in::to_pdf(home / "empty.txt", cache);
  // An empty file still gives a page, as a PDF without pages would count as having come out empty.
  EXPECT_EQ(pages_of(e.pdf), 1);
  EXPECT_FALSE(e.text_only);

  std::string lines;
  for (int i = 0; i < 60000; ++i) lines += "Line number " + std::to_string(i) + " of a long log\n";
  put(home / "long.log", lines);
  in::Converted l = in::to_pdf(home / "long.log", cache);
  // 60,000 lines need far more room than that, so the copy stops at the bound instead of failing.
  EXPECT_EQ(pages_of(l.pdf), 400);
  fz_rect box = text_box(l.pdf, 3);
  // The margin is 54 points, with half a point of tolerance. On an A4 page 842 points high the
  // letters must end by 788.
  EXPECT_GE(box.x0, 54 - 0.5);
  EXPECT_GE(box.y0, 54 - 0.5);
  EXPECT_LE(box.y1, 842 - 54 + 0.5);

  std::string csv;
  for (int r = 0; r < 2500; ++r) {
    for (int c = 0; c < 40; ++c) csv += (c ? "," : "") + std::to_string(c);
    csv += "\n";
  }
  put(home / "rows.csv", csv);
  in::Converted s = in::to_pdf(home / "rows.csv", cache);
  EXPECT_EQ(s.kind, "spreadsheet");
  // The text route shows what there is in a .csv file, so its copy isn't marked text_only as that
  // of a .docx on the same route is.
  EXPECT_FALSE(s.text_only);
  EXPECT_GT(pages_of(s.pdf), 1);
  std::string html = in::words_body(home / "rows.csv");
  EXPECT_NE(html.find("<tr><td>\u2026 rows.csv has more rows than this copy shows.</td></tr></table>"), std::string::npos);
  // Column 29 directly before the end of the row shows that the cut falls after exactly 30 cells.
  EXPECT_NE(html.find("<td>29</td></tr>"), std::string::npos);
  EXPECT_EQ(html.find("<td>30</td>"), std::string::npos);
}

TEST_F(ConvertTest, APackagePartInflatingPastTheBoundIsDamaged) {
  fs::path zeros = home / "zeros";
  { std::ofstream(zeros) << ""; }
  // 300 << 20 is 314,572,800 bytes. Zeros deflate to very little, so the package is small and only
  // the inflated size gives it away.
  fs::resize_file(zeros, 300u << 20);  // sparse: quick to make, 300 MB of zeros when read
  int error = 0;
  zip_t* z = zip_open((home / "bomb.docx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // Start 0 and length -1 take the file to its end. It is read when the archive is closed, so it
  // can be removed only after that.
  zip_file_add(z, "word/document.xml", zip_source_file(z, zeros.c_str(), 0, -1), 0);
  ASSERT_EQ(zip_close(z), 0);
  fs::remove(zeros);
  hide_libreoffice();
  EXPECT_EQ(failure(home / "bomb.docx"), "bomb.docx couldn't be read - it may be damaged.");
}

namespace {

// A window that only records the script the program runs in the page.
class ScriptWindow : public vm::Window {
 public:
  std::vector<std::string> scripts;
  std::vector<std::string> open_dialog(const std::vector<vm::FileType>&, bool) override { return {}; }
  std::optional<std::string> folder_dialog() override { return std::nullopt; }
  std::optional<std::string> save_dialog(const std::string&, const std::string&, const std::vector<vm::FileType>&) override {
    return std::nullopt;
  }
  bool confirm(const std::string&, const std::string&) override { return false; }
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  void restore() override {}
  void to_front() override {}
  void set_fullscreen(bool) override {}
};

}  // namespace

TEST_F(ConvertTest, OpeningAWordFileGivesATabOfItsCopyAndSavesBesideIt) {
  hide_libreoffice();
  // Declared before the bridge, which holds a pointer to it, so the window is still there when the
  // bridge is destroyed.
  ScriptWindow window;
  vm::Bridge bridge({}, &window);
  write_zip(home / "docs" / "Letter.DOCX", {{"word/document.xml", docx_xml(para("Words of the letter"))}});
  std::string before = got(home / "docs" / "Letter.DOCX");
  vm::json opened = bridge.post("open_file", {(home / "docs" / "Letter.DOCX").string()});
  ASSERT_FALSE(opened.contains("error")) << opened;
  // The page learns from this entry that it shows a copy: the name and kind of the source, the
  // route taken and that only the words came through.
  EXPECT_EQ(opened["converted"], vm::json({{"from", "Letter.DOCX"}, {"kind", "Word document"}, {"via", "text"}, {"text_only", true}}));
  EXPECT_EQ(opened["name"], "Letter.DOCX");
  EXPECT_EQ(window.scripts, (std::vector<std::string>{"window.progress && window.progress(\"Opening Letter.DOCX\u2026\")"}));
  std::string tab = opened["tab"];
  vm::json details = bridge.tab_call(tab, "details", vm::json::array());
  EXPECT_NE(details.dump().find("A PDF copy of Letter.DOCX"), std::string::npos) << details;
  vm::json saved = bridge.tab_call(tab, "save", vm::json::array());
  // Saving writes a PDF beside the source under a new name. The comparison below makes sure that
  // the Word file keeps its bytes.
  EXPECT_EQ(saved["saved"], (home / "docs" / "Letter_edited.pdf").string());
  EXPECT_NE(pdf_text(home / "docs" / "Letter_edited.pdf").find("Words of the letter"), std::string::npos);
  EXPECT_EQ(got(home / "docs" / "Letter.DOCX"), before);

  // Failures open no tab.
  put(home / "docs" / "old.doc", "x");
  put(home / "docs" / "data.xyz", "x");
  // No LibreOffice and no other route for .doc: the converter's sentence reaches the page as an
  // error entry instead of an exception.
  EXPECT_EQ(bridge.post("open_file", {(home / "docs" / "old.doc").string()}),
            vm::json({{"error", "Opening .doc files needs Microsoft Word or the free LibreOffice add-on. On the home "
                                "screen choose Convert to PDF to install LibreOffice."}}));
  EXPECT_EQ(bridge.post("open_file", {(home / "docs" / "data.xyz").string()}),
            vm::json({{"error", "Velmorant can't open .xyz files. Drop it on the home screen to see what it can do with it."}}));
  // The one tab is the letter's, opened before the two failures.
  EXPECT_EQ(bridge.open_tabs().size(), 1u);
}
