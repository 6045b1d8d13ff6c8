// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/job_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace vm::intake {

// Runs numbered pieces of work on several threads while names, log lines and errors keep piece
// order. The calling thread reserves each piece's names in turn and raises `reserved`; workers
// take indexes below it, run `work` unlocked and leave the outcome in the piece's slot. One mutex
// guards the slots and counters, and one condition variable wakes both sides. The calling thread
// also logs finished slots, joins the workers, then collects or deletes the reserved files.
fs::path reserve_file(const fs::path& path) {
  // With O_EXCL a name already taken, even by a dangling link, fails with EEXIST instead of being
  // opened.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw fs::filesystem_error("reserve", path, std::error_code(errno, std::generic_category()));
  ::close(fd);
  return path;
}

namespace {

struct Slot {
  std::vector<fs::path> reserved;
  std::vector<std::string> lines;
  bool started = false, finished = false, made = false;
  std::exception_ptr failure;
};

}  // namespace

std::vector<fs::path> run_pool(size_t count, const Log& log,
                               const std::function<std::vector<fs::path>(size_t)>& reserve,
                               const std::function<bool(PoolPiece&)>& work, unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  // No more threads than pieces, but at least one: 8 cores and 3 pieces give 3 workers, 0 pieces
  // give 1.
  workers = static_cast<unsigned>(std::min<size_t>(workers, std::max<size_t>(count, 1)));
  std::vector<Slot> slots(count);
  std::atomic<bool> stopping = false;
  std::atomic<size_t> failed_at = SIZE_MAX;  // the earliest failing piece so far
  std::mutex lock;
  std::condition_variable changed;
  size_t next = 0;       // the next piece to hand out (reserved under the lock, on this thread)
  size_t reserved = 0;   // pieces whose names are reserved
  size_t logged = 0;     // pieces whose lines have gone to the job's log
  std::exception_ptr reserve_failure;
  bool halted = false;   // a failing piece was logged: nothing after it is

  // The job's log is written only from this thread, in file order.
  auto flush = [&](std::unique_lock<std::mutex>& hold) {
    // Stops at the first unfinished slot, so a quick piece 3 waits here until 0 to 2 are logged.
    // The lock is let go while `log` runs, and the loop looks again after retaking it.
    while (!halted && logged < count && slots[logged].finished) {
      std::vector<std::string> lines = std::move(slots[logged].lines);
      halted = static_cast<bool>(slots[logged].failure);
      ++logged;
      hold.unlock();
      for (const auto& l : lines) log(l);
      hold.lock();
    }
  };

  auto worker = [&] {
    std::unique_lock hold(lock);
    for (;;) {
      changed.wait(hold, [&] { return next < reserved || stopping || next >= count || reserve_failure; });
      if (next >= count || stopping || reserve_failure) return;
      size_t i = next++;
      Slot& s = slots[i];
      s.started = true;
      PoolPiece piece;
      piece.index = i;
      piece.reserved = s.reserved;
      piece.failed_at = &failed_at;
      // Holding a reference to the slot works because `slots` is never resized. The lock is free
      // while `work` runs, so a piece can log from there.
      piece.log = [&lock, &s](const std::string& line) {
        std::lock_guard h(lock);
        s.lines.push_back(line);
      };
      hold.unlock();
      bool made = false;
      std::exception_ptr failure;
      try {
        made = work(piece);
      } catch (...) {
        failure = std::current_exception();
        size_t seen = failed_at.load();
        // Lowers `failed_at` to the smallest failing index: failures at 5, 2, then 7 leave 2. A
        // failed exchange reloads `seen`, so a smaller index set meanwhile is kept.
        while (i < seen && !failed_at.compare_exchange_weak(seen, i)) {
        }
        stopping = true;
      }
      hold.lock();
      s.made = made && !failure;
      s.failure = failure;
      s.finished = true;
      changed.notify_all();
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned w = 0; w < workers; ++w) threads.emplace_back(worker);
  {
    std::unique_lock hold(lock);
    for (size_t i = 0; i < count && !stopping; ++i) {
      hold.unlock();
      std::vector<fs::path> names;
      std::exception_ptr failure;
      try {
        names = reserve(i);
      } catch (...) {
        failure = std::current_exception();
      }
      hold.lock();
      if (failure) {
        reserve_failure = failure;
        stopping = true;
        slots[i].failure = failure;
        changed.notify_all();
        break;
      }
      slots[i].reserved = std::move(names);
      reserved = i + 1;
      changed.notify_all();
      flush(hold);
    }
    // Wait for every piece handed out, logging as they finish.
    for (;;) {
      flush(hold);
      bool busy = false;
      for (size_t i = 0; i < count; ++i)
        if (slots[i].started && !slots[i].finished) busy = true;
      bool all = next >= count;
      // After a stop, pieces never started are not waited for. Nothing unlocks between flush's
      // last look and the wait, so no finish is missed.
      if (!busy && (all || stopping)) break;
      changed.wait(hold);
    }
    flush(hold);
  }
  for (auto& t : threads) t.join();

  std::exception_ptr first;
  std::vector<fs::path> made;
  for (size_t i = 0; i < count; ++i) {
    Slot& s = slots[i];
    if (!first && s.failure) first = s.failure;
    // Indexes are handed out in order, so the first failure met here is the earliest. Files made
    // before it stay on disk; those reserved for it or for later pieces are removed.
    if (s.made && !first) {
      made.insert(made.end(), s.reserved.begin(), s.reserved.end());
    } else {
      std::error_code ec;
      for (const auto& p : s.reserved)
        if (fs::is_regular_file(p, ec) && (!s.made || first)) fs::remove(p, ec);
    }
  }
  if (first) std::rethrow_exception(first);
  return made;
}

}  // namespace vm::intake
