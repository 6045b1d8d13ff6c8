// The part sender on its own, with a clock that only moves when a worker sleeps: busy waits
// shared by the workers, the count that stops a job, halving, and a model change followed once.
#include "ai/part_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "ai/errors.h"
#include "test_clock.h"

using namespace vm::ai;
using Item = PartSender::Item;
using nlohmann::json;
using test_clock::Rounds;
using test_clock::TestClock;

TEST(PartSender, WorkersBusyInOnePauseCountOneWaitAndPartsGoBackInPageOrder) {
  TestClock tc(50, 2);  // the pause can't end before the second busy answer is in
  PartSender s(nullptr, tc.clock());
  s.add({{0}, {1}, {2}, {3}});
  Rounds gate(2);
  std::atomic<int> calls = 0;
  std::vector<int> counted;
  std::vector<Item> taken;
  int seen_done = 0;
  PartSender::Hooks h;
  h.ask = [&](const Item& item) -> json {
    if (calls++ < 2) {
      gate.pass();  // both first requests are out before either answer comes back
      throw Busy("busy");
    }
    return {{"page", item[0]}};
  };
  h.waiting = [&] { counted.push_back(s.waits); };
  h.progress = [&] {  // after a part was taken, or one came back
    if (s.done != seen_done) seen_done = s.done;
    else taken.push_back(s.flight.back());
  };
  s.run(h, 2);
  EXPECT_EQ(s.error, nullptr);
  EXPECT_EQ(counted, (std::vector<int>{1, 1}));
  EXPECT_EQ(s.done, 4);
  EXPECT_EQ(s.left, 0);
  // After the pause the two parts that came back busy are taken first again.
  ASSERT_GE(taken.size(), 4u);
  EXPECT_EQ(std::vector<Item>(taken.begin(), taken.begin() + 4), (std::vector<Item>{{0}, {1}, {0}, {1}}));
  // The pause ended 2 seconds past the next whole minute.
  EXPECT_GE(tc.t, 1'800'000'062.0);
}

TEST(PartSender, SixCountedWaitsStopTheJobAndKeepWhatWasRead) {
  TestClock tc(50);
  PartSender s(nullptr, tc.clock());
  s.add({{0}, {1, 2}});
  std::vector<double> pauses;
  PartSender::Hooks h;
  h.ask = [&](const Item& item) -> json {
    if (item[0] == 0) return json::object();
    throw Busy("The service is busy.");
  };
  h.waiting = [&] { pauses.push_back(s.pause); };
  s.run(h, 1);
  ASSERT_NE(s.error, nullptr);
  EXPECT_THROW(std::rethrow_exception(s.error), Busy);
  EXPECT_EQ(pauses.size(), 5u);  // the sixth busy answer stops instead of waiting
  for (double p : pauses) EXPECT_EQ(std::fmod(p, 60.0), 2.0);
  EXPECT_EQ(s.done, 1);
  EXPECT_EQ(s.queue.front(), (Item{1, 2}));
}

TEST(PartSender, ATooLongPartGoesBackInHalvesAndOnePageIsCountedRead) {
  TestClock tc(50);
  PartSender s(nullptr, tc.clock());
  s.add({{0, 1, 2, 3, 4}, {5}});
  std::vector<Item> asked, dropped;
  PartSender::Hooks h;
  h.ask = [&](const Item& item) -> json {
    asked.push_back(item);
    if (item.size() > 2 || item == Item{5}) throw TooLong();
    return json::object();
  };
  h.too_long = [&](const Item& item) { dropped.push_back(item); };
  s.run(h, 1);
  EXPECT_EQ(asked, (std::vector<Item>{{0, 1, 2, 3, 4}, {0, 1}, {2, 3, 4}, {2}, {3, 4}, {5}}));
  EXPECT_EQ(dropped, (std::vector<Item>{{5}}));
  EXPECT_EQ(s.done, 4);
  EXPECT_EQ(s.left, 0);
}

TEST(PartSender, AFailureStopsNewPartsButPartsInFlightFinish) {
  TestClock tc(50);
  std::atomic<bool> cancel = false;
  PartSender s([&] { return cancel.load(); }, tc.clock());
  s.add({{0}, {1}, {2}, {3}, {4}});
  Rounds gate(2);
  std::vector<Item> read;
  PartSender::Hooks h;
  h.ask = [&](const Item& item) -> json {
    if (item[0] < 2) gate.pass();
    if (item[0] == 0) throw vm::UserError("refused");
    // The part in flight finishes only after the failure is known, however slow the machine.
    for (;;) {
      {
        std::lock_guard hold(s.lock);
        if (s.error) break;
      }
      std::this_thread::yield();
    }
    return json::object();
  };
  h.answered = [&](const Item& item, json&&) { read.push_back(item); };
  s.run(h, 2);
  ASSERT_NE(s.error, nullptr);
  EXPECT_EQ(read, (std::vector<Item>{{1}}));
  EXPECT_EQ(s.queue.size(), 3u);
}

TEST(PartSender, AModelChangeMetByTwoWorkersIsFetchedOnceAndTheSameModelFails) {
  TestClock tc(50);
  PartSender s(nullptr, tc.clock());
  s.model = "old";
  s.add({{0}, {1}});
  Rounds gate(2);
  std::atomic<int> fetched = 0;
  std::mutex seen_lock;
  std::map<int, std::vector<std::string>> seen;
  PartSender::Hooks h;
  h.ask = [&](const Item& item) -> json {
    for (;;) {
      std::string used;
      {
        std::lock_guard hold(s.lock);
        used = s.model;
      }
      {
        std::lock_guard hold(seen_lock);
        seen[item[0]].push_back(used);
      }
      try {
        if (used == "old") {
          gate.pass();
          throw RelayModelChanged("changed");
        }
        return json::object();
      } catch (const RelayModelChanged&) {
        s.model_changed(used, [&] {
          ++fetched;
          return std::string("new");
        });
      }
    }
  };
  s.run(h, 2);
  EXPECT_EQ(s.error, nullptr);
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"old", "new"}));

  PartSender same(nullptr, tc.clock());
  same.model = "m";
  same.add({{0}});
  h.ask = [&](const Item&) -> json {
    try {
      throw RelayModelChanged("changed again");
    } catch (const RelayModelChanged&) {
      same.model_changed("m", [] { return std::string("m"); });
    }
    return json::object();
  };
  same.run(h, 1);
  ASSERT_NE(same.error, nullptr);
  EXPECT_THROW(std::rethrow_exception(same.error), RelayModelChanged);
}
