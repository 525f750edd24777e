// The root node's actions and the hidden data-pipeline entry node below the root.
// Nothing here waits: each request goes to the SDK and its completion logs a failure.

#include <string>

#include "model/modbus_const.h"
#include "model/tavloxLink_error_code.h"
#include "node/modbus_node.h"
#include "node/modbus_node_internal.h"

using namespace zelko::oru_sdk;
using namespace modbus_node_internal;

namespace {

// Parameters 9-14 of "addserialconnection" are rows 5-10 of "addipconnection".
void AddRequestSettingParams(Action& action) {
  // NumberParam takes the default, then the lowest and the highest value. This call appends to
  // whatever the action already holds, so the position of these six settings depends on what the
  // caller added before: 5-10 after the four IP parameters, 9-14 after the eight serial ones with
  // a port list, 8-13 without it.
  action.add_param(NumberParam("Timeout", 500, 0, 65535));
  action.add_param(NumberParam("retries", 2, 0, 65535));
  // For the three size limits the default equals the upper bound, so a user can only lower them.
  action.add_param(NumberParam("maxReadBits", 2000, 1, 2000));
  action.add_param(NumberParam("maxReadRegisterCount", 125, 1, 125));
  action.add_param(NumberParam("maxWriteRegisterCount", 120, 1, 120));
  action.add_param(EnumParam("useMultipleWritesOnly", "AS_APPROPRIATE", "AS_APPROPRIATE,ALWAYS,NEVER"));
}

// The serial action as created (ports == nullptr) or refreshed with the scanned ports.
Action BuildAddSerialConnectionAction(const std::string* ports) {
  Action action = UserAction(ActionHandlerId::AddSerialConnection);
  action.add_param(ActionParameter("name", ValueType::String));
  action.add_param(EnumParam("transport", "RTU", "RTU,ASCII"));
  if (ports) action.add_param(EnumParam("commPortId", Variant(), *ports));
  action.add_param(ActionParameter("commPortId(manual entry)", ValueType::String));
  action.add_param(NumberParam("baudRate", 9600, 110, 921600));
  action.add_param(NumberParam("dataBits", 8, 5, 9));
  action.add_param(EnumParam("stopBits", ports ? Variant() : Variant("1"), "1,2"));
  action.add_param(EnumParam("parity", "NONE", "NONE,ODD,EVEN"));
  AddRequestSettingParams(action);
  AddSuccessMessageColumns(action);
  return action;
}

// One root action node, rooted at the given path itself: the link passes "/", and the
// actions must be the root's children (their handlers get the root as owner).
void RequestRootAction(const NodePath& path, const std::string& name, const std::string& displayName, Action action) {
  // An empty path is dropped without a log line, unlike in create_apply_configuration_node, which
  // throws.
  if (path.empty()) return;
  IResponder* responder = Responder();
  if (!responder) return;
  NodeBuilder builder(path);
  AddActionNode(builder, name, displayName, std::move(action));
  // Returns before the node exists; a failure shows up only as a log line with the bare table
  // text, without the action's name.
  responder->build_nodes(builder, LogTableBuildFailure(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE));
}

}  // namespace

void CreateAddIPConnectionNode(const NodePath& path) {
  Action action = UserAction(ActionHandlerId::AddIPConnection);
  action.add_param(ActionParameter("name", ValueType::String));
  action.add_param(ActionParameter("host", ValueType::String));
  action.add_param(NumberParam("port", 502, 0, 65535));
  action.add_param(EnumParam("transport", "TCP", "TCP"));
  AddRequestSettingParams(action);
  AddSuccessMessageColumns(action);
  RequestRootAction(path, "addipconnection", "Add ip connection", std::move(action));
}

void CreateAddSerialConnectionNode(const NodePath& path) {
  RequestRootAction(path, "addserialconnection", "Add serial connection", BuildAddSerialConnectionAction(nullptr));
}

void CreateImportConnectionNode(const NodePath& path) {
  RequestRootAction(path, "importconnection", "Import connection",
                    BuildImportAction(ActionHandlerId::ImportConnection));
}

void CreateScanForSerialPortsNode(const NodePath& path) {
  Action action = UserAction(ActionHandlerId::ScanForSerialports);
  AddSuccessMessageColumns(action);
  RequestRootAction(path, "scanforserialports", "Scan for serial port", std::move(action));
}

// The requests are sent one after another without waiting for their results. For an empty path the
// first four calls do nothing and the last one throws, so the exception reaches the caller of this
// function.
void CreateRootNode(const NodePath& path) {
  CreateAddIPConnectionNode(path);
  CreateAddSerialConnectionNode(path);
  CreateImportConnectionNode(path);
  CreateScanForSerialPortsNode(path);
  create_apply_configuration_node(path);
}

void UpdateSerialPort2AddSerialNode(const NodePath& path, std::string ports) {
  IResponder* responder = Responder();
  if (!responder) return;
  NodePath target = path;
  // Must match the name CreateAddSerialConnectionNode registers: "/" gives "/addserialconnection".
  target /= std::string("addserialconnection");
  NodeUpdater updater(target);
  // The action is rebuilt with all its parameters, not just the port list, so both forms have to
  // come from the same builder function.
  updater.action(BuildAddSerialConnectionAction(&ports));
  responder->update_node(updater, LogTableFailure(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE));
}

void create_apply_configuration_node(const NodePath& root) {
  Debug(1, "start creating ", root, "apply_configuration/@call node");
  if (root.to_string().empty()) {
    const std::error_code ec(tavlox::TAVLOX_LINK_NO_PARAMETER, tavlox::tavloxLink_error_category());
    const std::string text = "Can not create node apply_configuration/@call because given root node is empty";
    Log(LogLevel::Error, ec, text);
    throw exception(ec, text);
  }
  IResponder* responder = Responder();
  if (!responder) return;
  const NodePath node = root / "apply_configuration";
  NodeBuilder entry(root);
  entry.make_node("apply_configuration", "node").hidden(true);
  responder->build_nodes(entry, [node](const std::vector<NodeInfo>&, const std::error_code& ec) {
    if (ec) {
      Log(LogLevel::Error, ec, MODBUS_ERRMSG_NODE_FAILED_TO_CREATE, ": ", node);
      return;
    }
    IResponder* r = Responder();
    if (!r) return;
    Action call(PermissionLevel::Admin, BoundActionHandler(ActionHandlerId::ApplyDataPipeline));
    call.add_param(ActionParameter("Configuration", ValueType::String));
    call.add_column(ActionColumn("Result", ValueType::String));
    call.add_column(ActionColumn("Status Path", ValueType::String));
    Action remove(PermissionLevel::Admin, BoundActionHandler(ActionHandlerId::RemoveDataPipeline));
    remove.add_param(ActionParameter("Configuration", ValueType::String));
    remove.add_column(ActionColumn("Result", ValueType::String));
    NodeBuilder actions(node);
    actions.make_node("@call", "node").action(std::move(call));
    actions.make_node("@remove", "node").action(std::move(remove));
    r->build_nodes(actions,
                   LogBuildFailure([node] { return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE, ": ", node, "/@call"); }));
  });
}
