#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <oru_sdk/logger.h>

#include "model/device_status.h"
#include "model/modbus_connection.h"
#include "model/modbus_device.h"
#include "model/modbus_folder.h"
#include "model/modbus_point.h"
#include "tests/support/deadline.h"

using zelko::oru_sdk::NodePath;

namespace {

// The point is not yet in any container. List insertion sorts by offset and size and checks the
// path against the device's point map, so these three values are all the tests need; the other
// config fields keep their defaults.
PointPtr MakePoint(const std::string& path, uint32_t offset, int32_t size) {
  auto point = std::make_shared<Point>();
  point->SetNodePath2Point(path);
  _MODBUS_LINK_POINT_CONFIG cfg;
  cfg.offset = offset;
  cfg.size = size;
  point->SetPointCfg2Point(cfg);
  return point;
}

// Rendering each entry as offset/size makes a wrong order readable in the failure output, for
// example "10/2" printed ahead of "10/4".
std::vector<std::string> Order(const std::list<PointPtr>& list) {
  std::vector<std::string> names;
  for (const auto& p : list) {
    names.push_back(std::to_string(p->GetPointCfgFromPoint().offset) + "/" +
                    std::to_string(p->GetPointCfgFromPoint().size));
  }
  return names;
}

bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + modbus_test::kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

TEST(ModbusObjectTest, PointListIsInOffsetThenDescendingSizeOrder) {
  Device device;
  // Starting with a non-empty text proves that a successful list insertion clears err. The path
  // maps behave differently: their successful calls leave it as it was.
  std::string err = "stale";
  // This is a reference to the device's own list, so later inserts and the final clear are visible
  // through it without fetching it again.
  std::list<PointPtr>& list = device.GetListFromDev("HOLDING");
  // Offset decides first, then the larger size. Inserting 10/2, 5/1, 10/4, 7/2 moves 5/1 to the
  // front, puts 10/4 ahead of 10/2 because 4 is larger than 2, and places 7/2 between 5/1 and the
  // two points at offset 10.
  for (auto [offset, size] : std::vector<std::pair<uint32_t, int32_t>>{{10, 2}, {5, 1}, {10, 4}, {7, 2}}) {
    ASSERT_EQ(device.InsertPoint2List(list, MakePoint("/c/d/p" + std::to_string(offset) + "_" + std::to_string(size), offset, size), err), 0);
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(Order(list), (std::vector<std::string>{"5/1", "7/2", "10/4", "10/2"}));
  device.ClearPointList(err);
  EXPECT_TRUE(list.empty());
}

TEST(ModbusObjectTest, EqualPointGoesFirstExceptAtTheEnd) {
  Device device;
  std::string err;
  std::list<PointPtr>& coils = device.GetListFromDev("COIL");
  auto first = MakePoint("/c/d/a", 10, 2);
  auto second = MakePoint("/c/d/b", 10, 2);
  device.InsertPoint2List(coils, first, err);
  device.InsertPoint2List(coils, second, err);
  // With a single entry the equal newcomer takes the front, although that entry is also the last
  // one. The exception for the end shows only once something sorts before the equal entry, as in
  // the INPUT list below.
  EXPECT_EQ(coils.front(), second);

  std::list<PointPtr>& inputs = device.GetListFromDev("INPUT");
  auto low = MakePoint("/c/d/c", 5, 1);
  auto end = MakePoint("/c/d/e", 10, 2);
  auto same = MakePoint("/c/d/f", 10, 2);
  device.InsertPoint2List(inputs, low, err);
  device.InsertPoint2List(inputs, end, err);
  device.InsertPoint2List(inputs, same, err);
  EXPECT_EQ(inputs.back(), same);

  // A size of -1 (unknown type) compares as the largest unsigned size.
  auto unknownSize = MakePoint("/c/d/g", 10, -1);
  // At offset 10 the converted size beats both points of size 2, so the list becomes 5/1, 10/-1,
  // 10/2, 10/2 and the new point is second.
  device.InsertPoint2List(inputs, unknownSize, err);
  EXPECT_EQ(*std::next(inputs.begin()), unknownSize);
  device.ClearPointList(err);
}

TEST(ModbusObjectTest, PointListRefusesIndexedPathsAndChecksArguments) {
  Device device;
  std::string err;
  std::list<PointPtr>& list = device.GetListFromDev("DISCRETE");
  auto point = MakePoint("/c/d/p", 1, 1);
  // The list insertion has to come before the map insertion: once the path is in the point map,
  // the list refuses it.
  ASSERT_EQ(device.InsertPoint2List(list, point, err), 0);
  ASSERT_EQ(device.InsertPoint2ChildrenMap("/c/d/p", point, err), 0);

  // A different offset leaves the path as the only thing in common with the first point, so the
  // refusal comes from the path lookup and not from the sort keys.
  auto again = MakePoint("/c/d/p", 2, 1);
  EXPECT_EQ(device.InsertPoint2List(list, again, err), -1);
  EXPECT_EQ(err, "Failed to insert point : /c/d/p Already exists ");
  EXPECT_EQ(list.size(), 1u);
  // A listed point has this same path, yet the deletion reports nothing found, so matching the
  // path alone is not enough to remove an entry.
  EXPECT_EQ(device.DeletePoint2List(list, again, err), -1);
  EXPECT_EQ(err, "Does Not exist ");

  EXPECT_EQ(device.InsertPoint2List(list, nullptr, err), -1);
  EXPECT_EQ(err, "Parameter is invalid ");
  // Without clearing, the next text check could pass on the message left by the refused insertion.
  err.clear();
  EXPECT_EQ(device.DeletePoint2List(list, nullptr, err), -1);
  EXPECT_EQ(err, "Parameter is invalid ");

  EXPECT_EQ(device.ErasePoint2ChildrenMap("/c/d/p", err), 0);
  EXPECT_EQ(device.DeletePoint2List(list, point, err), 0);
  EXPECT_TRUE(list.empty());
}

TEST(ModbusObjectTest, ListSelectionByText) {
  Device device;
  // INPUT doubles as the fallback: any text tried here that is not an exact, case-sensitive match,
  // even "coil" or an empty string, yields the same list. Comparing addresses also shows that
  // repeated calls return the same object and not a copy.
  std::list<PointPtr>* input = &device.GetListFromDev("INPUT");
  EXPECT_NE(&device.GetListFromDev("COIL"), input);
  EXPECT_NE(&device.GetListFromDev("DISCRETE"), input);
  EXPECT_NE(&device.GetListFromDev("HOLDING"), input);
  EXPECT_NE(&device.GetListFromDev("COIL"), &device.GetListFromDev("HOLDING"));
  for (const char* other : {"coil", "UNKNOWN", "", "INPUT"}) EXPECT_EQ(&device.GetListFromDev(other), input) << other;
}

TEST(ModbusObjectTest, DeviceChildMapTexts) {
  Device device;
  auto point = std::make_shared<Point>();
  auto folder = std::make_shared<Folder>();
  std::string err;
  struct Case {
    const char* what;
    int result;
    std::string err;
  };
  std::vector<Case> results;
  // The device call is an argument of run, so it finishes before the body starts and err already
  // holds its text when it is copied. Resetting err to "prior" afterwards lets each row tell "left
  // untouched" from "written".
  auto run = [&](const char* what, int result) {
    results.push_back({what, result, err});
    err = "prior";
  };
  err = "prior";
  // The steps form one script, and each depends on the state left by those before it: "insert
  // point again" fails only because the previous step stored the path, and the finds need that
  // entry until it is erased.
  run("insert point empty", device.InsertPoint2ChildrenMap("", point, err));
  run("insert point null", device.InsertPoint2ChildrenMap("/c/d/p", nullptr, err));
  run("insert point", device.InsertPoint2ChildrenMap("/c/d/p", point, err));
  run("insert point again", device.InsertPoint2ChildrenMap("/c/d/p", point, err));
  run("find point empty", device.FindPoint2ChildrenMap("", err) == nullptr ? -1 : 0);
  run("find point absent", device.FindPoint2ChildrenMap("/c/d/x", err) == nullptr ? -1 : 0);
  run("find point", device.FindPoint2ChildrenMap("/c/d/p", err) == point ? 0 : -1);
  run("erase point empty", device.ErasePoint2ChildrenMap("", err));
  run("erase point absent", device.ErasePoint2ChildrenMap("/c/d/x", err));
  run("erase point", device.ErasePoint2ChildrenMap("/c/d/p", err));
  run("insert folder null", device.InsertFolder2ChildrenMap("/c/d/f", nullptr, err));
  run("insert folder", device.InsertFolder2ChildrenMap("/c/d/f", folder, err));
  run("insert folder again", device.InsertFolder2ChildrenMap("/c/d/f", folder, err));
  run("find folder empty", device.FindFolder2ChildrenMap("", err) == nullptr ? -1 : 0);
  run("find folder absent", device.FindFolder2ChildrenMap("/c/d/x", err) == nullptr ? -1 : 0);
  run("find folder", device.FindFolder2ChildrenMap("/c/d/f", err) == folder ? 0 : -1);
  run("delete folder empty", device.DeleteFolder2ChildrenMap("", err));
  run("delete folder absent", device.DeleteFolder2ChildrenMap("/c/d/x", err));
  run("delete folder", device.DeleteFolder2ChildrenMap("/c/d/f", err));

  // Rows are matched to the calls by position, so a new step needs its row at the same index.
  // "prior" marks a call that did not write err, which is the case for every success. The
  // duplicate texts differ: the point message has " : " before the path, the folder message does
  // not.
  const std::vector<Case> expected = {
      {"insert point empty", -1, "Parameter is invalid "},
      {"insert point null", -1, "Parameter is invalid "},
      {"insert point", 0, "prior"},
      {"insert point again", -1, "Failed to insert point : /c/d/p Already exists "},
      {"find point empty", -1, "Parameter is invalid "},
      {"find point absent", -1, "Does Not exist "},
      {"find point", 0, "prior"},
      {"erase point empty", -1, "Parameter is invalid "},
      {"erase point absent", -1, "Does Not exist "},
      {"erase point", 0, "prior"},
      {"insert folder null", -1, "Parameter is invalid "},
      {"insert folder", 0, "prior"},
      {"insert folder again", -1, "Failed to insert folder /c/d/f Already exists "},
      {"find folder empty", -1, "Parameter is invalid "},
      {"find folder absent", -1, "Does Not exist "},
      {"find folder", 0, "prior"},
      {"delete folder empty", -1, "Parameter is invalid "},
      {"delete folder absent", -1, "Does Not exist "},
      {"delete folder", 0, "prior"},
  };
  // Stops the test on a length mismatch, since the loop below indexes both vectors with the same
  // i.
  ASSERT_EQ(results.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(results[i].result, expected[i].result) << expected[i].what;
    EXPECT_EQ(results[i].err, expected[i].err) << expected[i].what;
  }
  EXPECT_TRUE(device.GetFolderChildrenMapFromDevice().empty());
  EXPECT_TRUE(device.GetPointChildrenMapFromDevice().empty());
}

TEST(ModbusObjectTest, ConnectionDeviceMapTexts) {
  Connection connection(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
  std::string err = "prior";
  EXPECT_EQ(connection.FindDevice2ChildrenMap("/c/d", err), nullptr);
  EXPECT_EQ(err, "prior");  // an empty map leaves err alone
  EXPECT_EQ(connection.DeleteDevice2ChildrenMap("/c/d", err), -1);
  EXPECT_EQ(err, "prior");
  auto unplaced = std::make_shared<Device>();
  // Bad arguments return -1 here without any text, whereas the device maps report "Parameter is
  // invalid " for the same mistakes. Callers cannot rely on err to explain this failure.
  EXPECT_EQ(connection.InsertDevice2ChildrenMap("", unplaced, err), -1);
  EXPECT_EQ(connection.InsertDevice2ChildrenMap("/c/d", nullptr, err), -1);
  EXPECT_EQ(err, "prior");

  auto device = std::make_shared<Device>();
  ASSERT_EQ(connection.InsertDevice2ChildrenMap("/c/d", device, err), 0);
  auto duplicate = std::make_shared<Device>();
  EXPECT_EQ(connection.InsertDevice2ChildrenMap("/c/d", duplicate, err), -1);
  EXPECT_EQ(err, "Failed to insert device : /c/d Already exists ");

  // Removes the duplicate message, so the next checks can show that neither a hit nor an empty
  // path writes err even when the map has entries.
  err = "prior";
  EXPECT_EQ(connection.FindDevice2ChildrenMap("/c/d", err), device);
  EXPECT_EQ(connection.FindDevice2ChildrenMap("", err), nullptr);
  EXPECT_EQ(err, "prior");
  EXPECT_EQ(connection.FindDevice2ChildrenMap("/c/x", err), nullptr);
  EXPECT_EQ(err, "Does Not exist ");
  err = "prior";
  EXPECT_EQ(connection.DeleteDevice2ChildrenMap("/c/x", err), -1);
  EXPECT_EQ(err, "Does Not exist ");
  EXPECT_EQ(connection.GetChildrenMapFromConnection().size(), 1u);
  EXPECT_EQ(connection.DeleteDevice2ChildrenMap("/c/d", err), 0);
  EXPECT_TRUE(connection.GetChildrenMapFromConnection().empty());
  // The local shared_ptr keeps the device alive after its removal, which is what allows its state
  // to be read here.
  EXPECT_TRUE(device->IsTornDown());

  err.clear();
  // Clearing an empty map counts as a failure with its own text, so a caller that clears twice
  // gets -1 the second time.
  EXPECT_EQ(connection.ClearDeviceChildrenMap(err), -1);
  EXPECT_EQ(err, "device children map is empty");
  auto withPoints = std::make_shared<Device>();
  connection.InsertDevice2ChildrenMap("/c/e", withPoints, err);
  auto cleared = MakePoint("/c/e/p", 0, 1);
  // The point goes into both the COIL list and the path map, list first as the path check demands.
  // Together with the folder this gives the clear below something to tear down at each place a
  // device keeps children.
  withPoints->InsertPoint2List(withPoints->GetListFromDev("COIL"), cleared, err);
  withPoints->InsertPoint2ChildrenMap("/c/e/p", cleared, err);
  auto folder = std::make_shared<Folder>();
  withPoints->InsertFolder2ChildrenMap("/c/e/f", folder, err);
  EXPECT_EQ(connection.ClearDeviceChildrenMap(err), 0);
  EXPECT_TRUE(connection.GetChildrenMapFromConnection().empty());
  // Torn down with their device; held here, so still valid.
  EXPECT_TRUE(withPoints->IsTornDown());
  EXPECT_TRUE(cleared->IsTornDown());
  EXPECT_TRUE(folder->IsTornDown());
  EXPECT_TRUE(withPoints->GetPointChildrenMapFromDevice().empty());
}

TEST(ModbusObjectTest, InitialStatesAndRecords) {
  _MODBUS_LINK_SERIAL serial;
  serial.commPortId = "/dev/ttyUSB0";
  serial.baudRate = 921600;
  // After construction the state is still disconnected and there is no context or thread, so the
  // test does not depend on the named port being present.
  Connection connection(MODBUS_CONNECT_TYPE_SERIAL, serial);
  EXPECT_EQ(connection.GetConnectTypeFromConnection(), MODBUS_CONNECT_TYPE_SERIAL);
  EXPECT_EQ(connection.GetSerialConnInfoFromConnection()->baudRate, 921600u);
  EXPECT_EQ(connection.GetConnStatusFromConnection(), MODBUS_CONN_DISCONNECTED);
  EXPECT_EQ(connection.GetConnStatusNextFromConnection(), MODBUS_CONN_DISCONNECTED);
  EXPECT_EQ(connection.GetModbusCtxFromConnection(), nullptr);
  EXPECT_EQ(connection.GetThreadPtr4ConnectStatus(), nullptr);
  EXPECT_EQ(connection.GetConfigMapPtrFromConnection(), nullptr);

  Device device(true);
  EXPECT_TRUE(device.GetAutoPollingFromDevice());
  EXPECT_FALSE(device.GetStopFlagFromDevice());
  EXPECT_EQ(device.GetDevStatusFromDevice(), MODBUS_DEV_UNREACHABLE);
  EXPECT_EQ(device.GetDevStatusNextFromDevice(), MODBUS_DEV_UNREACHABLE);
  // The bridges do nothing without a health status.
  device.set_device_status_error(std::error_code(4, std::generic_category()), "x");
  device.reset_device_status_error();
  connection.set_device_status_error(std::error_code(7, std::generic_category()), "x");
  connection.reset_device_status_error();
}

namespace {

std::atomic<int> g_threadsRunning{0};
// Kept only to compare with null. The worker deletes the thread behind this pointer, so it must
// not be dereferenced.
std::atomic<std::thread*> g_replacedSeen{nullptr};

// The worker takes ownership of the thread it replaces. Joining must come before delete, because
// destroying a joinable std::thread terminates the process. The count rises only after that, so a
// reader who sees 1 knows that the replaced thread has ended and g_replacedSeen is set.
void WaitUntilStopped(Device* device, std::thread* replaced) {
  g_replacedSeen.store(replaced);
  if (replaced != nullptr) {
    replaced->join();
    delete replaced;
  }
  ++g_threadsRunning;
  std::unique_lock<std::mutex> lock(device->m_waitMutex);
  // The predicate covers both a stop flag set before the wait began and a spurious wakeup; a bare
  // wait could miss the first and sleep on.
  device->m_condVar.wait(lock, [device] { return device->GetStopFlagFromDevice(); });
  --g_threadsRunning;
}

// Returns immediately, but its std::thread stays joinable after the function ends, so the next
// worker still has to join and delete it.
void EndAtOnce(Device*, std::thread* replaced) {
  if (replaced != nullptr) {
    replaced->join();
    delete replaced;
  }
}

// Ends as soon as the state reads disconnected. The caller must therefore set another state before
// starting it, or the wait is over before it begins.
void WaitUntilDisconnected(Connection* connection) {
  ++g_threadsRunning;
  std::unique_lock<std::mutex> lock(connection->m_waitMutex);
  connection->m_condVar.wait(lock, [connection] {
    return connection->GetConnStatusFromConnection() == MODBUS_CONN_DISCONNECTED;
  });
  --g_threadsRunning;
}

}  // namespace

TEST(ModbusObjectTest, DestroyingADeviceWakesAndJoinsItsThread) {
  Connection connection(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
  std::string err;
  auto device = std::make_shared<Device>();
  device->SetNodePath2Device("/c/d");
  ASSERT_EQ(connection.InsertDevice2ChildrenMap("/c/d", device, err), 0);

  device->CreateDeviceThread(EndAtOnce);
  // The next thread is handed the one it replaces.
  device->CreateDeviceThread(WaitUntilStopped);
  // Makes sure that the worker has started. Otherwise the zero expected after the deletion could
  // simply mean that it had not counted itself yet.
  ASSERT_TRUE(WaitFor([] { return g_threadsRunning.load() == 1; }));
  EXPECT_NE(g_replacedSeen.load(), nullptr);

  // Returns only once the waiting thread has been woken and joined.
  EXPECT_EQ(connection.DeleteDevice2ChildrenMap("/c/d", err), 0);
  EXPECT_EQ(g_threadsRunning.load(), 0);

  // A device that never started joins nothing.
  auto idle = std::make_shared<Device>();
  ASSERT_EQ(connection.InsertDevice2ChildrenMap("/c/idle", idle, err), 0);
  EXPECT_EQ(connection.DeleteDevice2ChildrenMap("/c/idle", err), 0);
}

TEST(ModbusObjectTest, DestroyingAConnectionStopsItsConnectThreads) {
  auto connection = std::make_shared<Connection>(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
  // A new connection starts out disconnected, which would let the worker leave at once and make
  // the waits for a count of 1 and then 2 unreliable.
  connection->SetConnStatus2Connection(MODBUS_CONN_CONNECTING);
  connection->CreateConnectStatusThread(WaitUntilDisconnected);
  ASSERT_TRUE(WaitFor([] { return g_threadsRunning.load() == 1; }));
  // A restart moves the running thread to the previous slot and starts a new one.
  connection->SetThreadPtr4DeletePreviousThread(connection->GetThreadPtr4ConnectStatus());
  connection->CreateConnectStatusThread(WaitUntilDisconnected);
  ASSERT_TRUE(WaitFor([] { return g_threadsRunning.load() == 2; }));
  EXPECT_NE(connection->GetThreadPtr4ConnectStatus(), connection->GetThreadPtr4DeletePreviousThread());
  // Both slots hold a live thread at this point, so the count falls from 2 to 0 only if the
  // teardown wakes and waits for both of them.
  connection->TearDown();
  EXPECT_EQ(g_threadsRunning.load(), 0);
  EXPECT_EQ(connection->GetThreadPtr4ConnectStatus(), nullptr);
  connection.reset();  // the teardown is over: nothing left to join
}

namespace {

// A start that runs while the teardown joins the connect thread moves that thread to the
// previous slot (it starts no new one once torn down).
void MoveToPreviousSlotOnDisconnect(Connection* connection) {
  // Returns once the teardown has set the disconnected state, with the count already lowered. The
  // slot change that follows is therefore ordered before the checks in the test by the join, not
  // by the counter.
  WaitUntilDisconnected(connection);
  // Both slots can now name this one thread, which is why the teardown has to free it only once.
  connection->SetThreadPtr4DeletePreviousThread(connection->GetThreadPtr4ConnectStatus());
}

// A connect thread that deletes its own connection: its teardown cannot join it.
void TearDownFromInside(Connection* connection) {
  ++g_threadsRunning;
  connection->TearDown();
  --g_threadsRunning;
}

}  // namespace

TEST(ModbusObjectTest, TearDownFreesAThreadMovedToThePreviousSlotOnceAndNeverJoinsItself) {
  auto moved = std::make_shared<Connection>(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
  moved->SetConnStatus2Connection(MODBUS_CONN_CONNECTING);
  moved->CreateConnectStatusThread(MoveToPreviousSlotOnDisconnect);
  ASSERT_TRUE(WaitFor([] { return g_threadsRunning.load() == 1; }));
  moved->TearDown();  // under AddressSanitizer a second delete of the thread shows up here
  EXPECT_EQ(g_threadsRunning.load(), 0);
  EXPECT_EQ(moved->GetThreadPtr4DeletePreviousThread(), nullptr);

  std::vector<std::string> lines;
  std::mutex linesMutex;
  // The sink can be called from the connect thread while the test reads the lines, hence the
  // mutex. It captures local variables by reference, so the previous sink is put back before they
  // go out of scope.
  const auto previous = zelko::oru_sdk::set_log_sink(
      [&](const zelko::oru_sdk::LogRecord& record) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(record.text);
      });
  auto self = std::make_shared<Connection>(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
  self->SetNodePath2Connection("/self");
  self->CreateConnectStatusThread(TearDownFromInside);
  // The count is also zero before the worker starts, so IsTornDown is needed to show that it has
  // run. The local shared_ptr keeps the object alive while its own thread tears it down.
  ASSERT_TRUE(WaitFor([&] { return self->IsTornDown() && g_threadsRunning.load() == 0; }));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(linesMutex);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("/self") != std::string::npos && l.find("detached") != std::string::npos;
    });
  }));
  zelko::oru_sdk::set_log_sink(previous);
  self.reset();
}

TEST(ModbusObjectTest, HealthStatusIsReleasedWithTheObject) {
  std::weak_ptr<DeviceStatus> weak;
  {
    Connection connection(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
    std::string err;
    auto status = DeviceStatus::get_or_create("/released");
    weak = status;
    connection.set_device_status(status);
    auto device = std::make_shared<Device>(true);
    device->set_device_status(status);
    connection.InsertDevice2ChildrenMap("/released/d", device, err);
    // Drops the local reference, leaving the connection and the device as the holders under test.
    // Since the weak pointer expires at the end, get_or_create keeps no owning reference of its
    // own.
    status.reset();
    EXPECT_FALSE(weak.expired());
    connection.DeleteDevice2ChildrenMap("/released/d", err);
    // Removing the device does not end the status, because the connection still shares it; only
    // leaving the block releases the last owner.
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}
