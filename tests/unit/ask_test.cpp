// Asking the document against the fake AI service: what the plan sends, streaming into the
// job's record, the conversation and its kept copy, the letter card, the retries the services
// allow, cancelling, and pages read here by Tesseract.
#include "ai/ask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "ai/keyring.h"
#include "ai/letter_card.h"
#include "ai/prompts.h"
#include "fake_ai.h"
#include "fixtures.h"
#include "frame/docmemory.h"
#include "scan_fixture.h"

using namespace vm::ai;
using fake_ai::FakeAi;
using vm::json;
namespace fs = std::filesystem;
using fixtures::PathFirst;

namespace {

constexpr const char* kChat = "/v1/chat/completions";

class AskTest : public ::testing::Test {
 protected:
  fixtures::TempHome home;
  std::shared_ptr<fake_ai::MemorySecrets> keys = std::make_shared<fake_ai::MemorySecrets>();
  FakeAi fake;
  std::unique_ptr<vm::Bridge> bridge = std::make_unique<vm::Bridge>();

  void SetUp() override {
    load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    use_secrets(keys);
  }
  void TearDown() override {
    bridge.reset();
    use_secrets(nullptr);
  }
  json call(const std::string& name, json args = json::array()) { return bridge->post(name, args); }
  void use(const std::string& provider, const std::string& path, const std::string& model = "fake-model") {
    keys->saved[provider] = "key-12345678";
    json r = call("ai_settings_set", json::array({{{"enabled", true},
                                                   {"provider", provider},
                                                   {"base_urls", {{provider, fake.url() + path}}},
                                                   {"models", {{provider, model}}},
                                                   {"consent", {{provider, true}}}}}));
    ASSERT_FALSE(r.contains("error")) << r;
  }
  std::string letter(const std::string& name = "letter.pdf") {
    auto file = home / name;
    fixtures::write_pdf(file, {{612, 792, 0, "Acme Water: pay 50 pounds by 2 December 2026", ""},
                               {612, 792, 0, "Reference CT-4471-2290", ""},
                               {612, 792, 0, "Call 0800 123 456", ""}});
    return file.string();
  }
  void open(const std::string& file) { ASSERT_FALSE(call("open_file", {file}).contains("error")); }
  json ask(json args) {
    json r = call("ai_ask", args);
    EXPECT_TRUE(r.contains("job")) << r;
    return r;
  }
  json wait(const std::string& job) {
    json s;
    if (fixtures::eventually([&] {
          s = call("ai_status", {job});
          return s.value("done", false) || s.contains("error");
        }))
      return s;
    ADD_FAILURE() << "the job did not end";
    return nullptr;
  }
  json done(json args) { return wait(ask(std::move(args))["job"]); }
};

}  // namespace

TEST_F(AskTest, ASummaryStreamsIntoTheJobAndIsKeptAcrossARestart) {
  use("custom", "/v1");
  fake.on("POST", kChat, fake_ai::chat_answer({"Acme ", "wants ", "50 pounds."}, "stop", true, 20));
  open(letter());
  json started = ask({"summary"});
  EXPECT_EQ(started["pages"], "1-3");
  EXPECT_EQ(started["partial"], false);
  EXPECT_EQ(started["model"], "fake-model");
  json s = wait(started["job"]);
  EXPECT_EQ(s["text"], "Acme wants 50 pounds.");
  EXPECT_EQ(s["problem"], nullptr);
  EXPECT_EQ(s["cancelled"], false);
  EXPECT_TRUE(s["first_s"].is_number());
  EXPECT_TRUE(s.contains("elapsed_s"));

  auto sent = fake.requests_to(kChat).at(0).json_body();
  const std::string system = sent["messages"][0]["content"];
  EXPECT_NE(system.find("<document name=\"letter.pdf\" pages=\"3\">"), std::string::npos);
  EXPECT_NE(system.find("Reference CT-4471-2290"), std::string::npos);
  EXPECT_EQ(sent["messages"].back()["content"], prompt_text({"modes", "summary"}));

  bridge = std::make_unique<vm::Bridge>();
  open(letter());
  json h = call("ai_history");
  EXPECT_EQ(h["kept"], true);
  ASSERT_EQ(h["turns"].size(), 1u);
  EXPECT_EQ(h["turns"][0]["label"], "Summarise this document");
  EXPECT_EQ(h["turns"][0]["answer"], "Acme wants 50 pounds.");
  EXPECT_FALSE(h["turns"][0].contains("prompt"));

  // The kept conversation is sent with the next question.
  done({"ask", "And when?"});
  auto again = fake.requests_to(kChat).at(1).json_body()["messages"];
  ASSERT_EQ(again.size(), 4u);  // system, the summary's exchange, the question
  EXPECT_EQ(again[2]["content"], "Acme wants 50 pounds.");

  EXPECT_EQ(call("ai_reset_chat")["ok"], true);
  EXPECT_EQ(call("ai_history")["turns"].size(), 0u);
  bridge = std::make_unique<vm::Bridge>();
  open(letter());
  EXPECT_EQ(call("ai_history")["turns"].size(), 0u);
}

TEST_F(AskTest, ClaudeGetsTheDocumentBesideTheSystemText) {
  use("anthropic", "");
  fake.on("POST", "/v1/messages", fake_ai::claude_answer({"It is a bill."}));
  open(letter());
  json s = done({"ask", "What is this?"});
  EXPECT_EQ(s["text"], "It is a bill.");
  auto body = fake.requests_to("/v1/messages").at(0).json_body();
  ASSERT_TRUE(body["system"].is_array());
  EXPECT_EQ(body["system"][0]["text"], prompt_text({"system"}));
  EXPECT_NE(body["system"][1]["text"].get<std::string>().find("<document"), std::string::npos);
  EXPECT_EQ(body["messages"].back()["content"], "What is this?");
}

TEST_F(AskTest, ThinkingItThroughReplacesTheLastExchange) {
  use("custom", "/v1");
  fake.on("POST", kChat, {fake_ai::chat_answer({"Quick answer."}), fake_ai::chat_answer({"Careful answer."})});
  open(letter());
  done({"ask", "What is due?"});
  json s = done({"ask", "What is due?", nullptr, nullptr, true, true});
  EXPECT_EQ(s["text"], "Careful answer.");
  EXPECT_EQ(s["think"], true);
  auto second = fake.requests_to(kChat).at(1).json_body()["messages"];
  EXPECT_EQ(second.size(), 2u);  // system and the question: the replaced exchange is not sent
  json h = call("ai_history")["turns"];
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["answer"], "Careful answer.");
  EXPECT_EQ(h[0]["think"], true);
}

TEST_F(AskTest, ALetterCardWithItsFixedShapeAndWithTheShapeInWords) {
  use("custom", "/v1");
  const std::string answer =
      R"({"from": {"text": "Acme Water", "page": 1}, "about": {"text": "Water bill", "page": 1}, "asks": [{"text": "Pay", "page": 1}],)"
      R"( "deadline": {"date": "2026-12-02", "text": "", "page": 3}, "amount": {"text": "£99", "page": 1},)"
      R"( "references": [{"label": "Ref", "value": "ct 4471 2290", "page": 1}], "contact": {"text": "", "page": 0}, "next_step": {"text": "", "page": 0}})";
  fake.on("POST", kChat, fake_ai::chat_answer({answer.substr(0, 40), answer.substr(40)}));
  open(letter());
  json s = done({"card", "", nullptr, nullptr, true, true});
  ASSERT_EQ(s["problem"], nullptr) << s;
  EXPECT_EQ(s["think"], false);  // never for a card
  auto body = fake.requests_to(kChat).at(0).json_body();
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "letter_card");
  EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"], prompt({"card", "schema"}));
  EXPECT_EQ(body["max_tokens"], prompt_count({"card", "answer_tokens"}));
  const json& card = s["card"];
  EXPECT_EQ(card["deadline"], json({{"date", "2026-12-02"}, {"text", "2 December 2026"}, {"page", 1}, {"found", true}}));
  EXPECT_EQ(card["amount"]["found"], false);
  EXPECT_EQ(card["references"][0]["page"], 2);
  json h = call("ai_history")["turns"];
  EXPECT_EQ(h[0]["label"], prompt_text({"card", "label"}));
  EXPECT_EQ(h[0]["card"], card);

  // Refused shape: asked again with the shape written out, the earlier text dropped.
  fake.on("POST", kChat, {fake_ai::failure(400, "response_format not supported"), fake_ai::chat_answer({answer})});
  json again = done({"card"});
  ASSERT_EQ(again["problem"], nullptr) << again;
  EXPECT_EQ(again["text"], answer);
  auto retry = fake.requests_to(kChat).back().json_body();
  EXPECT_FALSE(retry.contains("response_format"));
  EXPECT_EQ(retry["max_tokens"], prompt_count({"card", "answer_tokens"}));
  EXPECT_EQ(retry["messages"].back()["content"],
            prompt_text({"card", "prompt"}) + "\n\nThe JSON, in exactly this shape:\n" + letter_card::card_shape());

  fake.on("POST", kChat, fake_ai::chat_answer({"Sorry, I can't."}));
  EXPECT_EQ(done({"card"})["problem"], "127.0.0.1 didn't answer in the expected form. Try again.");
  fake.on("POST", kChat, fake_ai::chat_answer({"{\"from\": "}, "length"));
  EXPECT_EQ(done({"card"})["problem"], "127.0.0.1's answer was cut short. Try again.");
}

TEST_F(AskTest, CancellingKeepsWhatCameAndAddsNoTurn) {
  use("custom", "/v1");
  std::vector<std::string> pieces(40, "word ");
  fake.on("POST", kChat, fake_ai::chat_answer(pieces, "stop", true, 50));
  open(letter());
  std::string job = ask({"ask", "Tell me everything"})["job"];
  ASSERT_TRUE(fixtures::eventually([&] { return call("ai_status", {job})["text"] != ""; }));
  EXPECT_EQ(call("ai_cancel", {job})["ok"], true);
  json s = wait(job);
  EXPECT_EQ(s["cancelled"], true);
  EXPECT_EQ(s["problem"], nullptr);
  EXPECT_NE(s["text"], "");
  EXPECT_LT(s["text"].get<std::string>().size(), 40u * 5u);
  EXPECT_EQ(call("ai_history")["turns"].size(), 0u);
  EXPECT_EQ(call("ai_cancel", {"nosuchjob"})["ok"], true);
  EXPECT_EQ(call("ai_status", {"nosuchjob"})["error"], "That answer is no longer available.");
}

TEST_F(AskTest, AQuestionKeepsItsTurnWithItsOwnDocument) {
  use("custom", "/v1");
  fake.on("POST", kChat, fake_ai::chat_answer({"About ", "the letter."}, "stop", true, 150));
  std::string first = letter("first.pdf");
  open(first);
  std::string job = ask({"ask", "What is it?"})["job"];
  auto other = home / "other.pdf";
  fixtures::write_pdf(other, fixtures::numbered(2));
  open(other.string());
  EXPECT_EQ(wait(job)["text"], "About the letter.");
  EXPECT_EQ(call("ai_history")["turns"].size(), 0u);
  vm::DocMemory memory(home / ".vorlane");
  json kept = memory.load_chat(vm::fingerprint(first));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["label"], "What is it?");
}

TEST_F(AskTest, APasswordProtectedDocumentKeepsNoConversation) {
  use("custom", "/v1");
  fake.on("POST", kChat, fake_ai::chat_answer({"Secret answer."}));
  std::string plain = letter("plain.pdf");
  std::string locked = (home / "locked.pdf").string();
  vm::pdf::PdfModel(plain).save(locked, "pw");
  call("open_file", {locked});
  ASSERT_FALSE(call("unlock", {"pw"}).contains("error"));
  done({"ask", "Anything?"});
  json h = call("ai_history");
  EXPECT_EQ(h["kept"], false);
  EXPECT_EQ(h["turns"].size(), 1u);
  EXPECT_FALSE(fs::exists(home / ".vorlane" / "docs") &&
               std::any_of(fs::directory_iterator(home / ".vorlane" / "docs"), fs::directory_iterator(),
                           [](const fs::directory_entry& e) { return e.path().string().ends_with(".ask.json"); }));
}

TEST_F(AskTest, RefusalsBeforeAnythingIsSent) {
  EXPECT_EQ(call("ai_ask", {"summary"})["error"], "The AI assistant is switched off. Turn it on in Settings.");
  use("custom", "/v1");
  EXPECT_EQ(call("ai_ask", {"summary"})["error"], "No document is open.");
  open(letter());
  EXPECT_EQ(call("ai_ask", {"ask", "   "})["error"], "Type a question first.");
  EXPECT_EQ(call("ai_preview", {"explain", "", " "})["error"], "Select some text first, then choose Explain.");
  auto blank = home / "blank.pdf";
  fixtures::write_pdf(blank, {{612, 792, 0, "", ""}});
  open(blank.string());
  EXPECT_EQ(call("ai_preview", {"summary"})["error"], "This document has no text or pictures of text to read.");
  EXPECT_TRUE(fake.requests_to(kChat).empty());
}

TEST_F(AskTest, ThePreviewSaysWhatGoes) {
  use("custom", "/v1");
  open(letter());
  json p = call("ai_preview", {"explain", "Is it urgent?", std::string(5000, 'x'), 1});
  EXPECT_EQ(p["provider"], "127.0.0.1");  // a service of one's own goes by its host
  EXPECT_EQ(p["pages"], "1-3");
  EXPECT_EQ(p["consent"], true);
  EXPECT_EQ(p["pictures"], "");
  EXPECT_EQ(p["picture_mb"], 0.0);
  EXPECT_EQ(p["page_count"], 3);
  EXPECT_NE(p["text"].get<std::string>().find("<page number=\"2\">"), std::string::npos);
  const std::string prompt = p["prompt"];
  EXPECT_EQ(prompt.rfind("On page 2 I selected", 0), 0u);
  EXPECT_NE(prompt.find("\"" + std::string(4000, 'x') + "\""), std::string::npos);
  EXPECT_NE(prompt.find("My question about it: Is it urgent?"), std::string::npos);
  EXPECT_EQ(turn_label("explain", "", "  a\n  b  " + std::string(200, 'c')), "Explain: \u201ca b " + std::string(136, 'c') + "\u2026\u201d");
  EXPECT_EQ(turn_label("ask", "  " + std::string(4100, 'q'), std::nullopt), std::string(4000, 'q'));
  EXPECT_TRUE(fake.requests_to(kChat).empty());
}

namespace {

// A prompts file like ours with other limits.
void limits(const fixtures::TempHome& home, long max_chars, long max_images) {
  json p = read_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
  p["max_chars"] = max_chars;
  p["max_images"] = max_images;
  std::ofstream(home / "prompts.json") << p.dump();
  load_prompts(home / "prompts.json");
}

std::vector<int> pages_of(const Plan& p) { return p.pages; }

}  // namespace

TEST_F(AskTest, PlansForScansAndLongPages) {
  auto& mixin = *bridge->feature<AiMixin>();
  limits(home, 100000, 2);
  auto scans = home / "scans.pdf";
  fixtures::write_scan_pdf(scans, {{"One", ""}, {"Two", ""}, {"Three", ""}});
  open(scans.string());
  Plan all = mixin._ai_plan("summary", "", std::nullopt, std::nullopt);
  EXPECT_EQ(pages_of(all), (std::vector<int>{0, 1}));
  EXPECT_TRUE(all.partial);
  EXPECT_EQ(all.pic_pages, (std::vector<int>{0, 1}));
  EXPECT_EQ(all.doc, "");
  // The page on screen takes the place of the last one.
  EXPECT_EQ(pages_of(mixin._ai_plan("summary", "", std::nullopt, 2)), (std::vector<int>{0, 2}));

  auto mixed = home / "mixed.pdf";
  fixtures::write_scan_pdf(mixed, {{"", "Letter text about the water bill"}, {"Scan", ""}, {"", "More words here"}, {"Late", ""}});
  open(mixed.string());
  Plan m = mixin._ai_plan("ask", "water", std::nullopt, std::nullopt);
  EXPECT_EQ(pages_of(m), (std::vector<int>{0, 1, 2}));  // the scan at index 3 is past max_images
  EXPECT_EQ(m.pic_pages, std::vector<int>{1});
  EXPECT_FALSE(m.partial);
  EXPECT_EQ(mixin._ai_plan("ask", "water", std::nullopt, 3).pic_pages, (std::vector<int>{1, 3}));

  // A page longer than the whole budget still goes, cut to it.
  limits(home, 10, 2);
  auto long_page = home / "long.pdf";
  fixtures::write_pdf(long_page, {{612, 792, 0, "A first page that is long", ""}, {612, 792, 0, "Second page also long", ""}});
  open(long_page.string());
  Plan cut = mixin._ai_plan("ask", "second", std::nullopt, 1);
  EXPECT_EQ(pages_of(cut), std::vector<int>{1});
  EXPECT_TRUE(cut.partial);
  EXPECT_NE(cut.doc.find("\nSecond pag\n"), std::string::npos) << cut.doc;
  EXPECT_EQ(pages_of(mixin._ai_plan("ask", "second", std::nullopt, std::nullopt)), std::vector<int>{0});
}

TEST_F(AskTest, AnEditedDocumentIsChosenFromAsItIsNow) {
  // The page choice reads what it remembered of the texts only while the document is unchanged.
  auto& mixin = *bridge->feature<AiMixin>();
  limits(home, 55, 8);
  auto file = home / "animals.pdf";
  fixtures::write_pdf(file, {{612, 792, 0, "Apples grow on trees here", ""},
                             {612, 792, 0, "Water bills arrive monthly", ""},
                             {612, 792, 0, "Zebras run in the grassland", ""}});
  open(file.string());
  EXPECT_EQ(pages_of(mixin._ai_plan("ask", "ZEBRAS", std::nullopt, std::nullopt)), (std::vector<int>{0, 2}));
  EXPECT_EQ(pages_of(mixin._ai_plan("ask", "zebras", std::nullopt, std::nullopt)), (std::vector<int>{0, 2}));
  ASSERT_FALSE(call("page_op", {"move", 2, 1}).contains("error"));
  Plan moved = mixin._ai_plan("ask", "zebras", std::nullopt, std::nullopt);
  EXPECT_EQ(pages_of(moved), (std::vector<int>{0, 1}));
  EXPECT_NE(moved.doc.find("<page number=\"2\">\nZebras"), std::string::npos) << moved.doc;
  ASSERT_FALSE(call("undo").contains("error"));
  EXPECT_EQ(pages_of(mixin._ai_plan("ask", "zebras", std::nullopt, std::nullopt)), (std::vector<int>{0, 2}));
}

namespace {

// A `tesseract` that counts its runs and reads nothing until the test lets it (`go`, or a minute
// passes), so what a test sees while a page is read doesn't depend on the machine's speed.
fs::path slow_tesseract(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "tesseract") << "#!/bin/sh\necho run >> '" << (dir / "runs").string() << "'\n"
                                   << "i=0; while [ ! -e '" << (dir / "go").string()
                                   << "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n"
                                   << "exec /usr/bin/tesseract \"$@\"\n";
  fs::permissions(dir / "tesseract", fs::perms::owner_all);
  return dir;
}

void let_read(const fs::path& dir) { std::ofstream(dir / "go").put('\n'); }

int runs(const fs::path& dir) {
  std::ifstream in(dir / "runs");
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

}  // namespace

TEST_F(AskTest, ScansAreReadHereForAServiceWithoutPictures) {
  use("custom", "/v1");
  fake.on("POST", kChat, fake_ai::chat_answer({"Invoice 4471 is due."}));
  auto scan = home / "scan.pdf";
  fixtures::write_scan_pdf(scan, {{"Invoice 4471 due 2 December 2026", ""}});
  open(scan.string());
  auto dir = slow_tesseract(home / "bin");
  PathFirst path(dir);
  json p = call("ai_preview", {"summary"});
  EXPECT_EQ(p["ocr"], "1");
  EXPECT_EQ(p["pictures"], "");
  EXPECT_EQ(p["text"], "[Text read on this PC from the pictures of page 1]");

  std::string job = ask({"summary"})["job"];
  std::string progress;
  fixtures::eventually([&] {
    progress = call("ai_status", {job})["progress"];
    return !progress.empty();
  });
  EXPECT_EQ(progress, "Reading page 1 on this PC (1 of 1)\u2026");
  let_read(dir);
  EXPECT_EQ(wait(job)["text"], "Invoice 4471 is due.");
  std::string system = fake.requests_to(kChat).at(0).json_body()["messages"][0]["content"];
  EXPECT_NE(system.find("Invoice 4471"), std::string::npos) << system;
  done({"todo"});
  EXPECT_EQ(runs(dir), 1);
}

TEST_F(AskTest, CancellingWhileReadingStopsBeforeTheNextPage) {
  use("custom", "/v1");
  auto scan = home / "scans.pdf";
  fixtures::write_scan_pdf(scan, {{"One", ""}, {"Two", ""}, {"Three", ""}});
  open(scan.string());
  auto dir = slow_tesseract(home / "bin");
  PathFirst path(dir);
  std::string job = ask({"summary"})["job"];
  // The cancel comes while the first page is being read.
  ASSERT_TRUE(fixtures::eventually([&] { return call("ai_status", {job})["progress"] != ""; }));
  call("ai_cancel", {job});
  let_read(dir);
  json s = wait(job);
  EXPECT_EQ(s["cancelled"], true);
  EXPECT_EQ(s["problem"], nullptr);
  EXPECT_LE(runs(dir), 1);
  EXPECT_TRUE(fake.requests_to(kChat).empty());
}

TEST_F(AskTest, RefusedPicturesAreReadHereAndSentAsText) {
  use("openai", "/v1", "gpt-test");
  fake.on("POST", kChat, {fake_ai::failure(400, "image input not supported"), fake_ai::chat_answer({"Read it."})});
  auto scan = home / "scan.pdf";
  fixtures::write_scan_pdf(scan, {{"Invoice 4471 due 2 December 2026", ""}});
  open(scan.string());
  json p = call("ai_preview", {"summary"});
  EXPECT_EQ(p["pictures"], "1");
  EXPECT_EQ(p["picture_mb"], 0.3);
  json s = done({"summary"});
  EXPECT_EQ(s["text"], "Read it.");
  auto requests = fake.requests_to(kChat);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("image_url"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("image_url"), std::string::npos);
  std::string system = requests[1].json_body()["messages"][0]["content"];
  EXPECT_NE(system.find("Invoice 4471"), std::string::npos);
}

TEST_F(AskTest, TheDeadlineGoesToTheCalendar) {
  auto dir = home / "bin";
  fs::create_directories(dir);
  std::ofstream(dir / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << (dir / "opened").string() << "'\n";
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  PathFirst path(dir);
  auto file = home / "A: bill?? from \"Acme\".pdf";
  fixtures::write_pdf(file, fixtures::numbered(1));
  open(file.string());
  json card = {{"deadline", {{"date", "2026-12-02"}, {"text", "2 December 2026"}, {"page", 1}}},
               {"asks", json::array({{{"text", "Pay"}, {"page", 1}}})}};
  json r = call("ai_card_calendar", {card});
  ASSERT_EQ(r["ok"], true) << r;
  fs::path ics = r["path"].get<std::string>();
  EXPECT_EQ(ics.filename(), "A  bill  from  Acme - deadline.ics");  // each run of : ? " is one blank
  EXPECT_EQ(ics.parent_path().filename().string().rfind("velmorant-calendar-", 0), 0u);
  std::ifstream in(ics);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\r\nDTSTART;VALUE=DATE:20261202\r\n"), std::string::npos);
  // The fake's file exists as soon as its shell opens it, before the line is in it.
  std::string line;
  fixtures::eventually([&] {
    std::ifstream opened(dir / "opened");
    std::string whole((std::istreambuf_iterator<char>(opened)), std::istreambuf_iterator<char>());
    if (!whole.empty() && whole.back() == '\n') line = whole.substr(0, whole.size() - 1);
    return !line.empty();
  });
  EXPECT_EQ(line, ics.string());
  for (const char* date : {"2026-02-30", ""}) {
    json bad = {{"deadline", {{"date", date}, {"text", "soon"}, {"page", 1}}}};
    EXPECT_EQ(call("ai_card_calendar", {bad})["error"], "This letter has no deadline to add.");
  }
  fs::remove_all(ics.parent_path());
}

TEST_F(AskTest, TheRelaysNewModelIsFetchedOnce) {
  fake.relay_code("code-123");
  fake.on("GET", "/vorlane/config", {fake_ai::answer(200, {{"answer_model", "model-one"}}),
                                     fake_ai::answer(200, {{"answer_model", "model-two"}})});
  ASSERT_FALSE(call("ai_join", json::array({fake_ai::invitation(fake.url(), "code-123")})).contains("error"));
  call("ai_settings_set", json::array({{{"consent", {{"relay", true}}}}}));
  fake.on("POST", kChat, {fake_ai::failure(409, "The model changed."), fake_ai::chat_answer({"Fine."})});
  open(letter());
  json s = done({"summary"});
  EXPECT_EQ(s["text"], "Fine.");
  EXPECT_EQ(s["model"], "model-two");
  auto sent = fake.requests_to(kChat);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json_body()["model"], "model-one");
  EXPECT_EQ(sent[1].json_body()["model"], "model-two");

  fake.on("POST", kChat, fake_ai::failure(409, "The model changed."));
  json twice = done({"todo"});
  EXPECT_EQ(twice["problem"], "The model changed.");
  EXPECT_EQ(twice["text"], "");
}
