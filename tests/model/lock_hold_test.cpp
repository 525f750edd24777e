// Scope holds of the model's locks: whatever way a scope is left, its lock is free again;
// a deferred hold takes nothing, and unlock() gives the lock back before the scope ends.

#include "model/lock_hold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/support/deadline.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether another thread can take the lock that `take` and `give` stand for, within the
// deadline. A lock left held keeps that thread waiting: it is left behind (with what it
// holds), and the test fails instead of hanging.
bool FreeForAnotherThread(std::function<void()> take, std::function<void()> give) {
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  std::thread([take, give, taken] {
    take();
    give();
    taken->set_value();
  }).detach();
  return done.wait_for(modbus_test::kDeadline) == std::future_status::ready;
}

TEST(LockHoldTest, EveryWayOutOfAScopeGivesTheLockBack) {
  // Shared with the other threads of FreeForAnotherThread.
  auto connectionPtr = std::make_shared<Connection>(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
  auto devicePtr = std::make_shared<Device>();
  Connection& connection = *connectionPtr;
  Device& device = *devicePtr;
  const auto pollingFree = [&] {
    if (!connection.TryLockPollingMutexUntil(Clock::now())) return false;
    connection.UnLockPollingMutex();
    return true;
  };

  const auto returnsEarly = [&](bool early) {
    PollingMutexHold polling(&connection);
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(returnsEarly(true), 1);
  EXPECT_TRUE(pollingFree());
  EXPECT_THROW(
      {
        PollingMutexHold polling(&connection);
        throw std::runtime_error("out");
      },
      std::runtime_error);
  EXPECT_TRUE(pollingFree());

  {
    PollingMutexHold polling(&connection, std::defer_lock);
    EXPECT_FALSE(polling.owns_lock());
    EXPECT_TRUE(pollingFree());
    EXPECT_TRUE(polling.try_lock_until(Clock::now()));
    EXPECT_FALSE(pollingFree());
    polling.unlock();
    EXPECT_TRUE(pollingFree());
    polling.lock();
    EXPECT_TRUE(polling.owns_lock());
  }
  EXPECT_TRUE(pollingFree());

  { ConnectionMutexHold hold(&connection); }
  EXPECT_TRUE(FreeForAnotherThread([connectionPtr] { connectionPtr->LockConnectionMutex(); },
                                   [connectionPtr] { connectionPtr->UnLockConnectionMutex(); }));
  { DeviceMutexHold hold(&device); }
  EXPECT_TRUE(FreeForAnotherThread([devicePtr] { devicePtr->LockDeviceMutex(); },
                                   [devicePtr] { devicePtr->UnLockDeviceMutex(); }));
  { GlobalMutex4ConnectionHold hold; }
  EXPECT_TRUE(FreeForAnotherThread([] { LockGlobalMutex4Connection(); }, [] { UnLockGlobalMutex4Connection(); }));
}

}  // namespace
