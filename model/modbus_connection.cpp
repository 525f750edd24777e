#include "model/modbus_connection.h"

#include "model/device_status.h"

using zelko::oru_sdk::NodePath;

Connection::Connection(int connectType, const _MODBUS_LINK_IP& ip)
    : ip_(ip), connectType_(connectType) {}

Connection::Connection(int connectType, const _MODBUS_LINK_SERIAL& serial)
    : serial_(serial), connectType_(connectType) {}

Connection::~Connection() {
  TearDown();
}

void Connection::Destroy(void* connection) { delete static_cast<Connection*>(connection); }

namespace {

void JoinUnlessSelf(std::thread* thread) {
  if (thread == nullptr || !thread->joinable()) return;
  if (thread->get_id() == std::this_thread::get_id()) {
    thread->detach();  // a thread never joins itself
  } else {
    thread->join();
  }
}

}  // namespace

void Connection::TearDown() {
  std::thread* current = nullptr;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (tornDown_) return;
    tornDown_ = true;
    current = connectThread_;
  }
  // The connect thread first: it may still join the thread in the previous slot.
  if (current != nullptr && current->joinable()) {
    status_.store(MODBUS_CONN_DISCONNECTED);
    {
      std::lock_guard<std::mutex> wait(m_waitMutex);
      m_condVar.notify_all();
    }
    JoinUnlessSelf(current);
  }
  std::thread* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    connectThread_ = nullptr;
    previous = previousThread_;
    previousThread_ = nullptr;
  }
  delete current;
  if (previous != nullptr) {
    JoinUnlessSelf(previous);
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
  // The delete operation destroys the devices first; one added since is destroyed here
  // rather than lost with its thread still running.
  std::map<std::string, Device*> remaining;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    remaining.swap(deviceMap_);
  }
  for (const auto& entry : remaining) RetireDevice(entry.second);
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

std::map<std::string, Device*> Connection::GetChildrenMapFromConnection() const {
  modbus_model_internal::PinBatch batch(lifetime_, &Connection::Destroy, const_cast<Connection*>(this));
  std::lock_guard<std::mutex> lock(mapMutex_);
  for (const auto& entry : deviceMap_) {
    batch.Add(entry.second->lifetime_, &Device::Destroy, entry.second);
  }
  return deviceMap_;
}

int Connection::InsertDevice2ChildrenMap(const NodePath& path, Device* device, std::string& err) {
  if (path.empty() || device == nullptr) return -1;
  modbus_model_internal::PinBatch batch(lifetime_, &Connection::Destroy, const_cast<Connection*>(this));
  std::lock_guard<std::mutex> lock(mapMutex_);
  if (tornDown_) {
    // The connection was deleted meanwhile; the caller keeps (and frees) the device.
    err = "Failed to insert device : " + path.to_string() + " " + MODBUS_ERRMSG_MGR_NOT_EXISTS;
    return -1;
  }
  if (!deviceMap_.emplace(path.to_string(), device).second) {
    err = "Failed to insert device : " + path.to_string() + " " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS;
    return -1;
  }
  // The inserting thread goes on using its new device like a looked-up one.
  device->lifetime_.SetManaged();
  batch.Add(device->lifetime_, &Device::Destroy, device);
  return 0;
}

Device* Connection::FindDevice2ChildrenMap(const NodePath& path, std::string& err) {
  bool mapEmpty = false;
  Device* device = FindAndPinDevice(path, mapEmpty);
  if (device == nullptr && !mapEmpty && !path.empty()) err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
  return device;
}

Device* Connection::FindAndPinDevice(const NodePath& path, bool& mapEmpty) {
  modbus_model_internal::PinBatch batch(lifetime_, &Connection::Destroy, const_cast<Connection*>(this));
  std::lock_guard<std::mutex> lock(mapMutex_);
  mapEmpty = deviceMap_.empty();
  if (path.empty() || mapEmpty) return nullptr;
  const auto it = deviceMap_.find(path.to_string());
  if (it == deviceMap_.end()) return nullptr;
  batch.Add(it->second->lifetime_, &Device::Destroy, it->second);
  return it->second;
}

void Connection::RetireDevice(Device* device) {
  device->TearDown();
  modbus_model_internal::RetireObject(device->lifetime_, &Device::Destroy, device);
}

int Connection::DeleteDevice2ChildrenMap(const NodePath& path, std::string& err) {
  Device* device = nullptr;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (path.empty() || deviceMap_.empty()) return -1;
    const auto it = deviceMap_.find(path.to_string());
    if (it == deviceMap_.end()) {
      err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
      return -1;
    }
    device = it->second;
    deviceMap_.erase(it);
  }
  RetireDevice(device);
  return 0;
}

int Connection::ClearDeviceChildrenMap(std::string& err) {
  std::map<std::string, Device*> devices;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (deviceMap_.empty()) {
      err = "device children map is empty";
      return -1;
    }
    devices.swap(deviceMap_);
  }
  for (const auto& entry : devices) {
    Device* device = entry.second;
    // A running thread of the device walks its lists under the device mutex. The index
    // would otherwise keep the freed points, and the folders would be lost with the
    // device, which frees only its map nodes.
    std::map<std::string, Folder*> folders;
    device->LockDeviceMutex();
    device->ClearPointList(err);
    {
      std::lock_guard<std::mutex> lock(device->mapMutex_);
      device->pointIndex_.clear();
      folders.swap(device->folderMap_);
    }
    device->UnLockDeviceMutex();
    for (const auto& folder : folders) delete folder.second;
    RetireDevice(device);
  }
  return 0;
}

void Connection::CreateConnectStatusThread(ConnectThreadFunc func) {
  std::lock_guard<std::mutex> lock(mapMutex_);
  if (tornDown_) return;
  connectThread_ = new std::thread(func, this);
}

void Connection::LockConnectionMutex() { connectionMutex_.lock(); }
void Connection::UnLockConnectionMutex() { connectionMutex_.unlock(); }
void Connection::LockPollingMutex() { pollingMutex_.lock(); }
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

namespace modbus_model_internal {

void PinConnection(PinBatch& batch, Connection* connection) {
  batch.Add(connection->lifetime_, &Connection::Destroy, connection);
}

void SetConnectionManaged(Connection* connection) { connection->lifetime_.SetManaged(); }

void RetireConnection(Connection* connection) {
  connection->TearDown();
  RetireObject(connection->lifetime_, &Connection::Destroy, connection);
}

}  // namespace modbus_model_internal
