// The home screen's operations: startup, theme and look, recent files, pickers, showing and
// opening files, facts about dropped files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/bridge.h"

namespace vm {

inline const std::vector<std::string> LOOKS = {"classic", "highlighter", "teal", "midnight"};

// The stored look when it is one of LOOKS, else "classic".
std::string stored_look(const json& settings);
// The window's background before the page has drawn.
std::string look_desk(const std::string& look, bool dark);
// The file types a picker offers for a kind ("pdf", "any", "doc", "image").
std::vector<FileType> file_types(const std::string& kind);
// Starts a program with these arguments, directly (never through a shell), without waiting.
void start_program(const std::vector<std::string>& argv);
// The same, watching it for up to `wait` seconds: its exit code when it ended by then, else
// nothing (it goes on running, reaped when it ends). Throws when it can't be started.
std::optional<int> start_program(const std::vector<std::string>& argv, double wait);
// Runs a program the same way and waits for it: its exit code, -1 when it died of a signal.
// Throws when it can't be started.
int run_program(const std::vector<std::string>& argv);

class ShellOps : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;

  json startup();
  json theme_get();
  json theme_set(std::string theme);
  json look_set(std::string look);
  json recent();
  json forget_recent(std::string path);
  json pick_files(std::string kind, bool multiple);
  json pick_folder();
  json show_in_folder(std::string path);
  json open_external(std::string path);
  json file_info(std::vector<std::string> paths);
};

}  // namespace vm
