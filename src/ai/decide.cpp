// SPDX-License-Identifier: AGPL-3.0-or-later
#include "ai/decide.h"

#include <mutex>

#include "ai/ai_settings.h"
#include "ai/clients.h"
#include "ai/keyring.h"
#include "ai/providers.h"
#include "base/errors.h"
#include "base/text.h"
#include "frame/helpers.h"

namespace vm::ai {

namespace {

constexpr const char* kCantReach = "Can't reach the quick-decisions service - check the internet connection.";

// Guards g_openrouter, which the setter may change while another thread is asking a question; both
// sides copy the string under it.
std::mutex g_address_lock;
std::string g_openrouter;  // empty: the table's address

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

std::string openrouter_address() {
  std::lock_guard hold(g_address_lock);
  return g_openrouter.empty() ? DECIDE_PRESETS()["openrouter"]["endpoint"].get<std::string>() : g_openrouter;
}

}  // namespace

void set_openrouter_decisions(const std::string& address) {
  std::lock_guard hold(g_address_lock);
  g_openrouter = address;
}

// Each failed check answers "", and so does a provider missing from the table, which lets decide()
// index DECIDE_PRESETS() with the id without testing it again.
std::string decide_service(const json& cfg) {
  if (!cfg.is_object() || !cfg.contains("decide") || !cfg["decide"].is_object()) return "";
  std::string id = text_of(cfg["decide"].value("provider", json("")));
  if (id == "none" || !DECIDE_PRESETS().contains(id)) return "";
  return id;
}

// Settings, consent, address and key are all checked before http_send, so a refusal at any of
// these steps means that neither `state` nor the key has left the computer.
json decide(Bridge& bridge, const json& questions, const json& state) {
  AiSettings& ai = AiSettings::of(bridge);
  const json cfg = ai._ai_cfg();
  const std::string id = decide_service(cfg);
  if (id.empty()) throw UserError("Choose a quick-decisions service in Settings \u2192 AI assistant.");
  const json& row = DECIDE_PRESETS()[id];
  const std::string key_from = text_of(row["key_from"]);
  std::string base;
  // A table row that takes its address from the settings names the base_urls entry here; for other
  // rows base stays empty.
  if (!text_of(row["base_from"]).empty()) {
    const json& urls = cfg["base_urls"];
    base = trim(urls.is_object() ? text_of(urls.value(text_of(row["base_from"]), json(""))) : "");
  }

  if (cfg.value("enabled", false) != true)
    throw UserError("The AI assistant is switched off. Switch it on in Settings \u2192 AI assistant.");
  const json& consent = cfg["consent"];
  if (!consent.is_object() || consent.value(id, false) != true)
    throw UserError("You haven't agreed to send documents to " + short_name(id, base) + " yet.");

  std::string endpoint;
  if (id == "relay") {
    // Trailing slashes go first, so a base ending in "//" still joins the row's path with that
    // path's own slash. An empty base leaves endpoint empty, which the test below turns into the
    // invitation sentence.
    if (!base.empty()) {
      while (!base.empty() && base.back() == '/') base.pop_back();
      endpoint = base + text_of(row["endpoint"]);
    }
  } else {
    endpoint = openrouter_address();
  }
  auto key = secrets()->get(key_from);
  if (endpoint.empty() || !key || key->empty())
    throw UserError(id == "relay" ? "Paste your invitation in Settings \u2192 AI assistant."
                                  : "Quick decisions needs its key - add your OpenRouter key in Settings \u2192 AI assistant.");
  // Tested before the request is built, because the Authorization header carries the saved key.
  if (!address_allowed(endpoint)) throw UserError(kNeedsHttps);

  // The model comes from the person's setting, then the table row, then DECIDE_MODEL; a setting of
  // blanks only counts as unset.
  std::string model = trim(text_of(cfg["decide"].value("model", json(""))));
  if (model.empty()) model = text_of(row["default_model"]);
  if (model.empty()) model = DECIDE_MODEL;

  HttpRequest http;
  http.method = "POST";
  http.url = endpoint;
  http.timeout = DECIDE_TIMEOUT;
  http.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *key}};
  // With the replace handler, bytes in `state` that aren't valid UTF-8 become replacement
  // characters; the default handler would throw from dump().
  http.body = json{{"model", model}, {"state", state}, {"questions", questions}}.dump(-1, ' ', false,
                                                                                        json::error_handler_t::replace);
  HttpResponse a;
  try {
    a = http_send(http);
  } catch (const ConnectionFailed&) {
    throw UserError(kCantReach);
  } catch (const StreamBroken&) {
    throw UserError(kCantReach);
  }
  if (a.status < 200 || a.status >= 300)
    throw UserError(_friendly_http(a.status, valid_utf8(a.body), id, id == "relay" ? base : ""));
  // Parsing without exceptions gives a discarded value for broken JSON, so that case and a bare
  // list or number end in the same sentence.
  json answer = json::parse(a.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object())
    throw UserError(capitalised(short_name(id, base)) + " sent an answer that couldn't be read. Try again later.");
  auto it = answer.find("answers");
  if (it == answer.end() || !it->is_object()) return json::object();
  return *it;
}

}  // namespace vm::ai
