#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/device_status.h"
#include "model/modbus_mgr.h"

using zelko::oru_sdk::NodePath;

namespace {

// Registers a connection at `path` as the add operations do.
Connection* Register(const std::string& path) {
  auto* connection = new Connection(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
  connection->SetNodePath2Connection(path);
  std::string err;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (InsertConnection2GlobalMap(connection, err) != 0) {
    delete connection;
    return nullptr;
  }
  return connection;
}

void Unregister(const std::string& path) {
  std::string err;
  std::lock_guard<std::mutex> lock(g_mutex);
  DeleteConnection2GlobalMap(path, err);
}

}  // namespace

TEST(ModbusMgrTest, PathRules) {
  struct Case {
    std::string path, connection, device;
  };
  const std::vector<Case> cases = {
      {"/line1/dev2/folder/p", "/line1", "/line1/dev2"},
      {"/line1", "/line1", ""},
      {"/a/b/c", "/a", "/a/b"},
      {"/a/b", "/a", "/a/b"},
      {"/", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string err = "prior";
    EXPECT_EQ(MakeConnectionPath(c.path, err).to_string(), c.connection) << c.path;
    EXPECT_EQ(err, c.connection.empty() ? "Path is empty" : "prior") << c.path;
    err = "prior";
    EXPECT_EQ(MakeDevicePath(c.path, err).to_string(), c.device) << c.path;
    EXPECT_EQ(err, c.device.empty() ? "Path is empty" : "prior") << c.path;
  }
}

TEST(ModbusMgrTest, LookupTexts) {
  Connection* a = Register("/mgr_a");
  ASSERT_NE(a, nullptr);
  Connection* b = Register("/mgr_b");
  ASSERT_NE(b, nullptr);
  std::string err;
  auto* device = new Device;
  device->SetNodePath2Device("/mgr_b/d");
  ASSERT_EQ(b->InsertDevice2ChildrenMap("/mgr_b/d", device, err), 0);

  struct Case {
    std::string path;
    bool device;  // device lookup, else connection lookup
    void* result;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", false, nullptr, "Path is emptyFailed to find connection"},
      {"/mgr_x/y", false, nullptr, "Failed to get from map map::at/mgr_x/y"},
      {"/mgr_a/b", false, a, "prior"},
      {"/mgr_a", false, a, "prior"},
      {"", true, nullptr, "Path is emptyDoes Not exist "},
      {"/mgr_a", true, nullptr, "Path is emptyDoes Not exist "},
      {"/mgr_x/y", true, nullptr, "Failed to get from map map::at/mgr_x/yDoes Not exist "},
      {"/mgr_a/b", true, nullptr, "priorDoes Not exist "},     // connection without devices
      {"/mgr_b/x", true, nullptr, "Does Not exist "},          // connection without that device
      {"/mgr_b/d/folder/p", true, device, "prior"},
  };
  for (const Case& c : cases) {
    err = "prior";
    void* result = c.device ? static_cast<void*>(FindDeviceFromPath(c.path, err))
                            : static_cast<void*>(FindConnectionFromPath(c.path, err));
    EXPECT_EQ(result, c.result) << c.path << (c.device ? " device" : " connection");
    EXPECT_EQ(err, c.err) << c.path << (c.device ? " device" : " connection");
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    b->DeleteDevice2ChildrenMap("/mgr_b/d", err);
  }
  Unregister("/mgr_a");
  Unregister("/mgr_b");
}

TEST(ModbusMgrTest, InsertAndDelete) {
  ASSERT_NE(Register("/mgr_dup"), nullptr);
  auto* second = new Connection(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
  second->SetNodePath2Connection("/mgr_dup");
  std::string err;
  EXPECT_EQ(InsertConnection2GlobalMap(second, err), -1);
  EXPECT_EQ(err, "Failed to insert connection : /mgr_dup Already exists ");
  delete second;
  EXPECT_EQ(GetConnectionMapFromGlobalMap().count("/mgr_dup"), 1u);

  EXPECT_EQ(DeleteConnection2GlobalMap("/mgr_dup", err), 0);
  EXPECT_EQ(GetConnectionMapFromGlobalMap().count("/mgr_dup"), 0u);
  err.clear();
  EXPECT_EQ(DeleteConnection2GlobalMap("/mgr_dup", err), -1);
  EXPECT_EQ(err, "Failed to delete : /mgr_dup Does Not exist ");
}

// A thread that looked a connection up before another thread deleted it may go on
// using it (as an emptied object) while it keeps calling it, however many other
// lookups it makes in between; under AddressSanitizer a free shows up here.
TEST(ModbusMgrTest, ConnectionInUseOutlivesItsDeleteAcrossManyLookups) {
  Connection* registered = Register("/mgr_kept");
  ASSERT_NE(registered, nullptr);
  std::string err;
  Connection* kept = FindConnectionFromPath("/mgr_kept/d", err);
  ASSERT_EQ(kept, registered);
  Unregister("/mgr_kept");
  EXPECT_EQ(FindConnectionFromPath("/mgr_kept", err), nullptr);

  const size_t lookups = 3 * modbus_model_internal::kMaxPinBatches;
  for (size_t i = 0; i < lookups; ++i) {
    FindConnectionFromPath("/mgr_other", err);
    if (i % 64 == 0) {
      EXPECT_TRUE(kept->GetChildrenMapFromConnection().empty());
      EXPECT_EQ(kept->FindDevice2ChildrenMap("/mgr_kept/d", err), nullptr);
      ASSERT_EQ(kept->GetNodePathFromConnection()->to_string(), "/mgr_kept");
    }
  }
}

namespace {

void WaitForStop(Device* device, std::thread* replaced) {
  if (replaced != nullptr) {
    replaced->join();
    delete replaced;
  }
  std::unique_lock<std::mutex> lock(device->m_waitMutex);
  device->m_condVar.wait(lock, [device] { return device->GetStopFlagFromDevice(); });
}

void WaitForDisconnect(Connection* connection) {
  std::unique_lock<std::mutex> lock(connection->m_waitMutex);
  connection->m_condVar.wait(lock, [connection] {
    return connection->GetConnStatusFromConnection() == MODBUS_CONN_DISCONNECTED;
  });
}

const int kConnections = 4;
const int kDevices = 3;
const int kPoints = 4;

std::string ConnectionPath(int c) { return "/stress" + std::to_string(c); }
std::string DevicePath(int c, int d) { return ConnectionPath(c) + "/d" + std::to_string(d); }
std::string PointPath(int c, int d, int p) { return DevicePath(c, d) + "/f/p" + std::to_string(p); }

// Adds a connection with devices (some running a thread) and points, locking as the
// add operations do.
void AddConnection(int c) {
  Connection* connection = Register(ConnectionPath(c));
  if (connection == nullptr) return;
  connection->set_device_status(DeviceStatus::get_or_create(ConnectionPath(c)));
  connection->SetConnStatus2Connection(MODBUS_CONN_CONNECTING);
  connection->LockConnectionMutex();
  connection->CreateConnectStatusThread(WaitForDisconnect);
  connection->UnLockConnectionMutex();
  for (int d = 0; d < kDevices; ++d) {
    std::string err;
    auto* device = new Device(d == 0);
    device->SetNodePath2Device(DevicePath(c, d));
    if (d == 0) device->set_device_status(DeviceStatus::get_or_create(ConnectionPath(c)));
    connection->LockConnectionMutex();
    const int inserted = connection->InsertDevice2ChildrenMap(DevicePath(c, d), device, err);
    connection->UnLockConnectionMutex();
    if (inserted != 0) {
      delete device;
      continue;
    }
    device->LockDeviceMutex();
    for (int p = 0; p < kPoints; ++p) {
      auto* point = new Point;
      point->SetNodePath2Point(PointPath(c, d, p));
      point->SetPointType2Point(p == 0 ? MODBUS_POINT_TYPE_UNKNOWN : MODBUS_POINT_TYPE_HOLDING);
      _MODBUS_LINK_POINT_CONFIG cfg;
      cfg.offset = static_cast<uint32_t>(p * 2);
      cfg.size = 2;
      point->SetPointCfg2Point(cfg);
      if (p != 0) device->InsertPoint2List(device->GetListFromDev("HOLDING"), point, err);
      device->InsertPoint2ChildrenMap(PointPath(c, d, p), point, err);
    }
    auto* folder = new Folder;
    folder->SetSysChannelType2Folder("f");
    if (device->InsertFolder2ChildrenMap(DevicePath(c, d) + "/f", folder, err) != 0) delete folder;
    if (d != 2) device->CreateDeviceThread(WaitForStop);
    device->UnLockDeviceMutex();
  }
}

// Deletes a connection bottom-up, locking as the delete operations do.
void DeleteConnection(int c) {
  std::string err;
  Connection* connection = FindConnectionFromPath(ConnectionPath(c), err);
  if (connection == nullptr) return;
  connection->LockConnectionMutex();
  connection->SetConnStatus2Connection(MODBUS_CONN_DISCONNECTED);
  connection->m_condVar.notify_all();
  for (const auto& entry : connection->GetChildrenMapFromConnection()) {
    Device* device = connection->FindDevice2ChildrenMap(entry.first, err);
    if (device == nullptr) continue;
    device->LockDeviceMutex();
    for (const auto& point : device->GetPointChildrenMapFromDevice()) {
      device->ErasePoint2ChildrenMap(point.first, err);
      if (point.second->GetPointTypeFromPoint() == MODBUS_POINT_TYPE_UNKNOWN) {
        delete point.second;
      } else {
        device->DeletePoint2List(device->GetListFromDev("HOLDING"), point.second, err);
      }
    }
    for (const auto& folder : device->GetFolderChildrenMapFromDevice()) {
      device->DeleteFolder2ChildrenMap(folder.first, err);
    }
    device->UnLockDeviceMutex();
    connection->DeleteDevice2ChildrenMap(entry.first, err);
  }
  connection->UnLockConnectionMutex();
  Unregister(ConnectionPath(c));
}

}  // namespace

// Many threads look connections, devices and points up and use them while others add
// and delete them; run under the sanitizers this shows that no lookup uses a freed
// object and that no map is walked while it changes.
TEST(ModbusMgrTest, LookupsRaceAddsAndDeletes) {
  std::atomic<bool> done{false};
  std::atomic<long> used{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 6; ++t) {
    users.emplace_back([t, &done, &used] {
      std::mt19937 random(static_cast<unsigned>(t));
      while (!done.load()) {
        const int c = static_cast<int>(random() % kConnections);
        const int d = static_cast<int>(random() % kDevices);
        const int p = static_cast<int>(random() % kPoints);
        std::string err;
        if (Device* device = FindDeviceFromPath(PointPath(c, d, p), err)) {
          device->set_device_status_error(std::error_code(4, std::generic_category()), "read failed");
          device->LockDeviceMutex();
          if (Point* point = device->FindPoint2ChildrenMap(PointPath(c, d, p), err)) {
            used += point->GetPointCfgFromPoint().size;
          }
          for (Point* listed : device->GetListFromDev("HOLDING")) used += listed->GetPointCfgFromPoint().offset;
          device->FindFolder2ChildrenMap(DevicePath(c, d) + "/f", err);
          device->UnLockDeviceMutex();
          device->reset_device_status_error();
          used += device->GetDevStatusFromDevice() + device->GetDevCfgFromDevice().slaveId;
        }
        if (Connection* connection = FindConnectionFromPath(ConnectionPath(c), err)) {
          connection->LockConnectionMutex();
          for (const auto& entry : connection->GetChildrenMapFromConnection()) {
            used += entry.second->GetNodePathFromDevice()->to_string().size();
          }
          connection->UnLockConnectionMutex();
          connection->set_device_status_error(std::error_code(7, std::generic_category()), "down");
          connection->reset_device_status_error();
          used += connection->GetConnCfgFromConnection().timeout;
        }
        for (const auto& entry : GetConnectionMapFromGlobalMap()) {
          used += entry.second->GetConnStatusNextFromConnection();
        }
      }
    });
  }
  std::vector<std::thread> admins;
  for (int t = 0; t < 2; ++t) {
    // Each admin adds and deletes its own connections (even or odd numbers).
    admins.emplace_back([t] {
      for (int round = 0; round < 60; ++round) {
        AddConnection(t + 2 * (round % 2));
        DeleteConnection(t + 2 * ((round + 1) % 2));
      }
    });
  }
  for (auto& admin : admins) admin.join();
  done.store(true);
  for (auto& user : users) user.join();
  for (int c = 0; c < kConnections; ++c) DeleteConnection(c);
  EXPECT_TRUE(GetConnectionMapFromGlobalMap().empty());
  EXPECT_GT(used.load(), 0);
}
