// OpenAI-compatible chat completions, streamed as server-sent events.
#include <algorithm>
#include <exception>

#include "ai/clients.h"
#include "ai/errors.h"
#include "ai/prompts.h"
#include "ai/providers.h"
#include "frame/brand.h"
#include "frame/helpers.h"

namespace vm::ai {

namespace {

// Lets a base written as "/v1" or "/v1/" give the same "/v1/chat/completions". A single slash is
// removed, and an empty base is left alone.
std::string no_trailing_slash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Always throws, and the [[noreturn]] mark tells the compiler that nothing after a call runs.
[[noreturn]] void cant_connect(const std::string& provider, const std::string& base) {
  if (provider == "ollama")
    throw UserError(std::string("Ollama isn't running on this PC. Start it (or install it from ") + kOllamaSite +
                    ") and try again.");
  if (provider == "relay") throw UserError(CANT_REACH());
  throw UserError("Can't reach " + short_name(provider, base) + " - check the internet connection.");
}

}  // namespace

// Sends one request and passes answer text to on_text as it arrives. The returned object holds
// only the stop reason and the counts, with null where the service gave none. Failures leave as
// exceptions whose type tells the caller what could be changed before trying again.
json stream_openai(const ChatRequest& r) {
  const std::string url = no_trailing_slash(r.base) + "/chat/completions";
  // Checked before the request is built, so neither the key nor the document's text goes to an
  // address that isn't allowed.
  if (!address_allowed(url)) throw UserError(kNeedsHttps);

  HttpRequest http;
  http.method = "POST";
  http.url = url;
  http.timeout = r.timeout;
  http.cancel = r.cancel;
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  for (const auto& h : r.extra_headers) http.headers.push_back(h);
  if (r.key) http.headers.emplace_back("Authorization", "Bearer " + *r.key);
  if (url.find("openrouter.ai") != std::string::npos) http.headers.emplace_back("X-Title", brand().name);

  json messages = json::array();
  messages.push_back({{"role", "system"}, {"content", r.system}});
  // The pictures form a user turn of their own. The fixed assistant reply after it keeps the roles
  // alternating when r.messages starts with a user turn.
  if (!r.pictures.empty()) {
    messages.push_back({{"role", "user"}, {"content", picture_blocks(r.pictures, "openai")}});
    messages.push_back({{"role", "assistant"}, {"content", prompt_text({"pictures_ack"})}});
  }
  for (const auto& m : r.messages) messages.push_back(m);
  json body = {{"model", r.model}, {"stream", true}, {"messages", messages}};
  if (auto reasoning = thinking_param(r.provider, r.think)) body["reasoning"] = *reasoning;
  if (r.provider == "openrouter") body["usage"] = {{"include", true}};
  if (!r.answer_shape.is_null()) body["response_format"] = r.answer_shape;
  if (r.answer_cap) body["max_tokens"] = *r.answer_cap;
  http.body = body.dump();

  json usage;
  json stop;
  long thought = 0;
  std::exception_ptr failure;
  LineReader lines;
  bool done = false;

  // Handles one line of the stream. Returning true asks for more and false ends the reading;
  // cancelling is tested on every line, before any of its text is passed on.
  auto on_line = [&](std::string_view raw) -> bool {
    if (r.cancel && r.cancel()) throw Cancelled();
    std::string line = trim(valid_utf8(raw));
    // Blank separators, comments and other event fields carry no data and are passed over. So is
    // the body of a plain JSON error, which is dealt with by status below.
    if (line.rfind("data:", 0) != 0) return true;
    std::string event = trim(std::string_view(line).substr(5));
    if (event == "[DONE]") {
      done = true;
      return false;
    }
    // Parsing without exceptions lets a malformed event be skipped instead of ending the answer.
    json e = json::parse(event, nullptr, false);
    if (e.is_discarded() || !e.is_object()) return true;
    // An error can arrive inside a stream that began with status 200. Null, an empty string and an
    // empty object don't count as one.
    if (auto err = e.find("error"); err != e.end() && !err->is_null() &&
                                    !(err->is_string() && err->get<std::string>().empty()) &&
                                    !(err->is_object() && err->empty())) {
      long code = 500;
      if (err->is_object() && err->contains("code")) {
        const json& c = (*err)["code"];
        std::string text = c.is_string() ? c.get<std::string>() : c.is_number_integer() ? std::to_string(c.get<long>()) : "";
        // Only one to three digits are taken as a status: "429" gives 429, while a word leaves
        // 500. The length limit also keeps stol from overflowing.
        if (!text.empty() && text.size() < 4 && std::all_of(text.begin(), text.end(), ::isdigit)) code = std::stol(text);
      }
      throw UserError(_friendly_http(code, json{{"error", *err}}.dump(), r.provider, r.base));
    }
    // Read apart from the choices, because the event with the counts may have an empty choices
    // list. A later usage object replaces an earlier one.
    if (auto u = e.find("usage"); u != e.end() && u->is_object()) usage = *u;
    if (auto choices = e.find("choices"); choices != e.end() && choices->is_array()) {
      for (const auto& choice : *choices) {
        if (!choice.is_object()) continue;
        if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
          if (auto c = d->find("content"); c != d->end() && c->is_string() && !c->get<std::string>().empty())
            if (r.on_text) r.on_text(c->get<std::string>());
          // The reasoning goes under either name depending on the service. Only its length in
          // bytes is kept; the text is not passed to on_text.
          for (const char* k : {"reasoning", "reasoning_content"})
            if (auto t = d->find(k); t != d->end() && t->is_string()) thought += static_cast<long>(t->get<std::string>().size());
        }
        if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string() && !f->get<std::string>().empty())
          stop = *f;
      }
    }
    return true;
  };

  HttpResponse answer;
  try {
    answer = http_send(http, lines.reader(on_line, failure));
  } catch (const ConnectionFailed&) {
    cant_connect(r.provider, r.base);
  } catch (const StreamBroken&) {
    throw UserError(empty_answer_message(std::nullopt, "", false, false));
  }
  // An exception raised in on_line comes back through failure and is thrown again here, ahead of
  // the status tests, so a cancel isn't reported as a service error.
  if (failure) std::rethrow_exception(failure);
  // A stream may end without a final newline; its last line would otherwise be lost.
  if (!done && !lines.tail().empty()) on_line(lines.tail());

  if (answer.status < 200 || answer.status >= 300) {
    const long s = answer.status;
    const std::string text = valid_utf8(answer.body);
    const std::string sentence = _friendly_http(s, text, r.provider, r.base);
    // The order of these tests matters. A 400 for a request with both pictures and an answer shape
    // is reported as PicturesRefused, so the shape is blamed only when no pictures were sent.
    if (r.provider == "relay" && s == 409) throw RelayModelChanged(sentence);
    if (!r.pictures.empty() && (s == 400 || s == 415 || s == 422)) throw PicturesRefused(sentence);
    if (!r.answer_shape.is_null() && (s == 400 || s == 422)) throw FormatRefused(sentence);
    if (_busy(s, text, r.provider)) throw Busy(sentence);
    throw UserError(sentence);
  }

  json details = usage.is_object() ? usage.value("completion_tokens_details", json()) : json();
  return {{"stop", stop},
          {"thought_chars", thought},
          {"out_tokens", usage.is_object() ? usage.value("completion_tokens", json()) : json()},
          {"thinking_tokens", details.is_object() ? details.value("reasoning_tokens", json()) : json()}};
}

}  // namespace vm::ai
