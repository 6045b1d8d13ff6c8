// Notes on marks, the notes box and its export, the comments list and the page tools, over small
// PDFs written here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "editing/notes.h"
#include "editing/stamps.h"
#include "fixtures.h"
#include "frame/bridge.h"
#include "frame/helpers.h"
#include "pdf/annotations.h"
#include "pdf/encode.h"

using fixtures::PageSpec;
using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

const std::string kLines = "Alpha alpha) Tj 0 -24 Td (Bravo bravo) Tj 0 -24 Td (Charlie charlie";

// A missing file gives a text that no expected content equals, so the comparison fails readably.
std::string read(const fs::path& p) { return vm::read_file(p).value_or("<missing>"); }

class NotesTest : public ::testing::Test {
 protected:
  TempHome home;
  Bridge bridge;

  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  json open_file(const fs::path& file) {
    json r = call("open_file", json::array({file.string()}));
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return r;
  }
  json open(const std::vector<PageSpec>& pages, const std::string& name = "doc.pdf") {
    auto file = home / name;
    fixtures::write_pdf(file, pages);
    return open_file(file);
  }
  json open_lines(int rotate = 0, const std::string& name = "doc.pdf", const std::string& annots = "") {
    return open({PageSpec{612, 792, rotate, kLines, annots}}, name);
  }
  // Reaches past the JSON calls to the open document, for the undo stack and for rendering.
  vm::pdf::PdfModel& model() { return bridge._need_doc(); }
  // Finds the first word with exactly this text; entries 0 to 3 are its rectangle and entry 4 the
  // text. If none matches, the test is marked as failed and a small dummy rectangle lets it run
  // on.
  json word(const std::string& text, int i = 0) {
    json words = call("page_layout", json::array({i}))["words"];
    for (const auto& w : words)
      if (w[4] == text) return json::array({w[0], w[1], w[2], w[3]});
    ADD_FAILURE() << "no word " << text;
    return json::array({0, 0, 1, 1});
  }
  // A highlight takes a list of rectangles, the other kinds a single one. The xref is read from
  // the last entry of the page's list, which relies on a new mark being added at the end.
  int mark(const std::string& kind, const std::string& on, const std::string& colour = "") {
    json geom = kind == "highlight" ? json{{"rects", json::array({word(on)})}} : json{{"rect", word(on)}};
    json style = colour.empty() ? json::object() : json{{"color", colour}};
    json r = call("annotate", json::array({0, kind, geom, style}));
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return call("page_layout", json::array({0}))["annots"].back()["xref"].get<int>();
  }
  int note(double x, double y, const std::string& text) {
    call("annotate", json::array({0, "note", {{"pt", {x, y}}, {"text", text}}}));
    return call("page_layout", json::array({0}))["annots"].back()["xref"].get<int>();
  }
  // A change that counts adds one undo step, so comparing this before and after shows whether a
  // call altered the document.
  size_t steps() { return model().undo_stack.size(); }
  std::string png_file(const std::string& name, int w, int h) {
    // Each colour byte is 0x40, a dark grey that the rendering check can tell from white paper.
    vm::pdf::Picture p{w, h, std::string(static_cast<size_t>(w) * h * 3, '\x40')};
    auto file = home / name;
    std::ofstream(file, std::ios::binary) << vm::pdf::encode_png(p);
    return file.string();
  }
};

// Builds the date as the export writes it: local time, no leading zero on the day, and English
// month names whatever the locale.
std::string today_label() {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return std::to_string(tm.tm_mday) + " " + months[tm.tm_mon] + " " + std::to_string(tm.tm_year + 1900);
}

}  // namespace

TEST_F(NotesTest, NoteStatusesAndRefusalsOnAMark) {
  open_lines();
  int hl = mark("highlight", "Bravo");
  int sticky = note(400, 400, "Call back");
  size_t before = steps();
  struct Case {
    int xref;
    json text;
    std::string status;
    size_t new_steps;
  };
  // The order matters, as each row starts from the note the one before left. "  Check this " is
  // stored trimmed, so the same words in the next row change nothing. null removes the note, and
  // "" on a mark without one does nothing. The steps add up to 1 + 0 + 1 + 1 + 0 = 3.
  const std::vector<Case> cases = {
      {hl, "  Check this ", "Note added. Point at the highlight to read it.", 1},
      {hl, "Check this", "Nothing changed.", 0},
      {hl, "Ask Sam", "Note changed.", 1},
      {hl, nullptr, "Note removed.", 1},
      {hl, "", "Nothing changed.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    size_t was = steps();
    json r = call("annot_note", json::array({0, c.xref, c.text}));
    EXPECT_EQ(r.value("status", ""), c.status) << r.dump();
    EXPECT_EQ(steps(), was + c.new_steps);
  }
  EXPECT_EQ(steps(), before + 3);
  size_t was = steps();
  // Refusals for the wrong kind of item, a page that isn't there and an unknown xref. The step
  // count after them shows that none touched the document.
  EXPECT_EQ(call("annot_note", json::array({0, sticky, "x"}))["error"],
            "Only highlights, underlines and strike-throughs have notes - use Edit text for this.");
  EXPECT_EQ(call("annot_colour", json::array({0, sticky, "#00ff00"}))["error"],
            "Only highlights, underlines and strike-throughs can change colour.");
  EXPECT_EQ(call("annot_note", json::array({3, hl, "x"}))["error"], "That page doesn't exist.");
  EXPECT_EQ(call("annot_note", json::array({0, 9999, "x"}))["error"], "That item is no longer on the page.");
  EXPECT_EQ(steps(), was);

  // A colour that can't be read is not refused: the mark turns the yellow 1, 0.85, 0.1, and this
  // counts as one undo step.
  EXPECT_EQ(call("annot_colour", json::array({0, hl, "not a colour"}))["status"], "Colour changed.");
  json listed = call("page_layout", json::array({0}))["annots"][0];
  EXPECT_EQ(listed["color"], vm::rgb_hex(std::vector<double>{1, 0.85, 0.1}));
  EXPECT_EQ(steps(), was + 1);
}

TEST_F(NotesTest, ColourNamesAndOneLine) {
  EXPECT_EQ(vm::editing::colour_name("#ffd700"), "yellow");
  EXPECT_EQ(vm::editing::colour_name("#000000"), "black");
  // The match is approximate: #1b2380 is not the exact navy, yet gets its name. No colour gives no
  // name.
  EXPECT_EQ(vm::editing::colour_name("#1b2380"), "navy");
  EXPECT_EQ(vm::editing::colour_name(""), "");
  EXPECT_EQ(vm::editing::one_line("  a \n\t b  c "), "a b c");
}

TEST_F(NotesTest, AnEmptyDocumentExportsItsHeadingAndOneLine) {
  open({PageSpec{}}, "Letter.pdf");
  json r = call("export_notes", json::array({"md"}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["saved"], (home / "Letter - notes.md").string());
  EXPECT_EQ(r["status"], "Exported your notes as Letter - notes.md.");
  EXPECT_EQ(read(home / "Letter - notes.md"), "# Notes: Letter.pdf\n\nExported from Velmorant on " + today_label() +
                                                   ".\n\n(No notes, highlights or bookmarks yet.)\n");
}

TEST_F(NotesTest, MarksAndNotesExportInReadingOrderAsMarkdownAndJson) {
  // A hidden highlight and an empty sticky note are left out.
  std::string hidden = "<< /Type /Annot /Subtype /Highlight /Rect [70 715 300 745] /F 2 /C [1 1 0]"
                       " /QuadPoints [70 745 300 745 70 715 300 715] /Contents (secret) >>";
  std::string empty = "<< /Type /Annot /Subtype /Text /Rect [400 100 420 120] /Contents () >>";
  // The file name of the export drops "_edited", while the heading inside keeps the document's
  // full name.
  open_lines(0, "Lease_edited.pdf", hidden + " " + empty);
  // Made from the bottom line upwards, so the order in the export can only come from where the
  // marks stand on the page.
  mark("underline", "Charlie");
  int b = mark("highlight", "Bravo", "#ffd700");
  mark("highlight", "Alpha", "#2563eb");
  note(400, 300, "Ring   the\nlandlord");
  call("annot_note", json::array({0, b, "Ask about\n the deposit"}));
  call("doc_notes", json::array({"Keys in the drawer."}));
  // Bookmarks are page indexes from 0 in no set order; the export sorts them and counts from 1, so
  // {2, 0} becomes 1, 3.
  call("doc_remember", json::array({{{"bookmarks", {2, 0}}}}));

  json r = call("export_notes", json::array({"md"}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // The underline is counted among the highlights: two highlights and one underline make 3, and
  // the sticky note brings the count to 4.
  EXPECT_EQ(r["status"], "Exported 3 highlights and 1 note as Lease - notes.md.");
  EXPECT_EQ(r["count"], 4);
  std::string md = read(home / "Lease - notes.md");
  EXPECT_EQ(md, "# Notes: Lease_edited.pdf\n\nExported from Velmorant on " + today_label() +
                    ".\n\n## My notes\n\nKeys in the drawer.\n\n## Bookmarked pages\n\n1, 3\n\n## Page 1\n\n"
                    "- Highlight (dark blue): \u201cAlpha\u201d\n"
                    "- Highlight (yellow): \u201cBravo\u201d\n  - Note: Ask about the deposit\n"
                    "- Underline (black): \u201cCharlie\u201d\n"
                    "- Note: Ring the landlord\n");

  // An export doesn't overwrite an earlier one but takes the next free name.
  json again = call("export_notes", json::array({"md"}));
  EXPECT_EQ(again["saved"], (home / "Lease - notes (2).md").string());

  json j = call("export_notes", json::array({"json"}));
  EXPECT_EQ(j["saved"], (home / "Lease - notes.json").string());
  std::string text = read(home / "Lease - notes.json");
  size_t at = 0;
  // Each search begins where the last key was found, so this checks the order of the keys in the
  // written text as well as their presence.
  for (const char* key : {"\"app\"", "\"document\"", "\"exported\"", "\"notes\"", "\"bookmarks\"", "\"pages\""}) {
    size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  json parsed = json::parse(text);
  EXPECT_FALSE(parsed.contains("exported_label"));
  EXPECT_EQ(parsed["bookmarks"], json::array({1, 3}));
  // The JSON keeps the line break inside the note, which the Markdown joined into one line.
  EXPECT_EQ(parsed["pages"][0]["items"][1], (json{{"kind", "highlight"}, {"text", "Bravo"},
                                                   {"note", "Ask about\n the deposit"}, {"colour", "yellow"}}));
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_EQ(text.back(), '\n');

  // A path given by the caller is used as it stands, without the "- notes" ending.
  json to = call("export_notes", json::array({"md", (home / "chosen.md").string()}));
  EXPECT_EQ(to["saved"], (home / "chosen.md").string());
}

// The word's rectangle goes from page_layout to annotate and must lead back to the same word in
// the comments list. On a turned page this fails if one of these calls forgets the rotation.
TEST_F(NotesTest, WordsUnderAHighlightOnATurnedPage) {
  for (int rotate : {90, 180, 270}) {
    SCOPED_TRACE(rotate);
    open_lines(rotate);
    int b = mark("highlight", "Bravo");
    json c = call("comments");
    ASSERT_EQ(c["count"], 1) << c.dump();
    EXPECT_EQ(c["pages"][0]["items"][0]["text"], "Bravo");
    EXPECT_EQ(c["pages"][0]["items"][0]["xref"], b);
    call("close_document");
  }
}

TEST_F(NotesTest, NotesBoxKeepsTextOnlyWithAMemoryKey) {
  open_lines();
  // null only reads the box, while text replaces what is there; text of spaces alone is kept as
  // empty. With the document closed there is nothing to keep the text under, so "x" is dropped and
  // remembers is false.
  EXPECT_EQ(call("doc_notes", json::array({nullptr})), (json{{"notes", ""}, {"remembers", true}}));
  EXPECT_EQ(call("doc_notes", json::array({"Pay by Friday"})), (json{{"notes", "Pay by Friday"}, {"remembers", true}}));
  EXPECT_EQ(call("doc_notes", json::array({nullptr}))["notes"], "Pay by Friday");
  EXPECT_EQ(call("doc_notes", json::array({"   "}))["notes"], "");
  call("close_document");
  EXPECT_EQ(call("doc_notes", json::array({"x"})), (json{{"notes", ""}, {"remembers", false}}));
}

TEST_F(NotesTest, CommentsListEveryItemInReadingOrderAndLeaveTheRestOut) {
  // PDF heights count from the bottom, so the highlight at 715 comes first. The box and the stamp
  // share a height and go left to right, and the link at 300 is last. Left out are the popup, the
  // square hidden by /F 2, the link to a page inside the document, and the form field.
  std::string annots =
      "<< /Type /Annot /Subtype /Highlight /Rect [300 715 400 745] /C [1 1 0] /T (Velmorant)"
      " /QuadPoints [300 745 400 745 300 715 400 715] /Contents ( mine ) >> "
      "<< /Type /Annot /Subtype /Square /Rect [72 600 100 620] /T (Dana) /Contents (box note) >> "
      "<< /Type /Annot /Subtype /Stamp /Rect [300 600 340 620] /Subj (Approved) >> "
      "<< /Type /Annot /Subtype /Popup /Rect [0 0 10 10] >> "
      "<< /Type /Annot /Subtype /Square /Rect [72 100 100 120] /F 2 >> "
      "<< /Type /Annot /Subtype /Link /Rect [72 300 200 320] /A << /S /URI /URI (https://example.org/a) >> >> "
      "<< /Type /Annot /Subtype /Link /Rect [72 200 200 220] /Dest [0 /Fit] >> "
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [300 300 400 320] >>";
  open({PageSpec{612, 792, 0, "Alpha alpha", annots}, PageSpec{}});
  json c = call("comments");
  ASSERT_EQ(c["count"], 4) << c.dump();
  // The second page has no items, so it gets no entry.
  ASSERT_EQ(c["pages"].size(), 1u);
  json items = c["pages"][0]["items"];
  std::vector<std::string> kinds;
  for (const auto& it : items) kinds.push_back(it["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"highlight", "box", "stamp", "link"}));
  // The program's own name as author is shown as blank; another person's name is kept.
  EXPECT_EQ(items[0]["author"], "");
  EXPECT_EQ(items[0]["note"], "mine");
  EXPECT_EQ(items[0]["color"], "#ffff00");
  EXPECT_EQ(items[1]["author"], "Dana");
  // The words of a box are its text, so its note stays empty. A highlight's contents are its note,
  // since its text is the words beneath it.
  EXPECT_EQ(items[1]["text"], "box note");
  EXPECT_EQ(items[1]["note"], "");
  EXPECT_EQ(items[3]["text"], "https://example.org/a");
  EXPECT_FALSE(items[3].contains("note"));

  size_t was = steps();
  int link = items[3]["xref"];
  // The third argument says that the xref is a link. Deleting it again gives an error and must not
  // add an undo step.
  json d = call("comment_delete", json::array({0, link, "link"}));
  EXPECT_EQ(d["status"], "Link deleted.");
  EXPECT_EQ(steps(), was + 1);
  EXPECT_EQ(call("comments")["count"], 3);
  EXPECT_EQ(call("comment_delete", json::array({0, link, "link"}))["error"], "That link is no longer on the page.");
  EXPECT_EQ(steps(), was + 1);
  EXPECT_EQ(call("comment_delete", json::array({0, items[1]["xref"], ""}))["status"], "Box deleted.");
  // One undo for the box and one for the link bring the count from 2 back to 4.
  call("undo");
  call("undo");
  EXPECT_EQ(call("comments")["count"], 4);

  json none = open({PageSpec{612, 792, 0, "", "<< /Type /Annot /Subtype /Popup /Rect [0 0 10 10] >>"}}, "plain.pdf");
  EXPECT_EQ(call("comments"), (json{{"pages", json::array()}, {"count", 0}}));
}

TEST_F(NotesTest, InsertedFilesBecomePagesAfterTheCurrentOneInOneStep) {
  open({PageSpec{595, 842, 0, "A4", ""}, PageSpec{595, 842, 0, "Last", ""}});
  // A three-page PDF, the middle page with a highlight and a text field.
  auto three = home / "three.pdf";
  fixtures::write_pdf(three, {PageSpec{612, 792, 0, "One", ""},
                              PageSpec{612, 792, 0, "Two",
                                       "<< /Type /Annot /Subtype /Highlight /Rect [70 715 140 745] /C [1 1 0]"
                                       " /QuadPoints [70 745 140 745 70 715 140 715] >> "
                                       "<< /Type /Annot /Subtype /Widget /FT /Tx /T (who) /V (Sam) /Rect [300 300 400 320] >>"},
                              PageSpec{612, 792, 0, "Three", ""}});
  std::string photo = png_file("photo.png", 400, 300);
  // Index 0 means after page 1. The files go in as listed, 3 pages and then 1, so the new pages
  // have indexes 1 to 4 and the old second page moves to 5.
  json r = call("insert_from_files", json::array({0, {three.string(), photo}}));
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["status"], "Added 4 pages from 2 files after page 1.");
  EXPECT_EQ(r["first"], 1);
  EXPECT_EQ(r["added"], 4);
  EXPECT_TRUE(r["changed"].is_null());
  ASSERT_EQ(r["pages"].size(), 6u);
  // The four pages from two files form a single step, so the one undo below takes them out
  // together.
  EXPECT_EQ(model().undo_stack.size(), 1u);
  // The landscape photo made A4 turned to landscape, the photo fitted and centred.
  json turned = r["pages"][4];
  EXPECT_NEAR(turned["w"].get<double>(), 842, 0.5);
  EXPECT_NEAR(turned["h"].get<double>(), 595, 0.5);
  vm::pdf::Picture p = model().render(4, 1.0);
  // Reads the red byte of a pixel; at scale 1.0 a pixel is one point. The cast is needed because
  // char may be signed, and white would then read as -1 and not 255.
  auto at = [&](int x, int y) { return static_cast<unsigned char>(p.rgb[(static_cast<size_t>(y) * p.width + x) * 3]); };
  // 595 high holds 793.3 wide: bands of 24.3 points at either side.
  EXPECT_EQ(at(10, 300), 255);
  EXPECT_EQ(at(40, 300), 0x40);
  EXPECT_EQ(at(p.width - 10, 300), 255);
  EXPECT_EQ(at(p.width - 40, 300), 0x40);
  // Index 2 is the page "Two". Its highlight and its filled-in field must come along with the
  // page; the field is listed under fields and not among the marks.
  json layout = call("page_layout", json::array({2}));
  EXPECT_EQ(layout["annots"].size(), 1u);
  EXPECT_EQ(layout["fields"].size(), 1u);
  EXPECT_EQ(layout["fields"][0]["value"], "Sam");
  call("undo");
  EXPECT_EQ(call("document_info")["pages"].size(), 2u);

  // A single file is named in the status instead of being counted. Index 1 is the last page, so
  // the photo goes at the end.
  json one = call("insert_from_files", json::array({1, {photo}}));
  EXPECT_EQ(one["status"], "Added 1 page from photo.png after page 2.");
}

TEST_F(NotesTest, InsertRefusalsChangeNothing) {
  open({PageSpec{}});
  std::string photo = png_file("photo.png", 40, 30);
  auto text = home / "notes.txt";
  std::ofstream(text) << "hello";
  auto locked = home / "locked.pdf";
  fixtures::write_pdf(locked, {PageSpec{}});
  // Writes an encrypted copy that can't be opened without its password. The check stops the test
  // if qpdf isn't there.
  ASSERT_EQ(std::system(("qpdf --encrypt pw pw 256 -- " + locked.string() + " " + (home / "locked2.pdf").string()).c_str()), 0);
  struct Case {
    json paths;
    std::string error;
  };
  // Good photos come before the bad file in two rows, so those rows show that nothing is inserted
  // when a later file fails. The empty sentence in the last row means any error text will do.
  const std::vector<Case> cases = {
      {json::array(), "Choose at least one file."},
      {{photo, photo, text.string()}, "notes.txt isn't a PDF or a picture."},
      {{photo, (home / "locked2.pdf").string()}, "locked2.pdf is password-protected - open it and remove the password first."},
      {{(home / "gone.png").string()}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.dump());
    json r = call("insert_from_files", json::array({0, c.paths}));
    ASSERT_TRUE(r.contains("error")) << r.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error);
    }
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    EXPECT_EQ(call("document_info")["pages"].size(), 1u);
    // A refused insert must not mark the document as changed either.
    EXPECT_FALSE(call("document_info")["dirty"]);
  }
  EXPECT_EQ(call("insert_from_files", json::array({5, {photo}}))["error"], "That page doesn't exist.");
}

TEST_F(NotesTest, PhonePhotosGoIn) {
  open({PageSpec{}});
  std::string png = png_file("photo.png", 64, 48);
  struct Case {
    std::string file, command;
  };
  // The samples are made from the PNG by outside encoders, and the check on the command stops the
  // test if one of them is missing.
  const std::vector<Case> cases = {
      {"photo.heic", "heif-enc -q 80 -o " + (home / "photo.heic").string() + " " + png + " >/dev/null 2>&1"},
      {"photo.webp", "cwebp -quiet " + png + " -o " + (home / "photo.webp").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(std::system(c.command.c_str()), 0);
    json r = call("insert_from_files", json::array({0, {(home / c.file).string()}}));
    // If there is no status the whole reply is compared instead, so the failure message shows the
    // error.
    EXPECT_EQ(r.value("status", r.dump()), "Added 1 page from " + c.file + " after page 1.");
  }
}

TEST_F(NotesTest, PagePicturesAreHeldToTheirResolutionsAndNeverReplaceAFile) {
  // 72 x 144 points is 1 x 2 inches, so the picture's width equals the resolution in use and its
  // height is twice that.
  open({PageSpec{72, 144, 0, "", ""}}, "Report_edited.pdf");
  struct Case {
    double dpi;
    int w, h;
    std::string name;
  };
  // 1000 is lowered to 600 and 10 is raised to 50, while 200 is used as asked. The names drop
  // "_edited" and count on, since each picture is kept beside the earlier ones.
  const std::vector<Case> cases = {
      {1000, 600, 1200, "Report_page1.png"},
      {10, 50, 100, "Report_page1 (2).png"},
      {200, 200, 400, "Report_page1 (3).png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    json r = call("page_picture", json::array({0, c.dpi}));
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["saved"], (home / c.name).string());
    EXPECT_EQ(r["status"], "Page 1 saved as " + c.name + ".");
    // The size is read from the saved PNG, so it shows the resolution really used and not one
    // merely reported.
    auto [w, h] = vm::editing::png_size(read(home / c.name));
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
  EXPECT_EQ(call("page_picture", json::array({1}))["error"], "That page doesn't exist.");
}
