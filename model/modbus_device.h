#pragma once
// Device: one slave on a connection, with its point lists, point index and folder map.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <oru_sdk/node_path.h>
#include <oru_sdk/variant.h>

#include "model/kept_config_map.h"
#include "model/modbus_folder.h"
#include "model/modbus_point.h"
#include "model/modbus_type.h"

class DeviceStatus;
class Device;

// Who is to make a device's first start. A device that an add of the actions or an
// import inserted is "fresh" until that add or import starts it: the start of its whole
// connection leaves it alone meanwhile, since started by both it would get a second
// device thread, or a poll thread that nobody asked for once the first one had made it
// READY. An add's mark goes with the add's start; an import's with the first start of the
// device or a later start of its connection (an import of a whole connection starts the
// connection; a failed import starts nothing).
enum class DeviceFresh : uint8_t { kNone, kByAdd, kByImport };

// Devices are held by shared ownership: the connection's device map holds them, and so
// does every lookup result for as long as it is kept.
using DevicePtr = std::shared_ptr<Device>;

// Body of a device or poll thread: the device and the thread it replaces (may be null),
// which the new thread joins and deletes. The body gets the raw device, not a strong
// reference: the device's teardown joins its thread before whoever removed the device
// drops its reference, so the device outlives its thread; and a thread holding the only
// reference to its own device would have to join itself when it let go of it.
typedef void (*DeviceThreadFunc)(Device* device, std::thread* replaced);

class Device {
 public:
  // Wakes the device's thread (poll-interval wait, stop, destruction).
  std::condition_variable m_condVar;
  // The condition variable's mutex; held by the poll thread except while it waits.
  std::mutex m_waitMutex;

  explicit Device(bool autoPolling = false);
  // Frees the device. A device removed from its connection was torn down then (thread
  // joined); one that never was (never inserted, or inserted into no connection) is torn
  // down here.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  zelko::oru_sdk::NodePath* GetNodePathFromDevice() { return &nodePath_; }
  void SetNodePath2Device(const zelko::oru_sdk::NodePath& path) { nodePath_ = path; }

  _MODBUS_LINK_DEV_CONFIG GetDevCfgFromDevice() const;
  void SetDeviceCfg2Device(const _MODBUS_LINK_DEV_CONFIG& cfg);

  _MODBUS_DEVICE_STATUS GetDevStatusFromDevice() const { return status_.load(); }
  void SetDevStatus2Device(_MODBUS_DEVICE_STATUS status) { status_.store(status); }
  _MODBUS_DEVICE_STATUS GetDevStatusNextFromDevice() const { return statusNext_.load(); }
  void SetDevStatusNext2Device(_MODBUS_DEVICE_STATUS status) { statusNext_.store(status); }

  // Kept configuration map ("$" attributes last written to the node; see
  // model/kept_config_map.h). Set takes ownership of `map` (may be null) and frees the
  // previous map once no reader holds it; Get gives the map as a snapshot that stays
  // valid, and unchanged, for as long as it is held (null when there is none).
  void SetConfigMapPtr2Device(KeptConfigMap::Map* map) { configMap_.Replace(map); }
  std::shared_ptr<const KeptConfigMap::Map> GetConfigMapPtrFromDevice() const { return configMap_.Snapshot(); }

  bool GetAutoPollingFromDevice() const { return autoPolling_; }

  // The fresh mark (see DeviceFresh). The engine sets, tests and clears it with the
  // connection mutex held, so a start's test and its start are one step; it is atomic, so
  // any single test sees a whole value.
  DeviceFresh GetFreshFromDevice() const { return fresh_.load(); }
  void SetFresh2Device(DeviceFresh fresh) { fresh_.store(fresh); }
  // Clears the mark when it is `fresh`; true when it was.
  bool ClearFreshFromDevice(DeviceFresh fresh) { return fresh_.compare_exchange_strong(fresh, DeviceFresh::kNone); }
  // Set once the device is being destroyed; its threads test it when they start.
  bool GetStopFlagFromDevice() const { return stop_.load(); }

  // Copies holding their points and folders.
  std::map<std::string, PointPtr> GetPointChildrenMapFromDevice() const;
  std::map<std::string, FolderPtr> GetFolderChildrenMapFromDevice() const;

  // The list for "COIL", "DISCRETE" or "HOLDING"; the input list for any other text.
  // Iterate and change it only with the device mutex held.
  std::list<PointPtr>& GetListFromDev(const std::string& pointType);

  // Point index (every point below the device). Errors replace `err`.
  int InsertPoint2ChildrenMap(const zelko::oru_sdk::NodePath& path, PointPtr point, std::string& err);
  PointPtr FindPoint2ChildrenMap(const zelko::oru_sdk::NodePath& path, std::string& err);
  // Erases the entry and marks its point torn down.
  int ErasePoint2ChildrenMap(const zelko::oru_sdk::NodePath& path, std::string& err);

  // Folder map (every folder below the device).
  int InsertFolder2ChildrenMap(const zelko::oru_sdk::NodePath& path, FolderPtr folder, std::string& err);
  FolderPtr FindFolder2ChildrenMap(const zelko::oru_sdk::NodePath& path, std::string& err);
  // Erases the entry and marks its folder torn down.
  int DeleteFolder2ChildrenMap(const zelko::oru_sdk::NodePath& path, std::string& err);

  // Point lists, kept in ascending offset and, at one offset, descending size.
  int InsertPoint2List(std::list<PointPtr>& list, PointPtr point, std::string& err);
  // Unlinks the point and marks it torn down.
  int DeletePoint2List(std::list<PointPtr>& list, const PointPtr& point, std::string& err);
  // Empties the four lists, marking their points torn down; the index is left alone.
  // Call with the device mutex held.
  int ClearPointList(std::string& err);

  // Starts `func` with this device and the current thread (which it replaces) and
  // stores the new thread as the current one. Does nothing once the device is being
  // destroyed. Call with the device mutex held. False, with a log line and nothing
  // changed, when no thread can be started.
  bool CreateDeviceThread(DeviceThreadFunc func);

  void LockDeviceMutex();
  void UnLockDeviceMutex();

  // Health status (shared with the connection); the bridges do nothing without one.
  void set_device_status(std::shared_ptr<DeviceStatus> status);
  void set_device_status_error(std::error_code code, std::string message);
  void reset_device_status_error();

  // True once the device has been removed from its connection (torn down).
  bool IsTornDown() const;

 private:
  friend class Connection;
  // Stops and joins the thread, releases the health status and empties the lists and
  // maps (their points and folders marked torn down); runs once, when the device is
  // removed (or freed without having been removed). A thread that would join itself is
  // detached with a log line.
  void TearDown();

  zelko::oru_sdk::NodePath nodePath_;
  KeptConfigMap configMap_;
  std::map<std::string, PointPtr> pointIndex_;
  std::map<std::string, FolderPtr> folderMap_;
  std::list<PointPtr> coilList_;
  std::list<PointPtr> discreteList_;
  std::list<PointPtr> holdingList_;
  std::list<PointPtr> inputList_;
  _MODBUS_LINK_DEV_CONFIG devCfg_;
  std::atomic<_MODBUS_DEVICE_STATUS> status_{MODBUS_DEV_UNREACHABLE};
  std::atomic<_MODBUS_DEVICE_STATUS> statusNext_{MODBUS_DEV_UNREACHABLE};
  std::mutex deviceMutex_;
  std::thread* thread_ = nullptr;
  std::atomic<bool> stop_{false};
  std::shared_ptr<DeviceStatus> deviceStatus_;  // accessed with std::atomic_load/store
  bool autoPolling_ = false;
  std::atomic<DeviceFresh> fresh_{DeviceFresh::kNone};

  // Guards the structure of the index, folder map and lists (held only inside one map
  // operation, never while calling out), the configuration record and the thread slot.
  mutable std::mutex mapMutex_;
  bool tornDown_ = false;  // under mapMutex_
};
