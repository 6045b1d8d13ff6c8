// A long AI job's clock for the tests, and a gate that holds callers until a round of them has
// come, so that the tests of busy pauses decide what falls inside a pause, not the machine's load.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/part_sender.h"

namespace test_clock {

// Starts 10 seconds past a whole minute and moves on only when a worker sleeps, each sleep then
// taking `real_us` of real time. With several `workers` it moves only once every one of them
// sleeps (or after a minute, should one have ended), so a pause can't run out while a busy answer
// is still on its way back to a worker, however slow the machine.
struct TestClock {
  explicit TestClock(int real_us = 200, int workers = 1) : real_us(real_us), workers(workers) {}
  std::mutex lock;
  std::condition_variable moved;
  double t = 1'800'000'010.0;
  int real_us, workers, asleep = 0;
  long turn = 0;

  vm::ai::Clock clock() {
    return {[this] {
              std::lock_guard hold(lock);
              return t;
            },
            [this](double s) {
              {
                std::unique_lock hold(lock);
                const long mine = turn;
                const bool last = ++asleep >= workers;
                if (last || !moved.wait_for(hold, std::chrono::seconds(60), [&] { return turn != mine; })) {
                  t += s;
                  ++turn;
                  asleep = 0;
                  moved.notify_all();
                }
              }
              if (real_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(real_us));
            }};
  }
};

// Holds each caller until `size` callers of its round have come (or a minute has passed: a bound
// for a hang, never reached when the round fills).
struct Rounds {
  explicit Rounds(int size) : size(size) {}
  std::mutex lock;
  std::condition_variable came;
  int arrived = 0, size;

  void pass() {
    std::unique_lock hold(lock);
    const int round = arrived++ / size;
    came.notify_all();
    came.wait_for(hold, std::chrono::seconds(60), [&] { return arrived >= (round + 1) * size; });
  }
};

}  // namespace test_clock
