// The recent files list in settings.json (`recent`, newest first, at most MAX_RECENT).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vm {

inline constexpr size_t MAX_RECENT = 8;

// Puts the path at the top of the list, once.
void remember_recent(const std::string& path);
// The entries whose file exists now, in stored order: path, name, folder, modified.
nlohmann::json recent_files();
// Removes every entry that is the same path.
void forget_recent(const std::string& path);

}  // namespace vm
