// The PDF Editor's canvas tools through the controller with a scripted Prompter, on small
// fixture PDFs: what each press, drag and release leaves in the document, and what a cancelled
// question, a short drag or a refused answer leaves (nothing, not even an undo step).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "editor_script.h"
#include "fixtures.h"
#include "editing/signatures.h"
#include "editing/signing/engine.h"
#include "pdf/annotations.h"
#include "pdf/forms.h"
#include "pdf/links.h"
#include "standalone/editor_controller.h"
#include "standalone/model_ops.h"

using editor_script::Recorder;
using editor_script::Script;
using fixtures::PageSpec;
using fixtures::TempHome;
using vm::pdf::Point;
using vm::pdf::Rect;
using vm::standalone::EditorController;
namespace fs = std::filesystem;

namespace {

// Works the canvas tools with presses, moves and releases, then reads the result back from the
// document: annotations, links, form fields, page text and the number of undo steps. Places are
// mostly given in page points and turned into canvas pixels for the current page and zoom. Answers
// have to be queued before the press or release that asks for them, and a refused or cancelled
// action is checked by an unchanged step count. A second group of tests calls the dialogs' helper
// functions directly, with no controller.
struct Annot {
  std::string type;
  Rect rect;
};

class Tools : public ::testing::Test {
 protected:
  TempHome home;
  Script ask;
  Recorder view;
  // Must stay below ask and view, which have to exist before the controller receives them and
  // outlive it.
  EditorController ed{ask, view};

  void open(const std::vector<PageSpec>& pages) {
    ed.model.reset();  // each case starts afresh, no question about the last one's changes
    fixtures::write_pdf(home / "doc.pdf", pages);
    ASSERT_TRUE(ed.open_file((home / "doc.pdf").string())) << ask.last();
  }
  void open_text(const std::string& text = "Hello brave world") { open({{612, 792, 0, text, ""}}); }
  // A page-space point as the canvas shows it.
  Point c(double x, double y) {
    // A point is passed as a rectangle without size, so it goes through the same rotation and zoom
    // as a real one. The result holds for the present page and zoom only.
    auto r = ed.model->rect_to_canvas(ed.page_no, {x, y, x, y}, ed.zoom);
    return {r.x0, r.y0};
  }
  // Takes canvas pixels, so page points go through c() first.
  void drag(const std::string& tool, Point from, Point to) {
    ed.select_tool(tool);
    ed.press(from);
    // A stop halfway gives the tool more than one move, as a real pointer would.
    ed.drag_to({(from.x + to.x) / 2, (from.y + to.y) / 2});
    ed.drag_to(to);
    ed.release(to);
  }
  // Lists the current page's annotations in document order. Type and rectangle are copied out, so
  // the result stays valid when the page is let go or the document changes.
  std::vector<Annot> annots() {
    std::vector<Annot> out;
    pdf_page* page = vm::pdf::hold_page(*ed.model, ed.page_no);
    for (pdf_annot* a = vm::pdf::guarded<pdf_annot*>([&](fz_context* ctx) { return pdf_first_annot(ctx, page); }); a;
         a = vm::pdf::guarded<pdf_annot*>([&](fz_context* ctx) { return pdf_next_annot(ctx, a); }))
      out.push_back({vm::pdf::annot_type_name(a), vm::pdf::annot_rect(*ed.model, ed.page_no, a)});
    // Let go only after the loop, because MuPDF's annotation pointers belong to their page.
    ed.model->_held_page.reset();
    return out;
  }
  // Most checks for "nothing happened" rest on this count: an action that was cancelled must not
  // leave a step that Undo would spend on nothing.
  size_t steps() const { return ed.model->undo_stack.size(); }
  // Reads the first page whichever page is shown.
  std::string text() { return vm::standalone::page_text(*ed.model, 0); }
};

TEST_F(Tools, DragToolsLeaveTheirAnnotationOrNothing) {
  struct Case {
    std::string tool;
    Point from, to;  // page space
    std::string type; // empty: nothing added
  };
  // The first two cases differ in height alone: 1.2 by 1.2 points is too short to count, while 1.2
  // by 8 is accepted, so one side that is long enough will do.
  const std::vector<Case> cases = {
      {"rect", {300, 300}, {301.2, 301.2}, ""},  // under 3 canvas pixels both ways
      {"rect", {300, 300}, {301.2, 308}, "Square"},
      {"ellipse", {300, 300}, {360, 340}, "Circle"},
      {"line", {300, 300}, {360, 340}, "Line"},
      {"arrow", {300, 300}, {360, 340}, "Line"},
      {"underline", {140, 50}, {150, 70}, "Underline"},
      {"strikeout", {140, 50}, {150, 70}, "StrikeOut"},
  };
  for (const Case& k : cases) {
    // Names the case in a failure message, which would otherwise show just the loop's line.
    SCOPED_TRACE(k.tool + " " + k.type);
    open_text();
    drag(k.tool, c(k.from.x, k.from.y), c(k.to.x, k.to.y));
    auto list = annots();
    if (k.type.empty()) {
      EXPECT_TRUE(list.empty());
      EXPECT_EQ(steps(), 0u);
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].type, k.type);
    // One gesture makes one undo step, although it consisted of several moves.
    EXPECT_EQ(steps(), 1u);
    // Release has to clear the gesture, or its outline would stay on the canvas over the finished
    // annotation.
    EXPECT_FALSE(ed.drag);
    EXPECT_FALSE(ed.outline());
  }
}

TEST_F(Tools, OutlinesFollowTheToolsColoursAndDashes) {
  open_text();
  struct Case {
    std::string tool, shape, colour;
    bool dashed;
  };
  // Redact, crop, link and dsign have colours of their own. The others show #ff0000, the drawing
  // colour in force here, as this test chooses none.
  for (const Case& k : std::vector<Case>{{"redact", "rect", "#000", false},
                                         {"crop", "rect", "#0a0", true},
                                         {"link", "rect", "#36f", true},
                                         {"dsign", "rect", "#7c3aed", true},
                                         {"image", "rect", "#ff0000", true},
                                         {"rect", "rect", "#ff0000", false},
                                         {"arrow", "arrow", "#ff0000", false},
                                         {"pen", "stroke", "#ff0000", false}}) {
    SCOPED_TRACE(k.tool);
    ed.select_tool(k.tool);
    // Plain canvas pixels, since the outline is wanted in the same space.
    ed.press({10, 10});
    ed.drag_to({50, 60});
    auto o = ed.outline();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->shape, k.shape);
    EXPECT_EQ(o->colour, k.colour);
    EXPECT_EQ(o->dashed, k.dashed);
    // The outline's last point is where the pointer is now, so it follows the drag.
    EXPECT_EQ(o->points.back().x, 50);
    ed.drag.reset();  // no release: nothing is added
  }
}

TEST_F(Tools, HighlightCoversWholeWordsOrTheEmptyArea) {
  open_text();
  // From inside "Hello" to inside "brave": both words whole.
  drag("highlight", c(100, 60), c(150, 70));
  auto list = annots();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].type, "Highlight");
  // The drag began at x 100, inside the word, so an edge left of 75 shows that the highlight grew
  // back to the word's start.
  EXPECT_LT(list[0].rect.x0, 75);
  // Likewise at the other end: the drag stopped at 150 and the highlight reaches past 190.
  EXPECT_GT(list[0].rect.x1, 190);
  // Over nothing but paper: the rectangle dragged.
  drag("highlight", c(300, 400), c(350, 450));
  list = annots();
  ASSERT_EQ(list.size(), 2u);
  // (MuPDF grows a highlight's rectangle a little around its quad.)
  EXPECT_NEAR(list[1].rect.x0, 300, 15);
  EXPECT_NEAR(list[1].rect.x1, 350, 15);
  EXPECT_NEAR(list[1].rect.y1, 450, 5);
}

TEST_F(Tools, PenStrokeLandsUnderThePointerOnATurnedPageAndAClickIsNothing) {
  open({{612, 792, 90, "Turned", ""}});
  ed.select_tool("pen");
  ed.press({200, 200});
  // Press and release on one spot with no move between: a click, which must leave neither a dot
  // nor an undo step.
  ed.release({200, 200});
  EXPECT_TRUE(annots().empty());
  EXPECT_EQ(steps(), 0u);

  ed.press({200, 200});
  // Ten moves of 10 across and 5 down, the last one at (300, 250), where the button is released.
  for (int k = 1; k <= 10; ++k) ed.drag_to({200.0 + 10 * k, 200.0 + 5 * k});
  ed.release({300, 250});
  auto list = annots();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].type, "Ink");
  // The stored rectangle is in page space and this page is turned, so it is mapped back before it
  // is compared with the pointer's path.
  Rect shown = ed.model->rect_to_canvas(0, list[0].rect, ed.zoom);
  // The tolerance leaves room for the stroke's own width around the path.
  EXPECT_NEAR(shown.x0, 200, 6);
  EXPECT_NEAR(shown.x1, 300, 6);
  EXPECT_NEAR(shown.y0, 200, 6);
  EXPECT_NEAR(shown.y1, 250, 6);
}

// A signature dragged on a turned page stands upright as the page is shown, drawn or typed.
TEST_F(Tools, SignaturesOnATurnedPageReadAcrossTheDraggedBox) {
  using nlohmann::json;
  for (int turn : {90, 270}) {
    SCOPED_TRACE(turn);
    open({{612, 792, turn, "", ""}});
    // A level line, four times as wide as the strokes are high.
    json ink = {{"type", "ink"}, {"strokes", {{{0.1, 0.5}, {0.5, 0.45}, {0.9, 0.55}}}}, {"colour", "#000000"}};
    // Stored under the name the tool looks up, so that Yes in the next line has a signature to
    // use.
    vm::editing::save_signature(ink, "signature");
    ask.three.push_back(Script::Answer::Yes);
    ed.select_tool("signature");
    ed.press({100, 100});
    ed.drag_to({300, 150});
    // The release point differs from the last move and is the one that counts: the box runs from
    // (100, 100) to (400, 160), with its centre at (250, 130).
    ed.release({400, 160});
    auto list = annots();
    ASSERT_EQ(list.size(), 1u);
    Rect shown = ed.model->rect_to_canvas(0, list[0].rect, ed.zoom);
    // Had the ink turned with the page, it would be higher than wide here.
    EXPECT_GT(shown.width(), 4 * shown.height()) << "the line runs across the screen";
    EXPECT_NEAR((shown.x0 + shown.x1) / 2, 250, 3);
    EXPECT_NEAR((shown.y0 + shown.y1) / 2, 130, 3);
  }
  ask.three.clear();
}

TEST_F(Tools, LinksTakeOnlyWebAndMailAddresses) {
  struct Case {
    std::optional<std::string> answer;
    std::string uri;  // empty: no link
    bool refused;
  };
  for (const Case& k : std::vector<Case>{{std::nullopt, "", false},
                                         {"https://", "", false},
                                         {"", "", false},
                                         {"https://example.org", "https://example.org", false},
                                         {"someone@example.org", "mailto:someone@example.org", false},
                                         {"javascript:x", "", true}}) {
    SCOPED_TRACE(k.answer.value_or("(cancel)"));
    open_text();
    // Cleared in each round, so that last() can't report an error from the round before.
    ask.asked.clear();
    ask.texts.push_back(k.answer);
    drag("link", c(300, 300), c(400, 330));
    EXPECT_EQ(ask.initials.back(), "https://");
    auto links = vm::pdf::page_links(*ed.model, 0);
    if (k.uri.empty()) {
      EXPECT_TRUE(links.empty());
      EXPECT_EQ(steps(), 0u);
    } else {
      ASSERT_EQ(links.size(), 1u);
      EXPECT_EQ(links[0].uri, k.uri);
    }
    // Compares two truth values, so it fails both when a refusal shows no message and when an
    // accepted or cancelled link shows one.
    EXPECT_EQ(ask.last() == "error PDF Editor: A link can only go to a web address or an e-mail address.", k.refused)
        << ask.last();
  }
}

TEST_F(Tools, RedactAndCropAskFirst) {
  open({{612, 792, 0, "Secret", ""}});
  ask.yes.push_back(false);
  drag("redact", c(60, 40), c(200, 80));
  EXPECT_EQ(ask.last(), "yes_no Redact: Permanently remove everything in this area?\n(Undo is available until you save.)");
  // After No the words can still be read from the page.
  EXPECT_NE(text().find("Secret"), std::string::npos);
  EXPECT_EQ(steps(), 0u);
  ask.yes.push_back(true);
  drag("redact", c(60, 40), c(200, 80));
  // Checked through text extraction: a black box drawn over words that are still there would fail.
  EXPECT_EQ(text().find("Secret"), std::string::npos);
  EXPECT_EQ(steps(), 1u);

  ask.yes.push_back(true);
  int thumbs = view.thumbs;
  drag("crop", c(50, 50), c(350, 450));
  EXPECT_EQ(ask.last(), "yes_no Crop: Crop this page to the selected area?");
  // The drag runs from 50 to 350 across and 50 to 450 down, which leaves a page of 300 by 400
  // points.
  EXPECT_NEAR(ed.model->shape(0).shown_w(), 300, 1);
  EXPECT_NEAR(ed.model->shape(0).shown_h(), 400, 1);
  // The page has a new shape, so its thumbnail has to be made again.
  EXPECT_GT(view.thumbs, thumbs);
}

TEST_F(Tools, ImageTakesAFileAndAnUnreadableOneSaysWhy) {
  open_text();
  fs::path bad = home / "not.png";
  std::ofstream(bad) << "not a picture";
  // The file dialog comes after the drag. Cancelling it is the first case, and a file that is no
  // picture is the second.
  ask.opens.push_back(std::nullopt);
  drag("image", c(300, 300), c(400, 400));
  EXPECT_EQ(ask.last(), "open Choose an image");
  ask.opens.push_back(bad.string());
  drag("image", c(300, 300), c(400, 400));
  EXPECT_EQ(ask.last().rfind("error PDF Editor: ", 0), 0u) << ask.last();
  // Covers both attempts: neither the cancel nor the failed file left an undo step.
  EXPECT_EQ(steps(), 0u);
}

TEST_F(Tools, SelectFillsTheFieldUnderThePointer) {
  PageSpec form{612, 792, 0, "Form", ""};
  // Three widgets written as raw PDF objects: a check box, a text field and a choice list. Their
  // rectangles count upwards from the page's foot.
  form.extra_annots =
      "<< /Type /Annot /Subtype /Widget /FT /Btn /T (ok) /Rect [400 400 420 420] /F 4 /V /Off /AS /Off "
      "/MK << /CA (4) >> >> "
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [100 300 300 320] /F 4 /V (Old) >> "
      "<< /Type /Annot /Subtype /Widget /FT /Ch /Ff 131072 /T (title) /Rect [100 200 300 220] /F 4 "
      "/Opt [(MR) (MRS) (MS)] /V (MR) >>";
  open({form});
  // Finds a field by name in a copy, which leaves the edited document out of the reading. A name
  // that is not found gives a default FieldInfo.
  auto field = [&](const std::string& name) {
    auto now = ed.model->copy();  // read from the document as it stands
    for (const auto& f : vm::pdf::page_fields(*now, 0))
      if (f.name == name) return f;
    return vm::pdf::FieldInfo{};
  };
  ed.select_tool("select");
  // The box is centred at 410 from the foot, and the pointer counts from the top: 792 - 410 is
  // 382. The other two fields come out at 482 and 582 in the same way.
  ed.press(c(410, 382));
  ed.release(c(410, 382));
  // (This box has no appearance of its own "on" state to switch to: one step, whatever it shows.)
  EXPECT_EQ(steps(), 1u);
  // The field acts on the press, so no release is needed for the second step to appear.
  ed.press(c(410, 382));
  EXPECT_FALSE(field("ok").checked);
  EXPECT_EQ(steps(), 2u);

  // Cancel keeps the text, an empty answer clears it.
  ed.press(c(200, 482));
  EXPECT_EQ(ask.last(), "multiline name");
  EXPECT_EQ(ask.initials.back(), "Old");
  EXPECT_EQ(field("name").value, "Old");
  // No answer was queued, so the dialog counted as cancelled. An empty string, queued next, is a
  // real answer and clears the field.
  EXPECT_EQ(steps(), 2u);
  ask.lines.push_back("");
  ed.press(c(200, 482));
  EXPECT_EQ(field("name").value, "");

  ask.choices.push_back("MRS");
  ed.press(c(200, 582));
  // The list offers the field's own options and starts at its present value.
  EXPECT_EQ(ask.last(), "choice title: MR,MRS,MS at MR");
  EXPECT_EQ(field("title").value, "MRS");
}

TEST_F(Tools, NoteAndTextBoxAndTheRightButtonsMenu) {
  open_text();
  ed.select_tool("note");
  ed.press(c(400, 400));  // cancelled: nothing
  ask.lines.push_back("Call back");
  // The same spot as the cancelled press, so a note left by that one would show up in the count.
  ed.press(c(400, 400));
  ed.release(c(400, 400));
  ed.select_tool("text");
  ask.lines.push_back("");
  ed.press(c(100, 500));  // empty: nothing
  ask.lines.push_back("Typed");
  ed.press(c(100, 500));
  auto list = annots();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].type, "Text");
  EXPECT_EQ(list[1].type, "FreeText");
  // Four presses with a question, two steps: the cancelled note and the empty text box left none.
  EXPECT_EQ(steps(), 2u);

  // Reads the labels of the menu shown last. The entries below are chosen by index, so comparing
  // the labels first also fixes what each index means.
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& e : view.menu) out.push_back(e.label);
    return out;
  };
  // Two points in from the box's corner, so the pointer is over the annotation and not on its
  // edge.
  Point inside = c(list[1].rect.x0 + 2, list[1].rect.y0 + 2);
  ed.context(inside);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Delete FreeText", "Edit text…", "", "Undo"}));
  ask.lines.push_back("Changed");
  // Runs the edit entry, which takes the queued text and adds a single step.
  view.menu[1].run();
  EXPECT_EQ(steps(), 3u);
  // The menu is asked for again after the edit, so its Delete entry comes from the document as it
  // now stands.
  ed.context(inside);
  view.menu[0].run();
  EXPECT_EQ(annots().size(), 1u);

  // Over bare paper the menu offers text commands instead of those for an annotation.
  ed.context(c(300, 700));
  EXPECT_EQ(labels(), (std::vector<std::string>{"Paste text here…", "Fix word here…", "", "Undo"}));
  view.menu[3].run();
  // Undo takes back the deletion, so the text box is there again beside the note.
  EXPECT_EQ(annots().size(), 2u);
}

TEST_F(Tools, FixWordRetypesTheSpanAndSaysWhatItUsed) {
  open_text();
  ed.select_tool("whiteout");
  ed.press(c(300, 600));
  EXPECT_EQ(ed.status, "No text under the cursor - use 'Text box' to add new text.");
  // The first press fell on bare paper and set a status without opening a dialog, so this one
  // makes the first edit request.
  ed.press(c(150, 65));  // cancelled
  ASSERT_EQ(ask.edit_requests.size(), 1u);
  EXPECT_EQ(ask.edit_requests[0].title, "Replace text");
  // The pointer was on one word, yet the dialog gets the whole span.
  EXPECT_EQ(ask.edit_requests[0].text, "Hello brave world");
  // Alignment is not offered for a single span; the paragraph tool further down does offer it.
  EXPECT_FALSE(ask.edit_requests[0].align);
  EXPECT_NEAR(ask.edit_requests[0].size, 24, 0.01);
  EXPECT_EQ(steps(), 0u);
  ask.edits.push_back(Script::TextEditAnswer{"Hello bold world", 24, "Times", 0});
  ed.press(c(150, 65));
  EXPECT_EQ(ed.status, "Replaced using Times. Ctrl+Z to undo.");
  EXPECT_NE(text().find("Hello bold world"), std::string::npos) << text();
  EXPECT_EQ(steps(), 1u);
}

// A dialog that can't be made says so in its own box, the end of its details kept, and both
// text tools then change nothing.
TEST_F(Tools, ATextEditDialogThatCantOpenSaysWhyAndChangesNothing) {
  open_text();
  // The head has 26 characters and the details 1508, 1534 together. The message keeps the last
  // 1500, so the head and eight of the x's are cut and the closing words remain.
  const std::string head = "Gtk-CRITICAL at the start ", details = std::string(1490, 'x') + " font list ran out";
  for (const char* tool : {"whiteout", "block"}) {
    SCOPED_TRACE(tool);
    // The prompter throws this text when the dialog is asked for, and the controller has to catch
    // it and report it.
    ask.edit_failure = head + details;
    ed.select_tool(tool);
    ed.press(c(150, 65));
    EXPECT_EQ(ask.last(), "error Edit text: Could not open the editor dialog:\n\n" +
                              (head + details).substr((head + details).size() - 1500));
    EXPECT_EQ(steps(), 0u);
    EXPECT_NE(text().find("Hello brave world"), std::string::npos);
    // Shorter than the limit, so it is shown whole. The press also shows that the tool still works
    // after the first failure.
    ask.edit_failure = "no display for dialogs";
    ed.press(c(150, 65));
    EXPECT_EQ(ask.last(), "error Edit text: Could not open the editor dialog:\n\nno display for dialogs");
  }
  ask.edit_failure.reset();
}

// What the dialogs show, without a display: the size field's text, the window's first size on
// small screens, the typed signature's preview.
TEST(EditorDialogs, SizeFieldShowsWholeSizesWhole) {
  // A size that is whole but for a tiny rounding error is shown as whole, and real fractions keep
  // their digits without trailing zeros.
  const std::vector<std::pair<double, std::string>> cases = {
      {10, "10"}, {10.0000001, "10"}, {9.5, "9.5"}, {10.25, "10.25"}, {11.1, "11.1"}, {96, "96"}, {4, "4"}, {0.5, "0.5"}};
  for (const auto& [size, shown] : cases) EXPECT_EQ(vm::standalone::size_text(size), shown) << size;
  // What may be typed back.
  const std::vector<std::pair<std::string, std::optional<double>>> typed = {
      {"10.25", 10.25}, {" 12 ", 12}, {"9.5", 9.5}, {"abc", std::nullopt}, {"", std::nullopt}, {"10pt", std::nullopt},
      {"10,5", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}};
  // Spaces around the number are allowed, but text after it refuses the whole entry. "nan" and
  // "inf" matter because common number parsers accept them.
  for (const auto& [text, want] : typed) EXPECT_EQ(vm::standalone::parse_size(text), want) << text;
}

TEST(EditorDialogs, TheFirstWindowFitsTheWorkArea) {
  struct Case {
    int work_w, work_h;
    int w, h, min_w, min_h;
  };
  using vm::standalone::kFrameHeight;
  using vm::standalone::kFrameWidth;
  // The wanted size is 1200 by 800 with a minimum of 900 by 600. Width and height are cut
  // separately to the work area less the frame, and a minimum drops only when that space is
  // smaller still: at 1024 by 600 the minimum height drops and the minimum width stays 900.
  const std::vector<Case> cases = {
      {1920, 1080, 1200, 800, 900, 600},
      {1216 + kFrameWidth, 800 + kFrameHeight, 1200, 800, 900, 600},  // just holds it
      {1366, 768, 1200, 768 - kFrameHeight, 900, 600},
      {1366, 740, 1200, 740 - kFrameHeight, 900, 600},  // a panel along the bottom
      {1024, 600, 1024 - kFrameWidth, 600 - kFrameHeight, 900, 600 - kFrameHeight},
      {800, 480, 800 - kFrameWidth, 480 - kFrameHeight, 800 - kFrameWidth, 480 - kFrameHeight},
  };
  for (const Case& k : cases) {
    auto got = vm::standalone::first_window_size(k.work_w, k.work_h);
    EXPECT_EQ(got.width, k.w) << k.work_w << "x" << k.work_h;
    EXPECT_EQ(got.height, k.h) << k.work_w << "x" << k.work_h;
    EXPECT_EQ(got.min_width, k.min_w) << k.work_w << "x" << k.work_h;
    EXPECT_EQ(got.min_height, k.min_h) << k.work_w << "x" << k.work_h;
  }
}

TEST(EditorDialogs, TypedPreviewIsTheSignaturePictureOrALine) {
  // Gives this test a home folder of its own and a place for the broken font file.
  TempHome home;
  using vm::standalone::typed_preview;
  EXPECT_EQ(typed_preview("", "", "#1a237e").note, "Type your name above");
  // A name of spaces counts as no name and gets the hint, not a blank picture.
  EXPECT_EQ(typed_preview("   ", "", "#1a237e").note, "Type your name above");
  EXPECT_TRUE(typed_preview("   ", "", "#1a237e").png.empty());

  // The very picture placed: the renderer's own at 520 x 120, in the ink.
  auto shown = typed_preview("Ann Example", "", "#c00000");
  ASSERT_TRUE(shown.note.empty()) << shown.note;
  // The empty style in the call above corresponds to a null font in the record.
  nlohmann::json record = {{"type", "typed"}, {"name", "Ann Example"}, {"font", nullptr}, {"colour", "#c00000"}};
  // Compared byte for byte, so the preview can't drift from the picture that is placed.
  EXPECT_EQ(shown.png, vm::editing::_render_signature_png(record, 520, 120));
  // Has to come before the reads below, which reach up to byte 23.
  ASSERT_GT(shown.png.size(), 24u);
  // Reads four bytes with the highest first, as PNG stores numbers. The casts keep a byte above
  // 127 from turning negative and spoiling the others.
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(shown.png[at]) << 24) | (static_cast<unsigned char>(shown.png[at + 1]) << 16) |
           (static_cast<unsigned char>(shown.png[at + 2]) << 8) | static_cast<unsigned char>(shown.png[at + 3]);
  };
  // A PNG file's first chunk holds the width at byte 16 and the height at byte 20.
  EXPECT_EQ(be32(16), 520u);
  EXPECT_EQ(be32(20), 120u);
  EXPECT_NE(shown.png, typed_preview("Ann Example", "", "#0000c0").png) << "the ink changes the picture";

  // A style whose file is no font: the picture in the fallback italic rather than nothing.
  std::ofstream(home / "broken.ttf") << "not a font";
  auto fallback = typed_preview("Ann Example", (home / "broken.ttf").string(), "#1a237e");
  // An empty note means that a picture is shown, so a font that can't be used is not reported as a
  // hint.
  EXPECT_TRUE(fallback.note.empty()) << fallback.note;
  EXPECT_FALSE(fallback.png.empty());
}

TEST_F(Tools, EditParagraphNamesTheSizeItShrankTo) {
  open_text("Short words here");
  ed.select_tool("block");
  ed.press(c(300, 600));
  EXPECT_EQ(ed.status, "No paragraph under the cursor.");
  ask.edits.push_back(Script::TextEditAnswer{"Other words", 24, "Helvetica", 0});
  ed.press(c(100, 65));
  ASSERT_EQ(ask.edit_requests.back().title, "Rewrite paragraph");
  // A paragraph can be aligned, so here the dialog offers the choice.
  EXPECT_TRUE(ask.edit_requests.back().align);
  EXPECT_EQ(ed.status, "Paragraph replaced using Helvetica. Ctrl+Z to undo.");
  // Far more words than the box holds at 24 pt: the model shrinks them and the status says so.
  ask.edits.push_back(Script::TextEditAnswer{"Other words that run a little longer", 24, "Helvetica", 0});
  // Pressed on the replacement from before, so this also shows that rewritten text can be found
  // and rewritten again.
  ed.press(c(100, 65));
  // The chosen size depends on how the font measures, so just the wording around the number is
  // checked.
  EXPECT_NE(ed.status.find(" (shrunk to "), std::string::npos) << ed.status;
  EXPECT_NE(ed.status.find("pt to fit). Ctrl+Z to undo."), std::string::npos) << ed.status;
}

TEST_F(Tools, SignPlacesTheSavedSignatureOrANewOne) {
  using nlohmann::json;
  using A = Script::Answer;
  open_text();
  // A saved typed one, used: the name in the page's text.
  vm::editing::save_signature({{"type", "typed"}, {"name", "Sam Quill"}, {"font", nullptr}, {"colour", "#1a237e"}},
                              "signature");
  ask.three.push_back(A::Yes);
  drag("signature", c(300, 300), c(500, 360));
  EXPECT_EQ(ask.last(), "yes_no_cancel Signature: Use your saved typed 'Sam Quill' signature?\n\nYes = use it\nNo = make a new one");
  // A typed signature becomes part of the page's text, not an annotation, which matters for the
  // counts below.
  EXPECT_NE(text().find("Sam Quill"), std::string::npos) << text();
  EXPECT_EQ(steps(), 1u);

  // Cancel: nothing. No: a new one, the dialog's name starting as the signer's; an ink one, twice as wide as high, replaces the saved one and fills
  // the width of a square, centred, its line max(1.5, height / 40) wide.
  ask.three.push_back(A::Cancel);
  drag("signature", c(100, 400), c(200, 500));
  EXPECT_EQ(steps(), 1u);
  // Points are fractions of the drawing area. The two strokes together span 0.1 to 0.9 across and
  // 0.2 to 0.5 down.
  json ink = {{"type", "ink"}, {"strokes", {{{0.1, 0.2}, {0.5, 0.4}}, {{0.3, 0.2}, {0.9, 0.5}}}}, {"colour", "#000000"}};
  ask.three.push_back(A::No);
  ask.signatures.push_back(ink);
  // Saved before the drag, because the signature dialog takes its starting name from this profile.
  vm::signing::save_profile({{"name", "Sam Quill"}});
  drag("signature", c(100, 400), c(200, 500));
  EXPECT_EQ(ask.signature_names, std::vector<std::string>{"Sam Quill"});
  // Making a new signature also stores it, in place of the typed one.
  EXPECT_EQ(vm::editing::load_signature("signature")["type"], "ink");
  auto list = annots();
  // The typed signature added no annotation, so the ink one stands alone.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].type, "Ink");
  const double half = 2.5;  // 100 / 40
  EXPECT_NEAR(list[0].rect.x0, 100 - half, 1.5);
  EXPECT_NEAR(list[0].rect.x1, 200 + half, 1.5);
  // 0.8 wide and 0.3 high: 37.5 high, centred in the 100.
  EXPECT_NEAR((list[0].rect.y0 + list[0].rect.y1) / 2, 450, 1.5);
  // 100 * 0.3 / 0.8 is 37.5, and with 2.5 added above and below the height comes to 42.5.
  EXPECT_NEAR(list[0].rect.height(), 37.5 + 2 * half, 2);

  // The saved one used again: the dialog is not opened.
  ask.three.push_back(A::Yes);
  // Cleared so that the count below covers this drag alone, without the dialog opened earlier.
  ask.asked.clear();
  drag("signature", c(300, 600), c(400, 700));
  // Matches the whole entry, so the question about using the saved signature, logged with its
  // title and text, is not counted.
  EXPECT_EQ(std::count(ask.asked.begin(), ask.asked.end(), "signature"), 0);
  EXPECT_EQ(annots().size(), 2u);

  ed.clear_signature();
  EXPECT_EQ(ed.status, "Saved signature removed.");
  // Loading gives a null value when nothing is saved, so callers have to test for that before
  // reading its type.
  EXPECT_TRUE(vm::editing::load_signature("signature").is_null());
}

}  // namespace
