#include "net/guarded_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <cstdlib>
#include <vector>

namespace vm::net {

namespace {

using Clock = std::chrono::steady_clock;

// httplib hands a connection to the task queue as a closure, without its socket: the socket is
// found as the one connected socket on our port not known yet, and a duplicate of it is kept so
// that it can be cut off (its number stays ours, whatever httplib closes meanwhile).
struct Connection {
  int own = -1;        // our duplicate of the socket
  ino_t inode = 0;     // the socket's identity
  Clock::time_point deadline;
  bool head_in = false;
};

thread_local Connection* t_current = nullptr;

int port_of(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n)) != 0)
    return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

}  // namespace

struct GuardedServer::State {
  size_t most;
  double head_seconds;
  std::atomic<int> port{-1};
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Connection*> open;  // under lock
  size_t running = 0;             // connection threads, under lock
  bool stopping = false;

  bool known(ino_t inode) {
    for (auto* c : open)
      if (c->inode == inode) return true;
    return false;
  }

  // The socket just accepted, duplicated, or -1 when it can't be told (it is then served
  // without a head deadline).
  int take_new_socket(ino_t& inode) {
    const int port = this->port;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir || port <= 0) {
      if (dir) ::closedir(dir);
      return -1;
    }
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (!end || *end || fd < 0 || fd == ::dirfd(dir)) continue;
      struct stat st;
      if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      if (known(st.st_ino)) continue;
      if (port_of(static_cast<int>(fd), false) != port || port_of(static_cast<int>(fd), true) < 0) continue;
      found = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
      inode = st.st_ino;
      break;
    }
    ::closedir(dir);
    return found;
  }
};

namespace {

class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::shared_ptr<GuardedServer::State> state) : state_(std::move(state)) {}

  void enqueue(std::function<void()> job) override {
    auto& s = *state_;
    auto c = std::make_unique<Connection>();
    {
      std::unique_lock hold(s.lock);
      s.changed.wait(hold, [&] { return s.running < s.most; });
      ++s.running;
      c->own = s.take_new_socket(c->inode);
      c->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.head_seconds));
      if (c->own >= 0) s.open.push_back(c.get());
    }
    struct Work {
      std::function<void()> job;
      std::unique_ptr<Connection> c;
    };
    auto work = std::make_shared<Work>(Work{std::move(job), std::move(c)});
    auto state = state_;
    auto serve = [state, work] {
      t_current = work->c.get();
      try {
        work->job();
      } catch (...) {
      }
      t_current = nullptr;
      std::lock_guard hold(state->lock);
      auto& open = state->open;
      for (size_t i = 0; i < open.size(); ++i)
        if (open[i] == work->c.get()) {
          open.erase(open.begin() + static_cast<long>(i));
          break;
        }
      if (work->c->own >= 0) ::close(work->c->own);
      work->c->own = -1;
      --state->running;
      state->changed.notify_all();
    };
    try {
      std::thread(serve).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this connection is served here, holding the next ones up, rather
      // than dropped.
      serve();
    }
  }

  void shutdown() override {
    std::unique_lock hold(state_->lock);
    state_->changed.wait(hold, [&] { return state_->running == 0; });
  }

 private:
  std::shared_ptr<GuardedServer::State> state_;
};

}  // namespace

GuardedServer::GuardedServer(size_t most_connections, double head_seconds) : state_(std::make_shared<State>()) {
  state_->most = most_connections;
  state_->head_seconds = head_seconds;
  auto state = state_;
  new_task_queue = [state] { return new ConnectionThreads(state); };
  set_head_handler(nullptr);
  watchdog_ = std::thread([state] {
    std::unique_lock hold(state->lock);
    while (!state->stopping) {
      state->changed.wait_for(hold, std::chrono::milliseconds(250));
      const auto now = Clock::now();
      for (auto* c : state->open)
        if (!c->head_in && (state->stopping || now >= c->deadline)) {
          ::shutdown(c->own, SHUT_RDWR);
          c->head_in = true;  // cut once
        }
    }
  });
}

GuardedServer::~GuardedServer() { stop_all(); }

void GuardedServer::set_head_handler(HandlerWithResponse handler) {
  auto state = state_;
  httplib::Server::set_pre_routing_handler(
      [state, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if (t_current) {
          std::lock_guard hold(state->lock);
          t_current->head_in = true;
        }
        return handler ? handler(req, res) : HandlerResponse::Unhandled;
      });
}

int GuardedServer::bind_to_any_port(const std::string& host) {
  const int port = httplib::Server::bind_to_any_port(host);
  state_->port = port;
  return port;
}

void GuardedServer::stop_all() {
  {
    std::lock_guard hold(state_->lock);
    if (!state_->stopping) {
      state_->stopping = true;
      // A connection still sending its head is cut now; one being served finishes its answer.
      for (auto* c : state_->open)
        if (!c->head_in) ::shutdown(c->own, SHUT_RDWR);
    }
  }
  state_->changed.notify_all();
  httplib::Server::stop();
  if (watchdog_.joinable() && watchdog_.get_id() != std::this_thread::get_id()) watchdog_.join();
}

}  // namespace vm::net
