// Status and value nodes, their setters, and the toggles that keep the start/stop and
// "setvalue" action children in step with the run state and the point settings.
// Every request here is fire-and-forget; a failure is only logged.

#include <memory>

#include "model/modbus_const.h"
#include "model/modbus_point.h"
#include "node/modbus_node.h"
#include "node/modbus_node_internal.h"

using namespace zelko::oru_sdk;
using namespace modbus_node_internal;

namespace {

// Defines the status and value nodes of connections and devices, writes their values, and swaps
// the action children below them. Functions that take a builder only add to it and send nothing;
// the setters and toggles fetch the responder themselves and do nothing when there is none. The
// setters all end in SetNodeValue, with either a fixed child name appended to the parent path or
// the point's own path. Where one action replaces another, the second request is issued from the
// completion of the first.
void StatusNode(NodeBuilder& builder, const std::string& name, const std::string& initial) {
  builder.make_node(name, "node")
      .display_name(name)
      .type(ValueType::String)
      .serializable(SerializationMode::AttributesAndValue)
      .value(initial)
      .config("$$$isit", IsItValue(MODBUS_ISIT_STATUS));
}

// A null `hint` picks the overload without one. `value` is taken by value so that it can be moved
// into the request.
void SetNodeValue(const NodePath& path, Variant value, ValueHint* hint = nullptr) {
  IResponder* responder = Responder();
  if (!responder) return;
  // Called for every polled value: the completion copies no text, and acts only on a
  // failure, so a success queues nothing.
  auto failed = on_failure([](const std::error_code& ec) { Log(LogLevel::Error, ec, MODBUS_ERRMSG_NODE_FAILED_TO_SET_VALUE); });
  if (hint) {
    responder->set_node_value(path, std::move(value), *hint, std::move(failed));
  } else {
    responder->set_node_value(path, std::move(value), std::move(failed));
  }
}

// Completion of a start/stop action's creation under `path`.
BuildNodesCompletion CreatingFailure(const NodePath& path) {
  // The path is captured by value because the completion can run after the caller's own path is
  // gone.
  return LogBuildFailure([path] { return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE, " on creating node ", path); });
}

}  // namespace

void CreateConnectionStatusNode(NodeBuilder& builder, _MODBUS_CONNECT_STATUS initial) {
  Debug(3, "CreateConnectionStatusNode ", builder.base());
  StatusNode(builder, kConnectionStatusNodeName, GetStrFromModbusConnStatus(initial));
}

void CreateDeviceStatusNode(NodeBuilder& builder, _MODBUS_DEVICE_STATUS initial) {
  StatusNode(builder, kDeviceStatusNodeName, GetStrFromModbusDeviceStatus(initial));
}

// Unlike the status nodes, this one gets no initial value and only its attributes are serialized.
void CreateLastSuccessfulNode(NodeBuilder& builder) {
  builder.make_node(kLastSuccessfulPollNodeName, "node")
      .display_name(kLastSuccessfulPollNodeName)
      .type(ValueType::String)
      .serializable(SerializationMode::Attributes);
}

void SetConnectionStatus2Node(const NodePath& path, _MODBUS_CONNECT_STATUS status) {
  SetNodeValue(path / kConnectionStatusNodeName, GetStrFromModbusConnStatus(status));
}

void SetDeviceStatus2Node(const NodePath& path, _MODBUS_DEVICE_STATUS status) {
  SetNodeValue(path / kDeviceStatusNodeName, GetStrFromModbusDeviceStatus(status));
}

void SetValue2PointNode(const NodePath& path, const Variant& value) { SetNodeValue(path, value); }
void SetValue2PointNode(const NodePath& path, Variant value, ValueHint& hint) {
  SetNodeValue(path, std::move(value), &hint);
}

void CreateStopDeviceNode(const NodePath& path) {
  IResponder* responder = Responder();
  if (!responder) return;
  NodeBuilder builder(path);
  AddStopDeviceAction(builder);
  responder->build_nodes(builder, LogTableBuildFailure(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE));
}

// Both flags count any non-zero value as set. A connection only gains or loses its "stop" child
// here, while a device swaps "stop" and "start". With isConnection 0 and stopped 1 on /c/d,
// /c/d/stop is removed and, once that succeeds, the start action is built below /c/d.
void MakeToggle2StartStopNode(const NodePath& path, unsigned char isConnection, unsigned char stopped) {
  if (path.empty()) return;
  IResponder* responder = Responder();
  if (!responder) return;

  if (isConnection) {
    if (stopped) {
      const NodePath stop = path / "stop";
      responder->remove_node(
          stop, LogFailure([stop] { return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_DELETE, " on deleting node ", stop); }));
    } else {
      NodeBuilder builder(path);
      CreateStopConnectionNode(builder);
      responder->build_nodes(builder, CreatingFailure(path));
    }
    return;
  }

  // Device: the replacement is requested only once the old action is gone.
  const NodePath old = path / (stopped ? "stop" : "start");
  // A missing old action ends the toggle, so repeating it with the same state after the removal
  // does not request the replacement again.
  if (!responder->has_node(old)) return;
  const bool toStart = stopped != 0;
  responder->remove_node(old, [path, toStart](const std::error_code& ec) {
    // After a failed removal the replacement is not built, so the device does not get both
    // actions.
    if (ec) {
      Log(LogLevel::Error, ec, MODBUS_ERRMSG_NODE_FAILED_TO_DELETE, " on removing node ", path);
      return;
    }
    if (!toStart) {
      CreateStopDeviceNode(path);
      return;
    }
    // Fetched again instead of captured, since the responder seen above may be gone when this
    // runs.
    IResponder* r = Responder();
    if (!r) return;
    NodeBuilder builder(path);
    CreateStartDeviceNode(builder);
    r->build_nodes(builder, CreatingFailure(path));
  });
}

void MakeToggle2SetValueNode(const PointPtr& point, const NodePath& path) {
  if (!point) return;
  IResponder* responder = Responder();
  if (!responder) return;
  const NodePath setvalue = path / "setvalue";
  const bool writable = point->GetPointCfgFromPoint().isWritable;
  const bool exists = responder->has_node(setvalue);

  // The node stays in place and only its action is replaced, built anew from the point.
  if (exists && writable) {
    NodeUpdater updater(setvalue);
    updater.action(SetValueAction(point.get()));
    responder->update_node(updater, LogTableFailure(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE));
  } else if (exists) {
    responder->remove_node(setvalue, LogTableFailure(MODBUS_ERRMSG_NODE_FAILED_TO_DELETE));
  } else if (PointTakesSetValue(point.get())) {
    // With no child present, PointTakesSetValue decides instead of `writable`; a point it refuses
    // leaves the tree as it is.
    NodeBuilder builder(path);
    AddActionNode(builder, "setvalue", "Set", SetValueAction(point.get()), /*withKind=*/false);
    responder->build_nodes(builder, LogTableBuildFailure(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE));
  }
}
