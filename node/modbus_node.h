#pragma once
// Publishing the device model as nodes: the "$" attributes of each object kind, the
// object nodes with their children, the status and value nodes, the start/stop and
// set-value toggles, every action node, the root's actions and the hidden
// data-pipeline entry node.
//
// None of these functions takes a lock. The creators (CreateConnectionNode and its
// siblings) block their calling thread until the SDK has completed their chain of
// requests; everything else hands its requests to the SDK and returns at once, and
// the completions only log failures.

#include <string>

#include <oru_sdk/oru_sdk.h>

#include "model/modbus_type.h"

#include "model/modbus_connection.h"
#include "model/modbus_device.h"
#include "model/modbus_folder.h"
#include "model/modbus_point.h"

// Names of the value nodes the link adds below a connection and below a device.
inline constexpr char kConnectionStatusNodeName[] = "Connection Status";
inline constexpr char kDeviceStatusNodeName[] = "Device Status";
inline constexpr char kLastSuccessfulPollNodeName[] = "last successful poll";

// ---- Persisted configuration attributes ----

// Fill the builder's current node (the new connection node) or the updater with the
// object's "$" attributes, in their fixed order, and replace the object's kept map.
void SetMetaData2ConnectionNode(zelko::oru_sdk::NodeBuilder& builder, const ConnectionPtr& connection);
void SetMetaData2DeviceNode(zelko::oru_sdk::NodeUpdater& updater, const DevicePtr& device);
void SetMetaData2FolderNode(zelko::oru_sdk::NodeUpdater& updater, const FolderPtr& folder);
void SetMetaData2PointNode(zelko::oru_sdk::NodeUpdater& updater, const PointPtr& point);

// Rewrite the attributes of the existing node at `path` (fire-and-forget).
void SetMetaData2ConnectionNode(const ConnectionPtr& connection, const zelko::oru_sdk::NodePath& path);
void SetMetaData2DeviceNode(const DevicePtr& device, const zelko::oru_sdk::NodePath& path);
void SetMetaData2FolderNode(const FolderPtr& folder, const zelko::oru_sdk::NodePath& path);
// `stored`, when given, is the attribute map the node holds already (a restored node):
// the node is then written only when an attribute differs from it.
void SetMetaData2PointNode(const PointPtr& point, const zelko::oru_sdk::NodePath& path,
                           const zelko::oru_sdk::VariantBase* stored = nullptr);

// ---- Object-node creation (blocking; 0 on success, -1 at the first failing step) ----
// The chain holds the object to its end. A step that finds the object torn down (its
// device, connection or an ancestor folder deleted meanwhile) logs and ends the chain:
// the creator gives -1.

int CreateConnectionNode(const ConnectionPtr& connection, const zelko::oru_sdk::NodePath& parent, const std::string& name);
int CreateDeviceNode(const DevicePtr& device, const zelko::oru_sdk::NodePath& parent, const std::string& name);
int CreateFolderNode(const FolderPtr& folder, const zelko::oru_sdk::NodePath& parent, const std::string& name);
int CreatePointNode(const PointPtr& point, const zelko::oru_sdk::NodePath& parent, const std::string& name,
                    zelko::oru_sdk::ValueType valueType);

// A builder on `parent` describing the child `name` (display name `name`, profile
// "node"), serializable with attributes and value; the metric form also sets the
// value type and keeps attributes only.
zelko::oru_sdk::NodeBuilder CreateCommonNode(const zelko::oru_sdk::NodePath& parent, const std::string& name);
zelko::oru_sdk::NodeBuilder CreateMetricNode(const zelko::oru_sdk::NodePath& parent, const std::string& name,
                                             zelko::oru_sdk::ValueType valueType);

// Changes the value type of a point node (fire-and-forget).
void SetValueType2PointNode(const zelko::oru_sdk::NodePath& path, zelko::oru_sdk::ValueType valueType);

// ---- Status nodes, value nodes and toggles ----

// The status nodes, with the given initial value (the creation chains pass the object's
// state at the moment they build the node).
void CreateConnectionStatusNode(zelko::oru_sdk::NodeBuilder& builder,
                                _MODBUS_CONNECT_STATUS initial = MODBUS_CONN_DISCONNECTED);
void CreateDeviceStatusNode(zelko::oru_sdk::NodeBuilder& builder, _MODBUS_DEVICE_STATUS initial = MODBUS_DEV_UNREACHABLE);
void CreateLastSuccessfulNode(zelko::oru_sdk::NodeBuilder& builder);

void SetConnectionStatus2Node(const zelko::oru_sdk::NodePath& path, _MODBUS_CONNECT_STATUS status);
void SetDeviceStatus2Node(const zelko::oru_sdk::NodePath& path, _MODBUS_DEVICE_STATUS status);
void SetValue2PointNode(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant& value);
// The same through the point's hint (used by one thread at a time, see ValueHint).
void SetValue2PointNode(const zelko::oru_sdk::NodePath& path, zelko::oru_sdk::Variant value,
                        zelko::oru_sdk::ValueHint& hint);

void CreateStopDeviceNode(const zelko::oru_sdk::NodePath& path);
// Swaps or adds the start/stop action children of a connection or device. `isConnection`:
// whose path it is; `stopped`: whether the object now stands stopped (a connection loses
// its "stop", a device is offered "Start polling") or running (a connection is offered
// "stop", a device "Stop polling").
enum ToggleObject : unsigned char { kToggleDevice = 0, kToggleConnection = 1 };
enum ToggleState : unsigned char { kToggleRunning = 0, kToggleStopped = 1 };
void MakeToggle2StartStopNode(const zelko::oru_sdk::NodePath& path, unsigned char isConnection,
                              unsigned char stopped);
// Brings the point's "setvalue" child in step with its writable flag, register type
// and value type.
void MakeToggle2SetValueNode(const PointPtr& point, const zelko::oru_sdk::NodePath& path);

// ---- Object action nodes (each adds one child to a builder standing on the object) ----

void CreateDeleteNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateRestartConnectionNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateStopConnectionNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateStartDeviceNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateExportNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateCloneNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateAddFolderNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateEditFolderNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateImportDeviceNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateImportFolderNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateAddDeviceNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateAddPointNode(zelko::oru_sdk::NodeBuilder& builder);
// These two look the point up by the builder's base path and add nothing (logging
// "Value is null" + the lookup's message) when it is not found.
void CreateEditPointNode(zelko::oru_sdk::NodeBuilder& builder);
void CreateSetValueNode(zelko::oru_sdk::NodeBuilder& builder);
// Replaces the action of path/"editpoint" with one preset from the point's settings.
void SetEditPointParam2EditNode(const PointPtr& point, const zelko::oru_sdk::NodePath& path);

// ---- Root action nodes ----

void CreateRootNode(const zelko::oru_sdk::NodePath& path);
void CreateAddIPConnectionNode(const zelko::oru_sdk::NodePath& path);
void CreateAddSerialConnectionNode(const zelko::oru_sdk::NodePath& path);
void CreateImportConnectionNode(const zelko::oru_sdk::NodePath& path);
void CreateScanForSerialPortsNode(const zelko::oru_sdk::NodePath& path);
// Puts the form of "addserialconnection" with the scanned ports as "commPortId" choices.
void UpdateSerialPort2AddSerialNode(const zelko::oru_sdk::NodePath& path, std::string ports);

// ---- Data-pipeline entry node ----

// Creates the hidden root/"apply_configuration" node with its "@call" and "@remove"
// actions. Throws zelko::oru_sdk::exception (code 10001 of the link's parameter error
// category) for an empty root path.
void create_apply_configuration_node(const zelko::oru_sdk::NodePath& root);
