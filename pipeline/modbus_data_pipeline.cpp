// The data-pipeline actions: apply a document ("@call"), roll back what a failed apply
// created, and remove a pipeline ("@remove").

#include "pipeline/modbus_data_pipeline.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <vector>

#include <oru_sdk/json.h>
#include <oru_sdk/logger.h>

#include "engine/modbus_proc.h"
#include "engine/object_name.h"
#include "engine/parameter_bounds.h"
#include "model/device_status.h"
#include "model/modbus_connection.h"
#include "model/modbus_const.h"
#include "model/modbus_mgr.h"
#include "model/modbus_type.h"
#include "model/modbus_util.h"
#include "node/modbus_action_answer.h"
#include "pipeline/modbus_data_pipeline_validation.h"
#include "pipeline/modbus_delete_node.h"

namespace sdk = zelko::oru_sdk;
using sdk::NodePath;
using sdk::Variant;
using sdk::VariantMap;

namespace modbus_data_pipeline {

namespace {

const char* const kConfigurationParam = "Configuration";

// Numbers of a document are taken as integers (signed or unsigned; any other kind raises
// the accessor's "not an uint") and cut to the width of the field that receives them.
template <typename T>
T ReadNumber(const Variant& entry, const std::string& key) {
  return static_cast<T>(entry.at(key).get_uint());
}

const std::string& ReadText(const Variant& entry, const std::string& key) { return entry.at(key).get_string(); }

// Logs `text` at level 2 and gives the exception that carries it.
sdk::exception LoggedError(const std::string& text) {
  data_pipeline_log(2, text);
  return data_pipeline_error(text);
}

// Information lines at level 4; the text is only built when that level is on.
template <typename MakeText>
void LogInfo(MakeText makeText) {
  if (sdk::will_log(4)) data_pipeline_log(4, makeText());
}

// The settings every pipeline connection gets, whatever its transport.
_MODBUS_LINK_CONN_CONFIG PipelineConnectionConfig(const Variant& device) {
  _MODBUS_LINK_CONN_CONFIG cfg;
  cfg.useMultipleWritesOnly = MODBUS_MULTI_WRITE_AS_APPROPRIATE;
  cfg.timeout = ReadNumber<uint16_t>(device, timeout_);
  cfg.retries = 2;
  cfg.maxReadBits = 2000;
  cfg.maxReadRegisterCount = 125;
  cfg.maxWriteRegisterCount = 120;
  return cfg;
}

// Every name of a document must give one path segment. An empty connection name would
// address the root itself, and one holding "/" a node below another connection, whose
// roll-back would then delete that other connection. A metric key becomes a device
// name: holding "/" it would give a device whose path is another object's (the key
// "a/value" next to "a" names a's point), and an empty one the connection's own path.
// Names alone of blanks count as empty; a path beyond the access interface's reach is
// refused as well.
void CheckName(const NodePath& parent, const std::string& name, const char* emptyText) {
  if (name.find('/') != std::string::npos) {
    throw LoggedError("Can not use \"/\" character in name - " + name);
  }
  if (modbus_object_name::IsMalformedName(name)) throw LoggedError(emptyText);
  if (modbus_object_name::IsTooLongPath(parent, name)) {
    throw LoggedError("Name too long: a node path holds at most " +
                      std::to_string(modbus_object_name::kMaxObjectPathBytes) + " bytes");
  }
}

// A number of the document within what its field holds and the line carries out
// (engine/parameter_bounds.h); refused with the number analyser's text naming the key.
void CheckNumber(const Variant& entry, const std::string& key, parameter_bounds::NumberBounds bounds) {
  const Variant& value = entry.at(key);
  const bool inBounds = value.is_int() ? value.get_int() >= bounds.min && value.get_int() <= bounds.max
                                       : value.get_uint() <= static_cast<uint64_t>(bounds.max) &&
                                             static_cast<int64_t>(value.get_uint()) >= bounds.min;
  if (!inBounds) throw LoggedError(MODBUS_ERRMSG_UTIL_FAILED_TO_ANALYZE + " [" + key + "] ");
}

// Names and numbers of the first "devices" entry, checked before anything is built, so
// a refused document creates nothing.
void CheckDocument(int transport, const Variant& device) {
  using namespace parameter_bounds;
  const NodePath connectionPath = NodePath("/") / ReadText(device, name_);
  CheckName(NodePath("/"), ReadText(device, name_), "Connection name is empty");
  if (transport == DATA_PIPELINE_TRANSPORT_TCP) {
    CheckNumber(device, "port", kPort);
  } else {
    CheckNumber(device, baud_rate_, kBaudRate);
    CheckNumber(device, data_bits_, kDataBits);
    CheckNumber(device, stop_bits_, kStopBits);
  }
  CheckNumber(device, timeout_, kTimeout);
  for (const auto& entry : device.at("metrics").get_map()) {
    CheckName(connectionPath, entry.first, "Metrics name is empty");
    CheckNumber(entry.second, "slaveId", kSlaveId);
    CheckNumber(entry.second, "pollingInterval", kPollInterval);
    CheckNumber(entry.second, "offset", kOffset);
  }
}

void SendFailure(const std::shared_ptr<sdk::IActionResultStream>& stream, const std::string& text) {
  data_pipeline_log(2, text);
  set_stream_error(stream, Variant(text));
}

// The changes' refusal while the store cannot be written, in the pipeline's answer form.
bool RefusedWhileStoreFails(const std::shared_ptr<sdk::IActionResultStream>& stream) {
  std::string message;
  if (!StoreRefusesChanges(message)) return false;
  SendFailure(stream, "Failure: " + message);
  return true;
}

std::string ErrorCodeText(const std::error_code& ec) {
  return "(" + std::to_string(ec.value()) + ":" + ec.message() + ")";
}

// The name of the first "devices" entry of a "@remove" document, read without any
// example comparison; the reader's and the accessors' errors are raised as the SDK's
// exception.
std::string RemovedConnectionName(const Variant& params) {
  const std::string& text = params.at(kConfigurationParam).get_string();
  Variant document;
  try {
    document = sdk::json::from_json_string(text);
  } catch (const sdk::exception&) {
    throw;
  } catch (const std::exception& e) {
    throw data_pipeline_error(e.what());
  }
  const sdk::VariantArray& devices = document.at(devices_).get_array();
  if (devices.empty()) throw data_pipeline_error("No data pipeline entry in '" + devices_ + "' to remove");
  return devices.front().at(name_).get_string();
}

// Whether `path` names a node that is not a connection (a root action, the data-pipeline
// entry node): "@remove" deletes connections only, whatever made them. A path that names
// nothing is left to the answer of the delete by its kind.
bool NamesOtherThanConnection(const NodePath& path) {
  std::string err;
  auto connection = FindConnectionFromPath(path, err);
  if (connection) return connection->GetNodePathFromConnection()->to_string() != path.to_string();
  sdk::IResponder* responder = g_link_ptr ? g_link_ptr->responder() : nullptr;
  return responder && responder->has_node(path);
}

}  // namespace

void set_stream_error(const std::shared_ptr<sdk::IActionResultStream>& stream, const sdk::exception& e,
                      const std::string& text) {
  SendFailure(stream, "Failure: " + text + " (" + std::to_string(e.code().value()) + ":" + e.what() + ")");
}

void set_stream_error(const std::shared_ptr<sdk::IActionResultStream>& stream, const Variant& value) {
  std::unique_ptr<sdk::ActionResult> row(new sdk::ActionValuesResult(false, {value}));
  stream->send_result(row);
}

void apply_data_pipeline_source_configuration_TCP(const NodePath& parent, const Variant& device, AddScope& made) {
  LogInfo([&] { return "Add TCP connection: " + ReadText(device, name_); });
  data_pipeline_debug(2, "Create modbus TCP connection");

  _MODBUS_LINK_IP ip;
  ip.host = get_ipv4_by_name(ReadText(device, "host"));
  ip.port = ReadNumber<uint16_t>(device, "port");
  ip.transport = MODBUS_IP_TRANSPORT_TCP;
  const _MODBUS_LINK_CONN_CONFIG cfg = PipelineConnectionConfig(device);
  const std::string& name = ReadText(device, name_);
  const std::string address = ip.host + ":" + std::to_string(ip.port);
  if (sdk::will_debug_log(3)) data_pipeline_debug(3, "Connecting pipeline " + name + " to " + address);

  std::string err;
  if (AddIPConnectionProc(parent, name, ip, cfg, err, kAddByAction, kWithHealthStatus, &made) < 0) {
    throw LoggedError("Can not establish a TCP connection to " + address + ". " + err);
  }
  create_data_pipeline_metrics(parent, device.get_map(), made);
}

void apply_data_pipeline_source_configuration_RTU(const NodePath& parent, const Variant& device, AddScope& made) {
  LogInfo([&] { return "Add serial RTU connection: " + ReadText(device, name_); });
  data_pipeline_debug(2, "Create modbus serial RTU connection");

  _MODBUS_LINK_SERIAL serial;
  serial.transportType = GetSerialTransportTypeFromStr(RTU_);
  serial.commPortId = ReadText(device, comm_port_id_);
  serial.baudRate = ReadNumber<uint32_t>(device, baud_rate_);
  serial.dataBits = ReadNumber<uint8_t>(device, data_bits_);
  serial.stopBits = ReadNumber<uint8_t>(device, stop_bits_);
  std::string parity = ReadText(device, parity_);
  for (char& c : parity) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serial.parity = GetSerialParityFromStr(parity);
  const _MODBUS_LINK_CONN_CONFIG cfg = PipelineConnectionConfig(device);
  const std::string& name = ReadText(device, name_);
  const std::string line = name + " to " + serial.commPortId + ": " + std::to_string(serial.baudRate) + "," +
                           std::to_string(serial.dataBits) + "," + std::to_string(serial.stopBits);
  if (sdk::will_debug_log(3)) data_pipeline_debug(3, "Connecting pipeline " + line);

  std::string err;
  if (AddSerialConnectionProc(parent, name, serial, cfg, err, kAddByAction, kWithHealthStatus, &made) < 0) {
    throw LoggedError("Can not establish a serial RTU connection to " + line + ". " + err);
  }
  create_data_pipeline_metrics(parent, device.get_map(), made);
}

void create_data_pipeline_metrics(const NodePath& parent, const VariantMap& device, const AddScope& made) {
  data_pipeline_debug(2, "Create data pipeline metrics");
  const NodePath connectionPath = parent / device.at(name_).get_string();

  for (const auto& [key, metric] : device.at("metrics").get_map()) {
    const NodePath devicePath = connectionPath / key;
    const std::string& deviceText = devicePath.to_string();
    if (sdk::will_debug_log(2)) data_pipeline_debug(2, "Create data pipeline metrics device entry " + deviceText);

    _MODBUS_LINK_DEV_CONFIG devCfg;  // empty device type and id: the add fills in GUIDs
    devCfg.slaveId = ReadNumber<uint8_t>(metric, "slaveId");
    devCfg.pollInterval = ReadNumber<uint32_t>(metric, "pollingInterval");
    devCfg.zeroOnFailedPoll = false;
    devCfg.useBatchPolling = true;
    devCfg.contiguousBatchRequestsOnly = false;
    if (sdk::will_debug_log(3)) {
      data_pipeline_debug(3, "Creating pipeline matrics device entry " + deviceText +
                                 ", slaveId=" + std::to_string(devCfg.slaveId) +
                                 ", polling interval=" + std::to_string(devCfg.pollInterval) + "ms");
    }
    std::string err;
    AddScope scope = made;  // receives this metric's device, which its point goes into
    if (AddDeviceProc(connectionPath, key, devCfg, err, kAddByAction, kWithAutoPolling, &scope) < 0) {
      throw LoggedError("Can not add metrics " + key + " to pipeline device " + connectionPath.to_string() + ". " +
                        err);
    }

    if (sdk::will_debug_log(2)) data_pipeline_debug(2, "Create data pipeline metrics device point " + deviceText);
    const std::string& typeText = ReadText(metric, "type");
    const _MODBUS_POINT_TYPE type = GetModbusPointTypeFromStr(typeText);
    if (type == MODBUS_POINT_TYPE_UNKNOWN) {
      throw LoggedError("In metrics " + deviceText + " unknown modbus function code type '" + typeText +
                        "' specified");
    }
    const std::string& rawTypeText = ReadText(metric, raw_type_);
    const _MODUBS_POINT_DATA_TYPE dataType = GetModbusPointDataTypeFromStr(rawTypeText);
    if (dataType == MODBUS_DATA_TYPE_UNKNOWN) {
      throw LoggedError("In metrics " + deviceText + " unknown modbus data type '" + rawTypeText + "' specified");
    }

    _MODBUS_LINK_POINT_CONFIG pointCfg;  // empty unit name: the add fills in a GUID
    pointCfg.scaling = 1.0;
    pointCfg.scalingOffset = 0.0;
    pointCfg.bit = MODBUS_POINT_BIT_NONE;
    pointCfg.numberOfRegisters = 1;
    pointCfg.offset = ReadNumber<uint32_t>(metric, "offset");
    pointCfg.size = GetSizeFromPointDataType(dataType, type, 1);
    pointCfg.isWritable = false;
    if (sdk::will_debug_log(4)) {
      data_pipeline_debug(4, "Creating pipeline device point " + deviceText + ", type=" + typeText + ", " +
                                 raw_type_ + "=" + rawTypeText + ", offset=" + std::to_string(pointCfg.offset));
    }
    if (AddPointProc(devicePath, "value", pointCfg, type, dataType, err, kAddByAction, nullptr, &scope) < 0) {
      throw LoggedError("Can not create metrics device point 'value' to pipeline device " + deviceText + ". " + err);
    }
  }
}

}  // namespace modbus_data_pipeline

namespace dp = modbus_data_pipeline;

void apply_data_pipeline_source_configuration_action(const std::shared_ptr<sdk::IActionResultStream>& stream,
                                                     const NodePath&, const Variant& params,
                                                     const std::error_code& ec) {
  if (dp::RefusedWhileStoreFails(stream)) return;
  if (ec) {
    dp::SendFailure(stream, "Failure: Can not add data pipeline " + dp::ErrorCodeText(ec));
    return;
  }

  std::pair<int, Variant> validated;
  try {
    validated = dp::validate_data_pipeline_source_configuration(params);
    dp::CheckDocument(validated.first, validated.second.at(dp::devices_).get_array().front());
  } catch (const sdk::exception& e) {
    dp::set_stream_error(stream, e, "Malformed data pipeline configuration");
    return;
  }
  const Variant& device = validated.second.at(dp::devices_).get_array().front();
  const NodePath root("/");
  const NodePath connectionPath = root / device.at(dp::name_).get_string();

  AddScope made;
  // Deletes the connection this invocation created, if it got that far and it is still
  // the one at the path; gives the text to append to the answer when that fails.
  const auto rollBack = [&]() -> std::string {
    if (!made.connection) return "";
    std::string err;
    if (DeleteAddedConnectionProc(connectionPath, made.connection, err) != 0) {
      return ". Error on removing pipelien: " + err;
    }
    return "";
  };
  try {
    if (validated.first == dp::DATA_PIPELINE_TRANSPORT_TCP) {
      dp::apply_data_pipeline_source_configuration_TCP(root, device, made);
    } else {
      dp::apply_data_pipeline_source_configuration_RTU(root, device, made);
    }
  } catch (const sdk::exception& e) {
    std::string text = "Can not apply data pipeline configuration. Removing partly instantiated pipeline from " +
                       connectionPath.to_string();
    text += rollBack();
    dp::set_stream_error(stream, e, text);
    return;
  } catch (...) {
    // Anything else (a failed lock, no memory) still leaves nothing half-built behind;
    // the SDK answers the exception itself.
    rollBack();
    throw;
  }

  // The status path is formed from the bare connection name.
  const NodePath statusPath = DeviceStatus::get_health_status_path(NodePath(connectionPath.get_name()));
  std::unique_ptr<sdk::ActionResult> row(
      new sdk::ActionValuesResult(true, {Variant("SUCCESS"), Variant(statusPath.to_string())}));
  stream->send_result(row);
}

void remove_data_pipeline_action(const std::shared_ptr<sdk::IActionResultStream>& stream, const NodePath&,
                                 const Variant& params, const std::error_code& ec) {
  if (dp::RefusedWhileStoreFails(stream)) return;
  std::string name;
  try {
    name = dp::RemovedConnectionName(params);
  } catch (const sdk::exception& e) {
    // A document that names nothing removes nothing; the invoker still learns why.
    dp::set_stream_error(stream, e, "Malformed data pipeline configuration");
    return;
  }
  // Only a connection goes: a name holding "/" would name a node below a connection, an
  // empty one the root.
  if (name.find('/') != std::string::npos || modbus_object_name::IsMalformedName(name)) {
    dp::SendFailure(stream, "Failure: Can not remove data pipeline: the name '" + name + "' is no connection name");
    return;
  }
  const NodePath path = NodePath("/") / name;
  dp::LogInfo([&] { return "Remove data pipeline device " + path.to_string(); });
  if (ec) {
    dp::SendFailure(stream, "Can not add data pipeline " + dp::ErrorCodeText(ec));
    return;
  }
  if (dp::NamesOtherThanConnection(path)) {
    dp::SendFailure(stream, "Failure: Can not remove data pipeline " + path.to_string() + ": it is no connection");
    return;
  }
  DeleteNodeByItsKind(stream, path);
}
