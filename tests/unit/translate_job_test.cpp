// The translation job against the fake AI service, answering by the page its prompt names:
// what each page's request holds, the notes request, pauses shared by busy workers, the relay's
// model change fetched once, the cut-short marker, and pictures refused part-way. The job's clock
// is the test's: a busy minute costs nothing.
#include "ai/translate_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "ai/keyring.h"
#include "ai/prompts.h"
#include "ai/translate_prompts.h"
#include "fake_ai.h"
#include "fixtures.h"
#include "scan_fixture.h"
#include "test_clock.h"

using namespace vm::ai;
using fake_ai::FakeAi;
using test_clock::Rounds;
using test_clock::TestClock;
using vm::json;
namespace fs = std::filesystem;

namespace {

// Runs whole translation jobs through the bridge's calls, then checks both the job's last status
// and the requests that the fake service recorded. A test chooses a provider with use() or joins
// the relay, sets the fake's answer, opens a document and starts a job, mostly through run(),
// which polls until it ends. Page numbers differ by one between the two sides: calls and status
// keys count from 0, prompts and so the answers from 1. Recorded requests add up over a test, so
// checks on a later job take the earlier ones into account.
constexpr const char* kChat = "/v1/chat/completions";

// Gives 0 when the request names no page. Prompts count pages from 1, so 0 can't be mistaken for
// one, and the notes test uses it to tell the notes request from page requests.
int page_of(const fake_ai::Request& r) {
  std::smatch m;
  const std::string body = r.body;
  return std::regex_search(body, m, std::regex("Translate page (\\d+) of")) ? std::stoi(m[1]) : 0;
}
// The content is either plain text or a list of parts. A list comes back as its JSON text, so a
// search for words still works, but line feeds in it are then escaped.
std::string last_message(const fake_ai::Request& r) {
  const json b = r.json_body();
  const json& c = b["messages"].back()["content"];
  return c.is_string() ? c.get<std::string>() : c.dump();
}

class TranslateJobTest : public ::testing::Test {
 protected:
  fixtures::TempHome home;
  std::shared_ptr<fake_ai::MemorySecrets> keys = std::make_shared<fake_ai::MemorySecrets>();
  FakeAi fake;
  TestClock tc;
  std::unique_ptr<vm::Bridge> bridge = std::make_unique<vm::Bridge>();

  void SetUp() override {
    load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    use_secrets(keys);
    // The clock's two functions keep a pointer to tc, so tc has to outlive the bridge. It is
    // declared before the bridge, and TearDown drops the bridge earlier still.
    translate().clock = tc.clock();
  }
  // The bridge goes first, while the secrets and prompts it works with are still in place. Loading
  // the program's prompts again undoes the changed file of the notes test, which would otherwise
  // carry over into later tests.
  void TearDown() override {
    bridge.reset();
    use_secrets(nullptr);
    load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
  }
  TranslateMixin& translate() { return TranslateMixin::of(*bridge); }
  json call(const std::string& name, json args = json::array()) { return bridge->post(name, args); }
  void use(const std::string& provider, const std::string& model = "fake-model", const std::string& path = "/v1") {
    keys->saved[provider] = "key-12345678";
    // The outer json::array matters: nlohmann reads a bare brace list of name and value pairs as
    // an object, while the call needs a list holding one object.
    json r = call("ai_settings_set", json::array({{{"enabled", true},
                                                   {"provider", provider},
                                                   {"base_urls", {{provider, fake.url() + path}}},
                                                   {"models", {{provider, model}}},
                                                   {"consent", {{provider, true}}}}}));
    ASSERT_FALSE(r.contains("error")) << r;
  }
  // Each page answered "Page <n> in French." after `pause_ms`.
  void by_page(int pause_ms = 0, const std::string& finish = "stop") {
    // Captured by value, because the fake calls this long after by_page() has returned.
    fake.answer_with("POST", kChat, [pause_ms, finish](const fake_ai::Request& r) {
      fake_ai::Reply reply = fake_ai::chat_answer({"Page " + std::to_string(page_of(r)), " in French."}, finish);
      reply.pause_ms = pause_ms;
      return reply;
    });
  }
  // One page for each text. The file is always doc.pdf, the name that the notes prompt and
  // Claude's document tag are later compared with.
  void open(const std::vector<std::string>& texts) {
    std::vector<fixtures::PageSpec> pages;
    for (const auto& t : texts) pages.push_back({612, 792, 0, t, ""});
    auto file = home / "doc.pdf";
    fixtures::write_pdf(file, pages);
    ASSERT_FALSE(call("open_file", {file.string()}).contains("error"));
  }
  // Starts a job and polls its status until it is done or reports an error. With `again` set,
  // pages that already have a translation are asked for anew, which the tests need when they run
  // the same page twice.
  json run(json pages, bool again = false) {
    json r = call("translate_start", {pages, "French", again});
    EXPECT_TRUE(r.contains("job")) << r;
    json s;
    if (fixtures::eventually([&] {
          s = call("translate_status", {r["job"]});
          return s.value("done", false) || s.contains("error");
        }))
      return s;
    // Reading a missing key of the null returned below gives null, which looks like "no problem"
    // to a caller, so the failure has to be recorded here.
    ADD_FAILURE() << "the job did not end";
    return nullptr;
  }
};

}  // namespace

TEST_F(TranslateJobTest, APageBetweenOnesAlreadyTranslatedFinishesItsLastSentence) {
  use("custom");
  by_page();
  open({"Line one", "Line two", "Line three", "Line four", "Line five", "Line six", "Line seven"});
  // Index 5 is page 6. Its translation is kept, so the next run over indexes 4 and 5 sends a
  // request for page 5 alone.
  run({5});
  const size_t before = fake.requests_to(kChat).size();
  json s = run({4, 5});
  auto sent = fake.requests_to(kChat);
  ASSERT_EQ(sent.size(), before + 1);  // page 6 came back from this run's translations
  EXPECT_EQ(page_of(sent.back()), 5);
  const std::string message = last_message(sent.back());
  // Page 4 is in neither run, so page 5 must not be told that its opening was already used to
  // finish page 4. The end of page 4 is still sent along as context, as checked below.
  EXPECT_EQ(message.find("begins by finishing a sentence from page 4"), std::string::npos) << message;
  EXPECT_NE(message.find(fill(prompt_text({"translate", "finish_end"}), {{"page", "5"}, {"next", "6"}})), std::string::npos)
      << message;
  EXPECT_NE(message.find("the end of page 4:\nLine four"), std::string::npos);
  EXPECT_EQ(s["pages"]["5"]["text"], "Page 6 in French.");
  EXPECT_EQ(s["pages"]["4"]["text"], "Page 5 in French.");
}

TEST_F(TranslateJobTest, NotesGoFirstForSeveralPagesAndServeTheNextJob) {
  json all = prompts();
  // The three short pages would otherwise risk falling under the least number of characters for
  // which notes are made.
  all["translate"]["notes_min_chars"] = 10;
  std::ofstream(home / "prompts.json") << all.dump();
  load_prompts(home / "prompts.json");
  use("custom");
  by_page();
  fake.answer_with("POST", kChat, [](const fake_ai::Request& r) {
    // Only the notes request names no page. Its answer is padded with blanks and a line feed, and
    // the page requests must carry it trimmed.
    if (page_of(r) == 0) return fake_ai::chat_answer({"  Call the reader vous.\n"});
    return fake_ai::chat_answer({"Page " + std::to_string(page_of(r)) + "."});
  });
  open({"Dear customer, your bill", "is due on Monday", "Yours, Acme"});
  // Three requests may run at once, yet the notes must still come first and alone, since both page
  // requests quote them.
  translate().at_once_override = 3;
  json s = run({0, 1});
  EXPECT_EQ(s["problem"], nullptr) << s;
  auto sent = fake.requests_to(kChat);
  ASSERT_EQ(sent.size(), 3u);
  const json notes = sent[0].json_body();
  // Found at 0 means that the system message starts with the notes instructions; the pages' text
  // follows. The third page isn't part of this job, so its words must not be there.
  EXPECT_EQ(notes["messages"][0]["content"].get<std::string>().find(notes_system("French")), 0u);
  EXPECT_NE(notes["messages"][0]["content"].get<std::string>().find("Dear customer"), std::string::npos);
  EXPECT_EQ(notes["messages"][0]["content"].get<std::string>().find("Yours, Acme"), std::string::npos);
  EXPECT_EQ(last_message(sent[0]), notes_prompt("doc.pdf", "French"));
  for (size_t k = 1; k < 3; ++k)
    EXPECT_NE(last_message(sent[k]).find("Notes about the whole document, to keep the translation consistent:\nCall the reader vous."),
              std::string::npos);

  // The next job over other pages of the same document and language reuses them; one page asks for none.
  run({2});
  sent = fake.requests_to(kChat);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(last_message(sent[3]).find("Call the reader vous."), std::string::npos);
}

TEST_F(TranslateJobTest, BusyWorkersShareOnePauseAndTheSixthPauseEndsTheJob) {
  use("custom");
  translate().at_once_override = 3;
  // Atomic because the answers may be made on several threads at once. The counter gives 3, 2 and
  // 1 to the first three requests, which are refused; later ones see 0 or less and are answered.
  std::atomic<int> busy{3};
  fake.answer_with("POST", kChat, [&busy](const fake_ai::Request& r) {
    fake_ai::Reply reply = busy-- > 0 ? fake_ai::failure(429, "Too many requests")
                                      : fake_ai::chat_answer({"Page " + std::to_string(page_of(r)) + "."});
    // The delay keeps the three requests under way together, so that each worker meets a refusal.
    reply.pause_ms = 100;
    return reply;
  });
  open({"One", "Two", "Three"});
  json s = run({0, 1, 2});
  EXPECT_EQ(s["problem"], nullptr) << s;
  for (const char* k : {"0", "1", "2"}) EXPECT_EQ(s["pages"][k]["done"], true);
  EXPECT_EQ(s["pages"]["2"]["text"], "Page 3.");
  // Three refusals, then the same three pages answered.
  EXPECT_EQ(fake.requests_to(kChat).size(), 6u);

  // Always busy: each round of three busy answers is one pause; the sixth ends the job. Counting
  // every busy answer would have stopped after six requests.
  tc.workers = 3;
  Rounds rounds(3);
  fake.answer_with("POST", kChat, [&rounds](const fake_ai::Request&) {
    // Waits until all three requests of the round are in, so their refusals go out together and
    // count as one pause.
    rounds.pass();
    return fake_ai::failure(429, "Too many requests");
  });
  const size_t before = fake.requests_to(kChat).size();
  s = run({0, 1, 2}, true);
  const size_t asked = fake.requests_to(kChat).size() - before;
  EXPECT_GT(asked, 6u);
  EXPECT_LE(asked, 18u);
  EXPECT_EQ(asked, 18u);  // six rounds of three
  ASSERT_TRUE(s["problem"].is_string()) << s;
  // The job ended with a problem of its own, which must not look like the user stopping it.
  EXPECT_EQ(s["cancelled"], nullptr);
  for (const char* k : {"0", "1", "2"}) EXPECT_EQ(s["pages"][k], (json{{"text", ""}, {"done", true}, {"empty", true}}));
}

TEST_F(TranslateJobTest, TheRelaysNewModelIsFetchedOnceForTwoWorkers) {
  fake.relay_code("code-123");
  // One config for before the change and one for after it: the workers start with model-one, and
  // the fetch that follows the refusals brings model-two.
  fake.on("GET", "/vorlane/config",
          {fake_ai::answer(200, {{"answer_model", "model-one"}}), fake_ai::answer(200, {{"answer_model", "model-two"}})});
  ASSERT_FALSE(call("ai_join", json::array({fake_ai::invitation(fake.url(), "code-123")})).contains("error"));
  call("ai_settings_set", json::array({{{"consent", {{"relay", true}}}}}));
  // Both workers' first requests are in before either is refused, so both meet the change.
  Rounds both(2);
  fake.answer_with("POST", kChat, [&both](const fake_ai::Request& r) {
    if (r.json_body()["model"] != "model-one") return fake_ai::chat_answer({"Page " + std::to_string(page_of(r)) + "."});
    both.pass();
    return fake_ai::failure(409, "The model changed.");
  });
  open({"One", "Two"});
  translate().at_once_override = 2;
  // Counted after joining and saving the settings, so only a fetch made by the job itself adds to
  // it.
  const size_t configs = fake.requests_to("/vorlane/config").size();
  json s = run({0, 1});
  EXPECT_EQ(s["problem"], nullptr) << s;
  EXPECT_EQ(s["pages"]["1"]["text"], "Page 2.");
  EXPECT_EQ(fake.requests_to("/vorlane/config").size(), configs + 1);
  auto sent = fake.requests_to(kChat);
  // Two refusals under model-one and two answers under model-two.
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) EXPECT_EQ(r.header("x-velmorant-job"), "translate");

  // The relay still names the model it refused: the job ends with its sentence.
  fake.answer_with("POST", kChat, [](const fake_ai::Request&) { return fake_ai::failure(409, "The model changed."); });
  s = run({0}, true);
  EXPECT_EQ(s["problem"], "The model changed.");
  EXPECT_EQ(s["pages"]["0"]["empty"], true);
}

TEST_F(TranslateJobTest, AnAnswerCutShortSaysSoAndAnEmptyOneEndsTheJob) {
  use("custom");
  // "length" is the finish reason the chat completions API gives when an answer reaches its token
  // limit.
  by_page(0, "length");
  open({"A long page"});
  json s = run({0});
  EXPECT_EQ(s["pages"]["0"]["text"],
            "Page 1 in French.\n\n[The translation of this page was cut short - it is too long for one answer.]");
  // Two blanks count as an empty answer. The message names the service by the host of its address,
  // as a custom provider has no other name here.
  fake.answer_with("POST", kChat, [](const fake_ai::Request&) { return fake_ai::chat_answer({"  "}); });
  s = run({0}, true);
  EXPECT_EQ(s["problem"], "127.0.0.1 sent back an empty answer. Try again, or ask the question a different way.") << s;
}

TEST_F(TranslateJobTest, PicturesRefusedArePagesReadHereForTheRestOfTheJob) {
  use("openai", "gpt-test");
  fake.answer_with("POST", kChat, [](const fake_ai::Request& r) {
    // Refuses any request that holds a picture and answers the rest, so the job gets through only
    // by changing to text.
    if (r.body.find("image_url") != std::string::npos) return fake_ai::failure(400, "image input not supported");
    return fake_ai::chat_answer({"Page " + std::to_string(page_of(r)) + "."});
  });
  auto scan = home / "scan.pdf";
  fixtures::write_scan_pdf(scan, {{"Invoice 4471 due 2 December", ""}, {"Meter reading 5520 units", ""}});
  ASSERT_FALSE(call("open_file", {scan.string()}).contains("error"));
  json o = call("translate_options");
  EXPECT_EQ(o["pictures"], json::array({0, 1}));
  EXPECT_EQ(o["see"], true);
  json s = run({0, 1});
  EXPECT_EQ(s["problem"], nullptr) << s;
  EXPECT_EQ(s["pages"]["0"]["text"], "Page 1.");
  EXPECT_EQ(s["pages"]["1"]["text"], "Page 2.");
  auto sent = fake.requests_to(kChat);
  ASSERT_EQ(sent.size(), 3u);  // one refusal, then both pages as text read here
  EXPECT_NE(sent[0].body.find("image_url"), std::string::npos);
  for (size_t k = 1; k < 3; ++k) EXPECT_EQ(sent[k].body.find("image_url"), std::string::npos);
  // The pages are scans, so these numbers can reach the request only by being read from the
  // pictures.
  EXPECT_NE(sent[1].json_body()["messages"][0]["content"].get<std::string>().find("4471"), std::string::npos);
  EXPECT_NE(sent[2].json_body()["messages"][0]["content"].get<std::string>().find("5520"), std::string::npos);
}

TEST_F(TranslateJobTest, ThreeWorkersForThreePagesAndClaudeGetsTheDocumentOnItsOwn) {
  use("anthropic", "claude-test", "");
  translate().at_once_override = 4;
  // The answers wait until the test has seen all three pages under way (or a minute passes).
  std::promise<void> seen_all;
  // Shared, because three requests wait for the same signal and each needs its own copy of the
  // future.
  std::shared_future<void> answer = seen_all.get_future().share();
  fake.answer_with("POST", "/v1/messages", [answer](const fake_ai::Request& r) {
    answer.wait_for(std::chrono::seconds(60));
    return fake_ai::claude_answer({"Page " + std::to_string(page_of(r)) + "."});
  });
  open({"One", "Two", "Three"});
  // Started directly instead of through run(), which would wait for the end while the answers are
  // still held back.
  json started = call("translate_start", {json::array({0, 1, 2}), "French", false});
  std::set<std::string> seen;
  json s;
  fixtures::eventually([&] {
    s = call("translate_status", {started["job"]});
    seen.insert(s["progress"].get<std::string>());
    return seen.count("Translating pages 1-3 (0 of 3 done)\u2026") || s["done"] == true;
  });
  // Has to come before the second wait: until then each answer is held for up to a minute.
  seen_all.set_value();
  fixtures::eventually([&] {
    s = call("translate_status", {started["job"]});
    return s["done"] == true;
  });
  EXPECT_EQ(s["problem"], nullptr) << s;
  EXPECT_TRUE(seen.count("Translating pages 1-3 (0 of 3 done)\u2026")) << json(seen);
  auto sent = fake.requests_to("/v1/messages");
  ASSERT_EQ(sent.size(), 3u);
  const json body = sent[0].json_body();
  // For Claude the system message is a list: the instructions come first and the document is a
  // block of its own after them.
  ASSERT_TRUE(body["system"].is_array());
  EXPECT_EQ(body["system"][0]["text"], system_prompt("French"));
  EXPECT_NE(body["system"][1]["text"].get<std::string>().find("<document name=\"doc.pdf\" pages=\"3\">"), std::string::npos);
  // The job header belongs to the relay, so another provider's request must not carry it.
  EXPECT_EQ(sent[0].header("x-velmorant-job"), "");
}

TEST_F(TranslateJobTest, TheRelayNamesTheModelsAndPricesAPage) {
  fake.relay_code("code-123");
  fake.on("GET", "/vorlane/config",
          fake_ai::answer(200, {{"answer_model", "answer-model"},
                                {"translate_model", "mercury"},
                                {"scan_model", "scan-model"},
                                {"month", {{"spent", 1.5}}},
                                {"usd_to_gbp", 0.5},
                                {"prices", {{"mercury", {{"in", 1.0}, {"out", 2.0}}}}}}));
  ASSERT_FALSE(call("ai_join", json::array({fake_ai::invitation(fake.url(), "code-123")})).contains("error"));
  open({std::string(350, 'a'), ""});
  json o = call("translate_options");
  EXPECT_EQ(o["ai"], true);
  EXPECT_EQ(o["relay"], true);
  EXPECT_EQ(o["consent"], false);
  EXPECT_EQ(o["model"], "mercury");
  EXPECT_EQ(o["month"], (json{{"spent", 1.5}}));
  // 350 characters: 100 + 350 tokens in, about 117 back; a page without words costs nothing.
  ASSERT_EQ(o["page_gbp"].size(), 2u);
  // That is 450 + 233.33 = 683.33 millionths of a dollar, halved to pounds: 0.00034167. Rounded to
  // four decimals, the page costs 0.0003.
  EXPECT_DOUBLE_EQ(o["page_gbp"][0].get<double>(), std::round((450.0 * 1 + 350.0 / 3 * 2) / 1e6 * 0.5 * 10000) / 10000);
  EXPECT_EQ(o["page_gbp"][1], 0.0);

  // Scans and a translate model that reads text only: the scan model goes, and the person's
  // agreement is recorded by the first job.
  auto scan = home / "scan.pdf";
  fixtures::write_scan_pdf(scan, {{"Invoice 4471 due 2 December", ""}});
  ASSERT_FALSE(call("open_file", {scan.string()}).contains("error"));
  EXPECT_EQ(call("translate_options")["model"], "scan-model");
  fake.answer_with("POST", kChat, [](const fake_ai::Request& r) { return fake_ai::chat_answer({"Page " + std::to_string(page_of(r)) + "."}); });
  json started = call("translate_start", {json::array({0}), "French", false});
  EXPECT_EQ(started["model"], "scan-model") << started;
  EXPECT_EQ(call("ai_settings_get")["cfg"]["consent"]["relay"], true);
}
