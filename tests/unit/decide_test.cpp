// SPDX-License-Identifier: AGPL-3.0-or-later
#include <gtest/gtest.h>

#include "ai/ai_settings.h"
#include "ai/decide.h"
#include "ai/keyring.h"
#include "ai/prompts.h"
#include "ai/providers.h"
#include "base/errors.h"
#include "fake_ai.h"
#include "fixtures.h"
#include "frame/bridge.h"

using namespace vm::ai;
using fake_ai::FakeAi;
using vm::json;

namespace {

// The id c0 ties this question to the item of the same id in kState and to the answers a test
// expects back.
const json kQuestions = {{"c0",
                          {{"type", "noul"},
                           {"instructions", "Is it personal?"},
                           {"criteria", {{"true", "It is."}, {"false", "It isn't."}}}}}};
const json kState = {{"items", {{"c0", "Call us on 020 7946 0958 today"}}}};

// Members are built in the order written and destroyed in reverse, so the temporary home and the
// fake service outlive the bridge.
class DecideTest : public ::testing::Test {
 protected:
  fixtures::TempHome home;
  std::shared_ptr<fake_ai::MemorySecrets> keys = std::make_shared<fake_ai::MemorySecrets>();
  FakeAi fake;
  vm::Bridge bridge;

  void SetUp() override {
    load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    // The fixture keeps its own pointer to the store it hands over, so a test supplies a key by
    // writing to keys->saved.
    use_secrets(keys);
    set_openrouter_decisions(fake.url() + "/api/alpha/decisions");
  }
  void TearDown() override {
    // Both are set through free functions, not on the bridge, so they would otherwise outlast the
    // fixture and leave the next test with a server that has gone.
    use_secrets(nullptr);
    set_openrouter_decisions("");
  }
  // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
  void settings(const json& patch) {
    json r = bridge.post("ai_settings_set", json::array({patch}));
    ASSERT_FALSE(r.contains("error")) << r;
  }
  void join_relay(const std::string& code = "code-123") {
    // The fake has to know the code before the invitation that carries it is used.
    fake.relay_code(code);
    json r = bridge.post("ai_join", json::array({fake_ai::invitation(fake.url(), code, "Sam")}));
    ASSERT_FALSE(r.contains("error")) << r;
  }
  // The answers, or the sentence of the UserError.
  json ask() {
    // Either outcome comes back as json, so a test compares one value with the answers object or
    // with a sentence. An exception of another type isn't caught here and fails the test.
    try {
      return decide(bridge, kQuestions, kState);
    } catch (const vm::UserError& e) {
      return e.what();
    }
  }
};

}  // namespace

TEST_F(DecideTest, TheRelayGetsTheRequestWithItsCode) {
  join_relay();
  settings({{"decide", {{"provider", "relay"}}}, {"consent", {{"relay", true}}}});
  // The choice is true although false is likelier at 0.7, so the comparison below holds only if
  // the reply is passed on as received, with no choice worked out again.
  const json answers = {{"c0", {{"choice", "true"}, {"probabilities", {{"true", 0.3}, {"false", 0.7}}}, {"noul", 0.3}}}};
  fake.on("POST", "/decisions", fake_ai::answer(200, {{"answers", answers}}));
  EXPECT_EQ(ask(), answers);
  auto seen = fake.requests_to("/decisions");
  // ASSERT, because the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer code-123");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].json_body(), json({{"model", "typesafe/jev-1.13"}, {"state", kState}, {"questions", kQuestions}}));
}

TEST_F(DecideTest, OpenRouterWithItsKeyAndTheChosenModel) {
  keys->saved["openrouter"] = "sk-or-12345678";
  // The spaces around the model name must be gone from the request body checked below.
  settings({{"enabled", true}, {"decide", {{"provider", "openrouter"}, {"model", " jev-2 "}}}, {"consent", {{"openrouter", true}}}});
  fake.on("POST", "/api/alpha/decisions", fake_ai::answer(200, {{"decision", "no answers member"}}));
  // A successful reply without an answers member gives an empty object, not an error.
  EXPECT_EQ(ask(), json::object());
  auto seen = fake.requests_to("/api/alpha/decisions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-or-12345678");
  EXPECT_EQ(seen[0].json_body()["model"], "jev-2");
}

TEST_F(DecideTest, NothingIsSentWithoutTheAssistantOnAndAgreement) {
  // With a key in place, a missing key can't be what stops the requests.
  keys->saved["openrouter"] = "sk-or-12345678";
  struct Case {
    json patch;
    std::string sentence;
  } cases[] = {
      {{{"enabled", false}, {"decide", {{"provider", "openrouter"}}}, {"consent", {{"openrouter", true}}}},
       "The AI assistant is switched off. Switch it on in Settings \u2192 AI assistant."},
      // agreeing to the chat service is not agreeing to the decisions service
      {{{"enabled", true}, {"provider", "openrouter"}, {"decide", {{"provider", "openrouter"}}}, {"consent", {{"openrouter", false}, {"anthropic", true}}}},
       "You haven't agreed to send documents to OpenRouter yet."},
      {{{"enabled", true}, {"decide", {{"provider", "none"}}}, {"consent", {{"openrouter", true}}}},
       "Choose a quick-decisions service in Settings \u2192 AI assistant."},
  };
  for (const auto& c : cases) {
    // Settings carry over between cases, so the third patch gives the openrouter consent again
    // after the second withdrew it.
    settings(c.patch);
    EXPECT_EQ(ask(), c.sentence) << c.patch;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DecideTest, MissingKeyOrAddress) {
  settings({{"enabled", true}, {"decide", {{"provider", "openrouter"}}}, {"consent", {{"openrouter", true}, {"relay", true}}}});
  EXPECT_EQ(ask(), "Quick decisions needs its key - add your OpenRouter key in Settings \u2192 AI assistant.");
  keys->saved["relay"] = "code-123";  // a code but no relay address
  // Only the provider changes; enabled and both consents stay from the first patch.
  settings({{"decide", {{"provider", "relay"}}}});
  EXPECT_EQ(ask(), "Paste your invitation in Settings \u2192 AI assistant.");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DecideTest, FailuresBecomeSentences) {
  join_relay();
  settings({{"decide", {{"provider", "relay"}}}, {"consent", {{"relay", true}}}});
  // A 429 shows the service's own message alone, a 400 puts it behind a prefix, and a body that
  // isn't JSON gets its own sentence.
  struct Case {
    fake_ai::Reply reply;
    std::string sentence;
  } cases[] = {
      {fake_ai::failure(500), "Tavisk AI is having problems right now. Try again in a few minutes."},
      {fake_ai::failure(429, "Your month's allowance is used up."), "Your month's allowance is used up."},
      {fake_ai::failure(400, "bad questions"), "Tavisk AI couldn't answer: bad questions"},
      {[] {
         fake_ai::Reply r;
         r.body = "<html>gateway</html>";
         return r;
       }(),
       "Tavisk AI sent an answer that couldn't be read. Try again later."},
  };
  for (const auto& c : cases) {
    fake.on("POST", "/decisions", c.reply);
    EXPECT_EQ(ask(), c.sentence);
  }
  // The client still sends code-123, which the fake now has to turn down.
  fake.relay_code("another-code");
  EXPECT_EQ(ask(), NOT_ACCEPTED());
}

TEST_F(DecideTest, NoConnection) {
  keys->saved["openrouter"] = "sk-or-12345678";
  settings({{"enabled", true}, {"decide", {{"provider", "openrouter"}}}, {"consent", {{"openrouter", true}}}});
  // Replaces the address from SetUp; the test counts on nothing listening on this local port.
  set_openrouter_decisions("http://127.0.0.1:9/api/alpha/decisions");
  EXPECT_EQ(ask(), "Can't reach the quick-decisions service - check the internet connection.");
  // plain http to another computer is never used, so the key can't travel in the clear
  set_openrouter_decisions("http://192.0.2.1/api/alpha/decisions");
  EXPECT_EQ(ask(), "The address must start with https:// (or http:// for this PC).");
}
