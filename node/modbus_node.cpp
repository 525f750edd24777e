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

const char kDebugTag[] = "modbus_node";

// The global is read once into a local, so the null test and the call work on the same pointer. A
// null result means there is nobody to send to; SendAttributeUpdate then drops the request.
IResponder* Responder() {
  Link* link = g_link_ptr;
  return link ? link->responder() : nullptr;
}

// The table is filled on first use with one value for each kind from 0 to MODBUS_ISIT_STATUS, so
// the kind itself is the index. A kind outside that range makes at() throw std::out_of_range;
// extend the loop when adding a later kind.
const VariantBase& IsItValue(_MODBUS_ISIT_NODE kind) {
  static const std::vector<VariantBase> values = [] {
    std::vector<VariantBase> v;
    for (int k = 0; k <= MODBUS_ISIT_STATUS; ++k) v.emplace_back(GetStrFromModbusIsItNode(static_cast<_MODBUS_ISIT_NODE>(k)));
    return v;
  }();
  return values.at(static_cast<std::size_t>(kind));
}

const std::error_code& NodeCode() {
  static const std::error_code code(modbus::MODBUS_COMPONENT_NODE, modbus::modbus_error_category());
  return code;
}

// The completion keeps the address of the text and not a copy, so the string must still exist when
// the request completes. Pass a long-lived table message here, not a temporary or a local string.
ErrorCompletion LogTableFailure(const std::string& tableText) {
  return [text = &tableText](const std::error_code& ec) {
    if (ec) Log(LogLevel::Error, ec, *text);
  };
}

BuildNodesCompletion LogTableBuildFailure(const std::string& tableText) {
  return [text = &tableText](const std::vector<NodeInfo>&, const std::error_code& ec) {
    if (ec) Log(LogLevel::Error, ec, *text);
  };
}

}  // namespace modbus_node_internal

using namespace modbus_node_internal;

namespace {

using ConfigMap = KeptConfigMap::Map;

// Works for a NodeBuilder and a NodeUpdater alike, since both offer config(name, value). The
// attributes are handed over in list order, which keeps the order of the rows fixed.
template <typename Target>
void ApplyAttributes(Target& target, const AttributeList& attributes) {
  for (const auto& kv : attributes) target.config(kv.first, kv.second);
}

// The map sorts by key and so loses the row order of the list; if a name came twice, the later
// value would win. The caller takes ownership, which ReplaceKeptMap passes on with release().
std::unique_ptr<ConfigMap> KeptMap(const AttributeList& attributes) {
  auto map = std::make_unique<ConfigMap>();
  for (const auto& kv : attributes) (*map)[kv.first] = kv.second;
  return map;
}

// Widening to uint64_t first gives the unsigned settings one common Variant kind whatever their
// field width, which matters to Holds because it compares kinds too.
Variant Unsigned(uint64_t v) { return Variant(v); }

// Connection attributes: the line rows of its connect type, then the request settings.
AttributeList ConnectionAttributes(Connection* connection, const NodePath& p) {
  Debug(3, "SetMetaData2ConnectionNode ", p);
  AttributeList a;
  // Connect type 1 covers both IP transports; UDP and TCP are told apart below by the link's
  // transport field. Other types are written as serial lines, with different row names and a
  // different $$$isit value.
  if (connection->GetConnectTypeFromConnection() == 1) {
    Debug(3, "Create config items for TCP connection on ", p);
    const _MODBUS_LINK_IP* ip = connection->GetIpConnInfoFromConnection();
    a.emplace_back("$$$isit", IsItValue(MODBUS_ISIT_IPCONN));
    a.emplace_back("$host", ip->host);
    a.emplace_back("$port", Unsigned(ip->port));
    a.emplace_back("$transport", ip->transport == MODBUS_IP_TRANSPORT_UDP ? "UDP" : "TCP");
  } else {
    Debug(3, "Create config items for Serial RTU connection on ", p);
    const _MODBUS_LINK_SERIAL* serial = connection->GetSerialConnInfoFromConnection();
    a.emplace_back("$$$isit", IsItValue(MODBUS_ISIT_SERIALCONN));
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
  // Writes whether the connection has a device status at all, not what that status is.
  a.emplace_back("$deviceStatus", connection->get_device_status() != nullptr);
  return a;
}

AttributeList DeviceAttributes(Device* device) {
  const _MODBUS_LINK_DEV_CONFIG cfg = device->GetDevCfgFromDevice();
  AttributeList a;
  a.emplace_back("$$$isit", IsItValue(MODBUS_ISIT_DEV));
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
  a.emplace_back("$$$isit", IsItValue(MODBUS_ISIT_FOLDER));
  a.emplace_back("$sysChannelType", folder->GetSysChannelTypeFromFolder());
  return a;
}

// True when `stored` (an attribute map) holds every attribute with the same value and kind.
bool Holds(const VariantBase& stored, const AttributeList& attributes) {
  if (!stored.is_map()) return false;
  const VariantMap& map = stored.get_map();
  // Only the listed names are looked up, so extra entries in the stored map do not count as a
  // difference, and an empty list is held by any map.
  for (const auto& kv : attributes) {
    const auto it = map.find(kv.first);
    if (it == map.end() || !(it->second == kv.second)) return false;
  }
  return true;
}

// Installs the new kept map; the model frees the one it replaces once no reader (an
// export on another thread) holds a snapshot of it.
template <typename Object>
void ReplaceKeptMap(Object* object, void (Object::*replace)(ConfigMap*), const AttributeList& attributes) {
  (object->*replace)(KeptMap(attributes).release());
}

// The point's attributes; false (and nothing to write) when its scaling or scaling
// offset is not a finite number, which no attribute can hold.
bool PointAttributes(Point* point, AttributeList& a) {
  const _MODBUS_LINK_POINT_CONFIG cfg = point->GetPointCfgFromPoint();
  if (!std::isfinite(cfg.scaling) || !std::isfinite(cfg.scalingOffset)) return false;
  a.emplace_back("$$$isit", IsItValue(MODBUS_ISIT_POINT));
  a.emplace_back("$registerType", GetStrFromModbusPointType(point->GetPointTypeFromPoint()));
  a.emplace_back("$offset", Unsigned(cfg.offset));
  a.emplace_back("$dataType", GetStrFromModbusPointDataType(point->GetPointDataTypeFromPoint()));
  a.emplace_back("$numberOfRegisters", Unsigned(cfg.numberOfRegisters));
  // The narrowing to int8_t brings back the sign: a bit setting of 255 is written as -1, while 0
  // to 15 stay as they are.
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
  ReplaceKeptMap(connection, &Connection::SetConfigMapPtr2Connection, a);
}

}  // namespace

namespace modbus_node_internal {

void WriteConnectionAttributes(NodeBuilder& builder, Connection* connection) {
  WriteConnection(builder, connection, builder.base());
}

void WriteDeviceAttributes(NodeUpdater& updater, Device* device) {
  const AttributeList a = DeviceAttributes(device);
  ApplyAttributes(updater, a);
  ReplaceKeptMap(device, &Device::SetConfigMapPtr2Device, a);
}

void WriteFolderAttributes(NodeUpdater& updater, Folder* folder) {
  const AttributeList a = FolderAttributes(folder);
  ApplyAttributes(updater, a);
  ReplaceKeptMap(folder, &Folder::SetConfigMapPtr2Folder, a);
}

bool WritePointAttributes(NodeUpdater& updater, Point* point, const VariantBase* stored) {
  AttributeList a;
  if (!PointAttributes(point, a)) return false;
  if (!stored || !Holds(*stored, a)) ApplyAttributes(updater, a);
  ReplaceKeptMap(point, &Point::SetConfigMapPtr2Point, a);
  return true;
}

}  // namespace modbus_node_internal

// ---- Builder and updater forms ----

void SetMetaData2ConnectionNode(NodeBuilder& builder, const ConnectionPtr& connection) {
  WriteConnectionAttributes(builder, connection.get());
}

void SetMetaData2DeviceNode(NodeUpdater& updater, const DevicePtr& device) { WriteDeviceAttributes(updater, device.get()); }

void SetMetaData2FolderNode(NodeUpdater& updater, const FolderPtr& folder) { WriteFolderAttributes(updater, folder.get()); }

void SetMetaData2PointNode(NodeUpdater& updater, const PointPtr& point) { WritePointAttributes(updater, point.get()); }

// ---- Update forms ----

namespace {

// Sends the updater; on failure logs the line `failure()` gives, with the completion's
// code; on success runs `success`.
template <typename Failure, typename Success>
void SendAttributeUpdate(const NodeUpdater& updater, Failure failure, Success success) {
  // With no responder nothing is sent and neither callable runs, so a missing link leaves no log
  // line here.
  IResponder* responder = Responder();
  if (!responder) return;
  // The callables are moved into the completion because it may run after this function has
  // returned. For the same reason the callers capture the path by value.
  responder->update_node(updater, [failure = std::move(failure), success = std::move(success)](const std::error_code& ec) {
    if (ec) {
      LogFailureLine(ec, failure);
    } else {
      success();
    }
  });
}

// Passed by the forms that log nothing on success; SendAttributeUpdate calls its success argument
// without testing it.
void NoSuccessLine() {}

}  // namespace

void SetMetaData2ConnectionNode(const ConnectionPtr& connection, const NodePath& path) {
  NodeUpdater updater(path);
  WriteConnection(updater, connection.get(), path);
  SendAttributeUpdate(
      updater, [path] { return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE, " on updating node ", path); },
      [path] { Debug(4, "SetMetaData2ConnectionNode ", path, " updated"); });
}

void SetMetaData2DeviceNode(const DevicePtr& device, const NodePath& path) {
  Debug(2, "SetMetaData2DeviceNode ", path);
  NodeUpdater updater(path);
  WriteDeviceAttributes(updater, device.get());
  SendAttributeUpdate(
      updater, [path] { return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE, " on SetMetaData2DeviceNode ", path); },
      NoSuccessLine);
}

void SetMetaData2FolderNode(const FolderPtr& folder, const NodePath& path) {
  Debug(2, "SetMetadata2FolderNode ", path);
  NodeUpdater updater(path);
  WriteFolderAttributes(updater, folder.get());
  SendAttributeUpdate(
      updater, [path] { return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE, ": on SetMetaData2FolderNode ", path); },
      NoSuccessLine);
}

void SetMetaData2PointNode(const PointPtr& point, const NodePath& path, const VariantBase* stored) {
  Debug(2, "SetMetaData2PointNode ", path);
  const auto failure = [path] {
    return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE, ": On setting SetMetaData2PointNode", path);
  };
  NodeUpdater updater(path);
  if (!WritePointAttributes(updater, point.get(), stored)) {
    // No request was made at this point, so there is no completion code to log; variant_type names
    // the cause, a scaling value that an attribute cannot hold.
    LogFailureLine(make_oru_error(errc::variant_type), failure);
    return;
  }
  if (updater.configs().empty()) return;  // the node holds them all already
  SendAttributeUpdate(updater, failure, NoSuccessLine);
}
