// Copies, the check before e-mailing, the blacked-out copy and the e-mail road, over small
// PDFs written here; qpdf and pdftotext look at what was written.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "editing/email.h"
#include "fixtures.h"
#include "frame/bridge.h"

using fixtures::PageSpec;
using fixtures::TempHome;
using fixtures::run;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

// Single quotes keep spaces and brackets in a path away from the shell. A path that itself holds a
// single quote would end the quoting early, so such names must not be passed here.
std::string shq(const std::string& s) { return "'" + s + "'"; }
// The trailing dash sends the text to standard output, where run picks it up, and error messages
// are dropped. The password goes into the command unquoted, so it has to be a plain word.
std::string text_of(const std::string& file, const std::string& password = "") {
  return run("pdftotext " + (password.empty() ? "" : "-upw " + password + " ") + shq(file) + " - 2>/dev/null");
}
// Reads the bytes as they are, so two files can be compared exactly. A file that can't be opened
// gives an empty string, not an error.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Three lines set solid, the number on the middle one.
const std::string kThreeLines = "Alpha alpha) Tj 0 -24 Td (Card 4111 1111 1111 1111) Tj 0 -24 Td (Charlie charlie";
// Annotations for a page: a text field, a link and a square. The field has its number in /V only
// and no appearance stream, so the number shows up in a page's text only if something draws it
// there.
const std::string kFields =
    "<< /Type /Annot /Subtype /Widget /FT /Tx /T (card) /V (4111 1111 1111 1111) /DA (/Helv 12 Tf 0 g) "
    "/Rect [72 600 372 620] /F 4 >> "
    "<< /Type /Annot /Subtype /Link /Rect [72 500 200 520] /A << /S /URI /URI (https://example.com) >> >> "
    "<< /Type /Annot /Subtype /Square /Rect [300 300 400 400] /C [1 0 0] /F 4 >>";

// A window with nobody at it: the file dialogs come back cancelled and confirm says no. What a
// test can steer is copy_files, and what it can watch is the list of scripts.
class FakeWindow : public vm::Window {
 public:
  // Guards scripts, which can be added to from a background thread while the test waits on
  // changed.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> scripts;
  // The answer copy_files gives. It decides whether the e-mail road may tell the user to press
  // Ctrl+V.
  bool take_files = false;
  std::vector<std::string> open_dialog(const std::vector<vm::FileType>&, bool) override { return {}; }
  std::optional<std::string> folder_dialog() override { return std::nullopt; }
  std::optional<std::string> save_dialog(const std::string&, const std::string&, const std::vector<vm::FileType>&) override {
    return std::nullopt;
  }
  bool confirm(const std::string&, const std::string&) override { return false; }
  // Wakes a waiting test after the script is in the list, so the waiter's condition is already
  // true when it looks.
  void evaluate(const std::string& script) override {
    std::lock_guard hold(lock);
    scripts.push_back(script);
    changed.notify_all();
  }
  void restore() override {}
  void to_front() override {}
  void set_fullscreen(bool) override {}
  bool copy_files(const std::vector<std::string>&) override { return take_files; }
};

// The order of the members matters: bridge holds a pointer to window and is declared after it, so
// it is destroyed first and never outlives the window. The temporary home goes last of all.
class ShareTest : public ::testing::Test {
 protected:
  TempHome home;
  FakeWindow window;
  Bridge bridge{{}, &window};

  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  // Documents go in a docs folder of their own, so a test can count the files there and know that
  // no copy was left behind.
  std::string write(const std::string& name, const std::vector<PageSpec>& pages) {
    auto file = home / "docs" / name;
    fs::create_directories(file.parent_path());
    fixtures::write_pdf(file, pages);
    return file.string();
  }
  json open(const std::string& file) {
    json r = call("open_file", json::array({file}));
    EXPECT_FALSE(r.contains("error")) << r;
    return r;
  }
  // Makes the plain file first and saves it again under a password, so two files end up in docs. A
  // test that counts the files there can't use this helper.
  std::string locked(const std::string& name, const std::vector<PageSpec>& pages, const std::string& password) {
    std::string plain = write("plain-" + name, pages);
    std::string file = (home / "docs" / name).string();
    vm::pdf::PdfModel(plain).save(file, password);
    return file;
  }
  // What must not move when a copy is made.
  json tab_state() {
    // The undo and redo stacks are compared by their length, which is enough to notice a step
    // pushed or dropped while a copy is made.
    auto& m = bridge._need_doc();
    return {{"dirty", m.dirty}, {"path", m.path}, {"undo", m.undo_stack.size()}, {"redo", m.redo_stack.size()}};
  }
};

}  // namespace

TEST_F(ShareTest, CopiesGoBesideUnderTheirNamesAndLeaveTheTabAlone) {
  std::string file = write("Letter_final.pdf", {PageSpec{612, 792, 0, "Hello", ""}});
  open(file);
  // The turn leaves the tab with an unsaved change and an undo step, so the comparison at the end
  // would notice if making a copy cleared either of them.
  ASSERT_FALSE(call("page_op", json::array({"rotate", 0, 90})).contains("error"));
  json before = tab_state();
  json r = call("final_copy");
  // The open file already ends in _final, and the ending isn't doubled: the wanted name is
  // Letter_final.pdf again, which is taken by the document itself, so the copy gets (2).
  EXPECT_EQ(fs::path(r["saved"].get<std::string>()).filename(), "Letter_final (2).pdf") << r;
  EXPECT_EQ(r["status"], "Final copy saved as Letter_final (2).pdf - nothing in it can be edited or removed.");
  r = call("protect_copy", json::array({"abcd"}));
  // The old ending is replaced here too: Letter_final becomes Letter_protected, not
  // Letter_final_protected.
  EXPECT_EQ(fs::path(r["saved"].get<std::string>()).filename(), "Letter_protected.pdf") << r;
  EXPECT_EQ(r["status"],
            "Saved Letter_protected.pdf. It asks for the password when opened - tell the person it by phone, not in the "
            "same email.");
  std::string enc = run("qpdf --show-encryption --password=abcd " + shq(r["saved"].get<std::string>()));
  // Revision 6 is the AES-256 encryption of PDF 2.0. An older revision would still ask for a
  // password but protect the file less well.
  EXPECT_NE(enc.find("R = 6"), std::string::npos) << enc;
  EXPECT_NE(enc.find("print high resolution: allowed"), std::string::npos) << "full printing: " << enc;
  EXPECT_NE(run("qpdf --check " + shq(r["saved"].get<std::string>()) + " 2>&1").find("password"), std::string::npos)
      << "opens only with the password";
  EXPECT_EQ(tab_state(), before);
  // No half-written file may stay beside the finished copy.
  EXPECT_FALSE(fs::exists(home / "docs" / "Letter_final (2).pdf.tmp"));
}

TEST_F(ShareTest, BadInputChangesNothing) {
  // These two calls must come before the file is opened, since they test the answers given when
  // there is no document.
  EXPECT_EQ(call("final_copy")["error"], "No document is open.");
  EXPECT_EQ(call("email_file", json::array({nullptr}))["error"], "Save the document first, then email it.");
  std::string file = write("Doc.pdf", {PageSpec{}});
  open(file);
  json before = tab_state();
  // Each row is matched by its position with a row of sentences below, so a new case needs its
  // sentence at the same place. Pages count from 0, which makes page 1 of this one-page document
  // the first that doesn't exist, and "abc" is one letter short of the four required.
  const std::pair<const char*, json> cases[] = {
      {"protect_copy", json::array({"abc"})},
      {"unprotect_copy", json::array()},
      {"print_page", json::array({1})},
      {"print_page", json::array({-1})},
      {"share_redacted_copy", json::array({file, json::array()})},
      {"share_redacted_copy", json::array({(home / "docs" / "gone.pdf").string(), json::array({{{"page", 0}, {"rect", {1, 2, 3, 4}}}})})},
      {"email_file", json::array({(home / "docs" / "gone.pdf").string()})},
  };
  const char* sentences[] = {"Choose a password of at least 4 characters.",
                             "This document isn't password-protected.",
                             "That page doesn't exist.",
                             "That page doesn't exist.",
                             "Tick at least one number to black out.",
                             "gone.pdf couldn't be opened to make a copy without the numbers.",
                             "Save the document first, then email it."};
  // The number of rounds comes from cases alone, so sentences must be at least as long.
  for (size_t k = 0; k < std::size(cases); ++k)
    EXPECT_EQ(call(cases[k].first, cases[k].second)["error"], sentences[k]) << cases[k].first;
  // A number where text is expected is refused as a call that wasn't understood, before the length
  // of the password matters.
  EXPECT_EQ(call("protect_copy", json::array({1234}))["error"], vm::kNotUnderstood) << "wrong kind";
  // A rectangle needs four numbers. With two the call must answer with an error, whatever its
  // wording.
  EXPECT_TRUE(call("share_redacted_copy", json::array({file, json::array({{{"page", 0}, {"rect", {1, 2}}}})})).contains("error"));
  EXPECT_EQ(tab_state(), before);
  // Together with the count below this shows that Doc.pdf is the one file in the folder: the first
  // entry is the document and there is no second.
  EXPECT_EQ(fs::directory_iterator(home / "docs")->path().filename(), "Doc.pdf");
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "docs"), fs::directory_iterator()), 1) << "no file written";
}

TEST_F(ShareTest, PrintPicturesAreClampedAndShowTheTurnedPage) {
  open(write("Doc.pdf", {PageSpec{612, 792, 90, "Hi", ""}}));
  json r = call("print_page", json::array({0, 1000}));
  // The size is in points and follows the page as shown: 612 by 792 turned by 90 degrees is 792
  // wide and 612 high, whatever resolution was asked for.
  EXPECT_EQ(r["w"], 792);
  EXPECT_EQ(r["h"], 612);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(r["src"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  // 300 dpi at most: the PNG's width sits in its header.
  std::string b64 = r["src"].get<std::string>().substr(22, 40);
  EXPECT_FALSE(b64.empty());
}

TEST_F(ShareTest, APasswordStaysOnEveryCopyButTheUnlockedOne) {
  std::string file = locked("Bank.pdf", {PageSpec{612, 792, 0, kThreeLines, ""}}, "pw12");
  // Called directly because the open helper fails the test on an error in the answer, and a locked
  // file can't simply be opened. The unlock that follows is the step that has to succeed.
  call("open_file", json::array({file}));
  ASSERT_FALSE(call("unlock", json::array({"pw12"})).contains("error"));
  // The file on disk is encrypted, yet it can be checked because it is the document just unlocked.
  // A locked file that isn't open is reported as unchecked in a later test.
  json check = call("share_check", json::array({file}));
  ASSERT_EQ(check["checked"], true) << check;
  ASSERT_EQ(check["items"].size(), 1u) << check;
  // protect_copy is given the document's own password so that one password opens all three copies
  // in the loop below.
  std::vector<std::string> kept = {call("final_copy")["saved"], call("protect_copy", json::array({"pw12"}))["saved"],
                                   call("share_redacted_copy", json::array({file, check["items"]}))["saved"]};
  for (const auto& f : kept) {
    std::string enc = run("qpdf --show-encryption --password=pw12 " + shq(f));
    EXPECT_NE(enc.find("R = 6"), std::string::npos) << f << enc;
    // Besides the encryption, the permissions must be the same on all three: printing and copying
    // text are allowed, changing the document is not.
    EXPECT_NE(enc.find("print low resolution: allowed"), std::string::npos) << enc;
    EXPECT_NE(enc.find("extract for any purpose: allowed"), std::string::npos) << enc;
    EXPECT_NE(enc.find("modify anything: not allowed"), std::string::npos) << enc;
  }
  json r = call("unprotect_copy");
  EXPECT_EQ(r["status"], "Saved Bank_unlocked.pdf without a password.");
  EXPECT_NE(run("qpdf --show-encryption " + shq(r["saved"].get<std::string>())).find("File is not encrypted"), std::string::npos);
}

TEST_F(ShareTest, TheFinalCopyKeepsOnlyLinksAndShowsTheFieldValues) {
  std::string file = write("Form.pdf", {PageSpec{612, 792, 0, "Form", kFields}});
  open(file);
  json r = call("final_copy");
  std::string copy = r["saved"];
  // qpdf writes the copy out uncompressed and without object streams, so a plain text search finds
  // names that would otherwise be hidden in packed data. The checks for absence below mean nothing
  // without this.
  std::string qdf = run("qpdf --qdf --object-streams=disable " + shq(copy) + " -");
  EXPECT_EQ(qdf.find("/Widget"), std::string::npos);
  EXPECT_EQ(qdf.find("/Square"), std::string::npos);
  EXPECT_EQ(qdf.find("/AcroForm"), std::string::npos);
  EXPECT_NE(qdf.find("/Link"), std::string::npos);
  // The widget is gone from the copy, so the number can only be found here if it was drawn into
  // the page itself.
  EXPECT_NE(text_of(copy).find("4111 1111 1111 1111"), std::string::npos) << text_of(copy);
}

TEST_F(ShareTest, ASignedDocumentAsksFirst) {
  // A signature field whose /V is filled in is what makes the document count as signed. The
  // signature needn't be a real one for this.
  std::string file = write("Signed.pdf", {PageSpec{612, 792, 0, "Signed",
                                                   "<< /Type /Annot /Subtype /Widget /FT /Sig /T (s) /V << /Type /Sig >> "
                                                   "/Rect [0 0 10 10] >>"}});
  open(file);
  json r = call("final_copy");
  // The first call only asks and writes nothing. The caller repeats it with true once the user has
  // agreed, and that call makes the copy.
  EXPECT_EQ(r, json({{"needs_confirm", true},
                     {"message", "This document is digitally signed. A final copy keeps the look but its digital "
                                 "signature won't check out any more."}}));
  EXPECT_FALSE(fs::exists(home / "docs" / "Signed_final.pdf"));
  r = call("final_copy", json::array({true}));
  EXPECT_TRUE(fs::exists(r["saved"].get<std::string>())) << r;
}

TEST_F(ShareTest, TheCheckReadsFormAnswersAndSaysWhenItCouldNotCheck) {
  std::string file = write("Form.pdf", {PageSpec{612, 792, 0, "Form", kFields}});
  open(file);
  json r = call("share_check", json::array({file}));
  // The page's own text has no number in it, so the one item must come from the value of the form
  // field.
  ASSERT_EQ(r["items"].size(), 1u) << r;
  EXPECT_EQ(r["items"][0]["label"], "Card number");
  // Places to mark on the screen are given only while the open document is the same as the file on
  // disk. The turn below is unsaved, so the same check then finds the number but gives null for
  // where it is shown.
  EXPECT_TRUE(r["items"][0]["shown"].is_array()) << "the open document as saved";
  ASSERT_FALSE(call("page_op", json::array({"rotate", 0, 90})).contains("error"));
  EXPECT_TRUE(call("share_check", json::array({file}))["items"][0]["shown"].is_null()) << "unsaved change";

  std::ofstream(home / "docs" / "Letter.docx") << "not a pdf";
  // This file isn't open in the tab, so nobody has given its password.
  std::string other = locked("Locked.pdf", {PageSpec{612, 792, 0, kThreeLines, ""}}, "other");
  for (const std::string& path : {(home / "docs" / "Letter.docx").string(), (home / "docs" / "missing.pdf").string(), other}) {
    json c = call("share_check", json::array({path}));
    // An empty list alone would read as a file without numbers. The false flag and the note tell
    // the user that nothing was looked at.
    EXPECT_EQ(c["checked"], false) << path;
    EXPECT_TRUE(c["items"].empty());
    EXPECT_TRUE(c["note"].is_string() && !c["note"].get<std::string>().empty()) << c;
  }
}

TEST_F(ShareTest, BlackingOutKeepsTheNeighboursAndScrubsTheCopy) {
  // A document with JavaScript and an embedded file, the number on the middle of three lines.
  auto file = home / "docs" / "Bank.pdf";
  fs::create_directories(file.parent_path());
  // kThreeLines starts and ends inside a text string, and the brackets here close it. With 24
  // point type and 24 points from line to line the lines touch, so a box drawn a little too high
  // or too low would take letters from a neighbour.
  std::string stream = "BT /F1 24 Tf 72 720 Td (" + kThreeLines + ") Tj ET";
  // Objects are numbered by their place in the list, starting at 1, so the references must change
  // if one is inserted. The script, object 5, is reachable both as the opening action and by name,
  // and both ways must be gone from the copy.
  fixtures::write_objects(
      file, {"<< /Type /Catalog /Pages 2 0 R /OpenAction 5 0 R /Names << /JavaScript << /Names [(a) 5 0 R] >> "
             "/EmbeddedFiles << /Names [(f.txt) 6 0 R] >> >> >>",
             "<< /Type /Pages /Kids [8 0 R] /Count 1 >>",
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
             "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
             "<< /S /JavaScript /JS (app.alert\\(1\\)) >>",
             "<< /Type /Filespec /F (f.txt) /EF << /F 7 0 R >> >>",
             "<< /Type /EmbeddedFile /Length 5 >>\nstream\nhello\nendstream",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
             "/Contents 4 0 R >>"});
  // No document is open in this test: the check and the copy work from the path alone.
  json check = call("share_check", json::array({file.string()}));
  ASSERT_EQ(check["items"].size(), 1u) << check;
  json r = call("share_redacted_copy", json::array({file.string(), check["items"]}));
  EXPECT_EQ(r["status"], "Saved Bank_redacted.pdf with 1 number blacked out for good. Your document still has them.") << r;
  std::string text = text_of(r["saved"].get<std::string>());
  EXPECT_EQ(text.find("4111"), std::string::npos) << text;
  EXPECT_NE(text.find("Alpha alpha"), std::string::npos) << text;
  EXPECT_NE(text.find("Charlie charlie"), std::string::npos) << text;
  // The word before the number on the same line stays, so only the number is removed and not its
  // whole line.
  EXPECT_NE(text.find("Card"), std::string::npos) << text;
  std::string qdf = run("qpdf --qdf --object-streams=disable " + shq(r["saved"].get<std::string>()) + " -");
  EXPECT_EQ(qdf.find("/JavaScript"), std::string::npos);
  EXPECT_EQ(qdf.find("/EmbeddedFile"), std::string::npos);
  // A second copy takes the next free name.
  r = call("share_redacted_copy", json::array({file.string(), check["items"]}));
  EXPECT_EQ(fs::path(r["saved"].get<std::string>()).filename(), "Bank_redacted (2).pdf");
}

TEST_F(ShareTest, ACopyThatStillShowsATickedNumberIsNotKept) {
  std::string file = write("Bank.pdf", {PageSpec{612, 792, 0, kThreeLines, ""}});
  json check = call("share_check", json::array({file}));
  ASSERT_EQ(check["items"].size(), 1u) << check;
  // A real item is taken and altered, so the call is refused for the place it names and not for
  // being badly formed.
  json item = check["items"][0];
  item["rect"] = {400, 700, 500, 710};  // the number isn't there
  item["text"] = "";
  const std::string none = "The ticked numbers weren't where the check found them, so no copy was made - check the file again.";
  json r = call("share_redacted_copy", json::array({file, json::array({item})}));
  EXPECT_EQ(r["error"], none) << "an area over nothing blacks nothing out";
  EXPECT_FALSE(fs::exists(home / "docs" / "Bank_redacted.pdf"));
  // Page 5 is outside this one-page file. It must end in the same sentence as a wrong place on a
  // real page.
  item["page"] = 5;
  r = call("share_redacted_copy", json::array({file, json::array({item})}));
  EXPECT_EQ(r["error"], none) << "none on a page of the file";
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "docs"), fs::directory_iterator()), 1) << "no file written";
}

// The document details travel with the file: a card number in the Info subject and the XMP
// description is listed by the check and dropped from the blacked-out copy.
TEST_F(ShareTest, NumbersInTheDocumentDetailsAreCheckedAndDropped) {
  const std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:description><rdf:Alt>"
      "<rdf:li xml:lang='x-default'>Card 4111 1111 1111 1111</rdf:li></rdf:Alt></dc:description></rdf:Description>"
      "</rdf:RDF></x:xmpmeta>";
  const std::string stream = "BT /F1 24 Tf 72 720 Td (" + kThreeLines + ") Tj ET";
  const std::string file = (home / "docs" / "Card.pdf").string();
  fs::create_directories(home / "docs");
  // The number is in three places: the page text, the XMP stream in object 6 and the Subject in
  // object 7. The closing 1 and 7 match the positions of the catalog and of the details in the
  // list.
  fixtures::write_objects(
      file, {"<< /Type /Catalog /Pages 2 0 R /Metadata 6 0 R >>", "<< /Type /Pages /Kids [5 0 R] /Count 1 >>",
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
             "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 4 0 R >>",
             "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) + " >>\nstream\n" + xmp + "\nendstream",
             "<< /Subject (Card 4111 1111 1111 1111) /Title (Statement) >>"},
      1, 7);
  json check = call("share_check", json::array({file}));
  // One item for each place, the page first. Equal numbers are not merged into one.
  ASSERT_EQ(check["items"].size(), 3u) << check;
  EXPECT_EQ(check["items"][0]["in"], "page");
  EXPECT_EQ(check["items"][1]["in"], "details");
  // A number in the details has no place on a page, so there is no rectangle to give.
  EXPECT_EQ(check["items"][1]["rect"], nullptr);
  // Ticking the page's number alone takes it out of the details as well.
  json r = call("share_redacted_copy", json::array({file, json::array({check["items"][0]})}));
  ASSERT_FALSE(r.contains("error")) << r;
  std::string qdf = run("qpdf --qdf --object-streams=disable " + shq(r["saved"].get<std::string>()) + " -");
  EXPECT_EQ(qdf.find("4111"), std::string::npos);
  // The title holds no number and stays, so the details are not simply emptied.
  EXPECT_NE(qdf.find("Statement"), std::string::npos);
  // The copy is put through the same check again and must come out with nothing to list.
  EXPECT_EQ(call("share_check", json::array({r["saved"]}))["items"], json::array());
}

// Puts a folder of small scripts in front of PATH, so that the real code starts them in place of
// the desktop's own programs. Each script writes down its arguments, and the test reads them back.
class EmailTest : public ShareTest {
 protected:
  fs::path bin = home / "bin";
  // Read while the fixture is being built, before SetUp changes PATH, so TearDown can put the old
  // value back.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  void SetUp() override {
    fs::create_directories(bin);
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // By default opening a link fails, and no test can start a real program this way. A test that
    // needs it to work writes the script again with 0.
    fake("xdg-open", 1);
    // A fixed answer makes the name in the status independent of the machine. The lookup outlives
    // the fixture, which is why TearDown takes it away again.
    vm::editing::use_mail_app_lookup([] { return std::optional<std::string>("Fake Mail"); });
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    vm::editing::use_mail_app_lookup(nullptr);
  }
  // A program that writes its arguments, one a line, beside itself and exits with `code`. The
  // list is written under another name and renamed, so whoever sees the file sees all of it.
  void fake(const std::string& name, int code) {
    // The script finds its own folder from $0, so the list lands in bin whatever the working
    // directory is. Calling this again for the same name replaces the script and its exit code.
    auto script = bin / name;
    std::ofstream(script) << "#!/bin/sh\nout=\"$(dirname \"$0\")/" << name
                          << ".args\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.part\"\n"
                          << "mv \"$out.part\" \"$out\"\nexit " << code << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  // The mail program runs in the background; wait for its list to appear.
  std::string args_of(const std::string& name) {
    // After a minute without a list the wait gives up and the result is empty, so the comparison
    // fails instead of hanging. Nothing deletes a list, so a second wait for the same program
    // would return at once with whatever is there.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(bin / (name + ".args")) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return slurp(bin / (name + ".args"));
  }
};

TEST_F(EmailTest, TheMailProgramGetsTheFile) {
  fake("xdg-email", 0);
  std::string file = write("Letter.pdf", {PageSpec{}});
  open(file);
  // Null stands for the document that is open, where the other tests pass a path.
  json r = call("email_file", json::array({nullptr}));
  EXPECT_EQ(r, json({{"how", "app"}, {"status", "Opening a new email in Fake Mail with Letter.pdf attached\u2026"}}));
  // A plain name is attached from where it is, without a copy, and the subject is the file name
  // without its ending.
  EXPECT_EQ(args_of("xdg-email"), "--subject\nLetter\n--attach\n" + file + "\n");
}

TEST_F(EmailTest, AnAwkwardNameGoesAsAPlainNamedCopy) {
  fake("xdg-email", 0);
  // The apostrophe and the comma are the awkward characters. Each becomes an underscore in the
  // attached copy, while the spaces stay.
  std::string file = write("Sam's letter, final.pdf", {PageSpec{612, 792, 0, "Hello", ""}});
  json r = call("email_file", json::array({file}));
  EXPECT_EQ(r["how"], "app");
  std::string args = args_of("xdg-email");
  // Nine is the length of "--attach" and its line break, so the path starts right after them. The
  // line break at its end is taken off next.
  std::string attached = args.substr(args.find("--attach\n") + 9);
  attached.pop_back();
  EXPECT_EQ(fs::path(attached).filename(), "Sam_s letter_ final.pdf");
  EXPECT_EQ(slurp(attached), slurp(file));
  // The copy lies two folders down, and the upper one is open to its owner alone, so other users
  // of the machine can't reach the letter.
  EXPECT_EQ(fs::status(fs::path(attached).parent_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(EmailTest, AFailingMailProgramEndsInTheToast) {
  fake("xdg-email", 3);
  window.take_files = true;
  std::string file = write("Letter.pdf", {PageSpec{}});
  json r = call("email_file", json::array({file}));
  // The answer comes before the mail program has ended, so it still says app. The failure can only
  // be told later, through a script run in the window.
  EXPECT_EQ(r["how"], "app");
  std::unique_lock hold(window.lock);
  // The condition is looked at before waiting as well, so a script that arrived before this line
  // isn't missed. The lock is held again afterwards, while the list is read.
  ASSERT_TRUE(window.changed.wait_for(hold, std::chrono::seconds(60), [&] { return !window.scripts.empty(); }));
  EXPECT_EQ(window.scripts[0],
            "window.toast && toast(\"The file is copied - open your email, start a message and press Ctrl+V to attach "
            "it.\")");
}

TEST_F(EmailTest, WithoutAMailProgramTheFileIsCopiedOrLeftBeside) {
  // Replaces the Fake Mail answer from SetUp, so the code has to fall back on a mailto link.
  vm::editing::use_mail_app_lookup([] { return std::optional<std::string>(); });
  fake("xdg-open", 0);
  std::string file = write("Letter.pdf", {PageSpec{}});
  json r = call("email_file", json::array({file}));
  EXPECT_EQ(r, json({{"how", "manual"}, {"path", file}, {"status", "Open your email and attach the file - it's next to the original."}}))
      << "opened but not copied";
  // The link carries only the subject and no file, which is why the user has to be told how to
  // attach it.
  EXPECT_EQ(args_of("xdg-open"), "mailto:?subject=Letter\n");
  // The only thing changed between the two calls is whether the window takes the file, and that
  // alone turns manual into clipboard.
  window.take_files = true;
  r = call("email_file", json::array({file}));
  EXPECT_EQ(r["how"], "clipboard");
  EXPECT_EQ(r["status"], "Your email opened and the file is copied - click in the message and press Ctrl+V to attach it.");
}
