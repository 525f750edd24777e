// The action nodes of connection, device, folder and point nodes.

#include <cmath>
#include <string>

#include "model/modbus_const.h"
#include "model/modbus_device.h"
#include "model/modbus_mgr.h"
#include "model/modbus_point.h"
#include "node/modbus_node.h"
#include "node/modbus_node_internal.h"

using namespace zelko::oru_sdk;
using namespace modbus_node_internal;

namespace modbus_node_internal {

Action UserAction(ActionHandlerId handler) { return Action(PermissionLevel::Write, BoundActionHandler(handler)); }

void AddActionNode(NodeBuilder& builder, const std::string& name, const std::string& displayName, Action action,
                   bool withKind) {
  // Wraps an action made for one node only; actions that many nodes have in common go straight to
  // the shared_ptr form below, without a copy.
  AddActionNode(builder, name, displayName, std::make_shared<const Action>(std::move(action)), withKind);
}

void AddActionNode(NodeBuilder& builder, const std::string& name, const std::string& displayName,
                   std::shared_ptr<const Action> action, bool withKind) {
  // make_node comes first because the display name, the kind and the action set after it belong to
  // the new child. Without withKind the child gets no $$$isit attribute.
  builder.make_node(name, "node").display_name(displayName);
  if (withKind) builder.config("$$$isit", IsItValue(MODBUS_ISIT_ACTION));
  builder.action(std::move(action));
}

void AddSuccessMessageColumns(Action& action) {
  action.add_column(ActionColumn("success", ValueType::Bool));
  action.add_column(ActionColumn("message", ValueType::String));
}

// The limits travel as the parameter's editor: the arguments 1, 0, 247 used for "slaveId" give a
// number field that starts at 1 with a range of 0 to 247.
ActionParameter NumberParam(const std::string& name, int64_t defaultValue, int64_t min, int64_t max) {
  return ActionParameter(name, ValueType::Number, Variant(defaultValue), editor::MinMax{Variant(min), Variant(max)});
}

ActionParameter EnumParam(const std::string& name, Variant defaultValue, const std::string& choices) {
  ActionParameter param(name, ValueType::Enum, std::move(defaultValue));
  param.set_enum_values(choices);
  return param;
}

// Both conditions are needed: coils and holding registers are the Modbus tables a client can
// write, so a discrete input or input register gets no set action even when isWritable is set.
bool PointTakesSetValue(Point* point) {
  const _MODBUS_POINT_TYPE type = point->GetPointTypeFromPoint();
  return point->GetPointCfgFromPoint().isWritable &&
         (type == MODBUS_POINT_TYPE_COIL || type == MODBUS_POINT_TYPE_HOLDING);
}

std::shared_ptr<const Action> SetValueAction(Point* point) {
  const auto make = [](ValueType type) {
    Action action = UserAction(ActionHandlerId::SetValue);
    action.add_param(ActionParameter("value", type));
    AddSuccessMessageColumns(action);
    return std::make_shared<const Action>(std::move(action));
  };
  // It depends on the value type alone: one description of each, made once.
  static const std::vector<std::shared_ptr<const Action>> byType = [&] {
    std::vector<std::shared_ptr<const Action>> actions;
    for (int t = static_cast<int>(ValueType::Null); t <= static_cast<int>(ValueType::Enum); ++t) {
      actions.push_back(make(static_cast<ValueType>(t)));
    }
    return actions;
  }();
  const ValueType type = GetValueTypeFromPointDataType(point->GetPointDataTypeFromPoint(),
                                                       point->GetPointTypeFromPoint(), point->GetPointCfgFromPoint());
  const auto index = static_cast<std::size_t>(type);
  return index < byType.size() ? byType[index] : make(type);
}

void AddStopDeviceAction(NodeBuilder& builder) {
  AddActionNode(builder, "stop", "Stop polling", UserAction(ActionHandlerId::StopDevice));
}

}  // namespace modbus_node_internal

namespace {

const char kDataTypeChoices[] =
    "BOOLEAN,INT16,UINT16,INT16SWAP,UINT16SWAP,INT32,UINT32,INT32SWAP,UINT32SWAP,INT32SWAPSWAP,UINT32SWAPSWAP,"
    "FLOAT32,FLOAT32SWAP,INT64,UINT64,INT64SWAP,UINT64SWAP,FLOAT64,FLOAT64SWAP,BCD16,BCD32,BCD32SWAP,CHARSTRING, "
    "VARCHARSTRING,INT32M10K,UINT32M10K,INT32M10KSWAP,UINT32M10KSWAP";
const char kPointTypeChoices[] = "COIL,DISCRETE,HOLDING,INPUT";

// Defaults of the nine point parameters ("addpoint" presets or a point's settings).
struct PointDefaults {
  Variant name, type, offset, numberOfRegisters, dataType, bit, scaling, scalingOffset, isWritable;
};

// The nine point parameters without their defaults, in order: made once, so that an
// action of a point (one for each point's "editpoint") only copies them and sets the
// defaults.
const std::vector<ActionParameter>& PointParams() {
  static const std::vector<ActionParameter> params = [] {
    auto minMax = [](int64_t min, int64_t max) { return editor::MinMax{Variant(min), Variant(max)}; };
    return std::vector<ActionParameter>{
        ActionParameter("name", ValueType::String),
        EnumParam("type", Variant(), kPointTypeChoices),
        ActionParameter("offset", ValueType::Number, Variant(), minMax(0, 65535)),
        ActionParameter("numberOfRegisters", ValueType::Number, Variant(), minMax(0, 9999)),
        EnumParam("dataType", Variant(), kDataTypeChoices),
        ActionParameter("bit", ValueType::Number, Variant(), minMax(-1, 15)),
        ActionParameter("scaling", ValueType::Number, Variant(), minMax(-2147483648LL, 2147483647LL)),
        ActionParameter("scalingOffset", ValueType::Number, Variant(), minMax(-2147483648LL, 2147483647LL)),
        ActionParameter("isWritable", ValueType::Bool)};
  }();
  return params;
}

// An action with the "success"/"message" columns and no parameters yet.
Action WithSuccessMessageColumns(Action action) {
  AddSuccessMessageColumns(action);
  return action;
}

// `action`: the handler and columns, copied from a description made once.
Action PointAction(Action action, const PointDefaults& d) {
  // The order must match PointParams, and the array needs at least as many entries as that list:
  // the loop counts by the list, so a tenth parameter without its default here would read past the
  // end.
  const Variant* defaults[] = {&d.name,  &d.type,    &d.offset,        &d.numberOfRegisters, &d.dataType,
                               &d.bit,   &d.scaling, &d.scalingOffset, &d.isWritable};
  const std::vector<ActionParameter>& params = PointParams();
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Work on a copy: the list is shared, and a default set in it would show up as the preset of
    // other points.
    ActionParameter param = params[i];
    param.set_default_value(*defaults[i]);
    action.add_param(std::move(param));
  }
  return action;
}

// A double preset, or no preset for a number no Variant can hold.
Variant FiniteOrNone(double v) { return std::isfinite(v) ? Variant(v) : Variant(); }

Action BuildEditPointAction(Point* point) {
  const _MODBUS_LINK_POINT_CONFIG cfg = point->GetPointCfgFromPoint();
  PointDefaults d;
  d.name = point->GetNodePathFromPoint()->get_name();
  d.type = GetStrFromModbusPointType(point->GetPointTypeFromPoint());
  d.offset = static_cast<uint64_t>(cfg.offset);
  d.numberOfRegisters = static_cast<uint64_t>(cfg.numberOfRegisters);
  d.dataType = GetStrFromModbusPointDataType(point->GetPointDataTypeFromPoint());
  d.bit = static_cast<int64_t>(static_cast<int8_t>(cfg.bit));
  d.scaling = FiniteOrNone(cfg.scaling);
  d.scalingOffset = FiniteOrNone(cfg.scalingOffset);
  d.isWritable = cfg.isWritable;
  static const Action edit = WithSuccessMessageColumns(UserAction(ActionHandlerId::EditPoint));
  return PointAction(edit, d);
}

// The point of a point node, or null after logging "Value is null" + the lookup's text.
PointPtr FindPointForBuilder(const NodePath& path) {
  std::string err;
  const DevicePtr device = FindDeviceFromPath(path, err);
  // Both lookups share err: if no device is found, the point lookup is skipped and the logged text
  // is what the device lookup left there.
  PointPtr point = device ? device->FindPoint2ChildrenMap(path, err) : nullptr;
  if (!point) LogNode(LogLevel::Error, MODBUS_ERRMSG_VALUE_IS_NULL, err);
  return point;
}

// The actions below are the same for every node that offers them: each is described
// once, and that description is shared by all of its nodes.
using SharedAction = std::shared_ptr<const Action>;

SharedAction Share(Action action) { return std::make_shared<const Action>(std::move(action)); }

// The description `Make` gives, made on first use.
template <SharedAction (*Make)()>
const SharedAction& Once() {
  // Each Make function gives a separate instance of this template and so a static of its own. That
  // is why Make is a template argument: passed as a normal parameter, the first action made would
  // be returned for all.
  static const SharedAction action = Make();
  return action;
}

template <ActionHandlerId Handler>
SharedAction MakeNoParamAction() {
  return Share(UserAction(Handler));
}
template <ActionHandlerId Handler>
const SharedAction& NoParamAction() {
  return Once<MakeNoParamAction<Handler>>();
}

template <ActionHandlerId Handler>
SharedAction MakeNameAction() {
  Action action = UserAction(Handler);
  action.add_param(ActionParameter("name", ValueType::String));
  AddSuccessMessageColumns(action);
  return Share(std::move(action));
}
template <ActionHandlerId Handler>
const SharedAction& NameAction() {
  return Once<MakeNameAction<Handler>>();
}

template <ActionHandlerId Handler>
SharedAction MakeImportAction() {
  return Share(modbus_node_internal::BuildImportAction(Handler));
}

}  // namespace

namespace modbus_node_internal {

// "name" then "json" (multi-line), as the import actions take them.
Action BuildImportAction(ActionHandlerId handler) {
  Action action = UserAction(handler);
  action.add_param(ActionParameter("name", ValueType::String));
  action.add_param(ActionParameter("json", ValueType::String, Variant(), editor::TextArea{}));
  AddSuccessMessageColumns(action);
  return action;
}

}  // namespace modbus_node_internal

void CreateDeleteNode(NodeBuilder& builder) {
  AddActionNode(builder, "delete", "Delete", NoParamAction<ActionHandlerId::Delete>());
}

void CreateRestartConnectionNode(NodeBuilder& builder) {
  AddActionNode(builder, "restart", "Reconnect", NoParamAction<ActionHandlerId::RestartConnection>());
}

void CreateStopConnectionNode(NodeBuilder& builder) {
  AddActionNode(builder, "stop", "Disconnect", NoParamAction<ActionHandlerId::StopConnection>());
}

void CreateStartDeviceNode(NodeBuilder& builder) {
  AddActionNode(builder, "start", "Start polling", NoParamAction<ActionHandlerId::StartDevice>());
}

SharedAction ExportAction() {
  Action action = UserAction(ActionHandlerId::Export);
  action.add_column(ActionColumn("success", ValueType::Bool));
  action.add_column(ActionColumn("json", ValueType::String));
  return Share(std::move(action));
}

void CreateExportNode(NodeBuilder& builder) { AddActionNode(builder, "export", "Export", Once<ExportAction>()); }

void CreateCloneNode(NodeBuilder& builder) {
  AddActionNode(builder, "clone", "Clone", NameAction<ActionHandlerId::Clone>());
}

void CreateAddFolderNode(NodeBuilder& builder) {
  AddActionNode(builder, "addfolder", "Add folder", NameAction<ActionHandlerId::AddFolder>());
}

void CreateEditFolderNode(NodeBuilder& builder) {
  AddActionNode(builder, "editfolder", "Edit", NameAction<ActionHandlerId::EditFolder>());
}

void CreateImportDeviceNode(NodeBuilder& builder) {
  AddActionNode(builder, "importdevice", "Import Device", Once<MakeImportAction<ActionHandlerId::ImportDevice>>());
}

void CreateImportFolderNode(NodeBuilder& builder) {
  AddActionNode(builder, "import", "Import folder", Once<MakeImportAction<ActionHandlerId::ImportFolder>>());
}

SharedAction AddDeviceAction() {
  Action action = UserAction(ActionHandlerId::AddDevice);
  action.add_param(ActionParameter("name", ValueType::String));
  action.add_param(NumberParam("slaveId", 1, 0, 247));
  action.add_param(NumberParam("pollingInterval(ms)", 1000, 30, 2147483647LL));
  action.add_param(ActionParameter("zeroOnFailedPoll", ValueType::Bool, false));
  action.add_param(ActionParameter("useBatchPolling", ValueType::Bool, true));
  action.add_param(ActionParameter("contiguousBatchRequestsOnly", ValueType::Bool, false));
  AddSuccessMessageColumns(action);
  return Share(std::move(action));
}

void CreateAddDeviceNode(NodeBuilder& builder) {
  AddActionNode(builder, "adddevice", "Add device", Once<AddDeviceAction>());
}

SharedAction AddPointAction() {
  PointDefaults d;
  d.type = "COIL";
  d.offset = int64_t{0};
  d.numberOfRegisters = int64_t{1};
  d.dataType = "BOOLEAN";
  d.bit = int64_t{-1};
  d.scaling = int64_t{1};
  d.scalingOffset = int64_t{0};
  d.isWritable = false;
  return Share(PointAction(WithSuccessMessageColumns(UserAction(ActionHandlerId::AddPoint)), d));
}

void CreateAddPointNode(NodeBuilder& builder) {
  AddActionNode(builder, "addpoint", "Add point", Once<AddPointAction>());
}

void CreateEditPointNode(NodeBuilder& builder) {
  // The lookup goes by path through the device's own map, so the point must be registered there
  // before its node is built.
  const PointPtr point = FindPointForBuilder(builder.base());
  if (!point) return;
  AddActionNode(builder, "editpoint", "Edit", BuildEditPointAction(point.get()));
}

void CreateSetValueNode(NodeBuilder& builder) {
  const PointPtr point = FindPointForBuilder(builder.base());
  // A missing point has been logged by the lookup; a point that takes no set value is a normal
  // case and is passed over silently.
  if (!point || !PointTakesSetValue(point.get())) return;
  AddActionNode(builder, "setvalue", "Set", SetValueAction(point.get()));
}

void SetEditPointParam2EditNode(const PointPtr& point, const NodePath& path) {
  IResponder* responder = Responder();
  if (!point || !responder) return;
  // Only the action of the existing child is set here; its display name and kind are not part of
  // the update.
  NodeUpdater updater(path / "editpoint");
  updater.action(BuildEditPointAction(point.get()));
  // LogTableFailure keeps the address of its text, so a table message is passed and not a string
  // built here.
  responder->update_node(updater, LogTableFailure(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE));
}
