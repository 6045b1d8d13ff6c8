// A job's files worked on at once: each file's names are reserved on the job's own thread in
// file order (so "photo.jpg" and "photo (1).jpg" go to the same files on every run), the work
// runs on a few threads, and each file's log lines reach the job's log in file order.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "intake/task_table.h"

namespace vm::intake {

namespace fs = std::filesystem;

// What a piece of work gets: its file's index, the names reserved for it, its own log (held
// back until the earlier files are logged) and whether the run is stopping for it: only a failure
// of an earlier file stops a piece, so the failure the run reports is the first in file order.
struct PoolPiece {
  size_t index = 0;
  std::vector<fs::path> reserved;
  Log log;
  const std::atomic<size_t>* failed_at = nullptr;
  bool stopped() const { return failed_at && failed_at->load() < index; }
};

// Creates the file empty, exclusively, so that the next `out_path` passes it by. Answers the path.
// Throws the file error.
fs::path reserve_file(const fs::path& path);

// Runs `work` for indexes 0..count-1 on up to `workers` threads (0: one per core). `reserve(i)` is
// called on this thread, in order, before piece i starts; it answers the names it reserved (with
// reserve_file). A piece answers whether it made its results: when it doesn't, the names reserved
// for it are removed. A piece that throws stops the run: pieces not yet started are skipped, those
// running after it in file order are told through `stopped()`, earlier ones finish, all are waited for, their lines and those of every earlier
// piece are logged, and the failure of the first failing piece (in file order) is thrown.
// Answers the reserved names of the pieces that made their results, in file order.
std::vector<fs::path> run_pool(size_t count, const Log& log,
                               const std::function<std::vector<fs::path>(size_t)>& reserve,
                               const std::function<bool(PoolPiece&)>& work, unsigned workers = 0);

}  // namespace vm::intake
