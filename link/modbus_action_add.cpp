// The handlers of the actions with many parameters: adding an IP or serial connection,
// a device or a point, and editing a point. Each reads its parameters in order, stops
// at the first that fails, and calls one add or edit operation.

#include <string>

#include "engine/modbus_proc.h"
#include "link/modbus_action.h"
#include "link/modbus_action_internal.h"
#include "model/modbus_const.h"
#include "model/modbus_type.h"

using namespace zelko::oru_sdk;
using namespace modbus_action_internal;
using namespace parameter_bounds;

namespace {

using Stream = std::shared_ptr<IActionResultStream>;

// The request settings both connection kinds share, in their order, each within what
// its field holds and the line carries out.
bool ReadConnCfg(ActionParams& in, _MODBUS_LINK_CONN_CONFIG& cfg) {
  std::string multiWrite;
  if (!in.Field("Timeout", cfg.timeout, kTimeout) || !in.Field("retries", cfg.retries, kRetries) ||
      !in.Field("maxReadBits", cfg.maxReadBits, kMaxReadBits) ||
      !in.Field("maxReadRegisterCount", cfg.maxReadRegisterCount, kMaxReadRegisterCount) ||
      !in.Field("maxWriteRegisterCount", cfg.maxWriteRegisterCount, kMaxWriteRegisterCount) ||
      !in.Text("useMultipleWritesOnly", multiWrite)) {
    return false;
  }
  cfg.useMultipleWritesOnly = GetModbusMultiWriteCmdFromStr(multiWrite);
  return true;
}

// A transport the link does not offer: "Not yet supported : <transport>".
std::string NotSupported(const std::string& transport) { return MODBUS_ERRMSG_NOT_SUPPORT + ": " + transport; }

bool IsTextType(_MODUBS_POINT_DATA_TYPE dataType) {
  return dataType == MODBUS_DATA_TYPE_CHARSTRING || dataType == MODBUS_DATA_TYPE_VARCHARSTRING;
}

// The settings of a point as the add and edit actions give them, with the values the
// register and data type impose. False with `err` set at the first failing parameter.
struct PointParams {
  std::string name;
  _MODBUS_LINK_POINT_CONFIG cfg;
  _MODBUS_POINT_TYPE type = MODBUS_POINT_TYPE_UNKNOWN;
  _MODUBS_POINT_DATA_TYPE dataType = MODBUS_DATA_TYPE_UNKNOWN;
};

bool ReadPointParams(const Variant& params, PointParams& out, std::string& err) {
  ActionParams in(params, err);
  std::string typeText, dataTypeText;
  if (!in.Text("name", out.name) || !in.Text("type", typeText) || !in.Text("dataType", dataTypeText)) return false;
  out.type = GetModbusPointTypeFromStr(typeText);
  const bool bitType = out.type == MODBUS_POINT_TYPE_COIL || out.type == MODBUS_POINT_TYPE_DISCRETE;
  // Coils and discrete inputs hold single bits, whatever type was asked for.
  out.dataType = bitType ? MODBUS_DATA_TYPE_BOOLEAN : GetModbusPointDataTypeFromStr(dataTypeText);
  // Booleans and texts are not scaled.
  const bool unscaled = out.dataType == MODBUS_DATA_TYPE_BOOLEAN || IsTextType(out.dataType);

  _MODBUS_LINK_POINT_CONFIG& cfg = out.cfg;
  double scaling = 0;
  if (!in.Number("scaling", scaling)) return false;
  if (scaling == 0) {
    err = MODBUS_ERRMSG_PARAMETER_INVALID + "[scaling] is zero";
    return false;
  }
  cfg.scaling = unscaled ? 1.0 : scaling;

  double scalingOffset = 0;
  if (!in.Number("scalingOffset", scalingOffset)) return false;
  cfg.scalingOffset = unscaled ? 0.0 : scalingOffset;

  if (!in.Field("bit", cfg.bit, kBit)) return false;
  // Only texts span a chosen number of registers; every other type takes 1 whatever
  // was given.
  double numberOfRegisters = 0;
  if (IsTextType(out.dataType) ? !in.Field("numberOfRegisters", cfg.numberOfRegisters, kNumberOfRegisters)
                               : !in.Number("numberOfRegisters", numberOfRegisters)) {
    return false;
  }
  if (!IsTextType(out.dataType)) cfg.numberOfRegisters = 1;
  if (!in.Field("offset", cfg.offset, kOffset)) return false;

  bool writable = false;
  if (!in.Flag("isWritable", writable)) return false;
  const bool readOnly = out.type == MODBUS_POINT_TYPE_INPUT || out.type == MODBUS_POINT_TYPE_DISCRETE ||
                        (out.type == MODBUS_POINT_TYPE_HOLDING && out.dataType == MODBUS_DATA_TYPE_BOOLEAN);
  cfg.isWritable = readOnly ? false : writable;

  cfg.sysUnitName.clear();
  cfg.size = GetSizeFromPointDataType(out.dataType, out.type, static_cast<int>(cfg.numberOfRegisters));
  return true;
}

}  // namespace

void AddIPConnectionNodeAction(const Stream& stream, const NodePath& owner, const Variant& params,
                               const std::error_code& ec) {
  LogEntry("AddIPConnectionNodeAction");
  if (RefusedWhileStoreFails(stream)) return;
  std::string message;
  ActionParams in(params, message);
  std::string name, transport;
  _MODBUS_LINK_IP ip;
  if (!in.Text("name", name) || !in.Text("host", ip.host) || !in.Field("port", ip.port, kPort) ||
      !in.Text("transport", transport)) {
    return AnswerFailure(stream, message);
  }
  if (transport == "UDP") return AnswerFailure(stream, message = NotSupported(transport));
  ip.transport = GetIPTransportTypeFromStr(transport);
  _MODBUS_LINK_CONN_CONFIG cfg;
  if (!ReadConnCfg(in, cfg)) return AnswerFailure(stream, message);

  const int rc = AddIPConnectionProc(owner, name, ip, cfg, message, kAddByAction, kNoHealthStatus);
  AnswerOutcome(stream, ec, rc != 0, message);
}

void AddSerialConnectionNodeAction(const Stream& stream, const NodePath& owner, const Variant& params,
                                   const std::error_code& ec) {
  LogEntry("AddSerialConnectionNodeAction");
  if (RefusedWhileStoreFails(stream)) return;
  std::string message;
  ActionParams in(params, message);
  std::string name, transport;
  if (!in.Text("name", name) || !in.Text("transport", transport)) return AnswerFailure(stream, message);
  if (transport == "ASCII") return AnswerFailure(stream, message = NotSupported(transport));
  _MODBUS_LINK_SERIAL serial;
  serial.transportType = GetSerialTransportTypeFromStr(transport);

  // The typed port wins over the chosen one; one of them is needed.
  std::string chosenPort, typedPort;
  in.OptionalText("commPortId", chosenPort);
  in.OptionalText("commPortId(manual entry)", typedPort);
  serial.commPortId = typedPort.empty() ? chosenPort : typedPort;
  if (serial.commPortId.empty()) {
    message = MODBUS_ERRMSG_UTIL_FAILED_TO_ANALYZE + " [commPortId(manual entry)] ";
    return AnswerFailure(stream, message);
  }

  std::string stopBits, parity;
  if (!in.Field("baudRate", serial.baudRate, kBaudRate) || !in.Field("dataBits", serial.dataBits, kDataBits) ||
      !in.Choice("stopBits", stopBits, {"1", "2"}) || !in.Text("parity", parity)) {
    return AnswerFailure(stream, message);
  }
  serial.stopBits = static_cast<uint8_t>(stopBits == "2" ? 2 : 1);
  serial.parity = GetSerialParityFromStr(parity);
  _MODBUS_LINK_CONN_CONFIG cfg;
  if (!ReadConnCfg(in, cfg)) return AnswerFailure(stream, message);

  const int rc = AddSerialConnectionProc(owner, name, serial, cfg, message, kAddByAction, kNoHealthStatus);
  AnswerOutcome(stream, ec, rc != 0, message);
}

void AddDeviceNodeAction(const Stream& stream, const NodePath& owner, const Variant& params,
                         const std::error_code& ec) {
  LogEntry("AddDeviceNodeAction");
  if (RefusedWhileStoreFails(stream)) return;
  std::string message;
  ActionParams in(params, message);
  std::string name;
  _MODBUS_LINK_DEV_CONFIG cfg;  // device type and id stay empty: the add gives each a GUID
  if (!in.Text("name", name) || !in.Field("slaveId", cfg.slaveId, kSlaveId) ||
      !in.Field("pollingInterval(ms)", cfg.pollInterval, kPollInterval) ||
      !in.Flag("zeroOnFailedPoll", cfg.zeroOnFailedPoll) ||
      !in.Flag("useBatchPolling", cfg.useBatchPolling) ||
      !in.Flag("contiguousBatchRequestsOnly", cfg.contiguousBatchRequestsOnly)) {
    return AnswerFailure(stream, message);
  }
  const int rc = AddDeviceProc(owner, name, cfg, message, kAddByAction, kNoAutoPolling);
  AnswerOutcome(stream, ec, rc != 0, message);
}

void AddPointNodeAction(const Stream& stream, const NodePath& owner, const Variant& params,
                        const std::error_code& ec) {
  LogEntry("AddPointNodeAction");
  if (RefusedWhileStoreFails(stream)) return;
  std::string message;
  PointParams point;
  if (!ReadPointParams(params, point, message)) return AnswerFailure(stream, message);
  const int rc = AddPointProc(owner, point.name, point.cfg, point.type, point.dataType, message, kAddByAction);
  AnswerOutcome(stream, ec, rc != 0, message);
}

void EditPointNodeAction(const Stream& stream, const NodePath& owner, const Variant& params,
                         const std::error_code& ec) {
  LogEntry("EditPointNodeAction");
  if (RefusedWhileStoreFails(stream)) return;
  std::string message;
  PointParams point;
  if (!ReadPointParams(params, point, message)) return AnswerFailure(stream, message);
  const int rc = EditPointProc(owner, point.name, point.cfg, point.type, point.dataType, message);
  AnswerOutcome(stream, ec, rc != 0, message);
}
