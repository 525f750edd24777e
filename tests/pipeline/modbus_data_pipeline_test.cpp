// The data-pipeline actions "@call" and "@remove", invoked through the link's node tree
// against a real Modbus slave (loopback TCP, or RTU over a pseudo-terminal pair).

#include "pipeline/modbus_data_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <oru_sdk/json.h>
#include <oru_sdk/oru_sdk.h>
#include <oru_sdk/testing/harness.h>

#include "engine/modbus_proc.h"
#include "model/modbus_connection.h"
#include "model/modbus_mgr.h"
#include "node/modbus_action_handlers.h"
#include "node/modbus_node.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/held_add.h"

namespace {

namespace sdk = zelko::oru_sdk;
using engine_test::kDeadline;
using modbus_test::ModbusTestServer;
using modbus_test::Request;
using sdk::NodePath;
using sdk::Variant;
using sdk::VariantArray;
using sdk::VariantMap;

// Paths of the two action nodes that create_apply_configuration_node("/") puts below the root.
// SetUp waits for the second before a test body runs.
const std::string kCall = "/apply_configuration/@call";
const std::string kRemove = "/apply_configuration/@remove";

// One metric of a document. Its name is not in here: it is the key under which a test files this
// map in "metrics", and it becomes the device name. The offset and slave id are taken as 64-bit
// numbers so that a test can pass values too large for the real fields, such as slave id 300,
// without the helper cutting them down first.
VariantMap Metric(const std::string& type, const std::string& rawType, uint64_t offset, uint64_t slaveId = 1) {
  return VariantMap{{"label", "a metric"},    {"slaveId", Variant(slaveId)}, {"pollingInterval", Variant(50u)},
                    {"type", type},           {"offset", Variant(offset)},   {"datatype", "int"},
                    {"rawType", rawType}};
}

// One "devices" entry for a TCP line. The returned map is a plain value, so tests copy it and
// overwrite single keys to get their variants. The short timeout of 300 is a default that a test
// replaces where the value itself is checked.
VariantMap TcpEntry(const std::string& name, int port, VariantMap metrics, const std::string& host = "127.0.0.1") {
  return VariantMap{{"transport", "TCP"}, {"host", host},         {"port", Variant(static_cast<uint64_t>(port))},
                    {"name", name},       {"timeout", Variant(300u)}, {"metrics", std::move(metrics)}};
}

// The serial counterpart of TcpEntry. "commPortId" takes the path of the pseudo-terminal from
// ModbusTestServer, or a made-up path where no traffic is awaited. The parity is passed as raw
// text because its spelling is part of what is tested.
VariantMap RtuEntry(const std::string& name, const std::string& port, const std::string& parity, VariantMap metrics) {
  return VariantMap{{"transport", "RTU"},        {"name", name},
                    {"commPortId", port},        {"baudRate", Variant(115200u)},
                    {"dataBits", Variant(8u)},   {"stopBits", Variant(1u)},
                    {"parity", parity},          {"timeout", Variant(300u)},
                    {"metrics", std::move(metrics)}};
}

// The action expects its configuration as JSON text inside a single string parameter, not as a
// nested map. Two entries a and b thus arrive as {"Configuration": "{\"devices\": [a, b]}"}, and
// every number in them takes a round trip through JSON before the handler reads it.
Variant Params(const VariantArray& devices) {
  return VariantMap{{"Configuration", sdk::json::to_json_string(VariantMap{{"devices", devices}})}};
}
Variant Params(const VariantMap& entry) { return Params(VariantArray{entry}); }

// The engine's fixture (link installed as the process' link, a TCP slave, every
// connection deleted after the test) with the data-pipeline node in place and its two
// handlers filled in, as the link fills them in.
class DataPipelineTest : public engine_test::EngineTest {
 protected:
  // The base fixture goes first because it supplies the link and server that the rest builds on.
  // Both handlers are set before the node is created, so the actions have their functions by the
  // time they can be found. The nodes appear with a delay, hence the wait; if it times out, the
  // fatal failure in SetUp makes gtest skip the test body.
  void SetUp() override {
    EngineTest::SetUp();
    SetActionHandler(ActionHandlerId::ApplyDataPipeline, apply_data_pipeline_source_configuration_action);
    SetActionHandler(ActionHandlerId::RemoveDataPipeline, remove_data_pipeline_action);
    create_apply_configuration_node("/");
    ASSERT_TRUE(h.wait_for([&] { return h.has(kRemove); }, kDeadline));
  }

  // Runs one action and waits for its answer up to kDeadline. The ec argument is the error code
  // handed to the handler along with the request; the default stands for "no error", and
  // IncomingErrorCodeIsAnswered passes a real one.
  sdk::testing::InvokeResult Invoke(const std::string& action, const Variant& params, std::error_code ec = {}) {
    return h.invoke(action, params, sdk::PermissionLevel::Admin, ec, kDeadline);
  }

  // The single failure text of an answer ("<no failure>" otherwise).
  static std::string FailureText(const sdk::testing::InvokeResult& r) {
    // The order of the conditions matters: the first cell is read after the row is known to have
    // exactly one. A successful "@call" has the row {"SUCCESS", "line1/PipelineHealthStatus"} and
    // so yields the placeholder, which makes a failed comparison readable instead of reading a
    // cell that is not there.
    if (!r.answered || r.answer.success || r.row().size() != 1 || !r.row()[0].is_string()) return "<no failure>";
    return r.row()[0].get_string();
  }

  // Looks in the connection registry, whereas h.has looks in the node tree. The tests check both,
  // because a roll-back or removal has to clear both. The registry is checked right after the
  // answer, while the disappearance of nodes is usually waited for.
  bool Registered(const std::string& path) { return GetConnectionMapFromGlobalMap().count(path) != 0; }

  // A missing node gives a text instead of an empty value, so that a comparison fails with "<no
  // node>" in its message and is not mistaken for a node that lacks the attribute.
  Variant Attribute(const std::string& path, const std::string& key) const {
    auto node = h.snapshot(NodePath(path));
    return node ? node->attribute(key) : Variant("<no node>");
  }

  // A connection "/" + name with one device "d", made as the user's actions make them.
  void AddForeignConnection(const std::string& name) {
    // The assertions leave this helper but not the calling test, so a caller that dereferences the
    // connection afterwards has to check it itself. The one device "d" is why later tests expect
    // exactly one child: a count of 2 would mean that the pipeline had added something of its own.
    ASSERT_EQ(AddIp(name), 0);
    ASSERT_EQ(AddDev("/" + name, "d"), 0);
  }
};

TEST_F(DataPipelineTest, TcpDocumentBuildsAPollingLineWithHealthStatus) {
  // The addresses 3 and 8 are the same numbers as the metric offsets below. The values can only
  // arrive if an offset is used as the address on the wire without a shift by one.
  server->SetHoldingRegisters(3, {1234});
  server->SetCoils(8, {1});
  VariantMap entry = TcpEntry("line1", server->port(),
                              {{"m2", Metric("COIL", "BOOLEAN", 8)}, {"m1", Metric("HOLDING", "INT16", 3, 44)}},
                              "localhost");
  // Differs from the 300 that TcpEntry fills in, so the "$timeout" check below shows that the
  // document's own value reached the connection.
  entry["timeout"] = Variant(4464u);
  // Only the first "devices" entry is built.
  const auto r = Invoke(kCall, Params(VariantArray{entry, TcpEntry("line2", server->port(), entry["metrics"].get_map())}));

  ASSERT_TRUE(r.success()) << FailureText(r) << r.answer.text;
  // The second cell is the path of the health-status node without its leading "/".
  EXPECT_EQ(r.row(), (std::vector<Variant>{"SUCCESS", "line1/PipelineHealthStatus"}));
  EXPECT_FALSE(Registered("/line2"));
  EXPECT_FALSE(h.has("/line2"));

  // The host name is stored as its address; the request settings are the pipeline's own.
  const std::vector<std::pair<std::string, Variant>> connection = {
      {"$host", "127.0.0.1"},         {"$port", Variant(static_cast<uint64_t>(server->port()))},
      {"$timeout", Variant(4464u)},   {"$retries", Variant(2u)},
      {"$maxReadBits", Variant(2000u)}, {"$maxReadRegisterCount", Variant(125u)},
      {"$maxWriteRegisterCount", Variant(120u)}, {"$useMultipleWritesOnly", "AS_APPROPRIATE"},
      {"$deviceStatus", true}};
  for (const auto& [key, value] : connection) EXPECT_EQ(Attribute("/line1", key), value) << key;
  // The unit id belongs to the metric, not to the line: m1 asks unit 44 while m2 keeps the default
  // 1, and both share one connection.
  EXPECT_EQ(Attribute("/line1/m1", "$slaveId"), Variant(44u));
  for (const std::string device : {"/line1/m1", "/line1/m2"}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(Attribute(device, "$autoPolling"), Variant(true));
    EXPECT_EQ(Attribute(device, "$useBatchPolling"), Variant(true));
    EXPECT_EQ(Attribute(device, "$pollInterval (ms)"), Variant(50u));
    // A GUID in text form has 32 hexadecimal digits and 4 hyphens, which makes 36 characters. The
    // value itself differs from run to run, so the length is what can be compared.
    EXPECT_EQ(Attribute(device, "$sysId").get_string().size(), 36u);  // a new GUID
    EXPECT_EQ(Attribute(device + "/value", "$sysUnitName").get_string().size(), 36u);
    EXPECT_EQ(Attribute(device + "/value", "$isWritable"), Variant(false));
  }
  EXPECT_EQ(Attribute("/line1/m1/value", "$registerType"), Variant("HOLDING"));
  EXPECT_EQ(Attribute("/line1/m1/value", "$offset"), Variant(3u));

  // Auto-polling: no "Start polling" is needed for values to arrive.
  EXPECT_TRUE(WaitValue("/line1/m1/value", "1234"));
  // The coil holds 1, but the metric's raw type BOOLEAN makes the point show "true".
  EXPECT_TRUE(WaitValue("/line1/m2/value", "true"));
  EXPECT_TRUE(WaitValue("/line1/m1/Device Status", "POLLING"));
  // The "$slaveId" attribute alone would not show that the unit id is used. The server's request
  // log does: at least one request must have been addressed to 44.
  bool slave44 = false;
  for (const auto& req : server->Requests()) slave44 = slave44 || req.slave == 44;
  EXPECT_TRUE(slave44);
  // Once the line is up and polled the health status is healthy.
  EXPECT_TRUE(h.wait_for(
      [&] {
        // The snapshot can be null and the value can still lack "error" while the line comes up,
        // so both are tested before the entry is read. Healthy means that the "v" field of "error"
        // is an empty text.
        auto node = h.snapshot(NodePath("/line1/PipelineHealthStatus"));
        return node && node->value.has("error") && node->value.at("error").at("v") == Variant("");
      },
      kDeadline));
}

TEST_F(DataPipelineTest, RtuDocumentBuildsTheSerialLine) {
  // The slave is started with address 7, and the metric below names the same unit, so its value of
  // 77 can be read over the pseudo-terminal.
  auto rtu = ModbusTestServer::StartRtu(7);
  rtu->SetInputRegisters(5, {77});
  const auto r =
      Invoke(kCall, Params(RtuEntry("serial1", rtu->device_path(), "even", {{"m", Metric("INPUT", "UINT16", 5, 7)}})));

  ASSERT_TRUE(r.success()) << FailureText(r) << r.answer.text;
  EXPECT_EQ(r.row(), (std::vector<Variant>{"SUCCESS", "serial1/PipelineHealthStatus"}));
  EXPECT_EQ(Attribute("/serial1", "$baudRate"), Variant(115200u));
  EXPECT_EQ(Attribute("/serial1", "$parity"), Variant("EVEN"));  // looked up upper-cased
  EXPECT_EQ(Attribute("/serial1", "$transportType"), Variant("RTU"));
  EXPECT_EQ(Attribute("/serial1", "$commPortId"), Variant(rtu->device_path()));
  EXPECT_TRUE(WaitValue("/serial1/m/value", "77"));

  // A parity text of any case is accepted; one that names no parity is kept as unset.
  const std::vector<std::pair<std::string, _MODBUS_SERIAL_PARITY>> parities = {
      {"None", MODBUS_SERIAL_PARITY_NONE}, {"oDd", MODBUS_SERIAL_PARITY_ODD}, {"sometimes", MODBUS_SERIAL_PARITY_UNSET}};
  // Each round uses its own connection name, such as "p_oDd", because the earlier ones still exist
  // and a repeated name would be refused with "Already exists". No value is awaited here: success
  // means that the document was accepted and the line built. This includes "sometimes", which
  // names no parity.
  for (const auto& [text, parity] : parities) {
    SCOPED_TRACE(text);
    const std::string name = "p_" + text;
    ASSERT_TRUE(Invoke(kCall, Params(RtuEntry(name, "/dev/null-port", text, {{"m", Metric("INPUT", "UINT16", 5)}})))
                    .success());
    // The parity is read from the connection object and not from the node attribute, as this is
    // where the text has become an enum value. The pointer is checked first because it is
    // dereferenced next.
    auto c = Conn("/" + name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetSerialConnInfoFromConnection()->parity, parity);
  }
}

// Numbers that their fields hold are taken beyond the bounds the actions offer, and
// work on the line: unit id 255 (a TCP device addressed directly), an interval of 0 ms,
// a serial line at 1000000 baud. A serial slave address above 247 cannot be selected:
// refused, and the line built for it rolled back.
TEST_F(DataPipelineTest, NumbersThatFitAreTakenAndWorkOnTheLine) {
  // 255 is the largest unit id that fits in one byte. The next number, 256, is among the refused
  // documents of the following test.
  server->SetHoldingRegisters(4, {255});
  VariantMap metric = Metric("HOLDING", "UINT16", 4, 255);
  metric["pollingInterval"] = Variant(0u);
  ASSERT_TRUE(Invoke(kCall, Params(TcpEntry("line1", server->port(), {{"m", metric}}))).success());
  EXPECT_TRUE(WaitValue("/line1/m/value", "255"));
  EXPECT_EQ(Attribute("/line1/m", "$pollInterval (ms)"), Variant(0u));
  const std::vector<Request> requests = server->Requests();
  // std::all_of is true for an empty range, so without this check the next expectation would also
  // pass if no request had been recorded.
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(std::all_of(requests.begin(), requests.end(), [](const Request& r) { return r.slave == 255; }));

  auto rtu = ModbusTestServer::StartRtu(7);
  rtu->SetInputRegisters(5, {77});
  VariantMap fast = RtuEntry("serial1", rtu->device_path(), "none", {{"m", Metric("INPUT", "UINT16", 5, 7)}});
  fast["baudRate"] = Variant(1000000u);
  ASSERT_TRUE(Invoke(kCall, Params(fast)).success());
  EXPECT_EQ(Attribute("/serial1", "$baudRate"), Variant(1000000u));
  EXPECT_TRUE(WaitValue("/serial1/m/value", "77"));

  // 250 fits in a byte and therefore passes the analysis of the document; the limit of 247 applies
  // when the device is added to a serial line. The connection exists by then, which is why the
  // answer speaks of removing a partly built pipeline and not of a malformed configuration.
  const auto r = Invoke(kCall, Params(RtuEntry("serial2", rtu->device_path(), "none",
                                               {{"m", Metric("INPUT", "UINT16", 5, 250)}})));
  EXPECT_EQ(FailureText(r),
            "Failure: Can not apply data pipeline configuration. Removing partly instantiated pipeline from /serial2 "
            "(12:Data Pipeline: Can not add metrics m to pipeline device /serial2. Parameter is invalid [slaveId] 250 "
            "is no slave address of a serial line (0 to 247))");
  EXPECT_FALSE(Registered("/serial2"));
  EXPECT_TRUE(h.wait_for([&] { return !h.has("/serial2"); }, kDeadline));
  std::string err;
  // The slave is a local variable and ends with the test body, before the fixture deletes the
  // remaining connections. The line that still polls it is therefore deleted here.
  EXPECT_EQ(DeleteConnectionProc(NodePath("/serial1"), err), 0) << err;  // before its peer goes
}

TEST_F(DataPipelineTest, RefusedDocumentsCreateNothing) {
  const VariantMap good = TcpEntry("line1", server->port(), {{"m", Metric("HOLDING", "INT16", 0)}});
  // One refused document: a label for the trace, the parameters, and the complete answer, which is
  // compared in full.
  struct Case {
    const char* what;
    Variant params;
    std::string expected;
  };
  // Each variant copies the valid entry and changes one key, so the refusal can be traced to that
  // key alone. The name "keep/d" is chosen to match a device that exists during the loop.
  VariantMap slash = good;
  slash["name"] = "keep/d";
  VariantMap empty = good;
  empty["name"] = "";
  VariantMap noHost = good;
  noHost["host"] = "";
  // A metric key is a device name: "a/value" would name the point of the device "a".
  VariantMap slashMetric = good;
  slashMetric["metrics"] = VariantMap{{"a", Metric("HOLDING", "INT16", 0)}, {"a/value", Metric("HOLDING", "INT16", 1)}};
  VariantMap emptyMetric = good;
  emptyMetric["metrics"] = VariantMap{{"", Metric("HOLDING", "INT16", 0)}};
  VariantMap blank = good;
  blank["name"] = "   ";
  VariantMap longName = good;
  // Far beyond the limit of 2048 bytes. The metric key below tests the edge instead: it has
  // exactly 2048 bytes, so it would pass if measured alone, but with "/line1/" in front the node
  // path comes to 2055.
  longName["name"] = std::string(30000, 'n');
  VariantMap longMetric = good;
  longMetric["metrics"] = VariantMap{{std::string(2048, 'm'), Metric("HOLDING", "INT16", 0)}};
  // Numbers that their fields cannot hold would wrap; others cannot work (a timeout of
  // 0, a serial line at 0 baud, 3 stop bits). Each is named with the analysis text.
  const auto with = [&](const char* key, const Variant& value) {
    // Works on a fresh copy for each call, so the changes of one case do not leak into the next.
    VariantMap entry = good;
    entry[key] = value;
    return Params(entry);
  };
  const auto withMetric = [&](const char* key, const Variant& value) {
    VariantMap metric = Metric("HOLDING", "INT16", 0);
    metric[key] = value;
    VariantMap entry = good;
    entry["metrics"] = VariantMap{{"m", metric}};
    return Params(entry);
  };
  // Serial settings need an RTU entry as their base. It has the name "line1" too, so the checks
  // after each case are the same for both transports.
  const auto rtuWith = [&](const char* key, const Variant& value) {
    VariantMap entry = RtuEntry("line1", "/dev/null-port", "none", {{"m", Metric("HOLDING", "INT16", 0)}});
    entry[key] = value;
    return Params(entry);
  };
  // Builds the answer for a number outside its range, with the offending key in brackets. The
  // double space before the bracket and the space after it are part of the compared text.
  const auto bounds = [](const std::string& key) {
    return "Failure: Malformed data pipeline configuration (12:Data Pipeline: Failed to analyze param(s)  [" + key +
           "] )";
  };
  // Several numbers are chosen so that cutting them to the field width would leave a plausible
  // value: 70002 becomes 4466 and 70000 becomes 4464 in 16 bits, while 300 becomes 44 and 264
  // becomes 8 in 8 bits. Such a line would be built with settings that nobody asked for, so the
  // exact refusal is what counts.
  const std::vector<Case> cases = {
      {"no Configuration", VariantMap{},
       "Failure: Malformed data pipeline configuration (12:Data Pipeline: No key 'Configuration' found)"},
      {"name below another connection", Params(slash),
       "Failure: Malformed data pipeline configuration (12:Data Pipeline: Can not use \"/\" character in name - "
       "keep/d)"},
      {"empty name", Params(empty),
       "Failure: Malformed data pipeline configuration (12:Data Pipeline: Connection name is empty)"},
      {"metric key below another device", Params(slashMetric),
       "Failure: Malformed data pipeline configuration (12:Data Pipeline: Can not use \"/\" character in name - "
       "a/value)"},
      {"empty metric key", Params(emptyMetric),
       "Failure: Malformed data pipeline configuration (12:Data Pipeline: Metrics name is empty)"},
      {"blank name", Params(blank),
       "Failure: Malformed data pipeline configuration (12:Data Pipeline: Connection name is empty)"},
      {"long name", Params(longName),
       "Failure: Malformed data pipeline configuration (12:Data Pipeline: Name too long: a node path holds at most "
       "2048 bytes)"},
      {"long metric key", Params(longMetric),
       "Failure: Malformed data pipeline configuration (12:Data Pipeline: Name too long: a node path holds at most "
       "2048 bytes)"},
      {"port 70002", with("port", Variant(70002u)), bounds("port")},
      {"timeout 0", with("timeout", Variant(0u)), bounds("timeout")},
      {"timeout 70000", with("timeout", Variant(70000u)), bounds("timeout")},
      {"slaveId 300", withMetric("slaveId", Variant(300u)), bounds("slaveId")},
      {"slaveId 256", withMetric("slaveId", Variant(256u)), bounds("slaveId")},
      {"pollingInterval 2^32", withMetric("pollingInterval", Variant(4294967296u)), bounds("pollingInterval")},
      {"offset 65536", withMetric("offset", Variant(65536u)), bounds("offset")},
      {"baudRate 0", rtuWith("baudRate", Variant(0u)), bounds("baudRate")},
      {"baudRate 2^31", rtuWith("baudRate", Variant(2147483648u)), bounds("baudRate")},
      {"dataBits 264", rtuWith("dataBits", Variant(264u)), bounds("dataBits")},
      {"stopBits 3", rtuWith("stopBits", Variant(3u)), bounds("stopBits")},
      {"stopBits 0", rtuWith("stopBits", Variant(0u)), bounds("stopBits")},
      // Fails before the connection exists: nothing to remove, the answer still says so.
      {"unresolvable host", Params(noHost),
       "Failure: Can not apply data pipeline configuration. Removing partly instantiated pipeline from /line1 "
       "(6:Util: Can not resolve host name: host name is empty)"},
  };
  // Has to exist before the loop: the case "keep/d" is about a name that would otherwise land on
  // this connection's device.
  AddForeignConnection("keep");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = Invoke(kCall, c.params);
    EXPECT_EQ(FailureText(r), c.expected);
    // The log line carries the whole answer after its prefix, so the same expected text serves for
    // both.
    EXPECT_TRUE(h.has_log_line_containing("(12): Data Pipeline - " + c.expected));
    EXPECT_FALSE(Registered("/line1"));
    EXPECT_FALSE(h.has("/line1"));
  }
  ASSERT_NE(Conn("/keep"), nullptr);
  // Still the one device "d", so no refused document left anything below this connection.
  EXPECT_EQ(Conn("/keep")->GetChildrenMapFromConnection().size(), 1u);
  EXPECT_TRUE(h.has("/keep/d"));
}

TEST_F(DataPipelineTest, FailureAfterCreationRollsTheConnectionBack) {
  // A case here passes the analysis and fails while the line is being built. The metrics decide
  // where it fails, or else the named node whose creation is made to fail.
  struct Case {
    const char* what;
    VariantMap metrics;
    std::string fault;  // a node whose creation fails, or ""
    std::string tail;   // the end of the answer after the roll-back text
  };
  const std::vector<Case> cases = {
      // "b" comes after "a": the first metric's device and point and the second's device
      // exist when the type is refused.
      {"unknown register type",
       {{"b", Metric("holding", "INT16", 1)}, {"a", Metric("HOLDING", "INT16", 0)}},
       "",
       "(12:Data Pipeline: In metrics /line1/b unknown modbus function code type 'holding' specified)"},
      {"unknown data type",
       {{"a", Metric("HOLDING", "INT17", 0)}},
       "",
       "(12:Data Pipeline: In metrics /line1/a unknown modbus data type 'INT17' specified)"},
      {"point node not created",
       {{"a", Metric("HOLDING", "INT16", 0)}},
       "/line1/a/value",
       "(12:Data Pipeline: Can not create metrics device point 'value' to pipeline device /line1/a. "},
      // Metric keys that land on the connection's own nodes would take them over.
      {"metric on the health-status node",
       {{"PipelineHealthStatus", Metric("HOLDING", "INT16", 0)}},
       "",
       "(12:Data Pipeline: Can not add metrics PipelineHealthStatus to pipeline device /line1. Failed to insert "
       "device : /line1/PipelineHealthStatus Already exists )"},
      {"metric on the status node",
       {{"Connection Status", Metric("HOLDING", "INT16", 0)}},
       "",
       "(12:Data Pipeline: Can not add metrics Connection Status to pipeline device /line1. Failed to insert "
       "device : /line1/Connection Status Already exists )"},
      {"metric on an action node",
       {{"adddevice", Metric("HOLDING", "INT16", 0)}},
       "",
       "(12:Data Pipeline: Can not add metrics adddevice to pipeline device /line1. Failed to insert "
       "device : /line1/adddevice Already exists )"},
      // The connection's children step fails: its node goes with the registry entry.
      {"connection children not created",
       {{"a", Metric("HOLDING", "INT16", 0)}},
       "/line1/Connection Status",
       "(12:Data Pipeline: Can not establish a TCP connection to 127.0.0.1:" + std::to_string(server->port()) +
           ". Failed to create the node(s) /line1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fault is set just before the call and cleared right after it, so one that was not used
    // up cannot hit the next case or the final successful call.
    if (!c.fault.empty()) h.fail_next(sdk::RequestKind::BuildNodes, c.fault);
    const auto r = Invoke(kCall, Params(TcpEntry("line1", server->port(), c.metrics)));
    h.clear_faults();
    const std::string prefix =
        "Failure: Can not apply data pipeline configuration. Removing partly instantiated pipeline from /line1 ";
    const std::string text = FailureText(r);
    // Compares only as much text as the case gives. For the point that is not created, the answer
    // goes on after "/line1/a. " with details that are left open here. An answer that is too short
    // simply compares unequal, since substr from position 0 does not throw.
    EXPECT_EQ(text.substr(0, prefix.size() + c.tail.size()), prefix + c.tail);
    EXPECT_FALSE(Registered("/line1"));
    // The wait also serves the next round: every case builds "/line1" again, and a node left from
    // this one would turn its failure into "Already exists".
    EXPECT_TRUE(h.wait_for([&] { return !h.has("/line1"); }, kDeadline));
  }
  // Nothing is left to block the name.
  ASSERT_TRUE(Invoke(kCall, Params(TcpEntry("line1", server->port(), {{"a", Metric("HOLDING", "INT16", 0)}})))
                  .success());
}

TEST_F(DataPipelineTest, ExistingConnectionOfTheSameNameIsNeverTouched) {
  AddForeignConnection("keep");
  // Keeps the connection object itself, so the later comparison tells an untouched connection from
  // one that was deleted and made again under the same name.
  auto before = Conn("/keep");
  const auto r = Invoke(kCall, Params(TcpEntry("keep", server->port(), {{"m", Metric("HOLDING", "INT16", 0)}})));

  EXPECT_EQ(FailureText(r),
            "Failure: Can not apply data pipeline configuration. Removing partly instantiated pipeline from /keep "
            "(12:Data Pipeline: Can not establish a TCP connection to 127.0.0.1:" +
                std::to_string(server->port()) + ". Failed to insert connection : /keep Already exists )");
  EXPECT_EQ(Conn("/keep"), before);
  EXPECT_EQ(before->GetChildrenMapFromConnection().size(), 1u);
  EXPECT_TRUE(h.has("/keep/d"));
  EXPECT_FALSE(h.has("/keep/m"));

  // The entry node's own name is refused alike: a roll-back (here for the refused type)
  // would otherwise remove the data-pipeline entry node itself.
  const auto entry =
      Invoke(kCall, Params(TcpEntry("apply_configuration", server->port(), {{"m", Metric("holding", "INT16", 0)}})));
  EXPECT_EQ(FailureText(entry),
            "Failure: Can not apply data pipeline configuration. Removing partly instantiated pipeline from "
            "/apply_configuration (12:Data Pipeline: Can not establish a TCP connection to 127.0.0.1:" +
                std::to_string(server->port()) +
                ". Failed to insert connection : /apply_configuration Already exists )");
  // The name was refused although no connection holds it: a node that already exists in the tree
  // is enough. The registry must not have gained an entry for it either.
  EXPECT_FALSE(Registered("/apply_configuration"));
  EXPECT_TRUE(h.has(kCall));
  EXPECT_TRUE(h.has(kRemove));
}

// The call is held once its first point's node is made: its connection is deleted and
// another client makes one of the same name. What the call adds later and what its
// roll-back deletes are its own only: the other client's connection stays whole.
TEST_F(DataPipelineTest, ARollBackAfterTheConnectionWasReplacedLeavesTheOtherOneWhole) {
  struct Case {
    const char* what;
    VariantMap metrics;
    bool pointFails;    // the held point's node creation fails
    std::string cause;  // the failure the answer ends with
  };
  const std::vector<Case> cases = {
      {"a later metric's device",
       {{"a", Metric("HOLDING", "INT16", 0)}, {"b", Metric("HOLDING", "INT16", 1)}},
       false,
       "(12:Data Pipeline: Can not add metrics b to pipeline device /line1. Failed to insert device : /line1/b Does "
       "Not exist )"},
      {"the held point",
       {{"a", Metric("HOLDING", "INT16", 0)}},
       true,
       "(12:Data Pipeline: Can not create metrics device point 'value' to pipeline device /line1/a. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the inner block because the callback fills it in while the call is held,
    // and the checks read it after the hold has ended.
    ConnectionPtr other;
    sdk::testing::InvokeResult r;
    {
      // The callback runs in the middle of the pipeline's call, when the node of "/line1/a/value"
      // is being made. It swaps the connection under the same path, so the rest of the call meets
      // a "/line1" that it did not create.
      engine_test::HeldAdd hold("/line1/a/value", [&] {
        std::string err;
        EXPECT_EQ(DeleteConnectionProc(NodePath("/line1"), err), 0) << err;
        AddForeignConnection("line1");
        other = Conn("/line1");
      });
      if (c.pointFails) h.fail_next(sdk::RequestKind::BuildNodes, "/line1/a/value");
      r = Invoke(kCall, Params(TcpEntry("line1", server->port(), c.metrics)));
      h.clear_faults();
      // Without this check the case could pass without the swap having taken place during the
      // call.
      ASSERT_TRUE(hold.held());
    }
    // The roll-back reports "/line1 Does Not exist" although a node of that path is there. What it
    // looks for is the connection this call made, and that one is gone; the path alone does not
    // entitle it to delete the other client's.
    const std::string expected =
        "Failure: Can not apply data pipeline configuration. Removing partly instantiated pipeline from /line1. Error "
        "on removing pipelien: Failed to delete : /line1 Does Not exist  " +
        c.cause;
    EXPECT_EQ(FailureText(r).substr(0, expected.size()), expected);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Conn("/line1"), other);
    EXPECT_EQ(other->GetChildrenMapFromConnection().size(), 1u);
    // Lets outstanding node requests finish first. Otherwise the checks that "a" and "b" are
    // absent could pass merely because their creation was still pending.
    h.wait_idle();
    EXPECT_TRUE(h.has("/line1/d"));
    EXPECT_FALSE(h.has("/line1/a"));
    EXPECT_FALSE(h.has("/line1/b"));
    EXPECT_TRUE(WaitConn("/line1", MODBUS_CONN_CONNECTED));
    std::string err;
    // The cases share the name "/line1", so the replacement has to leave the registry and the tree
    // before the next round.
    ASSERT_EQ(DeleteConnectionProc(NodePath("/line1"), err), 0) << err;
    ASSERT_TRUE(h.wait_for([&] { return !h.has("/line1"); }, kDeadline));
  }
}

TEST_F(DataPipelineTest, ConcurrentCallsForOneNameBuildItOnce) {
  const Variant params = Params(TcpEntry("line1", server->port(), {{"m", Metric("HOLDING", "INT16", 0)}}));
  // Sized before the threads start, so the vector does not reallocate and the references they hold
  // stay valid. Each thread writes its own element, and the results are read after both have been
  // joined, so no lock is needed.
  std::vector<sdk::testing::InvokeResult> results(2);
  std::vector<std::thread> callers;
  for (auto& result : results) callers.emplace_back([&] { result = Invoke(kCall, params); });
  for (auto& t : callers) t.join();

  int successes = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result.answered);
    if (result.success()) {
      ++successes;
    } else {
      // Which caller wins is left open. The loser must fail because of the taken name, and its
      // roll-back must not remove the winner's line, as the checks after the loop confirm.
      EXPECT_NE(FailureText(result).find("Already exists"), std::string::npos) << FailureText(result);
    }
  }
  EXPECT_EQ(successes, 1);
  ASSERT_NE(Conn("/line1"), nullptr);
  EXPECT_EQ(Conn("/line1")->GetChildrenMapFromConnection().size(), 1u);
  EXPECT_TRUE(h.has("/line1/m/value"));
}

TEST_F(DataPipelineTest, IncomingErrorCodeIsAnswered) {
  const std::error_code ec = sdk::make_oru_error(sdk::errc::injected_fault);
  // The answers end with the code in the form "(value:message)". It is built from the error
  // object, so the test does not depend on the particular number or wording.
  const std::string code = "(" + std::to_string(ec.value()) + ":" + ec.message() + ")";
  const Variant params = Params(TcpEntry("keep", server->port(), {{"m", Metric("HOLDING", "INT16", 0)}}));
  AddForeignConnection("keep");

  // "@call" does not read its parameters then, "@remove" reads them but removes nothing.
  EXPECT_EQ(FailureText(Invoke(kCall, VariantMap{}, ec)), "Failure: Can not add data pipeline " + code);
  // The parameters name an existing connection, so a removal in spite of the error would show in
  // the registry check that follows. The text of this answer has no "Failure: " in front, unlike
  // that of "@call".
  EXPECT_EQ(FailureText(Invoke(kRemove, params, ec)), "Can not add data pipeline " + code);
  EXPECT_TRUE(Registered("/keep"));
  // The same error code is passed, yet the answer is about the document: "devices" is an object
  // instead of an array. This shows that the parameters are read before the incoming error is
  // answered.
  EXPECT_EQ(FailureText(Invoke(kRemove, VariantMap{{"Configuration", "{\"devices\": {}}"}}, ec)),
            "Failure: Malformed data pipeline configuration (9013:Variant type error: not an array)");
}

TEST_F(DataPipelineTest, RemoveDeletesTheFirstEntrysConnection) {
  const VariantMap metrics = {{"m", Metric("HOLDING", "INT16", 0)}};
  ASSERT_TRUE(Invoke(kCall, Params(TcpEntry("line1", server->port(), metrics))).success());
  AddForeignConnection("keep");

  // Both entries name existing connections, so the survival of "keep" shows that the second entry
  // is ignored and not merely that it had nothing to delete.
  const auto r = Invoke(kRemove, Params(VariantArray{TcpEntry("line1", server->port(), metrics),
                                                     TcpEntry("keep", server->port(), metrics)}));
  ASSERT_TRUE(r.answered);
  EXPECT_TRUE(r.answer.success) << r.answer.text;
  // Success is answered with true and an empty text, not with the "SUCCESS" row of "@call".
  EXPECT_EQ(r.row(), (std::vector<Variant>{true, ""}));
  EXPECT_FALSE(Registered("/line1"));
  EXPECT_TRUE(h.wait_for([&] { return !h.has("/line1"); }, kDeadline));
  EXPECT_TRUE(Registered("/keep"));
  EXPECT_TRUE(h.has("/keep/d"));
  EXPECT_TRUE(h.has_log_line_containing("(12): Data Pipeline - Remove data pipeline device /line1"));

  // Documents that name nothing remove nothing and get a failure answer.
  const std::string malformed = "Failure: Malformed data pipeline configuration (";
  // Each document breaks at a different depth: no key, a value that is no string, an empty array,
  // an entry without a name, and text that is not JSON. For the last one only the start of the
  // detail is given, which is why the loop compares prefixes.
  const std::vector<std::pair<Variant, std::string>> unreadable = {
      {VariantMap{}, "9013:Variant type error: key 'Configuration' not found)"},
      {VariantMap{{"Configuration", Variant(5u)}}, "9013:Variant type error: not a string)"},
      {VariantMap{{"Configuration", "{\"devices\": []}"}},
       "12:Data Pipeline: No data pipeline entry in 'devices' to remove)"},
      {VariantMap{{"Configuration", "{\"devices\": [{\"host\": \"keep\"}]}"}},
       "9013:Variant type error: key 'name' not found)"},
      {VariantMap{{"Configuration", "not json"}}, "12:Data Pipeline: "},
  };
  for (const auto& [params, detail] : unreadable) {
    SCOPED_TRACE(params.to_string());
    const std::string text = FailureText(Invoke(kRemove, params));
    EXPECT_EQ(text.substr(0, malformed.size() + detail.size()), malformed + detail);
  }
  EXPECT_TRUE(Registered("/keep"));
}

// "@remove" deletes the connection its document names, whatever made it; a name that
// is empty, holds "/" or names another node than a connection is refused.
TEST_F(DataPipelineTest, RemoveDeletesAnyConnectionAndRefusesOtherNodes) {
  const VariantMap metrics = {{"m", Metric("HOLDING", "INT16", 0)}};
  ASSERT_TRUE(Invoke(kCall, Params(TcpEntry("line1", server->port(), metrics))).success());
  AddForeignConnection("keep");
  const std::string noName = "Failure: Can not remove data pipeline: the name '";
  // The first four names are refused for their form and are quoted as given, blanks included. The
  // last two are well formed and belong to real nodes, so they get a different answer, which shows
  // the path with its leading "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"keep/d", noName + "keep/d' is no connection name"},
      {"line1/m", noName + "line1/m' is no connection name"},
      {"", noName + "' is no connection name"},
      {"  ", noName + "  ' is no connection name"},
      {"apply_configuration", "Failure: Can not remove data pipeline /apply_configuration: it is no connection"},
      {"addipconnection", "Failure: Can not remove data pipeline /addipconnection: it is no connection"},
  };
  // Gives the last case an existing node to aim at; otherwise the refusal could be put down to the
  // node being absent.
  CreateAddIPConnectionNode(NodePath("/"));  // a root node that is not a connection
  ASSERT_TRUE(h.wait_for([&] { return h.has("/addipconnection"); }, kDeadline));
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FailureText(Invoke(kRemove, Params(TcpEntry(name, server->port(), metrics)))), expected);
  }
  EXPECT_TRUE(Registered("/keep"));
  EXPECT_TRUE(h.has("/keep/d"));
  EXPECT_TRUE(h.has("/line1/m/value"));
  EXPECT_TRUE(h.has(kRemove));
  EXPECT_TRUE(h.has("/addipconnection"));

  // The same two connections survived the refusals above. "keep" was made through the user's
  // actions and "line1" by "@call", and both go the same way once they are named correctly.
  for (const std::string name : {"keep", "line1"}) {
    SCOPED_TRACE(name);
    const auto r = Invoke(kRemove, Params(TcpEntry(name, server->port(), metrics)));
    EXPECT_EQ(r.row(), (std::vector<Variant>{true, ""}));
    EXPECT_FALSE(Registered("/" + name));
    EXPECT_TRUE(h.wait_for([&] { return !h.has("/" + name); }, kDeadline));
  }
}

}  // namespace
