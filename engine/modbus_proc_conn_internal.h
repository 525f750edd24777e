#pragma once
// What the connection and device operations (modbus_proc_conn.cpp) share with the thread
// bodies (modbus_proc_thread.cpp), the value write (modbus_proc_write.cpp) and the
// import (modbus_proc_export.cpp); not for other folders.
//
// Lock order, outermost first: connection mutex, connection wait mutex or device wait
// mutex, polling mutex, device mutex, health-status mutex. No device thread is ever
// joined with a connection mutex held, so a poll thread that restarts its connection
// (which takes that mutex) cannot hold up the delete that joins it. Every device start
// holds the connection mutex around its line-state test and thread start, as the connect
// thread does from its CONNECTED through the start of the devices, so a device is never
// started both by a connect and by another start that saw the line come up.

#include <cstdint>
#include <string>
#include <thread>

#include <oru_sdk/node_path.h>

#include "model/modbus_connection.h"
#include "model/modbus_device.h"

namespace modbus_proc_internal {

// True while the calling thread is the connection's current connect thread. Safe from
// any connect thread of the connection: a thread that replaced it ends only after
// having joined it, so the current thread object outlives every older thread.
bool IsCurrentConnectThread(Connection* connection);
// Wakes the connect thread's back-off wait (taking the wait mutex, so the wake-up is
// never lost between the thread's test and its wait).
void WakeConnectThread(Connection* connection);
// A connect, device or poll thread that could not be started (the model logged why):
// -1 with `err` saying so; the object stays as it was, and a later start tries again.
int ThreadRefused(const zelko::oru_sdk::NodePath& path, std::string& err);
inline bool IsCurrentConnectThread(const ConnectionPtr& connection) { return IsCurrentConnectThread(connection.get()); }
inline void WakeConnectThread(const ConnectionPtr& connection) { WakeConnectThread(connection.get()); }

// What a device start is told besides its path (StartDevice), or'ed together.
enum StartDeviceFlags : unsigned {
  kStartPlain = 0,
  // A device thread started for a device with the auto-polling flag leaves it READY
  // instead of going on polling (the stop-polling action).
  kStartReadyOnly = 1u << 0,
  // The caller holds the connection mutex already (the connect thread, which sets
  // CONNECTED and starts the devices in one hold; an add's or import's own start).
  kConnectionMutexHeld = 1u << 1,
  // The connect's start of each device: a device that is READY or POLLING already is
  // left as it is.
  kStartByConnect = 1u << 2,
};
constexpr StartDeviceFlags operator|(StartDeviceFlags a, StartDeviceFlags b) {
  return static_cast<StartDeviceFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// StartDeviceProc, as `flags` say. With `expected`, only that device is started: another
// one found at the path (the one expected was deleted meanwhile and another took its
// name) fails the start (-1).
int StartDevice(const zelko::oru_sdk::NodePath& path, unsigned char isDevNode, std::string& err,
                StartDeviceFlags flags = kStartPlain, const Device* expected = nullptr);

// The start of a connection; with `onlyIfStops` only while no stop came since the
// connection's stop count was that (a restart after a lost line never undoes a stop);
// with `expected` only of that connection (another one at the path fails the start).
int StartConnection(const zelko::oru_sdk::NodePath& path, std::string& err, const uint64_t* onlyIfStops,
                    const Connection* expected = nullptr);

// The restart of a connection whose line a poll cycle or a write found lost: only while
// the connection is still CONNECTED, and its start only while no other stop came
// meanwhile. With `lostBeforeClean` the new connect thread counts the loss as a failed
// attempt. With `lost` only that connection is restarted: one found at the path
// instead (deleted and added again meanwhile) is another line, left alone.
int RestartLostConnectionProc(const zelko::oru_sdk::NodePath& path, bool lostBeforeClean, std::string& err,
                              const Connection* lost = nullptr);
// Publishes `next` as the stored next state of the device at `devicePath`.
void PublishNextState(const zelko::oru_sdk::NodePath& devicePath, _MODBUS_DEVICE_STATUS next);

// Body of a device thread that never continues as the poll loop.
void OnTime4DeviceReadyOnlyProc(Device* device, std::thread* replaced);

}  // namespace modbus_proc_internal
