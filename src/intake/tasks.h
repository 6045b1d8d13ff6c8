// The task engine behind the home screen's tasks: checks the chosen files, runs a task as a
// background job the page polls, and places the results beside their sources (or in the folder
// the person chose) under names that exist nowhere yet. Its operations answer through its own
// wrapper, whose sentences are the same on every system.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/bridge.h"
#include "intake/task_table.h"

namespace vm::intake {

// A background task: written by its own thread under its lock; the page reads a copy.
struct Job {
  std::string id, kind;
  std::string state = "running";
  std::vector<std::string> lines;
  std::string progress = "Starting…";
  json outputs = json::array();
  std::optional<std::string> error;
  // Lines the person must see in the result, not only under Details: what a tool left out
  // ("skip ..." lines) and what a preview would do ("[preview] ..." lines), without their mark.
  std::vector<std::string> skipped, preview;
  size_t skipped_more = 0, preview_more = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  mutable std::mutex lock;

  void log(const std::string& line);
  json snapshot() const;
  // At most this many of each kind of line above are kept for the result; the rest are counted.
  static constexpr size_t kShownLines = 1000;
};

struct FileCheck {
  std::vector<fs::path> accepted;
  std::optional<std::string> rejected;
};
FileCheck check_files(const Task& task, const std::vector<std::string>& paths);

// "<n> bytes", "12 KB", "1.5 MB", "2 GB".
std::string size_text(uintmax_t n);
// The first free "<stem> (n)<ext>" (or "<name> (n)" for a folder or a name without extension) from 2.
fs::path unique_place(const fs::path& path);
// Which item a result came from: the longest stem that starts its name (the earlier on a tie).
std::optional<fs::path> source_for(const fs::path& entry, const std::vector<fs::path>& items);
// Moves without ever replacing: when the name is taken meanwhile, the next free one ("<stem>
// (n)<ext>" counted from `to`, or `free_name` of the name taken when given). Answers where it went.
fs::path place(const fs::path& from, const fs::path& to,
               const std::function<fs::path(const fs::path&)>& free_name = nullptr);

// The sentence for a failure inside the engine.
std::string task_friendly(const std::exception& e);

class TaskMixin : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;

  json task_list();
  json task_prepare(std::string task_id, json paths);
  json task_pick(std::string task_id);
  json task_run(std::string task_id, json paths, json opts);
  json task_status(std::string job);
  json rename_preview(json paths, json opts);
  json text_transform(json text, json mode);
  json addons();
  json addon_install(std::string key);

  // The registry holds at most this many finished jobs.
  static constexpr size_t kKeepJobs = 50;
  // For tests: adds a job and runs `work` on it in the background, as task_run does.
  std::string start(const std::string& kind, std::function<void(Job&)> work);
  size_t job_count();

 private:
  static void execute(Job& job, const Task& task, const std::vector<fs::path>& items, json opts);

  std::mutex registry_lock_;
  std::vector<std::shared_ptr<Job>> jobs_;
};

}  // namespace vm::intake
