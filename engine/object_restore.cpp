#include "engine/object_restore.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

#include <oru_sdk/logger.h>

#include "engine/modbus_proc.h"
#include "engine/parameter_bounds.h"
#include "model/modbus_const.h"
#include "model/modbus_error_code.h"
#include "model/modbus_type.h"
#include "model/modbus_util.h"

using zelko::oru_sdk::NodePath;
using zelko::oru_sdk::VariantBase;
using namespace parameter_bounds;

uint64_t GetLowBitsFromNumber(double value) {
  if (!std::isfinite(value)) return 0;
  // 2^64: the remainder keeps the low 64 bits of the integer part exactly (every double
  // of that size is an integer, and fmod is exact).
  constexpr double kTwoTo64 = 18446744073709551616.0;
  const double rest = std::fmod(std::trunc(value), kTwoTo64);  // in (-2^64, 2^64)
  if (rest >= 0) return static_cast<uint64_t>(rest);
  return ~static_cast<uint64_t>(-rest) + 1u;  // two's complement of the magnitude
}

namespace {

// Reads the mandatory attributes of one stored object, in order. The first one that is
// missing or of the wrong kind leaves its failure text in `err` and makes every later
// read give a default without looking at the map. The attributes of an imported or
// cloned text (kAddByImport) come from outside: a number that its field cannot hold or the
// line cannot carry out fails as well. Stored ones are read as the link wrote them.
class StoredAttributes {
 public:
  StoredAttributes(const VariantBase& cfg, std::string& err, unsigned char mode)
      : cfg_(cfg), err_(err), checked_(mode == kAddByImport) {}

  bool ok() const { return ok_; }

  std::string Text(const char* key) {
    std::string out;
    if (ok_ && Tavlox_AnalyzeParamStr(cfg_, key, 0, out, err_) != 0) ok_ = false;
    return out;
  }

  double Number(const char* key) {
    double out = 0;
    if (ok_ && Tavlox_AnalyzeParamNum(cfg_, key, 0, out, err_) != 0) ok_ = false;
    return out;
  }

  // A number stored in an integer field of type T: truncated, low bits kept; an imported
  // one is checked against `bounds` (engine/parameter_bounds.h).
  template <typename T>
  T Field(const char* key, NumberBounds bounds) {
    const double value = Number(key);
    if (ok_ && checked_ && !Holds(bounds, std::trunc(value))) Refuse(key);
    return static_cast<T>(GetLowBitsFromNumber(value));
  }

  // A scaling: any number; an imported one of 0 fails (it has no inverse).
  double Scaling(const char* key) {
    const double value = Number(key);
    if (ok_ && checked_ && value == 0) Refuse(key);
    return value;
  }

  bool Flag(const char* key) {
    unsigned char out = 0;
    if (ok_ && Tavlox_AnalyzeParamBool(cfg_, key, 0, out, err_) != 0) ok_ = false;
    return out != 0;
  }

  // The last flag of a connection or device: missing or not a flag counts as false;
  // the analyser's text stays in `err`, but the reader goes on.
  bool TrailingFlag(const char* key) {
    unsigned char out = 0;
    if (ok_ && Tavlox_AnalyzeParamBool(cfg_, key, 0, out, err_) != 0) return false;
    return out != 0;
  }

 private:
  // The number analyser's failure text for `key`, replacing what `err` held.
  void Refuse(const char* key) {
    err_ = MODBUS_ERRMSG_UTIL_FAILED_TO_ANALYZE + " [" + key + "] ";
    ok_ = false;
  }

  const VariantBase& cfg_;
  std::string& err_;
  const bool checked_;
  bool ok_ = true;
};

int LogRestoreFailure(const char* what, const std::string& err, std::string* failure) {
  const std::string text = what + err;
  if (failure) *failure = text;
  if (zelko::oru_sdk::will_log(2)) {
    zelko::oru_sdk::log_message(2, std::error_code(modbus::MODBUS_COMPONENT_LINK, modbus::modbus_error_category()),
                                text);
  }
  return -1;
}

// Calls the add operation once every key was read; a reader that stopped, or an add that
// failed, is logged with the reader's failure text followed by `err`.
template <typename Add>
int AddOrLogFailure(const StoredAttributes& in, const char* what, const std::string& err, std::string* failure,
                    const Add& add) {
  if (!in.ok() || add() < 0) return LogRestoreFailure(what, err, failure);
  return 0;
}

// The settings shared by both line kinds, in their stored order.
_MODBUS_LINK_CONN_CONFIG ReadConnCfg(StoredAttributes& in) {
  _MODBUS_LINK_CONN_CONFIG cfg;
  cfg.timeout = in.Field<uint16_t>("$timeout", kTimeout);
  cfg.retries = in.Field<uint16_t>("$retries", kRetries);
  cfg.maxReadBits = in.Field<uint16_t>("$maxReadBits", kMaxReadBits);
  cfg.maxReadRegisterCount = in.Field<uint16_t>("$maxReadRegisterCount", kMaxReadRegisterCount);
  cfg.maxWriteRegisterCount = in.Field<uint16_t>("$maxWriteRegisterCount", kMaxWriteRegisterCount);
  cfg.useMultipleWritesOnly = GetModbusMultiWriteCmdFromStr(in.Text("$useMultipleWritesOnly"));
  return cfg;
}

}  // namespace

int RestoreIPConnection(const NodePath& path, const VariantBase& cfg, unsigned char mode, std::string* failure,
                        AddScope* scope) {
  std::string err;
  StoredAttributes in(cfg, err, mode);
  _MODBUS_LINK_IP ip;
  ip.host = in.Text("$host");
  ip.port = in.Field<uint16_t>("$port", kPort);
  ip.transport = GetIPTransportTypeFromStr(in.Text("$transport"));
  const _MODBUS_LINK_CONN_CONFIG connCfg = ReadConnCfg(in);
  const bool deviceStatus = in.TrailingFlag("$deviceStatus");
  return AddOrLogFailure(in, "Failed to restore ip", err, failure, [&] {
    return AddIPConnectionProc(path.get_parent_path(), path.get_name(), ip, connCfg, err, mode, deviceStatus, scope);
  });
}

int RestoreSerialConnection(const NodePath& path, const VariantBase& cfg, unsigned char mode, std::string* failure,
                            AddScope* scope) {
  std::string err;
  StoredAttributes in(cfg, err, mode);
  _MODBUS_LINK_SERIAL serial;
  serial.transportType = GetSerialTransportTypeFromStr(in.Text("$transportType"));
  serial.commPortId = in.Text("$commPortId");
  serial.baudRate = in.Field<uint32_t>("$baudRate", kBaudRate);
  serial.dataBits = in.Field<uint8_t>("$dataBits", kDataBits);
  serial.stopBits = in.Field<uint8_t>("$stopBits", kStopBits);
  serial.parity = GetSerialParityFromStr(in.Text("$parity"));
  const _MODBUS_LINK_CONN_CONFIG connCfg = ReadConnCfg(in);
  const bool deviceStatus = in.TrailingFlag("$deviceStatus");
  return AddOrLogFailure(in, "Failed to restore serail", err, failure, [&] {
    return AddSerialConnectionProc(path.get_parent_path(), path.get_name(), serial, connCfg, err, mode, deviceStatus,
                                   scope);
  });
}

int RestoreDevice(const NodePath& path, const VariantBase& cfg, unsigned char mode, std::string* failure,
                  AddScope* scope) {
  std::string err;
  StoredAttributes in(cfg, err, mode);
  _MODBUS_LINK_DEV_CONFIG devCfg;
  devCfg.slaveId = in.Field<uint8_t>("$slaveId", kSlaveId);
  devCfg.pollInterval = in.Field<uint32_t>("$pollInterval (ms)", kPollInterval);
  devCfg.zeroOnFailedPoll = in.Flag("$zeroOnFailedPoll");
  devCfg.useBatchPolling = in.Flag("$useBatchPolling");
  devCfg.contiguousBatchRequestsOnly = in.Flag("$contiguousBatchRequestsOnly");
  devCfg.sysDeviceType = in.Text("$sysDeviceType");
  devCfg.sysId = in.Text("$sysId");
  const bool autoPolling = in.TrailingFlag("$autoPolling");
  return AddOrLogFailure(in, "Failed to restore dev", err, failure, [&] {
    return AddDeviceProc(path.get_parent_path(), path.get_name(), devCfg, err, mode, autoPolling, scope);
  });
}

int RestoreFolder(const NodePath& path, unsigned char mode, std::string* failure, AddScope* scope) {
  std::string err;
  if (AddFolderProc(path.get_parent_path(), path.get_name(), err, mode, scope) < 0) {
    return LogRestoreFailure("Failed to restore folder", err, failure);
  }
  return 0;
}

int RestorePoint(const NodePath& path, const VariantBase& cfg, unsigned char mode, std::string* failure,
                 AddScope* scope) {
  std::string err;
  StoredAttributes in(cfg, err, mode);
  _MODBUS_LINK_POINT_CONFIG pointCfg;
  const _MODBUS_POINT_TYPE type = GetModbusPointTypeFromStr(in.Text("$registerType"));
  pointCfg.offset = in.Field<uint32_t>("$offset", kOffset);
  const _MODUBS_POINT_DATA_TYPE dataType = GetModbusPointDataTypeFromStr(in.Text("$dataType"));
  pointCfg.numberOfRegisters = in.Field<uint32_t>("$numberOfRegisters", kNumberOfRegisters);
  pointCfg.bit = in.Field<uint8_t>("$bit", kBit);
  pointCfg.scaling = in.Scaling("$scaling");
  pointCfg.scalingOffset = in.Number("$scalingOffset");
  pointCfg.isWritable = in.Flag("$isWritable");
  pointCfg.sysUnitName = in.Text("$sysUnitName");
  pointCfg.size = GetSizeFromPointDataType(dataType, type, static_cast<int>(pointCfg.numberOfRegisters));
  return AddOrLogFailure(in, "Failed to restore point", err, failure, [&] {
    return AddPointProc(path.get_parent_path(), path.get_name(), pointCfg, type, dataType, err, mode, &cfg, scope);
  });
}
