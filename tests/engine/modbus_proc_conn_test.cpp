// Connection and device operations against a real Modbus slave: adds in their modes,
// start with back-off, device states across starts and stops, deletes, failure texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

using ConnOpsTest = EngineTest;

// The four add modes differ in two results, checked per case: whether a node is there and whether
// a connect thread starts. The connection object itself is registered in all four, even where no
// node is built.
TEST_F(ConnOpsTest, AddModesCreateStartOrOnlyRegister) {
  // kAddByRestore rewrites the attributes of a node that exists already (a restored one).
  sdk::NodeBuilder restored(NodePath("/"));
  // A bare node without connection attributes, so that the $host checked at the end can only come
  // from the add with kAddByRestore.
  restored.make_node("m1", "node");
  h.responder().build_nodes(restored, [](auto&&...) {});
  // The node must be in the tree before the loop runs, or the kAddByRestore case would find
  // nothing to rewrite.
  ASSERT_TRUE(h.wait_for([&] { return h.has(NodePath("/m1")); }));

  struct Case {
    const char* name;
    unsigned char mode;
    bool node;
    bool started;
  };
  // For m1 the expected node is the one built above, so its `node` flag shows that the add kept
  // it. For m9 nothing may appear in the tree although Conn() finds the object.
  for (const Case& c : {Case{"m0", kAddByAction, true, true}, Case{"m1", kAddByRestore, true, false},
                        Case{"m2", kAddByImport, true, false}, Case{"m9", kAddRegisterOnly, false, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    ASSERT_EQ(AddIp(c.name, c.mode), 0);
    auto connection = Conn(path);
    ASSERT_NE(connection, nullptr);
    // Read once, without a wait: whatever node the mode creates must be visible when the add
    // returns. The connect results below come from another thread and are waited for.
    EXPECT_EQ(h.has(NodePath(path)), c.node);
    if (c.started) {
      EXPECT_TRUE(WaitConn(path, MODBUS_CONN_CONNECTED));
      EXPECT_TRUE(WaitValue(path + "/Connection Status", "CONNECTED"));
      EXPECT_TRUE(h.wait_for([&] { return h.has(NodePath(path + "/stop")); }));
    } else {
      // Without a start there is neither a state change nor a connect thread, so both can be read
      // directly.
      EXPECT_EQ(connection->GetConnStatusFromConnection(), MODBUS_CONN_DISCONNECTED);
      EXPECT_EQ(connection->GetThreadPtr4ConnectStatus(), nullptr);
    }
  }
  // An import publishes its status value although nothing was started.
  EXPECT_EQ(Value("/m2/Connection Status"), "DISCONNECTED");
  EXPECT_TRUE(h.wait_for([&] { return h.snapshot(NodePath("/m1"))->has_attribute("$host"); }));
  EXPECT_FALSE(h.has(NodePath("/m1/Connection Status")));  // the restore brings its own
}

TEST_F(ConnOpsTest, DuplicateConnectionIsRefusedAndLeavesTheFirstAlone) {
  // Added by import, the first connection stays DISCONNECTED. Had the refused kAddByAction below
  // started it by mistake, its status would give that away.
  ASSERT_EQ(AddIp("c", kAddByImport), 0);
  auto first = Conn("/c");
  std::string err;
  EXPECT_EQ(AddIPConnectionProc(NodePath("/"), "c", Ip(), ConnCfg(), err, kAddByAction, kNoHealthStatus), -1);
  EXPECT_EQ(err, "Failed to insert connection : /c Already exists ");
  // Compares the object, not just the path: the refused add must not have replaced the registered
  // connection with a new one.
  EXPECT_EQ(Conn("/c"), first);
  EXPECT_EQ(first->GetConnStatusFromConnection(), MODBUS_CONN_DISCONNECTED);
}

// A connection lies directly below the root and never lands on another node there.
TEST_F(ConnOpsTest, ConnectionOutsideTheRootOrOnAnotherNodeIsRefused) {
  // Builds the root's action nodes. /addipconnection then serves twice: as a parent that is not
  // the root, and as a name below the root that is already taken.
  CreateRootNode(NodePath("/"));
  ASSERT_TRUE(h.wait_for([&] { return h.has(NodePath("/addipconnection")); }, kDeadline));
  std::string err;
  EXPECT_EQ(AddIPConnectionProc(NodePath("/addipconnection"), "c", Ip(), ConnCfg(), err, kAddByImport, kNoHealthStatus),
            -1);
  EXPECT_EQ(err, "Parameter is invalid [parent] /addipconnection ");
  // Cleared so that the next comparison sees the text of the second refusal alone.
  err.clear();
  // No connection is registered under this name, only an action node exists. The refusal therefore
  // has to take the node tree into account, not just the registered connections.
  EXPECT_EQ(AddIPConnectionProc(NodePath("/"), "addipconnection", Ip(), ConnCfg(), err, kAddByAction, kNoHealthStatus),
            -1);
  EXPECT_EQ(err, "Failed to insert connection : /addipconnection Already exists ");
  EXPECT_EQ(Conn("/addipconnection"), nullptr);
  EXPECT_TRUE(h.snapshot(NodePath("/addipconnection"))->action.has_value());  // the root action stays
}

TEST_F(ConnOpsTest, SerialConnectionConnectsAndMakesItsDeviceReady) {
  // A local, so it is destroyed when the test body ends, before the fixture's TearDown. That is
  // why the connection is deleted at the end of the body and not left to the fixture.
  auto rtu = ModbusTestServer::StartRtu(3);
  const _MODBUS_LINK_SERIAL serial = RtuSerial(rtu->device_path());
  std::string err;
  ASSERT_EQ(AddSerialConnectionProc(NodePath("/"), "s", serial, ConnCfg(), err, kAddByAction, kNoHealthStatus), 0)
      << err;
  ASSERT_TRUE(WaitConn("/s", MODBUS_CONN_CONNECTED));
  EXPECT_EQ(Conn("/s")->GetConnectTypeFromConnection(), MODBUS_CONNECT_TYPE_SERIAL);
  DevOptions o;
  // Must match the slave id given to StartRtu above.
  o.slaveId = 3;
  ASSERT_EQ(AddDev("/s", "d", o), 0);
  EXPECT_TRUE(WaitDev("/s/d", MODBUS_DEV_READY));
  EXPECT_TRUE(WaitValue("/s/d/Device Status", "READY"));
  EXPECT_EQ(DeleteConnectionProc(NodePath("/s"), err), 0) << err;  // before the pty goes
}

// A refused connect is retried without user action. With a timeout of 20 ms the first ten failures
// wait 20 ms each, about 200 ms together, before the wait becomes 40 ms.
TEST_F(ConnOpsTest, RefusedConnectsBackOffThenConnect) {
  // Refusal is switched on before the add, because kAddByAction connects at once and could
  // otherwise succeed on its first attempt.
  server->RefuseConnections(true);
  const std::string target = "Can not connect to IP device 127.0.0.1:" + std::to_string(server->port());
  ASSERT_EQ(AddIp("c", kAddByAction, ConnCfg(20)), 0);
  EXPECT_TRUE(WaitLog(target + ". Waiting for 20ms"));
  // Between two attempts the connection still counts as CONNECTING; it does not fall back to
  // DISCONNECTED.
  EXPECT_EQ(Conn("/c")->GetConnStatusFromConnection(), MODBUS_CONN_CONNECTING);
  EXPECT_TRUE(WaitValue("/c/Connection Status", "CONNECTING"));
  // The eleventh failure in a row waits twice the timeout.
  EXPECT_TRUE(WaitLog(target + ". Waiting for 40ms"));
  // Nothing is restarted here: the attempt after the current wait has to succeed by itself.
  server->RefuseConnections(false);
  EXPECT_TRUE(WaitConn("/c", MODBUS_CONN_CONNECTED));
  EXPECT_TRUE(WaitValue("/c/Connection Status", "CONNECTED"));
}

TEST_F(ConnOpsTest, StopEndsTheBackOffAndRestartConnects) {
  server->RefuseConnections(true);
  // A long back-off: the stop must end it at once, and the restart must not wait for it.
  ASSERT_EQ(AddIp("c", kAddByAction, ConnCfg(60000)), 0);
  // The log line shows that the thread has reached its wait, so the stop below interrupts a
  // back-off and not a connect attempt.
  ASSERT_TRUE(WaitLog("Waiting for 60000ms"));
  std::string err;
  EXPECT_EQ(StopConnectionProc(NodePath("/c"), err), 0);
  // The state is already set when the stop returns, while the end of the thread and the published
  // value are waited for.
  EXPECT_EQ(Conn("/c")->GetConnStatusFromConnection(), MODBUS_CONN_DISCONNECTED);
  EXPECT_TRUE(WaitLog("Terminate thread : onTime4Connect"));
  EXPECT_TRUE(WaitValue("/c/Connection Status", "DISCONNECTED"));
  // The stop action belongs to a started connection and goes away with the stop.
  EXPECT_TRUE(h.wait_for([&] { return !h.has(NodePath("/c/stop")); }));

  server->RefuseConnections(false);
  // Two restarts in a row: each replaced connect thread is joined by its successor.
  EXPECT_EQ(RestartConnectionProc(NodePath("/c"), err), 0) << err;
  // Issued without waiting for CONNECTED, so it may hit the first restart's thread in the middle
  // of its attempt.
  EXPECT_EQ(RestartConnectionProc(NodePath("/c"), err), 0) << err;
  EXPECT_TRUE(WaitConn("/c", MODBUS_CONN_CONNECTED));
}

TEST_F(ConnOpsTest, DeviceOfAnUnconnectedLineWaitsForTheConnect) {
  // Imported, hence not started: the device below is added to a line that is down, and the health
  // status is on so that the reason can be read there.
  ASSERT_EQ(AddIp("c", kAddByImport, ConnCfg(), kWithHealthStatus), 0);
  ASSERT_EQ(AddDev("/c", "d"), 0);
  auto device = Dev("/c/d");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetDevStatusFromDevice(), MODBUS_DEV_UNREACHABLE);
  // The next state is the one a connect will bring the device to. Here it goes from READY to
  // POLLING once the device has become READY, as checked after the start.
  EXPECT_EQ(device->GetDevStatusNextFromDevice(), MODBUS_DEV_READY);
  EXPECT_FALSE(device->GetDevCfgFromDevice().sysDeviceType.empty());  // GUID defaults
  EXPECT_FALSE(device->GetDevCfgFromDevice().sysId.empty());
  // The state name and the connection path follow each other without a separator.
  const std::string text = "Device can't start -> connection status : DISCONNECTED/c";
  EXPECT_TRUE(h.wait_for([&] { return Health("/c") == text; }));
  EXPECT_TRUE(h.has_log_line_containing("Connection error : " + text));

  std::string err;
  ASSERT_EQ(StartConnectionProc(NodePath("/c"), err), 0) << err;
  EXPECT_TRUE(WaitDev("/c/d", MODBUS_DEV_READY));
  EXPECT_EQ(device->GetDevStatusNextFromDevice(), MODBUS_DEV_POLLING);
  // The health text is withdrawn once the line is up, so an old failure does not stay on a working
  // connection.
  EXPECT_TRUE(h.wait_for([&] { return Health("/c").empty(); }));
}

// The line comes up while an add or a clone still builds the device: the connect
// thread's start and the add's or the import's own start must make the device READY
// once, and never poll it.
TEST_F(ConnOpsTest, DeviceAddedWhileItsLineConnectsIsStartedOnceAndDoesNotPoll) {
  for (const bool clone : {false, true}) {
    // The order of the two starts depends on timing, so the race is run eight times per variant.
    // Each round has a connection of its own, /c0 to /c7 and /k0 to /k7, and no state carries
    // over.
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(std::string(clone ? "clone " : "add ") + std::to_string(round));
      const std::string conn = std::string(clone ? "/k" : "/c") + std::to_string(round);
      const std::string dev = conn + "/d";
      // The add takes a bare name, so the leading slash is cut off: "/k3" becomes "k3".
      ASSERT_EQ(AddIp(conn.substr(1), kAddByImport), 0);
      if (clone) {
        // The source has to exist before the line starts. Added by import, it is left for the
        // connect thread to start.
        ASSERT_EQ(AddDev(conn, "src", {}, kAddByImport), 0);
      }
      // The count below must cover this round's start only.
      h.clear_logs();
      std::string err;
      ASSERT_EQ(StartConnectionProc(NodePath(conn), err), 0) << err;
      if (clone) {
        ASSERT_EQ(CloneProc(NodePath(conn + "/src"), MODBUS_ISIT_DEV, "d", err), 0) << err;
      } else {
        ASSERT_EQ(AddDev(conn, "d"), 0);
      }
      ASSERT_TRUE(WaitConn(conn, MODBUS_CONN_CONNECTED));
      ASSERT_TRUE(WaitDev(dev, MODBUS_DEV_READY));
      // The connect thread starts the devices under the connection mutex once CONNECTED;
      // the device thread publishes READY under the device mutex, after the state.
      { ConnectionMutexHold passed(Conn(conn)); }
      { DeviceMutexHold passed(Dev(dev)); }
      h.wait_idle();
      // Copied only after both mutexes have been passed and the harness is idle, so a second start
      // would already have left its line. The clone's source does not disturb the count, since
      // "/k0/src" does not contain "/k0/d".
      const std::vector<std::string> lines = h.log_lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find("Start onTime4Device for " + dev) != l.npos; }),
                1);
      EXPECT_FALSE(h.has_log_line_containing("Start onTime4Polling for " + dev));
      EXPECT_EQ(Dev(dev)->GetDevStatusFromDevice(), MODBUS_DEV_READY);
      EXPECT_EQ(Value(dev + "/Device Status"), "READY");
      EXPECT_TRUE(h.has(NodePath(dev + "/start")));
      if (clone) {
        EXPECT_TRUE(WaitDev(conn + "/src", MODBUS_DEV_READY));  // started by the connect
      }
    }
  }
}

TEST_F(ConnOpsTest, StartAndStopPollingToggleTheDevice) {
  AddConnected("c");
  ASSERT_EQ(AddDev("/c", "d"), 0);
  ASSERT_TRUE(WaitDev("/c/d", MODBUS_DEV_READY));
  EXPECT_TRUE(WaitValue("/c/d/Device Status", "READY"));
  EXPECT_TRUE(h.has(NodePath("/c/d/start")));

  std::string err;
  ASSERT_EQ(StartDeviceProc(NodePath("/c/d"), kPathIsDevice, err), 0) << err;
  EXPECT_TRUE(WaitDev("/c/d", MODBUS_DEV_POLLING));
  // The two actions replace each other: a polling device offers stop, a READY one offers start.
  EXPECT_TRUE(h.wait_for([&] { return h.has(NodePath("/c/d/stop")) && !h.has(NodePath("/c/d/start")); }));

  // With kStopAndRestart the device ends up READY again and can be started; it does not become
  // UNREACHABLE as it does when its line stops.
  ASSERT_EQ(StopDeviceProc(NodePath("/c/d"), kStopAndRestart, err), 0) << err;
  EXPECT_TRUE(WaitDev("/c/d", MODBUS_DEV_READY));
  EXPECT_TRUE(WaitValue("/c/d/Device Status", "READY"));
  EXPECT_TRUE(h.wait_for([&] { return h.has(NodePath("/c/d/start")) && !h.has(NodePath("/c/d/stop")); }));

  // A device that is UNREACHABLE cannot be stopped; the caller's text stays.
  Dev("/c/d")->SetDevStatus2Device(MODBUS_DEV_UNREACHABLE);
  // A marker text: if the refused stop wrote or cleared the error, the comparison would show it.
  err = "kept";
  EXPECT_EQ(StopDeviceProc(NodePath("/c/d"), kStopAndRestart, err), -1);
  EXPECT_EQ(err, "kept");
}

TEST_F(ConnOpsTest, AutoPollingDevicePollsAtOnceAndStopsOnStopPolling) {
  AddConnected("c");
  ASSERT_EQ(AddDev("/c", "d", {}, kAddByAction, kWithAutoPolling), 0);
  ASSERT_TRUE(WaitDev("/c/d", MODBUS_DEV_POLLING));
  EXPECT_TRUE(h.wait_for([&] { return Value("/c/d/last successful poll") != "<none>"; }));

  std::string err;
  ASSERT_EQ(StopDeviceProc(NodePath("/c/d"), kStopAndRestart, err), 0) << err;
  ASSERT_TRUE(WaitDev("/c/d", MODBUS_DEV_READY));
  EXPECT_TRUE(WaitLog("Info : terminate thread : onTimePolling"));
  // Read again after the poll thread has reported its end, since a thread that is finishing must
  // not overwrite the READY set before.
  EXPECT_EQ(Dev("/c/d")->GetDevStatusFromDevice(), MODBUS_DEV_READY);
  // Polling resumes only with the start action.
  ASSERT_EQ(StartDeviceProc(NodePath("/c/d"), kPathIsDevice, err), 0) << err;
  EXPECT_TRUE(WaitDev("/c/d", MODBUS_DEV_POLLING));
}

// Two devices on one line, one polling and one only READY, show that a stop remembers the state of
// each and that the next start restores it.
TEST_F(ConnOpsTest, StopKeepsNextStatesAndTheStartResumesThem) {
  AddConnected("c");
  ASSERT_EQ(AddDev("/c", "poll"), 0);
  ASSERT_EQ(AddDev("/c", "ready"), 0);
  ASSERT_TRUE(WaitDev("/c/poll", MODBUS_DEV_READY));
  ASSERT_TRUE(WaitDev("/c/ready", MODBUS_DEV_READY));
  std::string err;
  ASSERT_EQ(StartDeviceProc(NodePath("/c/poll"), kPathIsDevice, err), 0);
  ASSERT_TRUE(WaitDev("/c/poll", MODBUS_DEV_POLLING));

  ASSERT_EQ(StopConnectionProc(NodePath("/c"), err), 0) << err;
  EXPECT_EQ(Conn("/c")->GetConnStatusFromConnection(), MODBUS_CONN_DISCONNECTED);
  for (const char* d : {"/c/poll", "/c/ready"}) {
    EXPECT_EQ(Dev(d)->GetDevStatusFromDevice(), MODBUS_DEV_UNREACHABLE) << d;
    EXPECT_TRUE(WaitValue(std::string(d) + "/Device Status", "UNREACHABLE")) << d;
  }
  // While the current state is UNREACHABLE for both, the next state holds what each was doing
  // before the stop.
  EXPECT_EQ(Dev("/c/poll")->GetDevStatusNextFromDevice(), MODBUS_DEV_POLLING);
  EXPECT_EQ(Dev("/c/ready")->GetDevStatusNextFromDevice(), MODBUS_DEV_READY);
  EXPECT_TRUE(WaitValue("/c/Connection Status", "DISCONNECTED"));

  // The first start of /c/poll logged thread lines too. Without clearing them, the two log checks
  // below could be decided by old lines.
  h.clear_logs();
  ASSERT_EQ(StartConnectionProc(NodePath("/c"), err), 0) << err;
  EXPECT_TRUE(WaitDev("/c/poll", MODBUS_DEV_POLLING));
  EXPECT_TRUE(WaitDev("/c/ready", MODBUS_DEV_READY));
  // The polling device gets a poll thread directly, without a device thread.
  EXPECT_TRUE(h.has_log_line_containing("Start onTime4Polling for /c/poll"));
  EXPECT_FALSE(h.has_log_line_containing("OnTime4DeviceProc for /c/poll"));
}

TEST_F(ConnOpsTest, StopOfANeverStartedConnectionOnlyPublishesItsDevices) {
  ASSERT_EQ(AddIp("c", kAddByImport), 0);
  ASSERT_EQ(AddDev("/c", "d", {}, kAddByImport), 0);
  auto connection = Conn("/c");
  // Kept to prove that a stop without a running thread neither frees nor replaces the modbus
  // context.
  modbus_t* ctx = connection->GetModbusCtxFromConnection();
  std::string err;
  EXPECT_EQ(StopConnectionProc(NodePath("/c"), err), 0);
  EXPECT_EQ(connection->GetConnStatusFromConnection(), MODBUS_CONN_DISCONNECTED);
  EXPECT_EQ(connection->GetModbusCtxFromConnection(), ctx);
  EXPECT_EQ(Dev("/c/d")->GetDevStatusNextFromDevice(), MODBUS_DEV_READY);
  EXPECT_TRUE(WaitValue("/c/d/Device Status", "UNREACHABLE"));
}

// Covers both ways a polling device goes away: deleted by itself (d), and taken along by the
// delete of its connection (e). Neither is stopped first.
TEST_F(ConnOpsTest, DeleteDeviceAndConnectionRemoveNodesAndObjects) {
  AddConnected("c");
  ASSERT_EQ(AddDev("/c", "d"), 0);
  ASSERT_EQ(AddDev("/c", "e"), 0);
  ASSERT_TRUE(WaitDev("/c/d", MODBUS_DEV_READY));
  // Gives the poll thread a register to read, so the delete meets a device that does real
  // requests.
  AddPoint("/c/d", "p", MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, 4);
  std::string err;
  ASSERT_EQ(StartDeviceProc(NodePath("/c/d"), kPathIsDevice, err), 0);
  ASSERT_TRUE(WaitDev("/c/d", MODBUS_DEV_POLLING));

  EXPECT_EQ(DeleteDeviceProc(NodePath("/c/d"), err, kDeleteWithNode), 0) << err;
  // The object is gone when the delete returns; the node's removal is waited for.
  EXPECT_EQ(Dev("/c/d"), nullptr);
  EXPECT_TRUE(h.wait_for([&] { return !h.has(NodePath("/c/d")); }));

  ASSERT_TRUE(WaitDev("/c/e", MODBUS_DEV_READY));  // as for d: its device thread has made it READY
  ASSERT_EQ(StartDeviceProc(NodePath("/c/e"), kPathIsDevice, err), 0);
  ASSERT_TRUE(WaitDev("/c/e", MODBUS_DEV_POLLING));
  EXPECT_EQ(DeleteConnectionProc(NodePath("/c"), err), 0) << err;
  EXPECT_EQ(Conn("/c"), nullptr);
  // The map is global, so it is empty only if the delete removed the one connection this test
  // created.
  EXPECT_TRUE(GetConnectionMapFromGlobalMap().empty());
  EXPECT_TRUE(h.wait_for([&] { return !h.has(NodePath("/c")); }));
}

TEST_F(ConnOpsTest, FailuresGiveTheirTexts) {
  ASSERT_EQ(AddIp("c", kAddByImport), 0);
  ASSERT_EQ(AddDev("/c", "d", {}, kAddByImport), 0);
  const std::string noConnection = MODBUS_ERRMSG_MAP_FAILED_TO_GET + "/nope";
  // Each `run` makes one failing call and hands the error text out through its argument, which
  // lets procedures with different parameters share one table.
  struct Case {
    const char* what;
    std::function<int(std::string&)> run;
    std::string err;
  };
  // The paths choose the failure: "/nope" has no connection, while "/c/x" has an existing
  // connection but no such device. Texts are compared whole, so the trailing spaces count.
  const std::vector<Case> cases = {
      {"start", [](std::string& e) { return StartConnectionProc(NodePath("/nope"), e); }, noConnection},
      {"stop", [](std::string& e) { return StopConnectionProc(NodePath("/nope"), e); }, noConnection},
      {"restart", [](std::string& e) { return RestartConnectionProc(NodePath("/nope"), e); }, noConnection},
      {"delete", [](std::string& e) { return DeleteConnectionProc(NodePath("/nope"), e); }, noConnection},
      {"add device",
       [](std::string& e) { return AddDeviceProc(NodePath("/nope"), "d", DevCfg(), e, kAddByAction, kNoAutoPolling); },
       noConnection},
      {"duplicate device",
       [](std::string& e) { return AddDeviceProc(NodePath("/c"), "d", DevCfg(), e, kAddByAction, kNoAutoPolling); },
       "Failed to insert device : /c/d Already exists "},
      {"start device", [](std::string& e) { return StartDeviceProc(NodePath("/nope/x"), kPathIsDevice, e); },
       MODBUS_ERRMSG_MAP_FAILED_TO_GET + "/nope/x"},
      {"stop device", [](std::string& e) { return StopDeviceProc(NodePath("/c/x"), kStopAndRestart, e); },
       "Does Not exist "},
      {"delete device", [](std::string& e) { return DeleteDeviceProc(NodePath("/c/x"), e, kDeleteWithNode); },
       "Does Not exist "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, as a text left over from the case before would itself make a device
    // delete fail.
    std::string err;
    EXPECT_EQ(c.run(err), -1);
    EXPECT_EQ(err, c.err);
  }
  // A failed delete also logs its text behind a prefix of its own, beyond returning it to the
  // caller.
  EXPECT_TRUE(h.has_log_line_containing("Failed to delete node " + noConnection));

  // A text left by an earlier step fails the delete, yet the device is gone.
  std::string err = "earlier";
  // A return of -1 here does not mean that the device still exists. Callers have to pass an empty
  // string if they want the result to reflect the delete alone.
  EXPECT_EQ(DeleteDeviceProc(NodePath("/c/d"), err, kDeleteWithNode), -1);
  EXPECT_EQ(Dev("/c/d"), nullptr);
  EXPECT_TRUE(h.has_log_line_containing("Failed to delete node earlier"));
}

}  // namespace
}  // namespace engine_test
