// The editor's page calls over small PDFs written here: annotate (every kind), the page layout,
// existing annotations, form fields and redaction, on pages turned every way.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "editing/stamps.h"
#include "fixtures.h"
#include "frame/bridge.h"
#include "pdf/annotations.h"

using fixtures::PageSpec;
using fixtures::TempHome;
using vm::Bridge;
using vm::json;
namespace fs = std::filesystem;

namespace {

// Three lines set solid (24 pt type on 24 pt leading): Alpha above, Bravo, Charlie below.
const std::string kLines = "Alpha alpha) Tj 0 -24 Td (Bravo bravo) Tj 0 -24 Td (Charlie charlie";

// Returns the text MuPDF extracts from page i of the model as it stands, by loading the page,
// building structured text with zeroed default options and flattening that to a string. It takes
// any model, so the redaction test can use it both on the open document and on a copy read back
// from disk.
std::string page_text(vm::pdf::PdfModel& m, int i) {
  using namespace vm::pdf;
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
  fz_stext_options opts{};
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
  Buffer buf(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_stext_page(c, text.get()); }));
  return to_string(buf.get());
}

// GoogleTest builds a fresh fixture for each test, so no document, undo step or file carries over.
// home is declared before bridge and therefore outlives it: the bridge is gone before its folder
// is.
class EditTest : public ::testing::Test {
 protected:
  TempHome home;
  Bridge bridge;

  // Requests go through the bridge by name with a positional argument array. Refusals come back as
  // a reply with an "error" key, which is why the tests inspect replies instead of catching
  // exceptions.
  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  json open(const std::vector<PageSpec>& pages, const std::string& name = "doc.pdf") {
    auto file = home / name;
    fixtures::write_pdf(file, pages);
    // EXPECT rather than ASSERT, because an ASSERT can't be used in a function that returns a
    // value. After a failed open the test runs on, with the reply printed.
    json r = call("open_file", json::array({file.string()}));
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return r;
  }
  // kLines starts and ends inside a PDF string, so it relies on write_pdf to supply the first
  // opening parenthesis and the last closing one with its Tj. Each "0 -24 Td" in it steps one line
  // down.
  json open_lines(int rotate = 0) { return open({PageSpec{612, 792, rotate, kLines, ""}}); }
  vm::pdf::PdfModel& model() { return bridge._need_doc(); }
  json layout(int i = 0) { return call("page_layout", json::array({i})); }
  // Finds a word by exact, case-sensitive match and returns its box without the text, ready to
  // pass on as a rect. The first match wins. "Bravo" and "bravo" are different words here, which
  // the redaction test depends on.
  json word(const std::string& text, int i = 0) {
    json words = layout(i)["words"];
    for (const auto& w : words)
      if (w[4] == text) return json::array({w[0], w[1], w[2], w[3]});
    // A missing word fails the test but still yields a one-point box, so the caller's indexing of
    // four numbers stays valid.
    ADD_FAILURE() << "no word " << text;
    return json::array({0, 0, 1, 1});
  }
  // Works on page 0 only; a test that needs another page number has to use call directly.
  json annotate(const std::string& kind, json geom, json style = json::object()) {
    return call("annotate", json::array({0, kind, geom, style}));
  }
  json annots(int i = 0) { return layout(i)["annots"]; }
  std::string picture_file() {
    auto file = home / "dot.png";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to anyone who reads it.
    std::ofstream(file, std::ios::binary) << vm::editing::mark_png("dot", "#ff0000");
    return file.string();
  }
  // The colour of the rendered page at a display point.
  std::array<int, 3> pixel(double x, double y, int i = 0) {
    // At scale 1.0 one pixel is one display point, so layout coordinates index the picture
    // directly. Each call renders the page again and so sees the latest edit.
    vm::pdf::Picture p = model().render(i, 1.0);
    // Clamping keeps a point on or past the page edge inside the buffer; x = 612 on a 612-wide
    // page reads column 611.
    int px = std::clamp(static_cast<int>(x), 0, p.width - 1), py = std::clamp(static_cast<int>(y), 0, p.height - 1);
    // Rows are packed with three bytes a pixel. On a 612-wide page, (100, 60) starts at byte (60 *
    // 612 + 100) * 3 = 110460.
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p.rgb.data()) + (py * p.width + px) * 3;
    return {s[0], s[1], s[2]};
  }
};

}  // namespace

// Each case gets its own newly opened document, so a single undo must both restore the annotation
// count and leave nothing more to undo. An edit that recorded two steps would still report
// can_undo afterwards.
TEST_F(EditTest, EveryKindAnswersItsStatusAsOneUndoStep) {
  struct Case {
    std::string kind;
    json geom;
    std::string status;
    std::string listed;  // the kind page_layout lists, "" when no annotation is made
  };
  std::string png = picture_file();
  // The ink case pairs a three-point stroke with a single-point one and must still succeed; a lone
  // single point is refused in the next test. Arrow is listed as "line", since the layout doesn't
  // tell the two apart by kind.
  const std::vector<Case> cases = {
      {"highlight", {{"rects", {{100, 60, 200, 80}}}}, "Highlighted.", "highlight"},
      {"underline", {{"rect", {100, 60, 200, 80}}}, "Underlined.", "underline"},
      {"strikeout", {{"rect", {100, 60, 200, 80}}}, "Struck through.", "strike-through"},
      {"ink", {{"strokes", {{{10, 10}, {50, 50}, {90, 20}}, {{5, 5}}}}}, "Drawing added.", "drawing"},
      {"rect", {{"rect", {300, 300, 400, 350}}}, "Box added.", "box"},
      {"ellipse", {{"rect", {300, 300, 400, 350}}}, "Ellipse added.", "ellipse"},
      {"line", {{"p1", {10, 400}}, {"p2", {200, 420}}}, "Line added.", "line"},
      {"arrow", {{"p1", {10, 400}}, {"p2", {200, 420}}}, "Arrow added.", "line"},
      {"textbox", {{"pt", {50, 500}}, {"text", "Hello  "}}, "Text added.", "text box"},
      {"note", {{"pt", {50, 500}}, {"text", " Call back "}}, "Note added.", "note"},
      {"image", {{"pt", {300, 300}}, {"path", png}}, "Picture added. Click it with Select to move or resize it.", "picture"},
      {"link", {{"rect", {100, 100, 200, 120}}, {"uri", "example.org"}}, "Link added.", ""},
      {"redact", {{"rect", {60, 60, 200, 80}}}, "Removed for good - the hidden text is gone from the file, not just covered.", ""},
      {"crop", {{"rect", {0, 0, 500, 700}}}, "Page 1 cropped.", ""},
      {"mark", {{"pt", {300, 300}}, {"mark", "cross"}}, "Cross added.", "mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    open_lines();
    size_t before = annots().size();
    json r = annotate(c.kind, c.geom);
    // ASSERT stops the whole test here, because the checks below read keys that an error reply
    // wouldn't have.
    ASSERT_EQ(r.value("status", ""), c.status) << r.dump();
    EXPECT_EQ(r["changed"], json::array({0}));
    EXPECT_TRUE(r["dirty"]);
    EXPECT_TRUE(r["can_undo"]);
    EXPECT_TRUE(r.contains("pages") && r.contains("tab"));
    json now = annots();
    if (!c.listed.empty()) {
      ASSERT_EQ(now.size(), before + 1);
      EXPECT_EQ(now.back()["kind"], c.listed);
    }
    if (c.kind == "highlight" || c.kind == "mark" || c.kind == "image") {
      EXPECT_EQ(r["xref"], now.back()["xref"]);
    }
    // The text went in as " Call back ", so this pins the trimming of blanks at both ends.
    if (c.kind == "note") {
      EXPECT_EQ(now.back()["text"], "Call back");
    }
    if (c.kind == "link") {
      EXPECT_EQ(layout()["links"][0]["uri"], "https://example.org");
    }
    call("undo");
    EXPECT_EQ(annots().size(), before);
    EXPECT_FALSE(call("document_info")["can_undo"]);
    call("close_document");
  }
}

// All refusals run against one open document with nothing to undo and one step to redo. A refused
// edit that recorded a step would turn can_undo on, and one that dropped the redo history would
// turn can_redo off.
TEST_F(EditTest, RefusedEditsLeaveTheDocumentAndItsStepsAlone) {
  struct Case {
    std::string kind;
    json geom;
    std::string error;
  };
  // The name ends in .png but the content is plain text, so the refusal has to come from reading
  // the file and not from its extension.
  auto bad = home / "not-a-picture.png";
  std::ofstream(bad) << "hello";
  const std::vector<Case> cases = {
      {"highlight", {{"rects", {{100, 60, 200, 60.4}}}}, "Drag across some text first."},
      {"ink", {{"strokes", {{{10, 10}}}}}, "Draw a little longer line."},
      {"textbox", {{"pt", {50, 50}}, {"text", "   "}}, "Type some text first."},
      {"note", {{"pt", {50, 50}}, {"text", "  "}}, "Type a note first."},
      {"link", {{"rect", {1, 1, 50, 50}}, {"uri", "  "}}, "Type the web address for the link."},
      {"link", {{"rect", {1, 1, 50, 50}}, {"uri", "file:///etc/passwd"}}, "A link can only go to a web address or an e-mail address."},
      {"link", {{"rect", {1, 1, 50, 50}}, {"uri", "javascript:alert(1)"}}, "A link can only go to a web address or an e-mail address."},
      {"link", {{"rect", {1, 1, 50, 50}}, {"uri", "JavaScript:alert('a@b.c')"}}, "A link can only go to a web address or an e-mail address."},
      {"link", {{"rect", {1, 1, 50, 50}}, {"uri", "data:text/html,<b>x</b>"}}, "A link can only go to a web address or an e-mail address."},
      {"image", {{"pt", {50, 50}}, {"path", bad.string()}}, "That file isn't a picture we can read - try a PNG or JPG."},
      {"mark", {{"pt", {50, 50}}, {"mark", "star"}}, "Unknown mark."},
      {"signature", {{"pt", {50, 50}}}, "Set up your signature first."},
      {"laser", json::object(), "Unknown tool."},
  };
  open_lines();
  annotate("rect", {{"rect", {10, 10, 50, 50}}});
  call("undo");  // leaves one step to redo
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    json r = annotate(c.kind, c.geom);
    // Comparing the whole reply also rules out a status, page list or dirty flag slipping in
    // beside the error.
    EXPECT_EQ(r, json({{"error", c.error}}));
    json info = call("document_info");
    EXPECT_FALSE(info["can_undo"]);
    EXPECT_TRUE(info["can_redo"]);
  }
  // Page numbers count from 0, so 1 is the first one past the end of this one-page document.
  EXPECT_EQ(call("annotate", json::array({1, "rect", {{"rect", {1, 1, 9, 9}}}}))["error"], "That page doesn't exist.");
  EXPECT_EQ(call("annot_delete", json::array({0, 9999}))["error"], "That item is no longer on the page.");
  EXPECT_EQ(call("annot_text", json::array({0, 9999, "x"}))["error"], "That item is no longer on the page.");
  EXPECT_TRUE(call("document_info")["can_redo"]);
}

TEST_F(EditTest, HighlightOverAWordLandsOnItOnEveryTurn) {
  for (int rotate : {0, 90, 180, 270}) {
    SCOPED_TRACE(rotate);
    open_lines(rotate);
    json w = word("Bravo");
    // json::array spells out the list around the single box. With bare braces around one json
    // value, compilers differ on whether they wrap it or copy it.
    json r = annotate("highlight", {{"rects", json::array({w})}});
    ASSERT_EQ(r["status"], "Highlighted.");
    json a = annots().back();
    // MuPDF draws a highlight a little beyond the word's box.
    for (int k = 0; k < 2; ++k) EXPECT_LE(a["rect"][k].get<double>(), w[k].get<double>() + 0.01);
    for (int k = 2; k < 4; ++k) EXPECT_GE(a["rect"][k].get<double>(), w[k].get<double>() - 0.01);
    // The upper bound on the width catches a highlight that spreads along the line: it may be at
    // most 20 points wider than the word.
    EXPECT_LT(a["rect"][2].get<double>() - a["rect"][0].get<double>(), w[2].get<double>() - w[0].get<double>() + 20);
    // MuPDF's own drawing shows yellow inside the word's box and none on the lines around it.
    double x0 = w[0], y0 = w[1], x1 = w[2], y1 = w[3];
    int yellow = 0;
    for (double f = 0.05; f < 1; f += 0.05) {
      // The samples run along the word, 15% in from one side of its box. At 90 and 270 degrees the
      // text runs down the display, so there the walk goes along y instead of x.
      auto p = rotate % 180 ? pixel(x0 + 0.15 * (x1 - x0), y0 + f * (y1 - y0)) : pixel(x0 + f * (x1 - x0), y0 + 0.15 * (y1 - y0));
      // Yellow means strong red and green with weak blue. White paper fails on blue and black ink
      // fails on red, so neither is counted.
      if (p[0] > 200 && p[1] > 170 && p[2] < 120) ++yellow;
    }
    // More than five hits are enough, because some samples may land on the letters themselves.
    EXPECT_GT(yellow, 5);
    // The lines are set solid, so a highlight that is too tall would soon reach the neighbouring
    // one. The middle of "Alpha" must stay free of yellow.
    json alpha = word("Alpha");
    auto p = pixel((alpha[0].get<double>() + alpha[2].get<double>()) / 2, (alpha[1].get<double>() + alpha[3].get<double>()) / 2);
    EXPECT_FALSE(p[0] > 200 && p[1] > 170 && p[2] < 120);
    call("close_document");
  }
}

TEST_F(EditTest, RedactingSelectedWordsRemovesExactlyThoseLetters) {
  for (int rotate : {0, 90}) {
    SCOPED_TRACE(rotate);
    open_lines(rotate);
    std::string before = page_text(model(), 0);
    // Without this check the later "not found" would also pass if the text had never been
    // extractable.
    ASSERT_NE(before.find("Bravo bravo"), std::string::npos);
    json w = word("Bravo");
    // The word's box goes in as "rects" with "text" set, as for selected words; the area redaction
    // test sends a plain "rect" instead.
    json r = annotate("redact", {{"rects", json::array({w})}, {"text", true}});
    ASSERT_EQ(r["status"], "Removed for good - the hidden text is gone from the file, not just covered.");
    std::string after = page_text(model(), 0);
    EXPECT_EQ(after.find("Bravo"), std::string::npos) << after;
    // The lowercase word on the same line must survive, so removal goes by letter and not by line
    // or text run.
    EXPECT_NE(after.find("bravo"), std::string::npos) << after;
    EXPECT_NE(after.find("Alpha alpha"), std::string::npos) << after;
    EXPECT_NE(after.find("Charlie charlie"), std::string::npos) << after;
    EXPECT_TRUE(annots().empty());  // no redaction marks left behind
    // The box over the word is black.
    auto p = pixel((w[0].get<double>() + w[2].get<double>()) / 2, (w[1].get<double>() + w[3].get<double>()) / 2);
    // The three channels add up to 765 for white, so a sum under 60 leaves room only for something
    // very near black.
    EXPECT_LT(p[0] + p[1] + p[2], 60);

    auto saved = home / ("redacted" + std::to_string(rotate) + ".pdf");
    model().save(saved.string());
    // A second model reads the file from disk, which shows that the text is missing from what was
    // written and not just from the open document.
    vm::pdf::PdfModel again(saved.string());
    std::string reopened = page_text(again, 0);
    EXPECT_EQ(reopened.find("Bravo"), std::string::npos);
    EXPECT_NE(reopened.find("Charlie charlie"), std::string::npos);
    call("close_document");
  }
}

TEST_F(EditTest, AreaRedactionRemovesEverythingInsideAndIsOneStep) {
  open_lines();
  json w = word("Bravo");
  json r = annotate("redact", {{"rect", w}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(page_text(model(), 0).find("Bravo"), std::string::npos);
  call("undo");
  // The undo has to bring back the removed text itself, not merely take the black box away.
  EXPECT_NE(page_text(model(), 0).find("Bravo bravo"), std::string::npos);
  EXPECT_FALSE(call("document_info")["can_undo"]);
}

// Pickup and place are two calls but must undo together. The mark is made first as its own step,
// so the first undo returns it to its old place and the second removes it.
TEST_F(EditTest, PickupAndPlaceAreOneUndoStep) {
  open({PageSpec{612, 792, 90, "", ""}});
  json made = annotate("mark", {{"rect", {100, 100, 130, 120}}, {"mark", "tick"}});
  ASSERT_EQ(made["status"], "Tick added.");
  int xref = made["xref"];
  json was = annots()[0]["rect"];
  // The given box is 30 by 20, so the mark becomes a 20-point square with (30 - 20) / 2 = 5 points
  // spare on each side: it spans x from 105 to 125.
  EXPECT_NEAR(was[2].get<double>() - was[0].get<double>(), 20, 0.01);  // the shorter side, centred
  EXPECT_NEAR(was[0].get<double>(), 105, 0.01);
  json up = call("annot_pickup", json::array({0, xref}));
  ASSERT_EQ(up["status"], "Drag to move, pull a corner to resize.");
  EXPECT_EQ(up["rect"], was);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(up["image"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  json placed = call("annot_place", json::array({0, xref, {200, 300, 260, 360}}));
  ASSERT_EQ(placed["status"], "Moved and resized.");
  EXPECT_EQ(annots()[0]["rect"], json::array({200, 300, 260, 360}));
  // The picture is drawn where it now is (its ink is dark on the white page).
  int dark = 0;
  // Twenty samples go down the diagonal of the new 60-point box, and one dark pixel among them is
  // enough.
  for (int k = 0; k < 60; k += 3) dark += pixel(200 + k, 300 + k)[0] < 128;
  EXPECT_GT(dark, 0);
  call("undo");
  json back = annots();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["rect"], was);
  EXPECT_EQ(vm::pdf::annot_type_name(vm::pdf::_refetch_annot(model(), 0, xref)), "Stamp");
  // The annotation is looked up again by xref, since the undo may have replaced the object behind
  // an earlier pointer. Hidden is flag 2 and Print is flag 4, so a mark left hidden would not give
  // exactly 4.
  int flags = vm::pdf::guarded<int>([&](fz_context* c) { return pdf_annot_flags(c, vm::pdf::_refetch_annot(model(), 0, xref)); });
  EXPECT_EQ(flags, 4);  // visible again, Print only
  call("undo");
  EXPECT_TRUE(annots().empty());
  EXPECT_EQ(call("annot_pickup", json::array({0, 9999}))["error"], "That item is no longer on the page.");
}

TEST_F(EditTest, MovesFollowTheDragOnATurnedPageAndSomeKindsStayPut) {
  open({PageSpec{612, 792, 90, "", ""}});
  annotate("rect", {{"rect", {100, 100, 200, 150}}});
  annotate("line", {{"p1", {10, 10}}, {"p2", {90, 90}}});
  json list = annots();
  int box = list[0]["xref"], line = list[1]["xref"];
  auto& m = model();
  // annot_rect answers in the page's own unturned coordinates. On this page turned by 90 degrees,
  // a drag of 10 to the right on the display must therefore show up as a change of 10 in y and
  // none in x.
  vm::pdf::Rect before = vm::pdf::annot_rect(m, 0, vm::pdf::_refetch_annot(m, 0, box));
  ASSERT_EQ(call("annot_move", json::array({0, box, 10, 0}))["status"], "Moved.");
  vm::pdf::Rect after = vm::pdf::annot_rect(m, 0, vm::pdf::_refetch_annot(m, 0, box));
  EXPECT_NEAR(after.x0, before.x0, 0.01);
  EXPECT_NEAR(std::fabs(after.y0 - before.y0), 10, 0.01);
  EXPECT_EQ(call("annot_move", json::array({0, line, 5, 5}))["error"], "This item can't be moved - delete it and add it again.");
  EXPECT_EQ(call("annot_pickup", json::array({0, line}))["error"], "This item can't be resized - delete it and add it again.");
  // Placing one is refused before anything changes: no undo step, nothing to save.
  call("save");
  // The save just above cleared the dirty flag, so a change made before the refusal would show up
  // as dirty again below.
  EXPECT_EQ(call("annot_place", json::array({0, line, {10, 10, 50, 50}}))["error"],
            "This item can't be resized - delete it and add it again.");
  json info = call("document_info");
  EXPECT_FALSE(info["dirty"]);
  // A line can't be moved or resized, but it can still be deleted. The box's xref must stay good
  // after that deletion for the next call to work.
  EXPECT_EQ(call("annot_delete", json::array({0, line}))["status"], "Line deleted.");
  EXPECT_EQ(call("annot_delete", json::array({0, box}))["status"], "Box deleted.");
}

TEST_F(EditTest, TextBoxesAreSizedByTheirLinesAndReadUprightWhenTurned) {
  open({PageSpec{612, 792, 90, "", ""}});
  json r = annotate("textbox", {{"pt", {100, 100}}, {"text", "one\ntwo\nthree"}}, {{"font", "Courier Bold"}, {"size", 12}});
  ASSERT_EQ(r["status"], "Text added.");
  json a = annots()[0];
  json rect = a["rect"];
  EXPECT_NEAR(rect[0].get<double>(), 100, 0.01);
  EXPECT_NEAR(rect[1].get<double>(), 100, 0.01);
  EXPECT_NEAR(rect[3].get<double>() - rect[1].get<double>(), 52.8, 0.01);
  // The longest line, "three", sets the width: 5 letters * 0.6 * 12 = 36, plus 6 makes 42 points.
  EXPECT_NEAR(rect[2].get<double>() - rect[0].get<double>(), 5 * 0.6 * 12 + 6, 0.01);  // Courier: 0.6 em a letter
  EXPECT_EQ(a["text"], "one\ntwo\nthree");
  // As shown, the text runs left to right.
  using namespace vm::pdf;
  pdf_annot* box = _refetch_annot(model(), 0, a["xref"]);
  fz_stext_options opts{};
  // Text is taken from the annotation alone, so the line count and directions can't come from
  // anything else on the page.
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return pdf_new_stext_page_from_annot(c, box, &opts); }));
  int lines = 0;
  // The block type is tested in the inner loop's condition, before any line pointer is followed,
  // because the text member of the union is meaningful only for text blocks.
  for (fz_stext_block* b = text.get()->first_block; b; b = b->next)
    for (fz_stext_line* l = b->u.t.first_line; b->type == FZ_STEXT_BLOCK_TEXT && l; l = l->next) {
      ++lines;
      EXPECT_NEAR(l->dir.x, 1, 1e-3);
      EXPECT_NEAR(l->dir.y, 0, 1e-3);
      EXPECT_GE(l->bbox.x0, 100 - 1);
      EXPECT_GE(l->bbox.y0, 100 - 1);
    }
  EXPECT_EQ(lines, 3);
  int ink = 0;
  // Row 112 crosses the first line of type, and the columns stay within the box, which spans x
  // from 100 to 142.
  for (int x = 100; x < 140; ++x) ink += pixel(x, 112)[0] < 128;
  EXPECT_GT(ink, 3);  // drawn on the page too
  ASSERT_EQ(call("annot_text", json::array({0, a["xref"], "changed"}))["status"], "Text updated.");
  EXPECT_EQ(annots()[0]["text"], "changed");
}

// The three pages differ in size and turn, so the copies can't simply reuse the source page's
// coordinates.
TEST_F(EditTest, StampsCopyToEveryOtherPageInOneStep) {
  open({PageSpec{595, 842, 0, "", ""}, PageSpec{612, 792, 0, "", ""}, PageSpec{612, 792, 90, "", ""}});
  json made = annotate("mark", {{"rect", {100, 200, 120, 220}}, {"mark", "dot"}});
  json r = call("place_on_every_page", json::array({0, made["xref"]}));
  ASSERT_EQ(r["status"], "Mark added to 2 more pages.");
  // Indexing a non-const json object gives null for an absent key too, so this holds whether
  // "changed" is null or left out.
  EXPECT_TRUE(r["changed"].is_null());
  json second = annots(1);
  ASSERT_EQ(second.size(), 1u);
  // The position scales with the page width, 100 * 612 / 595 = 102.86, while the mark keeps its
  // own 20-point width.
  EXPECT_NEAR(second[0]["rect"][0].get<double>(), 100 * 612.0 / 595, 0.05);
  EXPECT_NEAR(second[0]["rect"][2].get<double>() - second[0]["rect"][0].get<double>(), 20, 0.05);
  EXPECT_EQ(second[0]["kind"], "mark");
  EXPECT_EQ(annots(2).size(), 1u);
  call("undo");
  EXPECT_TRUE(annots(1).empty());
  EXPECT_EQ(annots(0).size(), 1u);
  annotate("rect", {{"rect", {10, 10, 50, 50}}});
  // The box was added after the mark, so it is at index 1.
  EXPECT_EQ(call("place_on_every_page", json::array({0, annots(0)[1]["xref"]}))["error"],
            "Only signatures, initials and marks can be copied to every page.");
}

TEST_F(EditTest, FormFieldsFilledKeepTheirValueAfterSavingAndEmptiedOnesStayEmpty) {
  // Four widgets: a text field with a tooltip, a tick box whose "on" state is named Sure, a
  // read-only text field (Ff 1) and a combo box (Ff 131072, bit 18) with export and display pairs.
  // Both tick box states point at the same object, as only their names matter here.
  const std::string widgets =
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /TU (Your name) /V (Old) /Rect [72 600 272 620] /F 4 >>"
      " << /Type /Annot /Subtype /Widget /FT /Btn /T (agree) /Rect [72 560 92 580] /F 4 /AS /Off /V /Off"
      " /AP << /N << /Sure 1 0 R /Off 1 0 R >> >> >>"
      " << /Type /Annot /Subtype /Widget /FT /Tx /T (locked) /Ff 1 /Rect [72 520 272 540] /F 4 >>"
      " << /Type /Annot /Subtype /Widget /FT /Ch /Ff 131072 /T (pick) /Opt [[(a) (Apples)] [(b) (Pears)]] /Rect [72 480 272 500] /F 4 >>";
  json info = open({PageSpec{612, 792, 0, "", widgets}});
  EXPECT_TRUE(info["has_forms"]);
  json fields = layout()["fields"];
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0]["kind"], "text");
  // The tooltip /TU is preferred to the field name /T. The tick box has no tooltip and so goes by
  // "agree" in its status messages.
  EXPECT_EQ(fields[0]["name"], "Your name");
  EXPECT_EQ(fields[0]["value"], "Old");
  EXPECT_EQ(fields[1]["kind"], "check");
  EXPECT_EQ(fields[1]["checked"], false);
  EXPECT_EQ(fields[2]["readonly"], true);
  EXPECT_EQ(fields[3]["kind"], "combo");
  EXPECT_EQ(fields[3]["choices"], json::array({"Apples", "Pears"}));
  int name = fields[0]["xref"], agree = fields[1]["xref"], locked = fields[2]["xref"];

  EXPECT_EQ(call("set_field", json::array({0, locked, "x"}))["error"], "This box is locked by the form's author.");
  EXPECT_EQ(call("set_field", json::array({0, 9999, "x"}))["error"], "That form box is no longer on the page.");
  // Both refusals above must leave the document untouched, with nothing to undo and nothing to
  // save.
  EXPECT_FALSE(call("document_info")["can_undo"]);
  EXPECT_FALSE(call("document_info")["dirty"]);

  EXPECT_EQ(call("set_field", json::array({0, name, "Ada"}))["status"], "Filled in Your name.");
  // A choice of a pair: the value listed is the export value, the box shows the display text.
  ASSERT_FALSE(call("set_field", json::array({0, fields[3]["xref"], "Pears"})).contains("error"));
  EXPECT_EQ(layout()["fields"][3]["value"], "b");
  EXPECT_EQ(layout()["fields"][3]["shown"], "Pears");
  EXPECT_EQ(call("set_field", json::array({0, agree, true}))["status"], "Ticked agree.");
  EXPECT_EQ(layout()["fields"][1]["checked"], true);
  // A viewer picks the appearance by the name in AS, so ticking has to write this box's own "on"
  // name, Sure, rather than a customary one such as Yes.
  EXPECT_EQ(vm::pdf::guarded<const char*>([&](fz_context* c) {
              return pdf_to_name(c, pdf_dict_get(c, pdf_load_object(c, model().doc(), agree), PDF_NAME(AS)));
            }), std::string("Sure"));
  auto first = home / "filled.pdf";
  model().save(first.string());
  call("close_document");
  ASSERT_FALSE(call("open_file", json::array({first.string()})).contains("error"));
  // Fields are listed afresh after reopening, so the calls below use the xrefs of the saved file
  // and not those of the closed document.
  fields = layout()["fields"];
  EXPECT_EQ(fields[0]["value"], "Ada");
  EXPECT_EQ(fields[1]["checked"], true);

  EXPECT_EQ(call("set_field", json::array({0, fields[0]["xref"], ""}))["status"], "Filled in Your name.");
  EXPECT_EQ(call("set_field", json::array({0, fields[1]["xref"], false}))["status"], "Unticked agree.");
  auto second = home / "emptied.pdf";
  model().save(second.string());
  call("close_document");
  ASSERT_FALSE(call("open_file", json::array({second.string()})).contains("error"));
  fields = layout()["fields"];
  // The emptied box must come back empty, not with "Ada" or the original "Old".
  EXPECT_EQ(fields[0]["value"], "");
  EXPECT_EQ(fields[1]["checked"], false);
}

TEST_F(EditTest, PageLayoutListsWordsBlocksAndAnnotationsInDisplayPoints) {
  open({PageSpec{612, 792, 90, "Hello world", ""}});
  json page = layout();
  EXPECT_EQ(page["page"], 0);
  ASSERT_EQ(page["words"].size(), 2u);
  json hello = page["words"][0];
  EXPECT_EQ(hello[4], "Hello");
  EXPECT_EQ(hello[5], 0);
  EXPECT_EQ(hello[6], 0);
  // On a page turned right, text at PDF (72, 720) shows near the top right, running downwards.
  EXPECT_GT(hello[0].get<double>(), 700);
  EXPECT_NEAR(hello[1].get<double>(), 72, 2);
  EXPECT_EQ(page["blocks"].size(), 1u);
  EXPECT_EQ(call("page_layout", json::array({1}))["error"], "That page doesn't exist.");
}
