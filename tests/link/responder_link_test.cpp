// The link object on an in-process link: the initialized, connected and disconnected
// events, and the rebuild of the device model from a restored tree. Connections that
// reach the line talk to a real Modbus slave (tests/support).

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <oru_sdk/oru_sdk.h>
#include <oru_sdk/testing/harness.h>

#include "engine/modbus_proc.h"
#include "link/modbus_link.h"
#include "model/device_status.h"
#include "model/modbus_connection.h"
#include "model/modbus_device.h"
#include "model/modbus_folder.h"
#include "model/modbus_mgr.h"
#include "model/modbus_point.h"
#include "tests/link/link_fixture.h"
#include "tests/support/deadline.h"
#include "tests/support/link_records.h"
#include "tests/support/modbus_test_server.h"

namespace {

namespace sdk = zelko::oru_sdk;
using sdk::NodePath;
using sdk::Variant;
using sdk::testing::LinkHarness;
using modbus_test::kDeadline;
using modbus_test::ModbusTestServer;
using modbus_test::TcpLine;

using Attributes = std::vector<std::pair<std::string, Variant>>;

// Tests take entries out by position: "$port" sits at index 2, and erasing `begin() + 2` gives a
// connection that cannot be rebuilt. Keep the order of the first three entries, or those tests
// remove another setting.
Attributes IpConnection(int port, const char* host = "127.0.0.1") {
  return {{"$$$isit", "ipConn"},       {"$host", host},
          {"$port", port},             {"$transport", "TCP"},
          {"$timeout", 500},           {"$retries", 1},
          {"$maxReadBits", 2000},      {"$maxReadRegisterCount", 125},
          {"$maxWriteRegisterCount", 120}, {"$useMultipleWritesOnly", "AS_APPROPRIATE"},
          {"$deviceStatus", false}};
}

// Only the baud rate varies between callers. The connection stored with these attributes has the
// status DISCONNECTED and its test never reports connected, so the serial device named here need
// not exist.
Attributes SerialConnection(int baudRate) {
  return {{"$$$isit", "serialConn"},  {"$transportType", "RTU"},
          {"$commPortId", "/dev/ttyUSB9"}, {"$baudRate", baudRate},
          {"$dataBits", 8},           {"$stopBits", 1},
          {"$parity", "EVEN"},        {"$timeout", 500},
          {"$retries", 1},            {"$maxReadBits", 2000},
          {"$maxReadRegisterCount", 125}, {"$maxWriteRegisterCount", 120},
          {"$useMultipleWritesOnly", "AS_APPROPRIATE"}};  // no "$deviceStatus": counts as false
}

// "$slaveId" must stay at index 1, since a test erases `begin() + 1` to get a device that cannot
// be rebuilt. The number goes in as given, with no range check, so that a value such as 70000 can
// be stored and its handling on restore observed.
Attributes DeviceAttributes(int slaveId, int pollIntervalMs) {
  return {{"$$$isit", "dev"},
          {"$slaveId", slaveId},
          {"$pollInterval (ms)", pollIntervalMs},
          {"$zeroOnFailedPoll", false},
          {"$useBatchPolling", false},
          {"$contiguousBatchRequestsOnly", false},
          {"$sysDeviceType", "6a3c0f1e-2b4d-4c8e-9f10-1234567890ab"},
          {"$sysId", "0e9d8c7b-6a5f-4e3d-8c2b-ba0987654321"},
          {"$autoPolling", false}};
}

// The offset is a double here although the model holds a whole number: 3.9 can be stored and comes
// back as 3. `writable` is stored for every register type, also for INPUT and DISCRETE, whose
// points get no "setvalue" action whatever it says.
Attributes PointAttributes(const char* registerType, const char* dataType, bool writable, double offset = 0) {
  return {{"$$$isit", "point"},   {"$registerType", registerType}, {"$offset", offset},
          {"$dataType", dataType}, {"$numberOfRegisters", 1},     {"$bit", -1},
          {"$scaling", 1.0},       {"$scalingOffset", 0.0},        {"$isWritable", writable},
          {"$sysUnitName", "unit"}};
}

// Settings besides the defaults, so that a restore shows them as stored.
_MODBUS_LINK_CONN_CONFIG ConnConfig() {
  // The round-trip test reads back the timeout of 700, the read limit of 100 registers and the
  // NEVER setting. A change of these numbers must be made there as well.
  _MODBUS_LINK_CONN_CONFIG cfg = modbus_test::ConnCfg(700, 1000, 100);
  cfg.maxWriteRegisterCount = 90;
  cfg.useMultipleWritesOnly = MODBUS_MULTI_WRITE_NEVER;
  return cfg;
}

// Tests lay out a stored tree node by node, parents first, restart the link on it and then look at
// two sides: the model through the Find functions, and the node tree through snapshots. Storing
// alone builds no model object; only the rebuild at a start does. Tests that need a store written
// by the link itself create their objects through the Add procedures and restart with `RestartOn`.
class ResponderLinkTest : public link_test::LinkFixture {
 protected:
  // Stores one node on the running link, as the node writers would have kept it.
  void Store(const std::string& path, const Attributes& attributes, int mode = 2, Variant value = Variant()) {
    // The builder works from the parent, so the path is split: "/a/d/v" becomes the parent "/a/d"
    // and the new node "v".
    const NodePath p(path);
    sdk::NodeBuilder builder(p.get_parent_path());
    builder.make_node(p.get_name(), "node").serializable(mode);
    // A node stored without a value stays without one. A number seen later on a point stored this
    // way can therefore only have come from a poll.
    if (!value.is_null()) builder.value(value);
    for (const auto& kv : attributes) builder.config(kv.first, kv.second);
    // The result of the build arrives in a callback. Waiting on the future makes `Store`
    // synchronous, which keeps `done` alive until the callback has set it and has the parent in
    // place before the next call stores a child.
    std::promise<std::error_code> done;
    h.responder().build_nodes(builder, [&](const std::vector<sdk::NodeInfo>&, const std::error_code& ec) {
      done.set_value(ec);
    });
    // A set error code converts to true, hence the ASSERT_FALSE. A failed assertion leaves only
    // this helper; the calling test goes on, with the failure recorded.
    ASSERT_FALSE(done.get_future().get()) << path;
  }
  // Status nodes carry the kind "status", so they are not taken for nodes whose creation stopped
  // before the attributes were written.
  void StoreStatus(const std::string& path, const char* text) {
    Store(path, {{"$$$isit", "status"}}, 2, Variant(text));
  }

  // The process ends and starts again on `store`, a store text the link kept; the model
  // of `connection` goes with the old process.
  void RestartOn(const std::string& store, const char* connection) {
    // Callers take the store text before this call, as a string of their own, so the deletion
    // below cannot change what is imported.
    std::string err;
    // The test process itself does not end, and the model lives outside the link object. Without
    // this deletion a lookup after the restart could find the old object and pass although nothing
    // was rebuilt.
    ASSERT_EQ(DeleteConnectionProc(NodePath(connection), err), 0) << err;
    h.wait_idle();
    impl.reset();
    h.restart([&](sdk::Link& link) {
      Install(link);
      // The image goes in after the handlers are installed and while the restart is still being
      // set up, so the start rebuilds from this text.
      link.import_image(sdk::json::from_json_string(store));
    });
    h.wait_idle();
  }

  // The process ends and starts again on the kept store.
  void Restart() {
    // No connection is deleted here, unlike in `RestartOn`: nodes put in by `Store` have no model
    // objects yet, so there is nothing of the old process to remove.
    impl.reset();
    h.restart([this](sdk::Link& link) { Install(link); });
    h.wait_idle();
  }

  // The names of the action children of a node, in creation order.
  std::vector<std::string> Actions(const std::string& path) const {
    // The result is empty for a missing node as well as for a node without actions. A test that
    // must tell the two apart has to check the node itself too.
    std::vector<std::string> out;
    const auto node = h.snapshot(NodePath(path));
    if (!node) return out;
    for (const std::string& child : node->children) {
      const auto c = h.snapshot(NodePath(path) / child);
      // Children that are not actions, such as status nodes, points and folders, are passed over,
      // so the result can be compared directly with the expected action lists.
      if (c && c->action) out.push_back(child);
    }
    return out;
  }

  // The body is shared by two tests, one reporting connected without an error and one with an
  // error code; the only difference it expects is the log line.
  void CheckConnectedRestarts(const std::error_code& ec);

  // A number may be held as a signed, unsigned or floating value depending on where it came from,
  // so each kind is compared as a double. A missing node or a value that is not a number gives
  // false, which lets callers poll with this before the first value has arrived.
  bool HasNumber(const std::string& path, double expected) const {
    const Variant v = Value(path);
    if (v.is_int()) return static_cast<double>(v.get_int()) == expected;
    if (v.is_uint()) return static_cast<double>(v.get_uint()) == expected;
    return v.is_double() && v.get_double() == expected;
  }

  // Gives a null value when the node does not exist, so that it can be used in wait conditions; a
  // node that exists without a value may look the same.
  Variant Value(const std::string& path) const {
    const auto node = h.snapshot(NodePath(path));
    return node ? node->value : Variant();
  }

  // The line "/a" to `server`, stored CONNECTING or CONNECTED, whose device "d" was
  // polling the holding register "v".
  void StoreRunningLine(const ModbusTestServer& server, const char* connectionStatus) {
    // The last argument of the point below is the serializable mode, not a value. The point starts
    // without a number, at offset 0, so tests set holding register 0 on the slave and wait for
    // that number to appear. The interval of 20 ms keeps these waits short.
    Store("/a", IpConnection(server.port()));
    StoreStatus("/a/Connection Status", connectionStatus);
    Store("/a/d", DeviceAttributes(1, 20));
    StoreStatus("/a/d/Device Status", "POLLING");
    Store("/a/d/v", PointAttributes("HOLDING", "UINT16", false), 1);
  }
};

// These lists are compared element by element with the children in creation order, so a reordering
// of the actions fails the tests just as a missing one does.
const std::vector<std::string> kConnectionActions = {"adddevice", "importdevice", "export", "delete", "restart",
                                                     "stop"};
const std::vector<std::string> kDeviceActions = {"addfolder", "addpoint", "import", "export",
                                                 "clone",     "start",    "delete"};
const std::vector<std::string> kFolderActions = {"addfolder", "addpoint", "import", "editfolder",
                                                 "clone",     "export",   "delete"};

TEST_F(ResponderLinkTest, InitializedWithoutErrorCreatesTheRootActions) {
  const std::vector<std::string> rootNodes = {"addipconnection", "addserialconnection", "importconnection",
                                              "scanforserialports", "apply_configuration"};
  // `created` says whether the root actions must exist afterwards: it follows the error code
  // alone, while the log level decides only whether the success line is written.
  struct Case {
    std::error_code ec;
    sdk::LogLevel level;
    bool created;
  };
  const std::vector<Case> cases = {
      {{}, sdk::LogLevel::Info, true},
      {{}, sdk::LogLevel::Error, true},  // created even when the line is not written
      {sdk::make_oru_error(sdk::errc::injected_fault), sdk::LogLevel::Info, false},
  };
  for (const Case& c : cases) {
    // Each case has a harness of its own, so root nodes made by an earlier case cannot satisfy a
    // later one. The link object is declared after the harness and is therefore destroyed before
    // it.
    LinkHarness local;
    ResponderLink link(local.link());
    BindLinkHandlers(local.link(), link);
    sdk::set_log_level(c.level);
    local.deliver_initialized(c.ec, "ready");
    local.wait_idle();
    // The level is set by a free function, not per link, so it is put back before the checks and
    // does not carry over to the next case.
    sdk::set_log_level(sdk::LogLevel::Info);
    for (const std::string& name : rootNodes) {
      EXPECT_EQ(local.has(NodePath("/") / name), c.created) << name << " level " << static_cast<int>(c.level);
    }
    if (c.created) {
      EXPECT_TRUE(local.snapshot(NodePath("/apply_configuration"))->hidden);
      EXPECT_EQ(local.has_log_line_containing("ResponderLink - Responder link initialized - ready"),
                c.level == sdk::LogLevel::Info);
    } else {
      EXPECT_TRUE(local.has_log_line_containing("ResponderLink - Responder link not successfully initialized"));
    }
  }
  // The harnesses of the loop are destroyed by now. The global pointer goes back to the fixture's
  // link, which is still there when the test is torn down.
  g_link_ptr = &h.link();
}

// One stored tree covers each kind of object along with nodes that must be ignored. After the
// restart the model, the action children, the number of connections and the log are checked in
// turn. No connected report is delivered, so the ports given here are never contacted.
TEST_F(ResponderLinkTest, RestartRebuildsObjectsFromTheirAttributes) {
  Store("/ip1", IpConnection(1502));
  StoreStatus("/ip1/Connection Status", "CONNECTED");
  Store("/ip1/dev1", DeviceAttributes(70000 /* kept as its low 8 bits */, 120000));
  StoreStatus("/ip1/dev1/Device Status", "POLLING");
  Store("/ip1/dev1/last successful poll", {}, 1);  // no "$$$isit": left alone
  // The stored channel type differs from the node's name on purpose: after the restore the folder
  // reports "fold", so the name decides and not the attribute.
  Store("/ip1/dev1/fold", {{"$$$isit", "folder"}, {"$sysChannelType", "other"}});
  Store("/ip1/dev1/fold/hr", PointAttributes("HOLDING", "UINT16", true, 3.9));
  // Marked writable but of type INPUT, as the next one is DISCRETE: both must come back without
  // "setvalue". The point "ro" is the opposite case, a holding register that is not writable.
  Store("/ip1/dev1/ir", PointAttributes("INPUT", "INT16", true), 1);
  Store("/ip1/dev1/di", PointAttributes("DISCRETE", "BOOLEAN", true), 1);
  Store("/ip1/dev1/ro", PointAttributes("HOLDING", "UINT16", false), 1);
  Store("/ip1/dev1/coil", PointAttributes("COIL", "BOOLEAN", true), 1);
  Store("/ser1", SerialConnection(115200));
  StoreStatus("/ser1/Connection Status", "DISCONNECTED");
  Store("/ser1/keep", DeviceAttributes(1, 1000));
  StoreStatus("/ser1/keep/Device Status", "UNREACHABLE");
  Store("/ser1/odd", DeviceAttributes(2, 1000));
  StoreStatus("/ser1/odd/Device Status", "CONNECTING");
  // "SLEEPING" is not a known status text; such a device gets UNREACHABLE as its next state.
  Store("/ser1/junk", DeviceAttributes(3, 1000));
  StoreStatus("/ser1/junk/Device Status", "SLEEPING");
  Store("/gizmo", {{"$$$isit", "gizmo"}, {"$host", "x"}});
  Store("/act", {{"$$$isit", "action"}});
  Store("/num", {{"$$$isit", 2}});

  Restart();

  auto ip = FindConnection("/ip1");
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->GetIpConnInfoFromConnection()->host, "127.0.0.1");
  EXPECT_EQ(ip->GetIpConnInfoFromConnection()->port, 1502);
  // The stored status becomes the next state, that is, what the connection is to return to. The
  // current state stays DISCONNECTED until a connected report starts it.
  EXPECT_EQ(ip->GetConnStatusNextFromConnection(), MODBUS_CONN_CONNECTED);
  EXPECT_EQ(ip->GetConnStatusFromConnection(), MODBUS_CONN_DISCONNECTED);  // nothing starts before connected
  auto serial = FindConnection("/ser1");
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->GetSerialConnInfoFromConnection()->baudRate, 115200u);
  EXPECT_EQ(serial->GetConnStatusNextFromConnection(), MODBUS_CONN_DISCONNECTED);

  auto dev1 = FindDevice("/ip1/dev1");
  ASSERT_NE(dev1, nullptr);
  // 70000 is 273 * 256 + 112, so the slave id becomes 112. The poll interval, 120000, is wider
  // than 16 bits and must come back uncut.
  EXPECT_EQ(dev1->GetDevCfgFromDevice().slaveId, 70000 % 256);
  EXPECT_EQ(dev1->GetDevCfgFromDevice().pollInterval, 120000u);
  EXPECT_EQ(dev1->GetDevStatusNextFromDevice(), MODBUS_DEV_POLLING);
  struct DeviceCase {
    const char* path;
    _MODBUS_DEVICE_STATUS next;
  };
  // The next state is not a plain copy of the stored text: UNREACHABLE becomes READY, CONNECTING
  // stays CONNECTING, and an unknown text becomes UNREACHABLE.
  for (const DeviceCase& c : std::vector<DeviceCase>{{"/ser1/keep", MODBUS_DEV_READY},
                                                      {"/ser1/odd", MODBUS_DEV_CONNECTING},
                                                      {"/ser1/junk", MODBUS_DEV_UNREACHABLE}}) {
    auto device = FindDevice(c.path);
    ASSERT_NE(device, nullptr) << c.path;
    EXPECT_EQ(device->GetDevStatusNextFromDevice(), c.next) << c.path;
  }

  std::string err;
  auto folder = dev1->FindFolder2ChildrenMap(NodePath("/ip1/dev1/fold"), err);
  ASSERT_NE(folder, nullptr) << err;
  EXPECT_EQ(folder->GetSysChannelTypeFromFolder(), "fold");
  auto hr = dev1->FindPoint2ChildrenMap(NodePath("/ip1/dev1/fold/hr"), err);
  ASSERT_NE(hr, nullptr) << err;
  EXPECT_EQ(hr->GetPointCfgFromPoint().offset, 3u);
  EXPECT_EQ(hr->GetPointTypeFromPoint(), MODBUS_POINT_TYPE_HOLDING);

  // Action children, in order; "setvalue" only for writable coils and holding registers.
  EXPECT_EQ(Actions("/ip1"), kConnectionActions);
  EXPECT_EQ(Actions("/ser1"), kConnectionActions);
  EXPECT_EQ(Actions("/ip1/dev1"), kDeviceActions);
  EXPECT_EQ(Actions("/ip1/dev1/fold"), kFolderActions);
  const std::vector<std::string> writable = {"setvalue", "editpoint", "clone", "delete"};
  const std::vector<std::string> readOnly = {"editpoint", "clone", "delete"};
  EXPECT_EQ(Actions("/ip1/dev1/fold/hr"), writable);
  EXPECT_EQ(Actions("/ip1/dev1/coil"), writable);
  EXPECT_EQ(Actions("/ip1/dev1/ir"), readOnly);
  EXPECT_EQ(Actions("/ip1/dev1/di"), readOnly);
  EXPECT_EQ(Actions("/ip1/dev1/ro"), readOnly);

  // Unknown kinds, action nodes and a kind that is not a text are left alone.
  for (const char* path : {"/gizmo", "/act", "/num"}) {
    EXPECT_EQ(FindConnection(path), nullptr) << path;
    EXPECT_TRUE(Actions(path).empty()) << path;
  }
  EXPECT_TRUE(Actions("/ip1/dev1/last successful poll").empty());
  // Only "/ip1" and "/ser1" count. The map is shared by the whole process, so the exact size also
  // requires that no connection of an earlier test is left in it.
  EXPECT_EQ(GetConnectionMapFromGlobalMap().size(), 2u);

  for (const char* line : {"(11): Link - Restore ip", "(11): Link - Restore serial", "(11): Link - Restore dev",
                           "(11): Link - Restore folder", "(11): Link - Restore point",
                           "(11): Link - Connection node /ip1 created", "(11): Link - Device node /ip1/dev1 created",
                           "(11): Link - Folder node /ip1/dev1/fold created",
                           "(11): Link - Point node /ip1/dev1/fold/hr created"}) {
    EXPECT_TRUE(h.has_log_line_containing(line)) << line;
  }
}

// Three failures side by side: a connection without its port, a device without its slave id, and a
// connection whose action nodes cannot be created. The first two keep their nodes and get their
// actions, though no model object exists for them.
TEST_F(ResponderLinkTest, ObjectsThatCannotBeRebuiltStillGetTheirActions) {
  Attributes noPort = IpConnection(1502);
  noPort.erase(noPort.begin() + 2);
  Store("/bad", noPort);
  StoreStatus("/bad/Connection Status", "CONNECTED");
  Store("/good", IpConnection(1502));
  Attributes noSlave = DeviceAttributes(1, 1000);
  noSlave.erase(noSlave.begin() + 1);
  Store("/good/noslave", noSlave);
  StoreStatus("/good/noslave/Device Status", "POLLING");
  // The point's own attributes are complete. It fails because its device was not rebuilt, which
  // leaves it no model object to belong to.
  Store("/good/noslave/p", PointAttributes("HOLDING", "UINT16", true), 1);
  // The fault is set after the tree is stored and before the restart, so it hits the rebuild of
  // the actions of "/good". One failure on "adddevice" leaves the connection without any action.
  h.fail_next(sdk::RequestKind::BuildNodes, "/good/adddevice");
  Restart();

  EXPECT_EQ(FindConnection("/bad"), nullptr);
  EXPECT_TRUE(h.has_log_line_containing("Failed to restore ipFailed to analyze param(s)  [$port] "));
  EXPECT_EQ(Actions("/bad"), kConnectionActions);

  EXPECT_EQ(FindDevice("/good/noslave"), nullptr);
  EXPECT_TRUE(h.has_log_line_containing("Failed to restore dev"));
  EXPECT_EQ(Actions("/good/noslave"), kDeviceActions);
  EXPECT_TRUE(h.has_log_line_containing("Failed to restore point"));

  // Action children that cannot be created: one line, no retry.
  EXPECT_TRUE(Actions("/good").empty());
  EXPECT_TRUE(h.has_log_line_containing("Failed to create the node(s)  on creating connection node /good"));
  // "/good" is in the model despite its missing actions; "/bad" has its actions but is not in the
  // model.
  EXPECT_EQ(GetConnectionMapFromGlobalMap().size(), 1u);
}

// A process ended between the steps of an object node's creation leaves the node
// without its "$" attributes. The next start removes each such node with everything
// below it, one line each, rebuilds every complete object, and keeps none of them.
TEST_F(ResponderLinkTest, HalfMadeObjectNodesAreRemovedAndEveryCompleteObjectRestores) {
  Store("/ok", IpConnection(1502));
  StoreStatus("/ok/Connection Status", "DISCONNECTED");
  Store("/ok/half", {});  // device: node and children made, attributes not
  StoreStatus("/ok/half/Device Status", "READY");
  Store("/ok/half/last successful poll", {}, 1);
  Store("/ok/dev", DeviceAttributes(1, 1000));
  StoreStatus("/ok/dev/Device Status", "READY");
  Store("/ok/dev/last successful poll", {}, 1);  // made without "$$$isit": kept
  Store("/ok/dev/halfpoint", {}, 1);
  Store("/ok/dev/halffolder", {});
  // This point is complete, yet it goes with its unfinished folder: removal takes the whole
  // subtree.
  Store("/ok/dev/halffolder/p", PointAttributes("HOLDING", "UINT16", false), 1);
  Store("/ok/dev/f", {{"$$$isit", "folder"}, {"$sysChannelType", "f"}});
  Store("/ok/dev/f/p", PointAttributes("HOLDING", "UINT16", true), 1);
  Store("/ok/dev/p", PointAttributes("INPUT", "INT16", false, 4), 1);
  Store("/bare", {});  // a node directly below the root, never a connection

  Restart();

  // Only the topmost unfinished nodes are listed.
  const std::vector<std::string> removed = {"/ok/half", "/ok/dev/halfpoint", "/ok/dev/halffolder", "/bare"};
  for (const std::string& path : removed) {
    EXPECT_FALSE(h.has(NodePath(path))) << path;
    // The colon right after the path keeps the match exact: a line about "/ok/half/Device Status"
    // would not count for "/ok/half".
    const std::string line = "Removing node " + path + ": its creation did not finish";
    const auto lines = h.log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(line) != std::string::npos; }),
              1)
        << path;
  }
  EXPECT_EQ(FindDevice("/ok/half"), nullptr);
  auto dev = FindDevice("/ok/dev");
  ASSERT_NE(dev, nullptr);
  std::string err;
  // The complete point below the removed folder must be gone from the model too, not only from the
  // tree.
  EXPECT_EQ(dev->FindPoint2ChildrenMap(NodePath("/ok/dev/halffolder/p"), err), nullptr);
  EXPECT_NE(dev->FindFolder2ChildrenMap(NodePath("/ok/dev/f"), err), nullptr) << err;
  EXPECT_NE(dev->FindPoint2ChildrenMap(NodePath("/ok/dev/f/p"), err), nullptr) << err;
  EXPECT_NE(dev->FindPoint2ChildrenMap(NodePath("/ok/dev/p"), err), nullptr) << err;
  EXPECT_TRUE(h.has(NodePath("/ok/dev/last successful poll")));
  EXPECT_EQ(Actions("/ok"), kConnectionActions);
  EXPECT_EQ(Actions("/ok/dev"), kDeviceActions);
  EXPECT_EQ(Actions("/ok/dev/f"), kFolderActions);
  EXPECT_FALSE(h.has_log_line_containing("Failed to restore"));

  // What is kept now restores whole, with nothing more to remove.
  const std::string store = h.store_text();
  // The quotes on both sides match the whole path, so "/ok/half" is not found inside a longer
  // path.
  for (const std::string& path : removed) EXPECT_EQ(store.find("\"" + path + "\""), std::string::npos) << path;
  // The first restart logged its removals. Without clearing them the checks below would find those
  // lines and fail although the second restart removed nothing.
  h.clear_logs();
  RestartOn(store, "/ok");
  EXPECT_FALSE(h.has_log_line_containing("Removing node"));
  EXPECT_FALSE(h.has_log_line_containing("Failed to restore"));
  // Looked up again, because the pointer from before belongs to the connection that `RestartOn`
  // deleted.
  dev = FindDevice("/ok/dev");
  ASSERT_NE(dev, nullptr);
  EXPECT_NE(dev->FindPoint2ChildrenMap(NodePath("/ok/dev/f/p"), err), nullptr) << err;
  EXPECT_NE(dev->FindPoint2ChildrenMap(NodePath("/ok/dev/p"), err), nullptr) << err;
}

// The rebuild belongs to the start of the link. A complete connection node that appears later gets
// neither a model object nor actions, which is why the other tests restart after `Store`.
TEST_F(ResponderLinkTest, NodesCreatedWhileRunningAreNotRebuilt) {
  Store("/live", IpConnection(1502));
  h.wait_idle();
  EXPECT_EQ(FindConnection("/live"), nullptr);
  EXPECT_TRUE(Actions("/live").empty());
}

// Here the link's own procedures write the nodes, not `Store`, so the test fails if the names or
// types of the attributes written and those read on restore drift apart.
TEST_F(ResponderLinkTest, AStoreWrittenByTheLinkComesBackTheSame) {
  auto server = ModbusTestServer::StartTcp();
  std::string err;
  ASSERT_EQ(AddIPConnectionProc(NodePath("/"), "rt", TcpLine(server->port()), ConnConfig(), err, kAddByAction,
                                kNoHealthStatus),
            0)
      << err;
  modbus_test::DevOptions options;
  options.slaveId = 9;
  options.pollInterval = 2500;
  options.batch = true;
  ASSERT_EQ(AddDeviceProc(NodePath("/rt"), "d", modbus_test::DevCfg(options), err, kAddByAction, kNoAutoPolling), 0)
      << err;
  ASSERT_EQ(AddFolderProc(NodePath("/rt/d"), "f", err, kAddByAction), 0) << err;
  _MODBUS_LINK_POINT_CONFIG pointCfg = modbus_test::PointCfg(MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_FLOAT32, 17, 2);
  pointCfg.scaling = 0.5;
  pointCfg.isWritable = true;
  // Success is any result from 0 up here, whereas the other Add procedures must return exactly 0.
  ASSERT_GE(AddPointProc(NodePath("/rt/d/f"), "p", pointCfg, MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_FLOAT32, err,
                         kAddByAction),
            0)
      << err;
  auto before = FindDevice("/rt/d");
  ASSERT_NE(before, nullptr);
  // Copied out before the restart: the device must come back with the same id, not with a newly
  // made one.
  const std::string sysId = before->GetDevCfgFromDevice().sysId;
  // Writes still under way must end first, or the store text could miss nodes or attributes that
  // were just created.
  h.wait_idle();
  const std::string store = h.store_text();
  // The next process starts on the store the link kept.
  RestartOn(store, "/rt");

  auto connection = FindConnection("/rt");
  ASSERT_NE(connection, nullptr);
  const _MODBUS_LINK_CONN_CONFIG c = connection->GetConnCfgFromConnection();
  EXPECT_EQ(c.timeout, 700);
  EXPECT_EQ(c.retries, 3);
  EXPECT_EQ(c.maxReadRegisterCount, 100);
  EXPECT_EQ(c.useMultipleWritesOnly, MODBUS_MULTI_WRITE_NEVER);
  auto device = FindDevice("/rt/d");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetDevCfgFromDevice().slaveId, 9);
  EXPECT_EQ(device->GetDevCfgFromDevice().pollInterval, 2500u);
  EXPECT_TRUE(device->GetDevCfgFromDevice().useBatchPolling);
  EXPECT_EQ(device->GetDevCfgFromDevice().sysId, sysId);
  auto point = device->FindPoint2ChildrenMap(NodePath("/rt/d/f/p"), err);
  ASSERT_NE(point, nullptr) << err;
  EXPECT_EQ(point->GetPointDataTypeFromPoint(), MODBUS_DATA_TYPE_FLOAT32);
  EXPECT_EQ(point->GetPointCfgFromPoint().offset, 17u);
  EXPECT_DOUBLE_EQ(point->GetPointCfgFromPoint().scaling, 0.5);
  EXPECT_EQ(Actions("/rt"), kConnectionActions);
  EXPECT_EQ(Actions("/rt/d"), kDeviceActions);
  EXPECT_EQ(Actions("/rt/d/f"), kFolderActions);
  EXPECT_EQ(Actions("/rt/d/f/p"), (std::vector<std::string>{"setvalue", "editpoint", "clone", "delete"}));
}

// A device polling when its slave went away is stored UNREACHABLE with POLLING kept as
// its next state: after a restart of the link during the outage it polls again once
// its line is back, without "Start polling".
TEST_F(ResponderLinkTest, ADevicePollingWhenItsLineWentDownPollsAfterALinkRestart) {
  auto server = ModbusTestServer::StartTcp();
  server->SetHoldingRegisters(4, {11});
  std::string err;
  ASSERT_EQ(AddIPConnectionProc(NodePath("/"), "rt", TcpLine(server->port()), ConnConfig(), err, kAddByAction,
                                kNoHealthStatus),
            0)
      << err;
  modbus_test::DevOptions options;
  options.pollInterval = 20;
  ASSERT_EQ(AddDeviceProc(NodePath("/rt"), "d", modbus_test::DevCfg(options), err, kAddByAction, kNoAutoPolling), 0)
      << err;
  const auto pointCfg = modbus_test::PointCfg(MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_UINT16, 4);
  ASSERT_GE(AddPointProc(NodePath("/rt/d"), "v", pointCfg, MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_UINT16, err,
                         kAddByAction),
            0)
      << err;
  // The device must have reached its slave before polling is started, so that the test begins from
  // READY.
  ASSERT_TRUE(h.wait_for([&] { return Value("/rt/d/Device Status") == Variant("READY"); }, kDeadline));
  ASSERT_EQ(StartDeviceProc(NodePath("/rt/d"), kPathIsDevice, err), 0) << err;
  ASSERT_TRUE(h.wait_for([&] { return HasNumber("/rt/d/v", 11); }, kDeadline));

  // The slave goes away: the line is lost and cannot come back.
  server->RefuseConnections(true);
  // Connections are refused before the open one is dropped. In the other order the link could
  // reconnect in between and the outage would never be seen.
  server->DropConnection();
  // Both statuses are awaited, as they are separate nodes: the store taken next must show the
  // device UNREACHABLE while its line is still trying to connect.
  ASSERT_TRUE(h.wait_for(
      [&] {
        return Value("/rt/d/Device Status") == Variant("UNREACHABLE") &&
               Value("/rt/Connection Status") == Variant("CONNECTING");
      },
      kDeadline));
  h.wait_idle();
  const std::string store = h.store_text();
  RestartOn(store, "/rt");
  auto device = FindDevice("/rt/d");
  ASSERT_NE(device, nullptr);
  // The stored text UNREACHABLE alone would give READY, as with "/ser1/keep" above. POLLING here
  // shows that the kept next state is used instead.
  EXPECT_EQ(device->GetDevStatusNextFromDevice(), MODBUS_DEV_POLLING);

  server->ClearFaults();
  // The register changes from 11 to 12, so a value kept from before the restart cannot satisfy the
  // wait below.
  server->SetHoldingRegisters(4, {12});
  h.deliver_connected();
  EXPECT_TRUE(h.wait_for([&] { return HasNumber("/rt/d/v", 12); }, kDeadline))
      << Value("/rt/d/v").to_string();
  EXPECT_EQ(Value("/rt/d/Device Status"), Variant("POLLING"));
}

// Every connected report rescans the serial ports; a restored connection that was
// running reconnects on every connected report, and its polling device polls again
// without "Start polling"; one stored DISCONNECTED and one created while the link runs
// are left alone.
void ResponderLinkTest::CheckConnectedRestarts(const std::error_code& ec) {
  // Three slaves, one for each case: a line stored as running, one stored as stopped, and one
  // created while the link runs. Their counts of accepted connections show which lines the link
  // really opened.
  auto running = ModbusTestServer::StartTcp();
  auto stopped = ModbusTestServer::StartTcp();
  auto live = ModbusTestServer::StartTcp();
  running->SetHoldingRegisters(0, {1234});
  StoreRunningLine(*running, "CONNECTED");
  Store("/b", IpConnection(stopped->port()));
  StoreStatus("/b/Connection Status", "DISCONNECTED");
  Store("/b/d", DeviceAttributes(1, 20));
  // The device is stored as POLLING below a stopped line; that alone must not open the line.
  StoreStatus("/b/d/Device Status", "POLLING");
  Restart();
  const std::string port = AddScanPort("ttyUSB0");
  h.deliver_initialized();
  ASSERT_TRUE(h.wait_for([&] { return h.has(NodePath("/addserialconnection")); }, kDeadline));

  h.deliver_connected(ec);
  EXPECT_TRUE(h.wait_for([&] { return HasNumber("/a/d/v", 1234); }, kDeadline))
      << Value("/a/d/v").to_string();
  // The ports were rescanned: the one found is offered to the serial-connection action.
  EXPECT_TRUE(h.wait_for(
      [&] {
        const auto node = h.snapshot(NodePath("/addserialconnection"));
        // The node, its action and the parameter may each still be absent while the rescan runs;
        // null then means another try, not a failure.
        const auto* choice = node && node->action ? node->action->param("commPortId") : nullptr;
        return choice && choice->enum_values.find(port) != std::string::npos;
      },
      kDeadline));
  EXPECT_EQ(Value("/a/Connection Status"), Variant("CONNECTED"));
  EXPECT_EQ(Value("/a/d/Device Status"), Variant("POLLING"));
  // An error in the report suppresses only this log line; the restarts above happen in both cases.
  EXPECT_EQ(h.has_log_line_containing("ResponderLink - Responder link connected!"), !ec);

  std::string err;
  ASSERT_EQ(AddIPConnectionProc(NodePath("/"), "live", TcpLine(live->port()), ConnConfig(), err, kAddByAction,
                                kNoHealthStatus),
            0)
      << err;
  // Waiting for the first connection fixes the count at 1, so that a restart of this line by the
  // next report would show as 2.
  ASSERT_TRUE(h.wait_for([&] { return live->AcceptedCount() == 1; }, kDeadline));

  // Connected at the time of the next report: restarted all the same.
  const size_t accepted = running->AcceptedCount();
  h.deliver_connected(ec);
  // The status may read CONNECTED before and after, so a newly accepted connection is the evidence
  // of a restart.
  EXPECT_TRUE(h.wait_for([&] { return running->AcceptedCount() > accepted; }, kDeadline));
  // A number not used before: 4321 can only come from a poll made after this point, not from the
  // 1234 read earlier.
  running->SetHoldingRegisters(0, {4321});
  EXPECT_TRUE(h.wait_for([&] { return HasNumber("/a/d/v", 4321); }, kDeadline));

  // Checked last, once the running line has reconnected and polled, so that a wrongly restarted
  // line has had time to show itself.
  EXPECT_EQ(live->AcceptedCount(), 1u);
  EXPECT_EQ(stopped->AcceptedCount(), 0u);
  EXPECT_EQ(Value("/b/Connection Status"), Variant("DISCONNECTED"));
  auto b = FindConnection("/b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetConnStatusFromConnection(), MODBUS_CONN_DISCONNECTED);
}

TEST_F(ResponderLinkTest, ConnectedRestartsTheConnectionsThatWereRunning) { CheckConnectedRestarts({}); }

// The error code reaches the handler with the report, but the stored lines must start all the
// same.
TEST_F(ResponderLinkTest, ConnectedWithAnErrorStillRestarts) {
  CheckConnectedRestarts(sdk::make_oru_error(sdk::errc::injected_fault));
}

// A connected report that comes before the stored tree is back leaves each restored
// line to its rebuild, which starts it once its whole subtree is there: it connects
// once and polls.
TEST_F(ResponderLinkTest, ALineRebuiltAfterTheConnectedReportStartsOnceWhole) {
  auto server = ModbusTestServer::StartTcp();
  server->SetHoldingRegisters(0, {4321});
  StoreRunningLine(*server, "CONNECTED");
  impl.reset();
  h.restart([this](sdk::Link& link) {
    Install(link);
    // The report is delivered and fully handled inside the setup of the restart, before the
    // harness goes on with the stored tree. Notifying after `restart` returns would test the usual
    // order instead.
    link.notify_connected();
    ASSERT_TRUE(link.wait_until_idle());
  });

  EXPECT_TRUE(h.wait_for([&] { return HasNumber("/a/d/v", 4321); }, kDeadline))
      << Value("/a/d/v").to_string();
  EXPECT_EQ(Value("/a/d/Device Status"), Variant("POLLING"));
  // A start by the connected report and another by the rebuild would give two accepted
  // connections; exactly one is allowed.
  EXPECT_EQ(server->AcceptedCount(), 1u);
  EXPECT_EQ(Actions("/a/d/v"), (std::vector<std::string>{"editpoint", "clone", "delete"}));
}

TEST_F(ResponderLinkTest, DisconnectedLeavesEverythingRunning) {
  auto server = ModbusTestServer::StartTcp();
  server->SetHoldingRegisters(0, {77});
  // Stored as CONNECTING rather than CONNECTED: a line that was still trying when the process
  // ended counts as running too and is started by the report.
  StoreRunningLine(*server, "CONNECTING");
  Restart();
  h.deliver_connected();
  ASSERT_TRUE(h.wait_for([&] { return HasNumber("/a/d/v", 77); }, kDeadline));

  h.deliver_disconnected();
  EXPECT_TRUE(h.has_log_line_containing("ResponderLink - Responder link disconnected!"));
  // Counted after the disconnected report, so the three further requests awaited next show that
  // polling goes on. The accepted count of 1 shows that they came over the same connection,
  // without a reconnect.
  const size_t handled = server->HandledCount();
  EXPECT_TRUE(server->WaitForHandled(handled + 3, kDeadline));
  EXPECT_EQ(server->AcceptedCount(), 1u);
  EXPECT_EQ(Value("/a/Connection Status"), Variant("CONNECTED"));
  EXPECT_EQ(Value("/a/d/Device Status"), Variant("POLLING"));
}

}  // namespace
