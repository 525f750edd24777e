// The dispatcher on its own: hand-over before a blocking wait, and tasks after stop.
// The stall time is an hour here, so only the announced hand-over can move the queue on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/src/dispatcher.h"
#include "tests/support/deadline.h"

using modbus_test::kDeadline;
using zelko::oru_sdk::Dispatcher;
using namespace std::chrono_literals;

namespace {
constexpr auto kNever = std::chrono::hours(1);

// Runs a task that posts the next and waits for it, `depth` levels deep, each announcing
// its wait; true when the outermost finished.
bool NestedAnnouncedWaitsFinish(Dispatcher& d, int depth) {
  std::function<void(int)> level = [&](int at) {
    if (at == depth) return;
    std::promise<void> done;
    d.post([&] {
      level(at + 1);
      done.set_value();
    });
    Dispatcher::release_current();
    done.get_future().wait();
  };
  std::promise<void> finished;
  d.post([&] {
    level(0);
    finished.set_value();
  });
  return finished.get_future().wait_for(kDeadline) == std::future_status::ready;
}
}  // namespace

TEST(DispatcherTest, AnnouncedWaitsHandOverAtOnceAndNestSixteenDeep) {
  Dispatcher d(kNever);
  // Without the hand-over the second task would wait an hour behind the first.
  EXPECT_TRUE(NestedAnnouncedWaitsFinish(d, 16));
  EXPECT_GT(d.thread_count(), 1u);
  EXPECT_TRUE(d.wait_idle(kDeadline));
}

TEST(DispatcherTest, AnnouncingOutsideATaskChangesNothing) {
  Dispatcher d(kNever);
  Dispatcher::release_current();  // not a dispatcher thread
  std::promise<std::thread::id> ran;
  d.post([&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(DispatcherTest, OrderHoldsForTasksBehindARunningOne) {
  Dispatcher d(kNever);
  std::mutex m;
  std::vector<int> order;
  std::atomic<bool> overlap{false};
  std::atomic<int> running{0};
  for (int i = 0; i < 2000; ++i) {
    d.post([&, i] {
      if (running.fetch_add(1) != 0) overlap = true;
      {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  ASSERT_TRUE(d.wait_idle(kDeadline));
  EXPECT_FALSE(overlap.load());
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(order.size(), 2000u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(DispatcherTest, AStalledTaskHoldsBackOnlyItsOwnPostersLaterTasks) {
  // Stalled after a millisecond; its poster's later tasks never released by time.
  Dispatcher d(1ms, 1000ms, kNever);
  std::promise<void> other_ran;
  std::shared_future<void> other = other_ran.get_future().share();
  std::atomic<bool> first_done{false};
  std::atomic<bool> overtaken{false};
  d.post([&] {
    other.wait();  // stalls until the other poster's task got through
    first_done = true;
  });
  d.post([&] {
    if (!first_done) overtaken = true;
  });
  std::thread([&] { d.post([&] { other_ran.set_value(); }); }).join();
  ASSERT_TRUE(d.wait_idle(kDeadline));
  EXPECT_FALSE(overtaken.load());
}

TEST(DispatcherTest, TasksAfterStopRunInOrderOnAnotherThreadNotInline) {
  Dispatcher d;
  d.stop();
  // The poster holds a lock the tasks take: run inline they would deadlock.
  std::mutex held;
  std::mutex m;
  std::vector<int> order;
  std::thread::id where;
  std::promise<void> last;
  {
    std::lock_guard<std::mutex> lock(held);
    for (int i = 0; i < 100; ++i) {
      d.post([&, i] {
        std::lock_guard<std::mutex> inner(held);
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
        where = std::this_thread::get_id();
        if (i == 99) last.set_value();
      });
    }
  }
  ASSERT_EQ(last.get_future().wait_for(kDeadline), std::future_status::ready);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_NE(where, std::this_thread::get_id());
  ASSERT_EQ(order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(DispatcherTest, ALateTaskMayReleaseTheLastHoldOfItsDispatcher) {
  auto d = std::make_shared<Dispatcher>();
  d->stop();
  std::promise<void> ran;
  Dispatcher* raw = d.get();
  raw->post([d = std::move(d), &ran]() mutable {
    d.reset();  // the dispatcher is destroyed on its own late thread
    ran.set_value();
  });
  EXPECT_EQ(ran.get_future().wait_for(kDeadline), std::future_status::ready);
}

TEST(DispatcherTest, AfterStopAnAnnouncedWaitStillLetsItsChainFinish) {
  Dispatcher d;
  d.stop();
  EXPECT_TRUE(NestedAnnouncedWaitsFinish(d, 8));
}
