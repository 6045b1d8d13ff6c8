// The "Pull out data" job against the fake AI service, which answers by the pages a request
// names (parts come in any order), with a clock that moves only when a worker waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "ai/bridge_extract.h"
#include "ai/keyring.h"
#include "ai/prompts.h"
#include "fake_ai.h"
#include "fixtures.h"
#include "frame/log.h"
#include "scan_fixture.h"
#include "test_clock.h"

using namespace vm::ai;
using fake_ai::FakeAi;
using fake_ai::Reply;
using fake_ai::Request;
using test_clock::TestClock;
using vm::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kShapeLine = "Answer with only a JSON object (no other words) in exactly this shape:";

// The user message of a chat request.
std::string prompt_of(const Request& r) {
  // Takes the last message of the request. When its content is a list of parts instead of plain
  // text, the JSON dump is returned, so a search for words still works, though quotes inside it
  // are then escaped.
  json b = r.json_body();
  return b["messages"].back()["content"].is_string() ? b["messages"].back()["content"].get<std::string>()
                                                     : b["messages"].back()["content"].dump();
}

// "1-2" from "These are pages 1-2 of a document", "" for a whole document.
std::string pages_of(const Request& r) {
  // The class takes digits, commas, spaces and hyphens, so both "13-24" and a broken range such as
  // "3-4, 6" come back whole.
  static const std::regex note("These are pages ([0-9, -]+) of a document");
  std::smatch m;
  // The match points into this string, so the text needs a name that lives until m[1].str() has
  // copied the range out.
  const std::string p = prompt_of(r);
  return std::regex_search(p, m, note) ? m[1].str() : "";
}

bool has_picture(const Request& r) { return r.body.find("image_url") != std::string::npos; }

std::string fields_answer(const json& fields) { return json{{"fields", fields}, {"doubts", json::array()}}.dump(); }

// Gives each test its own home folder, key store and Bridge, and puts the job's pauses on the test
// clock. Calls go through Bridge::post by name, so a test sees the same JSON replies as any other
// caller of the bridge.
class ExtractJobTest : public ::testing::Test {
 protected:
  fixtures::TempHome home;
  std::shared_ptr<fake_ai::MemorySecrets> keys = std::make_shared<fake_ai::MemorySecrets>();
  TestClock tc;
  std::unique_ptr<vm::Bridge> bridge = std::make_unique<vm::Bridge>();

  void SetUp() override {
    // The expectations read the same prompt file through prompt_text and prompt_count, so
    // rewording a prompt there doesn't break them.
    load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    use_secrets(keys);
    ExtractMixin::of(*bridge).clock = tc.clock();
  }
  void TearDown() override {
    // The Bridge goes first, so the key store stays in place for as long as the Bridge exists.
    bridge.reset();
    use_secrets(nullptr);
  }
  json call(const std::string& name, json args = json::array()) { return bridge->post(name, args); }
  // Saves a key and points the provider at the fake. The relay gets the bare address and other
  // providers get "/v1" on the end; the chat requests of both arrive at kChat. The ASSERT leaves
  // only this helper, so a failed setup doesn't stop the test by itself.
  void use(const FakeAi& fake, const std::string& provider = "custom", bool consent = true) {
    keys->saved[provider] = "key-12345678";
    json patch = {{"enabled", true},
                  {"provider", provider},
                  {"base_urls", {{provider, fake.url() + (provider == "relay" ? "" : "/v1")}}},
                  {"models", {{provider, "fake-model"}}}};
    // Without consent the patch says nothing about it, which lets a test show that starting a job
    // records it.
    if (consent) patch["consent"] = {{provider, true}};
    json r = call("ai_settings_set", json::array({patch}));
    ASSERT_FALSE(r.contains("error")) << r;
  }
  // Each string becomes one page, and an empty string a page without text. The tests rely on this
  // to set the number of parts: 30 strings make three parts for the "own" template.
  void open(const std::vector<std::string>& lines, const std::string& name = "doc.pdf") {
    std::vector<fixtures::PageSpec> pages;
    for (const auto& l : lines) pages.push_back({612, 792, 0, l, ""});
    auto file = home / name;
    fixtures::write_pdf(file, pages);
    ASSERT_FALSE(call("open_file", {file.string()}).contains("error"));
  }
  // EXPECT is used because the fatal ASSERT macros only work in functions that return void. The
  // reply is handed back either way.
  json start(json args) {
    json r = call("extract_start", args);
    EXPECT_TRUE(r.contains("job")) << r;
    return r;
  }
  // Polls until the job reports done or an error. After a timeout it returns null, and reading
  // "problem" from that gives null as well, so the failure recorded here is what marks the test as
  // failed.
  json wait(const std::string& job) {
    json s;
    if (fixtures::eventually([&] {
          s = call("extract_status", {job});
          return s.value("done", false) || s.contains("error");
        }))
      return s;
    ADD_FAILURE() << "the job did not end";
    return nullptr;
  }
  // The argument of the "own" template for single values: no list of rows, and no name for one
  // row.
  json own(std::vector<std::string> labels) { return {{"labels", labels}, {"list", false}, {"one", ""}}; }
};

}  // namespace

// The three labels differ only in spacing or case and give two keys, policy_number and
// policy_number_2. The provider is reported as the host of the address, not as "custom".
TEST_F(ExtractJobTest, OwnFieldsOfATwoPageDocument) {
  FakeAi fake;
  use(fake, "custom", false);
  // The answer is cut in the middle of the JSON object, so it can be read only after the streamed
  // pieces are joined.
  fake.on("POST", kChat, fake_ai::chat_answer({R"({"fields": {"policy_number": {"value": "PN-7", "page": 2}, )",
                                               R"("policy_number_2": "x"}, "doubts": ["one"]})"}));
  open({"Insurance schedule for Ann Lee", "Policy number PN-7"});
  json started = start({"own", own({"Policy number", "Policy  number", "policy number"})});
  EXPECT_EQ(started["parts"], 1);
  EXPECT_EQ(started["provider"], "127.0.0.1");
  EXPECT_EQ(started["model"], "fake-model");
  json s = wait(started["job"]);
  EXPECT_EQ(s["done"], true);
  EXPECT_EQ(s["problem"], nullptr);
  EXPECT_EQ(s["cancelled"], nullptr);
  EXPECT_EQ(s["result"]["fields"]["policy_number"], (json{{"value", "PN-7"}, {"page", 2}}));
  // A bare string is accepted as a value. Its page is 0 because the part covers two pages and the
  // answer doesn't say which one it came from.
  EXPECT_EQ(s["result"]["fields"]["policy_number_2"], (json{{"value", "x"}, {"page", 0}}));
  EXPECT_EQ(s["result"]["doubts"], json::array({"one"}));
  EXPECT_EQ(s["result"]["provider"], "127.0.0.1");
  EXPECT_EQ(s["result"]["parts"], 1);
  EXPECT_EQ(s["results"].size(), 1u);

  // Starting counted as agreeing; the request carried the shape, the limits and the document.
  EXPECT_EQ(call("ai_settings_get")["cfg"]["consent"]["custom"], true);
  auto sent = fake.requests_to(kChat).at(0);
  json body = sent.json_body();
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "pulled_out");
  EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
  EXPECT_EQ(body["max_tokens"], prompt_count({"extract", "answer_tokens"}));
  const std::string system = body["messages"][0]["content"];
  // rfind with position 0 tests for a beginning: the fixed instructions come first in the system
  // message, and the document's text is in the same message.
  EXPECT_EQ(system.rfind(prompt_text({"extract", "system"}), 0), 0u);
  EXPECT_NE(system.find("Policy number PN-7"), std::string::npos);
  // The job header is empty for a custom provider; the relay test expects "extract" in it.
  EXPECT_EQ(sent.header("X-Velmorant-Job"), "");
}

// Walks through the refusals one condition at a time, fixing each before the next: switched off,
// no document, blank labels, unknown template, unknown job, nothing to read. The last check shows
// that none of them reached the chat service.
TEST_F(ExtractJobTest, BadStartsAndUnknownJobs) {
  FakeAi fake;
  EXPECT_EQ(call("extract_start", {"own", own({"A"})})["error"], "The AI assistant is switched off. Turn it on in Settings.");
  use(fake);
  EXPECT_EQ(call("extract_start", {"own", own({"A"})})["error"], "No document is open.");
  open({"Some text"});
  EXPECT_EQ(call("extract_start", {"own", own({" "})})["error"], "Type the names of what to pull out, one on each line.");
  EXPECT_EQ(call("extract_start", {"nonsense"})["error"], "Choose what to pull out.");
  EXPECT_EQ(call("extract_status", {"abcdef123456"})["error"], "That job is no longer available.");
  // Cancelling an unknown job succeeds, while asking for its status is an error, so a late cancel
  // needs no special handling by the caller.
  EXPECT_EQ(call("extract_cancel", {"abcdef123456"}), (json{{"ok", true}}));
  open({"", ""}, "blank.pdf");
  EXPECT_EQ(call("extract_start", {"own", own({"A"})})["error"], "This document has no text or pictures of text to read.");
  EXPECT_TRUE(fake.requests_to(kChat).empty());
}

TEST_F(ExtractJobTest, ATooLongPartIsHalvedDownToOnePage) {
  FakeAi fake;
  use(fake);
  // The finish reason "length" marks an answer cut off at its token limit. The fake cuts 1-5, 3-5
  // and 3, so the job has to split until it reaches a page it can't split.
  fake.answer_with("POST", kChat, [](const Request& r) {
    const std::string p = pages_of(r);
    if (p == "1-5" || p == "3-5" || p == "3") return fake_ai::chat_answer({"{\"fields\": {"}, "length");
    return fake_ai::chat_answer({fields_answer({{"name", {{"value", "Ann " + p}, {"page", p == "1-2" ? 1 : 4}}}})});
  });
  // The sixth page is empty and is not sent, so the only part is pages 1-5.
  open({"Name Ann", "two", "three", "four", "five", ""});
  json s = wait(start({"own", own({"Name"})})["job"]);
  ASSERT_EQ(s["problem"], nullptr) << s;
  std::vector<std::string> asked;
  for (const auto& r : fake.requests_to(kChat)) asked.push_back(pages_of(r));
  // The first half gets the smaller share: five pages split into 1-2 and 3-5, then three pages
  // into 3 and 4-5. Page 3 is cut off again and becomes a doubt, while the job carries on with
  // 4-5.
  EXPECT_EQ(asked, (std::vector<std::string>{"1-5", "1-2", "3-5", "3", "4-5"}));
  // Pages 4-5 also return a name, but the earliest part wins for this field.
  EXPECT_EQ(s["result"]["fields"]["name"]["value"], "Ann 1-2");
  EXPECT_EQ(s["result"]["doubts"],
            json::array({"Page 3 had more than fits in one answer - some rows from it may be missing."}));
  // Two matches the ranges that gave a complete answer, 1-2 and 4-5.
  EXPECT_EQ(s["result"]["parts"], 2);
}

TEST_F(ExtractJobTest, ARefusedShapeGoesIntoEveryLaterPrompt) {
  FakeAi fake;
  use(fake);
  // Refuses any request that carries response_format. The accepted answer has words in front of
  // its JSON, which the reader has to skip.
  fake.answer_with("POST", kChat, [](const Request& r) {
    if (r.json_body().contains("response_format")) return fake_ai::failure(400, "response_format is not supported");
    return fake_ai::chat_answer({"Here you are: " + fields_answer({{"name", "Ann"}})});
  });
  std::vector<std::string> lines(30, "Line of text");
  lines[0] = "Name Ann";
  open(lines);
  json started = start({"own", own({"Name"})});
  EXPECT_EQ(started["parts"], 3);
  json s = wait(started["job"]);
  ASSERT_EQ(s["problem"], nullptr) << s;
  EXPECT_EQ(s["result"]["fields"]["name"]["value"], "Ann");
  auto requests = fake.requests_to(kChat);
  // Four requests for three parts: the refused one, its repeat without response_format, and one
  // for each remaining part. A job that forgot the refusal would send more.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].json_body().contains("response_format"));
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_FALSE(requests[i].json_body().contains("response_format"));
    EXPECT_NE(prompt_of(requests[i]).find(kShapeLine), std::string::npos);
  }
}

TEST_F(ExtractJobTest, SixBusyWaitsStopTheJobAndKeepWhatWasRead) {
  FakeAi fake;
  use(fake);
  // Only the first part is answered; pages 13-30 meet a busy service on every try.
  fake.answer_with("POST", kChat, [](const Request& r) {
    if (pages_of(r) == "1-12") return fake_ai::chat_answer({fields_answer({{"name", {{"value", "Ann"}, {"page", 1}}}})});
    return fake_ai::failure(429, "Too many requests");
  });
  // The job's progress is read from inside its first pause, so what a pause shows is seen
  // however late this thread would have looked.
  std::promise<std::string> named;
  // The worker can reach its first pause before extract_start has returned the job's id here, so
  // the pause waits for the id through this future.
  std::shared_future<std::string> job_id = named.get_future().share();
  std::once_flag first_pause;
  std::string paused;
  const vm::ai::Clock moving = tc.clock();
  // Wraps the test clock and has to be in place before the job starts. The lambda refers to locals
  // of this test, so wait(job) must come before they go out of scope.
  ExtractMixin::of(*bridge).clock = {moving.now, [&, moving](double seconds) {
                                       // Only the first pause reads the progress; later ones go
                                       // straight to the clock. If the id doesn't come within the
                                       // bound, the text stays empty and the check on it fails.
                                       std::call_once(first_pause, [&] {
                                         if (job_id.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
                                           paused = call("extract_status", {job_id.get()})["progress"];
                                       });
                                       moving.sleep(seconds);
                                     }};
  std::vector<std::string> lines(30, "Line of text");
  open(lines);
  json started = start({"own", own({"Name"})});
  std::string job = started["job"];
  named.set_value(job);
  json s = wait(job);
  // Read only after wait(job), since a worker thread writes it. Just the beginning is compared,
  // leaving the rest of the sentence open.
  EXPECT_EQ(paused.rfind("Waiting a moment - 127.0.0.1 takes only so many requests a minute (1 of 3 parts read)", 0), 0u)
      << paused;
  // Giving up after a partial read is not a problem of the job: the result is kept and the two
  // unread parts are named in one doubt, as pages 13-30.
  ASSERT_EQ(s["problem"], nullptr) << s;
  EXPECT_EQ(s["result"]["fields"]["name"]["value"], "Ann");
  ASSERT_EQ(s["result"]["doubts"].size(), 1u);
  const std::string doubt = s["result"]["doubts"][0];
  EXPECT_EQ(doubt.rfind("Stopped before reading pages 13-30 - ", 0), 0u) << doubt;
  EXPECT_NE(doubt.find(" What was read is below."), std::string::npos);
  EXPECT_EQ(fake.requests_to(kChat).size(), 7u);  // the part read, then six busy answers
}

TEST_F(ExtractJobTest, EverythingInItSendsTheFirstPartAloneAndTellsTheOthersItsTables) {
  FakeAi fake("127.0.0.2");
  use(fake);
  std::mutex lock;
  std::condition_variable came;
  int now = 0, most = 0;
  fake.answer_with("POST", kChat, [&](const Request& r) {
    const std::string p = pages_of(r);
    // stoi stops at the hyphen, so the range gives its first page.
    const int page = std::stoi(p);
    {
      // A later part is answered once another is in at the same time (the bound is for a job
      // that sends them one by one), so the overlap is seen on any machine.
      std::unique_lock hold(lock);
      // "now" counts the requests inside the handler and "most" keeps the highest count seen.
      most = std::max(most, ++now);
      came.notify_all();
      // The wait looks at the peak, not the current count, because the peak never falls: if two
      // parts overlap and leave, the last one may come alone and still passes at once. Part one is
      // let through, as it is meant to be sent alone.
      if (page != 1) came.wait_for(hold, std::chrono::seconds(30), [&] { return most >= 2; });
    }
    json table = {{"name", "Payments"},
                  {"columns", {"Date", "Amount"}},
                  {"rows", json::array({{{"cells", {std::to_string(page) + " May", std::to_string(page) + ".50"}}, {"page", page}}})}};
    {
      std::lock_guard hold(lock);
      --now;
    }
    return fake_ai::chat_answer({json{{"document_type", "statement"}, {"values", json::array()}, {"tables", {table}}, {"doubts", json::array()}}.dump()});
  });
  // The size of a part comes from the prompt file, so four parts are made whatever it is set to.
  const int per = static_cast<int>(prompt_count({"extract", "all", "pages_per_part"}));
  std::vector<std::string> lines(static_cast<size_t>(per * 4), "Payment words");
  open(lines);
  json started = start({"all"});
  EXPECT_EQ(started["parts"], 4);
  json s = wait(started["job"]);
  ASSERT_EQ(s["problem"], nullptr) << s;
  auto requests = fake.requests_to(kChat);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(pages_of(requests[0]), "1-" + std::to_string(per));
  // The first part can't be told about tables that nobody has found yet. The later ones get the
  // name and headings from its answer, so that they use the same ones.
  EXPECT_EQ(prompt_of(requests[0]).find("- Payments: [\"Date\", \"Amount\"]"), std::string::npos);
  for (size_t i = 1; i < requests.size(); ++i)
    EXPECT_NE(prompt_of(requests[i]).find("- Payments: [\"Date\", \"Amount\"]"), std::string::npos) << prompt_of(requests[i]);
  EXPECT_GE(most, 2);  // the later parts went together
  // The tables of the parts joined in page order into one.
  ASSERT_EQ(s["results"].size(), 1u);
  auto rows = s["result"]["rows"];
  ASSERT_EQ(rows.size(), 4u);
  // The later parts may finish in any order, yet the rows follow the pages: the first pages of the
  // parts are 1, 1 + per, 1 + 2 * per and 1 + 3 * per.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[static_cast<size_t>(i)]["page"], 1 + i * per);
  EXPECT_EQ(s["result"]["parts"], 4);
  EXPECT_TRUE(s["result"].contains("missed"));
}

TEST_F(ExtractJobTest, TheSecondLookReplacesThePageThatMissedItsFigures) {
  FakeAi fake;
  use(fake);
  // Ten figures on the page. The first answer returns only 1.1, so nine are missing, and that sets
  // off the second look.
  const std::string figures = "Fees 1.1 2.2 3.3 4.4 5.5 6.6 7.7 8.8 9.9 1.2";
  fake.answer_with("POST", kChat, [&](const Request& r) {
    // The second look is recognised by its extra prompt text. Only then does the fake return all
    // ten rows.
    const bool again = prompt_of(r).find(prompt_text({"extract", "all", "again"})) != std::string::npos;
    json rows = json::array();
    if (again)
      for (const char* f : {"1.1", "2.2", "3.3", "4.4", "5.5", "6.6", "7.7", "8.8", "9.9", "1.2"})
        rows.push_back({{"cells", {"Fee", f}}, {"page", 1}});
    else
      rows.push_back({{"cells", {"Fee", "1.1"}}, {"page", 1}});
    json table = {{"name", "Fees"}, {"columns", {"Item", "Amount"}}, {"rows", rows}};
    return fake_ai::chat_answer({json{{"document_type", "list"}, {"values", json::array()}, {"tables", {table}}, {"doubts", json::array()}}.dump()});
  });
  open({figures});
  json s = wait(start({"all"})["job"]);
  ASSERT_EQ(s["problem"], nullptr) << s;
  auto requests = fake.requests_to(kChat);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(prompt_of(requests[1]).find(prompt_text({"extract", "all", "again"})), std::string::npos);
  // Ten rows and not eleven: the second answer takes the place of the first, so 1.1 is not listed
  // twice.
  EXPECT_EQ(s["result"]["rows"].size(), 10u);
  EXPECT_EQ(s["result"]["missed"], json::array());
}

TEST_F(ExtractJobTest, CancellingMidStreamStops) {
  FakeAi fake;
  use(fake);
  // An answer that streams for two minutes: the fake starts it as soon as it has the request.
  std::vector<std::string> pieces(6000, " ");
  // The object is opened and never closed, so the answer can't be complete at any point of the
  // stream.
  pieces[0] = "{\"fields\": {";
  fake.on("POST", kChat, fake_ai::chat_answer(pieces, "stop", true, 20));
  open({"Name Ann"});
  std::string job = start({"own", own({"Name"})})["job"];
  // The fake records a request before it sends the reply, so the job has asked by now and the
  // cancel meets an answer still on its way.
  ASSERT_TRUE(fixtures::eventually([&] { return !fake.requests_to(kChat).empty(); }));
  // Real time and not the test clock, since the fake's gaps are real: 6000 pieces at 20 ms take
  // 120 seconds, twice the limit below.
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(call("extract_cancel", {job})["ok"], true);
  json s = wait(job);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60)) << "the answer was read to its end";
  // A cancelled job reports a sentence in "problem", sets "cancelled" and has no result, unlike
  // the busy stop, which keeps what was read.
  EXPECT_EQ(s["problem"], "Stopped.");
  EXPECT_EQ(s["cancelled"], true);
  EXPECT_EQ(s["result"], nullptr);
}

TEST_F(ExtractJobTest, RefusedPicturesAreReadHereAndNoMoreAreSent) {
  FakeAi fake;
  use(fake, "openai");
  // Any request with a picture is refused, so the job can only finish by sending text in place of
  // the pictures.
  fake.answer_with("POST", kChat, [](const Request& r) {
    if (has_picture(r)) return fake_ai::failure(400, "image input not supported");
    return fake_ai::chat_answer({json{{"fields", json::object()}, {"rows", json::array()}, {"doubts", json::array()}}.dump()});
  });
  auto file = home / "mixed.pdf";
  fixtures::write_scan_pdf(file, {{"Invoice 4471", ""}, {"", "Rent paid in May"}, {"", "Water paid"}, {"", "Gas paid"},
                                  {"Total 9920", ""}});
  ASSERT_FALSE(call("open_file", {file.string()}).contains("error"));
  json started = start({"bank_statement"});
  EXPECT_EQ(started["parts"], 2);
  json s = wait(started["job"]);
  ASSERT_EQ(s["problem"], nullptr) << s;
  auto requests = fake.requests_to(kChat);
  // Three requests for two parts: the refused one, its repeat without pictures, and the second
  // part, which goes without pictures from the start.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(has_picture(requests[0]));
  EXPECT_FALSE(has_picture(requests[1]));
  EXPECT_FALSE(has_picture(requests[2]));
  // 4471 is on page 1 and 9920 on page 5, so these two checks show that requests[1] repeats the
  // first part and requests[2] is the second part.
  const std::string first = requests[1].json_body()["messages"][0]["content"];
  EXPECT_NE(first.find("4471"), std::string::npos) << first;
  const std::string second = requests[2].json_body()["messages"][0]["content"];
  EXPECT_NE(second.find("9920"), std::string::npos) << second;
}

TEST_F(ExtractJobTest, TheJobLogsOneLine) {
  FakeAi fake;
  use(fake);
  vm::log::attach(home / "log.txt");
  fake.on("POST", kChat, fake_ai::chat_answer({fields_answer({{"name", "Ann"}})}));
  open({"Name Ann"});
  wait(start({"own", own({"Name"})})["job"]);
  // The file is read as soon as wait returns, so the job has to write its line before it reports
  // that it is done.
  std::ifstream in(home / "log.txt");
  std::stringstream all;
  all << in.rdbuf();
  // The pattern fixes the order and spelling of the fields and leaves only the duration open.
  EXPECT_TRUE(std::regex_search(all.str(), std::regex("INFO extract 127\\.0\\.0\\.1 fake-model template=own parts=1 at_once=1 "
                                                      "rows=0 missed=0 problem=False [0-9]+\\.[0-9]s")))
      << all.str();
}

TEST_F(ExtractJobTest, ARelayModelChangeMetByTwoWorkersIsFetchedOnce) {
  FakeAi fake("127.0.0.2");
  fake.relay_code("code-123");
  // The first request for the configuration gets x-one. Each later one gets x-two, because the
  // fake keeps repeating its last scripted reply.
  fake.on("GET", "/vorlane/config",
          {fake_ai::answer(200, {{"answer_model", "model-one"}, {"extract_model", "x-one"}}),
           fake_ai::answer(200, {{"answer_model", "model-one"}, {"extract_model", "x-two"}})});
  use(fake, "relay");
  // Has to follow use(), which saves another key under the same name. With that key the fake would
  // answer 401.
  keys->saved["relay"] = "code-123";
  std::mutex lock;
  std::condition_variable came;
  int arrived = 0;
  fake.answer_with("POST", kChat, [&](const Request& r) {
    if (r.json_body()["model"] == "x-one") {
      // Both workers meet the change: the first refusal waits for the second request.
      std::unique_lock hold(lock);
      ++arrived;
      came.notify_all();
      // The wait gives up the lock, so the second worker can enter and count itself. The count
      // never falls, so a third request with the old model passes at once.
      came.wait_for(hold, std::chrono::seconds(60), [&] { return arrived >= 2; });
      return fake_ai::failure(409, "The model changed.");
    }
    return fake_ai::chat_answer({fields_answer({{"name", "Ann"}})});
  });
  std::vector<std::string> lines(30, "Line of text");
  open(lines);
  // Counted before the start, so that requests made while setting up don't matter.
  const size_t configs = fake.requests_to("/vorlane/config").size();
  json started = start({"own", own({"Name"})});
  EXPECT_EQ(started["model"], "x-one");
  json s = wait(started["job"]);
  ASSERT_EQ(s["problem"], nullptr) << s;
  EXPECT_EQ(s["result"]["model"], "x-two");
  EXPECT_GE(arrived, 2);
  // Two workers were refused but only one new fetch is made, so they share the changed model.
  EXPECT_EQ(fake.requests_to("/vorlane/config").size(), configs + 2);  // the start's, then one for the change
  for (const auto& r : fake.requests_to(kChat)) EXPECT_EQ(r.header("X-Velmorant-Job"), "extract");

  // The relay names the same model again: the job stops with the change's sentence.
  fake.answer_with("POST", kChat, [](const Request&) { return fake_ai::failure(409, "The model changed."); });
  json again = wait(start({"own", own({"Name"})})["job"]);
  EXPECT_EQ(again["problem"], "The model changed.");
  EXPECT_EQ(again["result"], nullptr);
}
