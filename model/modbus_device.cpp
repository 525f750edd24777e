#include "model/modbus_device.h"

#include "model/device_status.h"
#include "model/modbus_const.h"
#include "model/modbus_folder.h"
#include "model/modbus_point.h"

#include "model/model_thread.h"

using zelko::oru_sdk::NodePath;

Device::Device(bool autoPolling) : autoPolling_(autoPolling) {}

// Whoever removes a device tears it down before dropping its reference, so here the
// teardown has mostly run already and does nothing.
Device::~Device() { TearDown(); }

bool Device::IsTornDown() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return tornDown_;
}

void Device::TearDown() {
  std::thread* thread = nullptr;
  {
    // Setting the flag and taking the thread under one lock lets a single caller do the teardown
    // and keeps CreateDeviceThread from starting another thread. A second caller returns at once,
    // perhaps before the first has finished.
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (tornDown_) return;
    tornDown_ = true;
    thread = thread_;
    thread_ = nullptr;
  }
  stop_.store(true);
  if (thread != nullptr) {
    {
      // Notifying with the wait mutex held, after stop_ is set, means a thread that checks stop_
      // under this mutex before it waits cannot miss the wake-up.
      std::lock_guard<std::mutex> wait(m_waitMutex);
      m_condVar.notify_all();
    }
    // No lock is held while joining: the thread may need the map mutex, for instance to read the
    // configuration, and would never end.
    modbus_model_internal::JoinUnlessSelf(thread, nodePath_.to_string());
    delete thread;
  }
  std::atomic_store(&deviceStatus_, std::shared_ptr<DeviceStatus>());
  // Users walk the lists under the device mutex. The delete operation removes the points
  // and folders first; whatever is still here (added while the delete ran) goes with the
  // device, marked torn down for whoever still holds it. A point may be in a list and in
  // the index. The references are dropped outside the locks.
  std::map<std::string, PointPtr> index;
  std::map<std::string, FolderPtr> folders;
  std::list<PointPtr> points;
  {
    // The device mutex comes before the map mutex; code that takes both in the opposite order
    // could deadlock with this.
    std::lock_guard<std::mutex> device(deviceMutex_);
    std::lock_guard<std::mutex> lock(mapMutex_);
    for (auto* list : {&coilList_, &discreteList_, &holdingList_, &inputList_}) points.splice(points.end(), *list);
    index.swap(pointIndex_);
    folders.swap(folderMap_);
  }
  for (const auto& point : points) point->SetTornDown();
  for (const auto& entry : index) entry.second->SetTornDown();
  for (const auto& entry : folders) entry.second->SetTornDown();
}

_MODBUS_LINK_DEV_CONFIG Device::GetDevCfgFromDevice() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return devCfg_;
}

void Device::SetDeviceCfg2Device(const _MODBUS_LINK_DEV_CONFIG& cfg) {
  std::lock_guard<std::mutex> lock(mapMutex_);
  devCfg_ = cfg;
}

// The copy shares ownership of its points, so the caller can walk it without a lock; later inserts
// and erases do not show in it.
std::map<std::string, PointPtr> Device::GetPointChildrenMapFromDevice() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return pointIndex_;
}

std::map<std::string, FolderPtr> Device::GetFolderChildrenMapFromDevice() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return folderMap_;
}

// The match is exact, and any other text selects the input list. The reference is handed out
// without a lock.
std::list<PointPtr>& Device::GetListFromDev(const std::string& pointType) {
  if (pointType == "COIL") return coilList_;
  if (pointType == "DISCRETE") return discreteList_;
  if (pointType == "HOLDING") return holdingList_;
  return inputList_;
}

namespace {

// The point index and the folder map share their insert, find and erase rules; the
// caller holds the device's map lock.
template <typename T>
int InsertChild(std::map<std::string, std::shared_ptr<T>>& map, bool tornDown, const std::string& insertText,
                const NodePath& path, std::shared_ptr<T> child, std::string& err) {
  // A child added after the teardown would be left behind, since TearDown empties the map just
  // once.
  if (tornDown) {
    err = insertText + path.to_string() + " " + MODBUS_ERRMSG_MGR_NOT_EXISTS;
    return -1;
  }
  // emplace never overwrites, so on a duplicate path the existing child stays.
  if (!map.emplace(path.to_string(), std::move(child)).second) {
    err = insertText + path.to_string() + " " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS;
    return -1;
  }
  return 0;
}

// The entry of `path`, or end() with `err` set.
template <typename T>
typename std::map<std::string, std::shared_ptr<T>>::iterator FindChild(std::map<std::string, std::shared_ptr<T>>& map,
                                                                       const NodePath& path, std::string& err) {
  const auto it = map.find(path.to_string());
  if (it == map.end()) err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
  return it;
}

bool InvalidPath(const NodePath& path, std::string& err) {
  if (!path.empty()) return false;
  err = MODBUS_ERRMSG_PARAMETER_INVALID;
  return true;
}

}  // namespace

int Device::InsertPoint2ChildrenMap(const NodePath& path, PointPtr point, std::string& err) {
  // A null point is treated as an empty path, so both give the same parameter error.
  if (InvalidPath(point == nullptr ? NodePath() : path, err)) return -1;
  std::lock_guard<std::mutex> lock(mapMutex_);
  return InsertChild(pointIndex_, tornDown_, "Failed to insert point : ", path, std::move(point), err);
}

PointPtr Device::FindPoint2ChildrenMap(const NodePath& path, std::string& err) {
  if (InvalidPath(path, err)) return nullptr;
  std::lock_guard<std::mutex> lock(mapMutex_);
  const auto it = FindChild(pointIndex_, path, err);
  return it == pointIndex_.end() ? nullptr : it->second;
}

// Touches only the index; the point's place in a register list is removed by DeletePoint2List.
int Device::ErasePoint2ChildrenMap(const NodePath& path, std::string& err) {
  if (InvalidPath(path, err)) return -1;
  std::lock_guard<std::mutex> lock(mapMutex_);
  const auto it = FindChild(pointIndex_, path, err);
  if (it == pointIndex_.end()) return -1;
  it->second->SetTornDown();
  pointIndex_.erase(it);
  return 0;
}

int Device::InsertFolder2ChildrenMap(const NodePath& path, FolderPtr folder, std::string& err) {
  if (InvalidPath(folder == nullptr ? NodePath() : path, err)) return -1;
  std::lock_guard<std::mutex> lock(mapMutex_);
  return InsertChild(folderMap_, tornDown_, "Failed to insert folder ", path, std::move(folder), err);
}

FolderPtr Device::FindFolder2ChildrenMap(const NodePath& path, std::string& err) {
  if (InvalidPath(path, err)) return nullptr;
  std::lock_guard<std::mutex> lock(mapMutex_);
  const auto it = FindChild(folderMap_, path, err);
  return it == folderMap_.end() ? nullptr : it->second;
}

int Device::DeleteFolder2ChildrenMap(const NodePath& path, std::string& err) {
  if (InvalidPath(path, err)) return -1;
  FolderPtr folder;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    const auto it = FindChild(folderMap_, path, err);
    if (it == folderMap_.end()) return -1;
    // Moved out so that the folder is marked, and perhaps freed, after the map lock is released.
    folder = std::move(it->second);
    folderMap_.erase(it);
  }
  folder->SetTornDown();
  return 0;
}

namespace {

// Register order: ascending offset and, at one offset, descending size (unsigned).
bool GoesBefore(const _MODBUS_LINK_POINT_CONFIG& n, const _MODBUS_LINK_POINT_CONFIG& e) {
  // At offset 10, size 4 goes before size 2. Equal offset and size also give true, so a new point
  // lands in front of its equal.
  const auto nSize = static_cast<uint32_t>(n.size);
  const auto eSize = static_cast<uint32_t>(e.size);
  return n.offset < e.offset || (n.offset == e.offset && nSize >= eSize);
}

bool GoesAfter(const _MODBUS_LINK_POINT_CONFIG& n, const _MODBUS_LINK_POINT_CONFIG& l) {
  const auto nSize = static_cast<uint32_t>(n.size);
  const auto lSize = static_cast<uint32_t>(l.size);
  return n.offset > l.offset || (n.offset == l.offset && nSize <= lSize);
}

}  // namespace

int Device::InsertPoint2List(std::list<PointPtr>& list, PointPtr point, std::string& err) {
  if (point == nullptr) {
    err = MODBUS_ERRMSG_PARAMETER_INVALID;
    return -1;
  }
  const std::string path = NodePath::cleanup_path(point->GetNodePathFromPoint()->to_string());
  std::lock_guard<std::mutex> lock(mapMutex_);
  if (tornDown_) {
    err = "Failed to insert point : " + path + " " + MODBUS_ERRMSG_MGR_NOT_EXISTS;
    return -1;
  }
  // The index must not hold the path yet, so a point goes into its list first and into the index
  // second; the other order fails here.
  if (pointIndex_.count(path) != 0) {
    err = "Failed to insert point : " + path + " " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS;
    return -1;
  }
  err.clear();
  // Order is settled at insertion; a later change of offset or size does not move the point.
  const _MODBUS_LINK_POINT_CONFIG cfg = point->GetPointCfgFromPoint();
  if (list.empty()) {
    list.push_back(point);
  } else if (GoesBefore(cfg, list.front()->GetPointCfgFromPoint())) {
    list.push_front(point);
  } else if (GoesAfter(cfg, list.back()->GetPointCfgFromPoint())) {
    list.push_back(point);
  } else {
    // Example as offset/size: inserting 10/2 into 0/2, 10/4, 10/1, 20/1 passes the first two and
    // stops at 10/1, giving 0/2, 10/4, 10/2, 10/1, 20/1. As the new point does not belong after
    // the last one, the walk stops there at the latest.
    auto it = list.begin();
    while (it != list.end() && !GoesBefore(cfg, (*it)->GetPointCfgFromPoint())) ++it;
    list.insert(it, point);
  }
  return 0;
}

int Device::DeletePoint2List(std::list<PointPtr>& list, const PointPtr& point, std::string& err) {
  if (point == nullptr) {
    err = MODBUS_ERRMSG_PARAMETER_INVALID;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    // Compares the pointers, not the paths: another object with the same path does not match.
    auto it = list.begin();
    while (it != list.end() && *it != point) ++it;
    if (it == list.end()) {
      err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
      return -1;
    }
    list.erase(it);
  }
  // `point` is still used after the erase, so callers pass a pointer of their own, not a reference
  // to the list's element.
  point->SetTornDown();
  return 0;
}

int Device::ClearPointList(std::string& /*err*/) {
  std::list<PointPtr> points;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    // Splicing moves the nodes without copying and leaves the four lists empty. The path index
    // keeps its entries.
    for (auto* list : {&coilList_, &discreteList_, &holdingList_, &inputList_}) {
      points.splice(points.end(), *list);
    }
  }
  for (const PointPtr& point : points) point->SetTornDown();
  return 0;
}

bool Device::CreateDeviceThread(DeviceThreadFunc func) {
  std::lock_guard<std::mutex> lock(mapMutex_);
  if (tornDown_) return true;
  std::thread* thread = modbus_model_internal::StartThread(nodePath_.to_string(), func, this, thread_);
  if (!thread) return false;
  thread_ = thread;
  return true;
}

void Device::LockDeviceMutex() { deviceMutex_.lock(); }
void Device::UnLockDeviceMutex() { deviceMutex_.unlock(); }

void Device::set_device_status(std::shared_ptr<DeviceStatus> status) {
  std::atomic_store(&deviceStatus_, std::move(status));
}

void Device::set_device_status_error(std::error_code code, std::string message) {
  // The local copy keeps the status object alive during the call even if TearDown clears the
  // member meanwhile. Without a status the error is dropped.
  const std::shared_ptr<DeviceStatus> status = std::atomic_load(&deviceStatus_);
  if (status) status->set_value_error(nodePath_.get_name(), code, message);
}

void Device::reset_device_status_error() {
  const std::shared_ptr<DeviceStatus> status = std::atomic_load(&deviceStatus_);
  if (status) status->reset_value_error(nodePath_.get_name());
}
