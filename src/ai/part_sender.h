// Sends the parts of a long AI job (pages, or a few pages each) to the service several at a
// time, the way the extraction and translation jobs both need it: a queue in page order,
// workers that take the next part, one shared pause when the service says it is busy, a count
// of busy waits, and a second lock so that a relay model change is fetched once.
//
// How a job uses it:
//   PartSender s(cancelled, clock);          // cancelled(): the job's stop test
//   s.add(parts);                            // queued at the end; `left` grows
//   s.run(hooks, workers, pin);              // returns when every worker ended
//   if (s.error) ...                         // the first failure that stopped new parts
// `hooks.ask` runs without the lock and answers the part, or throws:
//   Busy     -> the part goes back before the first queued part that starts later; a wait is
//               counted when no pause runs, and the pause lasts until 2 seconds past the next
//               whole minute (`busy_wait`); more than BUSY_TRIES counted waits in a row without
//               a part coming back stop the job with that Busy as `error`;
//   TooLong  -> a part of several pages goes back as two halves at the front of the queue
//               (the first half the smaller); a part of one page counts as read and is handed
//               to `hooks.too_long`;
//   anything else (Cancelled too) -> kept as `error` unless one is kept; that worker ends,
//               parts in flight on other workers still finish.
// Every other hook runs under `lock`, as do all reads and writes of the state below; a job
// guards its own record with the same lock. `model_changed` is the relay model change rule.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vm::ai {

inline constexpr int BUSY_TRIES = 5;
// Marks a request through the relay as one of a job's ("extract", "translate").
inline constexpr const char* kRelayJobHeader = "X-Velmorant-Job";

// The job's time, injectable so that a busy wait costs a test nothing.
struct Clock {
  std::function<double()> now;        // seconds since the epoch
  std::function<void(double)> sleep;  // seconds
  static Clock real();
};

// The answer to a part ran out of room.
class TooLong : public std::runtime_error {
 public:
  TooLong() : std::runtime_error("the answer was too long") {}
};

class PartSender {
 public:
  using json = nlohmann::json;
  using Item = std::vector<int>;  // 0-based pages, ascending

  struct Hooks {
    std::function<json(const Item&)> ask;
    std::function<void(const Item&, json&&)> answered;  // after `done` and `left` were counted
    std::function<void(const Item&)> too_long;          // a one-page part that did not fit
    std::function<void()> progress;                     // after a part was taken or came back
    std::function<void()> waiting;                      // after a busy answer (the worker goes on)
  };

  explicit PartSender(std::function<bool()> cancelled, Clock clock = Clock::real());

  std::mutex lock;
  std::deque<Item> queue;
  std::vector<Item> flight;  // parts being asked for, in the order they were taken
  double pause = 0;          // no new request starts before this time
  int waits = 0;             // counted busy waits since a part last came back
  int done = 0, left = 0;    // parts read and parts still to read
  std::exception_ptr error;
  std::string model;         // the model in use; `model_changed` moves it

  // Queues parts at the end. Takes the lock.
  void add(const std::vector<Item>& parts);
  // Runs `workers` workers (at least one when anything is queued), each inside `pin` (which
  // runs the function it is given, e.g. pinned to a tab), and waits for all of them.
  void run(const Hooks& hooks, size_t workers, const std::function<void(const std::function<void()>&)>& pin = nullptr);
  // Whether the job was cancelled or failed. The caller holds the lock.
  bool stopped() const;
  // Every page in flight, ascending. The caller holds the lock.
  std::vector<int> in_flight() const;
  // A relay model change met by a request sent with `used`: when the job still uses it, `choose`
  // (run under the model lock, so once however many workers meet the change) names the next
  // model; the same model again rethrows the change. Call from the catch block.
  void model_changed(const std::string& used, const std::function<std::string()>& choose);
  // Seconds from `now` to 2 seconds past the next whole minute.
  static double busy_wait(double now);

  Clock clock;
  std::function<bool()> cancelled;

 private:
  void worker(const Hooks& hooks);
  std::mutex model_lock_;
};

// How a job's body that did not finish ended: "Stopped." for a Stop, a refusal's own sentence,
// or `failed` for a fault, which is logged as "<what> failed" with its kind.
struct JobEnd {
  std::string problem;
  bool stopped = false;
};
// Runs a job's whole body; nothing when it finished.
std::optional<JobEnd> run_job(const std::string& what, const std::string& failed, const std::function<void()>& body);

}  // namespace vm::ai
