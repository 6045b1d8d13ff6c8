// An HTTP server for peers on a network we don't control (the phone's upload page): every
// connection is served on a thread of its own, up to a cap of a few hundred, and one that has
// not sent its whole request head within a few seconds is cut off. Idle or trickling
// connections, however many, never hold off the one that sends its request promptly.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vm::net {

class GuardedServer : public httplib::Server {
 public:
  // At most `most_connections` at once (more wait to be accepted); `head_seconds` for the
  // request line and headers, from the moment the connection was accepted.
  GuardedServer(size_t most_connections, double head_seconds);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // In place of set_pre_routing_handler, which this server uses to learn that a head is in.
  void set_head_handler(HandlerWithResponse handler);
  // Binds as httplib does, noting the port the connections will arrive on.
  int bind_to_any_port(const std::string& host);
  // Stops listening, cuts every connection still open and waits for their threads.
  void stop_all();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread watchdog_;
};

}  // namespace vm::net
