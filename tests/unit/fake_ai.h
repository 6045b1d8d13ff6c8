// A fake AI service on 127.0.0.1 for the tests, speaking the real wire formats: the Messages
// API's event stream, chat completions' event stream ending with [DONE], model lists, and the
// relay's configuration, models, chat and quick-decisions endpoints behind its bearer code.
// Each test scripts the answers per endpoint (status, body, streamed pieces with pauses, a
// connection dropped mid-answer) and reads back every request the fake got.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/keyring.h"

namespace fake_ai {

using json = nlohmann::json;

struct Piece {
  std::string data;
  int pause_ms = 0;  // before this piece
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::string body;            // the whole answer, when `stream` is empty
  std::vector<Piece> stream;   // sent piece by piece (chunked)
  bool drop = false;           // break the connection after the pieces
  int pause_ms = 0;            // before answering at all
};

struct Request {
  std::string method, path, query, body;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& name) const;
  json json_body() const;
};

// A Messages API answer streaming the pieces, then the stop reason.
Reply claude_answer(const std::vector<std::string>& pieces, const std::string& stop = "end_turn", int gap_ms = 0,
                    int cached = 0);
// A chat-completions answer streaming the pieces; `finish` empty sends no finish reason, and
// `done` false leaves out [DONE].
Reply chat_answer(const std::vector<std::string>& pieces, const std::string& finish = "stop", bool done = true,
                  int gap_ms = 0);
// A plain JSON answer with a status.
Reply answer(int status, const json& body);
// An error answer in the services' usual shape {"error": {"message": ..}}.
Reply failure(int status, const std::string& message = "");

class FakeAi {
 public:
  // On 127.0.0.1, or another address of this computer (127.0.0.2 is not "this PC" to the
  // at-once rule, so jobs send several requests there at once).
  explicit FakeAi(const std::string& host = "127.0.0.1");
  ~FakeAi();
  FakeAi(const FakeAi&) = delete;
  FakeAi& operator=(const FakeAi&) = delete;

  // http://<host>:<port>
  std::string url() const;
  // Scripts the answers to "METHOD /path": each request takes the next, the last one stays.
  void on(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void on(const std::string& method, const std::string& path, Reply reply) {
    on(method, path, std::vector<Reply>{std::move(reply)});
  }
  // Answers "METHOD /path" by looking at each request (before any script of that path).
  void answer_with(const std::string& method, const std::string& path, std::function<Reply(const Request&)> reply);
  // Relay endpoints then need this code (bearer, or x-api-key under /anthropic), else 401.
  void relay_code(const std::string& code);

  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A key store in memory; `refuse` makes saving and removing fail with that sentence.
class MemorySecrets : public vm::ai::SecretStore {
 public:
  std::optional<std::string> get(const std::string& name) override;
  void set(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;
  std::string where() const override { return "in your keyring"; }
  std::string refuse;
  std::map<std::string, std::string> saved;
  std::mutex lock;
};

// An invitation for the relay at `address` with `code` (and a name when given).
std::string invitation(const std::string& address, const std::string& code, const std::string& name = "");

}  // namespace fake_ai
