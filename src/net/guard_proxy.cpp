/*
 * Runs a small HTTP proxy on the loopback interface that connects a client only to addresses
 * check_host has passed. One thread accepts, and each client gets a thread of its own that reads
 * the request head, works out host and port, checks the host, connects, and then copies bytes both
 * ways. Those threads share the stop flag, the refusal counter and the lower-cased allowed host.
 * The destructor sets the flag and joins the acceptor before the connection threads, so the thread
 * list can no longer grow while it is walked.
 */
#include "net/guard_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "net/addresses.h"

namespace vm::net {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr int kIdleSeconds = 60;

std::string lower_text(std::string s) {
  // tolower is undefined for negative values, so a char above 127 has to pass through unsigned
  // char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return, where SIGPIPE would end the whole process.
    ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void refuse(int fd, const char* status) {
  // The zero length and the close tell the client that no body follows, so it does not wait for
  // one.
  std::string answer = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  send_all(fd, answer.data(), answer.size());
}

// A TCP connection to one of the checked addresses, or -1.
int connect_to(const std::vector<std::string>& addresses, int port) {
  // Addresses are tried in order and the first that connects wins. Text that is not a numeric
  // address is skipped, never looked up, so no name is resolved a second time here.
  for (const auto& a : addresses) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, a.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, a.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v6;
    } else {
      continue;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // On Linux the send time-out bounds connect too, so a silent address costs 30 seconds before
    // the next is tried. It stays on the socket, and a later send stuck that long makes send_all
    // fail.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// Copies both ways until both sides are done, or nothing moved for a minute.
void splice(int a, int b, const std::atomic<bool>& stop) {
  // Each direction closes separately: when one side has sent its last byte, only the other
  // socket's write half is shut, so an answer still under way can finish.
  bool a_open = true, b_open = true;
  auto last = std::chrono::steady_clock::now();
  char buf[65536];
  while ((a_open || b_open) && !stop) {
    // poll ignores a negative descriptor, which keeps a finished side from waking the loop again
    // and again.
    pollfd fds[2] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}};
    // The short wait lets the loop notice stop within about 250 ms even when no data moves.
    int n = ::poll(fds, 2, 250);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) {
      if (std::chrono::steady_clock::now() - last > std::chrono::seconds(kIdleSeconds)) return;
      continue;
    }
    last = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
      // A hangup or an error is read as well: recv then hands over what is still buffered, or
      // reports the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t got = ::recv(from, buf, sizeof buf, 0);
      if (got > 0) {
        if (!send_all(to, buf, static_cast<size_t>(got))) return;
      } else if (got == 0 || errno != EINTR) {
        (i == 0 ? a_open : b_open) = false;
        ::shutdown(to, SHUT_WR);
        if (got < 0) return;
      }
    }
  }
}

struct Target {
  std::string host;
  int port = 0;
};

// "host:port", "[v6]:port" or "host" with the default port.
bool split_host_port(const std::string& text, int default_port, Target& t) {
  std::string s = text;
  t.port = default_port;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return false;
    t.host = s.substr(1, close - 1);
    s = s.substr(close + 1);
    if (!s.empty()) {
      if (s.front() != ':') return false;
      s = s.substr(1);
    } else {
      return !t.host.empty();
    }
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) {
      t.host = s;
      return !t.host.empty();
    }
    t.host = s.substr(0, colon);
    s = s.substr(colon + 1);
  }
  // Five digits at most keep stoi from overflowing. A value such as 99999 still gets through here
  // and is turned down by the range test below.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  t.port = std::stoi(s);
  return !t.host.empty() && t.port > 0 && t.port < 65536;
}

}  // namespace

GuardProxy::GuardProxy(std::string allowed_host) : allowed_(lower_text(std::move(allowed_host))) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("guard proxy: no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Loopback only, so other machines cannot connect. The port is left at 0, which makes the system
  // pick a free one; getsockname then writes it back into a.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("guard proxy: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // Started last, when every member is built and the listener is ready, because accept_loop uses
  // them at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

GuardProxy::~GuardProxy() {
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before the connection threads: after this no one adds to connections_.
  acceptor_.join();
  ::close(listener_);
  std::lock_guard hold(lock_);
  for (auto& t : connections_) t.join();
}

std::string GuardProxy::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

void GuardProxy::accept_loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // A time-out or an error leads back to the stop_ test, so the loop ends soon after the
    // destructor sets it.
    if (::poll(&p, 1, 250) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard hold(lock_);
    // The thread owns the client socket and closes it when serve returns, whichever way it does.
    // The thread object is kept so that the destructor can join it.
    connections_.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

void GuardProxy::serve(int client) {
  std::string head;
  char buf[8192];
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each further read, so a head can outgrow the cap by one buffer, to at most
    // 65536 + 8192 bytes.
    if (head.size() > kMaxHead || stop_) return refuse(client, "431 Request Header Fields Too Large");
    pollfd p{client, POLLIN, 0};
    int n = ::poll(&p, 1, 30000);
    if (n <= 0) return;
    ssize_t got = ::recv(client, buf, sizeof buf, 0);
    if (got <= 0) return;
    head.append(buf, static_cast<size_t>(got));
  }
  // Bytes that came along with the head, such as the start of a body, would be lost if they were
  // not kept and sent on later.
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);  // the header lines, each ending in CRLF

  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t s1 = request_line.find(' '), s2 = request_line.rfind(' ');
  // Without two separate spaces there is no method, target and version: "GET /" has one space, so
  // s1 equals s2.
  if (s1 == std::string::npos || s2 == s1) return refuse(client, "400 Bad Request");
  std::string method = request_line.substr(0, s1);
  std::string target = request_line.substr(s1 + 1, s2 - s1 - 1);
  std::string version = request_line.substr(s2 + 1);

  Target t;
  std::string origin_form;
  if (method == "CONNECT") {
    if (!split_host_port(target, 443, t)) return refuse(client, "400 Bad Request");
  } else {
    if (lower_text(target.substr(0, 7)) != "http://") return refuse(client, "400 Bad Request");
    std::string rest_of = target.substr(7);
    size_t slash = rest_of.find_first_of("/?");
    std::string authority = rest_of.substr(0, slash);
    // split_host_port knows no user part and would take "user@host" whole as the host name.
    if (authority.find('@') != std::string::npos) return refuse(client, "400 Bad Request");
    origin_form = slash == std::string::npos ? "/" : rest_of.substr(slash);
    if (origin_form[0] == '?') origin_form = "/" + origin_form;
    if (!split_host_port(authority, 80, t)) return refuse(client, "400 Bad Request");
  }

  std::vector<std::string> addresses;
  try {
    CheckedHost c = check_host(t.host);
    // Agreement only lifts the refusal: the allowed host still goes through check_host, and the
    // connection still uses the addresses found there. With no allowed host this is always false.
    bool agreed = !allowed_.empty() && lower_text(t.host) == allowed_;
    if (c.local && !agreed) {
      ++refused_;
      return refuse(client, "403 Forbidden");
    }
    addresses = c.addresses;
  } catch (const LookupFailed&) {
    return refuse(client, "502 Bad Gateway");
  }
  int upstream = connect_to(addresses, t.port);
  if (upstream < 0) return refuse(client, "502 Bad Gateway");

  if (method == "CONNECT") {
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // sizeof counts the closing zero byte, which must not be sent. Early tunnel bytes go upstream
    // before splice starts, which keeps them in order.
    if (send_all(client, ok, sizeof ok - 1) && (rest.empty() || send_all(upstream, rest.data(), rest.size())))
      splice(client, upstream, stop_);
  } else {
    // One request a connection: the next one may be for another host, and is checked anew.
    std::string out = method + " " + origin_form + " " + version + "\r\n";
    // Starts at the first header. Each line in head ends in CRLF, so the search below always finds
    // an end.
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      std::string name = lower_text(line.substr(0, line.find(':')));
      if (name == "connection" || name == "proxy-connection" || name == "keep-alive" ||
          name == "proxy-authorization")
        continue;
      out += line + "\r\n";
    }
    // head was cut before its blank line, so the blank line is added back here, followed by the
    // body bytes already read; splice carries the rest.
    out += "Connection: close\r\n\r\n" + rest;
    if (send_all(upstream, out.data(), out.size())) splice(client, upstream, stop_);
  }
  ::close(upstream);
}

}  // namespace vm::net
