#pragma once
// Helpers shared by the node-tree sources (node/modbus_node*.cpp); not for other folders.

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <oru_sdk/oru_sdk.h>

class Connection;
class Device;
class Folder;
class Point;

namespace modbus_node_internal {

namespace sdk = zelko::oru_sdk;

// The responder of the running link, or null when no link is installed.
sdk::IResponder* Responder();

// Log line at `level` with the given code; built and written only when enabled.
void Log(sdk::LogLevel level, const std::error_code& ec, const std::string& text);
// Log line tagged with component code 3 ("Node").
void LogNode(sdk::LogLevel level, const std::string& text);
// Debug line ": modbus_node - " + text at debug level 1..5.
void Debug(int level, const std::string& text);

// Completions that only log `text` at level 2, with their own error code, on failure.
sdk::ErrorCompletion LogFailure(std::string text);
sdk::BuildNodesCompletion LogBuildFailure(std::string text);

// Ordered "$" attributes of one object.
using AttributeList = std::vector<std::pair<std::string, sdk::Variant>>;

// Action nodes: make_node(name, "node"), display_name, "$$$isit" = "action" (unless
// `withKind` is false), action.
void AddActionNode(sdk::NodeBuilder& builder, const std::string& name, const std::string& displayName,
                   sdk::Action action, bool withKind = true);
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
bool WritePointAttributes(sdk::NodeUpdater& updater, Point* point);

// "name" (text) then "json" (text, multi-line editor), with "success"/"message" columns.
sdk::Action BuildImportAction(const sdk::ActionHandler& handler);

// The device's "stop" ("Stop polling") action child.
void AddStopDeviceAction(sdk::NodeBuilder& builder);

// The "setvalue" action of a point (its "value" parameter takes the point's value type).
sdk::Action BuildSetValueAction(Point* point);
// True when the point qualifies for "setvalue": writable, register type COIL or HOLDING.
bool PointTakesSetValue(Point* point);

}  // namespace modbus_node_internal
