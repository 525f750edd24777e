#pragma once
// Connection: one Modbus line (TCP or serial) with its devices.

#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <oru_sdk/node_path.h>
#include <oru_sdk/variant.h>

#include "model/kept_config_map.h"
#include "model/modbus_device.h"
#include "model/modbus_line.h"
#include "model/modbus_const.h"
#include "model/modbus_type.h"

class DeviceStatus;
class Connection;
// Connections are held by shared ownership: the registry holds them, and so does every
// lookup result for as long as it is kept.
using ConnectionPtr = std::shared_ptr<Connection>;

// Connect types.
constexpr int MODBUS_CONNECT_TYPE_IP = 1;
constexpr int MODBUS_CONNECT_TYPE_SERIAL = 2;

// Body of a connect thread. It gets the raw connection, not a strong reference: the
// connection's teardown joins its connect threads before whoever removed it drops its
// reference, so the connection outlives them; and a thread holding the only reference
// to its own connection would have to join itself when it let go of it.
typedef void (*ConnectThreadFunc)(Connection* connection);

class Connection {
 public:
  // Wakes the connect thread (stop, delete, destruction).
  std::condition_variable m_condVar;
  // The condition variable's mutex; held by the connect thread except while it waits.
  std::mutex m_waitMutex;

  Connection(int connectType, const _MODBUS_LINK_IP& ip);
  Connection(int connectType, const _MODBUS_LINK_SERIAL& serial);
  // Frees the connection. A connection removed from the registry was torn down then
  // (threads joined, context closed); one that never was is torn down here.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  zelko::oru_sdk::NodePath* GetNodePathFromConnection() { return &nodePath_; }
  void SetNodePath2Connection(const zelko::oru_sdk::NodePath& path) { nodePath_ = path; }

  // The line record; the IP one is meaningful for connect type 1, the serial one for 2.
  _MODBUS_LINK_IP* GetIpConnInfoFromConnection() { return &ip_; }
  _MODBUS_LINK_SERIAL* GetSerialConnInfoFromConnection() { return &serial_; }
  void SetIpConnectionInfo(const _MODBUS_LINK_IP& ip) { ip_ = ip; }
  void SetSerialConnectionInfo(const _MODBUS_LINK_SERIAL& serial) { serial_ = serial; }

  _MODBUS_LINK_CONN_CONFIG GetConnCfgFromConnection() const;
  void SetConnCfg2Connection(const _MODBUS_LINK_CONN_CONFIG& cfg);

  int GetConnectTypeFromConnection() const { return connectType_; }

  // The libmodbus context (null until set, and again once the connection is torn down).
  // Use it with the polling mutex held.
  modbus_t* GetModbusCtxFromConnection() const { return modbusCtx_.load(); }
  void SetModbusCtx2Connection(modbus_t* ctx) { modbusCtx_.store(ctx); }

  _MODBUS_CONNECT_STATUS GetConnStatusFromConnection() const { return status_.load(); }
  void SetConnStatus2Connection(_MODBUS_CONNECT_STATUS status) { status_.store(status); }
  _MODBUS_CONNECT_STATUS GetConnStatusNextFromConnection() const { return statusNext_.load(); }
  void SetConnStatusNext2Connection(_MODBUS_CONNECT_STATUS status) { statusNext_.store(status); }

  // Thread slots: the current connect thread and the one it replaced.
  std::thread* GetThreadPtr4ConnectStatus() const;
  void SetThreadPtr4ConnectStatus(std::thread* thread);
  std::thread* GetThreadPtr4DeletePreviousThread() const;
  void SetThreadPtr4DeletePreviousThread(std::thread* thread);

  // Kept configuration map ("$" attributes last written to the node; see
  // model/kept_config_map.h). Set takes ownership of `map` (may be null) and frees the
  // previous map once no reader holds it; Get gives the map as a snapshot that stays
  // valid, and unchanged, for as long as it is held (null when there is none).
  void SetConfigMapPtr2Connection(KeptConfigMap::Map* map) { configMap_.Replace(map); }
  std::shared_ptr<const KeptConfigMap::Map> GetConfigMapPtrFromConnection() const { return configMap_.Snapshot(); }

  // Copy of the device map, holding its devices.
  std::map<std::string, DevicePtr> GetChildrenMapFromConnection() const;

  // Device map. Errors replace `err`.
  int InsertDevice2ChildrenMap(const zelko::oru_sdk::NodePath& path, DevicePtr device, std::string& err);
  DevicePtr FindDevice2ChildrenMap(const zelko::oru_sdk::NodePath& path, std::string& err);
  // Erases the entry and tears the device down: stops and joins its thread (call with
  // neither the connection mutex nor the device mutex held). Its memory goes with the
  // last reference. With `expected`, only that device goes: another one at the path is
  // left alone (-1).
  int DeleteDevice2ChildrenMap(const zelko::oru_sdk::NodePath& path, std::string& err,
                               const Device* expected = nullptr);
  // Erases and tears down every device with its points and folders (neither mutex
  // held); -1 with "device children map is empty" when there is none.
  int ClearDeviceChildrenMap(std::string& err);

  // Starts `func` with this connection and stores it as the current connect thread.
  // Does nothing once the connection is being destroyed. False, with a log line and
  // nothing changed, when no thread can be started.
  bool CreateConnectStatusThread(ConnectThreadFunc func);

  void LockConnectionMutex();
  void UnLockConnectionMutex();
  void LockPollingMutex();
  // Waits in turn for the polling mutex until `deadline` at most; false when not taken.
  bool TryLockPollingMutexUntil(std::chrono::steady_clock::time_point deadline);
  void UnLockPollingMutex();
  // The line's state beside the context (see model/modbus_line.h).
  modbus_line::LineState& GetLineState() { return line_; }

  // Health status; the bridges do nothing without one.
  void set_device_status(std::shared_ptr<DeviceStatus> status);
  std::shared_ptr<DeviceStatus> get_device_status() const;
  void set_device_status_error(std::error_code code, std::string message);
  void reset_device_status_error();

  // Whether a delete (DeleteConnectionProc, or the roll-back of an add) is tearing the
  // connection down: starts and device inserts are refused meanwhile. Deletes mark it
  // with the connection mutex held, so a start or insert that holds that mutex sees a
  // delete that came first; the mark is atomic, so a test without it (a write waiting for
  // the line) sees it too. Each mark is taken back once its delete is over.
  void MarkDeleting() { ++deletes_; }
  void UnmarkDeleting() { --deletes_; }
  bool IsBeingDeleted() const { return deletes_.load() != 0; }

  // Stops and joins the connect threads, closes and frees the context, releases the
  // health status and tears down any device still in the map; runs once. The registry
  // calls it when it removes the connection. A thread that would join itself is
  // detached with a log line.
  void TearDown();
  bool IsTornDown() const;

 private:
  friend DevicePtr FindDeviceFromPath(const zelko::oru_sdk::NodePath& path, std::string& err);
  // Finds a device; `mapEmpty` tells an empty map from a missing entry.
  DevicePtr FindDevice(const zelko::oru_sdk::NodePath& path, bool& mapEmpty);

  zelko::oru_sdk::NodePath nodePath_;
  std::atomic<modbus_t*> modbusCtx_{nullptr};
  _MODBUS_LINK_IP ip_;
  _MODBUS_LINK_SERIAL serial_;
  KeptConfigMap configMap_;
  std::map<std::string, DevicePtr> deviceMap_;
  int connectType_;
  _MODBUS_LINK_CONN_CONFIG connCfg_;
  std::atomic<_MODBUS_CONNECT_STATUS> status_{MODBUS_CONN_DISCONNECTED};
  std::atomic<_MODBUS_CONNECT_STATUS> statusNext_{MODBUS_CONN_DISCONNECTED};
  std::thread* connectThread_ = nullptr;
  std::thread* previousThread_ = nullptr;
  std::mutex connectionMutex_;
  modbus_line::FifoMutex pollingMutex_;  // served in arrival order
  modbus_line::LineState line_;
  std::shared_ptr<DeviceStatus> deviceStatus_;  // accessed with std::atomic_load/store
  std::atomic<int> deletes_{0};                 // deletes at work on the connection

  // Guards the device map's structure, the configuration record and the thread slots;
  // held only inside one operation, never while joining or calling out.
  mutable std::mutex mapMutex_;
  bool tornDown_ = false;  // under mapMutex_
};

