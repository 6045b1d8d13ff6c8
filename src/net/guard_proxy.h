// A web proxy on 127.0.0.1 for a browser view that prints a webpage: each request's host is
// looked up once and checked as a web link is, and the connection goes only to an address
// that was checked. A host of this computer or its own network is refused (403), unless it is
// the one host the person agreed to open. Plain HTTP requests are passed on one per connection
// (Connection: close); HTTPS goes through CONNECT as an opaque tunnel.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vm::net {

class GuardProxy {
 public:
  // Listens on a free port of 127.0.0.1. Throws std::runtime_error when it cannot.
  explicit GuardProxy(std::string allowed_host = "");
  ~GuardProxy();  // stops listening and waits for open connections to end
  GuardProxy(const GuardProxy&) = delete;
  GuardProxy& operator=(const GuardProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string address() const;
  // How many requests were refused so far.
  int refused() const { return refused_; }

 private:
  void accept_loop();
  void serve(int client);

  std::string allowed_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> connections_;
};

}  // namespace vm::net
