// Connection and device operations: add, start, stop, restart and delete of connections,
// and add, start, stop and delete of devices.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <oru_sdk/logger.h>

#include "engine/modbus_proc.h"
#include "engine/modbus_proc_conn_internal.h"
#include "model/device_status.h"
#include "model/modbus_client.h"
#include "model/modbus_error_code.h"
#include "model/modbus_mgr.h"
#include "model/modbus_util.h"
#include "node/modbus_node.h"

using zelko::oru_sdk::NodePath;

namespace modbus_proc_internal {

namespace {

std::error_code ProcessCode() {
  return std::error_code(modbus::MODBUS_COMPONENT_PROCESS, modbus::modbus_error_category());
}

// Connections that a delete is tearing down, with the number of deletes at work on each.
std::mutex& DeletingMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::map<const Connection*, int>& Deleting() {
  static auto* deleting = new std::map<const Connection*, int>;
  return *deleting;
}

}  // namespace

void ProcLog(int level, const std::string& text) {
  if (zelko::oru_sdk::will_log(level)) zelko::oru_sdk::log_message(level, ProcessCode(), text);
}

void ProcDebug(int level, const char* tag, const std::string& text) {
  if (zelko::oru_sdk::will_debug_log(level)) zelko::oru_sdk::log_debug_message(level, tag, text);
}

zelko::oru_sdk::IResponder* ProcResponder() { return g_link_ptr ? g_link_ptr->responder() : nullptr; }

bool IsCurrentConnectThread(Connection* connection) {
  const std::thread* current = connection->GetThreadPtr4ConnectStatus();
  return current != nullptr && current->get_id() == std::this_thread::get_id();
}

void WakeConnectThread(Connection* connection) {
  { std::lock_guard<std::mutex> wait(connection->m_waitMutex); }
  connection->m_condVar.notify_all();
}

bool IsConnectionBeingDeleted(const Connection* connection) {
  std::lock_guard<std::mutex> lock(DeletingMutex());
  return Deleting().count(connection) != 0;
}

namespace {

void MarkDeleting(const Connection* connection) {
  std::lock_guard<std::mutex> lock(DeletingMutex());
  ++Deleting()[connection];
}

void UnmarkDeleting(const Connection* connection) {
  std::lock_guard<std::mutex> lock(DeletingMutex());
  auto it = Deleting().find(connection);
  if (it != Deleting().end() && --it->second == 0) Deleting().erase(it);
}

// Result of a delete: 0 while `err` is empty, else the logged failure and -1.
int DeleteResult(const std::string& err) {
  if (err.empty()) return 0;
  ProcLog(2, "Failed to delete node " + err);
  return -1;
}

// Asks the responder to remove a node; a failure shows up later as `failure` at level 2.
void RemoveNode(const NodePath& path, const std::string& failure) {
  zelko::oru_sdk::IResponder* responder = ProcResponder();
  if (!responder) return;
  responder->remove_node(path, [failure](const std::error_code& ec) {
    if (ec && zelko::oru_sdk::will_log(2)) zelko::oru_sdk::log_message(2, ec, failure);
  });
}

// Erases a registered connection and destroys it (its connect threads joined), fenced
// against starts that would otherwise swap its thread slots meanwhile.
int DestroyRegisteredConnection(Connection* connection, const NodePath& path, std::string& err) {
  connection->LockConnectionMutex();
  MarkDeleting(connection);
  connection->UnLockConnectionMutex();
  LockGlobalMutex4Connection();
  const int rc = DeleteConnection2GlobalMap(path, err);
  UnLockGlobalMutex4Connection();
  UnmarkDeleting(connection);
  return rc;
}

// A mode whose bits other than bit 1 are all clear (0 the actions, 2 import and clone) creates
// the node; mode 0 also starts; mode 1 (restore) rewrites the metadata.
bool ModeCreatesNode(unsigned char mode) { return (mode & ~2u) == 0; }

std::string NewGuidText() {
  _Tavlox_Guid guid;
  char text[40] = {0};
  Tavlox_GetStrFromGuid(Tavlox_Guid_Create(&guid), text, sizeof(text));
  return text;
}

// The steps shared by the IP and the serial add, from the registration on.
int AddConnection(Connection* connection, const NodePath& parent, const std::string& name,
                  _MODBUS_LINK_CONN_CONFIG cfg, std::string& err, unsigned char mode, bool deviceStatus) {
  const NodePath path = parent / name;
  if (deviceStatus) connection->set_device_status(DeviceStatus::get_or_create(path));
  connection->SetNodePath2Connection(path);
  connection->SetConnCfg2Connection(cfg);
  // A missing context (its text in `err`) does not stop the add.
  connection->SetModbusCtx2Connection(Tavlox_modbus_new_ctx(connection, err));
  connection->SetConnStatus2Connection(MODBUS_CONN_DISCONNECTED);
  connection->SetConnStatusNext2Connection(MODBUS_CONN_DISCONNECTED);

  LockGlobalMutex4Connection();
  const int inserted = InsertConnection2GlobalMap(connection, err);
  UnLockGlobalMutex4Connection();
  if (inserted < 0) {
    delete connection;  // never registered: the caller's object alone
    return inserted;
  }

  if (mode == 1) {
    SetMetaData2ConnectionNode(connection, path);
    return 0;
  }
  if (!ModeCreatesNode(mode)) return 0;
  int rc = CreateConnectionNode(connection, parent, name);
  if (rc >= 0 && mode == 0) rc = StartConnectionProc(path, err);
  if (rc < 0) {
    std::string scratch;
    DestroyRegisteredConnection(connection, path, scratch);
  }
  return rc;
}

// Marks one device of a stopping connection UNREACHABLE, keeping its state as next state.
void StopDeviceOfConnection(const NodePath& devicePath) {
  ProcLog(4, "StopDeviceProc");
  std::string err;
  Device* device = FindDeviceFromPath(devicePath, err);
  if (!device) return;
  device->LockDeviceMutex();
  const _MODBUS_DEVICE_STATUS state = device->GetDevStatusFromDevice();
  if (state != MODBUS_DEV_UNREACHABLE) {
    device->SetDevStatusNext2Device(state);
    device->SetDevStatus2Device(MODBUS_DEV_UNREACHABLE);
  }
  // Published under the device mutex, so a device thread's READY cannot overtake it.
  SetDeviceStatus2Node(devicePath, MODBUS_DEV_UNREACHABLE);
  if (state != MODBUS_DEV_UNREACHABLE) MakeToggle2StartStopNode(devicePath, 0, 1);
  device->UnLockDeviceMutex();
}

}  // namespace

int StartDevice(const NodePath& path, unsigned char isDevNode, std::string& err, bool autoContinue) {
  ProcLog(4, "StartDeviceProc for " + path.to_string() + ", isDevNode=" + std::to_string(isDevNode));
  Connection* connection = FindConnectionFromPath(path, err);
  if (!connection) return -1;

  const _MODBUS_CONNECT_STATUS state = connection->GetConnStatusFromConnection();
  if (state != MODBUS_CONN_CONNECTED) {
    err = "Device can't start -> connection status : " + GetStrFromModbusConnStatus(state) +
          connection->GetNodePathFromConnection()->to_string();
    ProcLog(2, "Connection error : " + err);
    connection->set_device_status_error(ProcessCode(), err);
    err.clear();
    return 0;
  }

  if (isDevNode == 0) {
    connection->LockConnectionMutex();
    for (const auto& entry : connection->GetChildrenMapFromConnection()) {
      std::string deviceErr;
      StartDevice(NodePath(entry.first), 1, deviceErr, true);
    }
    connection->UnLockConnectionMutex();
    return 0;
  }

  Device* device = FindDeviceFromPath(path, err);
  if (!device) return -1;
  device->LockDeviceMutex();
  const _MODBUS_DEVICE_STATUS next = device->GetDevStatusNextFromDevice();
  if (next == MODBUS_DEV_READY) {
    ProcLog(4, "Start onTime4Device for " + path.to_string());
    device->CreateDeviceThread(autoContinue ? &OnTime4DeviceProc : &OnTime4DeviceReadyOnlyProc);
  } else if (next == MODBUS_DEV_POLLING && device->GetDevStatusFromDevice() != MODBUS_DEV_POLLING) {
    // A device that polls already keeps its poll thread: a second one would only wait
    // for the first to end.
    ProcLog(4, "Start onTime4Polling for " + path.to_string());
    device->CreateDeviceThread(&OnTime4PollingProc);
    MakeToggle2StartStopNode(path, 0, 0);
    SetDeviceStatus2Node(path, MODBUS_DEV_POLLING);
  }
  device->UnLockDeviceMutex();
  return 0;
}

}  // namespace modbus_proc_internal

using namespace modbus_proc_internal;

int AddIPConnectionProc(const NodePath& parent, const std::string& name, _MODBUS_LINK_IP ip,
                        _MODBUS_LINK_CONN_CONFIG cfg, std::string& err, unsigned char mode, bool deviceStatus) {
  ProcLog(4, "AddIPConnectionProc");
  auto* connection = new Connection(MODBUS_CONNECT_TYPE_IP, ip);
  connection->SetIpConnectionInfo(ip);
  return AddConnection(connection, parent, name, cfg, err, mode, deviceStatus);
}

int AddSerialConnectionProc(const NodePath& parent, const std::string& name, _MODBUS_LINK_SERIAL serial,
                            _MODBUS_LINK_CONN_CONFIG cfg, std::string& err, unsigned char mode,
                            bool deviceStatus) {
  ProcLog(4, "AddSerialConnectionProc");
  auto* connection = new Connection(MODBUS_CONNECT_TYPE_SERIAL, serial);
  connection->SetSerialConnectionInfo(serial);
  return AddConnection(connection, parent, name, cfg, err, mode, deviceStatus);
}

int StartConnectionProc(const NodePath& path, std::string& err) {
  ProcLog(4, "StartConnectionProc");
  Connection* connection = FindConnectionFromPath(path, err);
  if (!connection) return -1;

  connection->LockConnectionMutex();
  // The previous-thread slot holds one thread: until the current connect thread has
  // taken its predecessor out of it (its first step), a start must not overwrite it.
  while (connection->GetThreadPtr4DeletePreviousThread() != nullptr &&
         !IsConnectionBeingDeleted(connection)) {
    connection->UnLockConnectionMutex();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    connection->LockConnectionMutex();
  }
  if (IsConnectionBeingDeleted(connection)) {
    connection->UnLockConnectionMutex();
    err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
    return -1;
  }
  std::thread* current = connection->GetThreadPtr4ConnectStatus();
  if (current != nullptr) connection->SetThreadPtr4DeletePreviousThread(current);
  connection->SetConnStatus2Connection(MODBUS_CONN_CONNECTING);
  connection->CreateConnectStatusThread(&OnTime4ConnectProc);
  // The replaced thread learns here that it is no longer the current one and ends; the
  // new thread joins it first.
  if (current != nullptr) WakeConnectThread(connection);
  connection->UnLockConnectionMutex();

  MakeToggle2StartStopNode(path, 1, 0);
  return 0;
}

int StopConnectionProc(const NodePath& path, std::string& err) {
  ProcLog(4, "StopConnectionProc");
  Connection* connection = FindConnectionFromPath(path, err);
  if (!connection) return -1;

  connection->LockConnectionMutex();
  const bool everStarted = connection->GetThreadPtr4ConnectStatus() != nullptr;
  // DISCONNECTED first: a device thread that checks the line under its device mutex then
  // either ran before the swap below (and is swapped back) or sees the stop.
  if (everStarted) connection->SetConnStatus2Connection(MODBUS_CONN_DISCONNECTED);
  for (const auto& entry : connection->GetChildrenMapFromConnection()) StopDeviceOfConnection(NodePath(entry.first));
  if (!everStarted) {
    connection->UnLockConnectionMutex();
    return 0;
  }
  WakeConnectThread(connection);
  // Under the polling mutex: no poll cycle, write or connect attempt uses the context
  // while it is closed.
  connection->LockPollingMutex();
  Tavlox_modbus_close(connection);
  connection->UnLockPollingMutex();
  connection->UnLockConnectionMutex();

  SetConnectionStatus2Node(path, MODBUS_CONN_DISCONNECTED);
  MakeToggle2StartStopNode(path, 1, 1);
  return 0;
}

int RestartConnectionProc(const NodePath& path, std::string& err) {
  ProcLog(4, "RestartConnectionProc");
  const int stopped = StopConnectionProc(path, err);
  if (stopped < 0) return stopped;
  return StartConnectionProc(path, err);
}

int DeleteConnectionProc(const NodePath& path, std::string& err) {
  ProcLog(4, "DeleteConnectionProc");
  Connection* connection = FindConnectionFromPath(path, err);
  if (!connection) return DeleteResult(err);

  connection->LockConnectionMutex();
  MarkDeleting(connection);
  connection->SetConnStatus2Connection(MODBUS_CONN_DISCONNECTED);
  if (connection->GetThreadPtr4ConnectStatus() != nullptr) WakeConnectThread(connection);
  const std::map<std::string, Device*> devices = connection->GetChildrenMapFromConnection();
  connection->UnLockConnectionMutex();

  // The devices go with the connection mutex released: destroying one joins its thread,
  // which may be restarting this connection. No device can be added meanwhile.
  for (const auto& entry : devices) DeleteDeviceProc(NodePath(entry.first), err, 1);

  RemoveNode(path, "Fatal error : failed to delete connetion node");

  LockGlobalMutex4Connection();
  DeleteConnection2GlobalMap(path, err);
  UnLockGlobalMutex4Connection();
  UnmarkDeleting(connection);
  return DeleteResult(err);
}

int AddDeviceProc(const NodePath& parent, const std::string& name, _MODBUS_LINK_DEV_CONFIG cfg, std::string& err,
                  unsigned char mode, bool autoPolling) {
  const NodePath path = parent / name;
  ProcLog(4, "AddDeviceProc " + path.to_string() + ", isWhat=" + std::to_string(mode));
  if (cfg.sysDeviceType.empty()) cfg.sysDeviceType = NewGuidText();
  if (cfg.sysId.empty()) cfg.sysId = NewGuidText();
  auto* device = new Device(autoPolling);
  device->SetNodePath2Device(path);
  device->SetDeviceCfg2Device(cfg);
  device->SetDevStatus2Device(MODBUS_DEV_UNREACHABLE);
  device->SetDevStatusNext2Device(MODBUS_DEV_READY);
  if (autoPolling) device->set_device_status(DeviceStatus::get_or_create(parent));

  Connection* connection = FindConnectionFromPath(parent, err);
  if (!connection) {
    delete device;
    return -1;
  }
  connection->LockConnectionMutex();
  int rc = -1;
  if (IsConnectionBeingDeleted(connection)) {
    err = "Failed to insert device : " + path.to_string() + " " + MODBUS_ERRMSG_MGR_NOT_EXISTS;
  } else {
    rc = connection->InsertDevice2ChildrenMap(path, device, err);
  }
  connection->UnLockConnectionMutex();
  if (rc < 0) {
    delete device;  // not inserted: still the caller's object alone
    return rc;
  }

  if (mode == 1) {
    SetMetaData2DeviceNode(device, path);
    return 0;
  }
  if (!ModeCreatesNode(mode)) return 0;
  rc = CreateDeviceNode(device, parent, name);
  if (rc >= 0 && mode == 0) rc = StartDeviceProc(path, 1, err);
  if (rc < 0) {
    // Destroying the device joins any thread the start began; no connection mutex held.
    std::string scratch;
    connection->DeleteDevice2ChildrenMap(path, scratch);
  }
  return rc;
}

int StartDeviceProc(const NodePath& path, unsigned char isDevNode, std::string& err) {
  return StartDevice(path, isDevNode, err, true);
}

int StopDeviceProc(const NodePath& path, unsigned char restart, std::string& err) {
  ProcLog(4, "StopDeviceProc");
  Device* device = FindDeviceFromPath(path, err);
  if (!device) return -1;
  device->LockDeviceMutex();
  const _MODBUS_DEVICE_STATUS state = device->GetDevStatusFromDevice();
  if (state != MODBUS_DEV_UNREACHABLE) {
    device->SetDevStatusNext2Device(restart ? MODBUS_DEV_READY : state);
    device->SetDevStatus2Device(MODBUS_DEV_UNREACHABLE);
  }
  // Under the device mutex, so that a device thread's READY comes after it.
  SetDeviceStatus2Node(path, MODBUS_DEV_UNREACHABLE);
  device->UnLockDeviceMutex();
  if (state == MODBUS_DEV_UNREACHABLE) return -1;
  if (restart) {
    // The new device thread waits for the poll thread to end and leaves the device READY;
    // it does not go on polling, even for a device with the auto-polling flag.
    std::string startErr;
    StartDevice(path, 1, startErr, false);
  }
  MakeToggle2StartStopNode(path, 0, 1);
  return 0;
}

int DeleteDeviceProc(const NodePath& path, std::string& err, unsigned char mode) {
  ProcLog(4, "DeleteDeviceProc");
  Connection* connection = FindConnectionFromPath(path, err);
  Device* device = connection ? FindDeviceFromPath(path, err) : nullptr;
  if (!connection || !device) return DeleteResult(err);

  device->LockDeviceMutex();
  device->SetDevStatus2Device(MODBUS_DEV_UNREACHABLE);
  for (const auto& entry : device->GetPointChildrenMapFromDevice()) DeletePointProc(NodePath(entry.first), err, 1);
  for (const auto& entry : device->GetFolderChildrenMapFromDevice()) DeleteFolderProc(NodePath(entry.first), err, 1);
  device->UnLockDeviceMutex();

  // Mode non-zero: the connection's delete removes the whole connection node.
  if (mode == 0) RemoveNode(path, "Fatal error : failed to delete device node");
  // Destroying the device joins its thread; see the lock order in the internal header.
  connection->DeleteDevice2ChildrenMap(path, err);
  return DeleteResult(err);
}
