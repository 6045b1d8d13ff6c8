// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <zip.h>

#include "frame/log.h"

extern char** environ;

namespace vm::intake {

namespace {

std::mutex g_programs_lock;
Programs& current() {
  static Programs p;
  return p;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_program(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Asked afresh each time, so a program installed while we run is found.
std::optional<fs::path> which(const std::vector<std::string>& names, const std::vector<fs::path>& extra) {
  Programs p = programs();
  if (p.resource_dir)
    for (const auto& n : names)
      if (fs::path f = *p.resource_dir / "bin" / n; is_program(f)) return f;
  std::string path = p.search_path ? *p.search_path : (std::getenv("PATH") ? std::getenv("PATH") : "");
  for (const auto& n : names) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      if (!dir.empty())
        if (fs::path f = fs::path(dir) / n; is_program(f)) return f;
      start = end + 1;
    }
  }
  for (const auto& place : extra)
    if (present(place)) return place;
  return std::nullopt;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Percent-encoded file URI of an absolute path.
std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

Programs programs() {
  std::lock_guard hold(g_programs_lock);
  return current();
}

void set_programs(Programs p) {
  std::lock_guard hold(g_programs_lock);
  current() = std::move(p);
}

std::optional<fs::path> find_soffice() { return which({"soffice", "libreoffice"}, programs().soffice_places); }
std::optional<fs::path> find_tesseract() { return which({"tesseract"}, {}); }
std::optional<fs::path> find_ffmpeg() { return which({"ffmpeg"}, {}); }

std::string ext_of(const fs::path& path) {
  std::string e = path.extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
}

RunResult run(const std::vector<std::string>& command, int timeout, const std::map<std::string, std::string>& env) {
  if (command.empty()) throw std::runtime_error("no program to run");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!env.count(key)) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& s : command) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  for (const auto& s : envs) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    close_fd(out[0]);
    close_fd(out[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    throw std::runtime_error("couldn't start " + command[0] + ": " + std::strerror(rc));
  }

  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  bool exited = false, timed_out = false;
  int status = 0;
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  while (fds[0] >= 0 || fds[1] >= 0 || !exited) {
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      // Helpers it left behind (soffice.bin under oosplash) would hold the outputs open.
      ::kill(-pid, SIGKILL);
    }
    if (!exited && std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      exited = true;
    }
    pollfd p[2];
    int n = 0;
    int which_fd[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which_fd[n++] = i;
      }
    if (n == 0) {
      if (!exited) ::usleep(20000);
      continue;
    }
    int ready = ::poll(p, n, 50);
    if (ready <= 0) continue;
    for (int k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      int i = which_fd[k];
      if (got > 0) {
        if (sinks[i]->size() < (64u << 20)) sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(fds[i]);
      }
    }
  }
  if (timed_out) throw TimedOut(command[0] + " ran past " + std::to_string(timeout) + " s");
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return r;
}

TempDir::TempDir(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("couldn't make a temporary folder");
  path_ = templ;  // mkdtemp makes it 0700
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

SofficeRun soffice_convert(const fs::path& soffice, const std::vector<std::string>& conversion, const fs::path& src,
                           int timeout) {
  SofficeRun s;
  s.dir = std::make_unique<TempDir>("vm-lo-");
  std::vector<std::string> cmd = {soffice.string(), "-env:UserInstallation=" + file_uri(s.dir->path() / "profile"),
                                  "--headless", "--norestore"};
  cmd.insert(cmd.end(), conversion.begin(), conversion.end());
  cmd.push_back("--outdir");
  cmd.push_back(s.dir->path().string());
  cmd.push_back(fs::absolute(src).string());
  s.result = run(cmd, timeout);
  return s;
}

std::optional<std::string> office_lock_sentence(const fs::path& src) {
  std::string ext = ext_of(src);
  bool locked = false;
  static const std::set<std::string> odf = {".odt", ".ods", ".odp", ".odg", ".ott", ".ots", ".otp"};
  static const std::set<std::string> ooxml = {".docx", ".docm", ".dotx", ".xlsx", ".xlsm", ".xlsb",
                                              ".pptx", ".pptm", ".ppsx"};
  if (ooxml.count(ext)) {
    // An encrypted Office Open XML file is no ZIP at all but an OLE compound file.
    static const unsigned char ole[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    char head[8] = {};
    if (FILE* f = std::fopen(src.c_str(), "rb")) {
      size_t n = std::fread(head, 1, 8, f);
      std::fclose(f);
      locked = n == 8 && std::memcmp(head, ole, 8) == 0;
    }
  } else if (odf.count(ext)) {
    int error = 0;
    if (zip_t* z = zip_open(src.c_str(), ZIP_RDONLY, &error)) {
      zip_stat_t st;
      if (zip_stat(z, "META-INF/manifest.xml", 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size < (8u << 20)) {
        if (zip_file_t* f = zip_fopen(z, "META-INF/manifest.xml", 0)) {
          std::string text(st.size, '\0');
          zip_int64_t got = zip_fread(f, text.data(), st.size);
          zip_fclose(f);
          locked = got > 0 && text.find("encryption-data") != std::string::npos;
        }
      }
      zip_discard(z);
    }
  }
  if (!locked) return std::nullopt;
  return src.filename().string() +
         " is password-protected. Open it in LibreOffice, remove the password, save it and try again.";
}

namespace {

constexpr double kMaxPixels = 100e6;

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("velmorant") != 0) throw std::runtime_error("the picture library didn't start");
    vips_cache_set_max(0);
  });
}

bool is_heif(const fs::path& p) {
  std::string e = ext_of(p);
  return e == ".heic" || e == ".heif";
}

// Pictures above the pixel budget are shrunk on the way in.
vips::VImage bounded(vips::VImage im) {
  double pixels = static_cast<double>(im.width()) * im.height();
  if (pixels <= kMaxPixels) return im;
  return im.resize(std::sqrt(kMaxPixels / pixels));
}

vips::VImage upright(vips::VImage im) {
  try {
    return im.autorot();
  } catch (const vips::VError&) {
    return im;
  }
}

}  // namespace

vips::VImage open_image(const fs::path& path) {
  start_vips();
  if (is_heif(path) && !vips_type_find("VipsOperation", "heifload"))
    throw ToolError("HEIC photos need HEIF picture support, which this PC doesn't have.");
  vips::VImage im = vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("access", "sequential"));
  return bounded(upright(im));
}

std::vector<vips::VImage> image_frames(const fs::path& path) {
  start_vips();
  if (is_heif(path) && !vips_type_find("VipsOperation", "heifload"))
    throw ToolError("HEIC photos need HEIF picture support, which this PC doesn't have.");
  vips::VImage first = vips::VImage::new_from_file(path.c_str());
  int pages = 1;
  if (first.get_typeof("n-pages") != 0) pages = first.get_int("n-pages");
  if (pages <= 1) return {bounded(upright(first))};
  std::vector<vips::VImage> frames;
  for (int i = 0; i < pages; ++i) {
    vips::VImage f =
        vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("page", i)->set("n", 1));
    frames.push_back(bounded(f));
  }
  return frames;
}

}  // namespace vm::intake
