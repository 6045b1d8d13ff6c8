// One running copy per person. The running copy listens on the loopback address and publishes
// its port and a random token in instance.json in the config folder (owner-only); a second
// start hands its files to it and ends. A message counts only with that token, and only files
// that exist are passed on.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vm::instance {

inline constexpr size_t kMaxMessage = 65536;  // bytes read for one message
inline constexpr size_t kMaxFiles = 50;       // paths per message

// instance.json in the config folder.
std::filesystem::path info_file();

// Offers the files (the first 50) to a running copy. True when it took them; false when none
// answers, the file is missing or unreadable, or anything goes wrong. Does not throw.
bool hand_off(const std::vector<std::string>& files, double timeout_seconds = 2.0);

class Listener {
 public:
  // Gets the accepted paths (possibly none) on the connection's thread, after its reply.
  using OnFiles = std::function<void(std::vector<std::string>)>;

  explicit Listener(OnFiles on_files);
  ~Listener();  // stops
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on 127.0.0.1 at a port the system picks, writes instance.json and starts accepting.
  // Throws std::system_error when the socket cannot be made or the file cannot be written.
  void start();
  // Stops listening; deletes instance.json when it still holds this listener's token.
  // Does not throw.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }

  struct Shared;  // what the accepting and connection threads keep after the listener goes

 private:
  std::shared_ptr<Shared> shared_;
  std::string token_;
  int port_ = 0;
};

}  // namespace vm::instance
