// Saved keys in a real keyring. tests/keyring/run.sh starts a session bus and an unlocked
// GNOME Keyring and runs these with VELMORANT_KEYRING_TEST=1; elsewhere they are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ai/keyring.h"
#include "ai/prompts.h"
#include "fixtures.h"
#include "frame/bridge.h"
#include "frame/log.h"

using namespace vm::ai;
using vm::json;

namespace {

bool in_keyring_session() {
  const char* v = std::getenv("VELMORANT_KEYRING_TEST");
  return v && std::string(v) == "1";
}

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(AiKeyring, SavesReplacesReadsAndRemoves) {
  if (!in_keyring_session()) GTEST_SKIP() << "needs tests/keyring/run.sh";
  auto store = keyring_store();
  store->remove("openai");
  EXPECT_EQ(store->get("openai"), std::nullopt);
  store->set("openai", "sk-first-1234");
  store->set("openai", "sk-second-5678");
  EXPECT_EQ(store->get("openai"), "sk-second-5678");
  EXPECT_EQ(store->get("google"), std::nullopt);
  store->remove("openai");
  EXPECT_EQ(store->get("openai"), std::nullopt);
  EXPECT_NO_THROW(store->remove("openai"));  // nothing saved is fine
}

TEST(AiKeyring, KeysNeverReachSettingsOrTheLog) {
  if (!in_keyring_session()) GTEST_SKIP() << "needs tests/keyring/run.sh";
  fixtures::TempHome home;
  load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
  vm::log::attach(home / "log.txt");
  {
    vm::Bridge bridge;
    const std::string key = "sk-ant-SECRET-0123456789";
    json r = bridge.post("ai_key_set", json::array({"anthropic", key}));
    EXPECT_EQ(r["status"], "Key saved for Anthropic (Claude) (in your keyring).") << r;
    EXPECT_EQ(r["has_key"]["anthropic"], true);
    EXPECT_EQ(keyring_store()->get("anthropic"), key);
    bridge.post("ai_settings_set", json::array({{{"enabled", true}, {"base_urls", {{"anthropic", "http://127.0.0.1:9"}}}}}));
    bridge.post("ai_test", json::array({"anthropic"}));  // reaches nothing; logs its sentence
    r = bridge.post("ai_key_clear", json::array({"anthropic"}));
    EXPECT_EQ(r["status"], "Key removed from this PC.");
    EXPECT_EQ(r["has_key"]["anthropic"], false);
    EXPECT_EQ(read(home / ".vorlane" / "settings.json").find("SECRET"), std::string::npos);
    EXPECT_EQ(read(home / "log.txt").find("SECRET"), std::string::npos);
  }
  vm::log::detach();
}

TEST(AiNoKeyring, SavingRefusesWhenNoKeyringAnswers) {
  if (in_keyring_session()) GTEST_SKIP() << "runs without a keyring";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmorant-bus", 1);
  unsetenv("DISPLAY");
  auto store = keyring_store();
  try {
    store->set("openai", "sk-12345678");
    FAIL() << "saved without a keyring";
  } catch (const vm::UserError& e) {
    EXPECT_EQ(std::string(e.what()),
              "There's no keyring on this PC to keep it in, so nothing was saved. Start your desktop's keyring "
              "(such as GNOME Keyring) and try again.");
  }
  EXPECT_EQ(store->get("openai"), std::nullopt);
}
