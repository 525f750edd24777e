#pragma once
// Vocabulary of the device model: the enumerations with their exact text forms,
// the configuration records of connections, devices and points, and the register
// size and node value type of every point data type.

#include <cstdint>
#include <string>

#include <oru_sdk/types.h>

// All enumerations are plain 32-bit enumerations with a fixed underlying type, so
// any stored number (even one that is not listed) is a valid value and converts
// to the fallback text.

enum _MODBUS_IP_TRANSPORT_TYPE : int32_t {
  MODBUS_IP_TRANSPORT_UNSET = 1,
  MODBUS_IP_TRANSPORT_TCP = 2,
  MODBUS_IP_TRANSPORT_UDP = 3,
};

enum _MODBUS_SERIAL_TRANSPORT_TYPE : int32_t {
  MODBUS_SERIAL_TRANSPORT_UNSET = 1,
  MODBUS_SERIAL_TRANSPORT_RTU = 2,
  MODBUS_SERIAL_TRANSPORT_ASCII = 3,
};

enum _MODBUS_MULTI_WRITE_CMD : int32_t {
  MODBUS_MULTI_WRITE_UNSET = 1,
  MODBUS_MULTI_WRITE_AS_APPROPRIATE = 2,
  MODBUS_MULTI_WRITE_ALWAYS = 3,
  MODBUS_MULTI_WRITE_NEVER = 4,
};

enum _MODBUS_CONNECT_STATUS : int32_t {
  MODBUS_CONN_DISCONNECTED = 0,
  MODBUS_CONN_CONNECTING = 1,
  MODBUS_CONN_CONNECTED = 2,
};

enum _MODBUS_DEVICE_STATUS : int32_t {
  MODBUS_DEV_UNREACHABLE = 0,
  MODBUS_DEV_CONNECTING = 1,
  MODBUS_DEV_READY = 2,
  MODBUS_DEV_POLLING = 3,
};

enum _MODBUS_ISIT_NODE : int32_t {
  MODBUS_ISIT_UNKNOWN = 1,
  MODBUS_ISIT_IPCONN = 2,
  MODBUS_ISIT_SERIALCONN = 3,
  MODBUS_ISIT_DEV = 4,
  MODBUS_ISIT_FOLDER = 5,
  MODBUS_ISIT_POINT = 6,
  MODBUS_ISIT_ACTION = 7,
  MODBUS_ISIT_STATUS = 8,
};

enum _MODBUS_SERIAL_PARITY : int32_t {
  MODBUS_SERIAL_PARITY_UNSET = 1,
  MODBUS_SERIAL_PARITY_NONE = 2,
  MODBUS_SERIAL_PARITY_ODD = 3,
  MODBUS_SERIAL_PARITY_EVEN = 4,
  MODBUS_SERIAL_PARITY_MARK = 5,
  MODBUS_SERIAL_PARITY_SPACE = 6,
};

enum _MODBUS_POINT_TYPE : int32_t {
  MODBUS_POINT_TYPE_UNKNOWN = 1,
  MODBUS_POINT_TYPE_COIL = 2,
  MODBUS_POINT_TYPE_DISCRETE = 3,
  MODBUS_POINT_TYPE_HOLDING = 4,
  MODBUS_POINT_TYPE_INPUT = 5,
};

// The data types 2..29 in this order are also the list that the point actions offer.
enum _MODUBS_POINT_DATA_TYPE : int32_t {
  MODBUS_DATA_TYPE_UNKNOWN = 1,
  MODBUS_DATA_TYPE_BOOLEAN = 2,
  MODBUS_DATA_TYPE_INT16 = 3,
  MODBUS_DATA_TYPE_UINT16 = 4,
  MODBUS_DATA_TYPE_INT16SWAP = 5,
  MODBUS_DATA_TYPE_UINT16SWAP = 6,
  MODBUS_DATA_TYPE_INT32 = 7,
  MODBUS_DATA_TYPE_UINT32 = 8,
  MODBUS_DATA_TYPE_INT32SWAP = 9,
  MODBUS_DATA_TYPE_UINT32SWAP = 10,
  MODBUS_DATA_TYPE_INT32SWAPSWAP = 11,
  MODBUS_DATA_TYPE_UINT32SWAPSWAP = 12,
  MODBUS_DATA_TYPE_FLOAT32 = 13,
  MODBUS_DATA_TYPE_FLOAT32SWAP = 14,
  MODBUS_DATA_TYPE_INT64 = 15,
  MODBUS_DATA_TYPE_UINT64 = 16,
  MODBUS_DATA_TYPE_INT64SWAP = 17,
  MODBUS_DATA_TYPE_UINT64SWAP = 18,
  MODBUS_DATA_TYPE_FLOAT64 = 19,
  MODBUS_DATA_TYPE_FLOAT64SWAP = 20,
  MODBUS_DATA_TYPE_BCD16 = 21,
  MODBUS_DATA_TYPE_BCD32 = 22,
  MODBUS_DATA_TYPE_BCD32SWAP = 23,
  MODBUS_DATA_TYPE_CHARSTRING = 24,
  MODBUS_DATA_TYPE_VARCHARSTRING = 25,
  MODBUS_DATA_TYPE_INT32M10K = 26,
  MODBUS_DATA_TYPE_UINT32M10K = 27,
  MODBUS_DATA_TYPE_INT32M10KSWAP = 28,
  MODBUS_DATA_TYPE_UINT32M10KSWAP = 29,
};

// Configuration records. The "$" attribute that mirrors each field is named beside it.

struct _MODBUS_LINK_IP {
  std::string host;                                          // "$host"
  uint16_t port = 0;                                         // "$port"
  _MODBUS_IP_TRANSPORT_TYPE transport = MODBUS_IP_TRANSPORT_UNSET;  // "$transport"
};

struct _MODBUS_LINK_SERIAL {
  _MODBUS_SERIAL_TRANSPORT_TYPE transportType = MODBUS_SERIAL_TRANSPORT_UNSET;  // "$transportType"
  _MODBUS_SERIAL_PARITY parity = MODBUS_SERIAL_PARITY_UNSET;  // "$parity"
  std::string commPortId;                                      // "$commPortId"
  uint32_t baudRate = 0;                                       // "$baudRate"
  uint8_t dataBits = 0;                                        // "$dataBits"
  uint8_t stopBits = 0;                                        // "$stopBits"
};

struct _MODBUS_LINK_CONN_CONFIG {
  _MODBUS_MULTI_WRITE_CMD useMultipleWritesOnly = MODBUS_MULTI_WRITE_UNSET;  // "$useMultipleWritesOnly"
  uint16_t timeout = 0;                // "$timeout", response time-out in ms
  uint16_t retries = 0;                // "$retries"
  uint16_t maxReadBits = 0;            // "$maxReadBits"
  uint16_t maxReadRegisterCount = 0;   // "$maxReadRegisterCount"
  uint16_t maxWriteRegisterCount = 0;  // "$maxWriteRegisterCount"
};

struct _MODBUS_LINK_DEV_CONFIG {
  std::string sysDeviceType;                 // "$sysDeviceType"
  std::string sysId;                         // "$sysId"
  uint32_t pollInterval = 0;                 // "$pollInterval (ms)"
  uint8_t slaveId = 0;                       // "$slaveId"
  bool zeroOnFailedPoll = false;             // "$zeroOnFailedPoll"
  bool useBatchPolling = false;              // "$useBatchPolling"
  bool contiguousBatchRequestsOnly = false;  // "$contiguousBatchRequestsOnly"
};

// Bit number meaning "the whole register" (all ones; -1 in the "$bit" attribute).
constexpr uint8_t MODBUS_POINT_BIT_NONE = 0xFF;

struct _MODBUS_LINK_POINT_CONFIG {
  std::string sysUnitName;              // "$sysUnitName"
  double scaling = 1.0;                 // "$scaling"
  double scalingOffset = 0.0;           // "$scalingOffset"
  uint8_t bit = MODBUS_POINT_BIT_NONE;  // "$bit"
  uint32_t numberOfRegisters = 0;       // "$numberOfRegisters"
  uint32_t offset = 0;                  // "$offset"
  int32_t size = 0;                     // GetSizeFromPointDataType of the point's types
  bool isWritable = false;              // "$isWritable"
};

// Text conversions: exact and case-sensitive; unknown texts give the fallback value,
// unknown values the fallback text.
_MODBUS_IP_TRANSPORT_TYPE GetIPTransportTypeFromStr(const std::string& str);
std::string GetStrFromModbusIPTransportType(_MODBUS_IP_TRANSPORT_TYPE type);

_MODBUS_SERIAL_TRANSPORT_TYPE GetSerialTransportTypeFromStr(const std::string& str);
std::string GetStrFromModbusSerialTransportType(_MODBUS_SERIAL_TRANSPORT_TYPE type);

_MODBUS_MULTI_WRITE_CMD GetModbusMultiWriteCmdFromStr(const std::string& str);
std::string GetStrFromModbusMultiWriteCmd(_MODBUS_MULTI_WRITE_CMD cmd);

_MODBUS_CONNECT_STATUS GetModbusConnStatusFromStr(const std::string& str);
std::string GetStrFromModbusConnStatus(_MODBUS_CONNECT_STATUS status);

_MODBUS_ISIT_NODE GetModbusIsItNodeFromStr(const std::string& str);
std::string GetStrFromModbusIsItNode(_MODBUS_ISIT_NODE isit);

_MODBUS_DEVICE_STATUS GetModbusDeviceStatusFromStr(const std::string& str);
std::string GetStrFromModbusDeviceStatus(_MODBUS_DEVICE_STATUS status);

_MODBUS_SERIAL_PARITY GetSerialParityFromStr(const std::string& str);
std::string GetStrFromModbusSerialParity(_MODBUS_SERIAL_PARITY parity);

_MODBUS_POINT_TYPE GetModbusPointTypeFromStr(const std::string& str);
std::string GetStrFromModbusPointType(_MODBUS_POINT_TYPE type);

_MODUBS_POINT_DATA_TYPE GetModbusPointDataTypeFromStr(const std::string& str);
std::string GetStrFromModbusPointDataType(_MODUBS_POINT_DATA_TYPE type);

// Node kind as written to ("$nodeType") and read from the export text.
std::string GetNodeTypeStrFromIsItNode(_MODBUS_ISIT_NODE isit);
_MODBUS_ISIT_NODE GetIsItNodeFromNodeType(const std::string& nodeType);

// Registers (HOLDING, INPUT) or bits (COIL, DISCRETE) a point occupies; -1 for an
// unknown register or data type.
int GetSizeFromPointDataType(_MODUBS_POINT_DATA_TYPE dataType, _MODBUS_POINT_TYPE pointType,
                             int numberOfRegisters);

// The value type of the point's node and of its "value" parameter when setting a value.
zelko::oru_sdk::ValueType GetValueTypeFromPointDataType(_MODUBS_POINT_DATA_TYPE dataType,
                                                        _MODBUS_POINT_TYPE pointType,
                                                        const _MODBUS_LINK_POINT_CONFIG& cfg);
