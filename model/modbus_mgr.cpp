#include "model/modbus_mgr.h"

#include "model/model_lifetime.h"
#include "model/modbus_const.h"

using zelko::oru_sdk::NodePath;

// The registry and every child map keep their structure under an internal lock held
// only inside one call, so a lookup never walks a map that another thread changes.
// Connections and devices that are removed are torn down at once and freed later:
// each lookup pins what it returns for the calling thread's next lookups (see
// model/model_lifetime.h), so a pointer that raced a delete still refers to a valid,
// emptied object. Points and folders are removed under their device's mutex only, so
// their pointers are used with that mutex held.
std::map<std::string, Connection*>* g_mapConnection = new std::map<std::string, Connection*>();
std::mutex g_mutex;
zelko::oru_sdk::Link* g_link_ptr = nullptr;

namespace {

// Never destroyed: threads may still look connections up while the process exits.
std::mutex& RegistryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// The first and second segments of a path ("" when missing).
void SplitFirstSegments(const std::string& text, std::string& first, std::string& second) {
  std::size_t pos = text.find_first_not_of('/');
  first.clear();
  second.clear();
  if (pos == std::string::npos) return;
  std::size_t end = text.find('/', pos);
  first = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (end == std::string::npos) return;
  pos = text.find_first_not_of('/', end);
  if (pos == std::string::npos) return;
  end = text.find('/', pos);
  second = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

}  // namespace

NodePath MakeConnectionPath(const NodePath& path, std::string& err) {
  std::string first, second;
  SplitFirstSegments(path.to_string(), first, second);
  if (first.empty()) {
    err = "Path is empty";
    return NodePath();
  }
  return NodePath("/" + first);
}

NodePath MakeDevicePath(const NodePath& path, std::string& err) {
  std::string first, second;
  SplitFirstSegments(path.to_string(), first, second);
  if (first.empty() || second.empty()) {
    err = "Path is empty";
    return NodePath();
  }
  return NodePath("/" + first + "/" + second);
}

Connection* FindConnectionFromPath(const NodePath& path, std::string& err) {
  const NodePath connectionPath = MakeConnectionPath(path, err);
  if (connectionPath.empty()) {
    err += "Failed to find connection";
    return nullptr;
  }
  modbus_model_internal::PinBatch batch;
  std::lock_guard<std::mutex> lock(RegistryLock());
  const auto it = g_mapConnection->find(connectionPath.to_string());
  if (it == g_mapConnection->end()) {
    // "map::at" is the text of the standard map's out-of-range error.
    err = MODBUS_ERRMSG_MAP_FAILED_TO_GET + "map::at" + path.to_string();
    return nullptr;
  }
  modbus_model_internal::PinConnection(batch, it->second);
  return it->second;
}

Device* FindDeviceFromPath(const NodePath& path, std::string& err) {
  Connection* connection = FindConnectionFromPath(path, err);
  const NodePath devicePath = MakeDevicePath(path, err);
  if (devicePath.empty() || connection == nullptr) {
    err += MODBUS_ERRMSG_MGR_NOT_EXISTS;
    return nullptr;
  }
  bool mapEmpty = false;
  Device* device = connection->FindAndPinDevice(devicePath, mapEmpty);
  if (device == nullptr) {
    if (mapEmpty) {
      err += MODBUS_ERRMSG_MGR_NOT_EXISTS;
    } else {
      err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
    }
  }
  return device;
}

int InsertConnection2GlobalMap(Connection* connection, std::string& err) {
  if (connection == nullptr) {
    err = MODBUS_ERRMSG_PARAMETER_INVALID;
    return -1;
  }
  const std::string key = connection->GetNodePathFromConnection()->to_string();
  modbus_model_internal::PinBatch batch;
  std::lock_guard<std::mutex> lock(RegistryLock());
  if (!g_mapConnection->emplace(key, connection).second) {
    err = "Failed to insert connection : " + key + " " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS;
    return -1;
  }
  // The inserting thread goes on using its new connection like a looked-up one.
  modbus_model_internal::SetConnectionManaged(connection);
  modbus_model_internal::PinConnection(batch, connection);
  return 0;
}

int DeleteConnection2GlobalMap(const NodePath& path, std::string& err) {
  const std::string key = path.to_string();
  Connection* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(RegistryLock());
    const auto it = g_mapConnection->find(key);
    if (it == g_mapConnection->end()) {
      err = "Failed to delete : " + key + " " + MODBUS_ERRMSG_MGR_NOT_EXISTS;
      return -1;
    }
    connection = it->second;
    g_mapConnection->erase(it);
  }
  // Outside the registry lock: the connect thread being joined may still look itself up.
  modbus_model_internal::RetireConnection(connection);
  return 0;
}

std::map<std::string, Connection*> GetConnectionMapFromGlobalMap() {
  modbus_model_internal::PinBatch batch;
  std::lock_guard<std::mutex> lock(RegistryLock());
  for (const auto& entry : *g_mapConnection) modbus_model_internal::PinConnection(batch, entry.second);
  return *g_mapConnection;
}

void LockGlobalMutex4Connection() { g_mutex.lock(); }
void UnLockGlobalMutex4Connection() { g_mutex.unlock(); }
