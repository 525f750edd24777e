// The action handlers through the real action nodes of an in-process link: the root's
// actions come from the link object's initialized event, every other action node from
// the operations the handlers call. Connections talk to a real Modbus slave on
// loopback TCP (tests/support).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <modbus/modbus.h>

#include <oru_sdk/json.h>
#include <oru_sdk/oru_sdk.h>
#include <oru_sdk/testing/harness.h>

#include "engine/modbus_proc.h"
#include "link/modbus_action.h"
#include "link/modbus_link.h"
#include "model/device_status.h"
#include "model/modbus_connection.h"
#include "model/modbus_device.h"
#include "model/modbus_mgr.h"
#include "model/modbus_point.h"
#include "model/modbus_util.h"
#include "tests/link/link_fixture.h"
#include "tests/support/deadline.h"
#include "tests/support/modbus_test_server.h"

namespace {

namespace sdk = zelko::oru_sdk;
using modbus_test::ModbusTestServer;
using sdk::NodePath;
using sdk::Variant;
using sdk::VariantMap;
using sdk::testing::InvokeResult;
using namespace std::chrono_literals;

using modbus_test::kDeadline;

// The answers are compared as whole strings, so the spacing counts. This text ends in a space and
// AnalyzeFailure adds another before the bracket, so the key port gives two spaces before "[port]"
// and one space after it.
const std::string kAnalyze = "Failed to analyze param(s) ";

std::string AnalyzeFailure(const std::string& key) { return kAnalyze + " [" + key + "] "; }

// Folds the three numeric kinds into a double, so that an expectation on an attribute does not
// depend on the kind the node stores. A missing attribute arrives here as a null Variant and ends
// in the last line, whose value no test expects, so the comparison fails instead of passing by
// chance.
double Num(const Variant& v) {
  if (v.is_int()) return static_cast<double>(v.get_int());
  if (v.is_uint()) return static_cast<double>(v.get_uint());
  if (v.is_double()) return v.get_double();
  return -12345;  // not a number
}

// What an answer row holds, printable in a failed expectation.
std::string Describe(const InvokeResult& r) {
  // A call that got no answer before the deadline has nothing worth printing, so this is told
  // apart first from an answer that reports failure.
  if (!r.answered) return "<no answer>";
  std::string out = std::string(r.answer.success ? "success" : "failure") + " [";
  for (const Variant& v : r.row()) out += v.to_string() + " ";
  return out + "] " + r.answer.text;
}

// The row [ok, message] and nothing else; the result's own text stays empty.
void ExpectRow(const InvokeResult& r, bool ok, const std::string& message) {
  // A fatal assertion returns from this helper alone, and the calling test goes on after it. Tests
  // that use a result further therefore check the state they need with an assertion of their own,
  // for example that a device was found.
  ASSERT_TRUE(r.answered);
  // Success flag and first column are checked separately: a handler could send a row that starts
  // with false inside a result marked as successful, and both have to agree with the expectation.
  EXPECT_EQ(r.answer.success, ok) << Describe(r);
  EXPECT_FALSE(r.answer.error) << Describe(r);
  EXPECT_EQ(r.answer.text, "");
  // Has to be fatal, because the two lines below index into the row. A row with an extra column
  // fails here too.
  ASSERT_EQ(r.row().size(), 2u) << Describe(r);
  EXPECT_EQ(r.row()[0], Variant(ok)) << Describe(r);
  EXPECT_EQ(r.row()[1], Variant(message)) << Describe(r);
}

// Works on its own copy, so the shared base maps stay as they are. A key in changes replaces the
// base value or is added when the base lacks it: commPortId is not in SerialParams and comes in
// this way. With empty changes the base comes back as it was.
VariantMap With(VariantMap params, const VariantMap& changes) {
  for (const auto& kv : changes) params[kv.first] = kv.second;
  return params;
}
// Leaves a parameter out altogether, which is a different case from giving it a null, blank or
// wrongly typed value. The tests use it to show which parameters an action insists on.
VariantMap Without(VariantMap params, const std::string& key) {
  params.erase(key);
  return params;
}

// Serial lines of the tests open device files that do not exist, never the machine's own.
const std::string kNoPorts = "/nonexistent-serial-ports";

// Shared by TCP and serial lines. The two read limits sit at the highest values the handlers take:
// 2000 bits and 125 registers pass, while 2001 and 126 are refused in the tests below. A test that
// changes one setting thus starts from a set that is accepted as a whole.
const VariantMap kRequestSettings = {{"Timeout", 500},
                                     {"retries", 1},
                                     {"maxReadBits", 2000},
                                     {"maxReadRegisterCount", 125},
                                     {"maxWriteRegisterCount", 120},
                                     {"useMultipleWritesOnly", "AS_APPROPRIATE"}};

// Names its port through the manual entry only; commPortId is absent, as on a machine where no
// scan found a port. Note the kinds: stopBits is given as text, baudRate and dataBits as numbers.
VariantMap SerialParams(const std::string& name) {
  return With(kRequestSettings, {{"name", name},
                                 {"transport", "RTU"},
                                 {"commPortId(manual entry)", kNoPorts + "/ttyUSB9"},
                                 {"baudRate", 9600},
                                 {"dataBits", 8},
                                 {"stopBits", "1"},
                                 {"parity", "NONE"}});
}

// A device made from these values does not poll until its start action is called, so tests can
// count the requests that reach the slave without polls mixing in.
VariantMap DeviceParams(const std::string& name) {
  return {{"name", name},
          {"slaveId", 1},
          {"pollingInterval(ms)", 1000},
          {"zeroOnFailedPoll", false},
          {"useBatchPolling", false},
          {"contiguousBatchRequestsOnly", false}};
}

// The defaults ask for a writable point at register 0 with no scaling, and bit -1 means the whole
// register. Writable is asked for on every type on purpose: the handler drops it where the
// register or data type does not allow writing, and the tests check the result.
VariantMap PointParams(const std::string& name, const char* type, const char* dataType) {
  return {{"name", name},   {"type", type},           {"dataType", dataType}, {"scaling", 1.0},
          {"scalingOffset", 0.0}, {"bit", -1},        {"numberOfRegisters", 1}, {"offset", 0},
          {"isWritable", true}};
}

// A result stream for calling a handler directly with an owner of our choice.
class CaptureStream : public sdk::IActionResultStream {
 public:
  // The result comes as a reference to the owning pointer. The first one is moved into the stream,
  // a later one stays with the caller but is still counted, so a handler that answers twice shows
  // up in answers() without disturbing the row that a test is reading.
  void send_result(std::unique_ptr<sdk::ActionResult>& result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++answers_;
    if (!row_) row_ = std::move(result);
    cv_.notify_all();
  }
  // The row sent, or null when none came before the deadline.
  const sdk::ActionValuesResult* Wait() {
    // The predicate is tested before the first sleep, so an answer sent before this call is not
    // missed. Null also comes back when the result is of another type than a row of values. The
    // stream keeps ownership: the pointer is good as long as the stream lives, since a stored row
    // is not replaced.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kDeadline, [&] { return row_ != nullptr; });
    return dynamic_cast<const sdk::ActionValuesResult*>(row_.get());
  }
  int answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

 private:
  // Guards row_ and answers_, because a handler may answer on another thread than the one that
  // waits.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::unique_ptr<sdk::ActionResult> row_;
  int answers_ = 0;
};

// Adds to the link fixture the two things that the action tests need: the actions below the root
// and a slave to talk to. It has no TearDown of its own, so the base one deletes the connections
// that a test leaves behind.
class ActionTest : public link_test::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    // The assertion in the base SetUp returns only from the base function. Without this check the
    // set-up would go on with no scan folder and no installed handlers.
    if (HasFatalFailure()) return;
    h.deliver_initialized();
    // Tests invoke root actions as their first step, so set-up ends only after one of these nodes
    // is there. If it does not come before the deadline, the assertion fails and the test body is
    // not run.
    ASSERT_TRUE(h.wait_for([&] { return h.has(NodePath("/scanforserialports")); }, kDeadline));
    server = ModbusTestServer::StartTcp();
  }

  // Reads the port from the running slave, so it can be used only after SetUp has started the
  // server; before that the pointer is null. Each call builds a fresh map, and a test that needs a
  // bad port replaces it through With.
  VariantMap IpParams(const std::string& name) const {
    return With(kRequestSettings,
                {{"name", name}, {"host", "127.0.0.1"}, {"port", server->port()}, {"transport", "TCP"}});
  }

  // Parameters default to an empty map and not to a null Variant, because handlers reject anything
  // that is not a map. The error code is what the handler receives as its incoming error; it is
  // clear unless a test wants to see how the handler treats a failed request.
  InvokeResult Invoke(const std::string& path, const Variant& params = VariantMap{}, const std::error_code& ec = {}) {
    return h.invoke(NodePath(path), params, sdk::PermissionLevel::Admin, ec, kDeadline);
  }

  // The line "/<name>" to the test slave, connected, with the device "dev".
  void AddLineWithDevice(const std::string& name = "line") {
    // The answer to the add says only that the line was made; connecting goes on afterwards, hence
    // the wait before the device is added. With the default name this gives "/line" and
    // "/line/dev", the paths that most tests start from.
    ExpectRow(Invoke("/addipconnection", IpParams(name)), true, "");
    ASSERT_TRUE(WaitConnected("/" + name));
    ExpectRow(Invoke("/" + name + "/adddevice", DeviceParams("dev")), true, "");
    ASSERT_NE(FindDevice("/" + name + "/dev"), nullptr);
  }

  // The parent is the path of a device or of a folder below one; both carry an addpoint action.
  void AddPoint(const std::string& parent, const VariantMap& params) {
    ExpectRow(Invoke(parent + "/addpoint", params), true, "");
  }

  bool WaitConnected(const std::string& path) {
    // Looks the connection up anew on every try, so the wait also covers a line that is not
    // registered yet, and a null result counts as not connected.
    return h.wait_for(
        [&] {
          auto c = FindConnection(path);
          return c && c->GetConnStatusFromConnection() == MODBUS_CONN_CONNECTED;
        },
        kDeadline);
  }

  Variant Attribute(const std::string& path, const std::string& key) const {
    // A node that is not there gives a null Variant. An expectation on it then fails with a
    // readable message and does not dereference a null snapshot.
    const auto node = h.snapshot(NodePath(path));
    return node ? node->attribute(key) : Variant();
  }

  // Takes the full path of the point twice: once to find the device that it lies under, then as
  // the key in that device's map. Points in folders are held in the same map under their full
  // path, so "/line/dev/room/t" is found through the device "/line/dev" without walking the
  // folder.
  static PointPtr FindPoint(const std::string& path) {
    auto device = FindDevice(path);
    if (!device) return nullptr;
    const auto points = device->GetPointChildrenMapFromDevice();
    const auto it = points.find(path);
    return it == points.end() ? nullptr : it->second;
  }

  // Outlives the lines that talk to it: the base TearDown deletes every connection before the
  // fixture object, and this member with it, is destroyed.
  std::unique_ptr<ModbusTestServer> server;
};

TEST_F(ActionTest, AddIpConnectionCreatesALineThatConnectsToTheSlave) {
  // The log is emptied first, so that the line looked for below can come only from this call and
  // not from the set-up.
  h.clear_logs();
  ExpectRow(Invoke("/addipconnection", IpParams("line")), true, "");
  EXPECT_TRUE(h.has_log_line_containing("(1): Action - AddIPConnectionNodeAction"));
  EXPECT_EQ(Attribute("/line", "$$$isit"), Variant("ipConn"));
  ASSERT_TRUE(WaitConnected("/line"));
  EXPECT_TRUE(h.wait_for([&] { return server->AcceptedCount() >= 1; }, kDeadline));
  // Action answers never hand the line a health status.
  EXPECT_EQ(FindConnection("/line")->get_device_status(), nullptr);
}

// libmodbus takes dotted IPv4 addresses only: a host name is looked up whenever the
// line's context is made (at the add and at every connect), so a typed, stored or
// imported name works, and one that does not resolve keeps the line trying.
TEST_F(ActionTest, HostNamesAreLookedUpWhenTheLineConnects) {
  ExpectRow(Invoke("/addipconnection", With(IpParams("named"), {{"host", "localhost"}})), true, "");
  ASSERT_TRUE(WaitConnected("/named"));
  EXPECT_EQ(Attribute("/named", "$host"), Variant("localhost"));  // stored as given
  // Taken before the restart, because the status alone proves nothing: it can still read connected
  // from the first connect. Only a higher count on the slave's side shows that the line was opened
  // again, and only after that is the status worth waiting for.
  const size_t accepted = server->AcceptedCount();
  ExpectRow(Invoke("/named/restart"), true, "");
  EXPECT_TRUE(h.wait_for([&] { return server->AcceptedCount() > accepted; }, kDeadline));
  ASSERT_TRUE(WaitConnected("/named"));

  // The exported text carries the host as it was typed, so the import below makes a second line
  // that has to look the name up by itself. The second column of the row is the text.
  const InvokeResult exported = Invoke("/named/export");
  ASSERT_TRUE(exported.success()) << Describe(exported);
  ExpectRow(Invoke("/importconnection", VariantMap{{"name", "imported"}, {"json", exported.row()[1].get_string()}}),
            true, "");
  ASSERT_TRUE(WaitConnected("/imported"));
  ExpectRow(Invoke("/imported/adddevice", DeviceParams("dev")), true, "");
  EXPECT_TRUE(h.wait_for(
      [&] { return Attribute("/imported/dev/Device Status", "$$$isit").is_string(); }, kDeadline));

  h.clear_logs();
  // The add still answers success, since an unresolved name is treated like a slave that is out of
  // reach. Names under ".invalid" are reserved and do not resolve, so the test does not depend on
  // the network it runs in.
  ExpectRow(Invoke("/addipconnection", With(IpParams("nowhere"), {{"host", "no-such-host.invalid"}})), true, "");
  const std::string unresolved = "Failed to create a modbus context Util: Can not resolve host name no-such-host.invalid";
  EXPECT_TRUE(h.wait_for([&] { return h.has_log_line_containing(unresolved); }, kDeadline));
  EXPECT_NE(FindConnection("/nowhere")->GetConnStatusFromConnection(), MODBUS_CONN_CONNECTED);
}

// Every number that its field holds and the line carries out is taken, truncated toward
// zero, also beyond the bounds the editors offer: TCP unit ids above 247, intervals
// below 30 ms, a "bit" or "numberOfRegisters" that the data type ignores, any scaling.
TEST_F(ActionTest, NumbersThatFitTheirFieldAreTaken) {
  // Each value sits at an edge of what is taken. 65535 is the largest that sixteen bits hold, 2.9
  // retries become 2, and a read limit of 0 is kept as 0. The lower-case transport is accepted
  // too, but stored as unset.
  ExpectRow(Invoke("/addipconnection", With(IpParams("wide"), {{"transport", "tcp"},
                                                                {"Timeout", 65535},
                                                                {"retries", 2.9},
                                                                {"maxReadBits", 0},
                                                                {"maxReadRegisterCount", 0},
                                                                {"maxWriteRegisterCount", 65535}})),
            true, "");
  auto wide = FindConnection("/wide");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->GetIpConnInfoFromConnection()->transport, MODBUS_IP_TRANSPORT_UNSET);  // only "TCP" is TCP
  const _MODBUS_LINK_CONN_CONFIG cfg = wide->GetConnCfgFromConnection();
  EXPECT_EQ(cfg.timeout, 65535);
  EXPECT_EQ(cfg.retries, 2);
  EXPECT_EQ(cfg.maxReadBits, 0);
  EXPECT_EQ(cfg.maxReadRegisterCount, 0);
  EXPECT_EQ(cfg.maxWriteRegisterCount, 65535);

  // Text and numbers are read differently: 8.9 data bits are cut to 8, and the stop bits come as
  // text with blanks around it and still give 2.
  ExpectRow(Invoke("/addserialconnection", With(SerialParams("rtu"), {{"baudRate", 1000000},
                                                                      {"dataBits", 8.9},
                                                                      {"stopBits", " 2 "},
                                                                      {"parity", "MARK"}})),
            true, "");
  auto rtu = FindConnection("/rtu");
  ASSERT_NE(rtu, nullptr);
  const _MODBUS_LINK_SERIAL* serial = rtu->GetSerialConnInfoFromConnection();
  EXPECT_EQ(serial->baudRate, 1000000u);
  EXPECT_EQ(serial->dataBits, 8);
  EXPECT_EQ(serial->stopBits, 2);
  EXPECT_EQ(serial->parity, MODBUS_SERIAL_PARITY_MARK);
  EXPECT_EQ(serial->transportType, MODBUS_SERIAL_TRANSPORT_RTU);
  // 247 is the last slave address that a serial line takes; 248 is refused on such a line in the
  // next test, although a TCP line accepts it just below.
  ExpectRow(Invoke("/rtu/adddevice", With(DeviceParams("last"), {{"slaveId", 247}})), true, "");

  AddLineWithDevice();
  // All three ids lie above the serial limit of 247. The intervals show the truncation: 29.9 is
  // kept as 29, and 0 stays 0 instead of being raised to some minimum. The expected value is
  // computed with the same cut toward zero.
  for (const auto& [slaveId, interval] : {std::pair<int, double>{255, 120000}, {250, 0}, {248, 29.9}}) {
    const std::string name = "u" + std::to_string(slaveId);
    ExpectRow(Invoke("/line/adddevice", With(DeviceParams(name), {{"slaveId", slaveId},
                                                                   {"pollingInterval(ms)", interval},
                                                                   {"useBatchPolling", true}})),
              true, "");
    auto device = FindDevice("/line/" + name);
    ASSERT_NE(device, nullptr) << name;
    const _MODBUS_LINK_DEV_CONFIG devCfg = device->GetDevCfgFromDevice();
    EXPECT_EQ(devCfg.slaveId, slaveId);
    EXPECT_EQ(devCfg.pollInterval, static_cast<uint32_t>(interval));
    EXPECT_TRUE(devCfg.useBatchPolling);
    // Polling has to be started by an action; adding the device, even with batch polling on, does
    // not do it.
    EXPECT_FALSE(device->GetAutoPollingFromDevice());
    EXPECT_EQ(devCfg.sysDeviceType.size(), 36u);  // a fresh GUID text each
    EXPECT_EQ(devCfg.sysId.size(), 36u);
  }

  // Both fractions are cut and not rounded: bit 3.7 becomes 3 and offset 1.9 becomes 1. Rounding
  // would give 4 and 2 and address another bit and register.
  AddPoint("/line/dev", With(PointParams("bit3", "HOLDING", "BOOLEAN"), {{"bit", 3.7}, {"offset", 1.9}}));
  // For INT32 the bit has no meaning and is stored as given, whereas a BOOLEAN point with bit 16
  // is refused. The 20000 registers are dropped in favour of 1, because the count matters to text
  // points only. Offset 65535 is the last register address there is.
  AddPoint("/line/dev", With(PointParams("wide", "HOLDING", "INT32"), {{"bit", 99},
                                                                       {"numberOfRegisters", 20000},
                                                                       {"scaling", 1e12},
                                                                       {"scalingOffset", -4294967296.5},
                                                                       {"offset", 65535}}));
  AddPoint("/line/dev", PointParams("whole", "HOLDING", "BOOLEAN"));
  ASSERT_NE(FindPoint("/line/dev/bit3"), nullptr);
  EXPECT_EQ(FindPoint("/line/dev/bit3")->GetPointCfgFromPoint().bit, 3);
  EXPECT_EQ(FindPoint("/line/dev/bit3")->GetPointCfgFromPoint().offset, 1u);
  ASSERT_NE(FindPoint("/line/dev/wide"), nullptr);
  const _MODBUS_LINK_POINT_CONFIG point = FindPoint("/line/dev/wide")->GetPointCfgFromPoint();
  EXPECT_EQ(point.bit, 99);
  EXPECT_EQ(point.numberOfRegisters, 1u);  // only the string types take it
  EXPECT_EQ(point.scaling, 1e12);
  EXPECT_EQ(point.scalingOffset, -4294967296.5);
  EXPECT_EQ(point.offset, 65535u);
  ASSERT_NE(FindPoint("/line/dev/whole"), nullptr);
  // The field holds eight bits without a sign, so the -1 of the parameters reads back as 255.
  EXPECT_EQ(FindPoint("/line/dev/whole")->GetPointCfgFromPoint().bit, 0xFF);  // -1: the whole register

  // What the link holds it also exports, imports and clones.
  for (const char* line : {"/line", "/wide"}) {
    // Import and clone have checks of their own, so values at the edges must pass there as well;
    // otherwise a line could be made that its own export cannot bring back.
    const InvokeResult exported = Invoke(std::string(line) + "/export");
    ASSERT_TRUE(exported.success()) << Describe(exported);
    // Adding one to the pointer skips the leading slash, so "/line" is imported under the name
    // "line2".
    ExpectRow(Invoke("/importconnection", VariantMap{{"name", std::string(line + 1) + "2"},
                                                     {"json", exported.row()[1].get_string()}}),
              true, "");
  }
  ASSERT_NE(FindDevice("/line2/u250"), nullptr);
  EXPECT_EQ(FindDevice("/line2/u250")->GetDevCfgFromDevice().pollInterval, 0u);
  ASSERT_NE(FindPoint("/line2/dev/wide"), nullptr);
  EXPECT_EQ(FindPoint("/line2/dev/wide")->GetPointCfgFromPoint().scaling, 1e12);
  ASSERT_NE(FindConnection("/wide2"), nullptr);
  EXPECT_EQ(FindConnection("/wide2")->GetConnCfgFromConnection().maxWriteRegisterCount, 65535);
  // The clone gets the same slave id as its source, 255, which is fine on a TCP line: two devices
  // may address one slave.
  ExpectRow(Invoke("/line/u255/clone", VariantMap{{"name", "u255b"}}), true, "");
  ASSERT_NE(FindDevice("/line/u255b"), nullptr);
  EXPECT_EQ(FindDevice("/line/u255b")->GetDevCfgFromDevice().slaveId, 255);
}

// A number that its field cannot hold would wrap or lose its sign (port 70002 would
// connect to 4466, slave 300 poll 44); one the line cannot carry out would never work
// (a timeout of 0, more than one read request carries, a serial character of 3 stop
// bits, a register bit beyond its 16, a serial slave address above 247). Each is refused
// naming the parameter, at every entry point, and nothing is made.
TEST_F(ActionTest, NumbersTheirFieldCannotHoldOrTheLineCannotCarryOutAreRefused) {
  AddLineWithDevice();
  AddPoint("/line/dev", PointParams("p", "HOLDING", "INT16"));
  ExpectRow(Invoke("/addserialconnection", SerialParams("rtu")), true, "");
  const InvokeResult exported = Invoke("/line/export");
  ASSERT_TRUE(exported.success()) << Describe(exported);
  // The import case needs a text that is valid except for one number. It is made from a real
  // export of the line with only the stored port replaced, and its refusal therefore names the
  // stored key "$port" and not the parameter "port".
  Variant lineText = sdk::json::from_json_string(exported.row()[1].get_string());
  lineText.get_map()["$port"] = Variant(70002u);
  struct Case {
    const char* action;
    VariantMap params;
    std::string message;  // a parameter name: the analyser's text for it
    const char* mustNotExist;
  };
  // Each helper starts from parameters that would be accepted and changes a single number, so
  // nothing but that number can be the reason for the refusal.
  const auto ip = [&](const VariantMap& changes) { return With(IpParams("x"), changes); };
  const auto rtu = [&](const VariantMap& changes) { return With(SerialParams("x"), changes); };
  const auto dev = [&](const VariantMap& changes) { return With(DeviceParams("x"), changes); };
  const auto point = [&](const VariantMap& changes) { return With(PointParams("x", "HOLDING", "INT16"), changes); };
  const std::vector<Case> cases = {
      {"/addipconnection", ip({{"port", 70002}}), "port", "/x"},
      {"/addipconnection", ip({{"port", -1}}), "port", "/x"},
      {"/addipconnection", ip({{"Timeout", 0}}), "Timeout", "/x"},
      {"/addipconnection", ip({{"Timeout", 0.5}}), "Timeout", "/x"},
      {"/addipconnection", ip({{"Timeout", 65536}}), "Timeout", "/x"},
      {"/addipconnection", ip({{"retries", -1}}), "retries", "/x"},
      {"/addipconnection", ip({{"maxReadBits", 2001}}), "maxReadBits", "/x"},
      {"/addipconnection", ip({{"maxReadRegisterCount", 126}}), "maxReadRegisterCount", "/x"},
      {"/addipconnection", ip({{"maxWriteRegisterCount", 65536}}), "maxWriteRegisterCount", "/x"},
      {"/addserialconnection", rtu({{"baudRate", 0}}), "baudRate", "/x"},
      {"/addserialconnection", rtu({{"baudRate", 2147483648.0}}), "baudRate", "/x"},
      {"/addserialconnection", rtu({{"dataBits", 264}}), "dataBits", "/x"},
      {"/addserialconnection", rtu({{"dataBits", 4}}), "dataBits", "/x"},
      {"/addserialconnection", rtu({{"stopBits", "two"}}), "stopBits", "/x"},
      {"/addserialconnection", rtu({{"stopBits", "3"}}), "stopBits", "/x"},
      {"/addserialconnection", rtu({{"stopBits", "1.5"}}), "stopBits", "/x"},
      {"/line/adddevice", dev({{"slaveId", 256}}), "slaveId", "/line/x"},
      {"/line/adddevice", dev({{"slaveId", -1}}), "slaveId", "/line/x"},
      {"/line/adddevice", dev({{"pollingInterval(ms)", -1}}), "pollingInterval(ms)", "/line/x"},
      {"/line/adddevice", dev({{"pollingInterval(ms)", 4294967296.0}}), "pollingInterval(ms)", "/line/x"},
      {"/rtu/adddevice", dev({{"slaveId", 248}}),
       "Parameter is invalid [slaveId] 248 is no slave address of a serial line (0 to 247)", "/rtu/x"},
      {"/line/dev/addpoint", point({{"offset", -1}}), "offset", "/line/dev/x"},
      {"/line/dev/addpoint", point({{"offset", 65536}}), "offset", "/line/dev/x"},
      {"/line/dev/addpoint", point({{"bit", 128}}), "bit", "/line/dev/x"},
      {"/line/dev/addpoint", point({{"bit", -129}}), "bit", "/line/dev/x"},
      {"/line/dev/addpoint", With(PointParams("x", "INPUT", "BOOLEAN"), {{"bit", 16}}),
       "Parameter is invalid [bit] 16 names no bit of a register (-1 to 15)", "/line/dev/x"},
      {"/line/dev/addpoint", With(PointParams("x", "HOLDING", "CHARSTRING"), {{"numberOfRegisters", -1}}),
       "numberOfRegisters", "/line/dev/x"},
      {"/line/dev/p/editpoint", With(PointParams("p", "HOLDING", "INT16"), {{"offset", 70000}}), "offset", ""},
      {"/importconnection", VariantMap{{"name", "x"}, {"json", sdk::json::to_json_string(lineText)}},
       "Failed to import /x : Failed to restore ip" + AnalyzeFailure("$port"), "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + Variant(c.params).to_string());
    // Parameter names hold no blank, full messages do. So "port" is expanded to the analyser's
    // text for it, while the sentence about slave 248 is compared as it stands.
    const bool named = c.message.find(' ') == std::string::npos;
    ExpectRow(Invoke(c.action, c.params), false, named ? AnalyzeFailure(c.message) : c.message);
    // An empty path marks a case with no new node to look for, such as an edit of the existing
    // point p; its first character is then the terminating zero.
    if (*c.mustNotExist) {
      EXPECT_FALSE(h.has(NodePath(c.mustNotExist)));
    }
  }
  // The counts catch an object that was made without its node, which the path check in the loop
  // would not see. They are those of the set-up: the lines line and rtu, one device, one point.
  EXPECT_EQ(GetConnectionMapFromGlobalMap().size(), 2u);
  EXPECT_EQ(FindConnection("/line")->GetChildrenMapFromConnection().size(), 1u);
  EXPECT_TRUE(FindConnection("/rtu")->GetChildrenMapFromConnection().empty());
  EXPECT_EQ(FindDevice("/line/dev")->GetPointChildrenMapFromDevice().size(), 1u);
  // The refused edit asked for 70000, which sixteen bits would turn into 4464. The old offset
  // shows that the edit was refused before the point was touched.
  EXPECT_EQ(FindPoint("/line/dev/p")->GetPointCfgFromPoint().offset, 0u);
  EXPECT_EQ(server->AcceptedCount(), 1u);  // no line went to port 4466 or anywhere else
}

// A name that lands on a node below its parent would take that node over (the SDK
// updates it in place); one with "/" would land below another node, an empty one on
// the parent, and one beyond the path bound could not be addressed through the access
// interface. Each add, rename, import and clone refuses them and makes nothing.
TEST_F(ActionTest, NamesThatLandOnANodeOrCannotBeAddressedAreRefused) {
  AddLineWithDevice();
  ExpectRow(Invoke("/line/dev/addfolder", VariantMap{{"name", "room"}}), true, "");
  AddPoint("/line/dev", PointParams("p", "HOLDING", "INT16"));
  // The three texts are exported before any bad name is tried. The import cases then carry valid
  // content, and only the name can make them fail.
  const InvokeResult exported = Invoke("/line/dev/export");
  ASSERT_TRUE(exported.success()) << Describe(exported);
  const std::string deviceText = exported.row()[1].get_string();
  const InvokeResult folderExported = Invoke("/line/dev/room/export");
  ASSERT_TRUE(folderExported.success()) << Describe(folderExported);
  const std::string folderText = folderExported.row()[1].get_string();
  const InvokeResult lineExported = Invoke("/line/export");
  ASSERT_TRUE(lineExported.success()) << Describe(lineExported);
  const std::string lineText = lineExported.row()[1].get_string();

  // Messages are built up by the layers without a separator: the insert reports that the name
  // exists, the restore puts its own text before it, the import puts the path before that, and a
  // clone adds its ending. The expected strings follow that chain exactly, blanks included.
  const std::string taken = " Already exists ";
  const std::string longName(30000, 'n');
  const std::string tooLong = "Parameter is invalid [name] makes a node path longer than 2048 bytes";
  struct Case {
    const char* action;
    VariantMap params;
    std::string message;  // the whole answer, or its end after "~"
  };
  // Names are taken from every kind of node that can stand in the way: status nodes, actions of
  // the parent, a folder where a point is wanted and a point where a folder is wanted. A rename is
  // checked against the siblings too: point p renamed to "delete" would land on the device's own
  // delete action. Renaming a folder answers like an import, because its message comes from the
  // same restore step.
  const std::vector<Case> cases = {
      {"/line/adddevice", DeviceParams("Connection Status"),
       "Failed to insert device : /line/Connection Status" + taken},
      {"/line/adddevice", DeviceParams("adddevice"), "Failed to insert device : /line/adddevice" + taken},
      {"/line/adddevice", DeviceParams("stop"), "Failed to insert device : /line/stop" + taken},
      {"/line/adddevice", DeviceParams("PipelineHealthStatus"),
       "Failed to insert device : /line/PipelineHealthStatus" + taken},
      {"/line/adddevice", DeviceParams(longName), tooLong},
      {"/line/dev/addfolder", VariantMap{{"name", "start"}}, "Failed to insert folder /line/dev/start" + taken},
      {"/line/dev/addfolder", VariantMap{{"name", "stop"}}, "Failed to insert folder /line/dev/stop" + taken},
      {"/line/dev/addfolder", VariantMap{{"name", "Device Status"}},
       "Failed to insert folder /line/dev/Device Status" + taken},
      {"/line/dev/addfolder", VariantMap{{"name", "p"}}, "Failed to insert folder /line/dev/p" + taken},
      {"/line/dev/room/addfolder", VariantMap{{"name", "editfolder"}},
       "Failed to insert folder /line/dev/room/editfolder" + taken},
      {"/line/dev/addpoint", PointParams("last successful poll", "HOLDING", "INT16"),
       "Failed to insert point : /line/dev/last successful poll" + taken},
      {"/line/dev/addpoint", PointParams("room", "HOLDING", "INT16"),
       "Failed to insert point : /line/dev/room" + taken},
      {"/line/dev/addpoint", PointParams("addpoint/x", "HOLDING", "INT16"),
       "Can not use \"/\" character in name - " + AnalyzeFailure("name")},
      {"/line/dev/room/addpoint", PointParams("import", "HOLDING", "INT16"),
       "Failed to insert point : /line/dev/room/import" + taken},
      {"/line/dev/p/editpoint", PointParams("delete", "HOLDING", "INT16"),
       "Failed to insert point : /line/dev/delete" + taken},
      {"/line/dev/p/editpoint", PointParams(longName, "HOLDING", "INT16"), tooLong},
      {"/line/dev/room/editfolder", VariantMap{{"name", "start"}},
       "Failed to import /line/dev/start : Failed to restore folderFailed to insert folder /line/dev/start" + taken},
      {"/line/importdevice", VariantMap{{"name", "restart"}, {"json", deviceText}},
       "Failed to import /line/restart : Failed to restore devFailed to insert device : /line/restart" + taken},
      {"/line/importdevice", VariantMap{{"name", longName}, {"json", deviceText}},
       "Failed to import /line/" + longName + " : Failed to restore dev" + tooLong},
      {"/line/dev/import", VariantMap{{"name", "clone"}, {"json", folderText}},
       "Failed to import /line/dev/clone : Failed to restore folderFailed to insert folder /line/dev/clone" + taken},
      {"/importconnection", VariantMap{{"name", "apply_configuration"}, {"json", lineText}},
       "Failed to import /apply_configuration : Failed to restore ipFailed to insert connection : "
       "/apply_configuration" + taken},
      {"/line/dev/clone", VariantMap{{"name", "export"}},
       "Failed to import /line/export : Failed to restore devFailed to insert device : /line/export" + taken +
           "Failed to clone "},
      {"/line/dev/p/clone", VariantMap{{"name", "Device Status"}},
       "Failed to import /line/dev/Device Status : Failed to restore pointFailed to insert point : "
       "/line/dev/Device Status" + taken + "Failed to clone "},
  };
  for (const Case& c : cases) {
    // Cut to 200 characters, since the message for the long name repeats all of its 30000
    // characters.
    SCOPED_TRACE(std::string(c.action) + " -> " + c.message.substr(0, 200));
    ExpectRow(Invoke(c.action, c.params), false, c.message);
  }
  // Nothing was made or taken over: the nodes keep their kinds, the objects their counts.
  EXPECT_EQ(Attribute("/line/Connection Status", "$$$isit"), Variant("status"));
  // Had one of the refused names been taken, this node would now carry the kind of a folder, point
  // or device.
  EXPECT_EQ(Attribute("/line/dev/Device Status", "$$$isit"), Variant("status"));
  EXPECT_EQ(Attribute("/line/dev/start", "$$$isit"), Variant("action"));
  EXPECT_EQ(Attribute("/line/dev/p/delete", "$$$isit"), Variant("action"));
  EXPECT_TRUE(h.has(NodePath("/apply_configuration")));
  EXPECT_EQ(GetConnectionMapFromGlobalMap().size(), 1u);
  EXPECT_EQ(FindConnection("/line")->GetChildrenMapFromConnection().size(), 1u);
  EXPECT_EQ(FindDevice("/line/dev")->GetPointChildrenMapFromDevice().size(), 1u);
  EXPECT_EQ(FindDevice("/line/dev")->GetFolderChildrenMapFromDevice().size(), 1u);
  EXPECT_FALSE(h.has(NodePath("/line/dev/addpoint/x")));

  // A name within the bound is still taken.
  const std::string longest(2048 - std::string("/line/").size(), 'd');
  // The bound applies to the whole path and includes its limit: "/line/" takes 6 bytes, so a name
  // of 2042 makes a path of exactly 2048 and passes.
  ExpectRow(Invoke("/line/adddevice", DeviceParams(longest)), true, "");
  EXPECT_NE(FindDevice("/line/" + longest), nullptr);
}

// A text point must fit in one request: a read carries at most 125 registers (or the
// line's own lower limit), a write 123. Refused at add, edit and import; nothing is made.
TEST_F(ActionTest, TextPointsLargerThanOneRequestAreRefused) {
  AddLineWithDevice();
  // This line sets its own read limit of 50 registers, below the 125 of the protocol, so that a
  // point can be too large here and still fit on the other line.
  ExpectRow(Invoke("/addipconnection", With(IpParams("narrow"), {{"maxReadRegisterCount", 50}})), true, "");
  ExpectRow(Invoke("/narrow/adddevice", DeviceParams("dev")), true, "");
  // The largest sizes that fit: 123 registers for a point that can be written, 125 for one that is
  // only read. The INPUT point asks to be writable by default, but loses that with its register
  // type and so gets the higher limit.
  AddPoint("/line/dev", With(PointParams("t", "HOLDING", "CHARSTRING"), {{"numberOfRegisters", 123}}));
  AddPoint("/line/dev", With(PointParams("r", "INPUT", "VARCHARSTRING"), {{"numberOfRegisters", 125}}));

  const auto text = [](const char* type, const char* dataType, int registers, bool writable) {
    return With(PointParams("big", type, dataType), {{"numberOfRegisters", registers}, {"isWritable", writable}});
  };
  // Both the size asked for and the limit that applied are part of the answer, so a case that is
  // refused against the wrong limit fails as well.
  const auto refused = [](int registers, int limit) {
    return "Parameter is invalid [numberOfRegisters] " + std::to_string(registers) +
           " is more than one request carries (" + std::to_string(limit) + ")";
  };
  // A folder text with one text point of 2,000,000,000 registers.
  const std::string folderText =
      R"({ "$nodeType": "folder", "children": [{ "$name": "s", "$nodeType": "point", "$registerType": "HOLDING",)"
      R"( "$dataType": "CHARSTRING", "$offset": 0, "$numberOfRegisters": 2000000000, "$bit": -1, "$scaling": 1.0,)"
      R"( "$scalingOffset": 0.0, "$writable": false, "$sysUnitName": "u"}]})";
  // An empty message marks the import case, which answers success and is checked through the log
  // instead.
  struct Case {
    const char* action;
    VariantMap params;
    std::string message;
  };
  // The limit depends on the point as well as on the line. 126 registers are too many for any
  // read, 124 only for a writable point, 51 only on the narrow line. The edits of t are measured
  // against 123, because t stays writable.
  const std::vector<Case> cases = {
      {"/line/dev/addpoint", text("HOLDING", "CHARSTRING", 126, false), refused(126, 125)},
      {"/line/dev/addpoint", text("INPUT", "VARCHARSTRING", 9999, false), refused(9999, 125)},
      {"/line/dev/addpoint", text("HOLDING", "VARCHARSTRING", 124, true), refused(124, 123)},
      {"/narrow/dev/addpoint", text("INPUT", "CHARSTRING", 51, false), refused(51, 50)},
      {"/line/dev/t/editpoint", With(PointParams("t", "HOLDING", "CHARSTRING"), {{"numberOfRegisters", 200}}),
       refused(200, 123)},
      {"/line/dev/t/editpoint", With(PointParams("t2", "HOLDING", "CHARSTRING"), {{"numberOfRegisters", 124}}),
       refused(124, 123)},
      {"/line/dev/import", VariantMap{{"name", "f"}, {"json", folderText}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    if (c.message.empty()) {
      // Below the top, a refused object is logged and the import goes on.
      h.clear_logs();
      ExpectRow(Invoke(c.action, c.params), true, "");
      // The point in the text is not writable, so its 2,000,000,000 registers are measured against
      // the read limit of 125 and not against 123.
      EXPECT_TRUE(h.has_log_line_containing("Failed to restore point" + refused(2000000000, 125)));
      EXPECT_FALSE(h.has(NodePath("/line/dev/f/s")));
      continue;
    }
    ExpectRow(Invoke(c.action, c.params), false, c.message);
  }
  // These are t and r from the set-up. The edit that would have renamed t to t2 was refused before
  // the old point was removed, so t is still there with its 123 registers.
  EXPECT_EQ(FindDevice("/line/dev")->GetPointChildrenMapFromDevice().size(), 2u);
  EXPECT_EQ(FindPoint("/line/dev/t")->GetPointCfgFromPoint().numberOfRegisters, 123u);
  EXPECT_TRUE(FindDevice("/narrow/dev")->GetPointChildrenMapFromDevice().empty());
}

TEST_F(ActionTest, SerialLineTakesTheTypedPortOverTheChosenOne) {
  const std::string chosen = kNoPorts + "/ttyS7", typed = kNoPorts + "/ttyUSB3";
  struct Case {
    Variant chosen, typed;
    std::string expected;
  };
  // A typed port counts only if something other than blanks is in it. A null Variant here stands
  // for a parameter that is not sent at all, which the loop turns into a missing key.
  const std::vector<Case> cases = {
      {Variant(chosen), Variant(typed), typed},
      {Variant(chosen), Variant("   "), chosen},
      {Variant(chosen), Variant(), chosen},
      {Variant(), Variant(typed), typed},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case needs a name of its own, since the line of the case before still exists and a
    // taken name is refused.
    const std::string name = "rtu" + std::to_string(n++);
    // The base map already names a port by manual entry. It has to go first, or the case without a
    // typed port would test that one.
    VariantMap params = Without(SerialParams(name), "commPortId(manual entry)");
    if (!c.chosen.is_null()) params["commPortId"] = c.chosen;
    if (!c.typed.is_null()) params["commPortId(manual entry)"] = c.typed;
    ExpectRow(Invoke("/addserialconnection", params), true, "");
    auto connection = FindConnection("/" + name);
    ASSERT_NE(connection, nullptr) << name;
    EXPECT_EQ(connection->GetSerialConnInfoFromConnection()->commPortId, c.expected) << name;
  }
}

TEST_F(ActionTest, ParameterFailuresAnswerTheirTextAndRunNoOperation) {
  AddLineWithDevice();
  AddPoint("/line/dev", PointParams("p", "HOLDING", "INT16"));
  struct Case {
    const char* action;
    VariantMap params;
    std::string message;
    const char* mustNotExist;
  };
  // The kinds are strict where a number or a flag is expected: the port "502" as text and the flag
  // 1 as a number are refused like missing values. Blank names count as missing, and a scaling of
  // -0.0 compares equal to zero. The value write fails because its parameter is called val and not
  // value.
  const std::vector<Case> cases = {
      {"/addipconnection", Without(IpParams("x1"), "host"), AnalyzeFailure("host"), "/x1"},
      {"/addipconnection", With(IpParams("a/b"), {}), "Can not use \"/\" character in name - " + AnalyzeFailure("name"),
       "/a"},
      {"/addipconnection", With(IpParams("x2"), {{"port", "502"}}), AnalyzeFailure("port"), "/x2"},
      {"/addipconnection", With(IpParams("x3"), {{"transport", "UDP"}}), "Not yet supported : UDP", "/x3"},
      {"/addipconnection", Without(IpParams("x4"), "useMultipleWritesOnly"), AnalyzeFailure("useMultipleWritesOnly"),
       "/x4"},
      {"/addserialconnection", With(SerialParams("s1"), {{"transport", "ASCII"}}), "Not yet supported : ASCII", "/s1"},
      {"/addserialconnection", With(SerialParams("s2"), {{"commPortId", ""}, {"commPortId(manual entry)", "  "}}),
       AnalyzeFailure("commPortId(manual entry)"), "/s2"},
      {"/addserialconnection", Without(SerialParams("s3"), "stopBits"), AnalyzeFailure("stopBits"), "/s3"},
      {"/line/adddevice", With(DeviceParams("d1"), {{"zeroOnFailedPoll", 1}}), AnalyzeFailure("zeroOnFailedPoll"),
       "/line/d1"},
      {"/line/dev/addpoint", With(PointParams("p1", "HOLDING", "INT16"), {{"scaling", 0.0}}),
       "Parameter is invalid [scaling] is zero", "/line/dev/p1"},
      // Zero is refused even where the scaling would have been replaced by 1.
      {"/line/dev/addpoint", With(PointParams("p2", "COIL", "BOOLEAN"), {{"scaling", -0.0}}),
       "Parameter is invalid [scaling] is zero", "/line/dev/p2"},
      {"/line/dev/addpoint", Without(PointParams("p3", "COIL", "BOOLEAN"), "dataType"), AnalyzeFailure("dataType"),
       "/line/dev/p3"},
      {"/line/dev/addfolder", {{"name", "   "}}, AnalyzeFailure("name"), ""},
      {"/line/dev/addfolder", {{"name", "f/g"}}, "Can not use \"/\" character in name - " + AnalyzeFailure("name"),
       "/line/dev/f"},
      {"/importconnection", {{"name", "imp"}, {"json", ""}}, AnalyzeFailure("json"), "/imp"},
      {"/line/dev/clone", {{"name", ""}}, AnalyzeFailure("name"), ""},
      {"/line/dev/p/setvalue", {{"val", 3}}, "Parameter is invalid ", ""},
      // Every edit parameter is needed, the unchanged ones too.
      {"/line/dev/p/editpoint", Without(With(PointParams("p", "HOLDING", "INT16"), {{"offset", 9}}), "isWritable"),
       AnalyzeFailure("isWritable"), ""},
  };
  // Nothing in this test starts the device, so no poll adds to the count. If it is the same after
  // the loop, the refused value write did not reach the slave.
  const size_t requests = server->Requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " -> " + c.message);
    ExpectRow(Invoke(c.action, c.params), false, c.message);
    if (*c.mustNotExist) {
      EXPECT_FALSE(h.has(NodePath(c.mustNotExist)));
    }
  }
  EXPECT_EQ(GetConnectionMapFromGlobalMap().size(), 1u);
  EXPECT_EQ(FindConnection("/line")->GetChildrenMapFromConnection().size(), 1u);  // nothing was cloned
  EXPECT_EQ(FindDevice("/line/dev")->GetPointChildrenMapFromDevice().size(), 1u);
  EXPECT_TRUE(FindDevice("/line/dev")->GetFolderChildrenMapFromDevice().empty());
  ASSERT_NE(FindPoint("/line/dev/p"), nullptr);
  EXPECT_EQ(FindPoint("/line/dev/p")->GetPointCfgFromPoint().offset, 0u);  // the failed edit changed nothing
  EXPECT_EQ(server->Requests().size(), requests);                         // nothing was written
}

// Covers the one way a handler ends without a row of its own: it throws on parameters that are not
// a map, and the result is then marked as an error. ExpectRow cannot be used, because it demands a
// row and no error mark.
TEST_F(ActionTest, ParametersThatAreNotAMapGetNoRowFromTheHandler) {
  AddLineWithDevice();
  AddPoint("/line/dev", PointParams("p", "HOLDING", "INT16"));
  for (const char* action : {"/addipconnection", "/line/adddevice", "/line/dev/addfolder", "/line/dev/clone",
                             "/line/dev/p/setvalue", "/line/dev/p/editpoint"}) {
    SCOPED_TRACE(action);
    const InvokeResult r = Invoke(action, Variant("name=x"));
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.answer.success);
    // The SDK answers for the handler with the exception's text.
    EXPECT_TRUE(r.answer.error);
    EXPECT_NE(r.answer.text.find("not a map"), std::string::npos) << r.answer.text;
    // With no row in the answer, a client has to look at the error text and cannot rely on the
    // usual two columns.
    EXPECT_TRUE(r.row().empty());
  }
  // The exception came before anything was made: the line of the set-up is still the only one.
  EXPECT_EQ(GetConnectionMapFromGlobalMap().size(), 1u);
}

// Handlers that get an error with the request still do their work and put the error only into the
// answer, as false with an empty message. A caller must not take that false to mean that nothing
// happened; each step below checks the effect as well as the row.
TEST_F(ActionTest, IncomingErrorRunsTheOperationAndAnswersFailure) {
  AddLineWithDevice();
  AddPoint("/line/dev", PointParams("p", "HOLDING", "UINT16"));
  // The setvalue node can appear after the answer to addpoint, so invoking it at once could miss
  // it.
  ASSERT_TRUE(h.wait_for([&] { return h.has(NodePath("/line/dev/p/setvalue")); }, kDeadline));
  const std::error_code ec = sdk::make_oru_error(sdk::errc::injected_fault);

  ExpectRow(Invoke("/line/adddevice", DeviceParams("dev2"), ec), false, "");
  EXPECT_NE(FindDevice("/line/dev2"), nullptr);
  ExpectRow(Invoke("/line/dev/addfolder", VariantMap{{"name", "f"}}, ec), false, "");
  EXPECT_TRUE(h.has(NodePath("/line/dev/f")));
  ExpectRow(Invoke("/line/dev/p/setvalue", VariantMap{{"value", 77}}, ec), false, "");
  // Register 0 on the slave holds the new value although the answer was a failure: the write went
  // out before the answer was formed.
  EXPECT_EQ(server->HoldingRegisters(0, 1), std::vector<uint16_t>{77});
  ExpectRow(Invoke("/line/dev/start", VariantMap{}, ec), false, "");

  ASSERT_TRUE(h.wait_for([&] { return server->AcceptedCount() >= 1; }, kDeadline));
  // Taken after the first connect has been counted, so that only the reconnect of the restart can
  // raise it.
  const size_t accepted = server->AcceptedCount();
  ExpectRow(Invoke("/line/restart", VariantMap{}, ec), false, "");
  EXPECT_TRUE(h.wait_for([&] { return server->AcceptedCount() > accepted; }, kDeadline));  // reconnected

  // Delete, export and clone answer from their own read and never look at it.
  const InvokeResult exported = Invoke("/line/dev/export", VariantMap{}, ec);
  EXPECT_TRUE(exported.success()) << Describe(exported);
  ExpectRow(Invoke("/line/dev/clone", VariantMap{{"name", "copy"}}, ec), true, "");
  EXPECT_NE(FindDevice("/line/copy"), nullptr);
  ExpectRow(Invoke("/line/dev2/delete", VariantMap{}, ec), true, "");
  EXPECT_EQ(FindDevice("/line/dev2"), nullptr);
}

// Each case asks for more than its type allows and lists what must be left of it. The attributes
// of the node are compared, since these are what a client sees of the point.
TEST_F(ActionTest, AddPointAppliesTheRulesOfItsRegisterAndDataType) {
  AddLineWithDevice();
  // The numbers are doubles because Num gives doubles, whichever numeric kind the attribute has.
  struct Case {
    const char* name;
    VariantMap params;
    const char* dataType;
    double scaling, scalingOffset, registers;
    bool writable;
  };
  // Coils and discrete inputs become BOOLEAN whatever was asked. Text keeps its 8 registers but
  // loses scaling 5 and offset 2. INT16 is the reverse: it keeps 2.5 and -1.5, and its 8 registers
  // become 1. A BOOLEAN in a holding register is not writable, although a coil is.
  const std::vector<Case> cases = {
      {"coil", PointParams("coil", "COIL", "FLOAT32"), "BOOLEAN", 1, 0, 1, true},
      {"discrete", PointParams("discrete", "DISCRETE", "INT16"), "BOOLEAN", 1, 0, 1, false},
      {"holdbool", PointParams("holdbool", "HOLDING", "BOOLEAN"), "BOOLEAN", 1, 0, 1, false},
      {"input", PointParams("input", "INPUT", "UINT16"), "UINT16", 1, 0, 1, false},
      {"text",
       With(PointParams("text", "HOLDING", "CHARSTRING"),
            {{"scaling", 5}, {"scalingOffset", 2}, {"numberOfRegisters", 8}}),
       "CHARSTRING", 1, 0, 8, true},
      {"int16",
       With(PointParams("int16", "HOLDING", "INT16"),
            {{"scaling", 2.5}, {"scalingOffset", -1.5}, {"numberOfRegisters", 8}}),
       "INT16", 2.5, -1.5, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddPoint("/line/dev", c.params);
    const std::string path = std::string("/line/dev/") + c.name;
    EXPECT_EQ(Attribute(path, "$dataType"), Variant(c.dataType));
    EXPECT_EQ(Num(Attribute(path, "$scaling")), c.scaling);
    EXPECT_EQ(Num(Attribute(path, "$scalingOffset")), c.scalingOffset);
    EXPECT_EQ(Num(Attribute(path, "$numberOfRegisters")), c.registers);
    EXPECT_EQ(Attribute(path, "$isWritable"), Variant(c.writable));
  }
  // Only writable coils and holding registers can be set.
  EXPECT_TRUE(h.wait_for([&] { return h.has(NodePath("/line/dev/coil/setvalue")); }, kDeadline));
  EXPECT_TRUE(h.wait_for([&] { return h.has(NodePath("/line/dev/int16/setvalue")); }, kDeadline));
  // A check that something is absent passes too early if the work that would make the node is
  // still queued. So the link has to be idle before the two checks below mean anything.
  h.wait_idle();
  EXPECT_FALSE(h.has(NodePath("/line/dev/holdbool/setvalue")));
  EXPECT_FALSE(h.has(NodePath("/line/dev/discrete/setvalue")));
}

// One action serves two cases. With the old name the point keeps its path and takes the new
// settings; with another name the point moves, and both its object and its node under the old path
// have to go.
TEST_F(ActionTest, EditPointInPlaceOrUnderANewName) {
  AddLineWithDevice();
  AddPoint("/line/dev", PointParams("p", "HOLDING", "INT16"));
  ASSERT_TRUE(h.wait_for([&] { return h.has(NodePath("/line/dev/p/editpoint")); }, kDeadline));

  ExpectRow(Invoke("/line/dev/p/editpoint", With(PointParams("p", "HOLDING", "INT16"), {{"offset", 12.9}})), true,
            "");
  ASSERT_NE(FindPoint("/line/dev/p"), nullptr);
  // The object has the new offset, 12.9 cut to 12, when the answer arrives, but the node's
  // attribute may follow later, hence the wait here and the direct check below.
  EXPECT_TRUE(h.wait_for([&] { return Num(Attribute("/line/dev/p", "$offset")) == 12; }, kDeadline));
  EXPECT_EQ(FindPoint("/line/dev/p")->GetPointCfgFromPoint().offset, 12u);

  // Register type, data type and offset change together with the name, which shows that the moved
  // point is built from the parameters and not copied from the old one.
  ExpectRow(Invoke("/line/dev/p/editpoint", With(PointParams("q", "INPUT", "UINT32"), {{"offset", 20}})), true, "");
  EXPECT_EQ(FindPoint("/line/dev/p"), nullptr);
  ASSERT_NE(FindPoint("/line/dev/q"), nullptr);
  EXPECT_EQ(FindPoint("/line/dev/q")->GetPointTypeFromPoint(), MODBUS_POINT_TYPE_INPUT);
  EXPECT_EQ(Attribute("/line/dev/q", "$dataType"), Variant("UINT32"));
  EXPECT_TRUE(h.wait_for([&] { return !h.has(NodePath("/line/dev/p")); }, kDeadline));
}

TEST_F(ActionTest, SetValueWritesTheSlaveAndFailsOnANegativeResult) {
  AddLineWithDevice();
  AddPoint("/line/dev", With(PointParams("wide", "HOLDING", "UINT32"), {{"offset", 10}}));
  ASSERT_TRUE(h.wait_for([&] { return h.has(NodePath("/line/dev/wide/setvalue")); }, kDeadline));
  h.clear_logs();

  ExpectRow(Invoke("/line/dev/wide/setvalue", VariantMap{{"value", 70000}}), true, "");  // two registers written
  EXPECT_TRUE(h.has_log_line_containing("(1): Action - SetValueNodeAction"));
  // A UINT32 takes two registers with the high word first: 70000 is 1 times 65536 plus 4464, so
  // register 10 holds 1 and register 11 holds 4464.
  EXPECT_EQ(server->HoldingRegisters(10, 2), (std::vector<uint16_t>{1, 4464}));

  // From here the slave answers requests with a Modbus exception, so the write itself fails
  // although the parameters are fine. The message is checked only for not being empty, because its
  // wording belongs to the layer below.
  server->AnswerWithException(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  const InvokeResult refused = Invoke("/line/dev/wide/setvalue", VariantMap{{"value", 5}});
  ASSERT_TRUE(refused.answered);
  EXPECT_FALSE(refused.answer.success) << Describe(refused);
  ASSERT_EQ(refused.row().size(), 2u);
  EXPECT_EQ(refused.row()[0], Variant(false));
  EXPECT_FALSE(refused.row()[1].get_string().empty());
  server->ClearFaults();
  // Both registers still hold the first value, so the refused write of 5 changed neither word.
  EXPECT_EQ(server->HoldingRegisters(10, 2), (std::vector<uint16_t>{1, 4464}));
}

TEST_F(ActionTest, ConnectionAndDeviceControlsIgnoreParametersAndAnswerTrue) {
  // Has to come before the add, or the line could connect at once and the first half of the test
  // would run on a connected line.
  server->RefuseConnections(true);
  ExpectRow(Invoke("/addipconnection", IpParams("down")), true, "");
  ExpectRow(Invoke("/down/adddevice", DeviceParams("dev")), true, "");
  // A device on a line that is not connected is not started, and that is no failure.
  ExpectRow(Invoke("/down/dev/start", VariantMap{{"junk", 1}}), true, "");
  EXPECT_NE(FindDevice("/down/dev")->GetDevStatusFromDevice(), MODBUS_DEV_POLLING);

  server->RefuseConnections(false);
  // Asks for a new connect now that the slave accepts, so the test need not rely on the line's own
  // retries. The parameter is one that the action does not know and ignores.
  ExpectRow(Invoke("/down/restart", VariantMap{{"junk", 1}}), true, "");
  ASSERT_TRUE(WaitConnected("/down"));
  ASSERT_TRUE(h.wait_for(
      [&] { return FindDevice("/down/dev")->GetDevStatusFromDevice() == MODBUS_DEV_READY; }, kDeadline));
  // Start takes effect only on a device that is ready, which it becomes after its line has
  // connected. Called earlier, it would answer true and do nothing, as in the step above, and the
  // wait for polling would run out.
  ExpectRow(Invoke("/down/dev/start"), true, "");
  EXPECT_TRUE(h.wait_for(
      [&] { return FindDevice("/down/dev")->GetDevStatusFromDevice() == MODBUS_DEV_POLLING; }, kDeadline));
  ASSERT_TRUE(h.wait_for([&] { return h.has(NodePath("/down/dev/stop")); }, kDeadline));
  // The device is stopped while its line is still up, then the line itself. Both answer at once,
  // and the state of the line is waited for separately.
  ExpectRow(Invoke("/down/dev/stop"), true, "");
  ExpectRow(Invoke("/down/stop"), true, "");
  EXPECT_TRUE(h.wait_for(
      [&] { return FindConnection("/down")->GetConnStatusFromConnection() == MODBUS_CONN_DISCONNECTED; },
      kDeadline));
}

// While the last store write failed, every action that changes what the store keeps
// (also the stored status texts of starts, stops and restarts) is refused with the
// store's reason and changes nothing; value writes, exports and scans go on, and once a
// write succeeds changes are taken again.
TEST_F(ActionTest, ChangesAreRefusedWhileTheStoreCannotBeWritten) {
  AddLineWithDevice();
  AddPoint("/line/dev", PointParams("p", "HOLDING", "INT16"));
  ExpectRow(Invoke("/line/dev/addfolder", VariantMap{{"name", "f"}}), true, "");
  ASSERT_TRUE(h.wait_for([&] { return h.has(NodePath("/line/dev/p/setvalue")); }, kDeadline));
  // The device's state as its status node keeps it, before the store is compared.
  ASSERT_TRUE(h.wait_for(
      [&] { return h.snapshot(NodePath("/line/dev/Device Status"))->value == Variant("READY"); }, kDeadline));
  // The texts are exported while everything still works. The refused imports then have valid
  // content, and the device's text serves again below to show that nothing in its subtree changed.
  const std::string line = Invoke("/line/export").row().at(1).get_string();
  const std::string device = Invoke("/line/dev/export").row().at(1).get_string();
  const std::string folder = Invoke("/line/dev/f/export").row().at(1).get_string();
  const std::string document = sdk::json::to_json_string(VariantMap{
      {"devices", sdk::VariantArray{VariantMap{{"transport", "TCP"}, {"host", "127.0.0.1"}, {"port", server->port()},
                                               {"name", "pipe"}, {"timeout", 500}, {"metrics", VariantMap{}}}}}});
  // Work still queued from the set-up could write to the store after the text was taken, and the
  // comparison at the end would then fail for no good reason. Idle first, then read.
  h.wait_idle();
  const std::string kept = h.store_text();

  const std::string reason = "cannot write 'link_data/link_store.json.tmp': No space left on device";
  h.link().set_store_failure(reason);
  const std::string refusal = "Changes refused: the store cannot be written (" + reason + ")";
  // Every entry has parameters that would be accepted at any other time, so the refusal can come
  // only from the state of the store. It also has to come before the action does anything, as the
  // later entries use nodes that earlier ones, such as the delete of the line, would have removed.
  const std::pair<std::string, VariantMap> refused[] = {
      {"/addipconnection", IpParams("other")},
      {"/addserialconnection", SerialParams("serial")},
      {"/importconnection", {{"name", "copy"}, {"json", line}}},
      {"/line/adddevice", DeviceParams("dev2")},
      {"/line/importdevice", {{"name", "dev2"}, {"json", device}}},
      {"/line/restart", {}},
      {"/line/stop", {}},
      {"/line/delete", {}},
      {"/line/dev/start", {}},
      {"/line/dev/addfolder", {{"name", "f2"}}},
      {"/line/dev/addpoint", PointParams("p2", "COIL", "BOOLEAN")},
      {"/line/dev/import", {{"name", "f2"}, {"json", folder}}},
      {"/line/dev/clone", {{"name", "dev2"}}},
      {"/line/dev/delete", {}},
      {"/line/dev/f/editfolder", {{"name", "g"}}},
      {"/line/dev/p/editpoint", PointParams("q", "HOLDING", "UINT16")},
      {"/line/dev/p/delete", {}},
  };
  for (const auto& [path, params] : refused) {
    SCOPED_TRACE(path);
    ExpectRow(Invoke(path, params), false, refusal);
  }
  // The two configuration actions answer with a single text column and not with the usual pair, so
  // ExpectRow does not fit and the row is compared as a whole.
  for (const char* path : {"/apply_configuration/@call", "/apply_configuration/@remove"}) {
    const InvokeResult r = Invoke(path, VariantMap{{"Configuration", document}});
    EXPECT_FALSE(r.answer.success) << path;
    EXPECT_EQ(r.row(), (std::vector<Variant>{Variant("Failure: " + refusal)})) << path;
  }
  h.wait_idle();
  // Compared only once the link is idle, so a change that was refused in the answer but still
  // carried out in the background would show here.
  EXPECT_EQ(h.store_text(), kept);
  EXPECT_EQ(FindDevice("/line/dev")->GetDevStatusFromDevice(), MODBUS_DEV_READY);

  // The slave is written, the subtree read and the ports scanned as before.
  ExpectRow(Invoke("/line/dev/p/setvalue", VariantMap{{"value", 7}}), true, "");
  EXPECT_EQ(server->HoldingRegisters(0, 1), (std::vector<uint16_t>{7}));
  EXPECT_EQ(Invoke("/line/dev/export").row().at(1), Variant(device));
  EXPECT_TRUE(Invoke("/scanforserialports").success());

  // The refusal follows the current state of the store: it ends as soon as the failure is cleared,
  // without a restart of the link or its lines.
  h.link().set_store_failure("");
  ExpectRow(Invoke("/line/adddevice", DeviceParams("dev2")), true, "");
  ExpectRow(Invoke("/line/dev/p/delete"), true, "");
  EXPECT_NE(FindDevice("/line/dev2"), nullptr);
}

TEST_F(ActionTest, PortScanAnswersTheFoundCountAsSuccess) {
  h.clear_logs();
  // An empty folder is not an error: the scan answers success and a count of 0. Failure is kept
  // for a folder that cannot be read.
  ExpectRow(Invoke("/scanforserialports"), true, "Found 0 serial port(s)");
  EXPECT_TRUE(h.has_log_line_containing("(1): Action - ScanForSerialportsNodeAction"));
  h.wait_idle();
  // With no port found, the action has no commPortId parameter at all, so the port can then be
  // given only by manual entry.
  EXPECT_EQ(h.snapshot(NodePath("/addserialconnection"))->action->param("commPortId"), nullptr);

  const std::string first = AddScanPort("ttyS0");
  AddScanPort("ttyUSB1");
  // Counted as well: the scan takes a name that has the tty part further in, not just one that
  // begins with it. Together with the two files above that makes 3.
  AddScanPort("myttyS2");
  AddScanPort("console");  // not a serial port by its name
  ExpectRow(Invoke("/scanforserialports"), true, "Found 3 serial port(s)");
  // The found ports become the choices of the serial-connection action.
  ASSERT_TRUE(h.wait_for(
      [&] {
        // The snapshot is held in node while choice points into it. The action or its parameter
        // can be missing until the scan's result has been applied, so each step is checked before
        // the next one is used.
        const auto node = h.snapshot(NodePath("/addserialconnection"));
        const auto* choice = node && node->action ? node->action->param("commPortId") : nullptr;
        return choice && choice->enum_values.find(first) != std::string::npos;
      },
      kDeadline));

  // A folder that cannot be listed fails the scan.
  const std::string missing = ScanFolder() + "/missing";
  // Points below the test's own folder, where nothing of that name was made. The base TearDown
  // sets the scan folder back, so later tests are not affected.
  modbus_util_internal::SetSerialScanFolder(missing);
  ExpectRow(Invoke("/scanforserialports"), false, "Failed to open " + missing + " directory");
}

TEST_F(ActionTest, ImportAndExportCarryTheSubtreeText) {
  AddLineWithDevice();
  ExpectRow(Invoke("/line/dev/addfolder", VariantMap{{"name", "room"}}), true, "");
  // One point lies in a folder and one directly in the device, so the export has to carry both
  // levels.
  AddPoint("/line/dev/room", PointParams("t", "INPUT", "INT16"));
  AddPoint("/line/dev", PointParams("p", "HOLDING", "INT16"));

  const InvokeResult r = Invoke("/line/dev/export", VariantMap{{"ignored", 1}});
  ASSERT_TRUE(r.success()) << Describe(r);
  EXPECT_EQ(r.column_names(), (std::vector<std::string>{"success", "json"}));
  ASSERT_EQ(r.row().size(), 2u);
  const std::string text = r.row()[1].get_string();
  const Variant tree = sdk::json::from_json_string(text);
  EXPECT_EQ(tree.at("$nodeType"), Variant("dev"));
  // The names are searched together with their quotes; a bare t or p would be found in almost any
  // text.
  EXPECT_NE(text.find("\"room\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"t\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"p\""), std::string::npos) << text;

  // The device text imports as a device below a line, not as a line below the root.
  ExpectRow(Invoke("/line/importdevice", VariantMap{{"name", "again"}, {"json", text}}), true, "");
  // The point is looked up through the new device's path, which shows that the folder and its
  // content were rebuilt under the name given to the import and not under the exported one.
  EXPECT_NE(FindPoint("/line/again/room/t"), nullptr);
  // The text says what kind of object it holds, and the root takes only lines. The same text was
  // accepted below a line just before, so the kind alone is the reason.
  const InvokeResult wrongKind = Invoke("/importconnection", VariantMap{{"name", "again"}, {"json", text}});
  ASSERT_TRUE(wrongKind.answered);
  EXPECT_FALSE(wrongKind.answer.success);
  EXPECT_EQ(FindConnection("/again"), nullptr);

  // A folder's text imports below a device as a folder.
  const InvokeResult folder = Invoke("/line/dev/room/export");
  ASSERT_TRUE(folder.success()) << Describe(folder);
  ExpectRow(Invoke("/line/dev/import", VariantMap{{"name", "hall"}, {"json", folder.row()[1].get_string()}}), true,
            "");
  EXPECT_NE(FindPoint("/line/dev/hall/t"), nullptr);
}

// The clone is put beside its source, not below it: "/line/dev" cloned as twin becomes
// "/line/twin" with its points. The same call made twice fails the second time, because the name
// is taken by then.
TEST_F(ActionTest, CloneMakesASiblingAndRefusesATakenName) {
  AddLineWithDevice();
  AddPoint("/line/dev", PointParams("p", "HOLDING", "INT16"));
  h.clear_logs();
  ExpectRow(Invoke("/line/dev/clone", VariantMap{{"name", "twin"}}), true, "");
  EXPECT_TRUE(h.has_log_line_containing("(1): Action - CloneNodeAction"));
  EXPECT_NE(FindPoint("/line/twin/p"), nullptr);
  EXPECT_TRUE(h.has(NodePath("/line/twin/p")));

  const InvokeResult again = Invoke("/line/dev/clone", VariantMap{{"name", "twin"}});
  ASSERT_TRUE(again.answered);
  EXPECT_FALSE(again.answer.success) << Describe(again);
  ASSERT_EQ(again.row().size(), 2u);
  const std::string message = again.row()[1].get_string();
  const std::string suffix = "Failed to clone ";
  // Must be fatal: with a shorter message the subtraction below would wrap around to a huge
  // position, and substr would throw.
  ASSERT_GE(message.size(), suffix.size()) << message;
  EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
}

// Goes from the inside out, from point to folder to device to line, so that every kind is deleted
// while its parent still exists. Each step checks the object directly after the answer and waits
// for the node, which may go later.
TEST_F(ActionTest, DeleteRemovesEachKindWithEverythingBelow) {
  AddLineWithDevice();
  ExpectRow(Invoke("/line/dev/addfolder", VariantMap{{"name", "room"}}), true, "");
  AddPoint("/line/dev/room", PointParams("t", "INPUT", "INT16"));
  AddPoint("/line/dev", PointParams("p", "HOLDING", "INT16"));
  // Still there when the line is deleted, so the last step shows that a line takes its remaining
  // devices with it.
  ExpectRow(Invoke("/line/adddevice", DeviceParams("other")), true, "");
  h.clear_logs();

  ExpectRow(Invoke("/line/dev/p/delete"), true, "");
  EXPECT_TRUE(h.has_log_line_containing("(1): Action - DeleteNodeAction"));
  EXPECT_EQ(FindPoint("/line/dev/p"), nullptr);
  EXPECT_TRUE(h.wait_for([&] { return !h.has(NodePath("/line/dev/p")); }, kDeadline));

  ExpectRow(Invoke("/line/dev/room/delete"), true, "");
  // The folder was deleted, not the point, yet the device no longer lists the point either: the
  // delete has to clear the device's map as well as the nodes.
  EXPECT_EQ(FindPoint("/line/dev/room/t"), nullptr);
  EXPECT_TRUE(h.wait_for([&] { return !h.has(NodePath("/line/dev/room")); }, kDeadline));

  ExpectRow(Invoke("/line/dev/delete"), true, "");
  EXPECT_EQ(FindDevice("/line/dev"), nullptr);
  EXPECT_TRUE(h.wait_for([&] { return !h.has(NodePath("/line/dev")); }, kDeadline));

  ExpectRow(Invoke("/line/delete"), true, "");
  EXPECT_EQ(FindConnection("/line"), nullptr);
  EXPECT_EQ(FindDevice("/line/other"), nullptr);
  EXPECT_TRUE(h.wait_for([&] { return !h.has(NodePath("/line")); }, kDeadline));
}

// Owners that are not objects, and reads of "$$$isit" that fail. The handlers are
// called directly here, as the data pipeline's removal calls the delete handler.
TEST_F(ActionTest, DeleteExportAndCloneAnswerFromTheirKindRead) {
  AddLineWithDevice();

  {  // An action node's kind: nothing to delete.
    auto stream = std::make_shared<CaptureStream>();
    // The handler reads the kind of the owner to decide what to delete. For a kind that is no
    // line, device, folder or point it deletes nothing and still answers success with an empty
    // message.
    DeleteNodeAction(stream, NodePath("/line/restart"), VariantMap{}, {});
    const sdk::ActionValuesResult* row = stream->Wait();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->get_values(), (std::vector<Variant>{Variant(true), Variant("")}));
    EXPECT_NE(FindConnection("/line"), nullptr);
  }
  {  // A root child that does not exist: the read fails.
    auto stream = std::make_shared<CaptureStream>();
    DeleteNodeAction(stream, NodePath("/nothing"), VariantMap{}, {});
    const sdk::ActionValuesResult* row = stream->Wait();
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->is_success());
    // Number and text of the error are taken from the SDK's own code for a missing node, so the
    // expected message follows them and holds no fixed number.
    const std::error_code missing = sdk::make_oru_error(sdk::errc::not_found);
    EXPECT_EQ(row->get_values(),
              (std::vector<Variant>{Variant(false), Variant("Error on DeleteNodeAction /nothing (" +
                                                            std::to_string(missing.value()) + ":" +
                                                            missing.message() + ")")}));
    // The failed read must end the handler; going on to the delete after reporting the error could
    // send a second answer.
    EXPECT_EQ(stream->answers(), 1);
  }

  const std::error_code fault = sdk::make_oru_error(sdk::errc::injected_fault);
  const std::string readError =
      "Error on DeleteNodeAction /line/dev (" + std::to_string(fault.value()) + ":" + fault.message() + ")";
  h.clear_logs();
  // Armed for one read only, which is why it is set again before each of the calls below. The kind
  // of "/line/dev" cannot be read then, and without it the handler must not guess: the device has
  // to be still there afterwards.
  h.fail_next(sdk::RequestKind::ReadConfigValue, "/line/dev");
  ExpectRow(Invoke("/line/dev/delete"), false, readError);
  EXPECT_NE(FindDevice("/line/dev"), nullptr);
  EXPECT_TRUE(h.has_log_line_containing(readError));

  h.fail_next(sdk::RequestKind::ReadConfigValue, "/line/dev");
  const InvokeResult exported = Invoke("/line/dev/export");
  ASSERT_TRUE(exported.answered);
  EXPECT_FALSE(exported.answer.success) << Describe(exported);

  // The clone needs the same read as the export, so it fails in the same way. The wording is not
  // checked for these two, only that an answer comes and that it is a failure.
  h.fail_next(sdk::RequestKind::ReadConfigValue, "/line/dev");
  const InvokeResult cloned = Invoke("/line/dev/clone", VariantMap{{"name", "twin"}});
  ASSERT_TRUE(cloned.answered);
  EXPECT_FALSE(cloned.answer.success) << Describe(cloned);
}

}  // namespace
