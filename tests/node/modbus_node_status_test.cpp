// Status and value nodes, their setters, and the start/stop and set-value toggles.

#include "node_fixture.h"

namespace node_test {
namespace {

using sdk::RequestKind;
using sdk::SerializationMode;
using sdk::ValueType;

// Each test starts from the tree /line1/dev1. The setters and toggles send requests to the link,
// so a test calls wait_idle() before it looks at a node, and it reads failures from the captured
// log.
class NodeStatusTest : public NodeTreeTest {
 protected:
  // A connection with one device, both published.
  void SetUp() override {
    NodeTreeTest::SetUp();
    // The object enters the registry as /line1 first, and its node is then published at that same
    // path. The device comes second because its node hangs below /line1.
    connection = IpConnection("line1");
    ASSERT_EQ(CreateConnectionNode(connection, "/", "line1"), 0);
    device = AddDevice(connection, "dev1");
    ASSERT_EQ(CreateDeviceNode(device, "/line1", "dev1"), 0);
    // Tests that expect an empty log must see only the lines of their own calls, not those of the
    // set-up.
    h.clear_logs();
  }

  std::vector<std::string> Children(const NodePath& path) { return Snap(path).children; }
  bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  ConnectionPtr connection;
  DevicePtr device;
};

TEST_F(NodeStatusTest, ValueNodesStartWithTheirInitialTexts) {
  struct Row {
    NodePath path;
    SerializationMode mode;
    Variant value;
    Variant isit;
  };
  const std::vector<Row> rows = {
      {"/line1/Connection Status", SerializationMode::AttributesAndValue, "DISCONNECTED", "status"},
      {"/line1/dev1/Device Status", SerializationMode::AttributesAndValue, "UNREACHABLE", "status"},
      {"/line1/dev1/last successful poll", SerializationMode::Attributes, Variant(), Variant()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.to_string());
    const auto node = Snap(row.path);
    EXPECT_EQ(node.profile, "node");
    EXPECT_EQ(node.display_name, row.path.get_name());
    EXPECT_EQ(node.value_type, ValueType::String);
    EXPECT_EQ(node.serializable, row.mode);
    EXPECT_EQ(node.value, row.value);
    EXPECT_EQ(node.attribute("$$$isit"), row.isit);
    // A null isit stands for a node without attributes: "last successful poll" must have 0, the
    // two status nodes exactly 1. The size check catches extra attributes that the lookup by key
    // would miss.
    EXPECT_EQ(node.attributes.size(), row.isit.is_null() ? 0u : 1u);
  }
}

TEST_F(NodeStatusTest, SettersPublishStateTextsAndValues) {
  struct Row {
    std::function<void()> set;
    NodePath path;
    Variant expected;
  };
  // The order of the rows matters. Both status nodes start with their fallback text, so CONNECTED
  // and POLLING are written first; only then does an out-of-range 5 or 9 visibly bring
  // DISCONNECTED or UNREACHABLE back.
  const std::vector<Row> rows = {
      {[] { SetConnectionStatus2Node("/line1", MODBUS_CONN_CONNECTED); }, "/line1/Connection Status", "CONNECTED"},
      {[] { SetConnectionStatus2Node("/line1", static_cast<_MODBUS_CONNECT_STATUS>(5)); }, "/line1/Connection Status",
       "DISCONNECTED"},
      {[] { SetDeviceStatus2Node("/line1/dev1", MODBUS_DEV_POLLING); }, "/line1/dev1/Device Status", "POLLING"},
      {[] { SetDeviceStatus2Node("/line1/dev1", static_cast<_MODBUS_DEVICE_STATUS>(9)); }, "/line1/dev1/Device Status",
       "UNREACHABLE"},
      {[] { SetValue2PointNode("/line1/dev1/last successful poll", Variant(VariantArray{true, 2.5})); },
       "/line1/dev1/last successful poll", Variant(VariantArray{true, 2.5})},
  };
  for (const Row& row : rows) {
    row.set();
    ASSERT_TRUE(h.wait_idle());
    EXPECT_EQ(Snap(row.path).value, row.expected) << row.path.to_string();
  }
  // Unknown status numbers are mapped to the fallback text silently: no row may have logged
  // anything.
  EXPECT_TRUE(h.log_lines().empty());

  // A path without a node is reported through the log alone, once the request has failed.
  SetValue2PointNode("/line1/dev1/missing", Variant(1));
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(h.has_log_line_containing(" - Failed to set value to node "));
}

TEST_F(NodeStatusTest, ConnectionToggleRemovesAndAddsStopWithoutTesting) {
  MakeToggle2StartStopNode("/line1", kToggleConnection, kToggleStopped);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_FALSE(h.has("/line1/stop"));

  // Stopping again requests the removal once more; its failure is only logged.
  MakeToggle2StartStopNode("/line1", kToggleConnection, kToggleStopped);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(h.has_log_line_containing(" - Failed to delete node  on deleting node /line1/stop"));

  MakeToggle2StartStopNode("/line1", kToggleConnection, kToggleRunning);
  ASSERT_TRUE(h.wait_idle());
  const auto stop = Snap("/line1/stop");
  EXPECT_EQ(stop.display_name, "Disconnect");
  EXPECT_EQ(stop.attribute("$$$isit"), Variant("action"));

  h.fail_next(RequestKind::BuildNodes, "/line1/stop");
  MakeToggle2StartStopNode("/line1", kToggleConnection, kToggleRunning);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(LogHas(InjectedLine("Failed to create the node(s)  on creating node /line1")));
}

TEST_F(NodeStatusTest, DeviceToggleSwapsStartAndStopOnlyAfterASuccessfulRemoval) {
  // Stopped while there is no "stop": nothing happens.
  MakeToggle2StartStopNode("/line1/dev1", kToggleDevice, kToggleStopped);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(Has(Children("/line1/dev1"), "start"));
  EXPECT_TRUE(h.log_lines().empty());

  MakeToggle2StartStopNode("/line1/dev1", kToggleDevice, kToggleRunning);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_FALSE(h.has("/line1/dev1/start"));
  const auto stop = Snap("/line1/dev1/stop");
  EXPECT_EQ(stop.display_name, "Stop polling");
  EXPECT_EQ(stop.attribute("$$$isit"), Variant("action"));
  ASSERT_TRUE(stop.action.has_value());
  EXPECT_EQ(stop.action->permission, sdk::PermissionLevel::Write);
  EXPECT_TRUE(stop.action->params.empty());
  EXPECT_TRUE(stop.action->columns.empty());

  // A removal that fails leaves the device with the action it had.
  h.fail_next(RequestKind::RemoveNode, "/line1/dev1/stop");
  MakeToggle2StartStopNode("/line1/dev1", kToggleDevice, kToggleStopped);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(h.has("/line1/dev1/stop"));
  EXPECT_FALSE(h.has("/line1/dev1/start"));
  EXPECT_TRUE(LogHas(InjectedLine("Failed to delete node  on removing node /line1/dev1")));

  MakeToggle2StartStopNode("/line1/dev1", kToggleDevice, kToggleStopped);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_FALSE(h.has("/line1/dev1/stop"));
  EXPECT_EQ(Snap("/line1/dev1/start").display_name, "Start polling");

  // The replacement's own failure is logged; the old action is gone by then.
  h.fail_next(RequestKind::BuildNodes, "/line1/dev1/stop");
  MakeToggle2StartStopNode("/line1/dev1", kToggleDevice, kToggleRunning);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_FALSE(h.has("/line1/dev1/start"));
  EXPECT_FALSE(h.has("/line1/dev1/stop"));
  EXPECT_TRUE(LogHas(InjectedLine("Failed to create the node(s) ")));

  MakeToggle2StartStopNode("", kToggleDevice, kToggleRunning);  // an empty path does nothing
  EXPECT_TRUE(h.wait_idle());
}

// The outcome depends on the point's new settings and on whether "setvalue" is already there. A
// writable INPUT point keeps and retypes an existing "setvalue" but does not gain a new one; a
// writable HOLDING point does gain it.
TEST_F(NodeStatusTest, SetValueToggleFollowsThePointSettings) {
  // The point is registered before its node is built, because the value type is derived from the
  // configuration stored in the point as well as from the spec.
  auto publish = [&](const std::string& name, const PointSpec& spec) {
    auto p = AddPoint(device, NodePath("/line1/dev1") / name, spec);
    const ValueType type = GetValueTypeFromPointDataType(spec.dataType, spec.type, p->GetPointCfgFromPoint());
    EXPECT_EQ(CreatePointNode(p, "/line1/dev1", name, type), 0);
    return p;
  };
  auto edit = [](const PointPtr& p, _MODBUS_POINT_TYPE type, _MODUBS_POINT_DATA_TYPE dataType, bool writable) {
    p->SetPointType2Point(type);
    p->SetPointDataType2Point(dataType);
    // Only the writable flag is changed in the copy that is written back, so offset, scaling and
    // size stay as AddPoint set them.
    _MODBUS_LINK_POINT_CONFIG cfg = p->GetPointCfgFromPoint();
    cfg.isWritable = writable;
    p->SetPointCfg2Point(cfg);
    // The toggle is given the point and not the new settings, so the setters above have to run
    // first.
    MakeToggle2SetValueNode(p, *p->GetNodePathFromPoint());
  };
  auto valueType = [&](const NodePath& setvalue) {
    const auto action = Snap(setvalue).action;
    // Null stands for a node without an action or without a "value" parameter, so a comparison
    // fails instead of dereferencing nothing.
    return action && action->param("value") ? action->param("value")->type : ValueType::Null;
  };

  PointSpec coil;
  coil.type = MODBUS_POINT_TYPE_COIL;
  coil.dataType = MODBUS_DATA_TYPE_BOOLEAN;
  coil.writable = true;
  PointSpec input;
  input.type = MODBUS_POINT_TYPE_INPUT;

  // Writable coil -> writable input: "setvalue" stays, with the new data type's value type.
  auto a = publish("a", coil);
  EXPECT_EQ(valueType("/line1/dev1/a/setvalue"), ValueType::Bool);
  edit(a, MODBUS_POINT_TYPE_INPUT, MODBUS_DATA_TYPE_UINT32, true);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(valueType("/line1/dev1/a/setvalue"), ValueType::Number);

  // Writable -> read-only: "setvalue" goes.
  edit(a, MODBUS_POINT_TYPE_INPUT, MODBUS_DATA_TYPE_UINT32, false);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_FALSE(h.has("/line1/dev1/a/setvalue"));

  // Read-only input -> writable input: none.
  auto b = publish("b", input);
  edit(b, MODBUS_POINT_TYPE_INPUT, MODBUS_DATA_TYPE_INT16, true);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_FALSE(h.has("/line1/dev1/b/setvalue"));

  // -> writable holding FLOAT32: created, of that value type, without "$$$isit".
  edit(b, MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_FLOAT32, true);
  ASSERT_TRUE(h.wait_idle());
  const auto created = Snap("/line1/dev1/b/setvalue");
  EXPECT_EQ(created.display_name, "Set");
  EXPECT_TRUE(created.attributes.empty());
  EXPECT_EQ(valueType("/line1/dev1/b/setvalue"), ValueType::Number);
  ASSERT_TRUE(created.action.has_value());
  // The parameter's type was checked just above; its default must stay null, so the new action
  // offers no preset value.
  EXPECT_TRUE(created.action->param("value")->default_value.is_null());

  h.fail_next(RequestKind::RemoveNode, "/line1/dev1/b/setvalue");
  // The point itself is already read-only when the removal fails; only its node still carries
  // "setvalue".
  edit(b, MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_FLOAT32, false);
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(h.has("/line1/dev1/b/setvalue"));
  EXPECT_TRUE(LogHas(InjectedLine("Failed to delete node ")));
}

}  // namespace
}  // namespace node_test
