#pragma once
// The configuration records that tests and benchmarks build their lines, devices and
// points from, with the settings most of them share; a caller changes the fields its
// case is about.

#include <cstdint>
#include <string>

#include "model/modbus_type.h"

namespace modbus_test {

// A Modbus TCP line to `port` on `host` (the test slave listens on loopback).
inline _MODBUS_LINK_IP TcpLine(int port, const std::string& host = "127.0.0.1") {
  _MODBUS_LINK_IP ip;
  ip.host = host;
  ip.port = static_cast<uint16_t>(port);
  ip.transport = MODBUS_IP_TRANSPORT_TCP;
  return ip;
}

// A Modbus RTU line at 115200 8N1 on the serial device `path`.
inline _MODBUS_LINK_SERIAL RtuSerial(const std::string& path) {
  _MODBUS_LINK_SERIAL serial;
  serial.transportType = MODBUS_SERIAL_TRANSPORT_RTU;
  serial.parity = MODBUS_SERIAL_PARITY_NONE;
  serial.commPortId = path;
  serial.baudRate = 115200;
  serial.dataBits = 8;
  serial.stopBits = 1;
  return serial;
}

// A line's settings: the response timeout and the read limits, which drive the polling,
// as given; 3 retries, 123 registers per write, multiple writes as appropriate.
inline _MODBUS_LINK_CONN_CONFIG ConnCfg(uint16_t timeoutMs = 300, uint16_t maxBits = 2000,
                                        uint16_t maxRegisters = 125) {
  _MODBUS_LINK_CONN_CONFIG cfg;
  cfg.useMultipleWritesOnly = MODBUS_MULTI_WRITE_AS_APPROPRIATE;
  cfg.timeout = timeoutMs;
  cfg.retries = 3;
  cfg.maxReadBits = maxBits;
  cfg.maxReadRegisterCount = maxRegisters;
  cfg.maxWriteRegisterCount = 123;
  return cfg;
}

struct DevOptions {
  uint8_t slaveId = 1;
  uint32_t pollInterval = 50;
  bool batch = false;
  bool contiguous = false;
  bool zeroOnFailedPoll = false;
};

inline _MODBUS_LINK_DEV_CONFIG DevCfg(const DevOptions& o = {}) {
  _MODBUS_LINK_DEV_CONFIG cfg;
  cfg.pollInterval = o.pollInterval;
  cfg.slaveId = o.slaveId;
  cfg.useBatchPolling = o.batch;
  cfg.contiguousBatchRequestsOnly = o.contiguous;
  cfg.zeroOnFailedPoll = o.zeroOnFailedPoll;
  return cfg;
}

// A point of `registers` registers (or bits) of `type` at `offset`, decoded as
// `dataType`: unit "unit", unscaled, the whole register, read-only.
inline _MODBUS_LINK_POINT_CONFIG PointCfg(_MODBUS_POINT_TYPE type, _MODUBS_POINT_DATA_TYPE dataType, uint32_t offset,
                                          uint32_t registers = 1) {
  _MODBUS_LINK_POINT_CONFIG cfg;
  cfg.sysUnitName = "unit";
  cfg.numberOfRegisters = registers;
  cfg.offset = offset;
  cfg.size = GetSizeFromPointDataType(dataType, type, static_cast<int>(registers));
  return cfg;
}

}  // namespace modbus_test
