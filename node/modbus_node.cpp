// Shared node-tree helpers and the "$" configuration attributes of each object kind.

#include "node/modbus_node.h"

#include <cmath>
#include <map>
#include <memory>

#include "model/modbus_connection.h"
#include "model/modbus_const.h"
#include "model/modbus_device.h"
#include "model/modbus_error_code.h"
#include "model/modbus_folder.h"
#include "model/modbus_mgr.h"
#include "model/modbus_point.h"
#include "node/modbus_node_internal.h"

using namespace zelko::oru_sdk;

namespace modbus_node_internal {

namespace {
const char kTag[] = "modbus_node";
}

IResponder* Responder() {
  Link* link = g_link_ptr;
  return link ? link->responder() : nullptr;
}

void Log(LogLevel level, const std::error_code& ec, const std::string& text) {
  if (will_log(level)) log_message(level, ec, text);
}

void LogNode(LogLevel level, const std::string& text) {
  if (!will_log(level)) return;
  log_message(level, std::error_code(modbus::MODBUS_COMPONENT_NODE, modbus::modbus_error_category()), text);
}

void Debug(int level, const std::string& text) {
  if (will_debug_log(level)) log_debug_message(level, kTag, text);
}

ErrorCompletion LogFailure(std::string text) {
  return [text = std::move(text)](const std::error_code& ec) {
    if (ec) Log(LogLevel::Error, ec, text);
  };
}

BuildNodesCompletion LogBuildFailure(std::string text) {
  return [text = std::move(text)](const std::vector<NodeInfo>&, const std::error_code& ec) {
    if (ec) Log(LogLevel::Error, ec, text);
  };
}

}  // namespace modbus_node_internal

using namespace modbus_node_internal;

namespace {

using ConfigMap = std::map<std::string, Variant>;

template <typename Target>
void ApplyAttributes(Target& target, const AttributeList& attributes) {
  for (const auto& kv : attributes) target.config(kv.first, kv.second);
}

std::unique_ptr<ConfigMap> KeptMap(const AttributeList& attributes) {
  auto map = std::make_unique<ConfigMap>();
  for (const auto& kv : attributes) (*map)[kv.first] = kv.second;
  return map;
}

Variant Unsigned(uint64_t v) { return Variant(v); }

// Connection attributes: the line rows of its connect type, then the request settings.
AttributeList ConnectionAttributes(Connection* connection, const NodePath& p) {
  Debug(3, "SetMetaData2ConnectionNode " + p.to_string());
  AttributeList a;
  if (connection->GetConnectTypeFromConnection() == 1) {
    Debug(3, "Create config items for TCP connection on " + p.to_string());
    const _MODBUS_LINK_IP* ip = connection->GetIpConnInfoFromConnection();
    a.emplace_back("$$$isit", GetStrFromModbusIsItNode(MODBUS_ISIT_IPCONN));
    a.emplace_back("$host", ip->host);
    a.emplace_back("$port", Unsigned(ip->port));
    a.emplace_back("$transport", ip->transport == MODBUS_IP_TRANSPORT_UDP ? "UDP" : "TCP");
  } else {
    Debug(3, "Create config items for Serial RTU connection on " + p.to_string());
    const _MODBUS_LINK_SERIAL* serial = connection->GetSerialConnInfoFromConnection();
    a.emplace_back("$$$isit", GetStrFromModbusIsItNode(MODBUS_ISIT_SERIALCONN));
    a.emplace_back("$transportType", GetStrFromModbusSerialTransportType(serial->transportType));
    a.emplace_back("$commPortId", serial->commPortId);
    a.emplace_back("$baudRate", Unsigned(serial->baudRate));
    a.emplace_back("$dataBits", Unsigned(serial->dataBits));
    a.emplace_back("$stopBits", Unsigned(serial->stopBits));
    a.emplace_back("$parity", GetStrFromModbusSerialParity(serial->parity));
  }
  const _MODBUS_LINK_CONN_CONFIG cfg = connection->GetConnCfgFromConnection();
  a.emplace_back("$timeout", Unsigned(cfg.timeout));
  a.emplace_back("$retries", Unsigned(cfg.retries));
  a.emplace_back("$maxReadBits", Unsigned(cfg.maxReadBits));
  a.emplace_back("$maxReadRegisterCount", Unsigned(cfg.maxReadRegisterCount));
  a.emplace_back("$maxWriteRegisterCount", Unsigned(cfg.maxWriteRegisterCount));
  a.emplace_back("$useMultipleWritesOnly", GetStrFromModbusMultiWriteCmd(cfg.useMultipleWritesOnly));
  a.emplace_back("$deviceStatus", connection->get_device_status() != nullptr);
  return a;
}

AttributeList DeviceAttributes(Device* device) {
  const _MODBUS_LINK_DEV_CONFIG cfg = device->GetDevCfgFromDevice();
  AttributeList a;
  a.emplace_back("$$$isit", GetStrFromModbusIsItNode(MODBUS_ISIT_DEV));
  a.emplace_back("$slaveId", Unsigned(cfg.slaveId));
  a.emplace_back("$pollInterval (ms)", Unsigned(cfg.pollInterval));
  a.emplace_back("$zeroOnFailedPoll", cfg.zeroOnFailedPoll);
  a.emplace_back("$useBatchPolling", cfg.useBatchPolling);
  a.emplace_back("$contiguousBatchRequestsOnly", cfg.contiguousBatchRequestsOnly);
  a.emplace_back("$sysDeviceType", cfg.sysDeviceType);
  a.emplace_back("$sysId", cfg.sysId);
  a.emplace_back("$autoPolling", device->GetAutoPollingFromDevice());
  return a;
}

AttributeList FolderAttributes(Folder* folder) {
  AttributeList a;
  a.emplace_back("$$$isit", GetStrFromModbusIsItNode(MODBUS_ISIT_FOLDER));
  a.emplace_back("$sysChannelType", folder->GetSysChannelTypeFromFolder());
  return a;
}

// Installs the new kept map and frees the one it replaces. The model stores the map
// pointer only; a reader on another thread (export) is not yet kept from the old map
// while it is freed here: the one place to switch once the model offers a guarded swap.
template <typename Object>
void ReplaceKeptMap(Object* object, ConfigMap* (Object::*get)() const, void (Object::*set)(ConfigMap*),
                    const AttributeList& attributes) {
  ConfigMap* previous = (object->*get)();
  (object->*set)(KeptMap(attributes).release());
  delete previous;
}

// The point's attributes; false (and nothing to write) when its scaling or scaling
// offset is not a finite number, which no attribute can hold.
bool PointAttributes(Point* point, AttributeList& a) {
  const _MODBUS_LINK_POINT_CONFIG cfg = point->GetPointCfgFromPoint();
  if (!std::isfinite(cfg.scaling) || !std::isfinite(cfg.scalingOffset)) return false;
  a.emplace_back("$$$isit", GetStrFromModbusIsItNode(MODBUS_ISIT_POINT));
  a.emplace_back("$registerType", GetStrFromModbusPointType(point->GetPointTypeFromPoint()));
  a.emplace_back("$offset", Unsigned(cfg.offset));
  a.emplace_back("$dataType", GetStrFromModbusPointDataType(point->GetPointDataTypeFromPoint()));
  a.emplace_back("$numberOfRegisters", Unsigned(cfg.numberOfRegisters));
  a.emplace_back("$bit", static_cast<int64_t>(static_cast<int8_t>(cfg.bit)));
  a.emplace_back("$scaling", cfg.scaling);
  a.emplace_back("$scalingOffset", cfg.scalingOffset);
  a.emplace_back("$isWritable", cfg.isWritable);
  a.emplace_back("$sysUnitName", cfg.sysUnitName);
  return true;
}

// The connection writer of both forms: `p` is the path its debug lines name.
template <typename Target>
void WriteConnection(Target& target, Connection* connection, const NodePath& p) {
  const AttributeList a = ConnectionAttributes(connection, p);
  ApplyAttributes(target, a);
  ReplaceKeptMap(connection, &Connection::GetConfigMapPtrFromConnection, &Connection::SetConfigMapPtr2Connection, a);
}

}  // namespace

namespace modbus_node_internal {

void WriteConnectionAttributes(NodeBuilder& builder, Connection* connection) {
  WriteConnection(builder, connection, builder.base());
}

void WriteDeviceAttributes(NodeUpdater& updater, Device* device) {
  const AttributeList a = DeviceAttributes(device);
  ApplyAttributes(updater, a);
  ReplaceKeptMap(device, &Device::GetConfigMapPtrFromDevice, &Device::SetConfigMapPtr2Device, a);
}

void WriteFolderAttributes(NodeUpdater& updater, Folder* folder) {
  const AttributeList a = FolderAttributes(folder);
  ApplyAttributes(updater, a);
  ReplaceKeptMap(folder, &Folder::GetConfigMapPtrFromFolder, &Folder::SetConfigMapPtr2Folder, a);
}

bool WritePointAttributes(NodeUpdater& updater, Point* point) {
  AttributeList a;
  if (!PointAttributes(point, a)) return false;
  ApplyAttributes(updater, a);
  ReplaceKeptMap(point, &Point::GetConfigMapPtrFromPoint, &Point::SetConfigMapPtr2Point, a);
  return true;
}

}  // namespace modbus_node_internal

// ---- Builder and updater forms ----

void SetMetaData2ConnectionNode(NodeBuilder& builder, Connection* connection) {
  WriteConnectionAttributes(builder, connection);
}

void SetMetaData2DeviceNode(NodeUpdater& updater, Device* device) { WriteDeviceAttributes(updater, device); }

void SetMetaData2FolderNode(NodeUpdater& updater, Folder* folder) { WriteFolderAttributes(updater, folder); }

void SetMetaData2PointNode(NodeUpdater& updater, Point* point) { WritePointAttributes(updater, point); }

// ---- Update forms ----

namespace {

// Sends the updater; on failure logs `failure` with the completion's code, on success
// writes `success` as a debug line at level 4 when it is not empty.
void SendAttributeUpdate(const NodeUpdater& updater, std::string failure, std::string success) {
  IResponder* responder = Responder();
  if (!responder) return;
  responder->update_node(updater, [failure = std::move(failure), success = std::move(success)](const std::error_code& ec) {
    if (ec) {
      Log(LogLevel::Error, ec, failure);
    } else if (!success.empty()) {
      Debug(4, success);
    }
  });
}

}  // namespace

void SetMetaData2ConnectionNode(Connection* connection, const NodePath& path) {
  NodeUpdater updater(path);
  WriteConnection(updater, connection, path);
  SendAttributeUpdate(updater, MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE + " on updating node " + path.to_string(),
                      "SetMetaData2ConnectionNode " + path.to_string() + " updated");
}

void SetMetaData2DeviceNode(Device* device, const NodePath& path) {
  Debug(2, "SetMetaData2DeviceNode " + path.to_string());
  NodeUpdater updater(path);
  WriteDeviceAttributes(updater, device);
  SendAttributeUpdate(updater, MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE + " on SetMetaData2DeviceNode " + path.to_string(), "");
}

void SetMetaData2FolderNode(Folder* folder, const NodePath& path) {
  Debug(2, "SetMetadata2FolderNode " + path.to_string());
  NodeUpdater updater(path);
  WriteFolderAttributes(updater, folder);
  SendAttributeUpdate(updater, MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE + ": on SetMetaData2FolderNode " + path.to_string(), "");
}

void SetMetaData2PointNode(Point* point, const NodePath& path) {
  Debug(2, "SetMetaData2PointNode " + path.to_string());
  const std::string failure = MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE + ": On setting SetMetaData2PointNode" + path.to_string();
  NodeUpdater updater(path);
  if (!WritePointAttributes(updater, point)) {
    Log(LogLevel::Error, make_oru_error(errc::variant_type), failure);
    return;
  }
  SendAttributeUpdate(updater, failure, "");
}
