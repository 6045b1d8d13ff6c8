// Where to sign: the rules over plain boxes, and the page call over PDFs written here.
#include <gtest/gtest.h>

#include "editing/sign_places.h"
#include "fixtures.h"
#include "frame/bridge.h"

using namespace vm::editing;
using fixtures::PageSpec;
using vm::json;

namespace {

// A line of words 10 points wide each, a 5 point gap, from x = 72, top y, 12 high.
std::vector<TextWord> line(const std::vector<std::string>& texts, double y, double x = 72, double per = 10) {
  // The width comes from the character count, so a case can be worked out by hand: with `per` 5,
  // "Signature:" runs from 72 to 122 and twelve underscores after it from 127 to 187.
  std::vector<TextWord> out;
  for (const auto& t : texts) {
    double w = per * static_cast<double>(t.size());
    out.push_back({{x, y, x + w, y + 12}, t});
    x += w + 5;
  }
  return out;
}

// Joins what is asked for and how the blank was found, as in "signature/line", so one string
// comparison checks both, along with the number and order of the places. No place gives an empty
// list.
std::vector<std::string> kinds(const std::vector<Place>& places) {
  std::vector<std::string> out;
  for (const auto& p : places) out.push_back(p.kind + "/" + p.source);
  return out;
}

}  // namespace

// Each case hands `find_places` one row of words at y 100 to 112 and at most one rule, written as
// left end, height and right end, with y growing downwards. No fields and no used boxes are
// passed, so the outcome rests on the wording and the distances alone.
TEST(SignPlaces, LabelsAndBlanks) {
  struct Case {
    std::string name;
    std::vector<std::vector<TextWord>> lines;
    std::vector<Rule> rules;
    std::vector<std::string> expected;
  };
  // Distances to read the cases by: a rule at 130 lies 18 below the words and counts, one at 80
  // lies 20 above and still counts, one at 70 lies 30 above and doesn't. The rule from 10 to 600
  // spans nearly the whole page. "Signed:" from 72 ends at 142 and leaves 470 points to the right
  // edge; from 470 it ends at 540 and leaves 72, too little for a place.
  const std::vector<Case> cases = {
      {"signature and underscores", {line({"Signature:", "____________"}, 100, 72, 5)}, {}, {"signature/line"}},
      {"initials and underscores", {line({"Initials", "______"}, 100, 72, 5)}, {}, {"initials/line"}},
      {"sign alone", {line({"Sign"}, 100)}, {}, {}},
      {"sign here with room", {line({"Sign", "here:"}, 100)}, {}, {"signature/label"}},
      {"sign below, a line under it", {line({"Sign", "below"}, 100)}, {{72, 130, 250}}, {"signature/line"}},
      {"a line too far above", {line({"Signature"}, 100)}, {{72, 70, 250}}, {}},
      {"a line just above", {line({"Signature"}, 100)}, {{72, 80, 250}}, {"signature/line"}},
      {"a rule too long", {line({"Signature"}, 100)}, {{10, 130, 600}}, {}},
      {"nine words", {line({"please", "put", "your", "signature", "on", "the", "line", "right", "below"}, 100)}, {{72, 130, 250}}, {}},
      {"signed with room", {line({"Signed:"}, 100)}, {}, {"signature/label"}},
      {"signed without room", {line({"Signed:"}, 100, 470)}, {}, {}},
      // Headings with a rule under them name signatures; they don't ask for one.
      {"a heading of signatures", {line({"Method", "Signatures"}, 100)}, {{72, 120, 400}}, {}},
      {"a heading with signed in it", {line({"Wilcoxon", "Signed", "Rank", "Distribution"}, 100)}, {{72, 120, 400}}, {}},
      {"whose signature", {line({"Signature", "of", "buyer"}, 100)}, {{72, 130, 250}}, {"signature/line"}},
      {"on whose behalf, a line under it", {line({"Signed", "on", "behalf", "of", "the", "landlord:"}, 100)}, {{72, 130, 250}}, {"signature/line"}},
      {"on whose behalf, no colon", {line({"Signed", "on", "behalf", "of", "the", "tenant"}, 100)}, {{72, 130, 250}}, {"signature/line"}},
      {"a capitalised label ending in a colon", {line({"Tenant", "Signature", "Witness:"}, 100)}, {{72, 130, 250}}, {"signature/line"}},
      {"a heading that runs on capitalised", {line({"Signature", "Verification", "Methods"}, 100)}, {{72, 120, 400}}, {}},
      {"a label of its own far along", {{{{72, 100, 162, 112}, "Signature"}, {{400, 100, 440, 112}, "Date"}}}, {{72, 130, 250}}, {"signature/line"}},
      {"underscores straight after the word", {line({"Signed", "____________", "on", "behalf"}, 100, 72, 5)}, {}, {"signature/line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the page width in points; the room to the right of a label is measured
    // against it.
    EXPECT_EQ(kinds(find_places(c.lines, c.rules, {}, {}, 612)), c.expected);
  }
  // The kinds alone don't show where the signature lands, so the box is checked as well: the place
  // has to stay within 200 points wide for a signature and 80 for initials.
  auto sig = find_places({line({"Signature:", "____________"}, 100, 72, 5)}, {}, {}, {}, 612);
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].label, "Signature");
  EXPECT_LE(sig[0].rect.x1 - sig[0].rect.x0, 200);
  EXPECT_DOUBLE_EQ(sig[0].rect.y1, 115);  // 3 below the underscores' bottom
  auto ini = find_places({line({"Initials", "______"}, 100, 72, 5)}, {}, {}, {}, 612);
  EXPECT_LE(ini[0].rect.x1 - ini[0].rect.x0, 80);
  EXPECT_DOUBLE_EQ(ini[0].rect.y1 - ini[0].rect.y0, 24);
}

// How competing claims on one spot are settled: label against label, form field against text, and
// anything already there against both.
TEST(SignPlaces, FieldsUsedBlanksAndSignedBoxes) {
  // Two labels over one blank: the first takes it.
  auto two = find_places({line({"Signature"}, 100), line({"Signature"}, 140)}, {{72, 130, 250}}, {}, {}, 612);
  // The rule at 130 is 18 below the first label and 10 above the second, near enough to serve
  // either. Once the first has it, the second has neither a line nor a colon with room after it,
  // so it yields nothing.
  EXPECT_EQ(kinds(two), (std::vector<std::string>{"signature/line"}));
  // An empty field over a text place: one place, the field.
  Field f{{72, 75, 272, 115}, "Buyer"};
  // The field covers 72 to 272 across and 75 to 115 down, which takes in the underscores at 127 to
  // 187. Offering both would ask for the same signature twice; the field wins and brings its own
  // label.
  auto merged = find_places({line({"Signature:", "____________"}, 100, 72, 5)}, {}, {f}, {}, 612);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].source, "field");
  EXPECT_EQ(merged[0].label, "Buyer");
  // Something signed or drawn over it: nothing offered.
  EXPECT_TRUE(find_places({line({"Signature:", "____________"}, 100, 72, 5)}, {}, {f}, {{60, 60, 300, 120}}, 612).empty());
}

// The same rules through the bridge, where words and boxes are read from a real PDF. The call
// needs an open document and answers with an error, not an empty list, when there is none.
TEST(SignPlaces, ThePageCallFindsTheUnderscores) {
  fixtures::TempHome home;
  vm::Bridge bridge;
  EXPECT_EQ(bridge.post("sign_places", json::array())["error"], "No document is open.");
  fixtures::write_pdf(home / "form.pdf", {PageSpec{612, 792, 0, "Signature: ____________", ""}});
  bridge.post("open_file", json::array({(home / "form.pdf").string()}));
  json r = bridge.post("sign_places", json::array());
  ASSERT_EQ(r["places"].size(), 1u) << r.dump();
  json p = r["places"][0];
  EXPECT_EQ(p["kind"], "signature");
  EXPECT_EQ(p["label"], "Signature");
  EXPECT_EQ(p["source"], "line");
  // The box arrives as left, top, right, bottom, so this difference is its width.
  EXPECT_LE(p["rect"][2].get<double>() - p["rect"][0].get<double>(), 200);
}

TEST(SignPlaces, DrawnLinesAndThinRectanglesAreBlanksOnlyWhenLevelAsShown) {
  fixtures::TempHome home;
  vm::Bridge bridge;
  // The label at the top left, a line drawn 20 points below it.
  const std::string stroked = "Signature) Tj ET 1 w 72 700 m 272 700 l S BT (";
  // The text closes the page's own string and text object, paints a bar 200 wide and 1.5 high,
  // then opens a new string so that whatever the fixture writes after it still parses.
  const std::string filled = "Signature) Tj ET 72 700 200 1.5 re f BT (";
  fixtures::write_pdf(home / "lines.pdf", {PageSpec{612, 792, 0, stroked, ""}, PageSpec{612, 792, 90, stroked, ""},
                                           PageSpec{612, 792, 0, filled, ""}});
  // The middle page has the same stroke as the first but is turned by 90, so the line stands
  // upright as shown and can't be signed on.
  bridge.post("open_file", json::array({(home / "lines.pdf").string()}));
  json places = bridge.post("sign_places", json::array())["places"];
  std::vector<int> pages;
  for (const auto& p : places) {
    pages.push_back(p["page"]);
    EXPECT_EQ(p["source"], "line");
  }
  // Comparing the whole list also proves that each of the two level pages gives exactly one place
  // and that the pages come in order.
  EXPECT_EQ(pages, (std::vector<int>{0, 2}));
}

// Fields, signed fields and drawings on real pages: an empty signature field is a place of its
// own, a signed one or an ink drawing over a line to sign takes that place away.
TEST(SignPlaces, FieldsAndWhatIsSignedOrDrawnOnThePage) {
  fixtures::TempHome home;
  vm::Bridge bridge;
  const std::string sign = "Signature: ____________";
  // There is no /V entry, so the field is still unsigned. It has both a /T name and a /TU
  // description, and the description is the label expected further down.
  const std::string empty_field = "<< /Type /Annot /Subtype /Widget /FT /Sig /T (buyer) /TU (Buyer signature) /Rect [300 100 500 140] /F 4 >>";
  // The /V entry makes this one signed. Its box, 690 to 770 up from the bottom, lies over the
  // sentence at the top of the page, so the underscores there must go too.
  const std::string signed_field =
      "<< /Type /Annot /Subtype /Widget /FT /Sig /T (seller) /Rect [60 690 420 770] /F 4 /V << /Type /Sig /Filter /Adobe.PPKLite >> >>";
  const std::string ink = "<< /Type /Annot /Subtype /Ink /Rect [60 690 420 770] /InkList [[70 720 410 730]] /F 4 >>";
  // /Ff 1 marks the field read-only. Its page has no text, so a place found there could come from
  // nothing but this field.
  const std::string locked_field = "<< /Type /Annot /Subtype /Widget /FT /Sig /T (clerk) /Ff 1 /Rect [300 100 500 140] /F 4 >>";
  fixtures::write_pdf(home / "fields.pdf", {PageSpec{612, 792, 0, sign, empty_field}, PageSpec{612, 792, 0, sign, signed_field},
                                            PageSpec{612, 792, 0, sign, ink}, PageSpec{612, 792, 0, "", locked_field}});
  bridge.post("open_file", json::array({(home / "fields.pdf").string()}));
  json places = bridge.post("sign_places", json::array())["places"];
  ASSERT_EQ(places.size(), 2u) << places.dump();
  for (const auto& p : places) EXPECT_EQ(p["page"], 0);
  // Sorted by rows: the underscores near the top come before the field near the bottom.
  EXPECT_EQ(places[0]["source"], "line");
  EXPECT_EQ(places[1]["source"], "field");
  EXPECT_EQ(places[1]["label"], "Buyer signature");
  // PDF boxes count up from the bottom edge and places count down from the top: on a page 792
  // high, 140 becomes 652 and 100 becomes 692.
  EXPECT_EQ(places[1]["rect"], json::parse("[300.0, 652.0, 500.0, 692.0]"));
}

TEST(SignPlaces, SixtyPlacesOnManyPagesAnswerTheFirstForty) {
  fixtures::TempHome home;
  vm::Bridge bridge;
  // Three initials lines a page, 60 points apart.
  const std::string three = "Initials ______) Tj 0 -60 Td (Initials ______) Tj 0 -60 Td (Initials ______";
  // Twenty pages of three lines make sixty places, well past the forty that are answered.
  fixtures::write_pdf(home / "many.pdf", std::vector<PageSpec>(20, PageSpec{612, 792, 0, three, ""}));
  bridge.post("open_file", json::array({(home / "many.pdf").string()}));
  json places = bridge.post("sign_places", json::array())["places"];
  ASSERT_EQ(places.size(), 40u);
  for (size_t k = 0; k < places.size(); ++k) {
    // Integer division gives the page: places 0 to 2 are on page 0, and the last, 39, is the first
    // on page 13. The cut therefore falls inside a page and doesn't round to whole pages.
    EXPECT_EQ(places[k]["page"], static_cast<int>(k / 3)) << k;
    EXPECT_EQ(places[k]["kind"], "initials");
  }
  EXPECT_LT(places[0]["rect"][1].get<double>(), places[1]["rect"][1].get<double>()) << "top to bottom on a page";
}
