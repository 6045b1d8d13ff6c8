// Filling forms from the saved details: the words near a box, places on paper, the plan's
// rules, the AI's part (against the fake service, never seeing a detail) and the fill as one
// undo step, on forms the tests write and on forms Debian ships.
#include "ai/form_fill.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "ai/decide.h"
#include "ai/keyring.h"
#include "ai/my_details.h"
#include "ai/prompts.h"
#include "ai/providers.h"
#include "base/errors.h"
#include "base/text.h"
#include "fake_ai.h"
#include "fixtures.h"
#include "pdf/forms.h"

using namespace vm::ai;
using vm::json;
using vm::pdf::Rect;
using vm::pdf::Word;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChat = "/v1/chat/completions";

// Keeps the details in memory in place of the real store. An empty optional means that nothing is
// saved, which is the state after erase and differs from saved text that is empty.
class MemoryDetails : public DetailsStore {
 public:
  std::optional<std::string> saved;
  std::optional<std::string> read() override { return saved; }
  void write(const std::string& text) override { saved = text; }
  void erase() override { saved.reset(); }
};

// Text drawn at PDF-space points: the fixture's one string is closed and each piece added.
struct Print {
  // The start of the baseline in PDF points, measured from the bottom left of the page, and the
  // type size.
  double x, y, size;
  std::string text;
};
// The fixture wraps a page's text in one string operator. The result begins by closing that
// string, draws each piece in a text block of its own and ends with an open string for the fixture
// to close. The pieces go in unescaped, so a bracket or backslash in one would break the page's
// content.
std::string printed(const std::vector<Print>& pieces) {
  std::string s = ") Tj ET ";
  for (const auto& p : pieces)
    s += "BT /F1 " + std::to_string(p.size) + " Tf " + std::to_string(p.x) + " " + std::to_string(p.y) + " Td (" +
         p.text + ") Tj ET ";
  return s + "BT /F1 1 Tf 0 0 Td (";
}

// The rectangle is left, bottom, right, top in PDF space. The last argument goes into the
// dictionary as raw PDF, such as /Ff 1 for a read-only box or /TU for a tooltip. The space at the
// end lets several boxes be joined with a plus.
std::string text_box(const std::string& name, const std::string& rect, const std::string& more = "") {
  return "<< /Type /Annot /Subtype /Widget /FT /Tx /T (" + name + ") /Rect [" + rect + "] /F 4 " + more + " >> ";
}

// These coordinates run down from the top of the page, unlike those of printed and text_box: y0 is
// the upper edge.
Word word(double x0, double y0, double x1, double y1, const std::string& text) { return {{x0, y0, x1, y1}, text, 0, 0}; }

// A line of words laid out from their rectangles.
vm::editing::Line line_of(const std::vector<std::pair<std::string, Rect>>& words) {
  vm::editing::Line l;
  for (const auto& [text, r] : words) {
    // The space goes in before the start is noted, so a span covers its word and not the gap.
    // Name: and ______ give the text "Name: ______" with spans 0 to 5 and 6 to 12, counted in
    // characters and not in UTF-8 bytes.
    if (!l.text.empty()) l.text += U' ';
    size_t start = l.text.size();
    l.text += vm::utf32(text);
    l.spans.push_back({start, l.text.size(), r});
  }
  return l;
}

// The list in no_detail_sent repeats these values in part, so change both together. The empty
// middle name shows that a full name is joined without a gap, and the town is left out on purpose
// of no value being expected for it.
const json kDetails = {{"title", "Mrs"},          {"first_name", "Sam"},   {"middle_name", ""},
                       {"last_name", "Quill"},    {"date_of_birth", "1990-03-07"},
                       {"email", "sam@example.org"}, {"phone", "020 7946 0958"}, {"job_title", "Welder"},
                       {"postcode", "LS1 1AA"}};

// Drives the program through the bridge, by method name and JSON, as a caller outside would. The
// details, the keys and the AI service are replaced by fakes, and each test gets a new home.
class FillTest : public ::testing::Test {
 protected:
  fixtures::TempHome home;
  // Held by shared pointers because the same object is handed to the code under test while the
  // test goes on reading and changing it.
  std::shared_ptr<MemoryDetails> details = std::make_shared<MemoryDetails>();
  std::shared_ptr<fake_ai::MemorySecrets> keys = std::make_shared<fake_ai::MemorySecrets>();
  fake_ai::FakeAi fake;
  vm::Bridge bridge;

  // The stores have to be replaced before save_details runs, or the record would go to whatever
  // store was set before. Starting from empty_details gives the record its full set of keys, with
  // the test's values laid over them.
  void SetUp() override {
    load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    use_details_store(details);
    use_secrets(keys);
    json record = empty_details();
    for (const auto& [k, v] : kDetails.items()) record[k] = v;
    save_details(record);
  }
  // The stores are set outside the fixture and would outlast it, so they are withdrawn here and
  // the next test starts without this one's details and keys.
  void TearDown() override {
    use_details_store(nullptr);
    use_secrets(nullptr);
  }
  // The arguments are a JSON array in the order of the method's parameters. Where an argument is
  // itself an object or a list, callers spell out json::array, because a braced list made of name
  // and value pairs would turn into an object. For fill_apply this means an array holding the
  // array of items.
  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  void open(const fs::path& file) {
    json r = call("open_file", {file.string()});
    // A failed ASSERT leaves this helper and not the test that called it, so the test runs on with
    // the failure recorded.
    ASSERT_FALSE(r.contains("error")) << r;
  }
  void open(const std::vector<fixtures::PageSpec>& pages, const std::string& name = "form.pdf") {
    fixtures::write_pdf(home / name, pages);
    open(home / name);
  }
  // Sets up the custom provider with its address at the fake service. Having a key, being switched
  // on and being agreed to are separate conditions, and the two arguments let a test take away one
  // of the last two.
  void use_chat(bool agreed = true, bool enabled = true) {
    keys->saved["custom"] = "key-12345678";
    json r = call("ai_settings_set", json::array({{{"enabled", enabled},
                                                   {"provider", "custom"},
                                                   {"base_urls", {{"custom", fake.url() + "/v1"}}},
                                                   {"models", {{"custom", "fake-model"}}},
                                                   {"consent", {{"custom", agreed}}}}}));
    ASSERT_FALSE(r.contains("error")) << r;
  }
  // Asks for a new plan on each call, so the current values in it are those of the document at
  // that moment. The argument says whether the AI may be asked about boxes the rules leave open.
  json plan(bool use_ai = false) {
    json r = call("fill_plan", {use_ai});
    EXPECT_FALSE(r.contains("error")) << r;
    return r;
  }
  // Gives the first item with that label, or null. The pointer leads into the plan passed in, so
  // it is good for as long as that plan lives. With a temporary plan the item has to be copied or
  // compared within the same statement.
  static const json* item(const json& plan, const std::string& label) {
    for (const auto& it : plan["items"])
      if (it["label"] == label) return &it;
    return nullptr;
  }
  // The shown rectangle of the text box on page i holding that text, or null.
  json written(int i, const std::string& text) {
    const json layout = call("page_layout", {i});
    for (const auto& a : layout["annots"])
      if (a["text"] == text) return a["rect"];
    // This becomes a JSON null, which callers tell from a rectangle with is_array.
    return nullptr;
  }
  // No request the fake got holds any saved detail.
  void no_detail_sent() {
    // The phone number is looked for by its middle part and the birth date by its year, so a
    // reformatted 07/03/1990 would be caught as well as 1990-03-07. With no requests the check
    // passes, so tests that expect one count the requests too.
    for (const auto& r : fake.requests())
      for (const char* v : {"Sam", "Quill", "sam@example.org", "7946", "Welder", "LS1 1AA", "1990"})
        EXPECT_EQ(r.body.find(v), std::string::npos) << v << " was sent: " << r.body;
  }
  // A form with the Part's cases: printed labels, a name-only box, a read-only one, a tooltip
  // the printed words overrule, and a drop-down of titles with export values.
  std::vector<fixtures::PageSpec> test_form() {
    // Each label has its baseline 5 points above the bottom of its box, which puts the words
    // beside the box and makes them its printed label.
    fixtures::PageSpec p;
    p.text = printed({{72, 700, 12, "E-mail address"},
                      {72, 660, 12, "Print name"},
                      {72, 620, 12, "Policy number"},
                      {72, 580, 12, "Date"},
                      {72, 540, 12, "Date of birth"},
                      {72, 500, 12, "Surname"},
                      {72, 460, 12, "Title"}});
    // Eight boxes, of which sn is read-only, so a plan has seven items. The dob box has the
    // tooltip Surname against the printed Date of birth. In the drop-down each pair is the stored
    // value and then the text shown, so MRS is stored as 2. The firstName box stands far from any
    // printed words and is left with its name.
    p.extra_annots = text_box("email", "200 695 400 715") + text_box("pn", "200 655 400 675") +
                     text_box("policy", "200 615 400 635") + text_box("when", "200 575 400 595") +
                     text_box("dob", "200 535 400 555", "/TU (Surname)") + text_box("sn", "200 495 400 515", "/Ff 1") +
                     "<< /Type /Annot /Subtype /Widget /FT /Ch /Ff 131072 /T (title) /Opt [[(1) (MR)] [(2) (MRS)] [(3) (MS)]]"
                     " /Rect [200 455 300 475] /F 4 >> " +
                     text_box("firstName", "300 100 500 120");
    return {p};
  }
};

}  // namespace

// The rows sit on both sides of each limit. A word ending at 60 is 240 from the box's left edge at
// 300 and is out. A word from 90 to 102 has its middle at 96, 4 above the top, and is in. Above
// the box a word ending at 79 is 21 away and counts, while one ending at 78 does not.
TEST(NearText, LeftWithin240AndAboveWithin22) {
  const Rect box{300, 100, 400, 120};
  struct Case {
    const char* what;
    std::vector<Word> words;
    const char* near;
  } cases[] = {
      {"left, within 240 and the box's height", {word(100, 104, 150, 116, "Name")}, "Name"},
      {"left, 240 away: too far", {word(20, 104, 60, 116, "Name")}, ""},
      {"left, middle 4 above the top: still beside", {word(100, 90, 150, 102, "Name")}, "Name"},
      {"left, middle 5 above the top: not beside", {word(100, 89, 150, 101, "Name")}, ""},
      {"a word overlapping the box's left by 2 still counts", {word(250, 104, 302, 116, "Name")}, "Name"},
      {"above within 22", {word(300, 70, 340, 79, "Town")}, "Town"},
      {"above, 22 away: too far", {word(300, 66, 340, 78, "Town")}, ""},
      {"above with 20 points of slack on the left", {word(250, 70, 285, 79, "Town")}, "Town"},
      {"above, left of the slack", {word(250, 70, 279, 79, "Town")}, ""},
      {"left words beat the words above", {word(300, 70, 340, 79, "Town"), word(100, 104, 150, 116, "Name")}, "Name"},
      {"sorted by their left edge", {word(160, 104, 200, 116, "name"), word(100, 104, 150, 116, "Your")}, "Your name"},
  };
  for (const auto& c : cases) EXPECT_EQ(_near_text(c.words, box), c.near) << c.what;

  std::vector<Word> many;
  // Twenty words of five characters, the first ending at 70 and the last at 279, so they are
  // within reach on the left. Joined by spaces they make 119 characters, which is more than the
  // limit.
  for (int k = 0; k < 20; ++k) many.push_back(word(61 + k * 11, 104, 70 + k * 11, 116, "w" + std::to_string(k % 10) + "abc"));
  const std::string near = _near_text(many, box);
  EXPECT_EQ(vm::utf32(near).size(), 80u);
  // The cut is made at the front because the words nearest the box come last.
  EXPECT_EQ(near.substr(near.size() - 4), "9abc") << "the last 80 characters are kept";
}

// Each row lays out one or two lines and says where the answer would go. With underscores from 115
// the place is x 117, 2 points in, and 1 point above their top. With a lone label ending at 120 it
// is x 128, 8 points on, level with the label's top.
TEST(PaperSlots, PrintedLabelsBecomePlacesToWrite) {
  const double W = 612;
  // The row with Name:_____ shows the split of a single word: five of its ten characters come
  // before the blank, so half of its 100 points are skipped, giving 72 + 50 + 2 = 124. The Surname
  // row at the right has little room left before 612, so its place moves under the label, 2 points
  // below its lower edge.
  struct Case {
    const char* what;
    std::vector<vm::editing::Line> lines;
    size_t count;
    const char* match;
    double x, top, size;
  } cases[] = {
      {"a colon and underscores: at the underscores",
       {line_of({{"Name:", {72, 100, 110, 112}}, {"______", {115, 100, 200, 112}}})}, 1, "full_name", 117, 99, 9.8},
      {"underscores inside the label's word: at their share of it",
       {line_of({{"Name:_____", {72, 100, 172, 112}}})}, 1, "full_name", 72 + 50 + 2, 99, 9.8},
      {"dots", {line_of({{"Postcode", {72, 100, 120, 112}}, {"..........", {125, 100, 200, 112}}})}, 1, "postcode",
       127, 99, 9.8},
      {"a short label alone: after it", {line_of({{"Surname", {72, 100, 120, 112}}})}, 1, "last_name", 128, 100, 9.8},
      {"text within 60 points after it: none",
       {line_of({{"Surname", {72, 100, 120, 112}}}), line_of({{"Smith", {170, 101, 200, 111}}})}, 0, "", 0, 0, 0},
      {"an answer already written after the colon: none",
       {line_of({{"Town:", {72, 100, 100, 112}}, {"London already written here", {105, 100, 300, 112}}})}, 0, "", 0, 0, 0},
      {"text 60 points after it: still a slot",
       {line_of({{"Surname", {72, 100, 120, 112}}}), line_of({{"Smith", {180, 101, 200, 111}}})}, 1, "last_name", 128,
       100, 9.8},
      {"near the right edge: under the label", {line_of({{"Surname", {480, 100, 530, 112}}})}, 1, "last_name", 480, 114,
       9.8},
      {"over 70 characters: none",
       {line_of({{"Name:", {72, 100, 110, 112}},
                 {"____________________________________________________________________", {115, 100, 500, 112}}})},
       0, "", 0, 0, 0},
      {"a long line without a colon is no label",
       {line_of({{"Please", {72, 100, 110, 112}}, {"write your full name and address clearly", {115, 100, 400, 112}}})}, 0,
       "", 0, 0, 0},
      {"a label no rule knows: none", {line_of({{"Colour:", {72, 100, 110, 112}}, {"____", {115, 100, 150, 112}}})}, 0,
       "", 0, 0, 0},
      {"big type: size 12 at most", {line_of({{"Surname:", {72, 100, 160, 130}}, {"____", {165, 100, 250, 130}}})}, 1,
       "last_name", 167, 99, 12},
      {"small type: size 8 at least", {line_of({{"Surname:", {72, 100, 100, 106}}, {"____", {105, 100, 150, 106}}})}, 1,
       "last_name", 107, 99, 8},
  };
  for (const auto& c : cases) {
    auto slots = _paper_slots(c.lines, W);
    ASSERT_EQ(slots.size(), c.count) << c.what;
    // Rows that expect no slot have nothing further to compare, and reading slots[0] would go past
    // the end.
    if (!c.count) continue;
    EXPECT_EQ(slots[0].match, c.match) << c.what;
    EXPECT_NEAR(slots[0].at.x, c.x, 0.01) << c.what;
    EXPECT_NEAR(slots[0].at.y, c.top, 0.01) << c.what;
    EXPECT_DOUBLE_EQ(slots[0].size, c.size) << c.what;
  }
}

// A slot is only sure when something printed marks the place: prose gives label-like lines
// (headings, index entries, a line that starts "name: ...") and tables of contents dot leaders.
TEST(PaperSlots, OnlyAPrintedBlankMakesASurePlace) {
  // All the rows give exactly one slot, so what is tested is the flag alone. Underscores count
  // even with more text after them. Dots count if the line ends with them, because a number behind
  // them, 12 or iv, makes them a leader in a list of contents. A colon counts when nothing follows
  // it.
  const struct Case {
    const char* what;
    vm::editing::Line line;
    bool blank;
  } cases[] = {
      {"underscores", line_of({{"Name:", {72, 100, 110, 112}}, {"______", {115, 100, 200, 112}}}), true},
      {"underscores before more text", line_of({{"Name", {72, 100, 110, 112}}, {"______", {115, 100, 200, 112}}, {"12", {205, 100, 215, 112}}}), true},
      {"dots to the end of the line", line_of({{"Postcode", {72, 100, 120, 112}}, {"..........", {125, 100, 200, 112}}}), true},
      {"dots leading to a page number", line_of({{"Name", {72, 100, 110, 112}}, {"..........", {115, 100, 200, 112}}, {"12", {205, 100, 215, 112}}}), false},
      {"dots leading to a roman page number", line_of({{"Address", {72, 100, 110, 112}}, {"..........", {115, 100, 200, 112}}, {"iv", {205, 100, 215, 112}}}), false},
      {"a colon ending the line", line_of({{"Surname:", {72, 100, 120, 112}}}), true},
      {"a short line alone: a heading", line_of({{"state", {72, 100, 100, 112}}}), false},
      {"an index entry", line_of({{"zip,", {72, 100, 90, 112}}, {"2304", {93, 100, 115, 112}}}), false},
  };
  for (const auto& c : cases) {
    // The line is passed alone, so no neighbouring text can take the slot away.
    auto slots = _paper_slots({c.line}, 612);
    ASSERT_EQ(slots.size(), 1u) << c.what;
    EXPECT_EQ(slots[0].blank, c.blank) << c.what;
  }
}

// The first source that has something to say decides: Date of birth printed beside the box beats
// the tooltip Surname, and that tooltip beats the name dob.
TEST(MatchBox, PrintedWordsThenTooltipThenName) {
  struct Case {
    const char *near, *tip, *name;
    // Empty where no rule fits. The names above show that field names are taken apart first: at
    // capitals, at underscores, and at the dots and index brackets of a path such as
    // form1[0].page1[0].postCode[0].
    std::optional<std::string> key;
  } cases[] = {
      {"", "", "firstName", "first_name"},
      {"", "", "applicant_surname", "last_name"},
      {"", "", "form1[0].page1[0].postCode[0]", "postcode"},
      {"Date of birth", "Surname", "x", "date_of_birth"},
      {"", "Surname", "dob", "last_name"},
      {"Policy number", "", "", std::nullopt},
      {"", "", "Text1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_box(c.near, c.tip, c.name), c.key) << c.name;
}

TEST_F(FillTest, ThePlanMatchesByRulesAndLeavesReadOnlyBoxesOut) {
  open(test_form());
  json p = plan();
  EXPECT_EQ(p["details_saved"], true);
  EXPECT_EQ(p["ai_used"], false);
  EXPECT_EQ(p["ai_note"], nullptr);
  EXPECT_EQ(p["paper"], false);
  // The plan carries the list of known details with their wording and the values ready to write,
  // so the full name is already joined and the date is turned from year first to day first.
  EXPECT_EQ(p["describe"].size(), 21u);
  EXPECT_EQ(p["values"]["full_name"], "Sam Quill");
  EXPECT_EQ(p["values"]["date_of_birth"], "07/03/1990");
  ASSERT_EQ(p["items"].size(), 7u) << p;

  const json* email = item(p, "E-mail address");
  ASSERT_TRUE(email);
  EXPECT_EQ((*email)["match"], "email");
  EXPECT_EQ((*email)["source"], "rule");
  EXPECT_EQ((*email)["value"], "sam@example.org");
  // The plan measures from the top of the page: on a page 792 high the PDF rectangle from 695 to
  // 715 becomes 77 to 97.
  EXPECT_EQ((*email)["rect"], json({200, 77, 400, 97}));
  EXPECT_EQ((*email)["near"], "E-mail address");
  EXPECT_EQ((*item(p, "Print name"))["match"], "full_name");
  EXPECT_EQ((*item(p, "Print name"))["value"], "Sam Quill");
  EXPECT_EQ((*item(p, "Policy number"))["match"], nullptr);
  EXPECT_EQ((*item(p, "Policy number"))["value"], "");
  EXPECT_EQ((*item(p, "Date"))["match"], "today");
  // The date changes from day to day, so the length of dd/mm/yyyy is checked instead of the text.
  EXPECT_EQ(vm::utf32((*item(p, "Date"))["value"].get<std::string>()).size(), 10u);
  // The printed words beat the tooltip, which stays the label.
  const json* dob = item(p, "Surname");
  ASSERT_TRUE(dob);
  // Two boxes could go by Surname: dob through its tooltip and sn through the printed word. The
  // read-only sn is not in the plan, so the lookup finds dob.
  EXPECT_EQ((*dob)["name"], "dob");
  EXPECT_EQ((*dob)["match"], "date_of_birth");
  EXPECT_EQ((*dob)["value"], "07/03/1990");
  for (const auto& it : p["items"]) EXPECT_NE(it["name"], "sn") << "a read-only box is never listed";
  const json* first = item(p, "firstName");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["near"], "");
  EXPECT_EQ((*first)["match"], "first_name");
  EXPECT_EQ((*first)["value"], "Sam");
  // A saved title Mrs becomes the drop-down's own MRS.
  const json* title = item(p, "Title");
  ASSERT_TRUE(title);
  // The choices are the texts shown in the list, not the stored 1, 2 and 3. The saved Mrs is
  // matched to them without regard to capitals.
  EXPECT_EQ((*title)["choices"], json({"MR", "MRS", "MS"}));
  EXPECT_EQ((*title)["value"], "MRS");
}

TEST_F(FillTest, ADropDownWithoutTheSavedTitleStaysEmptyAndTheFillWritesTheExportValue) {
  open(test_form());
  json r = call("details_set", json::array({{{"title", "Dr"}}}));
  ASSERT_FALSE(r.contains("error")) << r;
  // Dr is not among the choices, and the plan offers no value that the drop-down does not have.
  EXPECT_EQ((*item(plan(), "Title"))["value"], "");

  // Stands in for someone picking a choice by hand: the item goes back with its value changed, and
  // fill_apply writes what the item says, not what the details say.
  json t = *item(plan(), "Title");
  t["value"] = "MRS";
  r = call("fill_apply", json::array({json::array({t})}));
  EXPECT_EQ(r["status"], "Filled 1 box. Check them, then Save. Ctrl+Z undoes the whole fill.") << r;
  EXPECT_EQ(r["changed"], nullptr);
  EXPECT_EQ((*item(plan(), "Title"))["current"], "MRS") << "the box's value is read as its text";
  auto saved = home / "filled.pdf";
  bridge._need_doc().save(saved.string());
  // qpdf writes the objects out uncompressed, so the stored value can be found as plain text.
  const std::string objects = fixtures::run("qpdf --qdf --object-streams=disable " + saved.string() + " -");
  EXPECT_NE(objects.find("/V (2)"), std::string::npos) << "the value MRS stands for";
  // mutool draws the page, so this reads what the box displays and not what it stores. The two
  // differ here, 2 against MRS, and both have to be right.
  const std::string shown = fixtures::run("mutool draw -q -F txt " + saved.string() + " 2>/dev/null");
  EXPECT_NE(shown.find("MRS"), std::string::npos) << "the box still shows MRS: " << shown;
}

TEST_F(FillTest, OneUndoTakesTheWholeFillBack) {
  open(test_form());
  json p = plan();
  json ticked = json::array();
  for (const auto& label : {"E-mail address", "Print name", "firstName"}) ticked.push_back(*item(p, label));
  // The items go back as the plan gave them. Three boxes are written in one call, so that a single
  // undo can be tried on them.
  json r = call("fill_apply", json::array({ticked}));
  EXPECT_EQ(r["status"], "Filled 3 boxes. Check them, then Save. Ctrl+Z undoes the whole fill.") << r;
  EXPECT_EQ(r["dirty"], true);
  json after = plan();
  EXPECT_EQ((*item(after, "E-mail address"))["current"], "sam@example.org");
  EXPECT_EQ((*item(after, "firstName"))["current"], "Sam");

  r = call("undo");
  // One undo has emptied the history. With a step for each box two more would be left.
  EXPECT_EQ(r["can_undo"], false) << "the fill was one step";
  json back = plan();
  for (const auto& label : {"E-mail address", "Print name", "firstName"}) EXPECT_EQ((*item(back, label))["current"], "");
}

// Four kinds of item that cannot be filled: an object number that does not exist, a read-only box,
// a page past the end and an item with no value.
TEST_F(FillTest, BoxesThatCannotBeWrittenAreSkippedAndNothingWritableTakesNoStep) {
  open(test_form());
  json p = plan();
  json gone = *item(p, "E-mail address");
  gone["xref"] = 9999;
  json locked = *item(p, "Print name");
  locked["xref"] = 0;
  // The plan leaves read-only boxes out, so the number of sn is read from the document's own
  // fields and put into another item.
  for (const auto& f : vm::pdf::page_fields(bridge._need_doc(), 0))
    if (f.name == "sn") locked["xref"] = f.xref;
  locked["value"] = "Quill";
  json away = {{"kind", "paper"}, {"page", 7}, {"at", {10, 10}}, {"size", 10}, {"value", "Sam"}};
  json blank = *item(p, "Policy number");

  const char* nothing = "Nothing to fill - tick at least one box with a value.";
  // An empty list, a box without a value and the three unwritable items give the same message, so
  // the caller has one case to deal with.
  for (json items : {json::array(), json::array({blank}), json::array({gone, locked, away})}) {
    json r = call("fill_apply", json::array({items}));
    EXPECT_EQ(r["error"], nothing) << items;
  }
  json bad = *item(p, "Date");
  // A page that is not a number is an error in the request, not an item to skip.
  bad["page"] = "one";
  EXPECT_TRUE(call("fill_apply", json::array({json::array({bad})})).contains("error"));
  // Looked at after the failed fills: a fill that writes nothing must leave neither an undo step
  // nor an unsaved change behind.
  json info = call("document_info");
  EXPECT_EQ(info["can_undo"], false);
  EXPECT_EQ(info["dirty"], false);

  // One good item among three bad ones is still written, and the count in the message covers that
  // one alone.
  json r = call("fill_apply", json::array({json::array({gone, locked, away, *item(p, "Date")})}));
  EXPECT_EQ(r["status"], "Filled 1 box. Check them, then Save. Ctrl+Z undoes the whole fill.") << r;
  for (const auto& f : vm::pdf::page_fields(bridge._need_doc(), 0)) {
    if (f.name == "sn") EXPECT_EQ(f.value, "") << "a read-only box is never written";
  }
  call("close_document");
  EXPECT_EQ(call("fill_apply", json::array({json::array({*item(p, "Date")})}))["error"], "No document is open.");
}

// Three pages with the same printed lines: one without fields, one with a tick box and one with a
// text box. A tick box gives no place for words, so the second page is still treated as paper,
// while the third is not.
TEST_F(FillTest, PagesWithoutBoxesGetPaperSlotsEvenWithTickBoxes) {
  fixtures::PageSpec paper;
  // Colour matches no saved detail and gives no slot, so each paper page adds one item to the
  // plan.
  paper.text = printed({{72, 700, 12, "Name: ________________"}, {72, 660, 12, "Colour: ________"}});
  fixtures::PageSpec ticks = paper;
  ticks.extra_annots = "<< /Type /Annot /Subtype /Widget /FT /Btn /T (ok) /Rect [400 400 420 420] /F 4 /AS /Off >>";
  fixtures::PageSpec boxed = paper;
  boxed.extra_annots = text_box("x", "400 100 500 120");
  open({paper, ticks, boxed});
  json p = plan();
  EXPECT_EQ(p["paper"], true);
  std::vector<int> pages;
  for (const auto& it : p["items"])
    if (it["kind"] == "paper") pages.push_back(it["page"]);
  // One entry for each slot, in page order. Page 2 is absent because of its text box.
  EXPECT_EQ(pages, (std::vector<int>{0, 1}));
  const json& slot = p["items"][0];
  EXPECT_EQ(slot["label"], "Name");
  EXPECT_EQ(slot["match"], "full_name");
  EXPECT_EQ(slot["value"], "Sam Quill");
  EXPECT_GE(slot["size"].get<double>(), 8);
  EXPECT_LE(slot["size"].get<double>(), 12);

  json r = call("fill_apply", json::array({json::array({slot})}));
  EXPECT_EQ(r["status"], "Filled 1 box. Check them, then Save. Ctrl+Z undoes the whole fill.") << r;
  // The text box put on the page starts at the slot's corner and is as high as one line of 1.35
  // times the size plus 4 points: size 9.8 would give 13.23 + 4 = 17.23.
  const json box = written(0, "Sam Quill");
  ASSERT_TRUE(box.is_array()) << "the name is on the paper";
  EXPECT_NEAR(box[0].get<double>(), slot["at"][0].get<double>(), 0.01);
  EXPECT_NEAR(box[1].get<double>(), slot["at"][1].get<double>(), 0.01);
  EXPECT_NEAR(box[3].get<double>() - box[1].get<double>(), slot["size"].get<double>() * 1.35 + 4, 0.01);
}

// A page of a manual, as refman.pdf sets it: a running head, an argument, an index entry and a
// contents line. Each is a slot by the label rules, none is sure; the form line beside them is.
TEST_F(FillTest, ProseGivesSlotsThatAreNotSure) {
  fixtures::PageSpec manual;
  // The pieces at x 300 begin well over 60 points after the short words at the left, so state and
  // name keep their room and pass as labels. The index entry has its number in the same piece, so
  // the whole of it becomes the label.
  manual.text = printed({{72, 740, 10, "state"}, {300, 740, 10, "US State Facts and Figures"},
                         {90, 700, 9, "name"}, {300, 700, 10, "a character string."},
                         {72, 660, 10, "zip, 2304"}, {72, 620, 10, "Address ............ 12"},
                         {72, 580, 10, "Title: Extract or List Zip Archives"},
                         {72, 540, 12, "Surname: ____________"}});
  open({manual});
  json p = plan();
  // "Title: Extract or List Zip Archives" has its answer written already: no slot at all.
  std::map<std::string, bool> blank;
  // The map is keyed by label, so two slots with the same label would fall together. The labels on
  // this page all differ.
  for (const auto& it : p["items"]) blank[it["label"]] = it["blank"];
  EXPECT_EQ(blank, (std::map<std::string, bool>{{"state", false}, {"US State Facts and Figures", false},
                                                {"name", false}, {"zip, 2304", false}, {"Address", false},
                                                {"Surname", true}}))
      << p["items"];
}

// On a page turned by 90 the plan's rectangles are where the page shows the box, and paper
// text stands upright where `at` says.
TEST_F(FillTest, OnATurnedPageRectAndAtLandOnWhatIsShown) {
  // Page 0 has a real box and page 1 an underlined blank, both turned by 90, so the two ways of
  // writing are tried in one fill.
  fixtures::PageSpec boxed;
  boxed.rotate = 90;
  boxed.text = printed({{72, 700, 12, "Surname"}});
  boxed.extra_annots = text_box("sn", "140 695 340 715");
  fixtures::PageSpec paper;
  paper.rotate = 90;
  paper.text = printed({{72, 700, 12, "Surname: ____________"}});
  open({boxed, paper});
  json p = plan();
  ASSERT_EQ(p["items"].size(), 2u) << p;
  json r = call("fill_apply", json::array({p["items"]}));
  ASSERT_EQ(r["status"], "Filled 2 boxes. Check them, then Save. Ctrl+Z undoes the whole fill.") << r;

  // Only what the fill wrote is dark inside the shown box; the printed label is elsewhere.
  auto dark_in = [](const vm::pdf::Picture& pic, double x0, double y0, double x1, double y1) {
    // Counts pixels whose red value is under 100. The bounds are cut to the picture, so a
    // rectangle that reaches over the edge does not read outside it.
    int n = 0;
    for (int y = std::max(0, int(y0)); y < std::min(pic.height, int(y1)); ++y)
      for (int x = std::max(0, int(x0)); x < std::min(pic.width, int(x1)); ++x)
        if (static_cast<unsigned char>(pic.rgb[size_t(y * pic.width + x) * 3]) < 100) ++n;
    return n;
  };
  const json rect = p["items"][0]["rect"];
  // At scale 1.0 one pixel is one point, so the plan's rectangle can be used on the picture as it
  // is.
  auto shown = bridge._need_doc().render(0, 1.0);
  EXPECT_GT(dark_in(shown, rect[0], rect[1], rect[2], rect[3]), 10) << rect;
  // The box is 200 wide and 20 high in PDF space, and the turn swaps the two.
  EXPECT_EQ(rect[2].get<double>() - rect[0].get<double>(), 20) << "turned: the box stands 20 wide";

  const json at = p["items"][1]["at"];
  auto page2 = bridge._need_doc().render(1, 1.0);
  const double ax = at[0], ay = at[1];
  // Looks at a patch of 60 by 16 points to the right of and below the given point, which is where
  // upright text starting there leaves its ink.
  EXPECT_GT(dark_in(page2, ax, ay, ax + 60, ay + 16), 10) << at;
  // Upright: the text box is wider than high on the shown page, starting at `at`.
  const json box = written(1, "Quill");
  ASSERT_TRUE(box.is_array());
  EXPECT_GT(box[2].get<double>() - box[0].get<double>(), box[3].get<double>() - box[1].get<double>());
  EXPECT_NEAR(box[0].get<double>(), ax, 0.01);
  EXPECT_NEAR(box[1].get<double>(), ay, 0.01);
}

// ---- the AI ----

TEST_F(FillTest, TheChatModelPlacesOnlyWhatTheRulesLeftAndNeverSeesADetail) {
  use_chat();
  // The answer comes in two pieces that split the JSON, with chatter and a code fence around it.
  // It can be read after the pieces are joined and the part from the first brace to the last is
  // taken out.
  fake.on("POST", kChat, fake_ai::chat_answer({"Sure! Here you go:\n```json\n{\"0\": \"email\",", " \"1\": \"none\"}\n```\nDone."}));
  fixtures::PageSpec p;
  p.text = printed({{72, 700, 12, "Contact at"}, {72, 660, 12, "Your number"}});
  // The rules place firstName, so two boxes are left for the model. They are numbered 0 and 1
  // among themselves, not by their position in the plan.
  p.extra_annots = text_box("a", "200 695 400 715") + text_box("b", "200 655 400 675") + text_box("firstName", "300 100 500 120");
  open({p});
  json r = plan(true);
  EXPECT_EQ(r["ai_used"], true);
  EXPECT_EQ(r["ai_note"], nullptr);
  EXPECT_EQ((*item(r, "Contact at"))["match"], "email");
  EXPECT_EQ((*item(r, "Contact at"))["source"], "ai");
  EXPECT_EQ((*item(r, "Contact at"))["value"], "sam@example.org");
  // The answer none leaves the box without a match, just as if it had not been placed.
  EXPECT_EQ((*item(r, "Your number"))["match"], nullptr);
  EXPECT_EQ((*item(r, "firstName"))["source"], "rule");

  auto sent = fake.requests_to(kChat);
  ASSERT_EQ(sent.size(), 1u);
  json body = sent[0].json_body();
  EXPECT_EQ(body["messages"][0]["content"], kFillSystem);
  std::string keys;
  // The list of keys is built from DESCRIBE, so a new kind of detail does not upset the test. The
  // other words are compared to the letter, and a change to the prompt has to be made here too.
  for (const auto& [k, label] : DESCRIBE()) keys += k + " (" + label + "), ";
  const std::string expected =
      "These are the labels of boxes on a form. For each box, say which of my saved details belongs in it, using only "
      "these keys: " +
      keys +
      "none (None of these - leave it empty).\nReply with JSON only, like {\"0\": \"first_name\", \"1\": \"none\"}.\n\n"
      "Boxes:\n[{\"id\":0,\"label\":\"Contact at\",\"near\":\"Contact at\"},{\"id\":1,\"label\":\"Your number\",\"near\":"
      "\"Your number\"}]";
  // The boxes have no tooltip, so label and near are the same printed words. The request holds the
  // keys and what they mean, and no values.
  EXPECT_EQ(body["messages"][1]["content"], expected);
  no_detail_sent();
}

TEST_F(FillTest, ClaudeGetsTheLabelsInTheMessageAndNoDocument) {
  keys->saved["anthropic"] = "key-12345678";
  // This provider's address is given without /v1, unlike the custom one, because the request below
  // arrives at /v1/messages.
  json r = call("ai_settings_set", json::array({{{"enabled", true},
                                                 {"provider", "anthropic"},
                                                 {"base_urls", {{"anthropic", fake.url()}}},
                                                 {"models", {{"anthropic", "claude-fable-5-1"}}},
                                                 {"consent", {{"anthropic", true}}}}}));
  ASSERT_FALSE(r.contains("error")) << r;
  fake.on("POST", "/v1/messages", fake_ai::claude_answer({"{\"0\": \"email\"}"}));
  fixtures::PageSpec p;
  p.text = printed({{72, 700, 12, "Contact at"}});
  p.extra_annots = text_box("a", "200 695 400 715");
  open({p});
  // The underscore keeps the variable from hiding the fixture's method of the same name.
  json plan_ = plan(true);
  EXPECT_EQ((*item(plan_, "Contact at"))["match"], "email");
  json body = fake.requests_to("/v1/messages").at(0).json_body();
  EXPECT_EQ(body["system"][0]["text"], kFillSystem);
  // The second system block is where the document's text would stand. For a form it holds this
  // fixed sentence, and the labels travel in the last message.
  EXPECT_EQ(body["system"][1]["text"], "(form box labels are in the message)");
  EXPECT_NE(body["messages"].back()["content"].dump().find("Contact at"), std::string::npos);
  no_detail_sent();
}

// The text from the first opening brace to the last closing one has to be JSON, so a later {ok}
// spoils an answer that is otherwise good. An answer that cannot be read gives an empty map and no
// error.
TEST(ChatMatches, ReadFromTheAnswer) {
  struct Case {
    const char* answer;
    std::map<size_t, std::string> matches;
  } cases[] = {
      {"{\"0\": \"email\", \"1\": \"town\"}", {{0, "email"}, {1, "town"}}},
      {"Here:\n{\n \"1\": \"phone\"\n}\nHope that helps {ok}", {}},  // first { to last } is no JSON
      {"Here:\n{\n \"1\": \"phone\"\n}\nThanks.", {{1, "phone"}}},
      {"{\"0\": \"none\", \"1\": \"shoe_size\", \"x\": \"email\", \"-1\": \"email\", \"3\": \"email\"}", {}},
      {"no json at all", {}},
      {"{\"0\": \"email\"", {}},
  };
  // With three boxes the valid numbers are 0 to 2. In the fourth row none, the unknown key
  // shoe_size, the names x and -1 and the number 3 are dropped one by one.
  for (const auto& c : cases) EXPECT_EQ(read_chat_matches(c.answer, 3), c.matches) << c.answer;
  // The caller passes 400 boxes, but the chat model is told about 150, so 149 is the highest
  // number accepted.
  EXPECT_EQ(read_chat_matches("{\"149\": \"email\", \"150\": \"email\"}", 400), (std::map<size_t, std::string>{{149, "email"}}))
      << "only the boxes the model was shown";
}

TEST_F(FillTest, TheChatModelIsShownTheFirst150AndABadAnswerMatchesNothing) {
  use_chat();
  fake.on("POST", kChat, fake_ai::chat_answer({"I can't tell."}));
  fixtures::PageSpec p;
  // A grid with ten boxes to a row, 60 points apart across and 45 up. No words are printed and no
  // rule knows a name such as Box7, so all 160 are left for the model.
  for (int k = 0; k < 160; ++k)
    p.extra_annots += text_box("Box" + std::to_string(k), std::to_string(10 + (k % 10) * 60) + " " +
                                                              std::to_string(10 + (k / 10) * 45) + " " +
                                                              std::to_string(60 + (k % 10) * 60) + " " +
                                                              std::to_string(30 + (k / 10) * 45));
  open({p});
  json r = plan(true);
  // The service did answer, so the AI counts as used and there is no note, even though the answer
  // holds nothing to use.
  EXPECT_EQ(r["ai_used"], true);
  EXPECT_EQ(r["ai_note"], nullptr);
  for (const auto& it : r["items"]) EXPECT_EQ(it["match"], nullptr);
  const std::string message = fake.requests_to(kChat).at(0).json_body()["messages"][1]["content"];
  // The list follows the heading directly, and 7 is the length of that heading with its line
  // break.
  json boxes = json::parse(message.substr(message.find("Boxes:\n") + 7));
  ASSERT_EQ(boxes.size(), 150u);
  EXPECT_EQ(boxes[149]["id"], 149);
}

// The steps share one document and change the settings between plans. The first three must send
// nothing, so the requests are counted after them and before the fake is given an answer.
TEST_F(FillTest, AiFailuresBecomeTheNoteAndNothingIsSentWithoutAgreement) {
  fixtures::PageSpec p;
  p.text = printed({{72, 700, 12, "Contact at"}});
  p.extra_annots = text_box("a", "200 695 400 715");
  open({p});

  // Switched off: nothing asked, no note.
  use_chat(true, false);
  json r = plan(true);
  EXPECT_EQ(r["ai_used"], false);
  EXPECT_EQ(r["ai_note"], nullptr);
  // On, but not agreed to.
  use_chat(false, true);
  r = plan(true);
  EXPECT_EQ(r["ai_used"], false);
  // The note names the service by the short name for its address, so the expected text is built
  // with the same function.
  EXPECT_EQ(r["ai_note"], "You haven't agreed to send documents to " + short_name("custom", fake.url() + "/v1") + " yet.");
  // use_ai false never asks.
  use_chat();
  r = plan(false);
  EXPECT_EQ(r["ai_note"], nullptr);
  EXPECT_TRUE(fake.requests().empty()) << "the fake got nothing";

  // The service refuses the key. The failure goes into the note, and the plan comes back with its
  // item and no error of its own.
  fake.on("POST", kChat, fake_ai::failure(401, "bad key"));
  r = plan(true);
  EXPECT_EQ(r["ai_used"], false);
  EXPECT_TRUE(r["ai_note"].is_string()) << r;
  EXPECT_EQ(r["items"].size(), 1u) << "the plan still answers";

  // The provider is still chosen and agreed to, but its key is gone. That too ends in a note.
  keys->saved.erase("custom");
  r = plan(true);
  EXPECT_TRUE(r["ai_note"].is_string() && !r["ai_note"].get<std::string>().empty()) << r;

  keys->saved["custom"] = "key-12345678";
  // Changes the address and leaves the other settings as they were. Nothing is expected to listen
  // on that local port, so the connection itself fails, with no answer to read.
  ASSERT_FALSE(call("ai_settings_set", json::array({{{"base_urls", {{"custom", "http://127.0.0.1:9/v1"}}}}})).contains("error"));
  r = plan(true);
  EXPECT_TRUE(r["ai_note"].is_string()) << r;
  EXPECT_FALSE(r.contains("error"));
  no_detail_sent();
}

TEST_F(FillTest, QuickDecisionsGetEveryUnplacedBoxAndOnlySureChoicesCount) {
  fake.relay_code("code-123");
  // Joining by invitation is what sets up the relay. It still has to be chosen for decisions and
  // agreed to in the next call.
  json r = call("ai_join", json::array({fake_ai::invitation(fake.url(), "code-123", "Sam")}));
  ASSERT_FALSE(r.contains("error")) << r;
  r = call("ai_settings_set", json::array({{{"decide", {{"provider", "relay"}}}, {"consent", {{"relay", true}}}}}));
  ASSERT_FALSE(r.contains("error")) << r;
  // The probability of the chosen answer comes first: b0 is turned down at 0.55 although its
  // confidence is 0.9, and b1 is taken at 0.6. Without probabilities b2 is judged by its
  // confidence of 0.8. A sure none in b3 still leaves the box empty.
  const json answers = {
      {"b0", {{"choice", "email"}, {"probabilities", {{"email", 0.55}, {"none", 0.45}}}, {"confidence", 0.9}}},
      {"b1", {{"choice", "phone"}, {"probabilities", {{"phone", 0.6}}}}},
      {"b2", {{"choice", "town"}, {"confidence", 0.8}}},
      {"b3", {{"choice", "none"}, {"probabilities", {{"none", 0.99}}}}}};
  fake.on("POST", "/decisions", fake_ai::answer(200, {{"answers", answers}}));
  fixtures::PageSpec p;
  p.text = printed({{72, 700, 12, "Contact at"}, {72, 660, 12, "Your number"}, {72, 620, 12, "Where"}, {72, 580, 12, "Shoe"}});
  // Box c has a tooltip that differs from the word printed beside it, so the request can be
  // checked for carrying both. The rules place firstName, which leaves four questions.
  p.extra_annots = text_box("a", "200 695 400 715") + text_box("b", "200 655 400 675") +
                   text_box("c", "200 615 400 635", "/TU (Home place)") + text_box("d", "200 575 400 595") +
                   text_box("firstName", "300 100 500 120");
  open({p});
  json plan_ = plan(true);
  EXPECT_EQ(plan_["ai_used"], true);
  EXPECT_EQ(plan_["ai_note"], nullptr);
  EXPECT_EQ((*item(plan_, "Contact at"))["match"], nullptr) << "0.55 is not sure enough";
  EXPECT_EQ((*item(plan_, "Your number"))["match"], "phone");
  EXPECT_EQ((*item(plan_, "Your number"))["source"], "ai");
  EXPECT_EQ((*item(plan_, "Your number"))["value"], "020 7946 0958");
  // The details hold no town, so this looks at the match and not at a value.
  EXPECT_EQ((*item(plan_, "Home place"))["match"], "town") << "the confidence stands in for a missing probability";
  EXPECT_EQ((*item(plan_, "Shoe"))["match"], nullptr);
  EXPECT_TRUE(fake.requests_to("/v1/chat/completions").empty()) << "no chat model when quick decisions are chosen";

  auto sent = fake.requests_to("/decisions");
  ASSERT_EQ(sent.size(), 1u);
  json body = sent[0].json_body();
  EXPECT_EQ(body["model"], "typesafe/jev-1.13");
  EXPECT_EQ(body["state"]["form"], "a form");
  // The label is the tooltip and the printed word goes in a field of its own, so the service sees
  // both clues.
  EXPECT_EQ(body["state"]["boxes"]["b2"], json({{"label", "Home place"}, {"printed_near_box", "Where"}}));
  ASSERT_EQ(body["questions"].size(), 4u);
  const json& q = body["questions"]["b2"];
  EXPECT_EQ(q["type"], "choice");
  EXPECT_EQ(q["instructions"], "Which of my saved details belongs in form box b2 (labelled \u201cHome place\u201d)?");
  // The 21 kinds of detail and none. Each choice is sent with its description, and the saved
  // values are left out.
  ASSERT_EQ(q["criteria"].size(), 22u);
  for (const auto& [key, label] : DESCRIBE()) EXPECT_EQ(q["criteria"][key], label);
  EXPECT_EQ(q["criteria"]["none"], "None of these - leave it empty");
  no_detail_sent();

  // At most 400 are asked about; without agreement nothing goes.
  fixtures::PageSpec many;
  // Twenty boxes to a row in 21 rows, none of them known to a rule, which is 20 more than the
  // limit on questions.
  for (int k = 0; k < 420; ++k)
    many.extra_annots += text_box("Box" + std::to_string(k), std::to_string(5 + (k % 20) * 30) + " " +
                                                                 std::to_string(5 + (k / 20) * 36) + " " +
                                                                 std::to_string(30 + (k % 20) * 30) + " " +
                                                                 std::to_string(25 + (k / 20) * 36));
  // A second file name, so that the form already open is not written over.
  open({many}, "many.pdf");
  plan(true);
  sent = fake.requests_to("/decisions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json_body()["questions"].size(), 400u);
  // The limit applies to the questions. The description of the form still lists the 420 boxes.
  EXPECT_EQ(sent[1].json_body()["state"]["boxes"].size(), 420u);

  call("ai_settings_set", json::array({{{"consent", {{"relay", false}}}}}));
  json refused = plan(true);
  EXPECT_EQ(refused["ai_used"], false);
  EXPECT_TRUE(refused["ai_note"].is_string()) << refused;
  EXPECT_EQ(fake.requests_to("/decisions").size(), 2u) << "not agreed to: the fake got nothing";
}

// ---- forms Debian ships ----

TEST_F(FillTest, CupsFiltersEnglishForm) {
  const fs::path file = "/usr/share/cups/data/form_english.pdf";
  // The form comes from a system package, so the test is skipped where that is not installed.
  if (!fs::exists(file)) GTEST_SKIP() << "cups-filters is not installed (scripts/install-deps)";
  open(file);
  json r = plan(false);
  ASSERT_EQ(r["items"].size(), 17u) << r;
  int matched = 0;
  for (const auto& it : r["items"]) {
    // The boxes of this form have words printed near them, so the rules and the AI both have
    // something to go by.
    EXPECT_FALSE(it["near"].get<std::string>().empty()) << it;
    if (it["match"].is_string()) {
      ++matched;
      EXPECT_EQ(it["name"], "job-title");
      EXPECT_EQ(it["match"], "job_title");
    }
  }
  EXPECT_EQ(matched, 1);
  const json* printer = nullptr;
  // The pointer leads into r, which is why the later plan is kept in a variable of its own and r
  // is not assigned again.
  for (const auto& it : r["items"])
    if (it["near"].get<std::string>().find("Printer name") != std::string::npos) printer = &it;
  ASSERT_TRUE(printer) << r;

  // The fake places "Printer name" as the full name.
  use_chat();
  size_t position = 0, k = 0;
  for (const auto& it : r["items"]) {
    // Boxes placed by a rule are not sent, so they are passed over in the count. The position is
    // then the number the model would know the box by: of 17 boxes, one has a match and 16 are
    // numbered from 0.
    if (it["match"].is_string()) continue;
    if (&it == printer) position = k;
    ++k;
  }
  EXPECT_EQ(k, 16u) << "16 go to the AI";
  // The model's answer names a kind of detail, and the program puts the value in afterwards, so
  // Sam Quill appears in the plan without having been in a request.
  fake.on("POST", kChat, fake_ai::chat_answer({"{\"" + std::to_string(position) + "\": \"full_name\"}"}));
  json ai = plan(true);
  json ticked = json::array();
  for (const auto& it : ai["items"])
    if (it["source"] == "ai") ticked.push_back(it);
  ASSERT_EQ(ticked.size(), 1u) << ai;
  EXPECT_EQ(ticked[0]["value"], "Sam Quill");
  EXPECT_FALSE(call("fill_apply", json::array({ticked})).contains("error"));
  bool filled = false;
  // Reads the field back from the document by page and object number, so it checks the box itself
  // and not the message from the fill.
  for (const auto& f : vm::pdf::page_fields(bridge._need_doc(), ticked[0]["page"]))
    filled = filled || (f.xref == ticked[0]["xref"] && f.value == "Sam Quill");
  EXPECT_TRUE(filled);
  no_detail_sent();
}

TEST_F(FillTest, TexliveTextFieldForm) {
  const fs::path file = "/usr/share/doc/texlive-doc/latex/pdfmanagement-testphase/l3pdffield-textfield.pdf";
  if (!fs::exists(file)) GTEST_SKIP() << "texlive-latex-recommended-doc is not installed (scripts/install-deps)";
  open(file);
  json r = plan(false);
  bool found = false;
  // Looks for the field by its own name, as its label may come from a tooltip or the printed
  // words. The flag makes the test fail if the form has no such field.
  for (const auto& it : r["items"])
    if (it["name"] == "name") {
      found = true;
      EXPECT_EQ(it["match"], "full_name") << it;
      EXPECT_EQ(it["value"], "Sam Quill");
    }
  EXPECT_TRUE(found) << r;
}
