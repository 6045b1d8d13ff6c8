// SPDX-License-Identifier: AGPL-3.0-or-later
// What the task tests share: files put down and read back, and a task run to its end.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "frame/bridge.h"

namespace fixtures {

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string got(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The job's last status once it stops running, or task_run's own answer when it started none;
// {"error": "still running"} after a minute.
inline vm::json run_task(vm::Bridge& bridge, const std::string& task, vm::json paths, vm::json opts = vm::json::object()) {
  vm::json started = bridge.post("task_run", {task, paths, opts});
  if (!started.contains("job")) return started;
  for (int i = 0; i < 3000; ++i) {
    vm::json s = bridge.post("task_status", vm::json::array({started["job"]}));
    if (s["state"] != "running") return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {{"error", "still running"}};
}

}  // namespace fixtures
