#include "frame/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

// The program's file to run: a name without a slash is looked up on our own search path, as
// the shell would, before the child is made (the child may only make system calls).
std::string program_file(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && runnable(candidate)) return candidate.string();
    start = end + 1;
  }
  return {};
}

// The guard of a program's process group (start_guard, below).
struct Guard {
  pid_t pid = -1;
  int line = -1;  // our end
};

// The program ended while we live: the guard goes without doing anything.
void end_guard(Guard& g) {
  if (g.pid > 0) {
    ::kill(g.pid, SIGKILL);
    while (::waitpid(g.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (g.line >= 0) ::close(g.line);
  g = Guard{};
}

// vfork and exec. `with_us`: the child gets the death-of-parent signal, so it ends with the
// thread that started it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err,
            const std::vector<int>& keep, bool own_group, bool with_us) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  const std::string file = program_file(argv[0]);
  if (file.empty()) throw std::runtime_error("couldn't start " + argv[0] + ": " + std::strerror(ENOENT));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The child tells why exec failed through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t parent = ::getpid();
  // No handler of ours may run in the child between vfork and exec: every signal waits.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::vfork();
  if (pid == 0) {
    // Only system calls from here to exec: the child shares our memory until then.
    // A handler of ours must not run here (it would run on our memory): each goes back to the
    // default, as exec would make it; what we ignore stays ignored, as exec keeps it.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction was {};
      if (::sigaction(sig, nullptr, &was) != 0 || was.sa_handler == SIG_IGN || was.sa_handler == SIG_DFL) continue;
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
    // It ends with the thread that started it, and so with the program, even one killed
    // outright.
    if (with_us) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    if (own_group) ::setpgid(0, 0);
    int null_in = in >= 0 ? in : ::open("/dev/null", O_RDONLY);
    int null_out = (out < 0 || err < 0) ? ::open("/dev/null", O_WRONLY) : -1;
    int fds[3] = {null_in, out >= 0 ? out : null_out, err >= 0 ? err : null_out};
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) {
        int code = errno;
        ssize_t put = ::write(report[1], &code, sizeof code);
        (void)put;
        ::_exit(127);
      }
      if (fds[i] == i) ::fcntl(i, F_SETFD, 0);
      else ::dup2(fds[i], i);
    }
    for (int fd : keep) ::fcntl(fd, F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(file.c_str(), args.data(), envp.data());
    int code = errno;
    ssize_t put = ::write(report[1], &code, sizeof code);
    (void)put;
    ::_exit(127);
  }
  const int spawn_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw std::runtime_error("couldn't start " + argv[0] + ": " + std::strerror(spawn_error));
  }
  int code = 0;
  ssize_t got;
  while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("couldn't start " + argv[0] + ": " + std::strerror(code));
  }
  return pid;
}

// A small process of our own that ends the program's whole process group should this program
// die first: what the program started in turn (LibreOffice's own process, WebKit's) would
// outlive it otherwise. It waits on a pipe only we hold the other end of, which the system
// closes however we end. It is a shell started by exec, not a fork of this process: a fork
// would share our memory for as long as the program runs, and every page we wrote meanwhile
// would be copied (reading a scan's pages slowed by a third so). It has a group of its own, so
// that an interrupt from the terminal reaches it only through us.
Guard start_guard(pid_t group) {
  Guard g;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return g;
  try {
    g.pid = spawn({"/bin/sh", "-c", "read -r _; kill -s KILL -- \"$1\" 2>/dev/null", "velmorant-guard",
                   "-" + std::to_string(group)},
                  {}, p[0], -1, -1, {}, true, false);
  } catch (const std::exception&) {
    g.pid = -1;
  }
  ::close(p[0]);
  if (g.pid < 0) {
    ::close(p[1]);
    return g;
  }
  g.line = p[1];
  return g;
}

}  // namespace

pid_t start_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err,
                  const std::vector<int>& keep, bool own_group) {
  return spawn(argv, env, in, out, err, keep, own_group, true);
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  return environment(extra);
}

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

  std::vector<std::string> env = environment(run.env);
  pid_t pid = start_child(run.argv, env, in_r.fd, out_w.fd, err_w.fd, {}, true);
  track(pid);
  Guard guard = start_guard(pid);
  struct EndGuard {
    Guard& g;
    ~EndGuard() { end_guard(g); }
  } end_guard_at_exit{guard};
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
  // Every prefix the program's folders are made with: a name is "<prefix><pid>-<six letters>".
  static const char* const kPrefixes[] = {"vorlane_scan_", "vorlane_", "vm-lo-", "vm-ocr-", "vm-xlsx-", "vm-print-",
                                          "vm-", "velmorant-read-", "velmorant-calendar-"};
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

namespace {

// `mine`: this program's own folders, else those of programs no longer running.
void clear_temp_folders(bool mine) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t pid = folder_process(name);
    if (pid <= 0 || (pid == ::getpid()) != mine) continue;
    // A calendar file handed to the person's calendar program may still be read by it.
    if (mine && name.rfind("velmorant-calendar-", 0) == 0) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (!mine && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;  // still running (or not ours to ask about)
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    if (gone) fs::remove_all(it->path(), gone);  // a job still writing into it put more in meanwhile
  }
}

}  // namespace

void clear_stale_temp_folders() { clear_temp_folders(false); }

void clear_own_temp_folders() { clear_temp_folders(true); }

}  // namespace vm
