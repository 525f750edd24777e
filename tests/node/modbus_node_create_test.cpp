// Object nodes: the creation chains, their children and "$" attributes, the kept maps,
// the update forms, and creators blocking inside SDK handlers and completions.

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "model/device_status.h"
#include "node_fixture.h"
#include "tests/support/deadline.h"

namespace node_test {
namespace {

using modbus_test::kDeadline;
using sdk::RequestKind;
using sdk::SerializationMode;
using sdk::ValueType;

using Children = std::vector<std::pair<std::string, std::string>>;

// The rows every connection writes after the rows of its line.
const Attributes kRequestRows = {
    {"$timeout", 500u},
    {"$retries", 3u},
    {"$maxReadBits", 2000u},
    {"$maxReadRegisterCount", 125u},
    {"$maxWriteRegisterCount", 123u},
    {"$useMultipleWritesOnly", "ALWAYS"},
    {"$deviceStatus", false},
};

// Takes the line's rows by value and appends the shared ones, so the result keeps the order in
// which a connection writes its attributes.
Attributes WithRequestRows(Attributes line) {
  line.insert(line.end(), kRequestRows.begin(), kRequestRows.end());
  return line;
}

// Initialised at run time from kRequestRows. Objects of one source file are initialised in the
// order of their definition, so kRequestRows has to stay above this.
const Attributes kIpAttributes = WithRequestRows({
    {"$$$isit", "ipConn"},
    {"$host", "10.0.0.7"},
    {"$port", 1502u},
    {"$transport", "TCP"},
});

// Listed in the order of writing, which the node comparison checks. The creator test for handlers
// and completions relies on the count of nine, so a new attribute must be added there as well.
const Attributes kDeviceAttributes = {
    {"$$$isit", "dev"},
    {"$slaveId", 247u},
    {"$pollInterval (ms)", 1000u},
    {"$zeroOnFailedPoll", false},
    {"$useBatchPolling", true},
    {"$contiguousBatchRequestsOnly", false},
    {"$sysDeviceType", "type-1"},
    {"$sysId", "id-1"},
    {"$autoPolling", true},
};

// Pairs of node name and display name in order of creation. The two can differ: "restart" is shown
// as "Reconnect" and "stop" as "Disconnect".
const Children kConnectionChildren = {
    {"adddevice", "Add device"}, {"importdevice", "Import Device"}, {"export", "Export"},
    {"delete", "Delete"},        {"restart", "Reconnect"},          {"stop", "Disconnect"},
    {"Connection Status", "Connection Status"},
};

// Seven actions followed by two value nodes. The count of nine is also checked on its own in the
// test that creates devices inside handlers.
const Children kDeviceChildren = {
    {"addfolder", "Add folder"},
    {"addpoint", "Add point"},
    {"import", "Import folder"},
    {"export", "Export"},
    {"clone", "Clone"},
    {"start", "Start polling"},
    {"delete", "Delete"},
    {"Device Status", "Device Status"},
    {"last successful poll", "last successful poll"},
};

const Children kFolderChildren = {
    {"addfolder", "Add folder"}, {"addpoint", "Add point"}, {"import", "Import folder"}, {"editfolder", "Edit"},
    {"clone", "Clone"},          {"export", "Export"},      {"delete", "Delete"},
};

// Compares the published node with the map that the connection object keeps, since both must hold
// the same rows after creation.
TEST_F(NodeTreeTest, IpConnectionNodeCarriesItsAttributesChildrenAndKeptMap) {
  auto c = IpConnection("line1");
  ASSERT_EQ(CreateConnectionNode(c, "/", "line1"), 0);

  const auto node = Snap("/line1");
  EXPECT_EQ(node.profile, "node");
  EXPECT_EQ(node.display_name, "line1");
  EXPECT_EQ(node.serializable, SerializationMode::AttributesAndValue);
  EXPECT_EQ(node.value_type, ValueType::Null);
  EXPECT_EQ(Describe(node.attributes), Describe(kIpAttributes));
  EXPECT_EQ(ChildrenWithDisplayNames("/line1"), kConnectionChildren);
  // The kept map is a std::map and iterates by key, so the expected rows are sorted here; the node
  // above is compared in the order of writing.
  EXPECT_EQ(Describe(FromMap(c->GetConfigMapPtrFromConnection())), Describe(Sorted(kIpAttributes)));

  EXPECT_TRUE(LogHas(NodeLine("CreateConnectionNode 'line1' at /")));
  // These lines repeat the creator's wording letter for letter, so a changed log text has to be
  // changed here too.
  for (const char* line : {"SetMetaData2ConnectionNode /", "Create config items for TCP connection on /",
                           "CreateConnectionNode /line1 creating ...", "CreateConnectionNode /line1 cretated",
                           "CreateConnectionStatusNode /line1"}) {
    EXPECT_TRUE(DebugHas(DebugLine(line))) << line;
  }
}

TEST_F(NodeTreeTest, SerialConnectionNodeWritesTheSerialRows) {
  auto c = SerialConnection("rtu");
  ASSERT_EQ(CreateConnectionNode(c, "/", "rtu"), 0);
  const Attributes expected = WithRequestRows({
      {"$$$isit", "serialConn"},
      {"$transportType", "RTU"},
      {"$commPortId", "/dev/ttyUSB0"},
      {"$baudRate", 921600u},
      {"$dataBits", 8u},
      {"$stopBits", 1u},
      {"$parity", "EVEN"},
  });
  EXPECT_EQ(Describe(Snap("/rtu").attributes), Describe(expected));
  // Seven rows of the serial line plus the seven request rows; a repeated key would make the map
  // smaller.
  EXPECT_EQ(c->GetConfigMapPtrFromConnection()->size(), 14u);
  EXPECT_TRUE(DebugHas(DebugLine("Create config items for Serial RTU connection on /")));
}

// A connection created with the health-status flag writes "$deviceStatus" true, also
// when its attributes are rewritten (as at restore).
TEST_F(NodeTreeTest, ConnectionWithHealthStatusWritesDeviceStatusTrue) {
  auto c = IpConnection("dp");
  // Set before the node is created, because the attribute writer takes the flag from the
  // connection when it runs.
  c->set_device_status(DeviceStatus::get_or_create("/dp"));
  ASSERT_EQ(CreateConnectionNode(c, "/", "dp"), 0);
  EXPECT_EQ(Snap("/dp").attribute("$deviceStatus"), Variant(true));
  // A second write over the existing node. It must read the flag again and not fall back to the
  // false that a plain connection gets; the kept map is checked as well because the write replaces
  // it.
  SetMetaData2ConnectionNode(c, "/dp");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(Snap("/dp").attribute("$deviceStatus"), Variant(true));
  EXPECT_EQ(c->GetConfigMapPtrFromConnection()->at("$deviceStatus"), Variant(true));
}

TEST_F(NodeTreeTest, DeviceAndFolderNodesGetChildrenThenAttributes) {
  auto c = IpConnection("line1");
  ASSERT_EQ(CreateConnectionNode(c, "/", "line1"), 0);
  // The flag shows up as "$autoPolling" true in the expected device rows.
  auto d = AddDevice(c, "dev1", /*autoPolling=*/true);
  ASSERT_EQ(CreateDeviceNode(d, "/line1", "dev1"), 0);

  const auto dev = Snap("/line1/dev1");
  EXPECT_EQ(dev.display_name, "dev1");
  EXPECT_EQ(dev.serializable, SerializationMode::AttributesAndValue);
  // Attributes are written in the chain's last step, after the children, so finding both shows
  // that the chain ran to its end before the creator returned.
  EXPECT_EQ(Describe(dev.attributes), Describe(kDeviceAttributes));
  EXPECT_EQ(ChildrenWithDisplayNames("/line1/dev1"), kDeviceChildren);
  EXPECT_EQ(Describe(FromMap(d->GetConfigMapPtrFromDevice())), Describe(Sorted(kDeviceAttributes)));
  EXPECT_TRUE(LogHas(NodeLine("CreateDeviceNode /line1/dev1")));
  EXPECT_TRUE(LogHas(NodeLine("CreateDeviceNode /line1/dev1 created")));
  EXPECT_TRUE(DebugHas(DebugLine("CreateDeviceNode /line1/dev1 created")));

  // The name contains a blank, which has to survive in the node path, the "$sysChannelType"
  // attribute and the log lines.
  auto f = AddFolder(d, "/line1/dev1/Room A");
  ASSERT_EQ(CreateFolderNode(f, "/line1/dev1", "Room A"), 0);
  // Already in key order, since '$' sorts before 's', so the same list serves for the node and for
  // the sorted kept map.
  const Attributes folderAttributes = {{"$$$isit", "folder"}, {"$sysChannelType", "Room A"}};
  EXPECT_EQ(Describe(Snap("/line1/dev1/Room A").attributes), Describe(folderAttributes));
  EXPECT_EQ(ChildrenWithDisplayNames("/line1/dev1/Room A"), kFolderChildren);
  EXPECT_EQ(Describe(FromMap(f->GetConfigMapPtrFromFolder())), Describe(folderAttributes));
  for (const char* line : {"CreateFolderNode/line1/dev1", "CreateFolderNode /line1/dev1 creared",
                           "CreateFolderNode /line1/dev1/Room A creared"}) {
    EXPECT_TRUE(DebugHas(DebugLine(line))) << line;
  }
}

// Covers both conditions for "setvalue": the point must be writable, and its register type must be
// coil or holding. The second part breaks one condition at a time.
TEST_F(NodeTreeTest, PointNodesCarryTheirValueTypeAndSetValueOnlyWhenWritableCoilOrHolding) {
  auto c = IpConnection("line1");
  ASSERT_EQ(CreateConnectionNode(c, "/", "line1"), 0);
  auto d = AddDevice(c, "dev1");
  ASSERT_EQ(CreateDeviceNode(d, "/line1", "dev1"), 0);

  PointSpec spec;
  spec.dataType = MODBUS_DATA_TYPE_FLOAT32;
  spec.writable = true;
  spec.scaling = 0.5;
  auto p = AddPoint(d, "/line1/dev1/temp", spec);
  ASSERT_EQ(CreatePointNode(p, "/line1/dev1", "temp", ValueType::Number), 0);

  const auto node = Snap("/line1/dev1/temp");
  EXPECT_EQ(node.value_type, ValueType::Number);
  // A point keeps its attributes but not its value when serialized, unlike connections and
  // devices, which keep both.
  EXPECT_EQ(node.serializable, SerializationMode::Attributes);
  const Attributes expected = {
      {"$$$isit", "point"},   {"$registerType", "HOLDING"}, {"$offset", 300u},       {"$dataType", "FLOAT32"},
      {"$numberOfRegisters", 1u}, {"$bit", -1},             {"$scaling", 0.5},      {"$scalingOffset", 0.0},
      {"$isWritable", true},  {"$sysUnitName", "unit-1"},
  };
  EXPECT_EQ(Describe(node.attributes), Describe(expected));
  EXPECT_EQ(Describe(FromMap(p->GetConfigMapPtrFromPoint())), Describe(Sorted(expected)));
  // "setvalue" comes first when it is present; the remaining three keep their order with or
  // without it.
  const Children withSet = {{"setvalue", "Set"}, {"editpoint", "Edit"}, {"clone", "Clone"}, {"delete", "Delete"}};
  EXPECT_EQ(ChildrenWithDisplayNames("/line1/dev1/temp"), withSet);
  EXPECT_EQ(Snap("/line1/dev1/temp/setvalue").attribute("$$$isit"), Variant("action"));
  EXPECT_TRUE(DebugHas(DebugLine("CreatePointNode /line1/dev1/tempcreated")));

  // Writable but not a coil or holding register, and read-only: no "setvalue", no line.
  h.clear_logs();
  // Writable, but of a register type that cannot be set.
  PointSpec input;
  input.type = MODBUS_POINT_TYPE_INPUT;
  input.writable = true;
  // The opposite case: a type that could be set, with the writable flag left at its default.
  PointSpec readOnlyCoil;
  readOnlyCoil.type = MODBUS_POINT_TYPE_COIL;
  readOnlyCoil.dataType = MODBUS_DATA_TYPE_BOOLEAN;
  int n = 0;
  for (const PointSpec& s : {input, readOnlyCoil}) {
    const std::string name = "p" + std::to_string(n++);
    auto q = AddPoint(d, NodePath("/line1/dev1") / name, s);
    ASSERT_EQ(CreatePointNode(q, "/line1/dev1", name, ValueType::Number), 0);
    EXPECT_EQ(Snap(NodePath("/line1/dev1") / name).children,
              (std::vector<std::string>{"editpoint", "clone", "delete"}));
  }
  // The creator has to decide from the point it holds. A "Value is null" line would mean that a
  // lookup builder had run and found nothing.
  EXPECT_FALSE(h.has_log_line_containing("Value is null"));
}

// A chain that fails at a step returns -1, logs that step's line with the SDK's code and
// leaves what the earlier steps created.
TEST_F(NodeTreeTest, ChainFailingAtEachStepReturnsMinusOneAndKeepsEarlierSteps) {
  // The parents are built without any fault, so each row's failure belongs to its own new node.
  // The step numbers are the same for device, folder and point: node, children, attributes. A
  // connection has two steps, because its attributes go in with the node.
  auto c = IpConnection("line1");
  ASSERT_EQ(CreateConnectionNode(c, "/", "line1"), 0);
  auto d = AddDevice(c, "dev1");
  ASSERT_EQ(CreateDeviceNode(d, "/line1", "dev1"), 0);

  struct Row {
    std::string kind;
    int step;
    std::string line;  // without the path where the line names one
  };
  // The expected lines differ between the kinds in punctuation and blanks as well as in wording.
  // "/N" stands for the name that the loop gives to the new node.
  const std::vector<Row> rows = {
      {"connection", 1, "Failed to create the node(s)  CreateConnectionNode /"},
      {"connection", 2, "Failed to create the node(s)  CreateConnectionNode /N"},
      {"device", 1, "Failed to create the node(s) "},
      {"device", 2, "Failed to create the node(s) : on creating CreateDeviceNode /line1/N"},
      {"device", 3, "Failed to update the node(s) : On setting metadata while CreateDeviceNode /line1/N"},
      {"folder", 1, "Failed to create the node(s) "},
      {"folder", 2, "Failed to create the node(s) : On creating CreateFolderNode /line1/dev1/N"},
      {"folder", 3, "Failed to update the node(s)  On setting metadata for CreateFolderNode /line1/dev1/N"},
      {"point", 1, "Failed to create the node(s) "},
      {"point", 2, "Failed to create the node(s) : On creating CreateNodePoint /line1/dev1/N"},
      {"point", 3, "Failed to update the node(s) : On setting metadata on CreatePointNode/line1/dev1/N"},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind + " step " + std::to_string(row.step));
    // A fresh name per row, because nodes of earlier rows stay in the tree. The second row becomes
    // "n1", so its line ends in "CreateConnectionNode /n1".
    const std::string name = "n" + std::to_string(i++);
    std::string line = row.line;
    const auto at = line.find("/N");
    if (at != std::string::npos) line.replace(at, 2, "/" + name);

    NodePath parent = "/line1/dev1";
    if (row.kind == "connection") parent = "/";
    if (row.kind == "device") parent = "/line1";
    const NodePath node = parent / name;
    // The pattern selects the step: the node's own path hits the first build, the path followed by
    // "/.*" hits the build of its children, and the update request hits the attribute step.
    if (row.step == 1) h.fail_next(RequestKind::BuildNodes, node.to_string());
    if (row.step == 2) h.fail_next(RequestKind::BuildNodes, node.to_string() + "/.*");
    if (row.step == 3) h.fail_next(RequestKind::UpdateNode, node.to_string());
    // Several rows expect the same text, so a line left over from an earlier row could pass for
    // this one.
    h.clear_logs();

    // Set in each branch to a lambda that holds the object by value, which keeps it alive and lets
    // the checks below read its map after the branch has ended.
    std::function<std::shared_ptr<const std::map<std::string, Variant>>()> keptMap;
    int rc = 0;
    if (row.kind == "connection") {
      auto x = IpConnection(name);
      rc = CreateConnectionNode(x, parent, name);
      keptMap = [x] { return x->GetConfigMapPtrFromConnection(); };
    } else if (row.kind == "device") {
      auto x = AddDevice(c, name);
      rc = CreateDeviceNode(x, parent, name);
      keptMap = [x] { return x->GetConfigMapPtrFromDevice(); };
    } else if (row.kind == "folder") {
      auto x = AddFolder(d, node);
      rc = CreateFolderNode(x, parent, name);
      keptMap = [x] { return x->GetConfigMapPtrFromFolder(); };
    } else {
      auto x = AddPoint(d, node, PointSpec{});
      rc = CreatePointNode(x, parent, name, ValueType::Number);
      keptMap = [x] { return x->GetConfigMapPtrFromPoint(); };
    }
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(LogHas(InjectedLine(line))) << line;

    // When the first build fails there is no node, and the later steps must not have made one.
    if (row.step == 1) {
      EXPECT_FALSE(h.has(node));
    } else {
      ASSERT_TRUE(h.has(node));
      // The children are missing only when their own step failed; in step 3 they are already there
      // and stay.
      EXPECT_EQ(Snap(node).children.empty(), row.step == 2);
      // A connection has its attributes from step 1; the others get theirs in step 3,
      // whose writer has replaced the kept map even though the update failed.
      EXPECT_EQ(Snap(node).attributes.empty(), row.kind != "connection");
      // Null means that no attribute writer has run yet. For a device, folder or point that holds
      // after a failure in step 2, but no longer after one in step 3.
      EXPECT_EQ(keptMap() == nullptr, row.kind != "connection" && row.step < 3);
    }
  }
}

// Tries a null object, an empty parent path and an empty name across the four creators. Refusal is
// shown by -1 alone and creates no node.
TEST_F(NodeTreeTest, RefusedArgumentsCreateNothingButWriteTheEntryLine) {
  auto c = IpConnection("line1");
  auto d = AddDevice(c, "dev1");
  auto f = AddFolder(d, "/line1/dev1/f");
  auto p = AddPoint(d, "/line1/dev1/p", PointSpec{});

  EXPECT_EQ(CreateConnectionNode(nullptr, "/", "x"), -1);
  EXPECT_EQ(CreateConnectionNode(c, "", "x"), -1);
  EXPECT_EQ(CreateConnectionNode(c, "/", ""), -1);
  EXPECT_EQ(CreateDeviceNode(nullptr, "/line1", "x"), -1);
  EXPECT_EQ(CreateDeviceNode(d, "/line1", ""), -1);
  EXPECT_EQ(CreateFolderNode(nullptr, "/line1/dev1", "x"), -1);
  EXPECT_EQ(CreateFolderNode(f, "", "x"), -1);
  EXPECT_EQ(CreatePointNode(nullptr, "/line1/dev1", "x", ValueType::Number), -1);
  EXPECT_EQ(CreatePointNode(p, "/line1/dev1", "", ValueType::Number), -1);

  EXPECT_TRUE(h.wait_idle());
  // The root stays empty because the objects above were added to the model without nodes of their
  // own.
  EXPECT_TRUE(Snap("/").children.empty());
  // The entry line is written before the arguments are checked, so even the call with an empty
  // parent path leaves one, ending after "at ".
  EXPECT_TRUE(LogHas(NodeLine("CreateConnectionNode 'x' at ")));
  EXPECT_TRUE(LogHas(NodeLine("CreateDeviceNode /line1")));
  EXPECT_TRUE(DebugHas(DebugLine("CreateFolderNode")));
  EXPECT_TRUE(DebugHas(DebugLine("CreatePointNode /line1/dev1")));
  // A refused argument is not a failed request, so no line may report one.
  for (const auto& line : h.log_lines()) EXPECT_EQ(line.find("Failed"), std::string::npos) << line;
}

// The creators wait for completions that run on the SDK's threads: they must finish when
// called from an action handler, from a completion, and from a completion inside a
// handler (as clone does), also several at once.
TEST_F(NodeTreeTest, CreatorsFinishInsideHandlersAndCompletions) {
  auto c = IpConnection("line1");
  ASSERT_EQ(CreateConnectionNode(c, "/", "line1"), 0);

  std::vector<DevicePtr> devices;
  // Filled completely before any handler runs. The handlers hold the vector by reference and read
  // it from several threads, so it must not grow or go away while they run.
  for (int i = 0; i < 8; ++i) devices.push_back(AddDevice(c, "dev" + std::to_string(i)));
  auto viaCompletion = AddDevice(c, "viaCompletion");

  // Handler: reads "$$$isit" of its owner and creates the device named by "index" in
  // that read's completion, then answers with the creator's result.
  sdk::Action make(sdk::PermissionLevel::Write,
                   [&devices](const std::shared_ptr<sdk::IActionResultStream>& stream, const NodePath& owner,
                              const Variant& params, const std::error_code&) {
                     const auto index = static_cast<size_t>(params.at("index").get_int());
                     // Nests the blocking creator as deep as it gets: a handler starts a read, and
                     // the read's completion waits for the three steps of the device chain. The
                     // stream is captured by value so that the answer can still be sent after the
                     // handler has returned.
                     g_link_ptr->responder()->read_config_value(
                         owner, "$$$isit", [stream, owner, index, &devices](const Variant&, const std::error_code&) {
                           const int rc = CreateDeviceNode(devices[index], owner, "dev" + std::to_string(index));
                           std::unique_ptr<sdk::ActionResult> r(new sdk::ActionValuesResult(rc == 0, {Variant(rc)}));
                           stream->send_result(r);
                         });
                   });
  sdk::NodeBuilder builder("/line1");
  builder.make_node("make", "node").action(make);
  // Atomic because the completion may set it on an SDK thread while this thread polls it.
  std::atomic<bool> built{false};
  h.responder().build_nodes(builder, [&](const std::vector<sdk::NodeInfo>&, const std::error_code&) { built = true; });
  ASSERT_TRUE(h.wait_for([&] { return built.load(); }));

  std::vector<std::thread> invokers;
  std::atomic<int> succeeded{0};
  // Eight invocations at once, each for a device of its own, so that blocked creators compete for
  // the SDK's threads instead of waiting one after another.
  for (int i = 0; i < 8; ++i) {
    invokers.emplace_back([&, i] {
      // The deadline turns a creator that never finishes into an invocation without success, so
      // the test fails by its count and does not hang.
      if (h.invoke("/line1/make", VariantMap{{"index", i}}, sdk::PermissionLevel::Write, {}, kDeadline)
              .success()) {
        ++succeeded;
      }
    });
  }
  // Joined before the count is read, so it is final, and before "devices" can go out of scope.
  for (auto& t : invokers) t.join();
  EXPECT_EQ(succeeded.load(), 8);

  // Directly inside a completion.
  std::atomic<int> rc{1};
  h.responder().read_node_info("/line1", [&](const sdk::NodeInfo&, const std::error_code&) {
    rc = CreateDeviceNode(viaCompletion, "/line1", "viaCompletion");
  });
  ASSERT_TRUE(h.wait_for([&] { return rc.load() != 1; }, kDeadline));
  EXPECT_EQ(rc.load(), 0);
  // Nine attributes here and nine children below are the sizes of kDeviceAttributes and
  // kDeviceChildren, so each chain went through its last step.
  EXPECT_EQ(Snap("/line1/viaCompletion").attributes.size(), 9u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Snap(NodePath("/line1") / ("dev" + std::to_string(i))).children.size(), 9u);
}

// Update forms: each rewrites the node's attributes and kept map; its entry and failure
// lines are the kind's own.
TEST_F(NodeTreeTest, UpdateFormsRewriteAttributesAndLogTheirFailures) {
  // The transport and the parity are left unset so that the fallback values can be checked at the
  // end of the test.
  auto ip = IpConnection("ip", MODBUS_IP_TRANSPORT_UNSET);
  auto serial = SerialConnection("serial", MODBUS_SERIAL_PARITY_UNSET);
  auto d = AddDevice(ip, "dev");
  auto f = AddFolder(d, "/ip/dev/f");
  auto p = AddPoint(d, "/ip/dev/p", PointSpec{});
  // Parents come before their children, since each build needs the node above it. The nodes are
  // made bare, without the creators, so every attribute found later was written by an update form.
  for (const char* path : {"/ip", "/serial", "/ip/dev", "/ip/dev/f", "/ip/dev/p"}) {
    sdk::NodeBuilder b(NodePath(path).get_parent_path());
    b.make_node(NodePath(path).get_name(), "node");
    h.responder().build_nodes(b, [](const std::vector<sdk::NodeInfo>&, const std::error_code&) {});
  }
  ASSERT_TRUE(h.wait_idle());

  // The entry and success texts go to the debug log and the failure text to the normal one; an
  // empty success means that no such line is checked.
  struct Row {
    NodePath path;
    std::function<void(const NodePath&)> update;
    std::function<std::shared_ptr<const std::map<std::string, Variant>>()> keptMap;
    std::string entry;    // debug line
    std::string success;  // debug line, or ""
    std::string failure;  // log line for the missing node "<path>x"
  };
  const std::vector<Row> rows = {
      {"/ip", [&](const NodePath& at) { SetMetaData2ConnectionNode(ip, at); },
       [&] { return ip->GetConfigMapPtrFromConnection(); }, "SetMetaData2ConnectionNode /ip",
       "SetMetaData2ConnectionNode /ip updated", "Failed to update the node(s)  on updating node /ipx"},
      {"/serial", [&](const NodePath& at) { SetMetaData2ConnectionNode(serial, at); },
       [&] { return serial->GetConfigMapPtrFromConnection(); }, "SetMetaData2ConnectionNode /serial",
       "SetMetaData2ConnectionNode /serial updated", "Failed to update the node(s)  on updating node /serialx"},
      {"/ip/dev", [&](const NodePath& at) { SetMetaData2DeviceNode(d, at); },
       [&] { return d->GetConfigMapPtrFromDevice(); }, "SetMetaData2DeviceNode /ip/dev", "",
       "Failed to update the node(s)  on SetMetaData2DeviceNode /ip/devx"},
      {"/ip/dev/f", [&](const NodePath& at) { SetMetaData2FolderNode(f, at); },
       [&] { return f->GetConfigMapPtrFromFolder(); }, "SetMetadata2FolderNode /ip/dev/f", "",
       "Failed to update the node(s) : on SetMetaData2FolderNode /ip/dev/fx"},
      {"/ip/dev/p", [&](const NodePath& at) { SetMetaData2PointNode(p, at); },
       [&] { return p->GetConfigMapPtrFromPoint(); }, "SetMetaData2PointNode /ip/dev/p", "",
       "Failed to update the node(s) : On setting SetMetaData2PointNode/ip/dev/px"},
  };
  const std::error_code missing = sdk::make_oru_error(sdk::errc::not_found);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.to_string());
    h.clear_logs();
    row.update(row.path);
    ASSERT_TRUE(h.wait_idle());
    const auto attributes = Snap(row.path).attributes;
    // The node keeps the order of writing and the map the order of keys, so the node's rows are
    // sorted before the two are compared.
    EXPECT_EQ(Describe(Sorted(attributes)), Describe(FromMap(row.keptMap())));
    EXPECT_TRUE(DebugHas(DebugLine(row.entry)));
    if (!row.success.empty()) {
      EXPECT_TRUE(DebugHas(DebugLine(row.success)));
    }

    // A node that does not exist: the failure line, and the kept map is replaced anyway.
    const auto before = row.keptMap();
    // Appends a letter to get a path that was never built: "/ip" becomes "/ipx", the name that the
    // failure text carries.
    row.update(NodePath(row.path.to_string() + "x"));
    ASSERT_TRUE(h.wait_idle());
    EXPECT_NE(row.keptMap(), before);
    EXPECT_TRUE(LogHas("(" + std::to_string(missing.value()) + "): " + missing.message() + " - " + row.failure))
        << row.failure;
  }
  // Transport and parity values that are not listed are written as their fallbacks.
  EXPECT_EQ(Snap("/ip").attribute("$transport"), Variant("TCP"));
  EXPECT_EQ(Snap("/serial").attribute("$parity"), Variant("NONE"));
  EXPECT_EQ(Snap("/ip/dev/p").attribute("$bit"), Variant(-1));
}

// A scaling that no Variant can hold never makes a writer throw into a completion: the
// point's attribute step fails cleanly and "editpoint" offers no preset for it.
TEST_F(NodeTreeTest, NonFiniteScalingFailsTheAttributeStepWithoutThrowing) {
  auto c = IpConnection("line1");
  auto d = AddDevice(c, "dev1");
  ASSERT_EQ(CreateConnectionNode(c, "/", "line1"), 0);
  ASSERT_EQ(CreateDeviceNode(d, "/line1", "dev1"), 0);
  auto p = AddPoint(d, "/line1/dev1/p", PointSpec{});
  _MODBUS_LINK_POINT_CONFIG cfg = p->GetPointCfgFromPoint();
  cfg.scaling = std::numeric_limits<double>::infinity();
  cfg.scalingOffset = std::nan("");
  p->SetPointCfg2Point(cfg);
  // Read back because the outcome depends on what the model stored, not on what was passed in.
  // Both outcomes are accepted, as long as nothing throws.
  const _MODBUS_LINK_POINT_CONFIG stored = p->GetPointCfgFromPoint();
  if (std::isfinite(stored.scaling) && std::isfinite(stored.scalingOffset)) {
    // The model keeps such numbers out where they enter: the point publishes normally.
    EXPECT_EQ(CreatePointNode(p, "/line1/dev1", "p", ValueType::Number), 0);
    EXPECT_EQ(Snap("/line1/dev1/p").attribute("$scaling"), Variant(stored.scaling));
    return;
  }

  EXPECT_EQ(CreatePointNode(p, "/line1/dev1", "p", ValueType::Number), -1);
  const std::error_code variant = sdk::make_oru_error(sdk::errc::variant_type);
  // The log line starts with the code and text of the Variant error, which tells this failure
  // apart from a refused request.
  const std::string prefix = "(" + std::to_string(variant.value()) + "): " + variant.message() + " - ";
  EXPECT_TRUE(LogHas(prefix + "Failed to update the node(s) : On setting metadata on CreatePointNode/line1/dev1/p"));
  // Nothing is published in part: the other settings are valid, yet they are missing too.
  EXPECT_TRUE(Snap("/line1/dev1/p").attributes.empty());
  // Differs from an update that the SDK refuses, which leaves a new map behind. Here the error
  // comes before a map is stored.
  EXPECT_EQ(p->GetConfigMapPtrFromPoint(), nullptr);
  // The action exists because the children are built before the attributes. The two numbers that
  // cannot be held are offered without a default, and the parameters themselves remain.
  const auto edit = Snap("/line1/dev1/p/editpoint").action;
  ASSERT_TRUE(edit.has_value());
  EXPECT_TRUE(edit->param("scaling")->default_value.is_null());
  EXPECT_TRUE(edit->param("scalingOffset")->default_value.is_null());

  // The update form has no return value, so its log line is the one sign of the same failure.
  SetMetaData2PointNode(p, "/line1/dev1/p");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(LogHas(prefix + "Failed to update the node(s) : On setting SetMetaData2PointNode/line1/dev1/p"));
}

// A chain holds its object; a step that finds it torn down (deleted meanwhile) logs one
// line and ends the chain, and the creator gives -1 without the later steps.
TEST_F(NodeTreeTest, CreatorsEndWithMinusOneOnceTheirObjectIsTornDown) {
  auto c = IpConnection("line1");
  ASSERT_EQ(CreateConnectionNode(c, "/", "line1"), 0);
  auto d = AddDevice(c, "dev1");
  ASSERT_EQ(CreateDeviceNode(d, "/line1", "dev1"), 0);

  auto folder = AddFolder(d, "/line1/dev1/f");
  // Set before the creator is called, which gives the state of a deletion during the chain without
  // depending on timing.
  folder->SetTornDown();
  EXPECT_EQ(CreateFolderNode(folder, "/line1/dev1", "f"), -1);
  EXPECT_TRUE(LogHas(NodeLine("CreateFolderNode /line1/dev1/f : the folder was deleted meanwhile")));
  // No children and no kept map show that neither the second nor the third step did its work after
  // the object was found torn down.
  EXPECT_TRUE(Snap("/line1/dev1/f").children.empty());
  EXPECT_EQ(folder->GetConfigMapPtrFromFolder(), nullptr);

  auto point = AddPoint(d, "/line1/dev1/p", PointSpec{});
  point->SetTornDown();
  EXPECT_EQ(CreatePointNode(point, "/line1/dev1", "p", ValueType::Number), -1);
  EXPECT_TRUE(LogHas(NodeLine("CreatePointNode /line1/dev1/p : the point was deleted meanwhile")));
  EXPECT_EQ(point->GetConfigMapPtrFromPoint(), nullptr);

  // The test keeps its own pointer, so the device object outlives its removal from the connection
  // and can still be passed to the creator.
  auto gone = AddDevice(c, "dev2");
  std::string err;
  // Here the regular deletion is used instead of the flag, which shows that removing a device from
  // its connection also marks it as torn down.
  ASSERT_EQ(c->DeleteDevice2ChildrenMap("/line1/dev2", err), 0) << err;
  EXPECT_EQ(CreateDeviceNode(gone, "/line1", "dev2"), -1);
  EXPECT_TRUE(LogHas(NodeLine("CreateDeviceNode /line1/dev2 : the device was deleted meanwhile")));
  EXPECT_TRUE(Snap("/line1/dev2").children.empty());

  auto deleted = IpConnection("line2");
  // A connection is torn down directly, as it has no parent object in this test to remove it from.
  deleted->TearDown();
  EXPECT_EQ(CreateConnectionNode(deleted, "/", "line2"), -1);
  EXPECT_TRUE(LogHas(NodeLine("CreateConnectionNode /line2 : the connection was deleted meanwhile")));
}

// The status nodes start with their object's state when they are built, not with a fixed
// text that could land after a state change published meanwhile.
TEST_F(NodeTreeTest, StatusNodesStartWithTheirObjectsStateAtCreation) {
  auto c = IpConnection("line1");
  // The state is set before the node exists, so no status update could have written it;
  // "CONNECTED" can only come from the creator reading the object.
  c->SetConnStatus2Connection(MODBUS_CONN_CONNECTED);
  ASSERT_EQ(CreateConnectionNode(c, "/", "line1"), 0);
  EXPECT_EQ(Snap("/line1/Connection Status").value, Variant("CONNECTED"));
  auto d = AddDevice(c, "dev1");
  // The same order for the device: first the state, then the node.
  d->SetDevStatus2Device(MODBUS_DEV_READY);
  ASSERT_EQ(CreateDeviceNode(d, "/line1", "dev1"), 0);
  EXPECT_EQ(Snap("/line1/dev1/Device Status").value, Variant("READY"));
}

TEST_F(NodeTreeTest, SetValueType2PointNodeChangesTheTypeAndLogsAFailure) {
  // A node without a model object is enough, because the type is changed by path alone.
  sdk::NodeBuilder b = CreateMetricNode("/", "m", ValueType::Number);
  h.responder().build_nodes(b, [](const std::vector<sdk::NodeInfo>&, const std::error_code&) {});
  ASSERT_TRUE(h.wait_idle());
  SetValueType2PointNode("/m", ValueType::String);
  // The change is asynchronous and returns nothing, so the node is read only after the SDK has
  // gone idle.
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(Snap("/m").value_type, ValueType::String);

  h.fail_next(RequestKind::UpdateNode, "/m");
  SetValueType2PointNode("/m", ValueType::Bool);
  ASSERT_TRUE(h.wait_idle());
  // The failed change to Bool leaves the String of the earlier change in place.
  EXPECT_EQ(Snap("/m").value_type, ValueType::String);
  EXPECT_TRUE(LogHas(InjectedLine("Failed to update the node(s) ")));
}

}  // namespace
}  // namespace node_test
