#include "model/modbus_mgr.h"

#include <set>

#include "model/modbus_const.h"

using zelko::oru_sdk::NodePath;

// The registry and every child map keep their structure under an internal lock held
// only inside one call, so a lookup never walks a map that another thread changes.
// Lookups hand out strong references (see the header); removed objects are torn down at
// once and freed with their last reference.
std::map<std::string, ConnectionPtr>* g_mapConnection = new std::map<std::string, ConnectionPtr>();
std::mutex g_mutex;
zelko::oru_sdk::Link* g_link_ptr = nullptr;

namespace {

// Never destroyed: threads may still look connections up while the process exits.
std::mutex& RegistryLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Paths whose removed connection is still being torn down (under RegistryLock). An
// insert of such a path is refused: the old connection's threads could otherwise still
// write the status node of the new one.
std::set<std::string>& TearingDown() {
  static auto* paths = new std::set<std::string>;
  return *paths;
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

ConnectionPtr FindConnectionFromPath(const NodePath& path, std::string& err) {
  const NodePath connectionPath = MakeConnectionPath(path, err);
  if (connectionPath.empty()) {
    err += "Failed to find connection";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(RegistryLock());
  const auto it = g_mapConnection->find(connectionPath.to_string());
  if (it == g_mapConnection->end()) {
    // The message-table text and the path; no text of the standard library's (its map's
    // out-of-range error, "map::at"), which would reach action answers.
    err = MODBUS_ERRMSG_MAP_FAILED_TO_GET + path.to_string();
    return nullptr;
  }
  return it->second;
}

DevicePtr FindDeviceFromPath(const NodePath& path, std::string& err) {
  const ConnectionPtr connection = FindConnectionFromPath(path, err);
  const NodePath devicePath = MakeDevicePath(path, err);
  if (devicePath.empty() || connection == nullptr) {
    err += MODBUS_ERRMSG_MGR_NOT_EXISTS;
    return nullptr;
  }
  bool mapEmpty = false;
  DevicePtr device = connection->FindDevice(devicePath, mapEmpty);
  if (device == nullptr) {
    if (mapEmpty) {
      err += MODBUS_ERRMSG_MGR_NOT_EXISTS;
    } else {
      err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
    }
  }
  return device;
}

int InsertConnection2GlobalMap(ConnectionPtr connection, std::string& err) {
  if (connection == nullptr) {
    err = MODBUS_ERRMSG_PARAMETER_INVALID;
    return -1;
  }
  const std::string key = connection->GetNodePathFromConnection()->to_string();
  std::lock_guard<std::mutex> lock(RegistryLock());
  if (TearingDown().count(key) != 0 || !g_mapConnection->emplace(key, std::move(connection)).second) {
    err = "Failed to insert connection : " + key + " " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS;
    return -1;
  }
  return 0;
}

int DeleteConnection2GlobalMap(const NodePath& path, std::string& err, const Connection* expected) {
  const std::string key = path.to_string();
  ConnectionPtr connection;
  {
    std::lock_guard<std::mutex> global(g_mutex);
    std::lock_guard<std::mutex> lock(RegistryLock());
    const auto it = g_mapConnection->find(key);
    if (it == g_mapConnection->end() || (expected && it->second.get() != expected)) {
      err = "Failed to delete : " + key + " " + MODBUS_ERRMSG_MGR_NOT_EXISTS;
      return -1;
    }
    connection = std::move(it->second);
    g_mapConnection->erase(it);
    TearingDown().insert(key);
  }
  // Outside every registry lock: the connect thread being joined may still look itself
  // up, and other connections are added meanwhile. This reference keeps the connection
  // until its threads are joined, so none of them ever drops the last one.
  connection->TearDown();
  {
    std::lock_guard<std::mutex> lock(RegistryLock());
    TearingDown().erase(key);
  }
  return 0;
}

std::map<std::string, ConnectionPtr> GetConnectionMapFromGlobalMap() {
  std::lock_guard<std::mutex> lock(RegistryLock());
  return *g_mapConnection;
}

void LockGlobalMutex4Connection() { g_mutex.lock(); }
void UnLockGlobalMutex4Connection() { g_mutex.unlock(); }
