// The AI assistant's settings page calls, the choice of service every AI request starts from
// (the target), the relay's configuration cache and joining the relay with an invitation.
// The assistant sends nothing until it is switched on and the person agreed to the service.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "frame/bridge.h"

namespace vm::ai {

inline constexpr double RELAY_CONFIG_TTL = 300;  // seconds

// Where an AI request goes.
struct Target {
  std::string provider;
  json row;
  std::string base;
  std::string model;
  std::optional<std::string> key;
};

// A plain streamed chat with the target over the route `route` chose (`kind`, `address`): the
// Messages API for "anthropic" (the relay flag from the target), chat completions otherwise.
void stream_plain_chat(const Target& t, const std::string& kind, const std::string& address, const std::string& system,
                       const std::string& document, const json& messages,
                       const std::function<void(const std::string&)>& on_text, double timeout);

// The `ai` settings with the defaults filled in (and members of the wrong kind replaced by them).
json ai_defaults(const json& stored);

class AiSettings : public Feature {
 public:
  explicit AiSettings(Bridge& bridge);
  ~AiSettings() override;
  void add_operations(Operations& ops) override;
  // The AI feature of a Bridge, for the other AI features.
  static AiSettings& of(Bridge& bridge);

  json ai_settings_get();
  json ai_settings_set(json patch);
  json ai_key_set(std::string provider, std::string key);
  json ai_key_clear(std::string provider);
  json ai_models(std::string provider);
  json ai_test(std::optional<std::string> provider);
  json ai_join(std::string text);
  json ai_relay_info();

  json _ai_cfg();
  void _ai_save(const json& cfg);
  Target _ai_target(const json& cfg, std::optional<std::string> provider = std::nullopt, bool resolve = true,
                    bool force = false);
  // The target of a request that sends anything of the person's: refused while the assistant is
  // switched off or the person has not agreed to this service, whatever the caller asks.
  Target _ai_send_target(const json& cfg, std::optional<std::string> provider = std::nullopt, bool force = false);
  json _relay_cfg(const std::string& address, const std::string& code, bool force = false);
  bool _relay_pictures_ok(const json& row, const std::string& address, const std::string& code);
  std::string _picture_model(const json& row, const std::string& address, const std::string& code,
                             const std::string& model, bool sends_pictures);
  bool _ai_ready(const json& cfg);

  // The connection test's time-out, seconds (tests shorten it).
  double test_timeout = 40;

 private:
  struct Cached {
    std::chrono::steady_clock::time_point when;
    json config;
  };
  std::mutex cache_lock_;
  std::map<std::pair<std::string, std::string>, Cached> relay_cache_;
};

}  // namespace vm::ai
