#include "model/modbus_device.h"

#include "model/device_status.h"
#include "model/modbus_const.h"
#include "model/modbus_folder.h"
#include "model/modbus_point.h"

#include <set>
#include <vector>

using zelko::oru_sdk::NodePath;

Device::Device(bool autoPolling) : autoPolling_(autoPolling) {}

Device::~Device() {
  TearDown();
}

void Device::Destroy(void* device) { delete static_cast<Device*>(device); }

void Device::TearDown() {
  std::thread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (tornDown_) return;
    tornDown_ = true;
    thread = thread_;
    thread_ = nullptr;
  }
  if (thread != nullptr) {
    stop_.store(true);
    {
      std::lock_guard<std::mutex> wait(m_waitMutex);
      m_condVar.notify_all();
    }
    if (thread->joinable()) {
      if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();  // a thread never joins itself
      } else {
        thread->join();
      }
    }
    delete thread;
  }
  stop_.store(true);
  std::atomic_store(&deviceStatus_, std::shared_ptr<DeviceStatus>());
  // Users walk the lists under the device mutex. The delete operation frees the points
  // and folders first; whatever is still here (added while the delete ran) is freed
  // with the device rather than leaked. A point may be in a list and in the index.
  std::set<Point*> points;
  std::vector<Folder*> folders;
  {
    std::lock_guard<std::mutex> device(deviceMutex_);
    std::lock_guard<std::mutex> lock(mapMutex_);
    for (auto* list : {&coilList_, &discreteList_, &holdingList_, &inputList_}) {
      points.insert(list->begin(), list->end());
      list->clear();
    }
    for (const auto& entry : pointIndex_) points.insert(entry.second);
    for (const auto& entry : folderMap_) folders.push_back(entry.second);
    folderMap_.clear();
    pointIndex_.clear();
  }
  for (Point* point : points) delete point;
  for (Folder* folder : folders) delete folder;
}

_MODBUS_LINK_DEV_CONFIG Device::GetDevCfgFromDevice() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return devCfg_;
}

void Device::SetDeviceCfg2Device(const _MODBUS_LINK_DEV_CONFIG& cfg) {
  std::lock_guard<std::mutex> lock(mapMutex_);
  devCfg_ = cfg;
}

std::map<std::string, Point*> Device::GetPointChildrenMapFromDevice() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return pointIndex_;
}

std::map<std::string, Folder*> Device::GetFolderChildrenMapFromDevice() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return folderMap_;
}

std::list<Point*>& Device::GetListFromDev(const std::string& pointType) {
  if (pointType == "COIL") return coilList_;
  if (pointType == "DISCRETE") return discreteList_;
  if (pointType == "HOLDING") return holdingList_;
  return inputList_;
}

namespace {

// The point index and the folder map share their insert, find and erase rules; the
// caller holds the device's map lock.
template <typename T>
int InsertChild(std::map<std::string, T*>& map, bool tornDown, const std::string& insertText,
                const NodePath& path, T* child, std::string& err) {
  if (tornDown) {
    err = insertText + path.to_string() + " " + MODBUS_ERRMSG_MGR_NOT_EXISTS;
    return -1;
  }
  if (!map.emplace(path.to_string(), child).second) {
    err = insertText + path.to_string() + " " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS;
    return -1;
  }
  return 0;
}

// The entry of `path`, or end() with `err` set.
template <typename T>
typename std::map<std::string, T*>::iterator FindChild(std::map<std::string, T*>& map,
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

int Device::InsertPoint2ChildrenMap(const NodePath& path, Point* point, std::string& err) {
  if (InvalidPath(point == nullptr ? NodePath() : path, err)) return -1;
  std::lock_guard<std::mutex> lock(mapMutex_);
  return InsertChild(pointIndex_, tornDown_, "Failed to insert point : ", path, point, err);
}

Point* Device::FindPoint2ChildrenMap(const NodePath& path, std::string& err) {
  if (InvalidPath(path, err)) return nullptr;
  std::lock_guard<std::mutex> lock(mapMutex_);
  const auto it = FindChild(pointIndex_, path, err);
  return it == pointIndex_.end() ? nullptr : it->second;
}

int Device::ErasePoint2ChildrenMap(const NodePath& path, std::string& err) {
  if (InvalidPath(path, err)) return -1;
  std::lock_guard<std::mutex> lock(mapMutex_);
  const auto it = FindChild(pointIndex_, path, err);
  if (it == pointIndex_.end()) return -1;
  pointIndex_.erase(it);
  return 0;
}

int Device::InsertFolder2ChildrenMap(const NodePath& path, Folder* folder, std::string& err) {
  if (InvalidPath(folder == nullptr ? NodePath() : path, err)) return -1;
  std::lock_guard<std::mutex> lock(mapMutex_);
  return InsertChild(folderMap_, tornDown_, "Failed to insert folder ", path, folder, err);
}

Folder* Device::FindFolder2ChildrenMap(const NodePath& path, std::string& err) {
  if (InvalidPath(path, err)) return nullptr;
  std::lock_guard<std::mutex> lock(mapMutex_);
  const auto it = FindChild(folderMap_, path, err);
  return it == folderMap_.end() ? nullptr : it->second;
}

int Device::DeleteFolder2ChildrenMap(const NodePath& path, std::string& err) {
  if (InvalidPath(path, err)) return -1;
  Folder* folder = nullptr;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    const auto it = FindChild(folderMap_, path, err);
    if (it == folderMap_.end()) return -1;
    folder = it->second;
    folderMap_.erase(it);
  }
  delete folder;
  return 0;
}

namespace {

// Register order: ascending offset and, at one offset, descending size (unsigned).
bool GoesBefore(const _MODBUS_LINK_POINT_CONFIG& n, const _MODBUS_LINK_POINT_CONFIG& e) {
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

int Device::InsertPoint2List(std::list<Point*>& list, Point* point, std::string& err) {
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
  if (pointIndex_.count(path) != 0) {
    err = "Failed to insert point : " + path + " " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS;
    return -1;
  }
  err.clear();
  const _MODBUS_LINK_POINT_CONFIG cfg = point->GetPointCfgFromPoint();
  if (list.empty()) {
    list.push_back(point);
  } else if (GoesBefore(cfg, list.front()->GetPointCfgFromPoint())) {
    list.push_front(point);
  } else if (GoesAfter(cfg, list.back()->GetPointCfgFromPoint())) {
    list.push_back(point);
  } else {
    auto it = list.begin();
    while (it != list.end() && !GoesBefore(cfg, (*it)->GetPointCfgFromPoint())) ++it;
    list.insert(it, point);
  }
  return 0;
}

int Device::DeletePoint2List(std::list<Point*>& list, Point* point, std::string& err) {
  if (point == nullptr) {
    err = MODBUS_ERRMSG_PARAMETER_INVALID;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto it = list.begin();
    while (it != list.end() && *it != point) ++it;
    if (it == list.end()) {
      err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
      return -1;
    }
    list.erase(it);
  }
  delete point;
  return 0;
}

int Device::ClearPointList(std::string& /*err*/) {
  std::list<Point*> points;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    for (auto* list : {&coilList_, &discreteList_, &holdingList_, &inputList_}) {
      points.splice(points.end(), *list);
    }
  }
  for (Point* point : points) delete point;
  return 0;
}

void Device::CreateDeviceThread(DeviceThreadFunc func) {
  std::lock_guard<std::mutex> lock(mapMutex_);
  if (tornDown_) return;
  std::thread* replaced = thread_;
  thread_ = new std::thread(func, this, replaced);
}

void Device::LockDeviceMutex() { deviceMutex_.lock(); }
void Device::UnLockDeviceMutex() { deviceMutex_.unlock(); }

void Device::set_device_status(std::shared_ptr<DeviceStatus> status) {
  std::atomic_store(&deviceStatus_, std::move(status));
}

void Device::set_device_status_error(std::error_code code, std::string message) {
  const std::shared_ptr<DeviceStatus> status = std::atomic_load(&deviceStatus_);
  if (status) status->set_value_error(nodePath_.get_name(), code, message);
}

void Device::reset_device_status_error() {
  const std::shared_ptr<DeviceStatus> status = std::atomic_load(&deviceStatus_);
  if (status) status->reset_value_error(nodePath_.get_name());
}
