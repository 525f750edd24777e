/*
 * Pins down the conversions between Modbus enumerations and their texts, the size and value type
 * derived for a point, and the error messages. Most of it is table driven: typed conversion
 * functions are wrapped behind int and string signatures so that one loop can check every
 * enumeration. Expected values are mostly written as plain integers, so renumbering an enumerator
 * fails here even when its name stays the same. Fallbacks get as much attention as listed values,
 * since unknown input yields a default and not an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/modbus_const.h"
#include "model/modbus_error_code.h"
#include "model/modbus_type.h"
#include "model/tavloxLink_error_code.h"

using zelko::oru_sdk::ValueType;

namespace {

// One row per enumeration: every listed text reads as its value and writes back; the
// from-text and to-text fallbacks hold for unknown texts and values.
struct EnumCase {
  const char* name;
  std::vector<std::pair<int, std::string>> texts;  // listed values and texts
  // The result for unlisted text: 0 for the two state enumerations and 1 for the rest. Where 1 has
  // no text of its own, writing it back gives a usable default, so "tcp" reads as 1 and 1 writes
  // as "TCP".
  int fromFallback;
  std::string toFallback;
  int (*fromText)(const std::string&);
  std::string (*toText)(int);
};

// From and To are template parameters, so the lambdas capture nothing and can convert to the plain
// function pointers stored in EnumCase. Passing them as ordinary arguments would need captures and
// break that conversion. The casts through int also let the tests feed in values that the
// enumeration does not define.
template <typename E, E (*From)(const std::string&), std::string (*To)(E)>
EnumCase MakeCase(const char* name, std::vector<std::pair<int, std::string>> texts, int fromFallback,
                  std::string toFallback) {
  return EnumCase{name, std::move(texts), fromFallback, std::move(toFallback),
                  [](const std::string& s) { return static_cast<int>(From(s)); },
                  [](int v) { return To(static_cast<E>(v)); }};
}

// A new enumerator needs its pair in the matching row, because the loop checks only the values
// listed here and a few probes outside them.
std::vector<EnumCase> AllEnums() {
  return {
      MakeCase<_MODBUS_IP_TRANSPORT_TYPE, GetIPTransportTypeFromStr, GetStrFromModbusIPTransportType>(
          "ip transport", {{2, "TCP"}, {3, "UDP"}}, 1, "TCP"),
      MakeCase<_MODBUS_SERIAL_TRANSPORT_TYPE, GetSerialTransportTypeFromStr,
               GetStrFromModbusSerialTransportType>("serial transport", {{2, "RTU"}, {3, "ASCII"}}, 1, "RTU"),
      MakeCase<_MODBUS_MULTI_WRITE_CMD, GetModbusMultiWriteCmdFromStr, GetStrFromModbusMultiWriteCmd>(
          "multi write", {{2, "AS_APPROPRIATE"}, {3, "ALWAYS"}, {4, "NEVER"}}, 1, "AS_APPROPRIATE"),
      MakeCase<_MODBUS_CONNECT_STATUS, GetModbusConnStatusFromStr, GetStrFromModbusConnStatus>(
          "connection state", {{0, "DISCONNECTED"}, {1, "CONNECTING"}, {2, "CONNECTED"}}, 0, "DISCONNECTED"),
      MakeCase<_MODBUS_DEVICE_STATUS, GetModbusDeviceStatusFromStr, GetStrFromModbusDeviceStatus>(
          "device state", {{0, "UNREACHABLE"}, {1, "CONNECTING"}, {2, "READY"}, {3, "POLLING"}}, 0,
          "UNREACHABLE"),
      MakeCase<_MODBUS_ISIT_NODE, GetModbusIsItNodeFromStr, GetStrFromModbusIsItNode>(
          "node kind",
          {{1, "unknown"}, {2, "ipConn"}, {3, "serialConn"}, {4, "dev"}, {5, "folder"}, {6, "point"},
           {7, "action"}, {8, "status"}},
          1, "unknown"),
      MakeCase<_MODBUS_SERIAL_PARITY, GetSerialParityFromStr, GetStrFromModbusSerialParity>(
          "parity", {{2, "NONE"}, {3, "ODD"}, {4, "EVEN"}, {5, "MARK"}, {6, "SPACE"}}, 1, "NONE"),
      MakeCase<_MODBUS_POINT_TYPE, GetModbusPointTypeFromStr, GetStrFromModbusPointType>(
          "point type", {{1, "UNKNOWN"}, {2, "COIL"}, {3, "DISCRETE"}, {4, "HOLDING"}, {5, "INPUT"}}, 1,
          "UNKNOWN"),
      MakeCase<_MODUBS_POINT_DATA_TYPE, GetModbusPointDataTypeFromStr, GetStrFromModbusPointDataType>(
          "data type",
          {{1, "UNKNOWN"},        {2, "BOOLEAN"},       {3, "INT16"},         {4, "UINT16"},
           {5, "INT16SWAP"},      {6, "UINT16SWAP"},    {7, "INT32"},         {8, "UINT32"},
           {9, "INT32SWAP"},      {10, "UINT32SWAP"},   {11, "INT32SWAPSWAP"}, {12, "UINT32SWAPSWAP"},
           {13, "FLOAT32"},       {14, "FLOAT32SWAP"},  {15, "INT64"},         {16, "UINT64"},
           {17, "INT64SWAP"},     {18, "UINT64SWAP"},   {19, "FLOAT64"},       {20, "FLOAT64SWAP"},
           {21, "BCD16"},         {22, "BCD32"},        {23, "BCD32SWAP"},     {24, "CHARSTRING"},
           {25, "VARCHARSTRING"}, {26, "INT32M10K"},    {27, "UINT32M10K"},    {28, "INT32M10KSWAP"},
           {29, "UINT32M10KSWAP"}},
          1, "UNKNOWN"),
  };
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(ModbusTypeTest, EveryEnumerationConvertsExactlyWithItsFallbacks) {
  for (const EnumCase& e : AllEnums()) {
    SCOPED_TRACE(e.name);
    for (const auto& [value, text] : e.texts) {
      EXPECT_EQ(e.fromText(text), value) << text;
      EXPECT_EQ(e.toText(value), text) << value;
      // No trimming, no case folding, no prefix match.
      for (const std::string& near : {" " + text, text + " ", text.substr(0, text.size() - 1)}) {
        EXPECT_EQ(e.fromText(near), e.fromFallback) << "'" << near << "'";
      }
      // Texts such as "folder" are already lower case, and lowering them would produce the listed
      // text again, which must not give the fallback. Mixed-case ones such as "ipConn" are still
      // tested.
      if (Lower(text) != text) {
        EXPECT_EQ(e.fromText(Lower(text)), e.fromFallback) << text;
      }
    }
    EXPECT_EQ(e.fromText(""), e.fromFallback);
    EXPECT_EQ(e.fromText("bogus"), e.fromFallback);
    EXPECT_EQ(e.toText(e.fromFallback), e.toFallback);
    // The probes fit all enumerations, so some are real values in one of them: 9 is INT32SWAP as a
    // data type but undefined as a parity, and 0 is a valid state. The scan below skips those. 30
    // sits just past the last data type, 29.
    for (const int unlisted : {-1, 0, 9, 30, 1000}) {
      bool listed = false;
      for (const auto& entry : e.texts) listed = listed || entry.first == unlisted;
      if (!listed) {
        EXPECT_EQ(e.toText(unlisted), e.toFallback) << unlisted;
      }
    }
  }
}

TEST(ModbusTypeTest, FallbackEdgeCases) {
  // Uses the enumerator names where the table uses numbers, which ties the fallback value 1 to the
  // UNSET names and 0 to the disconnected and unreachable states.
  EXPECT_EQ(GetIPTransportTypeFromStr("tcp"), MODBUS_IP_TRANSPORT_UNSET);
  EXPECT_EQ(GetStrFromModbusIPTransportType(MODBUS_IP_TRANSPORT_UNSET), "TCP");
  EXPECT_EQ(GetSerialParityFromStr("none"), MODBUS_SERIAL_PARITY_UNSET);
  EXPECT_EQ(GetStrFromModbusSerialParity(MODBUS_SERIAL_PARITY_UNSET), "NONE");
  EXPECT_EQ(GetModbusConnStatusFromStr("disconnected"), MODBUS_CONN_DISCONNECTED);
  EXPECT_EQ(GetModbusDeviceStatusFromStr("polling"), MODBUS_DEV_UNREACHABLE);
  EXPECT_EQ(GetStrFromModbusConnStatus(static_cast<_MODBUS_CONNECT_STATUS>(5)), "DISCONNECTED");
  EXPECT_EQ(GetStrFromModbusDeviceStatus(static_cast<_MODBUS_DEVICE_STATUS>(9)), "UNREACHABLE");
}

TEST(ModbusTypeTest, ExportNodeKinds) {
  // The export text is narrower than the general one: kinds 7 and 8 become "unknown", although
  // GetStrFromModbusIsItNode gives them "action" and "status".
  const std::vector<std::pair<int, std::string>> toText = {
      {1, "unknown"}, {2, "ipConn"}, {3, "serialConn"}, {4, "dev"},     {5, "folder"},
      {6, "point"},   {7, "unknown"}, {8, "unknown"},   {0, "unknown"}, {99, "unknown"}};
  for (const auto& [kind, text] : toText) {
    EXPECT_EQ(GetNodeTypeStrFromIsItNode(static_cast<_MODBUS_ISIT_NODE>(kind)), text) << kind;
  }
  // Reading accepts more than writing produces. "ipDev" and "serialDev" both give 4, which is
  // written back as "dev", so those spellings do not survive a round trip. "action" gives 1 here
  // but MODBUS_ISIT_ACTION through the general reader.
  const std::vector<std::pair<std::string, int>> fromText = {
      {"serialConn", 3}, {"ipConn", 2}, {"dev", 4},    {"ipDev", 4},  {"serialDev", 4}, {"folder", 5},
      {"point", 6},      {"action", 1}, {"status", 1}, {"unknown", 1}, {"", 1},         {"Dev", 1}};
  for (const auto& [text, kind] : fromText) EXPECT_EQ(GetIsItNodeFromNodeType(text), kind) << text;
  EXPECT_EQ(GetModbusIsItNodeFromStr("action"), MODBUS_ISIT_ACTION);
}

TEST(ModbusTypeTest, PointSizeAndValueType) {
  // Each row gives four inputs and then the two expected results. The registers count affects the
  // size only in the string rows (24 and 25); the bit affects only the value type.
  struct Case {
    int dataType;
    int pointType;
    int registers;
    uint8_t bit;
    int size;
    int valueType;
  };
  // A separate marker is needed because bit 0 is a real choice: a BOOLEAN in a holding or input
  // register has value type 5 with a bit chosen and 7 without one.
  const uint8_t kNoBit = MODBUS_POINT_BIT_NONE;
  // The register type is considered first. COIL and DISCRETE give size 1 and value type 5 whatever
  // the data type, so UINT64 on a coil is still 1, while INT64 in a holding register takes 4. An
  // UNKNOWN (1) on either side gives -1 and 0. A data type outside the table is not the same as
  // UNKNOWN: in a holding register it gives size 0, and on a coil it still counts as one bit.
  const std::vector<Case> cases = {
      {16, 2, 0, kNoBit, 1, 5},    // COIL UINT64: a single bit
      {3, 3, 0, kNoBit, 1, 5},     // DISCRETE INT16
      {1, 2, 0, kNoBit, -1, 0},    // COIL UNKNOWN
      {3, 1, 0, kNoBit, -1, 0},    // UNKNOWN register type
      {24, 4, 10, kNoBit, 10, 4},  // HOLDING CHARSTRING 10 registers
      {24, 4, 0, kNoBit, 0, 4},
      {25, 5, 7, kNoBit, 7, 4},    // INPUT VARCHARSTRING
      {2, 4, 0, 3, 1, 5},          // HOLDING BOOLEAN bit 3
      {2, 4, 0, kNoBit, 1, 7},     // HOLDING BOOLEAN, whole register
      {2, 5, 0, 0, 1, 5},          // bit 0 is a chosen bit
      {4, 4, 0, kNoBit, 1, 1},     {6, 5, 0, kNoBit, 1, 1},  {21, 4, 0, kNoBit, 1, 1},
      {7, 4, 0, kNoBit, 2, 1},     {13, 4, 0, kNoBit, 2, 1}, {14, 5, 0, kNoBit, 2, 1},
      {22, 4, 0, kNoBit, 2, 1},    {23, 4, 0, kNoBit, 2, 1}, {26, 4, 0, kNoBit, 2, 1},
      {29, 5, 0, kNoBit, 2, 1},    {15, 4, 0, kNoBit, 4, 1}, {19, 4, 0, kNoBit, 4, 1},
      {20, 5, 0, kNoBit, 4, 1},
      {0, 4, 0, kNoBit, 0, 0},     // data type 0 and above 29
      {30, 4, 0, kNoBit, 0, 0},
      {3, 9, 0, kNoBit, 1, 1},     // register type outside 1..5: decided by the data type
      {0, 2, 0, kNoBit, 1, 5},     // bit register with a data type outside the table
  };
  for (const Case& c : cases) {
    // The rows carry no name, so the two type numbers identify the failing one in the output.
    SCOPED_TRACE(::testing::Message() << "data " << c.dataType << " point " << c.pointType);
    const auto dataType = static_cast<_MODUBS_POINT_DATA_TYPE>(c.dataType);
    const auto pointType = static_cast<_MODBUS_POINT_TYPE>(c.pointType);
    EXPECT_EQ(GetSizeFromPointDataType(dataType, pointType, c.registers), c.size);
    _MODBUS_LINK_POINT_CONFIG cfg;
    cfg.bit = c.bit;
    EXPECT_EQ(GetValueTypeFromPointDataType(dataType, pointType, cfg), static_cast<ValueType>(c.valueType));
  }
}

TEST(ModbusTypeTest, ErrorCategories) {
  const std::error_category& component = modbus::modbus_error_category();
  // std::error_code compares categories by address, so each function must return the same object
  // every time or equal codes would stop matching.
  EXPECT_EQ(&component, &modbus::modbus_error_category());
  // Both categories report the name "error", so the name cannot tell them apart; only the object
  // can.
  EXPECT_STREQ(component.name(), "error");
  const std::vector<std::string> texts = {"Unknown", "Action", "Process", "Node",   "Client",
                                          "Manager", "Util",   "Connection", "Device", "Folder",
                                          "Point",   "Link",   "Data Pipeline"};
  // The position in the list is the code, so inserting a text in the middle would shift every code
  // after it. Code 13, one past the end, and negative codes give an empty message, unlike the
  // other category, which answers "<Unknown error>".
  for (int code = 0; code < static_cast<int>(texts.size()); ++code) EXPECT_EQ(component.message(code), texts[code]);
  EXPECT_EQ(component.message(13), "");
  EXPECT_EQ(component.message(-1), "");

  const std::error_category& parameter = tavlox::tavloxLink_error_category();
  EXPECT_EQ(&parameter, &tavlox::tavloxLink_error_category());
  EXPECT_STREQ(parameter.name(), "error");
  EXPECT_EQ(parameter.message(10001), "No parameter");
  EXPECT_EQ(parameter.message(10002), "Invalid parameter");
  EXPECT_EQ(parameter.message(0), "<Unknown error>");
  EXPECT_EQ(std::error_code(10001, parameter).message(), "No parameter");
}

TEST(ModbusTypeTest, MessageTexts) {
  // The trailing spaces are part of the contract, because messages are built by joining these
  // texts with paths and with each other, as in "Failed to insert point : /c/d/p Already exists ".
  // Only the serial port scan text and "Value is null" end without one. The table stores pointers,
  // so the loop compares the shared strings themselves and not copies.
  const std::vector<std::pair<const std::string*, std::string>> table = {
      {&MODBUS_ERRMSG_PROC_FAILED_TO_WRITE, "Failed to write "},
      {&MODBUS_ERRMSG_PROC_FAILED_TO_RESTART, "Failed to restart "},
      {&MODBUS_ERRMSG_PROC_FAILED_TO_SCAN_SERIAL_PORT, "Failed to scan serial port(s)"},
      {&MODBUS_ERRMSG_PROC_FAILED_TO_CLONE, "Failed to clone "},
      {&MODBUS_ERRMSG_PROC_FAILED_TO_IMPORT, "Failed to import "},
      {&MODBUS_ERRMSG_PROC_FAILED_TO_EXPORT, "Failed to export "},
      {&MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_INPUT, "Failed to read input register "},
      {&MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_HOLDING, "Failed to read holding register "},
      {&MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_DISCRETE, "Failed to read discrete "},
      {&MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_COIL, "Failed to read coil "},
      {&MODBUS_ERRMSG_CLIENT_IS_NOT_CONNECTED, "Context is not connected "},
      {&MODBUS_ERRMSG_CLIENT_FAILED_TO_WRITE_REG, "Failed to write holding register "},
      {&MODBUS_ERRMSG_CLIENT_FAILED_TO_WRITE_BIT, "Failed to write coil bit "},
      {&MODBUS_ERRMSG_CLIENT_FAILED_TO_SET_SLAVE, "Failed to set a slave id "},
      {&MODBUS_ERRMSG_CLIENT_FAILED_TO_CONNECT_CTX, "Failed to connect "},
      {&MODBUS_ERRMSG_CLIENT_FAILED_TO_CREATE_MODBUS_CTX, "Failed to create a modbus context "},
      {&MODBUS_ERRMSG_UTIL_FAILED_TO_SET_UTC_TIME, "Failed to set utc time "},
      {&MODBUS_ERRMSG_UTIL_FAILED_TO_ANALYZE, "Failed to analyze param(s) "},
      {&MODBUS_ERRMSG_UNEXPECTED, "Unexpected error "},
      {&MODBUS_ERRMSG_MAP_FAILED_TO_GET, "Failed to get from map "},
      {&MODBUS_ERRMSG_MGR_NOT_EXISTS, "Does Not exist "},
      {&MODBUS_ERRMSG_MGR_ALREADY_EXISTS, "Already exists "},
      {&MODBUS_ERRMSG_NODE_FAILED_TO_DELETE, "Failed to delete node "},
      {&MODBUS_ERRMSG_NODE_FAILED_TO_SET_VALUE, "Failed to set value to node "},
      {&MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE, "Failed to update the node(s) "},
      {&MODBUS_ERRMSG_NODE_FAILED_TO_CREATE, "Failed to create the node(s) "},
      {&MODBUS_ERRMSG_NOT_SUPPORT, "Not yet supported "},
      {&MODBUS_ERRMSG_VALUE_IS_NULL, "Value is null"},
      {&MODBUS_ERRMSG_PARAMETER_INVALID, "Parameter is invalid "},
  };
  for (const auto& [text, expected] : table) EXPECT_EQ(*text, expected);
}
