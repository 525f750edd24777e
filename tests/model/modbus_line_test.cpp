// The lock that the devices of one line take in turns: handed over in the order of the
// lock calls, and a wait with a deadline that passes leaves the queue without the lock and
// without disturbing the order of the rest.
#include "model/modbus_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/deadline.h"

namespace {

using modbus_line::FifoMutex;
using Clock = std::chrono::steady_clock;

// Waits until `condition` holds; false at the deadline.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto end = Clock::now() + modbus_test::kDeadline;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Threads queued one after another while the lock is held get it in that order, and a
// holder that takes it again right after its release comes after all of them (a plain
// mutex would let it in again first).
TEST(FifoMutexTest, HandsTheLockOverInTheOrderOfTheLockCalls) {
  constexpr int kThreads = 8;
  FifoMutex line;
  std::vector<int> order;  // written by the holder only
  std::vector<std::thread> threads;
  line.lock();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&line, &order, i] {
      std::lock_guard<FifoMutex> hold(line);
      order.push_back(i);
    });
    if (!WaitUntil([&line, i] { return line.waiting() == static_cast<std::size_t>(i) + 1; })) {
      ADD_FAILURE() << "thread " << i << " did not queue";
      break;
    }
  }
  line.unlock();
  line.lock();
  order.push_back(-1);
  line.unlock();
  for (auto& t : threads) t.join();

  std::vector<int> expected;
  for (int i = 0; i < kThreads; ++i) expected.push_back(i);
  expected.push_back(-1);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(line.waiting(), 0u);
}


TEST(FifoMutexTest, TurnsGoInArrivalOrderAndAWaitThatRunsOutLeavesTheQueue) {
  FifoMutex line;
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
  ASSERT_TRUE(WaitUntil([&] { return line.waiting() == 1; }));
  std::promise<void> gaveUp;
  std::thread timed([&] {
    EXPECT_FALSE(line.try_lock_until(Clock::now() + std::chrono::milliseconds(50)));
    gaveUp.set_value();
  });
  ASSERT_TRUE(WaitUntil([&] { return line.waiting() == 2; }));
  std::thread last(take, 3);
  ASSERT_TRUE(WaitUntil([&] { return line.waiting() == 3; }));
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
