// Anthropic's Messages API, streamed as server-sent events. The request members, the event
// stream and the retries are those of Anthropic's published client library: up to 2 retries
// (1 for the model list) after a connection failure or time-out or the statuses 408, 409, 429
// and 500 and above, unless the answer's `x-should-retry` says otherwise; the pause is the
// answer's `retry-after-ms` or `retry-after` when it is between 0 and 60 seconds, else
// 0.5 s doubled per retry up to 8 s, less up to a quarter at random. Nothing is retried once
// the answer has begun.
#include <chrono>
#include <cmath>
#include <exception>
#include <random>
#include <thread>

#include "ai/clients.h"
#include "ai/errors.h"
#include "ai/prompts.h"
#include "ai/providers.h"
#include "frame/brand.h"
#include "frame/helpers.h"

namespace vm::ai {

namespace {

// Builds one streamed POST from a request and reads the reply as it arrives, and fetches model
// lists and a relay's configuration with plain requests. A streamed reply goes line by line into a
// buffer; a blank line hands the buffered event to the dispatcher, which passes text to the caller
// and notes the stop reason and token counts. Failing statuses and mid-stream error events meet in
// the same function, which throws the sentence to show. Addresses are checked before sending, so a
// key or code doesn't travel to a refused one. Calls share nothing but a random generator kept per
// thread.
constexpr const char* kApiVersion = "2023-06-01";
constexpr const char* kFallbackBeta = "server-side-fallback-2026-07-01";

// One trailing slash is dropped because the paths added later begin with their own; of two
// trailing slashes, one stays.
std::string api_base(const std::string& base) {
  std::string b = base.empty() ? kAnthropicApi : base;
  if (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// The header outranks the status: a 400 marked "true" is sent again and a 503 marked "false" is
// not. Any other header value leaves the decision to the status.
bool should_retry(const HttpResponse& a) {
  auto h = a.headers.find("x-should-retry");
  if (h != a.headers.end()) {
    if (h->second == "true") return true;
    if (h->second == "false") return false;
  }
  return a.status == 408 || a.status == 409 || a.status == 429 || a.status >= 500;
}

// `a` is null after a connection failure, which leaves just the computed pause. With `first` 0.5,
// retries_done 0 gives 0.5 s and 1 gives 1 s; the random factor lies between 0.75 and 1, so the
// first pause is about 0.375 to 0.5 s.
double pause_for(const HttpResponse* a, int retries_done, double first) {
  if (a) {
    // The millisecond header is tried first; when it is absent, unreadable or out of range, the
    // other one still gets its turn.
    for (const char* name : {"retry-after-ms", "retry-after"}) {
      auto h = a->headers.find(name);
      if (h == a->headers.end()) continue;
      char* end = nullptr;
      double v = std::strtod(h->second.c_str(), &end);
      // strtod leaves `end` at the start when it reads no number, as with a header holding an HTTP
      // date, so such a header is passed over.
      if (end == h->second.c_str()) continue;
      // Converted before the range test, so the limit of 60 means seconds for both headers: 1500
      // ms becomes 1.5.
      if (std::string(name) == "retry-after-ms") v /= 1000;
      if (v > 0 && v <= 60) return v;
    }
  }
  // One generator per thread, because the standard generators must not be used from several
  // threads at once and jobs run in parallel.
  static thread_local std::mt19937 random{std::random_device{}()};
  double wait = std::min(first * std::pow(2.0, retries_done), 8.0);
  return wait * (1 - 0.25 * std::uniform_real_distribution<double>(0, 1)(random));
}

// Waits in slices of 20 ms so that a cancel is noticed soon instead of after the whole pause,
// which can last a minute. The steady clock keeps the wait right when the system time is changed.
void pause(double seconds, const CancelTest& cancel) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (cancel && cancel()) throw Cancelled();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends with the library's retries; answers the first answer that is not retried.
HttpResponse send_with_retries(const HttpRequest& http, int retries, double first,
                               const std::function<bool(std::string_view)>& reader) {
  // `done` counts the retries already made, so retries = 2 allows three sends. Exceptions other
  // than ConnectionFailed leave the loop at once.
  for (int done = 0;; ++done) {
    try {
      HttpResponse a = http_send(http, reader);
      // The last answer is returned even when it failed, so callers must look at the status
      // themselves.
      if ((a.status >= 200 && a.status < 300) || done >= retries || !should_retry(a)) return a;
      pause(pause_for(&a, done, first), http.cancel);
    } catch (const ConnectionFailed&) {
      if (done >= retries) throw;
      pause(pause_for(nullptr, done, first), http.cancel);
    }
  }
}

// The status a mid-stream error event stands for.
long status_of_error_type(const std::string& type) {
  if (type == "invalid_request_error") return 400;
  if (type == "authentication_error") return 401;
  if (type == "billing_error") return 402;
  if (type == "permission_error") return 403;
  if (type == "not_found_error") return 404;
  if (type == "request_too_large") return 413;
  if (type == "rate_limit_error") return 429;
  if (type == "overloaded_error") return 529;
  return 500;
}

// `body` may be a whole answer or the JSON of an error event. For several statuses a relay's own
// message is preferred to the fixed sentences, which are the fallback when that message is empty.
[[noreturn]] void claude_failure(long status, const std::string& body, const ClaudeRequest& r) {
  const std::string message = _body_message(body);
  const std::string ai = brand().ai_name;
  if (status == 401) throw UserError(r.relay ? NOT_ACCEPTED() : "Anthropic refused the key. Check it in Settings \u2192 AI assistant.");
  if (status == 403) {
    if (r.relay && !message.empty()) throw UserError(message);
    throw UserError("This Anthropic key isn't allowed to use that model.");
  }
  if (status == 404) throw UserError("Anthropic doesn't recognise that model. Pick another one in Settings.");
  if (status == 429) {
    if (r.relay && !message.empty()) {
      // The kind of exception hangs on this phrase: a relay message without "in a minute" becomes
      // a plain UserError, so callers that handle Busy differently depend on the relay's wording.
      if (message.find("in a minute") != std::string::npos) throw Busy(message);
      throw UserError(message);
    }
    throw Busy("Claude is busy or your usage limit was reached. Wait a minute and try again.");
  }
  if (status == 400) {
    std::string sentence = "Claude couldn't take this request: " + first_chars(message, 160);
    // A separate kind, thrown for any 400 when a shape was sent, lets the caller tell that the
    // shape may be the cause.
    if (!r.answer_shape.is_null()) throw FormatRefused(sentence);
    throw UserError(sentence);
  }
  if (r.relay && status == 409)
    throw RelayModelChanged(!message.empty() ? message : ai + " has changed its model - try again.");
  if (r.relay && status == 413 && !message.empty()) throw UserError(message);
  if (status >= 500)
    throw UserError((r.relay ? ai + " couldn't reach Claude" : std::string("Claude is having problems right now")) +
                    ". Try again in a few minutes.");
  throw UserError("Claude couldn't answer (error " + std::to_string(status) + ").");
}

[[noreturn]] void claude_unreachable(bool relay) {
  throw UserError(relay ? CANT_REACH() : "Can't reach Anthropic - check the internet connection.");
}

}  // namespace

// on_text runs while the answer is still arriving, so a caller may already have received text when
// this throws.
json stream_claude(const ClaudeRequest& r) {
  // This one flag governs the query parameter, the beta header and the `fallbacks` member, so they
  // are sent together or not at all.
  const bool fallback = contains(CLAUDE_FALLBACK_MODELS, r.model);
  const std::string url = api_base(r.base) + (fallback ? "/v1/messages?beta=true" : "/v1/messages");
  if (!address_allowed(url)) throw UserError(kNeedsHttps);

  json system = json::array({{{"type", "text"}, {"text", r.system}}});
  // The cache mark covers everything up to and including its block, so the system text before the
  // document is cached with it. A later request profits only if it begins with the same text.
  if (!blank(r.document))
    system.push_back({{"type", "text"}, {"text", r.document}, {"cache_control", {{"type", "ephemeral"}}}});
  json messages = json::array();
  // The pictures form a user turn of their own, ahead of the conversation, with the cache mark on
  // the last part so that all of them fall under it. The fixed assistant reply keeps the roles
  // alternating when r.messages starts with a user turn.
  if (!r.pictures.empty()) {
    json parts = picture_blocks(r.pictures, "anthropic");
    parts.back()["cache_control"] = {{"type", "ephemeral"}};
    messages.push_back({{"role", "user"}, {"content", parts}});
    messages.push_back({{"role", "assistant"}, {"content", prompt_text({"pictures_ack"})}});
  }
  for (const auto& m : r.messages) messages.push_back(m);
  json body = {{"model", r.model},
               {"max_tokens", r.answer_cap ? *r.answer_cap : prompt_count({"answer_tokens"})},
               {"system", system},
               {"messages", messages},
               {"stream", true}};
  json output = json::object();
  // An explicit effort wins over `think`. Models listed in CLAUDE_NO_EFFORT get no effort member,
  // and without an answer shape either, `output_config` is left out altogether.
  if (!contains(CLAUDE_NO_EFFORT, r.model)) output["effort"] = r.effort ? *r.effort : (r.think ? "high" : "low");
  if (!r.answer_shape.is_null()) output["format"] = r.answer_shape;
  if (!output.empty()) body["output_config"] = output;
  if (fallback) body["fallbacks"] = "default";

  HttpRequest http;
  http.method = "POST";
  http.url = url;
  http.timeout = r.timeout;
  http.cancel = r.cancel;
  http.headers = {{"x-api-key", r.key},
                  {"anthropic-version", kApiVersion},
                  {"content-type", "application/json"},
                  {"accept", "text/event-stream"}};
  if (fallback) http.headers.emplace_back("anthropic-beta", kFallbackBeta);
  for (const auto& h : r.extra_headers) http.headers.push_back(h);
  // dump throws on strings that are not valid UTF-8, so the request's texts must be valid by now.
  http.body = body.dump();

  // Both stay null until an event supplies them, so the caller can tell "not reported" from a real
  // value; `cached` starts at 0 instead.
  json stop;
  json out_tokens;
  long cached = 0;
  bool finished = false;
  std::string data;
  std::exception_ptr failure;
  LineReader lines;

  // Handles one complete event, recognised by the `type` inside its JSON. Unparsable data is
  // dropped without an exception, and the buffer is emptied first so that the next event starts
  // clean.
  auto dispatch = [&]() {
    json e = json::parse(data, nullptr, false);
    data.clear();
    if (!e.is_object()) return;
    std::string type = e.value("type", "");
    if (type == "message_start") {
      json usage = e.value("message", json::object()).value("usage", json::object());
      if (usage.is_object()) {
        if (usage.contains("cache_read_input_tokens") && usage["cache_read_input_tokens"].is_number_integer())
          cached = usage["cache_read_input_tokens"].get<long>();
        // A first figure; a later message_delta overwrites it, so the last count reported is the
        // one returned.
        if (usage.contains("output_tokens") && usage["output_tokens"].is_number()) out_tokens = usage["output_tokens"];
      }
    } else if (type == "content_block_delta") {
      json delta = e.value("delta", json::object());
      if (delta.value("type", "") == "text_delta") {
        // Tested before the callback, so no further text is delivered once the cancel test has
        // answered true.
        if (r.cancel && r.cancel()) throw Cancelled();
        std::string text = delta.value("text", "");
        if (r.on_text && !text.empty()) r.on_text(text);
      }
    } else if (type == "message_delta") {
      json delta = e.value("delta", json::object());
      if (delta.contains("stop_reason") && !delta["stop_reason"].is_null()) stop = delta["stop_reason"];
      json usage = e.value("usage", json::object());
      if (usage.is_object() && usage.contains("output_tokens") && usage["output_tokens"].is_number())
        out_tokens = usage["output_tokens"];
    } else if (type == "message_stop") {
      finished = true;
    } else if (type == "error") {
      json err = e.value("error", json::object());
      claude_failure(status_of_error_type(err.is_object() ? err.value("type", "") : ""), e.dump(), r);
    }
  };
  // Several data lines of one event are joined with newlines, and a single space after the colon
  // is dropped, so "data: x" and "data:x" both give "x". Other lines, such as "event:", are
  // ignored. Answers false once message_stop has been handled.
  auto on_line = [&](std::string_view raw) -> bool {
    std::string line = valid_utf8(raw);
    if (line.empty()) {
      if (!data.empty()) dispatch();
      return !finished;
    }
    if (line.rfind("data:", 0) == 0) {
      std::string_view v = std::string_view(line).substr(5);
      if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      if (!data.empty()) data += '\n';
      data.append(v);
    }
    return true;
  };

  HttpResponse answer;
  try {
    // A broken stream is not sent again: part of the text may already have gone to on_text and
    // would be repeated.
    answer = send_with_retries(http, 2, r.retry_delay, lines.reader(on_line, failure));
  } catch (const ConnectionFailed&) {
    claude_unreachable(r.relay);
  } catch (const StreamBroken&) {
    throw UserError(empty_answer_message(std::nullopt, "", false, false));
  }
  // The reader was handed `failure` for errors raised while handling lines. It is looked at before
  // the status, so that a Cancelled or a specific sentence isn't replaced by a general one.
  if (failure) std::rethrow_exception(failure);
  if (answer.status < 200 || answer.status >= 300) claude_failure(answer.status, valid_utf8(answer.body), r);
  // A stream may end without its final blank line. The leftover line and the pending event are
  // handled here, so that a closing message_delta still counts.
  if (!finished) {
    if (!lines.tail().empty()) on_line(lines.tail());
    if (!data.empty()) dispatch();
  }
  // A refusal comes as a normal, successful stream, so the status check doesn't catch it.
  if (stop == "refusal") throw UserError("Claude declined to answer this. Try asking it differently.");
  return {{"stop", stop}, {"out_tokens", out_tokens}, {"cached", cached}};
}

std::vector<std::string> list_models(const std::string& kind, const std::string& base,
                                     const std::optional<std::string>& key, const std::string& provider,
                                     double retry_delay) {
  std::vector<std::string> ids;
  if (kind == "anthropic") {
    std::string after;
    // The page limit ends the loop even if the service keeps announcing more; at 1000 ids a page
    // it allows 50,000.
    for (int page = 0; page < 50; ++page) {
      HttpRequest http;
      http.url = api_base(base) + "/v1/models?limit=1000" + (after.empty() ? "" : "&after_id=" + after);
      if (!address_allowed(http.url)) throw UserError(kNeedsHttps);
      http.timeout = 20;
      http.headers = {{"x-api-key", key.value_or("")}, {"anthropic-version", kApiVersion}};
      HttpResponse a;
      try {
        a = send_with_retries(http, 1, retry_delay, nullptr);
      } catch (const ConnectionFailed&) {
        throw UserError("Can't reach Anthropic - check the internet connection.");
      } catch (const StreamBroken&) {
        throw UserError("Can't reach Anthropic - check the internet connection.");
      }
      if (a.status == 401) throw UserError("Anthropic refused the key. Check it and try again.");
      if (a.status < 200 || a.status >= 300)
        throw std::runtime_error("Anthropic's model list answered " + std::to_string(a.status));
      json list = json::parse(a.body);  // no JSON: an unexpected failure
      for (const auto& m : list.value("data", json::array()))
        if (m.is_object() && m.contains("id") && m["id"].is_string()) ids.push_back(m["id"]);
      // Without a usable last_id the next request would fetch the first page again, so the loop
      // ends here too.
      if (!list.value("has_more", false) || !list.contains("last_id") || !list["last_id"].is_string()) break;
      after = list["last_id"].get<std::string>();
    }
    return ids;
  }

  std::string b = base;
  if (!b.empty() && b.back() == '/') b.pop_back();
  HttpRequest http;
  http.url = b + "/models";
  if (!address_allowed(http.url)) throw UserError(kNeedsHttps);
  http.timeout = 20;
  if (key) http.headers.emplace_back("Authorization", "Bearer " + *key);
  HttpResponse a;
  try {
    a = http_send(http);
  } catch (const std::runtime_error& e) {
    // Other runtime errors travel on unchanged; just the two network failures become sentences for
    // the user.
    if (dynamic_cast<const ConnectionFailed*>(&e) == nullptr && dynamic_cast<const StreamBroken*>(&e) == nullptr) throw;
    if (provider == "ollama") throw UserError("Ollama isn't running on this PC.");
    throw UserError("Can't reach the service - check the address and the internet connection.");
  }
  if (a.status < 200 || a.status >= 300) throw UserError(_friendly_http(a.status, valid_utf8(a.body), provider));
  json list = json::parse(a.body);  // no JSON: an unexpected failure
  // Services differ in the member that holds the list; "data" is preferred. An answer with neither
  // array gives an empty list, not an error.
  json items = list.is_object() && list.contains("data") && list["data"].is_array()       ? list["data"]
               : list.is_object() && list.contains("models") && list["models"].is_array() ? list["models"]
                                                                                           : json::array();
  for (const auto& m : items) {
    if (!m.is_object()) continue;
    json id = m.contains("id") && m["id"].is_string() && !m["id"].get<std::string>().empty() ? m["id"] : m.value("name", json());
    if (id.is_string() && !id.get<std::string>().empty()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  // unique removes only neighbouring duplicates, so the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

json fetch_relay_config(const std::string& address, const std::string& code) {
  std::string b = address;
  if (!b.empty() && b.back() == '/') b.pop_back();
  HttpRequest http;
  http.url = b + "/vorlane/config";
  if (!address_allowed(http.url)) throw UserError(kNeedsHttps);
  http.timeout = 20;
  http.headers = {{"Authorization", "Bearer " + code}};
  HttpResponse a;
  try {
    a = http_send(http);
  } catch (const ConnectionFailed&) {
    throw UserError(CANT_REACH());
  } catch (const StreamBroken&) {
    throw UserError(CANT_REACH());
  }
  // Tested before the general status check, which would turn this 404 into an error.
  if (a.status == 404) return nullptr;
  if (a.status < 200 || a.status >= 300) throw UserError(_friendly_http(a.status, valid_utf8(a.body), "relay"));
  // Parsed without exceptions, so that a web page answering at a mistyped address ends in the
  // sentence below.
  json cfg = json::parse(a.body, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object())
    throw UserError("That address isn't a " + brand().ai_name + " service - ask for a new invitation.");
  return cfg;
}

}  // namespace vm::ai
