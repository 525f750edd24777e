#pragma once
// Holds one of the model's locks for a scope: the constructor takes it through the lock's
// own function (Connection::LockConnectionMutex, Connection::LockPollingMutex,
// Device::LockDeviceMutex, LockGlobalMutex4Connection), the destructor gives it back
// through its UnLock function, so no return, early or not, leaves it held.
//
// A scope that gives the lock back before its end on purpose says so with unlock() (and
// may take it again with lock()); one that takes it only in some cases starts deferred
// (std::defer_lock). The lock order stays the callers' (see the engine's internal
// headers): a hold only takes and releases.

#include <chrono>
#include <memory>
#include <mutex>
#include <type_traits>

#include "model/modbus_connection.h"
#include "model/modbus_device.h"
#include "model/modbus_mgr.h"

namespace model_lock {

// `Lock` names the object the lock belongs to and the functions that take and give it back.
template <typename Lock>
class Hold {
 public:
  using Object = typename Lock::Object;

  explicit Hold(Object* object) : object_(object) { lock(); }
  // The hold of a lock without an object (the registry's).
  template <typename L = Lock, typename = std::enable_if_t<std::is_empty<typename L::Object>::value>>
  Hold() : Hold(static_cast<Object*>(nullptr)) {}
  explicit Hold(const std::shared_ptr<Object>& object) : Hold(object.get()) {}
  Hold(Object* object, std::defer_lock_t) noexcept : object_(object) {}
  Hold(const std::shared_ptr<Object>& object, std::defer_lock_t) noexcept : object_(object.get()) {}
  ~Hold() {
    if (held_) Lock::UnLock(object_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  void lock() {
    Lock::Lock(object_);
    held_ = true;
  }
  // Gives the lock back now, when held.
  void unlock() {
    if (!held_) return;
    held_ = false;
    Lock::UnLock(object_);
  }
  // Waits in turn until `deadline` at most (for a lock whose object offers a timed take);
  // false, and not held, when the deadline comes first.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    held_ = Lock::TryLockUntil(object_, deadline);
    return held_;
  }
  bool owns_lock() const noexcept { return held_; }

 private:
  Object* object_;
  bool held_ = false;
};

struct ConnectionMutex {
  using Object = Connection;
  static void Lock(Connection* connection) { connection->LockConnectionMutex(); }
  static void UnLock(Connection* connection) { connection->UnLockConnectionMutex(); }
};

struct PollingMutex {
  using Object = Connection;
  static void Lock(Connection* connection) { connection->LockPollingMutex(); }
  static void UnLock(Connection* connection) { connection->UnLockPollingMutex(); }
  static bool TryLockUntil(Connection* connection, std::chrono::steady_clock::time_point deadline) {
    return connection->TryLockPollingMutexUntil(deadline);
  }
};

struct DeviceMutex {
  using Object = Device;
  static void Lock(Device* device) { device->LockDeviceMutex(); }
  static void UnLock(Device* device) { device->UnLockDeviceMutex(); }
};

// The registry mutex (g_mutex) has no object of its own: its hold is made without one.
struct GlobalMutex4Connection {
  struct Object {};
  static void Lock(Object*) { LockGlobalMutex4Connection(); }
  static void UnLock(Object*) { UnLockGlobalMutex4Connection(); }
};

}  // namespace model_lock

using ConnectionMutexHold = model_lock::Hold<model_lock::ConnectionMutex>;
using PollingMutexHold = model_lock::Hold<model_lock::PollingMutex>;
using DeviceMutexHold = model_lock::Hold<model_lock::DeviceMutex>;
using GlobalMutex4ConnectionHold = model_lock::Hold<model_lock::GlobalMutex4Connection>;
