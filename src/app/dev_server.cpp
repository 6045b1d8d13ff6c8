#include "app/dev_server.h"

#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "frame/brand.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/page_call.h"
#include "frame/paths.h"
#include "frame/picture_road.h"
#include "frame/programs.h"

namespace vm {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxBody = 64 * 1024 * 1024;
constexpr size_t kMostConnections = 512;

// A thread for each connection, up to a bound: connections left open and idle (a browser's
// spares, or many on purpose) never keep a real call waiting behind them in a queue.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> job) override {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return running_ < kMostConnections; });
    ++running_;
    lock.unlock();
    try {
      std::thread([this, job = std::move(job)] {
        try {
          job();
        } catch (const std::exception& e) {
          log::error(std::string("developer server connection\n") + e.what());
        }
        done();
      }).detach();
    } catch (const std::exception& e) {
      log::error(std::string("couldn't start a connection thread\n") + e.what());
      done();
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    room_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable room_;
  size_t running_ = 0;
};

std::string mime_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".pdf", "application/pdf"}, {".txt", "text/plain; charset=utf-8"},
  };
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

// A file of the ui folder for a request path, or nothing when the path leads anywhere else.
std::optional<fs::path> ui_file(const fs::path& root, const std::string& request_path) {
  std::string rel = request_path == "/" ? "index.html" : request_path.substr(1);
  if (rel.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(real_root / rel, ec);  // follows links, so a link out is seen
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  auto [r, f] = std::mismatch(real_root.begin(), real_root.end(), file.begin(), file.end());
  if (r != real_root.end()) return std::nullopt;
  return file;
}

constexpr size_t kLargeCall = 1024 * 1024;

void drop_later(json&& value) {
  try {
    std::thread([v = std::move(value)]() mutable { json().swap(v); }).detach();
  } catch (const std::exception&) {
    // No thread to spare: the value goes here and now.
  }
}

std::string media_type(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

namespace {

// Ctrl+C and SIGTERM only write a byte here; a thread of ours does the stopping.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  char byte = 1;
  ssize_t ignored = ::write(g_stop_pipe[1], &byte, 1);
  (void)ignored;
}

// Within two seconds of the signal, with room for the process to end on a busy machine.
constexpr auto kStopWithin = std::chrono::milliseconds(1200);

}  // namespace

void keep_and_end(Bridge& bridge, std::chrono::steady_clock::time_point asked, const std::atomic<bool>* ended) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = asked + kStopWithin;
  bool kept = false;
  while (!kept && Clock::now() < deadline) {
    if (bridge.lock().try_lock()) {
      try {
        bridge._keep_all();
      } catch (const std::exception& e) {
        log::error(std::string("keeping unsaved changes at stop\n") + e.what());
      }
      bridge.lock().unlock();
      kept = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (ended) {
    while (!*ended && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (*ended) return;
  }
  if (!kept) log::warning("stopped while a call held the documents: its changes since the last keep are lost");
  end_programs();
  clear_own_temp_folders();
  std::_Exit(0);
}

void catch_stop_signals() {
  if (g_stop_pipe[0] >= 0) return;
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool serve(Bridge& bridge, int port) {
  catch_stop_signals();
  httplib::Server server;
  server.new_task_queue = [] { return new ConnectionThreads(); };
  server.set_payload_max_length(kMaxBody);
  // Idle connections hold a thread until they time out; stopping ends the program in time
  // whatever they do (keep_and_end). Clients count a second off the time offered (Node's fetch
  // does), so a timeout of one second would have every call open a connection, and a thread,
  // of its own. A client whose loop was busy for longer than the time offered sends its next
  // call on the connection closed meanwhile, and Node's fetch does not send it again: the time
  // is long enough for a busy moment, short enough for a flood of idle connections to give
  // their threads back while a real call waits.
  server.set_keep_alive_timeout(10);
  // httplib closes a connection after five calls by default; each new one is a new thread here,
  // with its own MuPDF context, memory arena and encoder buffers to make and touch again.
  server.set_keep_alive_max_count(1000);
  server.set_read_timeout(2);
  server.set_write_timeout(5);
  // An answer goes out as its headers and then its body: with Nagle's rule the second write
  // waits for the client's delayed acknowledgement of the first, tens of milliseconds a call.
  server.set_tcp_nodelay(true);
  const fs::path root = ui_dir();
  const std::string here = "127.0.0.1:" + std::to_string(port);
  const std::string named = "localhost:" + std::to_string(port);

  // Only pages served from here may call in: another site in the browser, or a name that
  // resolves to this machine, must not reach the person's documents.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    if (host != here && host != named) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      if (origin != "http://" + here && origin != "http://" + named) {
        res.status = 403;
        res.set_content("Forbidden", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Compressing page pictures on loopback costs far more than sending them (brotli most of all).
    auto& headers = const_cast<httplib::Request&>(req).headers;
    headers.erase("Accept-Encoding");
    // A call sent with no body at all has no arguments; httplib would refuse it for the missing length.
    if (req.method == "POST" && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      headers.emplace("Content-Length", "0");
    // The body goes into one buffer of its announced size, never grown and copied as it comes.
    if (req.method == "POST") {
      const std::string length = req.get_header_value("Content-Length");
      size_t n = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      if (ec == std::errc() && end == length.data() + length.size() && n <= kMaxBody) {
        auto& body = const_cast<httplib::Request&>(req).body;
        body.reserve(n);
        prefer_huge_pages(body.data(), n);
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    auto file = ui_file(root, req.path);
    if (!file) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
      return;
    }
    std::ifstream in(*file, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.str(), mime_for(*file).c_str());
  });

  server.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = "/api/";
    std::string name = req.path.substr(req.path.rfind('/') + 1);
    if (req.path.rfind(prefix, 0) != 0 || name.empty() || name[0] == '_' || !bridge.is_operation(name)) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
      return;
    }
    // A form post from another page can't set this type, so it can't make a call.
    if (media_type(req.get_header_value("Content-Type")) != "application/json") {
      res.status = 415;
      res.set_content("Calls must be JSON", "text/plain");
      return;
    }
    auto args = call_arguments(req.body);
    if (!args) {
      res.status = 400;
      res.set_content(error_result(kNotUnderstood).dump(), "application/json");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    if (name == "tab_call" && wants_picture(req.get_header_value("Accept"))) {
      PictureReply reply = picture_call(bridge, *args);
      if (!reply.record.empty()) res.set_header(kAnswerHeader, reply.record);
      res.body = std::move(reply.body);
      res.set_header("Content-Type", reply.type);
      return;
    }
    json answer = bridge.post(name, *args);
    // A page picture's answer is a few hundred kilobytes: written once, not copied again.
    res.body = answer_text(answer);
    res.set_header("Content-Type", "application/json");
    // Taking apart a call of megabytes (a workbook's rows) need not hold up its answer.
    if (req.body.size() >= kLargeCall) drop_later(std::move(*args));
  });

  if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "couldn't listen on 127.0.0.1:" << port << "\n";
    return false;
  }
  std::cout << brand().name << " developer server: http://127.0.0.1:" << port << "/index.html (Ctrl+C stops it)"
            << std::endl;
  log::info("developer server on 127.0.0.1:" + std::to_string(port));
  std::atomic<bool> ended{false};
  std::thread waiter([&server, &ended, &bridge] {
    char byte = 0;
    while (::read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const auto asked = std::chrono::steady_clock::now();
    if (ended) return;
    // httplib's stop does nothing until the server runs, so a stop asked for straight after the
    // banner would be lost and the server would never end.
    while (!ended && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    // Stopping waits for the calls still running, and one can run for minutes: the unsaved
    // changes are kept as soon as no call holds the documents, and the program ends in time
    // whatever is still busy.
    keep_and_end(bridge, asked, &ended);
  });
  bool ok = server.listen_after_bind();
  ended = true;
  on_stop_signal(0);  // wakes the waiter when the server ended by itself
  waiter.join();
  bridge._keep_all();
  return ok;
}

}  // namespace vm
