// SPDX-License-Identifier: AGPL-3.0-or-later
// The personal-details scan (with the fake quick-decisions service on 127.0.0.1) and removal
// for good, over small PDFs written here; pdftotext and qpdf look at what was saved.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "ai/decide.h"
#include "ai/keyring.h"
#include "ai/my_details.h"
#include "ai/pii.h"
#include "ai/prompts.h"
#include "base/errors.h"
#include "fake_ai.h"
#include "fixtures.h"
#include "frame/bridge.h"
#include "frame/page_call.h"
#include "pdf/forms.h"

using fixtures::PageSpec;
using fixtures::run;
using vm::json;
namespace fs = std::filesystem;

namespace {

// Keeps the person's saved details in memory for the test to set. An empty `saved` means none were
// stored; a non-empty `refuse` makes read() throw that sentence, as a locked keyring would.
class MemoryDetails : public vm::ai::DetailsStore {
 public:
  std::optional<std::string> saved;
  std::string refuse;
  std::optional<std::string> read() override {
    if (!refuse.empty()) throw vm::UserError(refuse);
    return saved;
  }
  void write(const std::string& text) override { saved = text; }
  void erase() override { saved.reset(); }
};

// Quotes a path for the shell commands below. The text must not hold a single quote itself.
std::string shq(const std::string& s) { return "'" + s + "'"; }

// Lines of 12 pt Helvetica set at `leading`, from the top of the page; write_pdf's own text
// is left empty.
std::string lines_12pt(const std::vector<std::string>& lines, double leading = 14) {
  // Closes the string that write_pdf has opened and starts a text block of its own. The first
  // baseline is at 740, and T* moves down by the leading, so the second is at 726 by default.
  std::string s = ") Tj ET BT /F1 12 Tf " + std::to_string(leading) + " TL 72 740 Td";
  for (const auto& l : lines) s += " (" + l + ") Tj T*";
  // Opens a string again for write_pdf to close, which leaves the page's content well formed.
  // Lines go in unescaped, so a lone bracket or a backslash in one would break it.
  return s + " (";
}

const std::string kPhoneLine = "Call us on 020 7946 0958 today";
const std::string kCardField =
    "<< /Type /Annot /Subtype /Widget /FT /Tx /T (card) /DA (/Helv 12 Tf 0 g) "
    "/Rect [72 600 372 620] /F 4 >>";

// Runs the scan and the removal through the bridge, with secrets and saved details held in memory
// and the service played by `fake`. The bridge is declared last, so it is destroyed before the
// objects it may be using.
class PiiTest : public ::testing::Test {
 protected:
  fixtures::TempHome home;
  // Shared, because the ai code is handed the same objects in SetUp while the tests go on changing
  // them.
  std::shared_ptr<fake_ai::MemorySecrets> keys = std::make_shared<fake_ai::MemorySecrets>();
  std::shared_ptr<MemoryDetails> details = std::make_shared<MemoryDetails>();
  fake_ai::FakeAi fake;
  vm::Bridge bridge;

  void SetUp() override {
    vm::ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    vm::ai::use_secrets(keys);
    vm::ai::use_details_store(details);
  }
  // The stores were set through free functions and not on the bridge, so they are taken out again
  // before the next test sets its own.
  void TearDown() override {
    vm::ai::use_secrets(nullptr);
    vm::ai::use_details_store(nullptr);
  }
  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
  // Writes the pages to docs/ in the test's home, opens the file and returns its path. It checks
  // with EXPECT because ASSERT can't be used in a function that returns a value.
  std::string open(const std::string& name, const std::vector<PageSpec>& pages) {
    auto file = home / "docs" / name;
    fs::create_directories(file.parent_path());
    fixtures::write_pdf(file, pages);
    json r = call("open_file", json::array({file.string()}));
    EXPECT_FALSE(r.contains("error")) << r;
    return file.string();
  }
  // The relay joined and chosen for quick decisions; `agreed` sets its consent.
  void relay_decisions(bool agreed) {
    // The fake must know the code before ai_join presents the invitation that carries it.
    fake.relay_code("code-123");
    ASSERT_FALSE(call("ai_join", json::array({fake_ai::invitation(fake.url(), "code-123")})).contains("error"));
    // Choosing the relay and agreeing to send documents are separate settings; with `agreed` false
    // the service is joined and chosen but may not be sent anything.
    ASSERT_FALSE(call("ai_settings_set", json::array({{{"decide", {{"provider", "relay"}}}, {"consent", {{"relay", agreed}}}}}))
                     .contains("error"));
  }
  // What a refused call must leave as it was: the unsaved mark and the number of steps to undo and
  // redo. Compare it before and after the call.
  json state() {
    auto& m = bridge._need_doc();
    return {{"dirty", m.dirty}, {"undo", m.undo_stack.size()}, {"redo", m.redo_stack.size()}};
  }
  // Saves over the opened file and reads that back with pdftotext, so the result comes from the
  // file and not from the document in memory. The tool's errors are hidden and give empty text, so
  // a test should also look for words that must stay.
  std::string saved_text() {
    json r = call("save");
    EXPECT_FALSE(r.contains("error")) << r;
    return run("pdftotext " + shq(bridge._need_doc().path) + " - 2>/dev/null");
  }
};

// Returns the first match, or null when there is none; callers test is_object() before passing a
// find on.
json item_of_kind(const json& scan, const std::string& kind) {
  for (const auto& item : scan["items"])
    if (item["kind"] == kind) return item;
  return nullptr;
}

}  // namespace

TEST_F(PiiTest, OnlyDoubtfulFindsGoToTheServiceWithTheirLines) {
  details->saved = json{{"first_name", "Sam"}, {"last_name", "Taylor"}, {"email", "sam@example.org"}}.dump();
  open("letter.pdf", {PageSpec{612, 792, 0,
                               lines_12pt({"Dear Sam Taylor,", kPhoneLine, "Card number 4111 1111 1111 1111 is on file."}), ""}});
  relay_decisions(true);
  // A first scan with false stays away from the service. It is needed to learn the id of the phone
  // find, since the fake's answer must be keyed by it.
  json plain = call("pii_scan", json::array({false}));
  const json phone = item_of_kind(plain, "phone");
  ASSERT_TRUE(phone.is_object()) << plain;
  // Questions are named "c" and the id of the find, so id 3 would be asked as "c3".
  const std::string qid = "c" + std::to_string(phone["id"].get<int>());
  fake.on("POST", "/decisions", fake_ai::answer(200, {{"answers", {{qid, {{"choice", "false"}, {"noul", 0.2345}}}}}}));

  json r = call("pii_scan");
  ASSERT_FALSE(r.contains("error")) << r;
  EXPECT_EQ(r["ai_used"], true);
  EXPECT_EQ(r["ai_note"], nullptr);
  EXPECT_EQ(r["details_saved"], true);
  json got = item_of_kind(r, "phone");
  // The 0.2345 from the answer replaces the scan's own confidence, rounded to two places, and `ai`
  // marks the find as judged.
  EXPECT_EQ(got["conf"], 0.23);
  EXPECT_EQ(got["ai"], true);
  EXPECT_EQ(got["text"], "020 7946 0958");
  EXPECT_EQ(got["context"], kPhoneLine);
  // A card number found with 0.9 is sure enough not to be asked about, so it keeps its value and
  // has no `ai` entry.
  EXPECT_EQ(item_of_kind(r, "card")["conf"], 0.9);
  EXPECT_FALSE(item_of_kind(r, "card").contains("ai"));
  json name = item_of_kind(r, "yours");
  EXPECT_EQ(name["label"], "Your full name");
  EXPECT_EQ(name["conf"], 0.93);

  auto sent = fake.requests_to("/decisions");
  ASSERT_EQ(sent.size(), 1u);
  const json body = sent[0].json_body();
  EXPECT_EQ(body["model"], "typesafe/jev-1.13");
  // The state holds the line of the one doubtful find. The lines with the name and the card number
  // stay here.
  EXPECT_EQ(body["state"], json({{"items", {{qid, kPhoneLine}}}}));
  ASSERT_EQ(body["questions"].size(), 1u) << "a card (0.9) and the own name (0.93) are never asked about";
  EXPECT_EQ(body["questions"][qid],
            json({{"type", "noul"},
                  {"instructions", "Is \u201c020 7946 0958\u201d in item " + qid +
                                       " a piece of someone's personal, contact or financial information?"},
                  {"criteria",
                   {{"true", "It identifies or contacts a person, or is their bank, card, health or ID number."},
                    {"false", "It's something else, like a reference number, price, date of an event or a company detail."}}}}));
  // Searches the raw body and not the parsed parts, so a saved detail would be caught wherever it
  // stood.
  EXPECT_EQ(sent[0].body.find("Taylor"), std::string::npos) << "no saved detail travels";
  EXPECT_EQ(sent[0].body.find("sam@example.org"), std::string::npos);
}

TEST_F(PiiTest, AtMostFourHundredDoubtfulFindsAreAsked) {
  std::vector<PageSpec> pages;
  for (int p = 0; p < 10; ++p) {
    // 45 lines at 14 points end at 740 - 44 * 14 = 124, still on the page. Ten such pages give 450
    // finds, 50 more than may be asked.
    std::vector<std::string> lines(45, "Ring 020 7946 0958 now");
    pages.push_back({612, 792, 0, lines_12pt(lines), ""});
  }
  open("many.pdf", pages);
  relay_decisions(true);
  json r = call("pii_scan");
  ASSERT_EQ(r["items"].size(), 450u);
  auto sent = fake.requests_to("/decisions");
  ASSERT_EQ(sent.size(), 1u);
  const json questions = sent[0].json_body()["questions"];
  EXPECT_EQ(questions.size(), 400u);
  // Ids start at 0, so the 400 questions are c0 to c399.
  EXPECT_TRUE(questions.contains("c399"));
  EXPECT_FALSE(questions.contains("c400"));
  // The fake's answer has no `answers`: the service answered, and every find keeps its own.
  EXPECT_EQ(r["ai_used"], true);
  // The last find lies beyond the limit: it is still listed, with the 0.8 the scan gave it.
  EXPECT_EQ(r["items"][449]["conf"], 0.8);
}

TEST_F(PiiTest, WithoutAgreementOrServiceNothingIsSent) {
  open("phone.pdf", {PageSpec{612, 792, 0, lines_12pt({kPhoneLine}), ""}});
  // The settings below build on one another, and each scan meets a different reason not to ask.
  // Only the missing agreement earns a note; the other cases are the user's own choice and stay
  // silent.
  json r = call("pii_scan");
  EXPECT_EQ(r["ai_used"], false);
  EXPECT_EQ(r["ai_note"], nullptr) << "the assistant is off";
  EXPECT_EQ(r["details_saved"], false);
  relay_decisions(false);
  r = call("pii_scan");
  EXPECT_EQ(r["ai_note"], "You haven't agreed to send documents to Tavisk AI yet.");
  EXPECT_EQ(r["items"][0]["conf"], 0.8);
  EXPECT_FALSE(r["items"][0].contains("ai"));
  // Consent is given now, so it is the switched-off assistant alone that keeps the scan from
  // asking.
  call("ai_settings_set", json::array({{{"consent", {{"relay", true}}}, {"enabled", false}}}));
  EXPECT_EQ(call("pii_scan")["ai_note"], nullptr);
  // The assistant is on and agreed to, but no service is chosen for decisions.
  call("ai_settings_set", json::array({{{"enabled", true}, {"decide", {{"provider", "none"}}}}}));
  EXPECT_EQ(call("pii_scan")["ai_note"], nullptr);
  EXPECT_EQ(call("pii_scan", json::array({false}))["ai_used"], false);
  // Looks back over the whole test: none of the five scans may have reached the service.
  EXPECT_TRUE(fake.requests_to("/decisions").empty());
}

TEST_F(PiiTest, AServiceFailureKeepsTheOwnConfidences) {
  open("phone.pdf", {PageSpec{612, 792, 0, lines_12pt({kPhoneLine}), ""}});
  relay_decisions(true);
  fake.on("POST", "/decisions", fake_ai::failure(503));
  json r = call("pii_scan");
  // A failed request doesn't fail the scan: the finds come back with their own confidences, and
  // the note says why they weren't checked.
  EXPECT_EQ(r["ai_used"], false);
  EXPECT_EQ(r["ai_note"], "Tavisk AI is having problems right now. Try again in a few minutes.");
  EXPECT_EQ(r["items"][0]["conf"], 0.8);
  // A document without finds asks nothing.
  open("plain.pdf", {PageSpec{612, 792, 0, "Nothing personal here", ""}});
  // Counted afresh because the failed scan above has already left requests in the fake; only an
  // increase would be wrong.
  const size_t before = fake.requests_to("/decisions").size();
  r = call("pii_scan");
  EXPECT_EQ(r["items"], json::array());
  EXPECT_EQ(fake.requests_to("/decisions").size(), before);
}

TEST_F(PiiTest, ScanRefusals) {
  EXPECT_EQ(call("pii_scan")["error"], "No document is open.");
  open("phone.pdf", {PageSpec{612, 792, 0, lines_12pt({kPhoneLine}), ""}});
  details->refuse = "Your keyring didn't let Velmorant read your saved details (locked).";
  // The whole answer is compared, so a refused read of the saved details must end the scan with
  // that sentence and no partial list.
  EXPECT_EQ(call("pii_scan"), json({{"error", details->refuse}}));
}

TEST_F(PiiTest, TwoPagesAreOneUndoStep) {
  // The second page is turned by 90 degrees, so removal must also hit the right place when the
  // page is shown rotated.
  const std::string file =
      open("two.pdf", {PageSpec{612, 792, 0, lines_12pt({kPhoneLine}), ""},
                       PageSpec{612, 792, 90, lines_12pt({"Or write to sam@example.org please"}), ""}});
  json scan = call("pii_scan", json::array({false}));
  ASSERT_EQ(scan["items"].size(), 2u) << scan;
  const size_t undo = bridge._need_doc().undo_stack.size();
  // Both finds go in one call, which must add one undo step although two pages change.
  json r = call("pii_redact", json::array({scan["items"]}));
  EXPECT_EQ(r["status"], "Removed 2 items for good - the text is gone from the file, not just covered. Save to keep it.");
  EXPECT_EQ(r["changed"], nullptr);
  EXPECT_EQ(bridge._need_doc().undo_stack.size(), undo + 1);
  // Scanning again is the check on the open document; the saved file is looked at further down,
  // after undo and redo.
  EXPECT_EQ(call("pii_scan", json::array({false}))["items"], json::array());
  call("undo");
  EXPECT_EQ(call("pii_scan", json::array({false}))["items"].size(), 2u) << "one undo brings both back";
  call("redo");
  // After redo the removal is in force again, so the saved file must lack both finds but keep the
  // words around them.
  const std::string text = saved_text();
  EXPECT_EQ(text.find("7946"), std::string::npos) << text;
  EXPECT_EQ(text.find("example.org"), std::string::npos) << text;
  EXPECT_NE(text.find("Call us on"), std::string::npos) << text;
  // An area given by hand with no id or kind is enough. The first baseline is at 792 - 740 = 52
  // from the top, so 40 to 62 covers the start of the line, and the status uses the singular.
  json one = call("pii_redact", json::array({json::array({{{"page", 0}, {"rect", {72, 40, 140, 62}}}})}));
  EXPECT_EQ(one["status"], "Removed 1 item for good - the text is gone from the file, not just covered. Save to keep it.") << one;
}

TEST_F(PiiTest, TheNeighbouringLinesKeepTheirLetters) {
  // 12 pt type at 10 pt leading: the boxes of the letters reach well into the lines beside them.
  open("tight.pdf",
       {PageSpec{612, 792, 0,
                 ") Tj ET BT /F1 12 Tf 72 700 Td (Above) Tj 100 0 Td (topword) Tj 200 0 Td (farright) Tj ET "
                 "BT /F1 12 Tf 72 690 Td (Phone) Tj 100 0 Td (020 7946 0958) Tj ET "
                 "BT /F1 12 Tf 72 680 Td (Below) Tj 100 0 Td (lowword) Tj 200 0 Td (farleft) Tj ET BT (",
                 ""}});
  // The number starts at x 172, with "topword" directly above and "lowword" directly below, so
  // these two are the words most at risk from its box.
  json phone = item_of_kind(call("pii_scan", json::array({false})), "phone");
  ASSERT_TRUE(phone.is_object());
  ASSERT_FALSE(call("pii_redact", json::array({json::array({phone})})).contains("error"));
  const std::string text = saved_text();
  // The words must survive whole: losing a single letter to the neighbouring box would make find()
  // fail.
  for (const char* kept : {"Above", "topword", "farright", "Phone", "Below", "lowword", "farleft"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in " << text;
  EXPECT_EQ(text.find("7946"), std::string::npos) << text;
}

TEST_F(PiiTest, AnAreaThatHoldsNothingIsNotCountedAsRemoved) {
  open("phone.pdf", {PageSpec{612, 792, 0, lines_12pt({kPhoneLine}), ""}});
  // Turning the page and undoing it leaves a step to redo, so the comparison below also notices a
  // removal that clears the redo list.
  ASSERT_FALSE(call("page_op", json::array({"rotate", 0, 90})).contains("error"));
  call("undo");  // one step to redo
  const json before = state();
  json phone = item_of_kind(call("pii_scan", json::array({false})), "phone");
  ASSERT_TRUE(phone.is_object());
  const json nothing[] = {json{{"page", 0}, {"rect", {300, 300, 300, 340}}},  // no width
                          json{{"page", 0}, {"rect", {400, 500, 450, 520}}}};  // blank paper
  for (const json& item : nothing) {
    EXPECT_EQ(call("pii_redact", json::array({json::array({item})})),
              json({{"error", "Nothing was removed - the ticked items aren't where they were found. Look for personal details again."}}));
    EXPECT_EQ(state(), before) << "no undo step, redo kept";
  }
  // The two empty areas stand before and after the real find: they must neither stop the removal
  // nor be counted, so the status says 1 and not 3.
  json r = call("pii_redact", json::array({json::array({nothing[0], phone, nothing[1]})}));
  EXPECT_EQ(r["status"], "Removed 1 item for good - the text is gone from the file, not just covered. Save to keep it.");
}

// A sticky note and the document's details (Info and XMP) hold numbers and the person's name:
// the scan lists them and removal takes them out of the saved file's objects.
TEST_F(PiiTest, NotesAndDocumentDetailsAreFoundAndLeaveTheFile) {
  details->saved = json{{"first_name", "Sam"}, {"last_name", "Taylor"}}.dump();
  const std::string xmp =
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
      "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:creator><rdf:Seq><rdf:li>Sam Taylor</rdf:li></rdf:Seq></dc:creator>"
      "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>Card 4111 1111 1111 1111</rdf:li></rdf:Alt></dc:description>"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  // The page itself holds nothing to find, so what the scan lists comes from the note and the
  // document's details.
  const std::string content = "BT /F1 12 Tf 72 700 Td (A letter with nothing on its page) Tj ET";
  // Numbered from 1 in this order, and the references inside depend on it: 6 is the note, 7 the
  // XMP and 8 the Info dictionary.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /Metadata 7 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R"
      " /Annots [6 0 R] >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Annot /Subtype /Text /Rect [300 600 320 620] /Contents (Ring me on 07700 900123 after six) /F 4 >>",
      "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) + " >>\nstream\n" + xmp + "\nendstream",
      "<< /Author (Sam Taylor) /Subject (NHS 943 476 5919) /Keywords (JG103759A) /Title (Quarterly letter) >>",
  };
  const fs::path file = home / "docs" / "details.pdf";
  fs::create_directories(file.parent_path());
  // The last two arguments point to the catalog, object 1, and the Info dictionary, object 8.
  fixtures::write_objects(file, objects, 1, 8);
  ASSERT_FALSE(call("open_file", json::array({file.string()})).contains("error"));
  json scan = call("pii_scan", json::array({false}));
  // Keyed by text, so finds with the same text share one entry. "Sam Taylor" stands in both Info
  // and XMP, and the last one listed is kept.
  std::map<std::string, json> by_text;
  for (const auto& item : scan["items"]) by_text[item["text"]] = item;
  ASSERT_TRUE(by_text.count("07700 900123")) << scan;
  EXPECT_EQ(by_text["07700 900123"]["in"], "note");
  EXPECT_EQ(by_text["07700 900123"]["page"], 0);
  for (const char* value : {"943 476 5919", "JG103759A", "4111 1111 1111 1111", "Sam Taylor"}) {
    ASSERT_TRUE(by_text.count(value)) << value << scan;
    EXPECT_EQ(by_text[value]["in"], "details") << value;
    // Document details have no place on a page, so their rect is null; pii_redact must accept such
    // items too.
    EXPECT_EQ(by_text[value]["rect"], nullptr) << value;
  }
  json r = call("pii_redact", json::array({scan["items"]}));
  ASSERT_FALSE(r.contains("error")) << r;
  saved_text();
  // Writes the file out with its streams unpacked and no object streams, so a plain text search
  // reaches values that would otherwise be compressed.
  const std::string qdf = run("qpdf --qdf --object-streams=disable " + shq(bridge._need_doc().path) + " - 2>/dev/null");
  // These two must be found first: if qpdf gave no output, the searches for removed text would
  // pass without proving anything.
  ASSERT_NE(qdf.find("Quarterly letter"), std::string::npos) << "other details stay";
  ASSERT_NE(qdf.find("after six"), std::string::npos) << "the rest of the note stays";
  // Short pieces are searched for, so a value removed only in part is noticed too.
  for (const char* gone : {"900123", "5919", "JG103759A", "4111", "Taylor"}) EXPECT_EQ(qdf.find(gone), std::string::npos) << gone;
}

// The question about a doubtful find carries the find with its neighbouring words only; the
// person's own details, the other finds and any other date are masked. Someone else's date of birth
// is doubtful and asked about; the person's own, however it is written, never is.
TEST_F(PiiTest, TheQuestionCarriesOnlyTheFindAndItsNeighbours) {
  details->saved = json{{"first_name", "Sam"}, {"last_name", "Taylor"}, {"date_of_birth", "1980-04-12"}}.dump();
  // One line with a doubtful phone number among the person's name, an ID, their date of birth and
  // a card number, so a question that quoted the whole line would give them away.
  const std::string line = "Sam Taylor NI JG103759A ring 020 7946 0958 born 12/04/1980 card 4111 1111 1111 1111 ok";
  open("mixed.pdf", {PageSpec{612, 792, 0,
                              lines_12pt({line, "Date of birth 12/04/1980", "Sam was born 12 Apr 1980",
                                          "Her brother was born 12/11/1985 in Leeds"},
                                         14.4),
                              ""}});
  relay_decisions(true);
  json r = call("pii_scan");
  ASSERT_FALSE(r.contains("error")) << r;
  auto sent = fake.requests_to("/decisions");
  ASSERT_EQ(sent.size(), 1u);
  const json body = sent[0].json_body();
  const json phone = item_of_kind(r, "phone");
  const std::string qid = "c" + std::to_string(phone["id"].get<int>());
  ASSERT_TRUE(body["state"]["items"].contains(qid)) << body;
  // Three words on either side of the number go along. Before it are NI, the ID and "ring"; after
  // it "born", the date and "card". The ID and the date each become [hidden], and the name and
  // card number lie outside the window.
  EXPECT_EQ(body["state"]["items"][qid], "NI [hidden] ring 020 7946 0958 born [hidden] card");
  // "1980" and "12/04" cover the person's own date of birth in its different spellings; the
  // brother's 1985 is allowed to travel.
  for (const char* secret : {"Taylor", "JG103759A", "4111", "1980", "12/04"})
    EXPECT_EQ(sent[0].body.find(secret), std::string::npos) << secret << " in " << sent[0].body;
  int asked_births = 0;
  for (const auto& item : r["items"])
    if (item["kind"] == "birth_date") {
      const std::string id = "c" + std::to_string(item["id"].get<int>());
      const bool brother = item["text"] == "12/11/1985";
      // Must hold both ways: the brother's date is asked about, and the person's own isn't,
      // written with slashes or with the month as a word.
      EXPECT_EQ(body["questions"].contains(id), brother) << item;
      if (brother) {
        ++asked_births;
        // The line ends after two words, so fewer follow the find than the three before it.
        EXPECT_EQ(body["state"]["items"][id], "brother was born 12/11/1985 in Leeds");
      }
    }
  // Without this count the loop would also pass if the scan had missed the brother's date.
  EXPECT_EQ(asked_births, 1) << r;
}

TEST_F(PiiTest, FieldsAndTextBoxesAreFoundAndLeaveTheFile) {
  // One field typed in here, one filled by another program without an appearance, and a text box.
  const std::string raw =
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (mail) /V (sam@example.org) /DA (/Helv 12 Tf 0 g) "
      "/Rect [72 500 372 520] /F 4 >>";
  open("form.pdf", {PageSpec{612, 792, 0, "", kCardField + " " + raw}});
  // The card field is listed first among the page's annotations, so it is field 0. Its object
  // number is what set_field takes.
  const int xref = vm::pdf::page_fields(bridge._need_doc(), 0).at(0).xref;
  ASSERT_FALSE(call("set_field", json::array({0, xref, "4111 1111 1111 1111"})).contains("error"));
  ASSERT_FALSE(call("annotate", json::array({0, "textbox", {{"pt", {72, 400}}, {"text", "Home 020 7946 0958"}}, json::object()}))
                   .contains("error"));
  json scan = call("pii_scan", json::array({false}));
  for (const char* kind : {"card", "email", "phone"}) EXPECT_TRUE(item_of_kind(scan, kind).is_object()) << kind << scan;
  ASSERT_FALSE(call("pii_redact", json::array({scan["items"]})).contains("error"));
  saved_text();
  const std::string path = bridge._need_doc().path;
  const std::string qdf = run("qpdf --qdf --object-streams=disable " + shq(path) + " - 2>/dev/null");
  // An empty dump would let each "is gone" check below succeed.
  ASSERT_FALSE(qdf.empty());
  const std::string text = run("pdftotext " + shq(path) + " - 2>/dev/null");
  // Looked for twice: in the objects, where a value or an old appearance could remain, and in the
  // text that pdftotext reads from the pages.
  for (const char* gone : {"4111", "example.org", "7946"}) {
    EXPECT_EQ(qdf.find(gone), std::string::npos) << gone;
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
}

TEST_F(PiiTest, BadRemovalsChangeNothing) {
  EXPECT_EQ(call("pii_redact", json::array({json::array({{{"page", 0}, {"rect", {1, 2, 3, 4}}}})}))["error"],
            "No document is open.");
  open("phone.pdf", {PageSpec{612, 792, 0, lines_12pt({kPhoneLine}), ""}, PageSpec{}});
  // Turning a page and undoing it leaves one redo step for state() to watch.
  ASSERT_FALSE(call("page_op", json::array({"rotate", 1, 90})).contains("error"));
  call("undo");  // one step to redo
  const json before = state();
  // A proper item over the phone line. It stands first in each list of several, so items must be
  // checked before the first removal starts, or its text would be gone by the time the bad one is
  // met.
  const json good = {{"page", 0}, {"rect", {72, 40, 300, 60}}};
  // With two pages, index 2 is one past the end. The malformed rects have three numbers, and text
  // in place of a number.
  const std::pair<json, std::string> cases[] = {
      {json::array(), "Tick at least one item to remove."},
      {json::array({good, {{"page", 2}, {"rect", {1, 2, 3, 4}}}}), "That page doesn't exist."},
      {json::array({good, {{"page", -1}, {"rect", {1, 2, 3, 4}}}}), "That page doesn't exist."},
      {json::array({good, {{"page", 1}, {"rect", {1, 2, 3}}}}), vm::kNotUnderstood},
      {json::array({good, {{"page", 1}, {"rect", {1, 2, "x", 4}}}}), vm::kNotUnderstood},
  };
  for (const auto& [items, sentence] : cases) {
    EXPECT_EQ(call("pii_redact", json::array({items})), json({{"error", sentence}})) << items;
    EXPECT_EQ(state(), before) << items;
  }
}

// Read-only fields filled by another program, each with an appearance of its own: a card number
// with the same default value, and a phone held by a parent field whose widgets stand on both
// pages. Removal empties them wherever they show and keeps their flag and the field beside them.
TEST_F(PiiTest, ReadOnlyFieldsUnderABoxLeaveTheFile) {
  // Builds an appearance stream that draws the text, so each value exists twice in the file: in
  // the field and in what is shown for it.
  auto shown = [](const std::string& text) {
    const std::string ap = "/Tx BMC q BT /Helv 12 Tf 0 g 2 5 Td (" + text + ") Tj ET Q EMC";
    return "<< /Type /XObject /Subtype /Form /BBox [0 0 300 20] /Resources << /Font << /Helv 3 0 R >> >> /Length " +
           std::to_string(ap.size()) + " >>\nstream\n" + ap + "\nendstream";
  };
  // Left open on purpose: the two page objects add their own /Annots and close the dictionary.
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /Helv 3 0 R >> >>";
  // The objects are numbered by their place here. The phone is field 7, holding the value, with
  // widgets 8 and 11 on the two pages; each widget is followed by its appearance.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R 7 0 R 13 0 R] /DA (/Helv 12 Tf 0 g) "
      "/DR << /Font << /Helv 3 0 R >> >> >> >>",
      "<< /Type /Pages /Kids [4 0 R 10 0 R] /Count 2 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      page + " /Annots [5 0 R 8 0 R 13 0 R] >>",
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (card) /Ff 1 /V (4111 1111 1111 1111) /DV (4111 1111 1111 1111) "
      "/DA (/Helv 12 Tf 0 g) /Rect [72 600 372 620] /F 4 /P 4 0 R /AP << /N 6 0 R >> >>",
      shown("4111 1111 1111 1111"),
      "<< /FT /Tx /T (phone) /Ff 1 /V (020 7946 0958) /DA (/Helv 12 Tf 0 g) /Kids [8 0 R 11 0 R] >>",
      "<< /Type /Annot /Subtype /Widget /Parent 7 0 R /Rect [72 500 372 520] /F 4 /P 4 0 R /AP << /N 9 0 R >> >>",
      shown("020 7946 0958"),
      page + " /Annots [11 0 R] >>",
      "<< /Type /Annot /Subtype /Widget /Parent 7 0 R /Rect [72 500 372 520] /F 4 /P 10 0 R /AP << /N 12 0 R >> >>",
      shown("020 7946 0958"),
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (keep) /Ff 1 /V (Keepsake) /DA (/Helv 12 Tf 0 g) "
      "/Rect [72 300 372 320] /F 4 /P 4 0 R /AP << /N 14 0 R >> >>",
      shown("Keepsake"),
  };
  // Display points of the two boxes on page 1.
  const json card = {72, 172, 372, 192}, phone = {72, 272, 372, 292};
  // Three ways to remove the same two fields: ticking the finds of the scan, blacking out areas,
  // and redacting words. The checks after them are shared, so the three must leave the same
  // result.
  const std::pair<std::string, std::function<json()>> routes[] = {
      {"pii_redact", [&] {
         json scan = call("pii_scan", json::array({false}));
         json ticked = json::array();
         // Only finds on the first page are ticked. The phone's widget on the second page must be
         // emptied all the same, because its value belongs to the shared parent field.
         for (const auto& item : scan["items"])
           if (item["page"] == 0) ticked.push_back(item);
         EXPECT_EQ(ticked.size(), 2u) << scan;
         return call("pii_redact", json::array({ticked}));
       }},
      {"redact an area", [&] { return call("annotate", json::array({0, "redact", {{"rects", {card, phone}}}, json::object()})); }},
      {"redact words", [&] {
         return call("annotate", json::array({0, "redact", {{"rects", {card, phone}}, {"text", true}}, json::object()}));
       }},
  };
  for (const auto& [route, remove] : routes) {
    SCOPED_TRACE(route);
    const fs::path file = home / "docs" / (std::to_string(&route - &routes[0].first) + "ro.pdf");
    fs::create_directories(file.parent_path());
    fixtures::write_objects(file, objects);
    ASSERT_FALSE(call("open_file", json::array({file.string()})).contains("error"));
    json r = remove();
    ASSERT_FALSE(r.contains("error")) << r;
    const std::string text = saved_text();
    const std::string qdf = run("qpdf --qdf --object-streams=disable " + shq(bridge._need_doc().path) + " - 2>/dev/null");
    // The read-only flag must survive in the file. Finding it also shows that the dump isn't
    // empty, which the searches below need.
    ASSERT_NE(qdf.find("/Ff 1"), std::string::npos);
    // Each number is drawn by its own appearance streams, so a field emptied in /V but still
    // showing its old picture would be caught here.
    for (const char* gone : {"4111", "7946"}) {
      EXPECT_EQ(qdf.find(gone), std::string::npos) << gone;
      EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    }
    EXPECT_NE(text.find("Keepsake"), std::string::npos) << text;
    for (const auto& f : vm::pdf::page_fields(bridge._need_doc(), 0)) {
      EXPECT_TRUE(f.readonly()) << f.name;
      // The two boxed fields are emptied but still there, and the third, outside the boxes, keeps
      // its value.
      EXPECT_EQ(f.value, f.name == "keep" ? "Keepsake" : "") << f.name;
    }
    call("close_document");
  }
}
