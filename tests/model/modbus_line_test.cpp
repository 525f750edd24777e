// The lock that the devices of one line take in turns: handed over in the order of the
// lock calls.
#include "model/modbus_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/deadline.h"

namespace {

using modbus_line::FifoMutex;

// Waits until `n` lock calls are queued on `m`; false at the deadline.
bool WaitUntilQueued(const FifoMutex& m, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + modbus_test::kDeadline;
  while (m.waiting() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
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
    if (!WaitUntilQueued(line, static_cast<std::size_t>(i) + 1)) {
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

}  // namespace
