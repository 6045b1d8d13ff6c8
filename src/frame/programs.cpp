#include "frame/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "frame/paths.h"

extern char** environ;

namespace vm {
namespace fs = std::filesystem;

namespace {

bool runnable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : extra)
      if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

// The process groups of programs still running, so that none outlives the program.
std::mutex g_live_lock;
std::set<pid_t> g_live;

void track(pid_t pid) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(end_programs); });
  std::lock_guard hold(g_live_lock);
  g_live.insert(pid);
}

// Called once the leader is reaped: its number may then be given to another process.
void untrack(pid_t pid) {
  std::lock_guard hold(g_live_lock);
  g_live.erase(pid);
}

}  // namespace

void end_programs() {
  std::lock_guard hold(g_live_lock);
  for (pid_t pid : g_live) ::kill(-pid, SIGKILL);
}

ProgramResult run_program(const ProgramRun& run) { return run_program(run, std::string()); }

ProgramResult run_program(const ProgramRun& run, const std::string& input) {
  if (run.argv.empty()) throw std::invalid_argument("no program to run");
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};
  Fd in_r, in_w;
  if (!input.empty()) {
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    in_r.fd = in_pipe[0];
    in_w.fd = in_pipe[1];
    ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_r.fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv;
  for (const auto& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = environment(run.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int failed = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) throw std::runtime_error("couldn't start " + run.argv[0] + ": " + std::strerror(failed));
  track(pid);
  out_w.close();
  err_w.close();
  in_r.close();
  // A program that ends before reading all its input must not take us with it: SIGPIPE is held
  // back on this thread while we write, and one raised meanwhile is taken off again at the end.
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  if (in_w.fd >= 0) pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  size_t written = 0;

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(run.timeout);
  enum { Running, TimedOut, Stopped } ended = Running;
  char buf[65536];
  int status = 0;
  bool reaped = false;
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    // Helpers it started and left behind would hold its outputs open: they go with it.
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      ::kill(-pid, SIGKILL);
      untrack(pid);
    }
    if (run.stop && run.stop()) {
      ended = Stopped;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ended = TimedOut;
      break;
    }
    pollfd fds[3] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}, {in_w.fd, POLLOUT, 0}};
    int n = ::poll(fds, 3, 200);
    if (n < 0 && errno != EINTR) break;
    if (in_w.fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(in_w.fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) in_w.close();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) (i == 0 ? out_r : err_r).close();
    }
  }
  in_w.close();
  if (!input.empty()) {
    timespec none{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  if (ended != Running) ::kill(-pid, SIGKILL);
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  untrack(pid);
  if (ended == TimedOut) throw ProgramTimeout(run.argv[0] + " ran past its time-out");
  if (ended == Stopped) throw ProgramStopped();
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<fs::path> which(std::initializer_list<const char*> names) {
  return which(std::vector<std::string>(names.begin(), names.end()), std::nullopt, {});
}

std::optional<fs::path> which(const std::vector<std::string>& names, const std::optional<std::string>& search_path,
                              const std::vector<fs::path>& places) {
  for (const auto& name : names) {
    fs::path own = program_dir() / "bin" / name;
    if (runnable(own)) return own;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = search_path ? *search_path : path ? path : "";
  for (const auto& name : names) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      if (!dir.empty()) {
        fs::path candidate = fs::path(dir) / name;
        if (runnable(candidate)) return candidate;
      }
      start = end + 1;
    }
  }
  for (const auto& place : places) {
    std::error_code ec;
    if (fs::exists(place, ec)) return place;
  }
  return std::nullopt;
}

std::optional<fs::path> find_tesseract() { return which({"tesseract"}); }

fs::path private_temp_folder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw fs::filesystem_error("mkdtemp", pattern, std::error_code(errno, std::generic_category()));
  return pattern;  // mkdtemp makes it 0700
}

namespace {

// The process id in "<prefix><pid>-XXXXXX" for one of the prefixes this program uses, else 0.
pid_t folder_process(const std::string& name) {
  static const char* const kPrefixes[] = {"vorlane_", "vm-lo-", "vm-", "velmorant-read-", "velmorant-calendar-"};
  for (const char* prefix : kPrefixes) {
    const std::string p = prefix;
    if (name.rfind(p, 0) != 0) continue;
    size_t at = p.size(), end = at;
    while (end < name.size() && end - at < 10 && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == at || end >= name.size() || name[end] != '-' || name.size() - end - 1 != 6) continue;
    return static_cast<pid_t>(std::stol(name.substr(at, end - at)));
  }
  return 0;
}

}  // namespace

void clear_stale_temp_folders() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = folder_process(it->path().filename().string());
    if (pid <= 0 || pid == ::getpid()) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to ask about)
    std::error_code gone;
    fs::remove_all(it->path(), gone);
  }
}

}  // namespace vm
