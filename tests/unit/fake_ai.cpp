/*
 * Runs a small HTTP server on its own thread that answers like an AI service. Each GET or POST
 * goes through handle, which gets a reply from next, records the request and then sends the reply
 * whole or in timed pieces. Replies come from a handler, a script or a built-in default, in that
 * order. Server threads and the test share these tables and the list of requests, all under one
 * lock. Helpers build the streamed answers, and an in-memory key store and an invitation maker
 * complete the set.
 */
#include "fake_ai.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <thread>

#include "base/errors.h"
#include "frame/helpers.h"

namespace fake_ai {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char may hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Builds one server-sent event. The blank line at the end closes it; without that the reader would
// join it to the next one.
std::string sse(const json& data, const std::string& event = "") {
  return (event.empty() ? "" : "event: " + event + "\n") + "data: " + data.dump() + "\n\n";
}

// The paths on which a relay code is asked for. Others are answered without one.
bool relay_path(const std::string& path) {
  for (const char* p : {"/vorlane/", "/anthropic/", "/v1/", "/decisions"})
    if (path.rfind(p, 0) == 0) return true;
  return false;
}

// The reply when a test has set up nothing for the path. Paths are matched by their ending, so an
// address with a prefix in front of /v1 works too.
Reply default_reply(const std::string& method, const std::string& path) {
  auto ends = [&](const std::string& tail) {
    return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (method == "POST" && ends("/v1/messages")) return claude_answer({"OK"});
  if (method == "POST" && ends("/chat/completions")) return chat_answer({"OK"});
  if (method == "GET" && ends("/models")) return answer(200, {{"data", json::array({{{"id", "model-b"}}, {{"id", "model-a"}}})}});
  if (method == "POST" && ends("/decisions")) return answer(200, {{"decision", json::object()}});
  return failure(404, "not found");
}

}  // namespace

// Names are lower-cased here and when stored, as HTTP header names ignore case. A missing header
// reads as an empty string.
std::string Request::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

// Parsing without exceptions: a body that isn't JSON gives a discarded value, so a handler on a
// server thread doesn't throw here.
json Request::json_body() const { return json::parse(body, nullptr, false); }

// Sends the events in the order of a real message stream, with a ping before the text that readers
// must ignore. Only the text pieces wait gap_ms; "cached" is reported in the usage at the start.
Reply claude_answer(const std::vector<std::string>& pieces, const std::string& stop, int gap_ms, int cached) {
  Reply r;
  r.content_type = "text/event-stream";
  r.stream.push_back({sse({{"type", "message_start"},
                           {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
                                        {"usage", {{"input_tokens", 10}, {"output_tokens", 1}, {"cache_read_input_tokens", cached}}}}}},
                          "message_start")});
  r.stream.push_back({sse({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
                          "content_block_start")});
  r.stream.push_back({sse({{"type", "ping"}}, "ping")});
  for (const auto& p : pieces)
    r.stream.push_back({sse({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}},
                            "content_block_delta"),
                        gap_ms});
  r.stream.push_back({sse({{"type", "content_block_stop"}, {"index", 0}}, "content_block_stop")});
  r.stream.push_back({sse({{"type", "message_delta"}, {"delta", {{"stop_reason", stop}}}, {"usage", {{"output_tokens", 7}}}},
                          "message_delta")});
  r.stream.push_back({sse({{"type", "message_stop"}}, "message_stop")});
  return r;
}

// Starts with a comment line, which a stream reader has to skip. An empty finish leaves out the
// closing chunk with its usage, and done = false leaves out [DONE], so a test can play a stream
// that ends early.
Reply chat_answer(const std::vector<std::string>& pieces, const std::string& finish, bool done, int gap_ms) {
  Reply r;
  r.content_type = "text/event-stream";
  r.stream.push_back({": keep-alive\n\n"});
  for (const auto& p : pieces)
    r.stream.push_back({"data: " + json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", p}}}}})}}.dump() + "\n\n",
                        gap_ms});
  if (!finish.empty())
    r.stream.push_back({"data: " + json{{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", finish}}})},
                                        {"usage", {{"completion_tokens", 5}, {"completion_tokens_details", {{"reasoning_tokens", 2}}}}}}
                                       .dump() +
                        "\n\n"});
  if (done) r.stream.push_back({"data: [DONE]\n\n"});
  return r;
}

Reply answer(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// An empty message gives an empty object, for a failure that explains nothing.
Reply failure(int status, const std::string& message) {
  return answer(status, message.empty() ? json::object() : json{{"type", "error"}, {"error", {{"type", "error"}, {"message", message}}}});
}

struct FakeAi::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex lock;
  std::string host;
  std::map<std::string, std::deque<Reply>> scripts;
  std::map<std::string, std::function<Reply(const Request&)>> handlers;
  std::vector<Request> seen;
  std::string code;

  // Picks the reply: first the code check, then a handler, then the script, then the default. A
  // handler therefore hides a script set for the same method and path.
  Reply next(const std::string& method, const std::string& path, const Request& req) {
    std::function<Reply(const Request&)> handler;
    {
      std::lock_guard hold(lock);
      if (!code.empty() && relay_path(path)) {
        // Paths under /anthropic/ may carry the code in x-api-key. If that is empty, or on any
        // other path, the code is taken from the Bearer header, after its seven leading
        // characters.
        std::string given = path.rfind("/anthropic/", 0) == 0 ? req.header("x-api-key") : "";
        if (given.empty()) {
          std::string auth = req.header("authorization");
          if (auth.rfind("Bearer ", 0) == 0) given = auth.substr(7);
        }
        if (given != code) return failure(401, "That code isn't one of ours.");
      }
      if (auto h = handlers.find(method + " " + path); h != handlers.end()) {
        // Copied under the lock, so the test may replace the handler while this copy is still
        // running.
        handler = h->second;
      } else {
        auto it = scripts.find(method + " " + path);
        if (it == scripts.end() || it->second.empty()) return default_reply(method, path);
        Reply r = it->second.front();
        // The last reply stays in the queue and is repeated: with two scripted replies, the third
        // request gets the second one again.
        if (it->second.size() > 1) it->second.pop_front();
        return r;
      }
    }
    // Outside the lock: requests answered this way may be in flight together.
    return handler(req);
  }

  void handle(const httplib::Request& in, httplib::Response& out) {
    Request req;
    req.method = in.method;
    req.path = in.path;
    req.body = in.body;
    for (const auto& [k, v] : in.headers) req.headers[lower(k)] = v;
    // Put together again from the parsed parameters, so order and escaping can differ from what
    // was sent.
    for (const auto& [k, v] : in.params) req.query += (req.query.empty() ? "" : "&") + k + "=" + v;
    Reply r = next(in.method, in.path, req);
    {
      std::lock_guard hold(lock);
      // Recorded once the reply is chosen but before any of it is sent. A request held up in a
      // handler isn't listed yet, refused ones are listed too, and the order is that of the
      // replies, not of arrival.
      seen.push_back(req);
    }
    if (r.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.pause_ms));
    out.status = r.status;
    for (const auto& [k, v] : r.headers) out.set_header(k, v);
    if (r.stream.empty()) {
      out.set_content(r.body, r.content_type);
      return;
    }
    // The pieces are sent after this function has returned and its reply is gone, so the callback
    // shares ownership of a copy.
    auto pieces = std::make_shared<std::vector<Piece>>(r.stream);
    bool drop = r.drop;
    out.set_chunked_content_provider(r.content_type, [pieces, drop](size_t, httplib::DataSink& sink) {
      for (const auto& p : *pieces) {
        if (p.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
        // A failed write means the client has gone, for instance after a cancel, so the remaining
        // pieces and their pauses are skipped.
        if (!sink.write(p.data.data(), p.data.size())) return false;
      }
      // Ends without the closing chunk, so the client sees a connection that broke off and not a
      // finished answer.
      if (drop) return false;
      sink.done();
      return true;
    });
  }
};

// Binds before the thread starts, so the port is known, and returns only once the server runs. A
// test can use url() straight away.
FakeAi::FakeAi(const std::string& host) : impl_(std::make_unique<Impl>()) {
  impl_->host = host;
  auto h = [this](const httplib::Request& in, httplib::Response& out) { impl_->handle(in, out); };
  impl_->server.Get(".*", h);
  impl_->server.Post(".*", h);
  impl_->port = impl_->server.bind_to_any_port(host);
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeAi::~FakeAi() {
  // Stopping makes the listening call return; only then can the thread be joined.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeAi::url() const { return "http://" + impl_->host + ":" + std::to_string(impl_->port); }

// Replaces any earlier script for this method and path, including replies not yet used.
void FakeAi::on(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard hold(impl_->lock);
  impl_->scripts[method + " " + path] = std::deque<Reply>(replies.begin(), replies.end());
}

// The handler runs on server threads, possibly several at a time, so it must guard whatever state
// it shares with the test.
void FakeAi::answer_with(const std::string& method, const std::string& path,
                         std::function<Reply(const Request&)> reply) {
  std::lock_guard hold(impl_->lock);
  impl_->handlers[method + " " + path] = std::move(reply);
}

// An empty code switches the check off.
void FakeAi::relay_code(const std::string& code) {
  std::lock_guard hold(impl_->lock);
  impl_->code = code;
}

// Returns a copy, so the test can go through it while more requests come in.
std::vector<Request> FakeAi::requests() const {
  std::lock_guard hold(impl_->lock);
  return impl_->seen;
}

std::vector<Request> FakeAi::requests_to(const std::string& path) const {
  std::vector<Request> out;
  for (const auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

std::optional<std::string> MemorySecrets::get(const std::string& name) {
  std::lock_guard hold(lock);
  auto it = saved.find(name);
  if (it == saved.end()) return std::nullopt;
  return it->second;
}

void MemorySecrets::set(const std::string& name, const std::string& value) {
  std::lock_guard hold(lock);
  // A text in "refuse" makes set and remove fail with that message and leaves the stored keys as
  // they were. Reading still works.
  if (!refuse.empty()) throw vm::UserError(refuse);
  saved[name] = value;
}

void MemorySecrets::remove(const std::string& name) {
  std::lock_guard hold(lock);
  if (!refuse.empty()) throw vm::UserError(refuse);
  saved.erase(name);
}

// Packs the address, the code and, if given, the name as JSON in base64 behind a fixed prefix.
std::string invitation(const std::string& address, const std::string& code, const std::string& name) {
  json inv = {{"u", address}, {"c", code}};
  if (!name.empty()) inv["n"] = name;
  std::string raw = inv.dump();
  std::string b64 = vm::base64(raw);
  // Changes to the URL form of base64: + and / are replaced and the = padding is dropped, so the
  // text can stand in a link unescaped.
  for (auto& c : b64) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "VRI1." + b64;
}

}  // namespace fake_ai
