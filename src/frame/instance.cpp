/*
 * Passes file paths from a second start to a copy already running, over one short loopback
 * connection. Listener::start() opens a port and publishes port, token and pid in info_file();
 * hand_off() reads them, connects, sends one line of JSON and waits for "ok". On the receiving
 * side accept_loop() gives each connection its own thread, where handle() checks the token,
 * resolves the paths, replies and then calls on_files. These threads are detached and hold
 * Listener::Shared through a shared_ptr, so they can outlast the Listener.
 */
#include "frame/instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/settings.h"

namespace vm::instance {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The budget for one whole connection, reading and replying together; a sender that stays silent
// is dropped when it runs out.
constexpr auto kConnectionTime = std::chrono::seconds(3);

// Reads errno, so it has to come straight after the failed call, before anything else can
// overwrite it.
std::system_error os_error(const char* what) { return {errno, std::generic_category(), what}; }

// Owns one descriptor and closes it once, which is why copying is deleted; -1 stands for none.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Waits for the socket until the deadline; false when the time ran out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out afresh on every round, so signals cannot stretch the wait. A
  // positive result also covers errors and hang-ups; the caller's next send or recv reports those.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw os_error("poll");
  }
}

void send_all(int fd, const std::string& bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (!wait_for(fd, POLLOUT, deadline)) throw std::runtime_error("timed out");
    // MSG_NOSIGNAL turns a connection closed by the other side into an EPIPE error; otherwise
    // SIGPIPE would by default end the process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw os_error("send");
    }
    done += static_cast<size_t>(n);
  }
}

// Reads until a line feed, the other side closes, or `limit` bytes or more are held.
std::string read_line(int fd, size_t limit, Clock::time_point deadline) {
  std::string held;
  char piece[4096];
  // The limit is checked before a read, so the text can pass it by up to 4095 bytes: 65535 held
  // plus a full piece makes 69631.
  while (held.find('\n') == std::string::npos && held.size() < limit) {
    if (!wait_for(fd, POLLIN, deadline)) throw std::runtime_error("timed out");
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw os_error("recv");
    }
    if (n == 0) break;
    held.append(piece, static_cast<size_t>(n));
  }
  // Without a line feed, find gives npos and the whole text is returned; bytes after the first
  // line feed are dropped.
  return held.substr(0, held.find('\n'));
}

// Makes 32 hexadecimal digits from 16 random bytes. getrandom can be interrupted or deliver fewer
// bytes than asked, hence the loop.
std::string new_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("getrandom");
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// Takes a time that does not depend on where two texts of equal length differ. An empty token
// never matches, so a message without one is refused.
bool same_token(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A missing file gives null and broken JSON a discarded value, without throwing; is_object() is
// false for both, and that is what the callers test.
json read_info() {
  std::ifstream in(info_file(), std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}


}  // namespace

fs::path info_file() { return config_dir() / "instance.json"; }

bool hand_off(const std::vector<std::string>& files, double timeout_seconds) {
  try {
    const json info = read_info();
    if (!info.is_object()) return false;
    const auto port = info.find("port");
    const auto token = info.find("token");
    if (port == info.end() || !port->is_number_integer() || token == info.end() || !token->is_string())
      return false;
    const auto number = port->get<std::int64_t>();
    if (number < 1 || number > 65535) return false;

    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) return false;
    const sockaddr_in address = loopback(static_cast<int>(number));
    // A non-blocking connect usually reports EINPROGRESS. The socket turns writable on failure as
    // well as on success, so SO_ERROR has to tell which it was.
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EINPROGRESS) return false;
      if (!wait_for(s.get(), POLLOUT, deadline)) return false;
      int failure = 0;
      socklen_t size = sizeof failure;
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) return false;
    }

    json sent = json::array();
    for (size_t i = 0; i < files.size() && i < kMaxFiles; ++i) sent.push_back(files[i]);
    const json message = {{"token", token->get<std::string>()}, {"files", sent}};
    // Unindented JSON escapes line feeds inside strings, so the one added here is the sole end
    // mark. The replace handler keeps dump from throwing on a file name that is not UTF-8.
    send_all(s.get(), message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", deadline);
    // handle() replies before it runs its callback, so "ok" means the paths were taken over, not
    // that the files have been opened.
    if (trim(read_line(s.get(), 64, deadline)) != "ok") return false;

    const auto pid = info.value("pid", json());
    log::info("handed " + std::to_string(files.size()) + " file(s) to the copy that's already running (pid " +
              (pid.is_number_integer() ? std::to_string(pid.get<std::int64_t>()) : pid.dump()) + ")");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct Listener::Shared {
  OnFiles on_files;
  std::string token;
  std::atomic<bool> stopped{false};
  // Stays -1 until start() sets it. accept_loop() closes it, not stop().
  int fd = -1;
};

namespace {

// Takes ownership of raw. The inner block closes the connection before on_files runs, so a slow
// callback does not keep the sender's connection open.
void handle(const std::shared_ptr<Listener::Shared>& shared, int raw) {
  std::vector<std::string> paths;
  {
    Socket s(raw);
    try {
      const auto deadline = Clock::now() + kConnectionTime;
      const json message = json::parse(read_line(s.get(), kMaxMessage, deadline));
      if (!message.is_object()) throw std::runtime_error("not an object");
      const auto token = message.find("token");
      const std::string given = token != message.end() && token->is_string() ? token->get<std::string>() : "";
      if (!same_token(given, shared->token)) {
        log::warning("ignored a message from another program (wrong token)");
        return;
      }
      const auto files = message.find("files");
      if (files != message.end() && files->is_array()) {
        // The limit counts the entries looked at, including those skipped.
        for (size_t i = 0; i < files->size() && i < kMaxFiles; ++i) {
          const json& f = files->at(i);
          if (!f.is_string() || f.get<std::string>().empty()) continue;
          std::error_code ec;
          // canonical fails for a path that does not exist, which drops it; for the others it
          // resolves links and dots.
          const auto real = fs::canonical(f.get<std::string>(), ec);
          if (!ec) paths.push_back(real.string());
        }
      }
      send_all(s.get(), "ok\n", deadline);
    } catch (const std::exception& e) {
      log::info(std::string("instance message not understood: ") + e.what());
      return;
    }
  }
  // An exception leaving this detached thread would end the whole program.
  try {
    shared->on_files(std::move(paths));
  } catch (const std::exception& e) {
    log::error(std::string("opening files from another copy\n") + e.what());
  }
}

void accept_loop(std::shared_ptr<Listener::Shared> shared) {
  pthread_setname_np(pthread_self(), "instance");
  for (;;) {
    int c = ::accept4(shared->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // ECONNABORTED means the sender gave up before being accepted. Other errors, such as the one
      // that shutdown() in stop() causes, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // A connection that slipped in while stop() was running is closed without an answer.
    if (shared->stopped) {
      ::close(c);
      break;
    }
    // When no thread can be started, this one connection is dropped and the loop goes on.
    try {
      std::thread(handle, shared, c).detach();
    } catch (const std::exception&) {
      ::close(c);
    }
  }
  ::close(shared->fd);
}

}  // namespace

Listener::Listener(OnFiles on_files) : shared_(std::make_shared<Shared>()) {
  shared_->on_files = std::move(on_files);
}

Listener::~Listener() { stop(); }

// The socket listens before the file is published, so a sender that reads the file at once can
// already connect and waits in the queue. The token is stored before accept_loop() starts, since
// handle() compares against it.
void Listener::start() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) throw os_error("socket");
  const sockaddr_in any_port = loopback(0);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) != 0) throw os_error("bind");
  if (::listen(s.get(), 5) != 0) throw os_error("listen");
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) throw os_error("getsockname");

  const std::string token = new_token();
  make_config_dir();
  const json info = {{"port", ntohs(bound.sin_port)}, {"token", token}, {"pid", ::getpid()}};
  write_private_file(info_file(), info.dump() + "\n");

  shared_->token = token;
  // s closes its own descriptor when start() returns; the duplicate keeps the listening socket
  // open for accept_loop().
  shared_->fd = ::dup(s.get());
  if (shared_->fd < 0) throw os_error("dup");
  token_ = token;
  port_ = ntohs(bound.sin_port);
  std::thread(accept_loop, shared_).detach();
}

// Does nothing before start() or on a second call. Connection threads are not waited for, so
// on_files can still be called after this returns, and what it uses must live long enough.
void Listener::stop() {
  if (shared_->fd < 0 || shared_->stopped.exchange(true)) return;
  // Wakes the accepting thread, which closes the socket on its way out.
  ::shutdown(shared_->fd, SHUT_RDWR);
  try {
    // Another copy may meanwhile have written its own port and token over the file; that entry is
    // left alone.
    const json info = read_info();
    if (info.is_object() && info.value("token", json()).is_string() &&
        same_token(info["token"].get<std::string>(), token_)) {
      std::error_code ec;
      fs::remove(info_file(), ec);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace vm::instance
