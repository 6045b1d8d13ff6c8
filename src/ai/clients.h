// The two streaming clients (OpenAI-compatible chat completions, and Anthropic's Messages API),
// model lists and the relay's configuration. Each call makes its own request and keeps nothing,
// so jobs may run several at once from their worker threads. The text callback and the cancel
// test run on the calling thread.
//
// Failures reach callers as UserError kinds (errors.h) whose message is the sentence to show;
// Cancelled ends a stream whose cancel test answered true.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"

namespace vm::ai {

// The clients speak HTTP through the network layer's one client.
using net::ConnectionFailed;
using net::HttpRequest;
using net::HttpResponse;
using net::LineReader;
using net::StreamBroken;
using net::http_send;
using net::url_host;

using json = nlohmann::json;
using TextCallback = std::function<void(const std::string&)>;
using CancelTest = std::function<bool()>;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Pictures = std::vector<std::pair<int, std::string>>;  // (0-based page, base64 JPEG)

inline constexpr const char* kNeedsHttps = "The address must start with https:// (or http:// for this PC).";
// Whether the address is plain HTTP to this computer (localhost, 127.x.x.x or ::1).
bool is_loopback_http(const std::string& url);
// Whether an AI service may be reached at this address: https://, or http:// to this computer.
bool address_allowed(const std::string& url);

struct ChatRequest {
  std::string base;                // the service's address ("/chat/completions" is added)
  std::optional<std::string> key;  // sent as a bearer token when given
  std::string model;
  std::string system;
  json messages = json::array();   // {role, content}
  TextCallback on_text;
  CancelTest cancel;
  std::string provider;
  double timeout = 120;            // connecting and each read, seconds
  Pictures pictures;
  bool think = false;
  json answer_shape;               // the `response_format`, or null
  std::optional<int> answer_cap;
  Headers extra_headers;
};

// Answers {stop, thought_chars, out_tokens, thinking_tokens}.
json stream_openai(const ChatRequest& request);

struct ClaudeRequest {
  std::string key;                 // the API key, or the relay's code
  std::string model;
  std::string base;                // empty: the Messages API's own address
  std::string system;
  std::string document;            // cached beside the system text when not blank
  json messages = json::array();
  TextCallback on_text;
  CancelTest cancel;
  double timeout = 120;
  bool relay = false;
  Pictures pictures;
  bool think = false;
  json answer_shape;               // `output_config.format`, or null
  std::optional<int> answer_cap;
  std::optional<std::string> effort;
  Headers extra_headers;
  double retry_delay = 0.5;        // the first pause before sending again, seconds
};

// Answers {stop, out_tokens, cached}.
json stream_claude(const ClaudeRequest& request);

// Sorted model ids of a service: kind "anthropic" or "openai". `base` empty for Anthropic
// means its own address.
std::vector<std::string> list_models(const std::string& kind, const std::string& base,
                                     const std::optional<std::string>& key, const std::string& provider,
                                     double retry_delay = 0.5);

// The relay's configuration for this code, or null when the relay is older and has none.
json fetch_relay_config(const std::string& address, const std::string& code);

}  // namespace vm::ai
