/*
 * Exercises the global map of connections and the trees of devices, folders and points below them:
 * how a path resolves to an object, which error text a failed call leaves, and that a held
 * reference outlives the delete of its object. Register and Unregister change one map shared by
 * the tests, so a path left behind by one test is seen by the next. The stress test runs
 * AddConnection and DeleteConnection on admin threads while other threads look up the same paths;
 * where both mutexes are held, the connection's is taken before the device's.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/device_status.h"
#include "model/lock_hold.h"
#include "model/modbus_mgr.h"

using zelko::oru_sdk::NodePath;

namespace {

// Registers a connection at `path` as the add operations do.
ConnectionPtr Register(const std::string& path) {
  auto connection = std::make_shared<Connection>(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
  connection->SetNodePath2Connection(path);
  std::string err;
  // The insert gets no path of its own, so the connection must carry its node path by now. A path
  // that is already registered makes it return -1, which callers see as nullptr.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (InsertConnection2GlobalMap(connection, err) != 0) return nullptr;
  return connection;
}

// Drops the result, so a path that is not registered passes silently. Unlike Register, it calls
// the map function without holding g_mutex.
void Unregister(const std::string& path) {
  std::string err;
  DeleteConnection2GlobalMap(path, err);
}

}  // namespace

// The connection path is the first segment and the device path the first two, so "/line1" alone
// has a connection but no device. An empty result replaces the error text, while a successful call
// leaves it as it was; the "prior" seed tells the two apart.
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

// Pins the exact error texts, including how a device lookup adds its own text to what the
// connection lookup left. Only /mgr_b has a device, so a missing connection, a connection without
// devices and an unknown device are separate cases.
TEST(ModbusMgrTest, LookupTexts) {
  auto a = Register("/mgr_a");
  ASSERT_NE(a, nullptr);
  auto b = Register("/mgr_b");
  ASSERT_NE(b, nullptr);
  std::string err;
  auto device = std::make_shared<Device>();
  device->SetNodePath2Device("/mgr_b/d");
  ASSERT_EQ(b->InsertDevice2ChildrenMap("/mgr_b/d", device, err), 0);

  struct Case {
    std::string path;
    bool device;  // device lookup, else connection lookup
    // Untyped, so that one table can compare the identity of both devices and connections.
    const void* result;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", false, nullptr, "Path is emptyFailed to find connection"},
      {"/mgr_x/y", false, nullptr, "Failed to get from map /mgr_x/y"},
      {"/mgr_a/b", false, a.get(), "prior"},
      {"/mgr_a", false, a.get(), "prior"},
      {"", true, nullptr, "Path is emptyDoes Not exist "},
      {"/mgr_a", true, nullptr, "Path is emptyDoes Not exist "},
      {"/mgr_x/y", true, nullptr, "Failed to get from map /mgr_x/yDoes Not exist "},
      {"/mgr_a/b", true, nullptr, "priorDoes Not exist "},     // connection without devices
      {"/mgr_b/x", true, nullptr, "Does Not exist "},          // connection without that device
      {"/mgr_b/d/folder/p", true, device.get(), "prior"},
  };
  for (const Case& c : cases) {
    err = "prior";
    // The returned reference is gone after this statement; comparing the bare address still works
    // because the map, `a` and `device` keep the objects alive.
    const void* result = c.device ? static_cast<const void*>(FindDeviceFromPath(c.path, err).get())
                                  : static_cast<const void*>(FindConnectionFromPath(c.path, err).get());
    EXPECT_EQ(result, c.result) << c.path << (c.device ? " device" : " connection");
    EXPECT_EQ(err, c.err) << c.path << (c.device ? " device" : " connection");
  }
  b->DeleteDevice2ChildrenMap("/mgr_b/d", err);
  Unregister("/mgr_a");
  Unregister("/mgr_b");
}

TEST(ModbusMgrTest, InsertAndDelete) {
  ASSERT_NE(Register("/mgr_dup"), nullptr);
  auto second = std::make_shared<Connection>(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
  second->SetNodePath2Connection("/mgr_dup");
  std::string err;
  EXPECT_EQ(InsertConnection2GlobalMap(second, err), -1);
  EXPECT_EQ(err, "Failed to insert connection : /mgr_dup Already exists ");
  EXPECT_EQ(GetConnectionMapFromGlobalMap().count("/mgr_dup"), 1u);

  EXPECT_EQ(DeleteConnection2GlobalMap("/mgr_dup", err), 0);
  EXPECT_EQ(GetConnectionMapFromGlobalMap().count("/mgr_dup"), 0u);
  // Without this, text left from the calls above could mix into the exact comparison below.
  err.clear();
  EXPECT_EQ(DeleteConnection2GlobalMap("/mgr_dup", err), -1);
  EXPECT_EQ(err, "Failed to delete : /mgr_dup Does Not exist ");
}

// A looked-up reference keeps its object valid however many other lookups follow and
// however long it is held, also on another thread it was handed to, while the object is
// deleted meanwhile: the holder finds it torn down. Under AddressSanitizer a free of a
// held object shows up here.
TEST(ModbusMgrTest, HeldReferencesOutliveTheirDeleteAcrossLookupsTimeAndThreads) {
  auto registered = Register("/mgr_kept");
  ASSERT_NE(registered, nullptr);
  std::string err;
  auto device = std::make_shared<Device>();
  device->SetNodePath2Device("/mgr_kept/d");
  ASSERT_EQ(registered->InsertDevice2ChildrenMap("/mgr_kept/d", device, err), 0) << err;
  auto point = std::make_shared<Point>();
  point->SetNodePath2Point("/mgr_kept/d/f/p");
  point->SetPointType2Point(MODBUS_POINT_TYPE_HOLDING);
  // A point lives in two places, the "HOLDING" list and the children map. Lookup by path goes
  // through the children map, so the insert below is needed too.
  ASSERT_EQ(device->InsertPoint2List(device->GetListFromDev("HOLDING"), point, err), 0) << err;
  ASSERT_EQ(device->InsertPoint2ChildrenMap("/mgr_kept/d/f/p", point, err), 0) << err;
  ASSERT_EQ(device->InsertFolder2ChildrenMap("/mgr_kept/d/f", std::make_shared<Folder>(), err), 0) << err;
  // With the local references gone, only the tree and the references looked up below keep the
  // objects alive, which is what the test is about.
  registered.reset();
  device.reset();
  point.reset();

  auto connection = FindConnectionFromPath("/mgr_kept/d", err);
  auto keptDevice = FindDeviceFromPath("/mgr_kept/d/f/p", err);
  ASSERT_NE(keptDevice, nullptr);
  auto keptPoint = keptDevice->FindPoint2ChildrenMap("/mgr_kept/d/f/p", err);
  auto keptFolder = keptDevice->FindFolder2ChildrenMap("/mgr_kept/d/f", err);
  ASSERT_NE(keptPoint, nullptr);
  ASSERT_NE(keptFolder, nullptr);

  // Handed to another thread, as a completion captures it; the delete runs meanwhile.
  std::mutex m;
  std::condition_variable cv;
  bool deleted = false;
  // The kept references are captured by copy, so the thread owns its share. The rest is captured
  // by reference and must stay in scope until the join.
  std::thread completion([&, keptDevice, keptPoint, keptFolder] {
    std::unique_lock<std::mutex> lock(m);
    // The predicate also covers a delete that finishes before this thread starts to wait: it then
    // returns without sleeping.
    cv.wait(lock, [&] { return deleted; });
    EXPECT_TRUE(keptDevice->IsTornDown());
    EXPECT_TRUE(keptPoint->IsTornDown());
    EXPECT_TRUE(keptFolder->IsTornDown());
    EXPECT_EQ(keptDevice->GetNodePathFromDevice()->to_string(), "/mgr_kept/d");
    EXPECT_EQ(keptPoint->GetNodePathFromPoint()->to_string(), "/mgr_kept/d/f/p");
    EXPECT_TRUE(keptDevice->GetPointChildrenMapFromDevice().empty());
  });
  // Removing the connection alone has to tear down the device, point and folder below it; nothing
  // here deletes them one by one.
  Unregister("/mgr_kept");
  {
    // Set only after Unregister has returned, so the thread checks a finished teardown. Changing
    // the flag under the mutex keeps the wakeup from falling between the predicate check and the
    // sleep.
    std::lock_guard<std::mutex> lock(m);
    deleted = true;
  }
  cv.notify_all();
  EXPECT_EQ(FindConnectionFromPath("/mgr_kept", err), nullptr);
  EXPECT_TRUE(connection->IsTornDown());

  for (size_t i = 0; i < 20000; ++i) {
    FindConnectionFromPath("/mgr_other", err);
    FindDeviceFromPath("/mgr_other/d", err);
    GetConnectionMapFromGlobalMap();
    // Checks on 20 of the 20000 rounds (0, 1000, up to 19000) that the deleted objects still
    // answer.
    if (i % 1000 == 0) {
      EXPECT_TRUE(connection->GetChildrenMapFromConnection().empty());
      EXPECT_EQ(connection->FindDevice2ChildrenMap("/mgr_kept/d", err), nullptr);
      ASSERT_EQ(connection->GetNodePathFromConnection()->to_string(), "/mgr_kept");
      ASSERT_EQ(keptPoint->GetNodePathFromPoint()->to_string(), "/mgr_kept/d/f/p");
    }
  }
  completion.join();
  // The last references go here, on this thread: nothing joins.
  keptDevice.reset();
  // keptPoint and keptFolder are still held here and go at the end of the scope, after the device
  // and connection they belonged to.
  connection.reset();
}

namespace {

// Body of the device threads. It takes ownership of a thread it replaces and waits for that one to
// end before it starts its own wait.
void WaitForStop(Device* device, std::thread* replaced) {
  if (replaced != nullptr) {
    replaced->join();
    delete replaced;
  }
  std::unique_lock<std::mutex> lock(device->m_waitMutex);
  device->m_condVar.wait(lock, [device] { return device->GetStopFlagFromDevice(); });
}

// Body of the connection status threads; it ends once the status is MODBUS_CONN_DISCONNECTED,
// which DeleteConnection sets.
void WaitForDisconnect(Connection* connection) {
  std::unique_lock<std::mutex> lock(connection->m_waitMutex);
  connection->m_condVar.wait(lock, [connection] {
    return connection->GetConnStatusFromConnection() == MODBUS_CONN_DISCONNECTED;
  });
}

// The admin threads below compute connection numbers 0 to 3 themselves, so this count has to
// change together with them.
const int kConnections = 4;
const int kDevices = 3;
const int kPoints = 4;

std::string ConnectionPath(int c) { return "/stress" + std::to_string(c); }
std::string DevicePath(int c, int d) { return ConnectionPath(c) + "/d" + std::to_string(d); }
// PointPath(1, 2, 3) gives "/stress1/d2/f/p3": the first segment finds the connection, the first
// two the device.
std::string PointPath(int c, int d, int p) { return DevicePath(c, d) + "/f/p" + std::to_string(p); }

// Adds a connection with devices (some running a thread) and points, locking as the
// add operations do.
void AddConnection(int c) {
  auto connection = Register(ConnectionPath(c));
  if (connection == nullptr) return;
  connection->set_device_status(DeviceStatus::get_or_create(ConnectionPath(c)));
  // Must come before the thread starts, since WaitForDisconnect returns at once if it finds the
  // disconnected status.
  connection->SetConnStatus2Connection(MODBUS_CONN_CONNECTING);
  {
    ConnectionMutexHold hold(connection);
    connection->CreateConnectStatusThread(WaitForDisconnect);
  }
  for (int d = 0; d < kDevices; ++d) {
    std::string err;
    auto device = std::make_shared<Device>(d == 0);
    device->SetNodePath2Device(DevicePath(c, d));
    if (d == 0) device->set_device_status(DeviceStatus::get_or_create(ConnectionPath(c)));
    int inserted = -1;
    {
      ConnectionMutexHold hold(connection);
      inserted = connection->InsertDevice2ChildrenMap(DevicePath(c, d), device, err);
    }
    if (inserted != 0) continue;
    // The connection mutex was released at the end of the block above. The device can already be
    // found by then, so lookups may meet it with its points only partly added.
    DeviceMutexHold hold(device);
    for (int p = 0; p < kPoints; ++p) {
      auto point = std::make_shared<Point>();
      point->SetNodePath2Point(PointPath(c, d, p));
      // Point 0 stays of unknown type and goes into the children map only; the others are also in
      // the "HOLDING" list. DeleteConnection relies on the same split.
      point->SetPointType2Point(p == 0 ? MODBUS_POINT_TYPE_UNKNOWN : MODBUS_POINT_TYPE_HOLDING);
      _MODBUS_LINK_POINT_CONFIG cfg;
      // Points 1, 2 and 3 get offsets 2, 4 and 6, so with size 2 they adjoin without overlapping.
      cfg.offset = static_cast<uint32_t>(p * 2);
      cfg.size = 2;
      point->SetPointCfg2Point(cfg);
      if (p != 0) device->InsertPoint2List(device->GetListFromDev("HOLDING"), point, err);
      device->InsertPoint2ChildrenMap(PointPath(c, d, p), point, err);
    }
    auto folder = std::make_shared<Folder>();
    folder->SetSysChannelType2Folder("f");
    device->InsertFolder2ChildrenMap(DevicePath(c, d) + "/f", folder, err);
    // Device 2 gets no thread, so the delete is exercised both with and without one to stop.
    if (d != 2) device->CreateDeviceThread(WaitForStop);
  }
}

// Deletes a connection bottom-up, locking as the delete operations do.
void DeleteConnection(int c) {
  std::string err;
  // This reference keeps the connection valid to the end of the function, past its removal from
  // the global map.
  auto connection = FindConnectionFromPath(ConnectionPath(c), err);
  if (connection == nullptr) return;
  {
    ConnectionMutexHold hold(connection);
    // The status has to change before the notify, because the woken thread checks it again and
    // would go back to sleep.
    connection->SetConnStatus2Connection(MODBUS_CONN_DISCONNECTED);
    connection->m_condVar.notify_all();
    for (const auto& entry : connection->GetChildrenMapFromConnection()) {
      auto device = connection->FindDevice2ChildrenMap(entry.first, err);
      if (device == nullptr) continue;
      DeviceMutexHold deviceHold(device);
      // The body erases the entry being visited, so the walk needs a map separate from the
      // device's own; otherwise the loop would go on from an invalid iterator.
      for (const auto& point : device->GetPointChildrenMapFromDevice()) {
        device->ErasePoint2ChildrenMap(point.first, err);
        if (point.second->GetPointTypeFromPoint() != MODBUS_POINT_TYPE_UNKNOWN) {
          device->DeletePoint2List(device->GetListFromDev("HOLDING"), point.second, err);
        }
      }
      for (const auto& folder : device->GetFolderChildrenMapFromDevice()) {
        device->DeleteFolder2ChildrenMap(folder.first, err);
      }
    }
  }
  // Devices are torn down (their threads joined) without the connection mutex.
  for (const auto& entry : connection->GetChildrenMapFromConnection()) {
    connection->DeleteDevice2ChildrenMap(entry.first, err);
  }
  Unregister(ConnectionPath(c));
}

}  // namespace

// Many threads look connections, devices and points up and use them while others add
// and delete them; run under the sanitizers this shows that no lookup uses a freed
// object and that no map is walked while it changes.
TEST(ModbusMgrTest, LookupsRaceAddsAndDeletes) {
  std::atomic<bool> done{false};
  // Grows only from objects that were found, so a value above zero at the end shows that some
  // lookup succeeded.
  std::atomic<long> used{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 6; ++t) {
    users.emplace_back([t, &done, &used] {
      // Seeded by thread number: each thread repeats its own sequence of paths from run to run,
      // though the interleaving still varies.
      std::mt19937 random(static_cast<unsigned>(t));
      while (!done.load()) {
        const int c = static_cast<int>(random() % kConnections);
        const int d = static_cast<int>(random() % kDevices);
        const int p = static_cast<int>(random() % kPoints);
        std::string err;
        if (auto device = FindDeviceFromPath(PointPath(c, d, p), err)) {
          // Devices 1 and 2 were given no status object, so this call and the reset below also run
          // on devices without one.
          device->set_device_status_error(std::error_code(4, std::generic_category()), "read failed");
          {
            // Held over the point lookup and the walk of the list, both of which AddConnection and
            // DeleteConnection change under the same mutex.
            DeviceMutexHold hold(device);
            if (auto point = device->FindPoint2ChildrenMap(PointPath(c, d, p), err)) {
              used += point->GetPointCfgFromPoint().size;
            }
            for (const auto& listed : device->GetListFromDev("HOLDING")) used += listed->GetPointCfgFromPoint().offset;
            device->FindFolder2ChildrenMap(DevicePath(c, d) + "/f", err);
          }
          device->reset_device_status_error();
          used += device->GetDevStatusFromDevice() + device->GetDevCfgFromDevice().slaveId;
        }
        if (auto connection = FindConnectionFromPath(ConnectionPath(c), err)) {
          {
            ConnectionMutexHold hold(connection);
            for (const auto& entry : connection->GetChildrenMapFromConnection()) {
              used += entry.second->GetNodePathFromDevice()->to_string().size();
            }
          }
          connection->set_device_status_error(std::error_code(7, std::generic_category()), "down");
          connection->reset_device_status_error();
          used += connection->GetConnCfgFromConnection().timeout;
        }
        // Walked without g_mutex while the admins insert and delete, so this loop too needs a map
        // that their changes do not reach.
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
        // Admin 0 adds 0 and finds no 2 to delete in round 0, then adds 2 and deletes 0 in round
        // 1, and so on. Admin 1 does the same with 1 and 3, so the two never touch the same
        // connection.
        AddConnection(t + 2 * (round % 2));
        DeleteConnection(t + 2 * ((round + 1) % 2));
      }
    });
  }
  // The admins are joined first, so that the lookups keep running for as long as the maps change.
  for (auto& admin : admins) admin.join();
  done.store(true);
  for (auto& user : users) user.join();
  // The last round, 59, leaves connections 2 and 3 registered; for 0 and 1 the call finds nothing
  // and returns.
  for (int c = 0; c < kConnections; ++c) DeleteConnection(c);
  // Covers the whole global map, so a connection left over from an earlier test in the same
  // process fails here as well.
  EXPECT_TRUE(GetConnectionMapFromGlobalMap().empty());
  EXPECT_GT(used.load(), 0);
}
