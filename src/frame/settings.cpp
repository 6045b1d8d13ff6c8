/*
 * Reads and writes one JSON object in the config folder, answering an empty object for a bad read
 * and logging a failed write. change_settings holds the lock across load, change and save, so
 * threads changing different keys don't undo each other's work.
 */
#include "frame/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/files.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/paths.h"

namespace vm {
namespace fs = std::filesystem;

namespace {
// Recursive because change_settings holds it while load_settings and save_settings take it again
// on the same thread.
std::recursive_mutex g_settings_lock;
}

fs::path config_dir() { return home_dir() / ".vorlane"; }

fs::path make_config_dir() {
  fs::path dir = config_dir();
  // Made owner-only from the start, so it is never readable by others even for a moment.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // ENOENT means the parent folder is missing: it is made first, then the owner-only mkdir is
    // tried once more.
    if (errno != ENOENT) throw fs::filesystem_error("mkdir", dir, std::error_code(errno, std::generic_category()));
    fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw fs::filesystem_error("mkdir", dir, std::error_code(errno, std::generic_category()));
  }
  return dir;
}

void write_private_file(const fs::path& file, const std::string& bytes) { write_file(file, bytes, 0600); }

json load_settings() {
  std::lock_guard hold(g_settings_lock);
  auto text = read_file(config_dir() / "settings.json");
  if (!text) return json::object();
  // With exceptions off, text that doesn't parse gives a discarded value, which is no object and
  // ends as {}.
  json s = json::parse(*text, nullptr, false);
  return s.is_object() ? s : json::object();
}

void save_settings(const json& settings) {
  std::lock_guard hold(g_settings_lock);
  try {
    make_config_dir();
    write_private_file(config_dir() / "settings.json", settings.dump(2, ' ', true) + "\n");
  } catch (const std::exception& e) {
    log::error(std::string("could not write settings\n") + e.what());
  }
}

json change_settings(const std::function<void(json&)>& change) {
  std::lock_guard hold(g_settings_lock);
  json s = load_settings();
  change(s);
  save_settings(s);
  return s;
}

}  // namespace vm
