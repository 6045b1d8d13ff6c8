/*
 * Keeps the settings of the AI assistant, its keys and its relay connection, and turns them into
 * the target of a request. Settings live in the `ai` record and pass through ai_defaults when
 * read, so later code can index the known members; keys stay apart, in the store that secrets()
 * gives. _ai_target joins both with the provider's preset row, and _ai_send_target puts the checks
 * for the switch and the consent in front of it. Relay configurations are shared between calls
 * through a cache under cache_lock_, and ai_join fills in key, settings and cache together.
 */
#include "ai/ai_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <openssl/evp.h>

#include "ai/clients.h"
#include "ai/keyring.h"
#include "ai/providers.h"
#include "base/errors.h"
#include "base/text.h"
#include "frame/brand.h"
#include "frame/helpers.h"
#include "frame/settings.h"

namespace vm::ai {

namespace {

// Guards g_features, through which `of` finds the AiSettings belonging to a Bridge. The map owns
// nothing: the constructor and destructor keep it in step with the objects' lifetimes.
std::mutex g_features_lock;
std::map<const Bridge*, AiSettings*> g_features;

constexpr const char* kUnknownProvider = "Unknown AI provider.";
constexpr const char* kPasteInvitation = "Paste your invitation in Settings \u2192 AI assistant.";
constexpr const char* kPasteFirst = "Paste your invitation first (Settings \u2192 AI assistant).";

// A value of any other kind becomes empty text, so a null or a number in the settings or in a
// relay's answer counts as not set instead of throwing.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// Needs a cfg that went through ai_defaults: indexing a const json by a member that does not exist
// is undefined behaviour. A provider without an entry gives empty text.
std::string member_text(const json& cfg, const char* table, const std::string& provider) {
  const json& t = cfg[table];
  auto it = t.find(provider);
  return it == t.end() ? "" : text_of(*it);
}

// Scales, rounds halves away from zero and scales back: 1.234 at 2 places becomes 123.4, then 123,
// then 1.23.
double rounded(double v, int places) {
  double f = std::pow(10.0, places);
  return std::round(v * f) / f;
}

// Not snprintf: the window's locale would write 1,5.
std::string one_decimal(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

// Translates the URL-safe alphabet to the standard one and restores the padding, since
// EVP_DecodeBlock takes whole groups of four characters. Six characters get pad 2, decode to 6
// bytes and are cut to the 4 real ones.
std::optional<std::string> base64url_decode(std::string text) {
  for (auto& c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // One character left over carries only six bits, less than a byte, so no valid text has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes in its result; without this subtraction they
  // would trail the decoded text.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Accepts https with something that can start a host after the eight characters of the scheme.
// Plain http passes for the local machine alone, with an optional port: localhost:8080 passes,
// localhost with a bare colon does not.
bool invitation_address_ok(const std::string& u) {
  if (u.rfind("https://", 0) == 0) {
    return u.size() > 8 && !std::isspace(static_cast<unsigned char>(u[8])) && u[8] != '/';
  }
  for (const char* host : {"http://127.0.0.1", "http://localhost"}) {
    std::string h = host;
    if (u.rfind(h, 0) != 0) continue;
    size_t i = h.size();
    if (i < u.size() && u[i] == ':') {
      size_t j = i + 1;
      while (j < u.size() && std::isdigit(static_cast<unsigned char>(u[j]))) ++j;
      if (j == i + 1) return false;
      i = j;
    }
    // Only the end or a slash may follow the host or port. Otherwise a longer name that merely
    // begins with localhost would pass as the local machine.
    return i == u.size() || u[i] == '/';
  }
  return false;
}

}  // namespace

void stream_plain_chat(const Target& t, const std::string& kind, const std::string& address, const std::string& system,
                       const std::string& document, const json& messages,
                       const std::function<void(const std::string&)>& on_text, double timeout) {
  if (kind == "anthropic") {
    ClaudeRequest r;
    r.key = t.key.value_or("");
    r.model = t.model;
    r.base = address;
    r.system = system;
    r.document = document;
    r.messages = messages;
    r.on_text = on_text;
    r.timeout = timeout;
    r.relay = t.provider == "relay";
    stream_claude(r);
    return;
  }
  // `document` is not carried into this request, so for chat completions a caller has to put text
  // the model needs into `system` or `messages`.
  ChatRequest r;
  r.base = address;
  r.key = t.key;
  r.model = t.model;
  r.system = system;
  r.messages = messages;
  r.on_text = on_text;
  r.provider = t.provider;
  r.timeout = timeout;
  stream_openai(r);
}

// Starts from the defaults and lets a stored member replace one only if it is of the same kind: a
// stored "enabled" of "yes" is text, so the flag stays false. The check goes one level deep; a
// stored `decide` record replaces the default whole, even if it lacks a member.
json ai_defaults(const json& stored) {
  json cfg = {{"enabled", false},          {"provider", "anthropic"},  {"models", json::object()},
              {"base_urls", json::object()}, {"consent", json::object()}, {"show_sent", false},
              {"warn_scans", true},        {"decide", {{"provider", "none"}, {"model", ""}}}};
  if (!stored.is_object()) return cfg;
  for (auto& [key, fallback] : cfg.items()) {
    auto it = stored.find(key);
    if (it == stored.end()) continue;
    bool same_kind = (fallback.is_boolean() && it->is_boolean()) || (fallback.is_string() && it->is_string()) ||
                     (fallback.is_object() && it->is_object());
    if (same_kind) fallback = *it;
  }
  // Members without a default are carried over, so reading and saving the record does not lose
  // them.
  for (const auto& [key, value] : stored.items())
    if (!cfg.contains(key)) cfg[key] = value;
  return cfg;
}

AiSettings::AiSettings(Bridge& bridge) : Feature(bridge) {
  std::lock_guard hold(g_features_lock);
  g_features[&bridge] = this;
}

// The entry is erased only while it still points here: a second AiSettings made for the same
// Bridge takes over the entry and must keep it when the first one goes.
AiSettings::~AiSettings() {
  std::lock_guard hold(g_features_lock);
  auto it = g_features.find(&bridge_);
  if (it != g_features.end() && it->second == this) g_features.erase(it);
}

// The lock covers the lookup, not the use of the result. The caller must make sure that the
// feature outlives the reference.
AiSettings& AiSettings::of(Bridge& bridge) {
  std::lock_guard hold(g_features_lock);
  auto it = g_features.find(&bridge);
  if (it == g_features.end()) throw std::logic_error("the Bridge has no AI feature");
  return *it->second;
}

// The names listed for an operation stand in the order of the method's parameters; keep the two in
// step.
void AiSettings::add_operations(Operations& ops) {
  ops.add("ai_settings_get", this, &AiSettings::ai_settings_get, {});
  ops.add("ai_settings_set", this, &AiSettings::ai_settings_set, {"patch"});
  ops.add("ai_key_set", this, &AiSettings::ai_key_set, {"provider", "key"});
  ops.add("ai_key_clear", this, &AiSettings::ai_key_clear, {"provider"});
  ops.add("ai_models", this, &AiSettings::ai_models, {"provider"});
  ops.add("ai_test", this, &AiSettings::ai_test, {{"provider", nullptr}});
  ops.add("ai_join", this, &AiSettings::ai_join, {"text"});
  ops.add("ai_relay_info", this, &AiSettings::ai_relay_info, {});
}

// ---- settings ----

json AiSettings::_ai_cfg() { return ai_defaults(load_settings().value("ai", json::object())); }

// Replaces the whole `ai` record, including anything saved since the caller read its cfg. For a
// partial change, read inside change_settings as ai_settings_set does.
void AiSettings::_ai_save(const json& cfg) {
  change_settings([&](json& s) { s["ai"] = cfg; });
}

// Builds the complete state the settings page shows. The calls that change something return it
// too, some with a `status` added. Keys themselves are not included, only whether one is stored.
json AiSettings::ai_settings_get() {
  json cfg = _ai_cfg();
  json has_key = json::object();
  auto store = secrets();
  for (const auto& id : PRESET_ORDER()) {
    // "custom" is reported even when its preset needs no key, because a key may still have been
    // saved for it.
    if (!PRESETS()[id]["needs_key"].get<bool>() && id != "custom") continue;
    auto key = store->get(id);
    has_key[id] = key.has_value() && !key->empty();
  }
  json presets = PRESETS();
  return {{"cfg", cfg},
          {"presets", presets},
          {"preset_order", PRESET_ORDER()},
          {"decide_presets", DECIDE_PRESETS()},
          {"has_key", has_key},
          {"ready", _ai_ready(cfg)}};
}

// Merges the patch into a copy and assigns it to the settings as the last step, so a refused value
// leaves the stored record as it was, with no half-applied patch.
json AiSettings::ai_settings_set(json patch) {
  if (!patch.is_object()) throw ValueError("The settings change must be a record.");
  change_settings([&](json& settings) {
    json cfg = ai_defaults(settings.value("ai", json::object()));
    for (const char* flag : {"enabled", "show_sent", "warn_scans"}) {
      if (!patch.contains(flag)) continue;
      if (!patch[flag].is_boolean()) throw ValueError(std::string("The setting ") + flag + " must be true or false.");
      cfg[flag] = patch[flag];
    }
    if (patch.contains("provider")) {
      if (!patch["provider"].is_string() || !preset(patch["provider"].get<std::string>()))
        throw UserError(kUnknownProvider);
      cfg["provider"] = patch["provider"];
    }
    // Checked even when the patch names no provider: a stored one that is no longer known blocks
    // the change until a patch replaces it.
    if (!preset(text_of(cfg["provider"]))) throw UserError(kUnknownProvider);
    for (const char* table : {"models", "base_urls", "consent"}) {
      if (!patch.contains(table)) continue;
      if (!patch[table].is_object()) throw ValueError(std::string("The setting ") + table + " must be a record.");
      for (const auto& [id, value] : patch[table].items()) {
        // Entries merge one provider at a time, leaving the others alone. A consent that is not a
        // boolean is stored as false, so malformed input can't count as agreement.
        if (std::string(table) == "consent") cfg[table][id] = value.is_boolean() ? value.get<bool>() : false;
        else cfg[table][id] = text_of(value);
      }
    }
    if (patch.contains("decide")) {
      const json& d = patch["decide"];
      if (!d.is_object()) throw UserError("Unknown quick-decisions service.");
      json id = d.value("provider", json("none"));
      if (!id.is_string() || !DECIDE_PRESETS().contains(id.get<std::string>()))
        throw UserError("Unknown quick-decisions service.");
      cfg["decide"] = {{"provider", id}, {"model", trim(text_of(d.value("model", json(""))))}};
    }
    // Looks at all addresses, the stored ones included, not just those in the patch. An empty one
    // is fine, as _ai_target then falls back to the preset's address.
    for (const auto& [id, address] : cfg["base_urls"].items()) {
      std::string a = text_of(address);
      if (!a.empty() && !address_allowed(a)) throw UserError(kNeedsHttps);
    }
    settings["ai"] = cfg;
  });
  return ai_settings_get();
}

// ---- keys ----

json AiSettings::ai_key_set(std::string provider, std::string key) {
  const json* row = preset(provider);
  if (!row) throw UserError(kUnknownProvider);
  key = trim(key);
  bool spaced = std::any_of(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); });
  // Checked after trimming, so blanks around a pasted key do no harm, while one inside it is
  // refused. The key isn't tried against the service here; ai_test does that.
  if (key.size() < 8 || spaced)
    throw UserError("That doesn't look like a key - copy the whole key from the provider's website and paste it.");
  auto store = secrets();
  store->set(provider, key);
  json out = ai_settings_get();
  out["status"] = std::string(provider == "relay" ? "Code" : "Key") + " saved for " + (*row)["label"].get<std::string>() +
                  " (" + store->where() + ").";
  return out;
}

// Removes the key alone; the chosen provider, its address and the consent stay. The provider isn't
// checked against the presets, so a key left from one that no longer exists can still be removed.
json AiSettings::ai_key_clear(std::string provider) {
  secrets()->remove(provider);
  json out = ai_settings_get();
  out["status"] = "Key removed from this PC.";
  return out;
}

// ---- the target ----

Target AiSettings::_ai_target(const json& cfg, std::optional<std::string> provider, bool resolve, bool force) {
  // Address and model come from the settings first and from the preset row when those are blank.
  // An explicit `provider` overrides the chosen one without changing the settings.
  Target t;
  t.provider = provider ? *provider : text_of(cfg["provider"]);
  const json* row = preset(t.provider);
  if (!row) throw UserError("Choose an AI provider in Settings.");
  t.row = *row;
  const bool relay = t.provider == "relay";
  t.base = trim(member_text(cfg, "base_urls", t.provider));
  if (t.base.empty()) t.base = trim(text_of(t.row["base_url"]));
  t.model = trim(member_text(cfg, "models", t.provider));
  if (t.model.empty()) t.model = trim(text_of(t.row["default_model"]));
  t.key = secrets()->get(t.provider);
  // An empty stored key is treated as none, so the check below has one case to test.
  if (t.key && t.key->empty()) t.key.reset();
  const std::string kind = t.row["kind"];
  if ((kind == "openai" || kind == "relay") && t.base.empty())
    throw UserError(relay ? kPasteInvitation : "Type the service's address in Settings \u2192 AI assistant.");
  // The relay branch below dereferences t.key and relies on this check, so the relay's preset must
  // keep `needs_key` true.
  if (t.row["needs_key"].get<bool>() && !t.key)
    throw UserError(relay ? std::string(kPasteInvitation)
                          : "Add your " + t.row["label"].get<std::string>() + " key in Settings \u2192 AI assistant.");
  // Without `resolve` the relay is not contacted. With it, the relay may refuse by being paused,
  // and its `answer_model` wins over the model in the settings. A configuration that is not an
  // object changes nothing.
  if (relay && resolve) {
    json rc = _relay_cfg(t.base, *t.key, force);
    if (rc.is_object()) {
      if (rc.value("paused", false) == true)
        throw UserError(brand().ai_name + " is paused at the moment - ask the person who invited you.");
      std::string answer = text_of(rc.value("answer_model", json("")));
      if (!answer.empty()) t.model = answer;
    }
  }
  // An unresolved relay target may lack a model, since the relay can still name one later. In the
  // other cases an empty model is refused.
  if (t.model.empty() && !(relay && !resolve)) throw UserError("Choose a model in Settings \u2192 AI assistant.");
  return t;
}

// Tests the switch and the consent before _ai_target runs, so a refused request does not even
// fetch the relay's configuration. The id is settled once, so that the consent checked is that of
// the provider used.
Target AiSettings::_ai_send_target(const json& cfg, std::optional<std::string> provider, bool force) {
  const std::string id = provider ? *provider : text_of(cfg["provider"]);
  if (cfg.value("enabled", false) != true)
    throw UserError("The AI assistant is switched off. Switch it on in Settings \u2192 AI assistant.");
  const json& consent = cfg["consent"];
  if (!consent.is_object() || consent.value(id, false) != true)
    throw UserError("You haven't agreed to send documents to " + short_name(id, member_text(cfg, "base_urls", id)) +
                    " yet.");
  return _ai_target(cfg, id, true, force);
}

// Caches by address and code together, so a new code does not get the answer given to an old one.
// An entry 299 seconds old is reused, one of 300 is fetched again. `force` skips the lookup but
// still stores the result.
json AiSettings::_relay_cfg(const std::string& address, const std::string& code, bool force) {
  const auto key = std::make_pair(address, code);
  if (!force) {
    std::lock_guard hold(cache_lock_);
    auto it = relay_cache_.find(key);
    if (it != relay_cache_.end() &&
        std::chrono::steady_clock::now() - it->second.when < std::chrono::duration<double>(RELAY_CONFIG_TTL))
      return it->second.config;
  }
  json config = fetch_relay_config(address, code);  // not under the cache's lock
  // Two threads that miss at once may both fetch; the later store wins. If the fetch throws, this
  // point isn't reached and the older entry stays.
  std::lock_guard hold(cache_lock_);
  relay_cache_[key] = {std::chrono::steady_clock::now(), config};
  return config;
}

// Anything short of an explicit false counts as yes, including a relay that does not mention
// pictures or gives no configuration object. Other providers need no lookup.
bool AiSettings::_relay_pictures_ok(const json& row, const std::string& address, const std::string& code) {
  if (row.value("kind", "") != "relay") return true;
  json rc = _relay_cfg(address, code);
  return !rc.is_object() || rc.value("pictures", json(true)) != false;
}

// Gives the relay's `scan_model` when pictures are to be sent, the relay names one and has not
// turned pictures off. In the other cases the caller's model comes back unchanged.
std::string AiSettings::_picture_model(const json& row, const std::string& address, const std::string& code,
                                       const std::string& model, bool sends_pictures) {
  if (row.value("kind", "") != "relay" || !sends_pictures) return model;
  json rc = _relay_cfg(address, code);
  if (!rc.is_object()) return model;
  std::string scan = text_of(rc.value("scan_model", json("")));
  if (!scan.empty() && rc.value("pictures", json(true)) != false) return scan;
  return model;
}

// Passes resolve as false so that showing the settings page does not wait for the network. Consent
// is not part of the answer: _ai_send_target may still refuse when this returns true.
bool AiSettings::_ai_ready(const json& cfg) {
  try {
    _ai_target(cfg, std::nullopt, false);
  } catch (const UserError&) {
    return false;
  }
  return cfg.value("enabled", false) == true;
}

// ---- models and the connection test ----

json AiSettings::ai_models(std::string provider) {
  const json* row = preset(provider);
  if (!row) throw UserError(kUnknownProvider);
  // Works from the saved settings of the provider asked for, which need not be the chosen one, and
  // regardless of the switch and the consent.
  json cfg = _ai_cfg();
  std::string base = trim(member_text(cfg, "base_urls", provider));
  if (base.empty()) base = trim(text_of((*row)["base_url"]));
  auto key = secrets()->get(provider);
  if (key && key->empty()) key.reset();
  if ((*row)["needs_key"].get<bool>() && !key) throw UserError("Save the key first, then load the list of models.");
  const std::string kind = (*row)["kind"];
  if (kind == "relay") {
    if (base.empty()) throw UserError(kPasteFirst);
    // Forced, so the page shows the model the relay uses now and not one cached up to five minutes
    // ago.
    json rc = _relay_cfg(base, *key, true);
    if (rc.is_object()) {
      std::string answer = text_of(rc.value("answer_model", json("")));
      json models = answer.empty() ? json::array() : json::array({answer});
      return {{"models", models}, {"chosen_by_relay", true}};
    }
    // A relay without a configuration object is asked for its list in the OpenAI manner under /v1.
    // The end slash goes first, to avoid a double one.
    std::string b = base;
    if (!b.empty() && b.back() == '/') b.pop_back();
    return {{"models", list_models("openai", b + "/v1", key, provider)}};
  }
  if (kind == "openai" && base.empty()) throw UserError("Type the service's address in Settings \u2192 AI assistant.");
  return {{"models", list_models(kind, base, key, provider)}};
}

// Uses _ai_target directly, so a service can be tried before the assistant is switched on or
// agreed to. That is acceptable only because the messages are fixed text; keep anything of the
// person's out of them.
json AiSettings::ai_test(std::optional<std::string> provider) {
  json cfg = _ai_cfg();
  Target t = _ai_target(cfg, provider, true);
  auto [kind, address] = route(t.row, t.base, t.model);
  const bool relay = t.provider == "relay";
  const json messages = json::array({{{"role", "user"}, {"content", "Reply with just the word OK."}}});
  const char* system = "You are a connection test.";

  std::string reply;
  std::optional<double> first;
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // Notes the time of the first piece apart from the total. It captures locals by reference, so
  // the stream must not call it after this function returns.
  TextCallback on_text = [&](const std::string& piece) {
    if (!first) first = seconds();
    reply += piece;
  };
  stream_plain_chat(t, kind, address, system, "(no document)", messages, on_text, test_timeout);
  const double total = seconds();
  reply = trim(reply);
  if (reply.empty()) throw UserError("The service answered with nothing - try a different model.");
  const std::string model_part = relay ? "" : " (" + t.model + ")";
  return {{"ok", true},
          {"model", relay ? json(nullptr) : json(t.model)},
          {"reply", first_chars(reply, 40)},
          {"first_s", rounded(first.value_or(total), 2)},
          {"total_s", rounded(total, 2)},
          {"status", "Works - " + short_name(t.provider, t.base) + model_part + " answered in " + one_decimal(total) + " s."}};
}

// ---- the relay ----

json AiSettings::ai_join(std::string text) {
  // All whitespace goes first, so an invitation that a mail program broke over several lines is
  // read as one piece.
  std::string compact;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  std::string code_part;
  // The marker may stand anywhere in the pasted text. One with no code character directly after it
  // is passed over and the search goes on.
  for (size_t at = compact.find("VRI1."); at != std::string::npos; at = compact.find("VRI1.", at + 1)) {
    size_t i = at + 5, j = i;
    while (j < compact.size() && (std::isalnum(static_cast<unsigned char>(compact[j])) || compact[j] == '_' || compact[j] == '-'))
      ++j;
    if (j > i) {
      code_part = compact.substr(i, j - i);
      break;
    }
  }
  if (code_part.empty())
    throw UserError("That isn't a " + brand().name +
                    " invitation - copy it again from the invitation page (the \u201cCopy my invitation\u201d button).");

  const std::string cut_short = "That invitation looks cut short - copy the whole thing again.";
  auto raw = base64url_decode(code_part);
  if (!raw) throw UserError(cut_short);
  // Bytes that aren't valid UTF-8 are swapped for "x", which is not JSON. Parsing with exceptions
  // off then gives a discarded value, which the object test below turns into the same message.
  json inv = json::parse(valid_utf8(*raw) == *raw ? *raw : std::string("x"), nullptr, false);
  if (!inv.is_object() || !inv.contains("u") || !inv.contains("c") || !inv["u"].is_string() || !inv["c"].is_string())
    throw UserError(cut_short);
  std::string u = inv["u"];
  while (!u.empty() && u.back() == '/') u.pop_back();
  const std::string c = inv["c"];
  const std::string n = inv.contains("n") && inv["n"].is_string() ? inv["n"].get<std::string>() : "";
  if (c.empty()) throw UserError(cut_short);
  // Must come before the fetch, which hands the code to that address.
  if (!invitation_address_ok(u)) throw UserError("That invitation points somewhere unexpected, so it wasn't used.");

  // Fetching first proves that the address and code work: if it throws, neither the key nor the
  // settings have changed.
  json rc = fetch_relay_config(u, c);
  secrets()->set("relay", c);
  // Switches the assistant on but leaves `consent` alone, so _ai_send_target still refuses until
  // the person has agreed to the relay.
  change_settings([&](json& settings) {
    json cfg = ai_defaults(settings.value("ai", json::object()));
    cfg["provider"] = "relay";
    cfg["enabled"] = true;
    cfg["base_urls"]["relay"] = u;
    settings["ai"] = cfg;
  });
  {
    // Stores the answer just fetched, so that the next request needs no second fetch.
    std::lock_guard hold(cache_lock_);
    relay_cache_[{u, c}] = {std::chrono::steady_clock::now(), rc};
  }
  // The relay's own name for the person comes first, the one in the invitation second; with
  // neither, the status says just "Connected".
  std::string person = rc.is_object() ? text_of(rc.value("person", json(""))) : "";
  if (person.empty()) person = n;
  json out = ai_settings_get();
  out["person"] = person;
  out["status"] = "Connected" + (person.empty() ? std::string() : " as " + person) + ". Open any PDF and press Ask to try it.";
  return out;
}

// Fetches afresh on each call, since month and paused can change while the page is open. An answer
// that is no object is reported as `old_relay` with no further members.
json AiSettings::ai_relay_info() {
  json cfg = _ai_cfg();
  std::string address = trim(member_text(cfg, "base_urls", "relay"));
  auto code = secrets()->get("relay");
  if (address.empty() || !code || code->empty()) throw UserError(kPasteFirst);
  json rc = _relay_cfg(address, *code, true);
  if (!rc.is_object()) return {{"old_relay", true}};
  // Covers absent members only: a null the relay sent is passed on as null, even where a fallback
  // is given.
  auto get = [&](const char* k, json fallback = nullptr) { return rc.contains(k) ? rc[k] : fallback; };
  return {{"old_relay", false},         {"person", get("person")},   {"answer_model", get("answer_model")},
          {"route", get("route")},      {"pictures", get("pictures", true)}, {"decisions", get("decisions")},
          {"currency", get("currency")}, {"month", get("month")},     {"paused", get("paused", false)},
          {"scan_model", get("scan_model")}};
}

}  // namespace vm::ai
