#include "model/modbus_connection.h"

#include "model/device_status.h"
#include "model/model_thread.h"

using zelko::oru_sdk::NodePath;

Connection::Connection(int connectType, const _MODBUS_LINK_IP& ip)
    : ip_(ip), connectType_(connectType) {}

Connection::Connection(int connectType, const _MODBUS_LINK_SERIAL& serial)
    : serial_(serial), connectType_(connectType) {}

// Whoever removes a connection tears it down before dropping its reference, so here the
// teardown has mostly run already and does nothing.
Connection::~Connection() { TearDown(); }

bool Connection::IsTornDown() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return tornDown_;
}

void Connection::TearDown() {
  std::thread* current = nullptr;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (tornDown_) return;
    tornDown_ = true;
    current = connectThread_;
  }
  const std::string path = nodePath_.to_string();
  // The connect thread first: it may still join the thread in the previous slot.
  if (current != nullptr && current->joinable()) {
    status_.store(MODBUS_CONN_DISCONNECTED);
    {
      std::lock_guard<std::mutex> wait(m_waitMutex);
      m_condVar.notify_all();
    }
    modbus_model_internal::JoinUnlessSelf(current, path);
  }
  std::thread* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    connectThread_ = nullptr;
    previous = previousThread_;
    previousThread_ = nullptr;
  }
  // A start that ran during the join may have moved the current thread to the previous
  // slot (no new thread starts once torn down): it is the same thread object, joined and
  // freed once.
  if (previous == current) previous = nullptr;
  delete current;
  if (previous != nullptr) {
    modbus_model_internal::JoinUnlessSelf(previous, path);
    delete previous;
  }
  {
    // A write that still holds this connection uses the context under the polling mutex.
    std::lock_guard<modbus_line::FifoMutex> polling(pollingMutex_);
    modbus_t* ctx = modbusCtx_.exchange(nullptr);
    if (ctx != nullptr) {
      modbus_close(ctx);
      modbus_free(ctx);
    }
  }
  std::atomic_store(&deviceStatus_, std::shared_ptr<DeviceStatus>());
  // The delete operation removes the devices first; one added since is torn down here
  // rather than left with its thread running.
  std::map<std::string, DevicePtr> remaining;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    remaining.swap(deviceMap_);
  }
  for (const auto& entry : remaining) entry.second->TearDown();
}

_MODBUS_LINK_CONN_CONFIG Connection::GetConnCfgFromConnection() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return connCfg_;
}

void Connection::SetConnCfg2Connection(const _MODBUS_LINK_CONN_CONFIG& cfg) {
  std::lock_guard<std::mutex> lock(mapMutex_);
  connCfg_ = cfg;
}

std::thread* Connection::GetThreadPtr4ConnectStatus() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return connectThread_;
}

void Connection::SetThreadPtr4ConnectStatus(std::thread* thread) {
  std::lock_guard<std::mutex> lock(mapMutex_);
  connectThread_ = thread;
}

std::thread* Connection::GetThreadPtr4DeletePreviousThread() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return previousThread_;
}

void Connection::SetThreadPtr4DeletePreviousThread(std::thread* thread) {
  std::lock_guard<std::mutex> lock(mapMutex_);
  previousThread_ = thread;
}

std::map<std::string, DevicePtr> Connection::GetChildrenMapFromConnection() const {
  std::lock_guard<std::mutex> lock(mapMutex_);
  return deviceMap_;
}

int Connection::InsertDevice2ChildrenMap(const NodePath& path, DevicePtr device, std::string& err) {
  if (path.empty() || device == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mapMutex_);
  if (tornDown_) {
    // The connection was deleted meanwhile.
    err = "Failed to insert device : " + path.to_string() + " " + MODBUS_ERRMSG_MGR_NOT_EXISTS;
    return -1;
  }
  if (!deviceMap_.emplace(path.to_string(), std::move(device)).second) {
    err = "Failed to insert device : " + path.to_string() + " " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS;
    return -1;
  }
  return 0;
}

DevicePtr Connection::FindDevice2ChildrenMap(const NodePath& path, std::string& err) {
  bool mapEmpty = false;
  DevicePtr device = FindDevice(path, mapEmpty);
  if (device == nullptr && !mapEmpty && !path.empty()) err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
  return device;
}

DevicePtr Connection::FindDevice(const NodePath& path, bool& mapEmpty) {
  std::lock_guard<std::mutex> lock(mapMutex_);
  mapEmpty = deviceMap_.empty();
  if (path.empty() || mapEmpty) return nullptr;
  const auto it = deviceMap_.find(path.to_string());
  if (it == deviceMap_.end()) return nullptr;
  return it->second;
}

int Connection::DeleteDevice2ChildrenMap(const NodePath& path, std::string& err, const Device* expected) {
  DevicePtr device;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (path.empty() || deviceMap_.empty()) return -1;
    const auto it = deviceMap_.find(path.to_string());
    if (it == deviceMap_.end() || (expected && it->second.get() != expected)) {
      err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
      return -1;
    }
    device = std::move(it->second);
    deviceMap_.erase(it);
  }
  // Joins the device's thread while this reference keeps the device: the thread's own
  // lookups can never hold the last one.
  device->TearDown();
  return 0;
}

int Connection::ClearDeviceChildrenMap(std::string& err) {
  std::map<std::string, DevicePtr> devices;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (deviceMap_.empty()) {
      err = "device children map is empty";
      return -1;
    }
    devices.swap(deviceMap_);
  }
  for (const auto& entry : devices) entry.second->TearDown();
  return 0;
}

bool Connection::CreateConnectStatusThread(ConnectThreadFunc func) {
  std::lock_guard<std::mutex> lock(mapMutex_);
  if (tornDown_) return true;
  std::thread* thread = modbus_model_internal::StartThread(nodePath_.to_string(), func, this);
  if (!thread) return false;
  connectThread_ = thread;
  return true;
}

void Connection::LockConnectionMutex() { connectionMutex_.lock(); }
void Connection::UnLockConnectionMutex() { connectionMutex_.unlock(); }
void Connection::LockPollingMutex() { pollingMutex_.lock(); }
bool Connection::TryLockPollingMutexUntil(std::chrono::steady_clock::time_point deadline) {
  return pollingMutex_.try_lock_until(deadline);
}
void Connection::UnLockPollingMutex() { pollingMutex_.unlock(); }

void Connection::set_device_status(std::shared_ptr<DeviceStatus> status) {
  std::atomic_store(&deviceStatus_, std::move(status));
}

std::shared_ptr<DeviceStatus> Connection::get_device_status() const {
  return std::atomic_load(&deviceStatus_);
}

void Connection::set_device_status_error(std::error_code code, std::string message) {
  const std::shared_ptr<DeviceStatus> status = std::atomic_load(&deviceStatus_);
  if (status) status->set_connection_error(code, message);
}

void Connection::reset_device_status_error() {
  const std::shared_ptr<DeviceStatus> status = std::atomic_load(&deviceStatus_);
  if (status) status->reset_connection_error();
}
