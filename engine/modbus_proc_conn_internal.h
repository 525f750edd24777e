#pragma once
// Helpers shared by the connection and device operations (modbus_proc_conn.cpp) and the
// thread bodies (modbus_proc_thread.cpp); not for other folders.
//
// Lock order, outermost first: connection mutex, connection wait mutex or device wait
// mutex, polling mutex, device mutex, health-status mutex. No device thread is ever
// joined with a connection mutex held, so a poll thread that restarts its connection
// (which takes that mutex) cannot hold up the delete that joins it.

#include <string>

#include <oru_sdk/node_path.h>
#include <oru_sdk/responder.h>

#include "model/modbus_connection.h"
#include "model/modbus_device.h"

namespace modbus_proc_internal {

// Log line at `level`, tagged with component code 2 ("Process").
void ProcLog(int level, const std::string& text);
// Debug line ": " + tag + " - " + text at debug level 1..5.
void ProcDebug(int level, const char* tag, const std::string& text);
// The responder of the running link, or null.
zelko::oru_sdk::IResponder* ProcResponder();

// True while the calling thread is the connection's current connect thread. Safe from
// any connect thread of the connection: a thread that replaced it ends only after
// having joined it, so the current thread object outlives every older thread.
bool IsCurrentConnectThread(Connection* connection);
// Wakes the connect thread's back-off wait (taking the wait mutex, so the wake-up is
// never lost between the thread's test and its wait).
void WakeConnectThread(Connection* connection);
// True while DeleteConnectionProc (or the roll-back of an add) tears the connection
// down; starts and device inserts are refused then.
bool IsConnectionBeingDeleted(const Connection* connection);

// StartDeviceProc; with `autoContinue` false a device thread started for a device with
// the auto-polling flag leaves it READY instead of going on polling (the stop-polling
// action uses this).
int StartDevice(const zelko::oru_sdk::NodePath& path, unsigned char isDevNode, std::string& err,
                bool autoContinue);

// Body of a device thread that never continues as the poll loop.
void OnTime4DeviceReadyOnlyProc(Device* device, std::thread* replaced);

}  // namespace modbus_proc_internal
