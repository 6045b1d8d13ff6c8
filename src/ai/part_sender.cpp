/*
 * Worker threads share one queue: each takes the front part under `lock`, asks for it with the
 * lock released, then locks again to record the answer, put the part back, split it or keep the
 * error. Parts must be queued before `run`, which fixes its number of threads from the queue's
 * size at that moment. A kept error or a cancel stops further parts from being taken, while
 * requests already out are waited for. `run_job` turns the exceptions of a whole job body into its
 * ending.
 */
#include "ai/part_sender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <typeinfo>

#include "ai/errors.h"
#include "frame/log.h"

namespace vm::ai {

namespace {

constexpr double kStep = 0.25;  // how often a pausing worker looks again, seconds

// Does nothing when the part is already gone, as when a hook throws after an answer was recorded
// and the last handler takes it out again.
void take_out(std::vector<PartSender::Item>& flight, const PartSender::Item& item) {
  auto it = std::find(flight.begin(), flight.end(), item);
  if (it != flight.end()) flight.erase(it);
}

}  // namespace

Clock Clock::real() {
  return {[] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); },
          [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }};
}

PartSender::PartSender(std::function<bool()> stop, Clock c) : clock(std::move(c)), cancelled(std::move(stop)) {}

void PartSender::add(const std::vector<Item>& parts) {
  std::lock_guard hold(lock);
  for (const auto& p : parts) queue.push_back(p);
  left += static_cast<int>(parts.size());
}

bool PartSender::stopped() const { return error != nullptr || (cancelled && cancelled()); }

std::vector<int> PartSender::in_flight() const {
  std::vector<int> pages;
  for (const auto& f : flight) pages.insert(pages.end(), f.begin(), f.end());
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

// Ten seconds into a minute gives 52 and exactly on the minute gives 62, so the wait stays above 2
// seconds.
double PartSender::busy_wait(double now) { return 62.0 - std::fmod(now, 60.0); }

void PartSender::run(const Hooks& hooks, size_t workers, const std::function<void(const std::function<void()>&)>& pin) {
  {
    std::lock_guard hold(lock);
    workers = std::min(workers, queue.size());
    if (!queue.empty()) workers = std::max<size_t>(workers, 1);
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers; ++i)
    threads.emplace_back([this, &hooks, &pin] {
      auto body = [this, &hooks] {
        // An exception leaving a std::thread would terminate the program.
        try {
          worker(hooks);
        } catch (...) {
          // A hook failed: stop the job rather than lose the worker silently.
          std::lock_guard hold(lock);
          if (!error) error = std::current_exception();
        }
      };
      if (pin) pin(body);
      else body();
    });
  for (auto& t : threads) t.join();
}

void PartSender::worker(const Hooks& hooks) {
  for (;;) {
    for (;;) {
      {
        std::lock_guard hold(lock);
        // Testing `stopped` here too lets a cancel end a long pause within about one `kStep`.
        if (stopped() || clock.now() >= pause) break;
      }
      clock.sleep(kStep);
    }
    Item item;
    {
      std::lock_guard hold(lock);
      // An empty queue ends this worker even while others have parts in flight: a part that goes
      // back is there for the worker that returned it, which loops again.
      if (stopped() || queue.empty()) return;
      item = queue.front();
      queue.pop_front();
      flight.push_back(item);
      if (hooks.progress) hooks.progress();
    }
    try {
      json answer = hooks.ask(item);
      std::lock_guard hold(lock);
      take_out(flight, item);
      ++done;
      --left;
      waits = 0;
      if (hooks.answered) hooks.answered(item, std::move(answer));
      if (hooks.progress) hooks.progress();
    } catch (const Busy&) {
      std::lock_guard hold(lock);
      take_out(flight, item);
      auto later = std::find_if(queue.begin(), queue.end(), [&](const Item& q) { return q.front() > item.front(); });
      queue.insert(later, item);
      const double now = clock.now();
      // Workers turned away together count as one wait: the first sets `pause` and the rest find
      // it still ahead. With BUSY_TRIES at 5, the sixth counted wait in a row stops the job.
      if (now >= pause) {
        if (++waits > BUSY_TRIES) {
          if (!error) error = std::current_exception();
          return;
        }
        pause = now + busy_wait(now);
      }
      if (hooks.waiting) hooks.waiting();
    } catch (const TooLong&) {
      std::lock_guard hold(lock);
      take_out(flight, item);
      if (item.size() > 1) {
        const auto half = static_cast<std::ptrdiff_t>(item.size() / 2);
        // Pages 0 to 4 become 0, 1 and 2, 3, 4; the second half is pushed first so that the first
        // ends up in front.
        queue.push_front(Item(item.begin() + half, item.end()));
        queue.push_front(Item(item.begin(), item.begin() + half));
        ++left;
      } else {
        ++done;
        --left;
        if (hooks.too_long) hooks.too_long(item);
      }
    } catch (...) {
      std::lock_guard hold(lock);
      take_out(flight, item);
      if (!error) error = std::current_exception();
      return;
    }
  }
}

void PartSender::model_changed(const std::string& used, const std::function<std::string()>& choose) {
  // Held across `choose` while `lock` is free, so other workers keep going; a latecomer waits
  // here, then finds the model moved and returns.
  std::lock_guard change(model_lock_);
  {
    std::lock_guard hold(lock);
    if (model != used) return;  // another worker followed this change already
  }
  std::string next = choose();
  // Outside a catch block this bare throw would terminate the program.
  if (next == used) throw;
  std::lock_guard hold(lock);
  model = next;
}

// An exception not derived from the types caught here passes through to the caller.
std::optional<JobEnd> run_job(const std::string& what, const std::string& failed, const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (const Cancelled&) {
    return JobEnd{"Stopped.", true};
  } catch (const UserError& e) {
    return JobEnd{e.what(), false};
  } catch (const std::exception& e) {
    log::error(what + " failed\n" + typeid(e).name() + ": " + e.what());
    return JobEnd{failed, false};
  }
}

}  // namespace vm::ai
