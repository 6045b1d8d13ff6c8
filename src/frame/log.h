// The program's one log, "vorlane". Lines: "<local time> <LEVEL> <message>", details on the
// following lines. Until attached, nothing is written. Each line is written whole.
#pragma once

#include <filesystem>
#include <string>

namespace vm::log {

// Appends to the file from now on (UTF-8). Does not throw; a file that cannot be opened
// leaves the log unattached.
void attach(const std::filesystem::path& file);
void detach();

void info(const std::string& message);
void warning(const std::string& message);
void error(const std::string& message);

}  // namespace vm::log
