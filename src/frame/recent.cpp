/*
 * Keeps the list of recent paths inside the shared settings object and turns it into rows for
 * display. Both writers run inside change_settings, so reading the old list and storing the new
 * one happen under one lock. Reading leaves out malformed entries and files that are gone without
 * altering what is stored.
 */
#include "frame/recent.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "frame/settings.h"

namespace vm {
namespace fs = std::filesystem;

namespace {

json stored(const json& settings) {
  json list = json::array();
  if (settings.contains("recent") && settings["recent"].is_array())
    for (const auto& p : settings["recent"])
      if (p.is_string()) list.push_back(p);
  return list;
}

// "05 Nov 2026", local time.
std::string modified_date(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d %s %04d", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900);
  return buf;
}

}  // namespace

void remember_recent(const std::string& path) {
  change_settings([&](json& s) {
    json list = json::array({path});
    // With eight stored entries and a new path, the list takes the first seven of them and the
    // oldest drops off. A path already stored is skipped here, so it only moves to the top.
    for (const auto& p : stored(s))
      if (p.get<std::string>() != path && list.size() < MAX_RECENT) list.push_back(p);
    s["recent"] = list;
  });
}

json recent_files() {
  json out = json::array();
  for (const auto& p : stored(load_settings())) {
    std::string path = p.get<std::string>();
    std::error_code ec;
    // With an error_code a path that can't be examined counts as absent instead of throwing.
    if (!fs::exists(path, ec)) continue;
    fs::path fp(path);
    out.push_back({{"path", path},
                   {"name", fp.filename().string()},
                   {"folder", fp.parent_path().string()},
                   {"modified", modified_date(path)}});
  }
  return out;
}

void forget_recent(const std::string& path) {
  change_settings([&](json& s) {
    json list = json::array();
    for (const auto& p : stored(s))
      if (p.get<std::string>() != path) list.push_back(p);
    s["recent"] = list;
  });
}

}  // namespace vm
