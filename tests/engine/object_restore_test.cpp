// Rebuilding objects from stored "$" attributes: fields read into their widths, enum
// fallbacks, trailing flags, and the failure line of each missing or mistyped key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <string>
#include <vector>

#include "engine/object_restore.h"
#include "model/lock_hold.h"
#include "model/modbus_folder.h"
#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

using sdk::VariantMap;

// The attribute sets as the node writers store them.
VariantMap IpAttributes() {
  // The kind of each value matters as well as its content: numbers are stored as numbers, flags as
  // bool and enum choices as text. The readers refuse a value of the wrong kind.
  return {{"$$$isit", "ipConn"},
          {"$host", "10.1.2.3"},
          {"$port", 502u},
          {"$transport", "UDP"},
          {"$timeout", 250u},
          {"$retries", 2u},
          {"$maxReadBits", 2000u},
          {"$maxReadRegisterCount", 125u},
          {"$maxWriteRegisterCount", 100u},
          {"$useMultipleWritesOnly", "NEVER"},
          {"$deviceStatus", false}};
}
VariantMap SerialAttributes() {
  // Starts from the IP set because the limits, timeout and flags are common to both. The IP-only
  // keys are removed, so a serial reader that still asked for one would fail. The serial transport
  // has a key of its own, "$transportType".
  VariantMap map = IpAttributes();
  for (const char* key : {"$host", "$port", "$transport"}) map.erase(key);
  map["$$$isit"] = "serialConn";
  map["$transportType"] = "ASCII";
  map["$commPortId"] = "/dev/ttyUSB3";
  map["$baudRate"] = 115200u;
  map["$dataBits"] = 7u;
  map["$stopBits"] = 2u;
  map["$parity"] = "EVEN";
  return map;
}
VariantMap DeviceAttributes() {
  // The unit is part of the poll interval's key, so the reader must look it up with the space and
  // the brackets.
  return {{"$$$isit", "dev"},          {"$slaveId", 17u},      {"$pollInterval (ms)", 120000u},
          {"$zeroOnFailedPoll", true}, {"$useBatchPolling", true}, {"$contiguousBatchRequestsOnly", false},
          {"$sysDeviceType", "meter"}, {"$sysId", "m-17"},      {"$autoPolling", false}};
}
VariantMap PointAttributes() {
  // A bit of -1 selects the whole register, and the FLOAT32 matches the two registers given beside
  // it.
  return {{"$$$isit", "point"},   {"$registerType", "HOLDING"}, {"$offset", 40u},         {"$dataType", "FLOAT32"},
          {"$numberOfRegisters", 2u}, {"$bit", -1},             {"$scaling", 0.5},        {"$scalingOffset", -3.25},
          {"$isWritable", true},  {"$sysUnitName", "kW"}};
}

std::string LinkLine(const std::string& text) { return "(11): Link - " + text; }
// The spaces are part of the text, including the one at the end, because a test compares whole
// lines with it.
std::string AnalyzeText(const std::string& key) { return "Failed to analyze param(s)  [" + key + "] "; }

// The restores in these tests register objects without building nodes, so results are read from
// the objects and from the log.
class RestoreTest : public EngineTest {
 protected:
  // Registered only (kAddRegisterOnly): no node, no start.
  void AddDevice(const std::string& connection = "c", const std::string& name = "d") {
    ASSERT_EQ(AddIp(connection, kAddRegisterOnly), 0);
    ASSERT_EQ(AddDev("/" + connection, name, {}, kAddRegisterOnly), 0);
  }
  // Copies the settings while the device's mutex is held, so the caller can read them without it.
  // A missing device or point fails the test and gives default settings instead of a null access.
  _MODBUS_LINK_POINT_CONFIG PointCfg(const std::string& path) {
    std::string err;
    auto device = Dev(path);
    EXPECT_NE(device, nullptr);
    if (device == nullptr) return {};
    PointPtr point;
    _MODBUS_LINK_POINT_CONFIG cfg;
    {
      DeviceMutexHold hold(device);
      point = device->FindPoint2ChildrenMap(NodePath(path), err);
      if (point) cfg = point->GetPointCfgFromPoint();
    }
    // Checked after the inner block, when the mutex has been released.
    EXPECT_NE(point, nullptr) << err;
    return cfg;
  }
  // Matches only the common start of the failure lines, so it catches a failure of any object
  // kind.
  bool HasRestoreFailure() const {
    for (const auto& line : h.log_lines()) {
      if (line.rfind(LinkLine("Failed to restore"), 0) == 0) return true;
    }
    return false;
  }
  // A line that starts with the reader's failure text and carries the add's message.
  bool HasFailureWithDetail(const std::string& failure) const {
    const std::string head = LinkLine(failure);
    for (const auto& line : h.log_lines()) {
      // A line equal to the reader's text alone doesn't count: something must follow it, namely
      // the reason given by the add.
      if (line.rfind(head, 0) == 0 && line.size() > head.size()) return true;
    }
    return false;
  }
};

TEST(LowBitsFromNumber, TruncatesTowardZeroAndKeepsTheLowBits) {
  // 70000 - 65536 = 4464, the low 16 bits.
  EXPECT_EQ(static_cast<uint16_t>(GetLowBitsFromNumber(70000)), 4464);
  EXPECT_EQ(static_cast<uint16_t>(GetLowBitsFromNumber(-1)), 65535);
  EXPECT_EQ(static_cast<uint8_t>(GetLowBitsFromNumber(-1)), 0xFF);
  EXPECT_EQ(GetLowBitsFromNumber(3.9), 3u);
  // Truncation toward zero gives -3, not -4. In 64 bits that is 2^64 - 3, written here as the
  // largest value minus 2.
  EXPECT_EQ(GetLowBitsFromNumber(-3.9), std::numeric_limits<uint64_t>::max() - 2);  // -3
  // Far outside 64 bits: still the low bits of the integer, never undefined.
  EXPECT_EQ(GetLowBitsFromNumber(1e20), 7766279631452241920u);
  // -2^63 has only its top bit set, so as an unsigned number it is 2^63. Infinity has no integer
  // part to take bits from and gives 0.
  EXPECT_EQ(GetLowBitsFromNumber(-9223372036854775808.0), 9223372036854775808u);
  EXPECT_EQ(GetLowBitsFromNumber(std::numeric_limits<double>::infinity()), 0u);
}

TEST_F(RestoreTest, IpConnectionReadsEveryFieldIntoItsWidth) {
  VariantMap map = IpAttributes();
  map["$timeout"] = 70000u;  // 16-bit field: 4464
  map["$retries"] = -1;      // 16-bit field: 65535
  // The fraction is cut off, not rounded: 502.9 becomes 502.
  map["$port"] = 502.9;      // doubles are numbers too
  // A stored true means the connection had a device status object, so the restore must create one.
  // With false, or without the key, the pointer stays null.
  map["$deviceStatus"] = true;
  RestoreIPConnection(NodePath("/c"), map, kAddRegisterOnly);
  auto c = Conn("/c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetConnectTypeFromConnection(), MODBUS_CONNECT_TYPE_IP);
  EXPECT_EQ(c->GetIpConnInfoFromConnection()->host, "10.1.2.3");
  EXPECT_EQ(c->GetIpConnInfoFromConnection()->port, 502);
  EXPECT_EQ(c->GetIpConnInfoFromConnection()->transport, MODBUS_IP_TRANSPORT_UDP);
  const _MODBUS_LINK_CONN_CONFIG cfg = c->GetConnCfgFromConnection();
  EXPECT_EQ(cfg.timeout, 4464);
  EXPECT_EQ(cfg.retries, 65535);
  EXPECT_EQ(cfg.maxReadBits, 2000);
  EXPECT_EQ(cfg.maxReadRegisterCount, 125);
  EXPECT_EQ(cfg.maxWriteRegisterCount, 100);
  EXPECT_EQ(cfg.useMultipleWritesOnly, MODBUS_MULTI_WRITE_NEVER);
  EXPECT_NE(c->get_device_status(), nullptr);
  EXPECT_FALSE(HasRestoreFailure());
}

TEST_F(RestoreTest, SerialConnectionAndDeviceFields) {
  // The connection is restored first because the device below is registered under it.
  RestoreSerialConnection(NodePath("/s"), SerialAttributes(), kAddRegisterOnly);
  auto c = Conn("/s");
  ASSERT_NE(c, nullptr);
  const _MODBUS_LINK_SERIAL serial = *c->GetSerialConnInfoFromConnection();
  EXPECT_EQ(serial.transportType, MODBUS_SERIAL_TRANSPORT_ASCII);
  EXPECT_EQ(serial.commPortId, "/dev/ttyUSB3");
  // The baud rate needs more than 16 bits: cut to that width, 115200 would become 49664. The same
  // holds for the device's poll interval of 120000.
  EXPECT_EQ(serial.baudRate, 115200u);
  EXPECT_EQ(serial.dataBits, 7);
  EXPECT_EQ(serial.stopBits, 2);
  EXPECT_EQ(serial.parity, MODBUS_SERIAL_PARITY_EVEN);
  EXPECT_EQ(c->GetConnCfgFromConnection().timeout, 250);
  EXPECT_EQ(c->get_device_status(), nullptr);

  VariantMap dev = DeviceAttributes();
  // 300 - 256 = 44. An oversized number is reduced to its low bits, not refused.
  dev["$slaveId"] = 300u;  // 8-bit field: 44
  dev.erase("$autoPolling");  // missing: no auto-polling, and no failure
  RestoreDevice(NodePath("/s/d"), dev, kAddRegisterOnly);
  auto d = Dev("/s/d");
  ASSERT_NE(d, nullptr);
  const _MODBUS_LINK_DEV_CONFIG cfg = d->GetDevCfgFromDevice();
  EXPECT_EQ(cfg.slaveId, 44);
  EXPECT_EQ(cfg.pollInterval, 120000u);
  EXPECT_TRUE(cfg.zeroOnFailedPoll);
  EXPECT_TRUE(cfg.useBatchPolling);
  EXPECT_FALSE(cfg.contiguousBatchRequestsOnly);
  EXPECT_EQ(cfg.sysDeviceType, "meter");
  EXPECT_EQ(cfg.sysId, "m-17");
  EXPECT_FALSE(d->GetAutoPollingFromDevice());
  EXPECT_FALSE(HasRestoreFailure());
}

// A text of the right kind but with an unknown value doesn't stop the restore: the field becomes
// UNSET and nothing is logged. A missing key or a wrong kind does stop it.
TEST_F(RestoreTest, EnumTextsThatAreNotListedFallBack) {
  VariantMap ip = IpAttributes();
  ip["$transport"] = "tcp";  // exact match only
  ip["$useMultipleWritesOnly"] = "as_appropriate";
  // "$deviceStatus" is a trailing flag that may be missing; it then counts as false.
  ip.erase("$deviceStatus");
  RestoreIPConnection(NodePath("/c"), ip, kAddRegisterOnly);
  ASSERT_NE(Conn("/c"), nullptr);
  EXPECT_EQ(Conn("/c")->GetIpConnInfoFromConnection()->transport, MODBUS_IP_TRANSPORT_UNSET);
  EXPECT_EQ(Conn("/c")->GetConnCfgFromConnection().useMultipleWritesOnly, MODBUS_MULTI_WRITE_UNSET);
  EXPECT_EQ(Conn("/c")->get_device_status(), nullptr);

  VariantMap serial = SerialAttributes();
  serial["$transportType"] = "RTU8";
  serial["$parity"] = "none";
  RestoreSerialConnection(NodePath("/s"), serial, kAddRegisterOnly);
  ASSERT_NE(Conn("/s"), nullptr);
  EXPECT_EQ(Conn("/s")->GetSerialConnInfoFromConnection()->transportType, MODBUS_SERIAL_TRANSPORT_UNSET);
  EXPECT_EQ(Conn("/s")->GetSerialConnInfoFromConnection()->parity, MODBUS_SERIAL_PARITY_UNSET);
  EXPECT_FALSE(HasRestoreFailure());
}

TEST_F(RestoreTest, PointFieldsAndDerivedSize) {
  // A point can be registered only below an existing device, so the connection and the device come
  // first.
  AddDevice();
  RestorePoint(NodePath("/c/d/p"), PointAttributes(), kAddRegisterOnly);
  _MODBUS_LINK_POINT_CONFIG cfg = PointCfg("/c/d/p");
  EXPECT_EQ(cfg.offset, 40u);
  EXPECT_EQ(cfg.numberOfRegisters, 2u);
  EXPECT_EQ(cfg.bit, MODBUS_POINT_BIT_NONE);  // -1: the whole register
  EXPECT_EQ(cfg.scaling, 0.5);
  EXPECT_EQ(cfg.scalingOffset, -3.25);
  EXPECT_TRUE(cfg.isWritable);
  EXPECT_EQ(cfg.sysUnitName, "kW");
  // The size is not stored; it is derived from the data type and the registers, here 2 for a
  // FLOAT32.
  EXPECT_EQ(cfg.size, 2);

  VariantMap odd = PointAttributes();
  odd["$offset"] = 3.9;
  odd["$bit"] = 5u;
  // The point is still restored, but with type UNKNOWN and size -1, so code that uses the size
  // must expect a negative value.
  odd["$dataType"] = "FLOAT";  // not a data type: UNKNOWN, size -1
  RestorePoint(NodePath("/c/d/q"), odd, kAddRegisterOnly);
  cfg = PointCfg("/c/d/q");
  EXPECT_EQ(cfg.offset, 3u);
  EXPECT_EQ(cfg.bit, 5);
  EXPECT_EQ(cfg.size, -1);
  std::string err;
  auto d = Dev("/c/d");
  {
    // The mutex is held for as long as the looked-up points are used.
    DeviceMutexHold hold(d);
    EXPECT_EQ(d->FindPoint2ChildrenMap(NodePath("/c/d/q"), err)->GetPointDataTypeFromPoint(), MODBUS_DATA_TYPE_UNKNOWN);
    EXPECT_EQ(d->FindPoint2ChildrenMap(NodePath("/c/d/p"), err)->GetPointTypeFromPoint(), MODBUS_POINT_TYPE_HOLDING);
  }
  EXPECT_FALSE(HasRestoreFailure());
}

// A stored text point of more registers than one read carries comes back, but only in
// the index: it is never polled, has no write converter, and one line says so.
TEST_F(RestoreTest, TextPointBeyondOneRequestIsKeptButNeverReadOrWritten) {
  AddDevice();
  VariantMap big = PointAttributes();
  big["$dataType"] = "CHARSTRING";
  big["$numberOfRegisters"] = 2000000000u;
  VariantMap fits = big;
  // 125 registers is the most one Modbus register read can carry, so this point is the largest
  // that still belongs in the list. It also shows that the text type alone doesn't keep a point
  // out.
  fits["$numberOfRegisters"] = 125u;
  h.clear_logs();
  EXPECT_EQ(RestorePoint(NodePath("/c/d/big"), big, kAddRegisterOnly), 0);
  EXPECT_EQ(RestorePoint(NodePath("/c/d/fits"), fits, kAddRegisterOnly), 0);
  EXPECT_EQ(PointCfg("/c/d/big").numberOfRegisters, 2000000000u);
  auto d = Dev("/c/d");
  std::string err;
  {
    DeviceMutexHold hold(d);
    auto point = d->FindPoint2ChildrenMap(NodePath("/c/d/big"), err);
    const auto& holding = d->GetListFromDev("HOLDING");
    // Fatal, because front() on an empty list would be undefined. One entry, and that one "fits",
    // proves that the big point is not polled.
    ASSERT_EQ(holding.size(), 1u);
    EXPECT_EQ(*holding.front()->GetNodePathFromPoint(), NodePath("/c/d/fits"));
    // The index still returns the point, but without a converter for writing, so users of the
    // converter must check it for null.
    EXPECT_EQ(point->GetRconverterFromPoint(), nullptr);
  }
  const std::string line =
      "(2): Process - Point /c/d/big spans 2000000000 registers, more than one request carries: kept, but never read "
      "or written";
  const auto lines = h.log_lines();
  // The line must appear exactly once and word for word. HasRestoreFailure stays false, since
  // keeping such a point counts as a successful restore.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
  EXPECT_FALSE(HasRestoreFailure());

  // It can be deleted like any other point.
  DeviceMutexHold hold(d);
  // Within the hold of its device's mutex, as a device's or folder's delete does.
  EXPECT_EQ(DeletePointProc(NodePath("/c/d/big"), err, kDeleteWithParent), 0) << err;
  // The hold is still in force here, so the lookup is covered by the same mutex as the deletion.
  EXPECT_EQ(d->FindPoint2ChildrenMap(NodePath("/c/d/big"), err), nullptr);
}

// Stored numbers keep their reading rule, but a timeout of 0 must not let the connect
// thread retry without a pause.
TEST_F(RestoreTest, StoredTimeoutOfZeroIsReplacedWithOneLine) {
  VariantMap map = IpAttributes();
  map["$timeout"] = 0u;
  h.clear_logs();
  // The zero is replaced, not refused, so the restore still returns 0 and the connection exists
  // with a timeout of 500.
  EXPECT_EQ(RestoreIPConnection(NodePath("/c"), map, kAddRegisterOnly), 0);
  ASSERT_NE(Conn("/c"), nullptr);
  EXPECT_EQ(Conn("/c")->GetConnCfgFromConnection().timeout, 500);
  EXPECT_TRUE(h.has_log_line_containing("(2): Process - Timeout of 0 ms for /c replaced by 500 ms"));
}

TEST_F(RestoreTest, FolderTakesItsNameAsChannelType) {
  AddDevice();
  // The channel type is the last part of the path, with its space kept. No attributes are passed
  // because the name is all the folder needs.
  RestoreFolder(NodePath("/c/d/f 1"), kAddRegisterOnly);
  std::string err;
  auto folder = Dev("/c/d")->FindFolder2ChildrenMap(NodePath("/c/d/f 1"), err);
  ASSERT_NE(folder, nullptr) << err;
  EXPECT_EQ(folder->GetSysChannelTypeFromFolder(), "f 1");

  // There is no such connection or device, so the add fails and its message follows the reader's
  // text.
  RestoreFolder(NodePath("/nowhere/d/f"), kAddRegisterOnly);
  EXPECT_TRUE(HasFailureWithDetail("Failed to restore folder"));
}

// Each missing or mistyped key stops its reader: no object, and one line with the
// reader's text and the analyser's text of that key (later keys are not read, so the
// text names only the first failing key).
TEST_F(RestoreTest, MissingOrMistypedKeyStopsTheReaderWithItsFailureLine) {
  struct Case {
    // The name is also the last part of the object's path, so each case looks for an object that
    // no other case could have created.
    const char* name;
    const char* kind;  // "ip", "serial", "dev", "point"
    // Changes a fresh copy of a complete set, so the change is the only reason the reader can
    // fail.
    std::function<void(VariantMap&)> change;
    const char* key;
  };
  // Numbers are not parsed from text, and text is not made from numbers: "502" is no port and 2u
  // no parity. A flag given as 1u is refused too. Host and device id made of blanks count as
  // missing. The case that removes two keys expects the slave id alone to be named, as it is read
  // first.
  const std::vector<Case> cases = {
      {"ip_port_text", "ip", [](VariantMap& m) { m["$port"] = "502"; }, "$port"},
      {"ip_host_missing", "ip", [](VariantMap& m) { m.erase("$host"); }, "$host"},
      {"ip_host_blanks", "ip", [](VariantMap& m) { m["$host"] = "   "; }, "$host"},
      {"ip_multiwrite_missing", "ip", [](VariantMap& m) { m.erase("$useMultipleWritesOnly"); },
       "$useMultipleWritesOnly"},
      {"serial_baud_missing", "serial", [](VariantMap& m) { m.erase("$baudRate"); }, "$baudRate"},
      {"serial_parity_number", "serial", [](VariantMap& m) { m["$parity"] = 2u; }, "$parity"},
      {"dev_slave_missing_then_text_missing", "dev",
       [](VariantMap& m) {
         m.erase("$slaveId");
         m.erase("$sysId");
       },
       "$slaveId"},
      {"dev_flag_as_number", "dev", [](VariantMap& m) { m["$zeroOnFailedPoll"] = 1u; }, "$zeroOnFailedPoll"},
      {"dev_sysid_blanks", "dev", [](VariantMap& m) { m["$sysId"] = "  "; }, "$sysId"},
      {"point_scaling_text", "point", [](VariantMap& m) { m["$scaling"] = "1.0"; }, "$scaling"},
      {"point_writable_missing", "point", [](VariantMap& m) { m.erase("$isWritable"); }, "$isWritable"},
      {"point_unit_missing", "point", [](VariantMap& m) { m.erase("$sysUnitName"); }, "$sysUnitName"},
  };
  // Added once, before the loop: the device and point cases need a parent, and with it in place
  // only the changed key can make them fail.
  AddDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.clear_logs();
    const std::string kind = c.kind;
    // Points go below the device and connections go to the top level; the device case builds its
    // own path below "/c".
    const std::string path = kind == "point" ? std::string("/c/d/") + c.name : std::string("/") + c.name;
    VariantMap map = kind == "ip"       ? IpAttributes()
                     : kind == "serial" ? SerialAttributes()
                     : kind == "dev"    ? DeviceAttributes()
                                        : PointAttributes();
    c.change(map);
    std::string failure;
    if (kind == "ip") {
      RestoreIPConnection(NodePath(path), map, kAddRegisterOnly);
      failure = "Failed to restore ip";
      EXPECT_EQ(Conn(path), nullptr);
    } else if (kind == "serial") {
      RestoreSerialConnection(NodePath(path), map, kAddRegisterOnly);
      failure = "Failed to restore serail";
      EXPECT_EQ(Conn(path), nullptr);
    } else if (kind == "dev") {
      RestoreDevice(NodePath("/c") / c.name, map, kAddRegisterOnly);
      failure = "Failed to restore dev";
      EXPECT_EQ(Dev(std::string("/c/") + c.name), nullptr);
    } else {
      RestorePoint(NodePath(path), map, kAddRegisterOnly);
      failure = "Failed to restore point";
      std::string err;
      EXPECT_EQ(Dev("/c/d")->FindPoint2ChildrenMap(NodePath(path), err), nullptr);
    }
    const auto lines = h.log_lines();
    // The whole line must match exactly once, so a second failure text for a later key in the same
    // line would fail the case. All logged lines are printed if it does.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LinkLine(failure + AnalyzeText(c.key))), 1)
        << ::testing::PrintToString(lines);
  }
}

TEST_F(RestoreTest, FailedAddIsLoggedWithItsMessage) {
  // The attributes are complete, so the reader succeeds and the failure comes from the add, which
  // finds no parent connection.
  RestoreDevice(NodePath("/missing/d"), DeviceAttributes(), kAddRegisterOnly);
  EXPECT_EQ(Dev("/missing/d"), nullptr);
  EXPECT_TRUE(HasFailureWithDetail("Failed to restore dev")) << ::testing::PrintToString(h.log_lines());

  // A registered path is refused by the add and the first object stays as it was.
  RestoreIPConnection(NodePath("/c"), IpAttributes(), kAddRegisterOnly);
  auto first = Conn("/c");
  ASSERT_NE(first, nullptr);
  // Cleared so that the failure found below belongs to the second restore.
  h.clear_logs();
  VariantMap other = IpAttributes();
  other["$host"] = "10.9.9.9";
  RestoreIPConnection(NodePath("/c"), other, kAddRegisterOnly);
  EXPECT_EQ(Conn("/c"), first);
  // The same object with its first host shows that the refused add didn't write its own settings
  // over the registered connection.
  EXPECT_EQ(first->GetIpConnInfoFromConnection()->host, "10.1.2.3");
  EXPECT_TRUE(HasFailureWithDetail("Failed to restore ip"));
}

}  // namespace
}  // namespace engine_test
