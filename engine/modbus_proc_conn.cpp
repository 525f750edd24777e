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
#include "engine/modbus_proc_common.h"
#include "engine/modbus_proc_conn_internal.h"
#include "engine/object_name.h"
#include "engine/parameter_bounds.h"
#include "model/device_status.h"
#include "model/lock_hold.h"
#include "model/modbus_client.h"
#include "model/modbus_mgr.h"
#include "model/modbus_util.h"
#include "node/modbus_node.h"

using zelko::oru_sdk::NodePath;

const char kDeviceNextStatusKey[] = "$$nextStatus";

namespace modbus_proc_internal {

bool IsCurrentConnectThread(Connection* connection) {
  const std::thread* current = connection->GetThreadPtr4ConnectStatus();
  return current != nullptr && current->get_id() == std::this_thread::get_id();
}

void WakeConnectThread(Connection* connection) {
  { std::lock_guard<std::mutex> wait(connection->m_waitMutex); }
  connection->m_condVar.notify_all();
}

int ThreadRefused(const NodePath& path, std::string& err) {
  err = "the link is busy: no thread can be started for " + path.to_string() + "; try again later";
  return -1;
}

namespace {

// Erases a registered connection and destroys it (its connect threads joined), fenced
// against starts that would otherwise swap its thread slots meanwhile. Another connection
// registered at the path meanwhile is left alone.
int DestroyRegisteredConnection(const ConnectionPtr& connection, const NodePath& path, std::string& err) {
  {
    ConnectionMutexHold hold(connection);
    connection->MarkDeleting();
  }
  // Takes the registry mutex for the erase only: the join of the connect threads that
  // follows holds up no add of another connection.
  const int rc = DeleteConnection2GlobalMap(path, err, connection.get());
  connection->UnmarkDeleting();
  return rc;
}

// The roll-back of an add's connection: its node, and the connection with any device it
// holds, go only while it is the one registered at the path; another one there, or none,
// is left alone (-1). The registry mutex keeps any other add from taking the path until
// the node is gone. Left behind, the node would come back as a connection after a
// restart and block the name meanwhile.
int RemoveAddedConnection(const ConnectionPtr& connection, const NodePath& path, std::string& err) {
  bool own = false;
  {
    GlobalMutex4ConnectionHold hold;
    std::string lookupErr;
    own = FindConnectionFromPath(path, lookupErr) == connection;
    if (own) RemovePartNode(path, "Fatal error : failed to delete connetion node");
  }
  if (!own) {
    err = "Failed to delete : " + path.to_string() + " " + MODBUS_ERRMSG_MGR_NOT_EXISTS;
    return -1;
  }
  return DestroyRegisteredConnection(connection, path, err);
}

// What a connection whose stored timeout is 0 uses: the actions' default (the actions,
// imports and documents refuse a timeout of 0).
constexpr uint16_t kFallbackTimeoutMs = 500;

// The steps shared by the IP and the serial add, from the registration on.
int AddConnection(const ConnectionPtr& connection, const NodePath& parent, const std::string& name,
                  _MODBUS_LINK_CONN_CONFIG cfg, std::string& err, unsigned char mode, bool deviceStatus,
                  AddScope* scope) {
  const NodePath path = parent / name;
  if (cfg.timeout == 0) {
    // libmodbus refuses a zero response timeout, and the connect thread waits a multiple
    // of it between attempts: a stored 0 would retry without a pause.
    ProcLog(2, "Timeout of 0 ms for ", path, " replaced by ", kFallbackTimeoutMs, " ms");
    cfg.timeout = kFallbackTimeoutMs;
  }
  if (deviceStatus) connection->set_device_status(DeviceStatus::get_or_create(path));
  connection->SetNodePath2Connection(path);
  connection->SetConnCfg2Connection(cfg);
  // A missing context (its text in `err`) does not stop the add.
  connection->SetModbusCtx2Connection(Tavlox_modbus_new_ctx(connection.get(), err));
  connection->SetConnStatus2Connection(MODBUS_CONN_DISCONNECTED);
  connection->SetConnStatusNext2Connection(MODBUS_CONN_DISCONNECTED);

  // A connection lies directly below the root, and the node it creates must not land on
  // another node there (a root action, the data-pipeline entry node): creating would
  // update that node in place, and deleting the connection later would remove it.
  // Nested paths, from an import text, could never be looked up again.
  if (parent.to_string() != "/") {
    err = MODBUS_ERRMSG_PARAMETER_INVALID + "[parent] " + parent.to_string() + " ";
    return -1;
  }
  using modbus_object_name::CheckNewObjectName;
  using modbus_object_name::ParentKind;
  if (AddModeCreatesNode(mode) &&
      CheckNewObjectName(ParentKind::kRoot, parent, name, "Failed to insert connection : ", err) < 0) {
    return -1;
  }

  int inserted = -1;
  {
    GlobalMutex4ConnectionHold hold;
    inserted = InsertConnection2GlobalMap(connection, err);
  }
  if (inserted < 0) return inserted;  // never registered: freed with the caller's reference

  int rc = 0;
  if (mode == kAddByRestore) {
    SetMetaData2ConnectionNode(connection, path);
  } else if (AddModeCreatesNode(mode)) {
    rc = CreateConnectionNode(connection, parent, name);
    RunAddNodeCreatedHook(path);
    // The start is of this add's connection: should it have been deleted meanwhile, the
    // path may hold another one now.
    if (rc >= 0 && mode == kAddByAction) rc = StartConnection(path, err, nullptr, connection.get());
  }
  if (rc < 0) {
    std::string scratch;
    RemoveAddedConnection(connection, path, scratch);
    if (err.empty()) err = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE + path.to_string();
  } else if (scope) {
    *scope = AddScope{true, connection, nullptr, nullptr};
  }
  return rc;
}

}  // namespace

// Keeps the next state of a device that a stop made UNREACHABLE on its "Device Status"
// node, so it outlives a restart of the link (the node's value shows "UNREACHABLE").
void PublishNextState(const NodePath& devicePath, _MODBUS_DEVICE_STATUS next) {
  zelko::oru_sdk::IResponder* responder = ProcResponder();
  const NodePath statusPath = devicePath / kDeviceStatusNodeName;
  if (!responder || !responder->has_node(statusPath)) return;
  zelko::oru_sdk::NodeUpdater updater(statusPath);
  updater.config(kDeviceNextStatusKey, zelko::oru_sdk::Variant(GetStrFromModbusDeviceStatus(next)));
  responder->update_node(updater, [](const std::error_code& ec) {
    if (ec && zelko::oru_sdk::will_log(2)) zelko::oru_sdk::log_message(2, ec, MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE);
  });
}

namespace {

// Marks one device of a stopping connection UNREACHABLE, keeping its state as next state.
void StopDeviceOfConnection(const NodePath& devicePath) {
  ProcLog(4, "StopDeviceProc");
  std::string err;
  auto device = FindDeviceFromPath(devicePath, err);
  if (!device) return;
  DeviceMutexHold hold(device);
  const _MODBUS_DEVICE_STATUS state = device->GetDevStatusFromDevice();
  if (state != MODBUS_DEV_UNREACHABLE) {
    device->SetDevStatusNext2Device(state);
    device->SetDevStatus2Device(MODBUS_DEV_UNREACHABLE);
    PublishNextState(devicePath, state);
  }
  // Published under the device mutex, so a device thread's READY cannot overtake it.
  SetDeviceStatus2Node(devicePath, MODBUS_DEV_UNREACHABLE);
  if (state != MODBUS_DEV_UNREACHABLE) MakeToggle2StartStopNode(devicePath, kToggleDevice, kToggleStopped);
}

}  // namespace

int StartDevice(const NodePath& path, unsigned char isDevNode, std::string& err, StartDeviceFlags flags,
                const Device* expected) {
  ProcLog(4, "StartDeviceProc for ", path, ", isDevNode=", isDevNode);
  auto connection = FindConnectionFromPath(path, err);
  if (!connection) return -1;
  if (expected) {
    std::string lookupErr;
    if (FindDeviceFromPath(path, lookupErr).get() != expected) {
      err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
      return -1;
    }
  }

  // The state test and the start share one hold of the connection mutex, as the connect
  // thread's CONNECTED and its start of every device do: a start either sees the line
  // down (and the connect starts the device) or comes after the connect's loop.
  ConnectionMutexHold hold(connection, std::defer_lock);
  if ((flags & kConnectionMutexHeld) == 0) hold.lock();
  if (isDevNode != kPathIsConnection) {
    // This is the device's own start, even when the line is down: from now on the
    // connect starts it.
    std::string scratch;
    if (auto device = FindDeviceFromPath(path, scratch)) device->SetFresh2Device(DeviceFresh::kNone);
  }
  const _MODBUS_CONNECT_STATUS state = connection->GetConnStatusFromConnection();
  if (state != MODBUS_CONN_CONNECTED) {
    hold.unlock();  // what follows only reports
    err = "Device can't start -> connection status : " + GetStrFromModbusConnStatus(state) +
          connection->GetNodePathFromConnection()->to_string();
    ProcLog(2, "Connection error : ", err);
    connection->set_device_status_error(ProcessCode(), err);
    err.clear();
    return 0;
  }

  if (isDevNode == kPathIsConnection) {
    for (const auto& entry : connection->GetChildrenMapFromConnection()) {
      // A fresh device is left to the add or import that inserted it.
      if (entry.second->GetFreshFromDevice() != DeviceFresh::kNone) continue;
      std::string deviceErr;
      StartDevice(NodePath(entry.first), kPathIsDevice, deviceErr, kConnectionMutexHeld | kStartByConnect);
    }
    return 0;
  }

  auto device = FindDeviceFromPath(path, err);
  if (!device) return -1;
  DeviceMutexHold deviceHold(device);
  const _MODBUS_DEVICE_STATUS next = device->GetDevStatusNextFromDevice();
  const _MODBUS_DEVICE_STATUS current = device->GetDevStatusFromDevice();
  bool started = true;
  if ((flags & kStartByConnect) != 0 && (current == MODBUS_DEV_READY || current == MODBUS_DEV_POLLING)) {
    // A device thread of an earlier connect that ran late has already made the device
    // READY on this line (its next state POLLING is the device thread's own, no user's
    // "Start polling"): it is started.
  } else if (next == MODBUS_DEV_READY) {
    ProcLog(4, "Start onTime4Device for ", path);
    started =
        device->CreateDeviceThread((flags & kStartReadyOnly) != 0 ? &OnTime4DeviceReadyOnlyProc : &OnTime4DeviceProc);
  } else if (next == MODBUS_DEV_POLLING && current != MODBUS_DEV_POLLING) {
    // A device that polls already keeps its poll thread: a second one would only wait
    // for the first to end.
    ProcLog(4, "Start onTime4Polling for ", path);
    started = device->CreateDeviceThread(&OnTime4PollingProc);
    if (started) {
      MakeToggle2StartStopNode(path, kToggleDevice, kToggleRunning);
      SetDeviceStatus2Node(path, MODBUS_DEV_POLLING);
    }
  }
  // Not started: the device stays as it was, and a later start tries again.
  return started ? 0 : ThreadRefused(path, err);
}

}  // namespace modbus_proc_internal

using namespace modbus_proc_internal;

int AddIPConnectionProc(const NodePath& parent, const std::string& name, _MODBUS_LINK_IP ip,
                        _MODBUS_LINK_CONN_CONFIG cfg, std::string& err, unsigned char mode, bool deviceStatus,
                        AddScope* scope) {
  ProcLog(4, "AddIPConnectionProc");
  auto connection = std::make_shared<Connection>(MODBUS_CONNECT_TYPE_IP, ip);
  connection->SetIpConnectionInfo(ip);
  return AddConnection(connection, parent, name, cfg, err, mode, deviceStatus, scope);
}

int AddSerialConnectionProc(const NodePath& parent, const std::string& name, _MODBUS_LINK_SERIAL serial,
                            _MODBUS_LINK_CONN_CONFIG cfg, std::string& err, unsigned char mode,
                            bool deviceStatus, AddScope* scope) {
  ProcLog(4, "AddSerialConnectionProc");
  auto connection = std::make_shared<Connection>(MODBUS_CONNECT_TYPE_SERIAL, serial);
  connection->SetSerialConnectionInfo(serial);
  return AddConnection(connection, parent, name, cfg, err, mode, deviceStatus, scope);
}

int DeleteAddedConnectionProc(const NodePath& path, const ConnectionPtr& added, std::string& err) {
  ProcLog(4, "DeleteAddedConnectionProc");
  if (RemoveAddedConnection(added, path, err) < 0) return DeleteResult(err);
  return 0;
}

namespace modbus_proc_internal {

int StartConnection(const NodePath& path, std::string& err, const uint64_t* onlyIfStops,
                    const Connection* expected) {
  ProcLog(4, "StartConnectionProc");
  auto connection = FindConnectionFromPath(path, err);
  if (!connection) return -1;
  if (expected && connection.get() != expected) {
    err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
    return -1;
  }

  {
    ConnectionMutexHold hold(connection);
    // The previous-thread slot holds one thread: until the current connect thread has
    // taken its predecessor out of it (its first step), a start must not overwrite it.
    while (connection->GetThreadPtr4DeletePreviousThread() != nullptr && !connection->IsBeingDeleted()) {
      hold.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      hold.lock();
    }
    if (connection->IsBeingDeleted()) {
      err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
      return -1;
    }
    if (onlyIfStops && connection->GetLineState().stops.load() != *onlyIfStops) {
      hold.unlock();
      ProcLog(4, "Connection stopped meanwhile, no restart : ", path);
      return 0;
    }
    // Imported devices that never had their own start are started by this connect.
    for (const auto& entry : connection->GetChildrenMapFromConnection()) {
      entry.second->ClearFreshFromDevice(DeviceFresh::kByImport);
    }
    std::thread* current = connection->GetThreadPtr4ConnectStatus();
    if (current != nullptr) connection->SetThreadPtr4DeletePreviousThread(current);
    const _MODBUS_CONNECT_STATUS before = connection->GetConnStatusFromConnection();
    connection->SetConnStatus2Connection(MODBUS_CONN_CONNECTING);
    if (!connection->CreateConnectStatusThread(&OnTime4ConnectProc)) {
      // Nothing changes: the current thread, if any, stays the current one.
      connection->SetThreadPtr4DeletePreviousThread(nullptr);
      connection->SetConnStatus2Connection(before);
      return ThreadRefused(path, err);
    }
    // The replaced thread learns here that it is no longer the current one and ends; the
    // new thread joins it first.
    if (current != nullptr) WakeConnectThread(&*connection);
  }

  MakeToggle2StartStopNode(path, kToggleConnection, kToggleRunning);
  return 0;
}

// The stop of a connection with its connection mutex held; false for a connection that
// was never started (its devices are only marked). The caller publishes the stop.
bool StopConnectionLocked(Connection* connection) {
  modbus_line::LineState& line = connection->GetLineState();
  ++line.stops;
  line.lostBeforeClean = false;
  const bool everStarted = connection->GetThreadPtr4ConnectStatus() != nullptr;
  // DISCONNECTED first: a device thread that checks the line under its device mutex then
  // either ran before the swap below (and is swapped back) or sees the stop.
  if (everStarted) connection->SetConnStatus2Connection(MODBUS_CONN_DISCONNECTED);
  for (const auto& entry : connection->GetChildrenMapFromConnection()) StopDeviceOfConnection(NodePath(entry.first));
  if (!everStarted) return false;
  // A connect attempt in progress sees the stop within a few milliseconds and gives the
  // line back.
  WakeConnectThread(connection);
  // Under the polling mutex: no poll cycle, write or connect attempt uses the context
  // while it is closed.
  PollingMutexHold polling(connection);
  Tavlox_modbus_close(connection);
  return true;
}

void PublishStopped(const NodePath& path) {
  SetConnectionStatus2Node(path, MODBUS_CONN_DISCONNECTED);
  MakeToggle2StartStopNode(path, kToggleConnection, kToggleStopped);
}

int RestartLostConnectionProc(const NodePath& path, bool lostBeforeClean, std::string& err, const Connection* lost) {
  ProcLog(4, "RestartConnectionProc");
  auto connection = FindConnectionFromPath(path, err);
  if (!connection) return -1;
  if (lost && connection.get() != lost) {
    ProcLog(4, "Connection replaced meanwhile, no restart : ", path);
    return 0;
  }
  uint64_t stops = 0;
  {
    ConnectionMutexHold hold(connection);
    // Only a line that still stands is restarted: a stop or delete that came while the
    // line was being lost is the user's choice and holds.
    if (connection->GetConnStatusFromConnection() != MODBUS_CONN_CONNECTED || connection->IsBeingDeleted()) {
      hold.unlock();
      ProcLog(4, "Connection no longer connected, no restart : ", path);
      return 0;
    }
    StopConnectionLocked(&*connection);
    stops = connection->GetLineState().stops.load();
    // A line lost before its first clean cycle counts as a failed connect attempt.
    if (lostBeforeClean) connection->GetLineState().lostBeforeClean = true;
  }
  PublishStopped(path);
  return StartConnection(path, err, &stops, connection.get());
}

}  // namespace modbus_proc_internal

int StartConnectionProc(const NodePath& path, std::string& err) { return StartConnection(path, err, nullptr); }

int StopConnectionProc(const NodePath& path, std::string& err) {
  ProcLog(4, "StopConnectionProc");
  auto connection = FindConnectionFromPath(path, err);
  if (!connection) return -1;
  bool started = false;
  {
    ConnectionMutexHold hold(connection);
    started = StopConnectionLocked(&*connection);
  }
  if (started) PublishStopped(path);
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
  auto connection = FindConnectionFromPath(path, err);
  if (!connection) return DeleteResult(err);

  std::map<std::string, DevicePtr> devices;
  {
    ConnectionMutexHold hold(connection);
    connection->MarkDeleting();
    connection->SetConnStatus2Connection(MODBUS_CONN_DISCONNECTED);
    if (connection->GetThreadPtr4ConnectStatus() != nullptr) WakeConnectThread(connection);
    devices = connection->GetChildrenMapFromConnection();
  }

  // The devices go with the connection mutex released: destroying one joins its thread,
  // which may be restarting this connection. No device can be added meanwhile.
  for (const auto& entry : devices) DeleteDeviceProc(NodePath(entry.first), err, kDeleteWithParent);

  RemoveNode(path, "Fatal error : failed to delete connetion node");

  // Takes the registry mutex for the erase only; until the teardown is over an add of
  // the same name is refused.
  DeleteConnection2GlobalMap(path, err);
  connection->UnmarkDeleting();
  return DeleteResult(err);
}

namespace {

// A new device's slave id on its line: a serial line addresses fewer slaves than the
// field holds (libmodbus refuses to select the others). 0, or -1 with `err` set.
int CheckSlaveIdOnLine(const Connection& connection, uint8_t slaveId, std::string& err) {
  using parameter_bounds::kSerialSlaveId;
  if (connection.GetConnectTypeFromConnection() != MODBUS_CONNECT_TYPE_SERIAL ||
      parameter_bounds::Holds(kSerialSlaveId, slaveId)) {
    return 0;
  }
  err = MODBUS_ERRMSG_PARAMETER_INVALID + "[slaveId] " + std::to_string(slaveId) +
        " is no slave address of a serial line (" + std::to_string(kSerialSlaveId.min) + " to " +
        std::to_string(kSerialSlaveId.max) + ")";
  return -1;
}

}  // namespace

int AddDeviceProc(const NodePath& parent, const std::string& name, _MODBUS_LINK_DEV_CONFIG cfg, std::string& err,
                  unsigned char mode, bool autoPolling, AddScope* scope) {
  const NodePath path = parent / name;
  ProcLog(4, "AddDeviceProc ", path, ", isWhat=", mode);
  if (AddModeCreatesNode(mode) &&
      modbus_object_name::CheckNewObjectName(modbus_object_name::ParentKind::kConnection, parent, name,
                                             "Failed to insert device : ", err) < 0) {
    return -1;
  }
  if (cfg.sysDeviceType.empty()) cfg.sysDeviceType = NewGuidText();
  if (cfg.sysId.empty()) cfg.sysId = NewGuidText();
  auto device = std::make_shared<Device>(autoPolling);
  device->SetNodePath2Device(path);
  device->SetDeviceCfg2Device(cfg);
  device->SetDevStatus2Device(MODBUS_DEV_UNREACHABLE);
  device->SetDevStatusNext2Device(MODBUS_DEV_READY);
  if (autoPolling) device->set_device_status(DeviceStatus::get_or_create(parent));

  auto connection = FindConnectionFromPath(parent, err);
  if (!connection) return -1;
  if (AddModeCreatesNode(mode) && CheckSlaveIdOnLine(*connection, cfg.slaveId, err) < 0) return -1;
  int rc = -1;
  {
    ConnectionMutexHold hold(connection);
    // A scope's device goes only into the scope's connection, directly below it.
    const bool within =
        !scope || !scope->bound ||
        (connection == scope->connection && parent.to_string() == connection->GetNodePathFromConnection()->to_string());
    if (connection->IsBeingDeleted() || !within) {
      err = "Failed to insert device : " + path.to_string() + " " + MODBUS_ERRMSG_MGR_NOT_EXISTS;
    } else {
      rc = connection->InsertDevice2ChildrenMap(path, device, err);
      if (rc >= 0 && AddModeCreatesNode(mode)) {
        device->SetFresh2Device(mode == kAddByAction ? DeviceFresh::kByAdd : DeviceFresh::kByImport);
      }
    }
  }
  if (rc < 0) return rc;  // not inserted: freed with this reference

  if (scope) *scope = AddScope{true, connection, device, nullptr};
  if (mode == kAddByRestore) {
    SetMetaData2DeviceNode(device, path);
    return 0;
  }
  if (!AddModeCreatesNode(mode)) return 0;
  rc = CreateDeviceNode(device, parent, name);
  RunAddNodeCreatedHook(path);
  if (mode == kAddByAction) {
    // The device's one start: under the connection mutex, so a connect that comes meanwhile
    // either found it fresh and left it to this start, or is over before this start sees
    // the line CONNECTED. It starts this add's device: should that have been deleted
    // meanwhile, the path may hold another one now.
    ConnectionMutexHold hold(connection);
    if (rc >= 0) rc = StartDevice(path, kPathIsDevice, err, kConnectionMutexHeld, device.get());
  }
  if (rc < 0) {
    if (scope) scope->device = nullptr;
    if (err.empty()) err = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE + path.to_string();
    // Only while this add's device holds the path is the node there its own: the
    // connection mutex keeps any other add from taking the path until the node is gone.
    bool own = false;
    {
      ConnectionMutexHold hold(connection);
      std::string lookupErr;
      own = connection->FindDevice2ChildrenMap(path, lookupErr) == device;
      if (own) RemovePartNode(path, "Fatal error : failed to delete device node");
    }
    // Destroying the device joins any thread the start began; no connection mutex held.
    std::string scratch;
    if (own) connection->DeleteDevice2ChildrenMap(path, scratch, device.get());
  }
  return rc;
}

int StartDeviceProc(const NodePath& path, unsigned char isDevNode, std::string& err) {
  return StartDevice(path, isDevNode, err);
}

int StartImportedDeviceProc(const NodePath& path, const Device* imported, std::string& err) {
  auto connection = FindConnectionFromPath(path, err);
  if (!connection) return -1;
  auto device = FindDeviceFromPath(path, err);
  if (!device) return -1;
  if (device.get() != imported) {
    // The imported device was deleted meanwhile: the one at the path is another's.
    err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
    return -1;
  }
  // The mark is tested under the connection mutex, as a connection's start clears it: a
  // restart of the line since the import has handed the device to its connect.
  ConnectionMutexHold hold(connection);
  if (device->GetFreshFromDevice() != DeviceFresh::kByImport) return 0;
  return StartDevice(path, kPathIsDevice, err, kConnectionMutexHeld, imported);
}

int StopDeviceProc(const NodePath& path, unsigned char restart, std::string& err) {
  ProcLog(4, "StopDeviceProc");
  auto device = FindDeviceFromPath(path, err);
  if (!device) return -1;
  _MODBUS_DEVICE_STATUS state = MODBUS_DEV_UNREACHABLE;
  {
    DeviceMutexHold hold(device);
    state = device->GetDevStatusFromDevice();
    if (state != MODBUS_DEV_UNREACHABLE) {
      const _MODBUS_DEVICE_STATUS next = restart != kStopOnly ? MODBUS_DEV_READY : state;
      device->SetDevStatusNext2Device(next);
      device->SetDevStatus2Device(MODBUS_DEV_UNREACHABLE);
      PublishNextState(path, next);
    }
    // Under the device mutex, so that a device thread's READY comes after it.
    SetDeviceStatus2Node(path, MODBUS_DEV_UNREACHABLE);
  }
  if (state == MODBUS_DEV_UNREACHABLE) return -1;
  if (restart != kStopOnly) {
    // The new device thread waits for the poll thread to end and leaves the device READY;
    // it does not go on polling, even for a device with the auto-polling flag.
    std::string startErr;
    StartDevice(path, kPathIsDevice, startErr, kStartReadyOnly);
  }
  MakeToggle2StartStopNode(path, kToggleDevice, kToggleStopped);
  return 0;
}

int DeleteDeviceProc(const NodePath& path, std::string& err, unsigned char mode) {
  ProcLog(4, "DeleteDeviceProc");
  auto connection = FindConnectionFromPath(path, err);
  auto device = connection ? FindDeviceFromPath(path, err) : nullptr;
  if (!connection || !device) return DeleteResult(err);

  {
    DeviceMutexHold hold(device);
    device->SetDevStatus2Device(MODBUS_DEV_UNREACHABLE);
    for (const auto& entry : device->GetPointChildrenMapFromDevice())
      DeletePointProc(NodePath(entry.first), err, kDeleteWithParent);
    for (const auto& entry : device->GetFolderChildrenMapFromDevice())
      DeleteFolderProc(NodePath(entry.first), err, kDeleteWithParent);
  }

  // Within its connection's delete, the connection's node goes with the whole subtree.
  if (mode == kDeleteWithNode) RemoveNode(path, "Fatal error : failed to delete device node");
  // Destroying the device joins its thread; see the lock order in the internal header.
  connection->DeleteDevice2ChildrenMap(path, err);
  return DeleteResult(err);
}
