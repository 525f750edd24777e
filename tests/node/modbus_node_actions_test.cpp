// The action nodes of object nodes: the catalogue, the point edit and set-value actions
// with their lookups, the handlers they call through the table, and the answer row.

#include "node_fixture.h"

#include "node/modbus_action_answer.h"
#include "node/modbus_action_handlers.h"

namespace node_test {
namespace {

using sdk::EditorKind;
using sdk::ValueType;

// One expected parameter: name, type, default, choices, editor bounds (null = no MinMax).
struct P {
  std::string name;
  ValueType type;
  Variant def;
  std::string choices;
  // A null min alone makes the editor None, so a parameter with bounds must give min; max is then
  // copied but not printed.
  Variant min, max;
  // Takes precedence over min when the editor is chosen, so a row with both set is expected as a
  // text area.
  bool textArea = false;
};
using Columns = std::vector<std::pair<std::string, ValueType>>;

// The adjacent literals join into one string that is compared whole with the node's choices, so
// the order of the names, the commas and the blank after "CHARSTRING," all count.
const char kDataTypes[] =
    "BOOLEAN,INT16,UINT16,INT16SWAP,UINT16SWAP,INT32,UINT32,INT32SWAP,UINT32SWAP,INT32SWAPSWAP,UINT32SWAPSWAP,"
    "FLOAT32,FLOAT32SWAP,INT64,UINT64,INT64SWAP,UINT64SWAP,FLOAT64,FLOAT64SWAP,BCD16,BCD32,BCD32SWAP,CHARSTRING, "
    "VARCHARSTRING,INT32M10K,UINT32M10K,INT32M10KSWAP,UINT32M10KSWAP";
const Columns kSuccessMessage = {{"success", ValueType::Bool}, {"message", ValueType::String}};

// Turns each parameter into one line of text, so a mismatch prints readably and one EXPECT_EQ
// covers every property. The Variant type is printed next to the value, so a default of the right
// number but the wrong Variant type still fails. Choices, bounds and the text area mark appear
// only when present.
std::vector<std::string> DescribeParams(const std::vector<sdk::testing::ParameterSnapshot>& params) {
  std::vector<std::string> out;
  for (const auto& p : params) {
    std::string s = p.name + " type=" + std::to_string(static_cast<int>(p.type)) + " default=" +
                    sdk::to_string(p.default_value.get_type()) + ":" + p.default_value.to_string();
    if (!p.enum_values.empty()) s += " choices=" + p.enum_values;
    if (p.editor == EditorKind::MinMax) {
      s += " minmax=" + std::string(sdk::to_string(p.min.get_type())) + ":" + p.min.to_string() + ".." +
           sdk::to_string(p.max.get_type()) + ":" + p.max.to_string();
    }
    if (p.editor == EditorKind::TextArea) s += " textarea";
    out.push_back(s);
  }
  return out;
}

// Converts the expected rows into the SDK's snapshot type and hands them to the overload above, so
// expected and actual values run through the same formatting and cannot differ by it.
std::vector<std::string> DescribeParams(const std::vector<P>& params) {
  std::vector<sdk::testing::ParameterSnapshot> snaps;
  for (const P& p : params) {
    sdk::testing::ParameterSnapshot s;
    s.name = p.name;
    s.type = p.type;
    s.default_value = p.def;
    s.enum_values = p.choices;
    // The text area is tested first, then the null min. The row {"slaveId", ..., 0, 247} has a min
    // and becomes MinMax, while {"name", ..., {}, {}} becomes None.
    s.editor = p.textArea ? EditorKind::TextArea : (p.min.is_null() ? EditorKind::None : EditorKind::MinMax);
    s.min = p.min;
    s.max = p.max;
    snaps.push_back(s);
  }
  return DescribeParams(snaps);
}

// Builds the nine parameters that "addpoint" and "editpoint" share. The callers supply the
// defaults alone, so a changed name, choice list or bound is corrected here once for both actions.
// The type of each argument matters as well as its value, because DescribeParams prints the
// Variant type.
std::vector<P> PointParams(Variant name, Variant type, Variant offset, Variant registers, Variant dataType, Variant bit,
                           Variant scaling, Variant scalingOffset, Variant writable) {
  return {
      {"name", ValueType::String, name, "", {}, {}},
      {"type", ValueType::Enum, type, "COIL,DISCRETE,HOLDING,INPUT", {}, {}},
      {"offset", ValueType::Number, offset, "", 0, 65535},
      {"numberOfRegisters", ValueType::Number, registers, "", 0, 9999},
      {"dataType", ValueType::Enum, dataType, kDataTypes, {}, {}},
      {"bit", ValueType::Number, bit, "", -1, 15},
      {"scaling", ValueType::Number, scaling, "", int64_t{-2147483648LL}, int64_t{2147483647LL}},
      {"scalingOffset", ValueType::Number, scalingOffset, "", int64_t{-2147483648LL}, int64_t{2147483647LL}},
      {"isWritable", ValueType::Bool, writable, "", {}, {}},
  };
}

class NodeActionsTest : public NodeTreeTest {
 protected:
  // Checks one action node completely: the node around the action first, then permission,
  // parameters and result columns. Parameters and columns are compared as vectors, so their order
  // is part of the expectation.
  void ExpectAction(const NodePath& path, const std::string& display, const std::vector<P>& params,
                    const Columns& columns) {
    // The helper runs many times in one test, and its failures all point at the same lines; the
    // trace names the path that failed.
    SCOPED_TRACE(path.to_string());
    const auto node = Snap(path);
    EXPECT_EQ(node.display_name, display);
    EXPECT_EQ(node.profile, "node");
    EXPECT_EQ(Describe(node.attributes), Describe(Attributes{{"$$$isit", "action"}}));
    EXPECT_EQ(node.value_type, ValueType::Null);
    EXPECT_EQ(node.serializable, sdk::SerializationMode::None);
    // Guards the dereferences below. ASSERT leaves this helper only, so the calling test goes on
    // with its next action.
    ASSERT_TRUE(node.action.has_value());
    EXPECT_EQ(node.action->permission, sdk::PermissionLevel::Write);
    EXPECT_EQ(DescribeParams(node.action->params), DescribeParams(params));
    EXPECT_EQ(node.action->columns, columns);
  }
};

// Builds one connection, device and folder through the real creators and then checks their actions
// by path. Each creator must succeed first, since the next one builds below the node it made.
TEST_F(NodeActionsTest, CatalogueOfObjectActions) {
  auto c = IpConnection("line1");
  ASSERT_EQ(CreateConnectionNode(c, "/", "line1"), 0);
  auto d = AddDevice(c, "dev1");
  ASSERT_EQ(CreateDeviceNode(d, "/line1", "dev1"), 0);
  ASSERT_EQ(CreateFolderNode(AddFolder(d, "/line1/dev1/f"), "/line1/dev1", "f"), 0);

  // An empty list expects an action without parameters. In the lists below, a default of {} is a
  // null Variant, which means no preset value.
  const std::vector<P> none;
  const std::vector<P> name = {{"name", ValueType::String, {}, "", {}, {}}};
  const std::vector<P> import = {{"name", ValueType::String, {}, "", {}, {}},
                                 {"json", ValueType::String, {}, "", {}, {}, true}};
  const std::vector<P> addDevice = {
      {"name", ValueType::String, {}, "", {}, {}},
      {"slaveId", ValueType::Number, 1, "", 0, 247},
      {"pollingInterval(ms)", ValueType::Number, 1000, "", 30, 2147483647},
      {"zeroOnFailedPoll", ValueType::Bool, false, "", {}, {}},
      {"useBatchPolling", ValueType::Bool, true, "", {}, {}},
      {"contiguousBatchRequestsOnly", ValueType::Bool, false, "", {}, {}},
  };
  // The values offered for a new point: a BOOLEAN coil at offset 0 with one register, no bit
  // chosen (-1), scaling 1 and offset 0, read-only.
  const std::vector<P> addPoint = PointParams({}, "COIL", 0, 1, "BOOLEAN", -1, 1, 0, false);
  const Columns exportColumns = {{"success", ValueType::Bool}, {"json", ValueType::String}};

  ExpectAction("/line1/adddevice", "Add device", addDevice, kSuccessMessage);
  ExpectAction("/line1/importdevice", "Import Device", import, kSuccessMessage);
  ExpectAction("/line1/export", "Export", none, exportColumns);
  ExpectAction("/line1/delete", "Delete", none, {});
  ExpectAction("/line1/restart", "Reconnect", none, {});
  ExpectAction("/line1/stop", "Disconnect", none, {});
  ExpectAction("/line1/dev1/addfolder", "Add folder", name, kSuccessMessage);
  ExpectAction("/line1/dev1/addpoint", "Add point", addPoint, kSuccessMessage);
  ExpectAction("/line1/dev1/import", "Import folder", import, kSuccessMessage);
  ExpectAction("/line1/dev1/clone", "Clone", name, kSuccessMessage);
  ExpectAction("/line1/dev1/start", "Start polling", none, {});
  ExpectAction("/line1/dev1/f/editfolder", "Edit", name, kSuccessMessage);
  ExpectAction("/line1/dev1/f/import", "Import folder", import, kSuccessMessage);
  ExpectAction("/line1/dev1/f/export", "Export", none, exportColumns);
}

TEST_F(NodeActionsTest, EditPointPresetsThePointSettingsAndFollowsAnEdit) {
  auto c = IpConnection("line1");
  ASSERT_EQ(CreateConnectionNode(c, "/", "line1"), 0);
  auto d = AddDevice(c, "dev1");
  ASSERT_EQ(CreateDeviceNode(d, "/line1", "dev1"), 0);
  PointSpec spec;  // holding INT16 at offset 300, whole register
  spec.type = MODBUS_POINT_TYPE_HOLDING;
  spec.writable = true;
  auto p = AddPoint(d, "/line1/dev1/p", spec);
  ASSERT_EQ(CreatePointNode(p, "/line1/dev1", "p", ValueType::Number), 0);

  // The presets come from the point, not from the "addpoint" defaults: offset 300 instead of 0,
  // and "isWritable" true. The suffixes and decimal points choose the Variant types that the
  // comparison includes.
  ExpectAction("/line1/dev1/p/editpoint", "Edit",
               PointParams("p", "HOLDING", 300u, 1u, "INT16", -1, 1.0, 0.0, true), kSuccessMessage);
  ExpectAction("/line1/dev1/p/setvalue", "Set", {{"value", ValueType::Number, {}, "", {}, {}}}, kSuccessMessage);

  // An in-place edit: the refreshed action carries the new settings.
  p->SetPointDataType2Point(MODBUS_DATA_TYPE_INT32);
  // Read after the data type was set, so writing the whole copy back carries nothing from before
  // that change.
  _MODBUS_LINK_POINT_CONFIG cfg = p->GetPointCfgFromPoint();
  cfg.scaling = 0.1;
  cfg.bit = 3;
  p->SetPointCfg2Point(cfg);
  // Changing the model does not by itself refresh the node in this test; this call publishes the
  // new settings, and the wait lets the update finish before the node is read.
  SetEditPointParam2EditNode(p, "/line1/dev1/p");
  ASSERT_TRUE(h.wait_idle());
  ExpectAction("/line1/dev1/p/editpoint", "Edit",
               PointParams("p", "HOLDING", 300u, 1u, "INT32", 3, 0.1, 0.0, true), kSuccessMessage);

  // Makes the next update of this node fail, so the same call now has to report the failure
  // through its log line instead of a return value.
  h.fail_next(sdk::RequestKind::UpdateNode, "/line1/dev1/p/editpoint");
  SetEditPointParam2EditNode(p, "/line1/dev1/p");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(LogHas(InjectedLine("Failed to update the node(s) ")));
}

// Inspects the action in the builder, without building a node. The register type and the bit count
// besides the data type: BOOLEAN over a whole register takes an Array, BOOLEAN with bit 3 a single
// Bool, and a coil a Bool even when its data type is UINT64.
TEST_F(NodeActionsTest, SetValueTakesThePointValueType) {
  auto c = IpConnection("line1");
  auto d = AddDevice(c, "dev1");
  struct Row {
    _MODBUS_POINT_TYPE type;
    _MODUBS_POINT_DATA_TYPE dataType;
    uint8_t bit;
    ValueType expected;
  };
  const std::vector<Row> rows = {
      {MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_FLOAT32, MODBUS_POINT_BIT_NONE, ValueType::Number},
      {MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_BOOLEAN, MODBUS_POINT_BIT_NONE, ValueType::Array},
      {MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_BOOLEAN, 3, ValueType::Bool},
      {MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_CHARSTRING, MODBUS_POINT_BIT_NONE, ValueType::String},
      {MODBUS_POINT_TYPE_COIL, MODBUS_DATA_TYPE_UINT64, MODBUS_POINT_BIT_NONE, ValueType::Bool},
  };
  int i = 0;
  for (const Row& row : rows) {
    PointSpec spec;
    spec.type = row.type;
    spec.dataType = row.dataType;
    spec.bit = row.bit;
    spec.writable = true;
    const NodePath path = NodePath("/line1/dev1") / ("p" + std::to_string(i++));
    // The point must be in the model before CreateSetValueNode runs, because that builder finds it
    // by the builder's path, here "/line1/dev1/p0" to "/line1/dev1/p4".
    AddPoint(d, path, spec);
    sdk::NodeBuilder b(path);
    CreateSetValueNode(b);
    ASSERT_EQ(b.nodes().size(), 1u);
    ASSERT_TRUE(b.nodes()[0].action);
    EXPECT_EQ(b.nodes()[0].action->get_params().at(0).get_type(), row.expected) << path.to_string();
  }
}

// At start-up a point node whose object was not rebuilt gets "clone" and "delete" only,
// and each lookup builder logs "Value is null" with the lookup's message.
TEST_F(NodeActionsTest, LookupBuildersAddNothingForAMissingPoint) {
  auto c = IpConnection("line1");
  AddDevice(c, "dev1");
  struct Row {
    NodePath path;
    std::string message;
  };
  // The two paths miss at different depths. The first has a known connection and device but no
  // such point; the second names a connection that was never added, which yields the longer
  // message with the path.
  const std::vector<Row> rows = {
      {"/line1/dev1/ghost", "Value is nullDoes Not exist "},
      {"/nowhere/dev/p", "Value is nullFailed to get from map /nowhere/dev/pDoes Not exist "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.to_string());
    // The whole log is compared below, so lines of the set-up or of the previous row would break
    // the match.
    h.clear_logs();
    sdk::NodeBuilder b(row.path);
    CreateSetValueNode(b);
    CreateEditPointNode(b);
    CreateCloneNode(b);
    CreateDeleteNode(b);
    std::vector<std::string> names;
    for (const auto& n : b.nodes()) names.push_back(n.name);
    EXPECT_EQ(names, (std::vector<std::string>{"clone", "delete"}));
    // One line each from the set-value and edit-point builders; the clone and delete builders must
    // add none.
    EXPECT_EQ(h.log_lines(), (std::vector<std::string>{NodeLine(row.message), NodeLine(row.message)}));
  }
}

// What the test's handler saw of its last invocation.
struct Seen {
  std::string owner;
  Variant params;
  std::error_code ec;
};
// Lives at namespace scope because RecordingHandler is a plain function and has no captures to
// write to.
Seen g_seen;

void RecordingHandler(const std::shared_ptr<sdk::IActionResultStream>& stream, const NodePath& owner,
                      const Variant& params, const std::error_code& ec) {
  // Stored before the result is sent, so the values are complete by the time the waiting invoker
  // gets its answer and the test reads them.
  g_seen = Seen{owner.to_string(), params, ec};
  std::unique_ptr<sdk::ActionResult> row = std::make_unique<MyActionValuesResult>(sdk::ActionSuccess, Variant("done"));
  stream->send_result(row);
}

// An action node calls the handler that the table holds at the invocation, also one
// filled in after the node was made; without one it answers failure, naming the action,
// and logs that. An invoker below the action's level is refused.
TEST_F(NodeActionsTest, ActionsCallTheHandlerTheTableHoldsAtTheirInvocation) {
  auto c = IpConnection("line1");
  ASSERT_EQ(CreateConnectionNode(c, "/", "line1"), 0);
  const std::string noHandler = "Action \"adddevice\" is not available: no handler is installed";

  // Nothing is installed for this entry yet. The invocation must still be answered with a row, so
  // that a caller does not wait in vain.
  const auto unbound = h.invoke("/line1/adddevice", VariantMap{{"name", "d"}}, sdk::PermissionLevel::Write);
  ASSERT_TRUE(unbound.answered);
  EXPECT_FALSE(unbound.success());
  EXPECT_EQ(unbound.column_names(), (std::vector<std::string>{"success", "message"}));
  EXPECT_EQ(unbound.row(), (std::vector<Variant>{false, noHandler}));
  EXPECT_TRUE(LogHas(NodeLine(noHandler)));

  // Installs the handler for one scope. A failing ASSERT returns from the test early, and the
  // destructor still empties the entry, so the handler does not stay behind for later tests.
  struct Filled {
    Filled() { SetActionHandler(ActionHandlerId::AddDevice, RecordingHandler); }
    ~Filled() { SetActionHandler(ActionHandlerId::AddDevice, nullptr); }
  };
  {
    Filled filled;
    // An error handed in with the invocation must reach the handler unchanged; the action node
    // does not answer for it.
    const std::error_code fault = sdk::make_oru_error(sdk::errc::injected_fault);
    const auto bound = h.invoke("/line1/adddevice", VariantMap{{"name", "d"}}, sdk::PermissionLevel::Write, fault);
    ASSERT_TRUE(bound.answered);
    EXPECT_EQ(bound.row(), (std::vector<Variant>{true, "done"}));
    EXPECT_EQ(g_seen.owner, "/line1");
    EXPECT_EQ(g_seen.params, Variant(VariantMap{{"name", "d"}}));
    EXPECT_EQ(g_seen.ec, fault);
    // The other actions keep their own entries.
    EXPECT_EQ(h.invoke("/line1/restart", VariantMap{}, sdk::PermissionLevel::Write).row(),
              (std::vector<Variant>{false, "Action \"restart\" is not available: no handler is installed"}));
  }
  // The scope has ended and the entry is null again. The same node now gives the failure answer,
  // which shows that it did not keep the handler it called before.
  EXPECT_EQ(h.invoke("/line1/adddevice", VariantMap{{"name", "d"}}, sdk::PermissionLevel::Write).row(),
            (std::vector<Variant>{false, noHandler}));
  EXPECT_TRUE(h.invoke("/line1/restart", VariantMap{}, sdk::PermissionLevel::Read).answer.refused);
}

TEST(ActionResultRow, ThreeFormsCarryFlagAndMessageInTheRow) {
  const MyActionValuesResult success(sdk::ActionSuccess);
  const MyActionValuesResult failure(sdk::ActionError, std::string("went wrong"));
  const MyActionValuesResult value(sdk::ActionSuccess, Variant("{\"a\": 1}"));
  struct Case {
    // A reference, so copying a Case into the loop's list does not copy the row; the three rows
    // are named locals that outlive the loop.
    const MyActionValuesResult& row;
    bool ok;
    Variant second;
  };
  // The form without a message still fills the second column, with an empty string and not null,
  // so the row has two values in each form.
  for (const Case& c : {Case{success, true, Variant("")}, Case{failure, false, Variant("went wrong")},
                        Case{value, true, Variant("{\"a\": 1}")}}) {
    EXPECT_EQ(c.row.is_success(), c.ok);
    // The SDK's own text field stays empty even for the failure; callers find "went wrong" in the
    // row.
    EXPECT_EQ(c.row.get_text(), "");
    EXPECT_EQ(c.row.get_values(), (std::vector<Variant>{Variant(c.ok), c.second}));
  }
}

}  // namespace
}  // namespace node_test
