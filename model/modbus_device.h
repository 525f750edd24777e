#pragma once
// Device: one slave on a connection, with its point lists, point index and folder map.

#include <atomic>
#include <condition_variable>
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
#include "model/model_lifetime.h"
#include "model/modbus_folder.h"
#include "model/modbus_point.h"
#include "model/modbus_type.h"

class DeviceStatus;
class Device;

// Body of a device or poll thread: the device and the thread it replaces (may be null),
// which the new thread joins and deletes.
typedef void (*DeviceThreadFunc)(Device* device, std::thread* replaced);

class Device {
 public:
  // Wakes the device's thread (poll-interval wait, stop, destruction).
  std::condition_variable m_condVar;
  // The condition variable's mutex; held by the poll thread except while it waits.
  std::mutex m_waitMutex;

  explicit Device(bool autoPolling = false);
  // Tears the device down (see Connection::DeleteDevice2ChildrenMap) and frees it. Only
  // for a device that was never inserted into a connection; an inserted one is
  // destroyed by its connection.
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
  // model/kept_config_map.h). Replace takes ownership of `map` and frees the previous
  // map once no reader holds it; Copy gives a snapshot that stays valid while held.
  void ReplaceConfigMap2Device(KeptConfigMap::Map* map) { configMap_.Replace(map); }
  std::shared_ptr<const KeptConfigMap::Map> CopyConfigMapFromDevice() const {
    return configMap_.Snapshot();
  }
  // Older forms. Set is Replace (it takes ownership and frees the previous map itself:
  // never delete the old map after it). Get is valid only until the next replace; use
  // the Copy form wherever another thread may replace the map.
  KeptConfigMap::Map* GetConfigMapPtrFromDevice() const { return configMap_.Get(); }
  void SetConfigMapPtr2Device(KeptConfigMap::Map* map) { configMap_.Replace(map); }

  bool GetAutoPollingFromDevice() const { return autoPolling_; }
  // Set once the device is being destroyed; its threads test it when they start.
  bool GetStopFlagFromDevice() const { return stop_.load(); }

  // Copies; their pointers are safe to use while the device mutex is held.
  std::map<std::string, Point*> GetPointChildrenMapFromDevice() const;
  std::map<std::string, Folder*> GetFolderChildrenMapFromDevice() const;

  // The list for "COIL", "DISCRETE" or "HOLDING"; the input list for any other text.
  // Iterate and change it only with the device mutex held.
  std::list<Point*>& GetListFromDev(const std::string& pointType);

  // Point index (every point below the device; owns nothing). Errors replace `err`.
  int InsertPoint2ChildrenMap(const zelko::oru_sdk::NodePath& path, Point* point, std::string& err);
  Point* FindPoint2ChildrenMap(const zelko::oru_sdk::NodePath& path, std::string& err);
  int ErasePoint2ChildrenMap(const zelko::oru_sdk::NodePath& path, std::string& err);

  // Folder map (every folder below the device; owns them).
  int InsertFolder2ChildrenMap(const zelko::oru_sdk::NodePath& path, Folder* folder, std::string& err);
  Folder* FindFolder2ChildrenMap(const zelko::oru_sdk::NodePath& path, std::string& err);
  int DeleteFolder2ChildrenMap(const zelko::oru_sdk::NodePath& path, std::string& err);

  // Point lists, kept in ascending offset and, at one offset, descending size.
  int InsertPoint2List(std::list<Point*>& list, Point* point, std::string& err);
  int DeletePoint2List(std::list<Point*>& list, Point* point, std::string& err);
  // Destroys the points of the four lists and empties them; the index is left alone.
  // Call with the device mutex held.
  int ClearPointList(std::string& err);

  // Starts `func` with this device and the current thread (which it replaces) and
  // stores the new thread as the current one. Does nothing once the device is being
  // destroyed. Call with the device mutex held.
  void CreateDeviceThread(DeviceThreadFunc func);

  void LockDeviceMutex();
  void UnLockDeviceMutex();

  // Health status (shared with the connection); the bridges do nothing without one.
  void set_device_status(std::shared_ptr<DeviceStatus> status);
  void set_device_status_error(std::error_code code, std::string message);
  void reset_device_status_error();

 private:
  friend class Connection;
  static void Destroy(void* device);
  // Stops and joins the thread, releases the health status and empties the lists and
  // maps; runs once, when the device is removed (or deleted directly).
  void TearDown();

  zelko::oru_sdk::NodePath nodePath_;
  KeptConfigMap configMap_;
  std::map<std::string, Point*> pointIndex_;
  std::map<std::string, Folder*> folderMap_;
  std::list<Point*> coilList_;
  std::list<Point*> discreteList_;
  std::list<Point*> holdingList_;
  std::list<Point*> inputList_;
  _MODBUS_LINK_DEV_CONFIG devCfg_;
  std::atomic<_MODBUS_DEVICE_STATUS> status_{MODBUS_DEV_UNREACHABLE};
  std::atomic<_MODBUS_DEVICE_STATUS> statusNext_{MODBUS_DEV_UNREACHABLE};
  std::mutex deviceMutex_;
  std::thread* thread_ = nullptr;
  std::atomic<bool> stop_{false};
  std::shared_ptr<DeviceStatus> deviceStatus_;  // accessed with std::atomic_load/store
  bool autoPolling_ = false;

  // Guards the structure of the index, folder map and lists (held only inside one map
  // operation, never while calling out), the configuration record and the thread slot.
  mutable std::mutex mapMutex_;
  bool tornDown_ = false;  // under mapMutex_
  modbus_model_internal::Lifetime lifetime_;
};
