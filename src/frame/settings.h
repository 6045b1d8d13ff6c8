// The config folder and settings.json, shared by every feature: each owner reads the whole
// file, changes its own keys and writes it back. One lock around every read-change-write so
// that concurrent writers never lose each other's keys.
#pragma once

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

namespace vm {

using json = nlohmann::json;

// ~/.vorlane (from HOME). Does not create it.
std::filesystem::path config_dir();
// Creates the config folder (owner-only) when missing and answers it. Throws on failure.
std::filesystem::path make_config_dir();

// The settings object; {} when the file is missing, unreadable or not a JSON object.
json load_settings();
// Writes the whole object (indent of two, non-ASCII escaped, owner-only); a failure is
// logged as "could not write settings" and otherwise ignored.
void save_settings(const json& settings);
// Read, change, write under the settings lock. Answers the object as written.
json change_settings(const std::function<void(json&)>& change);

// Writes bytes to a file readable by its owner only, replacing it. Throws on failure.
void write_private_file(const std::filesystem::path& file, const std::string& bytes);

}  // namespace vm
