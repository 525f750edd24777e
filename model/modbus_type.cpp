/*
 * Translates the link's enumerations to and from their configuration texts, and derives from a
 * point's type settings how much it occupies on the slave and which value type it is published as.
 * Each text conversion is a linear search through one constant table by a shared pair of
 * templates, and the calling function supplies the result for a miss. No conversion reports an
 * error, so a caller recognises bad input only by the fallback it gets back. The functions share
 * nothing but constant tables, so they need no lock and no order of calls.
 */
#include "model/modbus_type.h"

#include <cstddef>

namespace {

// Pairs one enumerator with its spelling. Tables of these hold only constants, so they need no
// code run at start-up.
template <typename E>
struct TextEntry {
  E value;
  // Points at a string literal, so nothing owns or frees it.
  const char* text;
};

// One table per enumeration; from-text falls back to `fromFallback`, to-text to
// `toFallback`. The comparison is exact (no trimming, no case folding).
template <typename E, std::size_t N>
E FromText(const TextEntry<E> (&table)[N], const std::string& str, E fromFallback) {
  // Several texts may map to one value, as the device kinds do in the import table, but a repeated
  // text would only ever give its first entry.
  for (const auto& entry : table) {
    if (str == entry.text) return entry.value;
  }
  return fromFallback;
}

// Unlike the other direction, a value listed twice is legal input here with one visible result:
// the text of its first entry. The order of entries therefore matters in a table that has such
// duplicates and is used for writing.
template <typename E, std::size_t N>
std::string ToText(const TextEntry<E> (&table)[N], E value, const char* toFallback) {
  for (const auto& entry : table) {
    if (value == entry.value) return entry.text;
  }
  return toFallback;
}

// The unset value has no entry here, nor in the serial transport, multi-write and parity tables,
// so no text can select it explicitly; it only results from a miss.
const TextEntry<_MODBUS_IP_TRANSPORT_TYPE> kIpTransport[] = {
    {MODBUS_IP_TRANSPORT_TCP, "TCP"},
    {MODBUS_IP_TRANSPORT_UDP, "UDP"},
};

const TextEntry<_MODBUS_SERIAL_TRANSPORT_TYPE> kSerialTransport[] = {
    {MODBUS_SERIAL_TRANSPORT_RTU, "RTU"},
    {MODBUS_SERIAL_TRANSPORT_ASCII, "ASCII"},
};

const TextEntry<_MODBUS_MULTI_WRITE_CMD> kMultiWrite[] = {
    {MODBUS_MULTI_WRITE_AS_APPROPRIATE, "AS_APPROPRIATE"},
    {MODBUS_MULTI_WRITE_ALWAYS, "ALWAYS"},
    {MODBUS_MULTI_WRITE_NEVER, "NEVER"},
};

const TextEntry<_MODBUS_CONNECT_STATUS> kConnStatus[] = {
    {MODBUS_CONN_DISCONNECTED, "DISCONNECTED"},
    {MODBUS_CONN_CONNECTING, "CONNECTING"},
    {MODBUS_CONN_CONNECTED, "CONNECTED"},
};

const TextEntry<_MODBUS_DEVICE_STATUS> kDeviceStatus[] = {
    {MODBUS_DEV_UNREACHABLE, "UNREACHABLE"},
    {MODBUS_DEV_CONNECTING, "CONNECTING"},
    {MODBUS_DEV_READY, "READY"},
    {MODBUS_DEV_POLLING, "POLLING"},
};

// Wider than the export and import tables below: it also names the unknown, action and status
// kinds.
const TextEntry<_MODBUS_ISIT_NODE> kIsItNode[] = {
    {MODBUS_ISIT_UNKNOWN, "unknown"},   {MODBUS_ISIT_IPCONN, "ipConn"},
    {MODBUS_ISIT_SERIALCONN, "serialConn"}, {MODBUS_ISIT_DEV, "dev"},
    {MODBUS_ISIT_FOLDER, "folder"},     {MODBUS_ISIT_POINT, "point"},
    {MODBUS_ISIT_ACTION, "action"},     {MODBUS_ISIT_STATUS, "status"},
};

const TextEntry<_MODBUS_SERIAL_PARITY> kParity[] = {
    {MODBUS_SERIAL_PARITY_NONE, "NONE"}, {MODBUS_SERIAL_PARITY_ODD, "ODD"},
    {MODBUS_SERIAL_PARITY_EVEN, "EVEN"}, {MODBUS_SERIAL_PARITY_MARK, "MARK"},
    {MODBUS_SERIAL_PARITY_SPACE, "SPACE"},
};

const TextEntry<_MODBUS_POINT_TYPE> kPointType[] = {
    {MODBUS_POINT_TYPE_UNKNOWN, "UNKNOWN"},   {MODBUS_POINT_TYPE_COIL, "COIL"},
    {MODBUS_POINT_TYPE_DISCRETE, "DISCRETE"}, {MODBUS_POINT_TYPE_HOLDING, "HOLDING"},
    {MODBUS_POINT_TYPE_INPUT, "INPUT"},
};

// The order of these rows has no effect on the range tests further down, which compare the
// enumerators' own numbers.
const TextEntry<_MODUBS_POINT_DATA_TYPE> kPointDataType[] = {
    {MODBUS_DATA_TYPE_UNKNOWN, "UNKNOWN"},
    {MODBUS_DATA_TYPE_BOOLEAN, "BOOLEAN"},
    {MODBUS_DATA_TYPE_INT16, "INT16"},
    {MODBUS_DATA_TYPE_UINT16, "UINT16"},
    {MODBUS_DATA_TYPE_INT16SWAP, "INT16SWAP"},
    {MODBUS_DATA_TYPE_UINT16SWAP, "UINT16SWAP"},
    {MODBUS_DATA_TYPE_INT32, "INT32"},
    {MODBUS_DATA_TYPE_UINT32, "UINT32"},
    {MODBUS_DATA_TYPE_INT32SWAP, "INT32SWAP"},
    {MODBUS_DATA_TYPE_UINT32SWAP, "UINT32SWAP"},
    {MODBUS_DATA_TYPE_INT32SWAPSWAP, "INT32SWAPSWAP"},
    {MODBUS_DATA_TYPE_UINT32SWAPSWAP, "UINT32SWAPSWAP"},
    {MODBUS_DATA_TYPE_FLOAT32, "FLOAT32"},
    {MODBUS_DATA_TYPE_FLOAT32SWAP, "FLOAT32SWAP"},
    {MODBUS_DATA_TYPE_INT64, "INT64"},
    {MODBUS_DATA_TYPE_UINT64, "UINT64"},
    {MODBUS_DATA_TYPE_INT64SWAP, "INT64SWAP"},
    {MODBUS_DATA_TYPE_UINT64SWAP, "UINT64SWAP"},
    {MODBUS_DATA_TYPE_FLOAT64, "FLOAT64"},
    {MODBUS_DATA_TYPE_FLOAT64SWAP, "FLOAT64SWAP"},
    {MODBUS_DATA_TYPE_BCD16, "BCD16"},
    {MODBUS_DATA_TYPE_BCD32, "BCD32"},
    {MODBUS_DATA_TYPE_BCD32SWAP, "BCD32SWAP"},
    {MODBUS_DATA_TYPE_CHARSTRING, "CHARSTRING"},
    {MODBUS_DATA_TYPE_VARCHARSTRING, "VARCHARSTRING"},
    {MODBUS_DATA_TYPE_INT32M10K, "INT32M10K"},
    {MODBUS_DATA_TYPE_UINT32M10K, "UINT32M10K"},
    {MODBUS_DATA_TYPE_INT32M10KSWAP, "INT32M10KSWAP"},
    {MODBUS_DATA_TYPE_UINT32M10KSWAP, "UINT32M10KSWAP"},
};

// Node kinds of the export format: only the object kinds have a text of their own.
const TextEntry<_MODBUS_ISIT_NODE> kExportNodeType[] = {
    {MODBUS_ISIT_IPCONN, "ipConn"}, {MODBUS_ISIT_SERIALCONN, "serialConn"},
    {MODBUS_ISIT_DEV, "dev"},       {MODBUS_ISIT_FOLDER, "folder"},
    {MODBUS_ISIT_POINT, "point"},
};

// Import also takes "ipDev" and "serialDev" as device kinds; export never writes them.
const TextEntry<_MODBUS_ISIT_NODE> kImportNodeType[] = {
    {MODBUS_ISIT_SERIALCONN, "serialConn"}, {MODBUS_ISIT_IPCONN, "ipConn"},
    {MODBUS_ISIT_DEV, "dev"},               {MODBUS_ISIT_DEV, "ipDev"},
    {MODBUS_ISIT_DEV, "serialDev"},         {MODBUS_ISIT_FOLDER, "folder"},
    {MODBUS_ISIT_POINT, "point"},
};

// Coils and discrete inputs are addressed bit by bit; the size and value type rules both test this
// before they look at the data type.
bool IsBitRegisterType(_MODBUS_POINT_TYPE pointType) {
  return pointType == MODBUS_POINT_TYPE_COIL || pointType == MODBUS_POINT_TYPE_DISCRETE;
}

}  // namespace

// A miss stays distinguishable from a real choice: "tcp" in lower case gives the unset value, not
// TCP.
_MODBUS_IP_TRANSPORT_TYPE GetIPTransportTypeFromStr(const std::string& str) {
  return FromText(kIpTransport, str, MODBUS_IP_TRANSPORT_UNSET);
}
// Unset is written as the default, so a round trip need not return its input: "tcp" is read as
// unset and written back as "TCP".
std::string GetStrFromModbusIPTransportType(_MODBUS_IP_TRANSPORT_TYPE type) {
  return ToText(kIpTransport, type, "TCP");
}

_MODBUS_SERIAL_TRANSPORT_TYPE GetSerialTransportTypeFromStr(const std::string& str) {
  return FromText(kSerialTransport, str, MODBUS_SERIAL_TRANSPORT_UNSET);
}
std::string GetStrFromModbusSerialTransportType(_MODBUS_SERIAL_TRANSPORT_TYPE type) {
  return ToText(kSerialTransport, type, "RTU");
}

_MODBUS_MULTI_WRITE_CMD GetModbusMultiWriteCmdFromStr(const std::string& str) {
  return FromText(kMultiWrite, str, MODBUS_MULTI_WRITE_UNSET);
}
std::string GetStrFromModbusMultiWriteCmd(_MODBUS_MULTI_WRITE_CMD cmd) {
  return ToText(kMultiWrite, cmd, "AS_APPROPRIATE");
}

// Here a miss equals an ordinary state, so a misspelt text cannot be told from "DISCONNECTED".
_MODBUS_CONNECT_STATUS GetModbusConnStatusFromStr(const std::string& str) {
  return FromText(kConnStatus, str, MODBUS_CONN_DISCONNECTED);
}
std::string GetStrFromModbusConnStatus(_MODBUS_CONNECT_STATUS status) {
  return ToText(kConnStatus, status, "DISCONNECTED");
}

_MODBUS_ISIT_NODE GetModbusIsItNodeFromStr(const std::string& str) {
  return FromText(kIsItNode, str, MODBUS_ISIT_UNKNOWN);
}
std::string GetStrFromModbusIsItNode(_MODBUS_ISIT_NODE isit) {
  return ToText(kIsItNode, isit, "unknown");
}

_MODBUS_DEVICE_STATUS GetModbusDeviceStatusFromStr(const std::string& str) {
  return FromText(kDeviceStatus, str, MODBUS_DEV_UNREACHABLE);
}
std::string GetStrFromModbusDeviceStatus(_MODBUS_DEVICE_STATUS status) {
  return ToText(kDeviceStatus, status, "UNREACHABLE");
}

_MODBUS_SERIAL_PARITY GetSerialParityFromStr(const std::string& str) {
  return FromText(kParity, str, MODBUS_SERIAL_PARITY_UNSET);
}
std::string GetStrFromModbusSerialParity(_MODBUS_SERIAL_PARITY parity) {
  return ToText(kParity, parity, "NONE");
}

_MODBUS_POINT_TYPE GetModbusPointTypeFromStr(const std::string& str) {
  return FromText(kPointType, str, MODBUS_POINT_TYPE_UNKNOWN);
}
std::string GetStrFromModbusPointType(_MODBUS_POINT_TYPE type) {
  return ToText(kPointType, type, "UNKNOWN");
}

_MODUBS_POINT_DATA_TYPE GetModbusPointDataTypeFromStr(const std::string& str) {
  return FromText(kPointDataType, str, MODBUS_DATA_TYPE_UNKNOWN);
}
std::string GetStrFromModbusPointDataType(_MODUBS_POINT_DATA_TYPE type) {
  return ToText(kPointDataType, type, "UNKNOWN");
}

// Action and status nodes come out as "unknown" here, while GetStrFromModbusIsItNode gives them
// their own texts.
std::string GetNodeTypeStrFromIsItNode(_MODBUS_ISIT_NODE isit) {
  return ToText(kExportNodeType, isit, "unknown");
}

// An imported "ipDev" or "serialDev" becomes the plain device kind and is exported again as "dev";
// "action" and "status" are not accepted and give the unknown kind.
_MODBUS_ISIT_NODE GetIsItNodeFromNodeType(const std::string& nodeType) {
  return FromText(kImportNodeType, nodeType, MODBUS_ISIT_UNKNOWN);
}

// Gives the size in units of the point's own table: bits for coils and discrete inputs, 16-bit
// registers otherwise. A FLOAT64 in holding registers gives 4, the same type on a coil gives 1.
int GetSizeFromPointDataType(_MODUBS_POINT_DATA_TYPE dataType, _MODBUS_POINT_TYPE pointType,
                             int numberOfRegisters) {
  // Tested ahead of the bit rule, so a coil whose data type is unknown gives -1 and not 1.
  if (pointType == MODBUS_POINT_TYPE_UNKNOWN || dataType == MODBUS_DATA_TYPE_UNKNOWN) return -1;
  if (IsBitRegisterType(pointType)) return 1;
  switch (dataType) {
    case MODBUS_DATA_TYPE_BOOLEAN:
    case MODBUS_DATA_TYPE_INT16:
    case MODBUS_DATA_TYPE_UINT16:
    case MODBUS_DATA_TYPE_INT16SWAP:
    case MODBUS_DATA_TYPE_UINT16SWAP:
    case MODBUS_DATA_TYPE_BCD16:
      return 1;
    case MODBUS_DATA_TYPE_INT32:
    case MODBUS_DATA_TYPE_UINT32:
    case MODBUS_DATA_TYPE_INT32SWAP:
    case MODBUS_DATA_TYPE_UINT32SWAP:
    case MODBUS_DATA_TYPE_INT32SWAPSWAP:
    case MODBUS_DATA_TYPE_UINT32SWAPSWAP:
    case MODBUS_DATA_TYPE_FLOAT32:
    case MODBUS_DATA_TYPE_FLOAT32SWAP:
    case MODBUS_DATA_TYPE_BCD32:
    case MODBUS_DATA_TYPE_BCD32SWAP:
    case MODBUS_DATA_TYPE_INT32M10K:
    case MODBUS_DATA_TYPE_UINT32M10K:
    case MODBUS_DATA_TYPE_INT32M10KSWAP:
    case MODBUS_DATA_TYPE_UINT32M10KSWAP:
      return 2;
    case MODBUS_DATA_TYPE_INT64:
    case MODBUS_DATA_TYPE_UINT64:
    case MODBUS_DATA_TYPE_INT64SWAP:
    case MODBUS_DATA_TYPE_UINT64SWAP:
    case MODBUS_DATA_TYPE_FLOAT64:
    case MODBUS_DATA_TYPE_FLOAT64SWAP:
      return 4;
    case MODBUS_DATA_TYPE_CHARSTRING:
    case MODBUS_DATA_TYPE_VARCHARSTRING:
      // Passed through unchecked, so a zero or negative count comes back as it is; a string of 8
      // registers gives 8. The other types ignore the count.
      return numberOfRegisters;
    default:
      return 0;
  }
}

// Must agree with what the point's converter delivers, which is why it takes the same settings.
zelko::oru_sdk::ValueType GetValueTypeFromPointDataType(_MODUBS_POINT_DATA_TYPE dataType,
                                                        _MODBUS_POINT_TYPE pointType,
                                                        const _MODBUS_LINK_POINT_CONFIG& cfg) {
  using zelko::oru_sdk::ValueType;
  // The numbers are the link SDK's value types: 0 none, 1 number, 4 string, 5 bool, 7 array.
  const auto kNone = static_cast<ValueType>(0);
  if (pointType == MODBUS_POINT_TYPE_UNKNOWN || dataType == MODBUS_DATA_TYPE_UNKNOWN) return kNone;
  // The data type no longer matters from here: an INT16 on a coil is still a bool.
  if (IsBitRegisterType(pointType)) return static_cast<ValueType>(5);
  if (dataType == MODBUS_DATA_TYPE_BOOLEAN) {
    // Without a chosen bit the whole register is published as 16 bools.
    return static_cast<ValueType>(cfg.bit == MODBUS_POINT_BIT_NONE ? 7 : 5);
  }
  // Relies on the numeric order of the enumerators. A type added inside either range becomes a
  // number without a change here, and one added outside both ends as none. The string types have
  // to stay outside both ranges, since they are tested only afterwards.
  if ((dataType >= MODBUS_DATA_TYPE_INT16 && dataType <= MODBUS_DATA_TYPE_BCD32SWAP) ||
      (dataType >= MODBUS_DATA_TYPE_INT32M10K && dataType <= MODBUS_DATA_TYPE_UINT32M10KSWAP)) {
    return static_cast<ValueType>(1);
  }
  if (dataType == MODBUS_DATA_TYPE_CHARSTRING || dataType == MODBUS_DATA_TYPE_VARCHARSTRING) {
    return static_cast<ValueType>(4);
  }
  return kNone;
}
