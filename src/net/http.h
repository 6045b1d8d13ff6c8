// HTTP requests over libcurl, with answers read as they arrive: the one client of every layer
// that talks to a network peer (AI services, time-stamp services, web links). The time-out
// holds for connecting and for each read (a stream may run long while it keeps sending), a
// request stops at once when its cancel test answers true, and redirects are never followed:
// a key sent to one address must not travel on to another, and a caller that follows one
// checks the new address first.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in order; a later header of the same name (any case) replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout = 120;           // seconds, for connecting and for each read
  std::function<bool()> cancel;   // may be empty
  // When given, the host is reached only at these numeric addresses, which the caller checked:
  // curl looks nothing up itself, no proxy from the environment is used (it would look the
  // name up), and a connection to any other address is refused.
  std::optional<std::vector<std::string>> addresses;
  // A 2xx body longer than this many bytes stops the request (HttpResponse::too_big) once the
  // reader has had the piece that passed the cap; 0: no cap.
  uint64_t max_bytes = 0;
  // When above 0, the whole request, body and all, ends after this many seconds.
  double whole_timeout = 0;
  // Asks for a compressed body (gzip, deflate, brotli...) and hands the reader the bytes
  // decoded; max_bytes then counts the decoded bytes.
  bool decompress = false;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // failure statuses only, and when no reader was given
  bool stopped = false;                        // the reader asked to stop, or the cap was passed
  bool too_big = false;                        // the body passed the request's max_bytes
  uint64_t received = 0;                       // bytes of a 2xx body that came
};

// No answer at all: no connection, refused, name not found, time-out before the answer began.
class ConnectionFailed : public std::runtime_error {
 public:
  ConnectionFailed(const std::string& what, bool timed_out)
      : std::runtime_error(what), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

// The answer began but broke off (connection dropped, or a read waited past the time-out).
class StreamBroken : public std::runtime_error {
 public:
  explicit StreamBroken(const std::string& what, bool timed_out = false)
      : std::runtime_error(what), timed_out_(timed_out) {}
  // A read waited past the time-out, or the whole request ran past its bound.
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

// The caller's cancel test answered true during a request. Nothing to show the person.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// Sends the request. For a 2xx answer each piece of the body goes to `reader` (when given),
// which answers false to stop reading; a failure status's body is collected whole (capped).
// Throws ConnectionFailed, StreamBroken, or Cancelled (from cancel). The reader and the cancel
// test run on the calling thread and must not throw.
// `on_head`, when given, sees the status and headers of a 2xx answer once, as soon as the
// headers are in and before any of its body; answering false stops the request there (stopped).
HttpResponse http_send(const HttpRequest& request,
                       const std::function<bool(std::string_view)>& reader = nullptr,
                       const std::function<bool(const HttpResponse&)>& on_head = nullptr);

// Splits a byte stream into lines (LF or CRLF), keeping the unfinished tail for later.
class LineReader {
 public:
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    tail_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = tail_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(tail_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!on_line(line)) {
        tail_.erase(0, nl + 1);
        return;
      }
    }
    tail_.erase(0, start);
  }
  const std::string& tail() const { return tail_; }

  // A body reader for http_send: lines go to on_line until it answers false. A failure inside
  // is kept in `failure` and stops the read, so the caller can rethrow it on its own side.
  template <class F>
  std::function<bool(std::string_view)> reader(F on_line, std::exception_ptr& failure) {
    return [this, on_line, &failure](std::string_view bytes) {
      try {
        bool go_on = true;
        feed(bytes, [&](std::string_view line) { return go_on = on_line(line); });
        return go_on;
      } catch (...) {
        failure = std::current_exception();
        return false;
      }
    };
  }

 private:
  std::string tail_;
};

// The host of an address (lower-cased, without brackets), or empty when it has none.
std::string url_host(const std::string& url);

}  // namespace vm::net
