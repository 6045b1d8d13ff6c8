#include "frame/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "frame/helpers.h"

namespace vm::log {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

int& descriptor() {  // guarded by lock(); -1 while unattached
  static int fd = -1;
  return fd;
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written is no reason to fail the caller
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void line(const char* level, const std::string& message) noexcept {
  try {
    std::lock_guard<std::mutex> guard(lock());
    if (descriptor() < 0) return;
    std::string text = log_time();
    text += ' ';
    text += level;
    text += ' ';
    // The log stays UTF-8 whatever a message was made from (a peer's bytes, a file name).
    text += valid_utf8(message);
    if (text.empty() || text.back() != '\n') text += '\n';
    // One write per call, unbuffered: each record reaches the file whole and at once.
    write_all(descriptor(), text);
  } catch (...) {
  }
}

}  // namespace

void attach(const std::filesystem::path& file) {
  try {
    std::lock_guard<std::mutex> guard(lock());
    // Owner-only: the log names the person's documents and folders.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor() >= 0) ::close(descriptor());
    descriptor() = fd;  // -1 (unattached) when the file could not be opened
  } catch (...) {
  }
}

void detach() {
  std::lock_guard<std::mutex> guard(lock());
  if (descriptor() >= 0) ::close(descriptor());
  descriptor() = -1;
}

void info(const std::string& message) { line("INFO", message); }
void warning(const std::string& message) { line("WARNING", message); }
void error(const std::string& message) { line("ERROR", message); }

}  // namespace vm::log
