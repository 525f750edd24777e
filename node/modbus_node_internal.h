#pragma once
// Helpers shared by the node-tree sources (node/modbus_node*.cpp); not for other folders.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <oru_sdk/oru_sdk.h>

#include "model/modbus_type.h"
#include "node/modbus_action_handlers.h"

class Connection;
class Device;
class Folder;
class Point;

namespace modbus_node_internal {

namespace sdk = zelko::oru_sdk;

// The responder of the running link, or null when no link is installed.
sdk::IResponder* Responder();

// The "$$$isit" value of a node kind: one text per kind, which every node's copy shares.
const sdk::VariantBase& IsItValue(_MODBUS_ISIT_NODE kind);

// Log and debug lines are given as their parts (texts and node paths), which are
// joined only once the line's level is known to be enabled.
inline void AppendPart(std::string& line, const std::string& part) { line += part; }
inline void AppendPart(std::string& line, const char* part) { line += part; }
inline void AppendPart(std::string& line, const sdk::NodePath& part) { line += part.to_string(); }

template <typename... Parts>
std::string JoinParts(const Parts&... parts) {
  std::string line;
  (AppendPart(line, parts), ...);
  return line;
}

// Log line at `level` with the given code.
template <typename... Parts>
void Log(sdk::LogLevel level, const std::error_code& ec, const Parts&... parts) {
  if (sdk::will_log(level)) sdk::log_message(level, ec, JoinParts(parts...));
}
// Log line tagged with component code 3 ("Node").
const std::error_code& NodeCode();
template <typename... Parts>
void LogNode(sdk::LogLevel level, const Parts&... parts) {
  if (sdk::will_log(level)) sdk::log_message(level, NodeCode(), JoinParts(parts...));
}
// Debug line ": modbus_node - " + text at debug level 1..5.
extern const char kDebugTag[];
template <typename... Parts>
void Debug(int level, const Parts&... parts) {
  if (sdk::will_debug_log(level)) sdk::log_debug_message(level, kDebugTag, JoinParts(parts...));
}

// Writes, at level 2 with `ec`, the line that `makeText()` gives; the line is made only
// when level 2 is enabled.
using LineMaker = std::function<std::string()>;
template <typename MakeText>
void LogFailureLine(const std::error_code& ec, const MakeText& makeText) {
  if (sdk::will_log(sdk::LogLevel::Error)) sdk::log_message(sdk::LogLevel::Error, ec, makeText());
}

// Completions that only log, at level 2 with their own error code, the line that
// `makeText()` gives on failure.
template <typename MakeText>
sdk::ErrorCompletion LogFailure(MakeText makeText) {
  return [makeText = std::move(makeText)](const std::error_code& ec) {
    if (ec) LogFailureLine(ec, makeText);
  };
}
template <typename MakeText>
sdk::BuildNodesCompletion LogBuildFailure(MakeText makeText) {
  return [makeText = std::move(makeText)](const std::vector<sdk::NodeInfo>&, const std::error_code& ec) {
    if (ec) LogFailureLine(ec, makeText);
  };
}
// The same for a text of the message table: it has static storage and is neither
// copied nor joined.
sdk::ErrorCompletion LogTableFailure(const std::string& tableText);
sdk::BuildNodesCompletion LogTableBuildFailure(const std::string& tableText);

// Ordered "$" attributes of one object.
using AttributeList = std::vector<std::pair<std::string, sdk::Variant>>;

// An action of the users' level (Write) whose handler is the table's for `handler`.
sdk::Action UserAction(ActionHandlerId handler);

// Action nodes: make_node(name, "node"), display_name, "$$$isit" = "action" (unless
// `withKind` is false), action.
void AddActionNode(sdk::NodeBuilder& builder, const std::string& name, const std::string& displayName,
                   sdk::Action action, bool withKind = true);
// The same with a description shared by several nodes.
void AddActionNode(sdk::NodeBuilder& builder, const std::string& name, const std::string& displayName,
                   std::shared_ptr<const sdk::Action> action, bool withKind = true);
// Columns "success" (bool) and "message" (text).
void AddSuccessMessageColumns(sdk::Action& action);
// A number parameter whose default and MinMax bounds are signed integers.
sdk::ActionParameter NumberParam(const std::string& name, int64_t defaultValue, int64_t min, int64_t max);
sdk::ActionParameter EnumParam(const std::string& name, sdk::Variant defaultValue, const std::string& choices);

// Attribute writers: add the object's "$" attributes to the builder's current node or
// the updater and replace the object's kept map. The point writer gives false and
// writes nothing when its scaling or scaling offset is not finite.
void WriteConnectionAttributes(sdk::NodeBuilder& builder, Connection* connection);
void WriteDeviceAttributes(sdk::NodeUpdater& updater, Device* device);
void WriteFolderAttributes(sdk::NodeUpdater& updater, Folder* folder);
// `stored`, when given, is the attribute map the node holds already: the updater is then
// given the attributes only when one of them differs from it.
bool WritePointAttributes(sdk::NodeUpdater& updater, Point* point, const sdk::VariantBase* stored = nullptr);

// "name" (text) then "json" (text, multi-line editor), with "success"/"message" columns.
sdk::Action BuildImportAction(ActionHandlerId handler);

// The device's "stop" ("Stop polling") action child.
void AddStopDeviceAction(sdk::NodeBuilder& builder);

// The "setvalue" action of a point (its "value" parameter takes the point's value type).
std::shared_ptr<const sdk::Action> SetValueAction(Point* point);
// True when the point qualifies for "setvalue": writable, register type COIL or HOLDING.
bool PointTakesSetValue(Point* point);

}  // namespace modbus_node_internal
