// The lock a line's devices take in turns: handed over in the order asked for, and a
// wait with a deadline that passes leaves the queue without the lock and without
// disturbing the order of the rest.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "model/modbus_line.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& condition) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(FifoMutexTest, TurnsGoInArrivalOrderAndAWaitThatRunsOutLeavesTheQueue) {
  modbus_line::FifoMutex line;
  line.lock();
  std::mutex orderMutex;
  std::vector<int> order;
  const auto take = [&](int who) {
    line.lock();
    {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(who);
    }
    line.unlock();
  };
  std::thread first(take, 1);
  ASSERT_TRUE(WaitFor([&] { return line.waiting() == 1; }));
  std::promise<void> gaveUp;
  std::thread timed([&] {
    EXPECT_FALSE(line.try_lock_until(Clock::now() + std::chrono::milliseconds(50)));
    gaveUp.set_value();
  });
  ASSERT_TRUE(WaitFor([&] { return line.waiting() == 2; }));
  std::thread last(take, 3);
  ASSERT_TRUE(WaitFor([&] { return line.waiting() == 3; }));
  gaveUp.get_future().wait();  // out of the middle of the queue
  EXPECT_EQ(line.waiting(), 2u);
  line.unlock();
  first.join();
  timed.join();
  last.join();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // Free again: a timed wait takes it at once, also past its deadline.
  EXPECT_TRUE(line.try_lock_until(Clock::now()));
  line.unlock();
}

}  // namespace
