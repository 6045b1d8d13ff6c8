/*
 * Program paths hang off the folder of the executable that /proc/self/exe links to, so the working
 * directory matters only when that link can't be read.
 */
#include "frame/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vm {

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path ui_dir() { return program_dir() / "ui"; }
std::filesystem::path data_dir() { return program_dir() / "data"; }

std::vector<std::filesystem::path> brand_candidates() {
  return {program_dir() / "brand.json", data_dir() / "brand.json"};
}

std::filesystem::path home_dir() {
  // An empty HOME counts as unset; the user database is asked next, then the root serves.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace vm
