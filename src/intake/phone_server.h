// The phone's way into the scan tray: a small web server on this computer's local network
// address that serves one page and takes photos, under a random token in its address. It never
// serves files, answers nothing without the token, refuses what is too big before reading it,
// and stops itself after a while without photos.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vm::net {
class GuardedServer;
}

namespace vm::intake {

class Tray;

inline constexpr size_t MAX_UPLOAD = 26'214'400;   // the largest photo
inline constexpr size_t DRAIN_CAP = 125'829'120;   // the largest body read and thrown away
inline constexpr double IDLE_STOP = 1200;          // seconds without activity
inline constexpr size_t MOST_CONNECTIONS = 256;     // served at once
inline constexpr double HEAD_SECONDS = 10;          // for a request's line and headers
inline constexpr double BODY_SECONDS = 300;         // for an upload's body, however fast
inline constexpr double BODY_GRACE = 10;            // before its pace is measured
inline constexpr double LOWEST_RATE = 16384;        // bytes a second, on average, after that

// This computer's address on its local network (no packet is sent to find it), or nothing.
std::optional<std::string> lan_ip();
// Where the phone server listens: VORLANE_PHONE_HOST when it is a loopback address (tests),
// else lan_ip().
std::optional<std::string> phone_host();
// The seconds without activity after which a server stops (tests shorten it).
void set_idle_stop(double seconds);

// The phone page, with "the PC" as this system words it.
std::string phone_page();

class PhoneServer {
 public:
  // Starts serving at once for `tray` on `host` (phone_host() when not given). UserError when
  // there is no local address; std::runtime_error when the port can't be bound.
  explicit PhoneServer(Tray& tray, std::optional<std::string> host = std::nullopt);
  // Stops it.
  ~PhoneServer();
  PhoneServer(const PhoneServer&) = delete;
  PhoneServer& operator=(const PhoneServer&) = delete;

  // Stops serving; a second stop does nothing. Does not throw.
  void stop();

  bool running() const { return running_; }
  int uploads() const { return uploads_; }
  const std::string& url() const { return url_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  void serve();
  void watch();
  void touch();

  Tray& tray_;
  std::string token_, host_, url_;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<int> uploads_{0};
  std::atomic<std::chrono::steady_clock::rep> last_{0};
  std::unique_ptr<net::GuardedServer> server_;
  std::thread listener_, watchdog_;
  std::mutex stop_lock_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::mutex once_;
};

}  // namespace vm::intake
