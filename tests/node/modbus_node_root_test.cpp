// The root's actions, the refreshed serial action, and the hidden data-pipeline node.

#include <stdexcept>

#include "node_fixture.h"
#include "model/tavloxLink_error_code.h"

namespace node_test {
namespace {

using sdk::EditorKind;
using sdk::ValueType;

// "name type default [choices] [min..max] [textarea]" per parameter.
std::vector<std::string> Params(const sdk::testing::NodeSnapshot& node) {
  // Flattens an action's parameters into text so that a mismatch is readable. A port parameter
  // comes out as "port 1 int:502 int:0..65535": name, type as its enum number, default with its
  // type, then the range.
  std::vector<std::string> out;
  // A node without an action gives the same empty list as an action without parameters. Tests that
  // expect an empty list therefore check separately that the action exists.
  if (!node.action) return out;
  for (const auto& p : node.action->params) {
    std::string s = p.name + " " + std::to_string(static_cast<int>(p.type)) + " " +
                    sdk::to_string(p.default_value.get_type()) + ":" + p.default_value.to_string();
    if (!p.enum_values.empty()) s += " [" + p.enum_values + "]";
    if (p.editor == EditorKind::MinMax) {
      s += " " + std::string(sdk::to_string(p.min.get_type())) + ":" + p.min.to_string() + ".." + p.max.to_string();
    }
    if (p.editor == EditorKind::TextArea) s += " textarea";
    out.push_back(s);
  }
  return out;
}

// Six parameters shared by the IP and serial forms, kept in one place so that a changed default or
// limit is edited once. String defaults are printed in quotes, numbers without.
const std::vector<std::string> kRequestSettings = {
    "Timeout 1 int:500 int:0..65535",
    "retries 1 int:2 int:0..65535",
    "maxReadBits 1 int:2000 int:1..2000",
    "maxReadRegisterCount 1 int:125 int:1..125",
    "maxWriteRegisterCount 1 int:120 int:1..120",
    "useMultipleWritesOnly 9 string:\"AS_APPROPRIATE\" [AS_APPROPRIATE,ALWAYS,NEVER]",
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Seven serial parameters followed by the six request settings give the 13 checked below. It must
// be defined after kRequestSettings, which it copies during initialisation.
const std::vector<std::string> kSerialCreated = Join(
    {
        "name 4 null:null",
        "transport 9 string:\"RTU\" [RTU,ASCII]",
        "commPortId(manual entry) 4 null:null",
        "baudRate 1 int:9600 int:110..921600",
        "dataBits 1 int:8 int:5..9",
        "stopBits 9 string:\"1\" [1,2]",
        "parity 9 string:\"NONE\" [NONE,ODD,EVEN]",
    },
    kRequestSettings);

// The form after a port scan has 14 parameters, one more than the created form: "commPortId"
// becomes a choice list of the given ports, ahead of the manual entry. "stopBits" also differs,
// having a null default here and "1" in the created form.
std::vector<std::string> SerialRefreshed(const std::string& ports) {
  return Join(
      {
          "name 4 null:null",
          "transport 9 string:\"RTU\" [RTU,ASCII]",
          "commPortId 9 null:null [" + ports + "]",
          "commPortId(manual entry) 4 null:null",
          "baudRate 1 int:9600 int:110..921600",
          "dataBits 1 int:8 int:5..9",
          "stopBits 9 null:null [1,2]",
          "parity 9 string:\"NONE\" [NONE,ODD,EVEN]",
      },
      kRequestSettings);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own, because TEST_F
// takes the suite name from the class.
class NodeRootTest : public NodeTreeTest {};

TEST_F(NodeRootTest, RootActionsInTheirCreatedForm) {
  CreateRootNode("/");
  ASSERT_TRUE(h.wait_idle());
  // The children of "apply_configuration" are built by a later request than the node itself, so
  // the test waits for "@remove" to appear before it lists the root.
  ASSERT_TRUE(h.wait_for([&] { return h.has("/apply_configuration/@remove"); }));

  // Sorted first, so the test does not depend on the order in which the root's actions were
  // created.
  auto children = Snap("/").children;
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<std::string>{"addipconnection", "addserialconnection", "apply_configuration",
                                                "importconnection", "scanforserialports"}));
  struct Row {
    std::string name, display;
    std::vector<std::string> params;
  };
  const std::vector<Row> rows = {
      {"addipconnection", "Add ip connection",
       Join({"name 4 null:null", "host 4 null:null", "port 1 int:502 int:0..65535", "transport 9 string:\"TCP\" [TCP]"},
            kRequestSettings)},
      {"addserialconnection", "Add serial connection", kSerialCreated},
      {"importconnection", "Import connection", {"name 4 null:null", "json 4 null:null textarea"}},
      {"scanforserialports", "Scan for serial port", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto node = Snap(NodePath("/") / row.name);
    EXPECT_EQ(node.display_name, row.display);
    EXPECT_EQ(node.profile, "node");
    EXPECT_EQ(Describe(node.attributes), Describe(Attributes{{"$$$isit", "action"}}));
    ASSERT_TRUE(node.action.has_value());
    EXPECT_EQ(node.action->permission, sdk::PermissionLevel::Write);
    EXPECT_EQ(Params(node), row.params);
    EXPECT_EQ(node.action->columns,
              (std::vector<std::pair<std::string, ValueType>>{{"success", ValueType::Bool}, {"message", ValueType::String}}));
  }
  EXPECT_EQ(Params(Snap("/addserialconnection")).size(), 13u);
}

TEST_F(NodeRootTest, SerialPortRefreshReplacesOnlyTheAction) {
  CreateRootNode("/");
  ASSERT_TRUE(h.wait_idle());

  // The comma-separated port list is passed on as the choices of "commPortId". The second refresh
  // below has one port and must replace the first list, not add to it.
  UpdateSerialPort2AddSerialNode("/", "/dev/ttyS0,/dev/ttyUSB0");
  ASSERT_TRUE(h.wait_idle());
  auto node = Snap("/addserialconnection");
  EXPECT_EQ(Params(node), SerialRefreshed("/dev/ttyS0,/dev/ttyUSB0"));
  EXPECT_EQ(Params(node).size(), 14u);
  EXPECT_EQ(node.display_name, "Add serial connection");
  EXPECT_EQ(node.attribute("$$$isit"), Variant("action"));

  UpdateSerialPort2AddSerialNode("/", "/dev/ttyUSB0");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(Params(Snap("/addserialconnection")), SerialRefreshed("/dev/ttyUSB0"));

  // Before the node exists (or when the SDK refuses) the refresh is only logged.
  h.fail_next(sdk::RequestKind::UpdateNode, "/addserialconnection");
  UpdateSerialPort2AddSerialNode("/", "/dev/ttyS1");
  ASSERT_TRUE(h.wait_idle());
  // The refused refresh for "/dev/ttyS1" leaves the previous choices in place.
  EXPECT_EQ(Params(Snap("/addserialconnection")), SerialRefreshed("/dev/ttyUSB0"));
  EXPECT_TRUE(LogHas(InjectedLine("Failed to update the node(s) ")));
}

TEST_F(NodeRootTest, RootActionCreationFailureIsLoggedWithoutPath) {
  // One action's build is made to fail while "/addipconnection" is still expected, which shows
  // that the root's actions do not depend on each other's requests.
  h.fail_next(sdk::RequestKind::BuildNodes, "/scanforserialports");
  CreateRootNode("/");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_FALSE(h.has("/scanforserialports"));
  EXPECT_TRUE(h.has("/addipconnection"));
  EXPECT_TRUE(LogHas(InjectedLine("Failed to create the node(s) ")));

  // Clears the failure line from above, so the empty log at the end speaks for the empty path
  // alone.
  h.clear_logs();
  CreateAddIPConnectionNode("");  // an empty path creates nothing
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(h.log_lines().empty());
}

TEST_F(NodeRootTest, DataPipelineEntryNode) {
  create_apply_configuration_node("/");
  ASSERT_TRUE(h.wait_for([&] { return h.has("/apply_configuration/@remove"); }));
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(DebugHas(DebugLine("start creating /apply_configuration/@call node")));

  const auto entry = Snap("/apply_configuration");
  EXPECT_TRUE(entry.hidden);
  EXPECT_TRUE(entry.attributes.empty());
  EXPECT_EQ(entry.serializable, sdk::SerializationMode::None);
  EXPECT_EQ(entry.children, (std::vector<std::string>{"@call", "@remove"}));

  struct Row {
    std::string path;
    std::vector<std::pair<std::string, ValueType>> columns;
  };
  const std::vector<Row> rows = {
      {"/apply_configuration/@call", {{"Result", ValueType::String}, {"Status Path", ValueType::String}}},
      {"/apply_configuration/@remove", {{"Result", ValueType::String}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto node = Snap(row.path);
    EXPECT_TRUE(node.attributes.empty());
    EXPECT_EQ(node.display_name, "");
    ASSERT_TRUE(node.action.has_value());
    EXPECT_EQ(node.action->permission, sdk::PermissionLevel::Admin);
    EXPECT_EQ(Params(node), (std::vector<std::string>{"Configuration 4 null:null"}));
    EXPECT_EQ(node.action->columns, row.columns);
    // Level 4: a user's level 2 is refused. No handler is installed here: the action
    // answers failure with the one value of its "Result" column.
    EXPECT_TRUE(h.invoke(row.path, VariantMap{}, sdk::PermissionLevel::Write).answer.refused);
    const auto answer = h.invoke(row.path, VariantMap{{"Configuration", "{}"}}, sdk::PermissionLevel::Admin);
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.success());
    EXPECT_EQ(answer.row(), (std::vector<Variant>{"Action \"" + NodePath(row.path).get_name() +
                                                  "\" is not available: no handler is installed"}));
  }
}

TEST_F(NodeRootTest, DataPipelineEntryFailures) {
  // Failure of the actions' request names the path ending in "/@call", whichever failed.
  h.fail_next(sdk::RequestKind::BuildNodes, "/apply_configuration/@remove");
  create_apply_configuration_node("/");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(h.has("/apply_configuration"));
  // "@call" and "@remove" are built in one request, so failing it for "@remove" leaves "@call"
  // missing as well. The parent was built by an earlier request and stays.
  EXPECT_FALSE(h.has("/apply_configuration/@call"));
  EXPECT_TRUE(LogHas(InjectedLine("Failed to create the node(s) : /apply_configuration/@call")));

  h.fail_next(sdk::RequestKind::BuildNodes, "/apply_configuration");
  create_apply_configuration_node("/");
  ASSERT_TRUE(h.wait_idle());
  EXPECT_TRUE(LogHas(InjectedLine("Failed to create the node(s) : /apply_configuration")));

  h.clear_logs();
  const std::string text = "Can not create node apply_configuration/@call because given root node is empty";
  // Caught by hand instead of with EXPECT_THROW because the code, the category and the text are
  // inspected too. ADD_FAILURE covers the case where nothing is thrown.
  try {
    create_apply_configuration_node("");
    ADD_FAILURE() << "no exception";
  } catch (const sdk::exception& e) {
    EXPECT_EQ(e.code().value(), 10001);
    // Error categories are compared by address, since std::error_category treats two categories as
    // equal only when they are the same object.
    EXPECT_EQ(&e.code().category(), &tavlox::tavloxLink_error_category());
    EXPECT_EQ(std::string(e.what()), "No parameter: " + text);
  }
  // The log and the exception carry the same text in different forms: "(10001): No parameter - "
  // in the log, "No parameter: " in what(). Comparing the whole list also shows that nothing else
  // was logged.
  EXPECT_EQ(h.log_lines(), (std::vector<std::string>{"(10001): No parameter - " + text}));
}

}  // namespace
}  // namespace node_test
