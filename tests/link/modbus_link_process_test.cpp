// The link's process end to end: modbus-link runs as a real process in a fresh folder.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/link/action_bodies.h"
#include "tests/sdk/shell/test_link_process.h"
#include "tests/support/modbus_test_server.h"

namespace {

using namespace link_test;
using namespace shell_test;
using zelko::oru_sdk::VariantBase;

const std::string kErrorLine = "Error: link instance creation failed - ";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(ModbusLinkProcessTest, VersionAndRefusedStart) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errorReason;  // "" for no standard error at all
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "modbus 2.0.14\n", ""},
      {{"--bogus"}, 1, "", "unknown option '--bogus' (see --help)"},
      {{"--access-port"}, 1, "", "option '--access-port' needs a value"},
      {{"--config", "missing.json"}, 1, "", "missing.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempFolder dir;
    LinkRun run(dir.path(), c.args);
    ASSERT_TRUE(run.wait_exit());
    EXPECT_TRUE(run.exited_normally());
    EXPECT_EQ(run.exit_status(), c.status);
    EXPECT_EQ(run.out(), c.out);
    if (c.errorReason.empty()) {
      EXPECT_EQ(run.err(), "");
    } else {
      const std::vector<std::string> lines = Lines(run.err());
      ASSERT_EQ(lines.size(), 1u) << run.err();
      EXPECT_EQ(lines[0].rfind(kErrorLine, 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(c.errorReason), std::string::npos) << lines[0];
    }
    // A refused start makes no data folder and so no store.
    EXPECT_FALSE(std::filesystem::exists(dir.file("link_data")));
  }
}

class ModbusLinkRunTest : public ::testing::Test {
 protected:
  // Starts the link in `dir` on a port the system picks and waits until it serves; `port`
  // is then its port. `extraConfig` adds settings to the configuration file, which gets
  // the mode `mode`.
  std::unique_ptr<LinkRun> Start(const std::string& name, const std::string& extraConfig = "",
                                 mode_t mode = 0600) {
    const std::string config = dir.file("link_config.json");
    write_text(config, R"({"tokens": {"test-admin-token": "admin"}, "access_port": 0, "log_file": "link.log")" +
                           extraConfig + "}");
    ::chmod(config.c_str(), mode);
    return start_link(dir.path(), {}, name, "link.log", port);
  }

  // The children of the node at `path` once all of `names` are among them.
  bool WaitForChildren(const std::string& path, const std::vector<std::string>& names) {
    Access access(port, "test-admin-token");
    std::vector<std::string> children;
    const bool found = poll_until([&] {
      const Reply r = access.get("/api/node" + path);
      if (r.status != 200) return false;
      const VariantBase node = r.json();
      children.clear();
      for (const VariantBase& c : node.at("children").get_array()) children.push_back(c.get_string());
      return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return std::find(children.begin(), children.end(), name) != children.end();
      });
    });
    EXPECT_TRUE(found) << path << ": " << ::testing::PrintToString(children);
    return found;
  }

  void Stop(LinkRun& run) {
    run.send(SIGTERM);
    ASSERT_TRUE(run.wait_exit());
    EXPECT_TRUE(run.exited_normally());
    EXPECT_EQ(run.exit_status(), 0);
    EXPECT_EQ(run.err().find(kErrorLine), std::string::npos);
  }

  std::string Log() const { return read_text(dir.file("link.log")); }

  // A device `name` below the connection at `connection` with one read-only holding
  // register point "p" at offset 0, of `dataType`.
  void AddDeviceWithPoint(const std::string& connection, const std::string& name, int slaveId, int intervalMs,
                          const std::string& dataType) {
    EXPECT_EQ(Invoke(connection + "/adddevice", DeviceBody(name, slaveId, intervalMs)),
              VariantBase(zelko::oru_sdk::VariantArray{true, ""}));
    EXPECT_EQ(Invoke(connection + "/" + name + "/addpoint", HoldingPointBody("p", 0, 1, dataType, false)),
              VariantBase(zelko::oru_sdk::VariantArray{true, ""}));
  }

  // The row of an invocation that was answered.
  VariantBase Invoke(const std::string& path, const std::string& body) {
    const Reply r = Access(port, "test-admin-token").post("/api/invoke" + path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? r.json().at("row") : VariantBase();
  }

  // Waits until the node at `path` has the value `value`.
  bool WaitForValue(const std::string& path, const VariantBase& value) {
    Access access(port, "test-admin-token");
    VariantBase last;
    const bool found = poll_until([&] {
      const Reply r = access.get("/api/node" + path);
      if (r.status != 200) return false;
      last = r.json().at("value");
      return last == value;
    });
    EXPECT_TRUE(found) << path << " is " << zelko::oru_sdk::json::to_json_string(last);
    return found;
  }

  TempFolder dir;
  int port = 0;  // of the link started last
};

const VariantBase kSuccessRow = VariantBase(zelko::oru_sdk::VariantArray{true, ""});

// Started with a configuration file, the link offers the root actions once it is
// initialized; a connection added then comes back after a restart with its actions
// and reconnects.
TEST_F(ModbusLinkRunTest, RootActionsAndAConnectionKeptAcrossARestart) {
  auto slave = modbus_test::ModbusTestServer::StartTcp();
  auto run = Start("first");
  ASSERT_TRUE(WaitForChildren("/", {"addipconnection", "addserialconnection", "importconnection",
                                    "scanforserialports", "apply_configuration"}));
  Access access(port, "test-admin-token");
  const Reply hidden = access.get("/api/node/apply_configuration");
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(hidden.json().at("hidden"), VariantBase(true));

  const Reply added = access.post("/api/invoke/addipconnection", IpConnectionBody("plc", slave->port(), 500, 1));
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_EQ(added.json().at("success"), VariantBase(true)) << added.body;
  ASSERT_TRUE(poll_until([&] { return slave->AcceptedCount() >= 1; }));
  ASSERT_TRUE(poll_until([&] {
    const Reply r = access.get("/api/node/plc/Connection%20Status");
    return r.status == 200 && r.json().at("value") == VariantBase("CONNECTED");
  }));
  Stop(*run);
  EXPECT_TRUE(std::filesystem::exists(dir.file("link_data/link_store.json")));

  run = Start("second");
  EXPECT_TRUE(WaitForChildren("/plc", {"adddevice", "importdevice", "export", "delete", "restart", "stop"}));
  EXPECT_TRUE(poll_until([&] { return slave->AcceptedCount() >= 2; })) << slave->AcceptedCount();
  Stop(*run);
}

// Through the link's process: answers that do not answer the request (another unit id, a
// write's echo naming another register) publish nothing and fail the write; a line whose
// peer floods it is deleted at once.
TEST_F(ModbusLinkRunTest, WrongAnswersFailAndAFloodedLineIsDeletedAtOnce) {
  auto slave = modbus_test::ModbusTestServer::StartTcp();
  slave->SetHoldingRegisters(0, {5});
  auto run = Start("peer");
  ASSERT_TRUE(WaitForChildren("/", {"addipconnection"}));
  EXPECT_EQ(Invoke("/addipconnection", IpConnectionBody("plc", slave->port(), 200, 1)), kSuccessRow);
  ASSERT_TRUE(WaitForValue("/plc/Connection%20Status", "CONNECTED"));
  EXPECT_EQ(Invoke("/plc/adddevice", DeviceBody("meter", 1, 50, false)), kSuccessRow);
  EXPECT_EQ(Invoke("/plc/meter/addpoint", HoldingPointBody("level", 0, 1, "UINT16", true)), kSuccessRow);
  // A start before the device is READY would only make it READY.
  ASSERT_TRUE(WaitForValue("/plc/meter/Device%20Status", "READY"));
  EXPECT_EQ(Invoke("/plc/meter/start", ""), kSuccessRow);
  ASSERT_TRUE(WaitForValue("/plc/meter/level", 5u));

  // Another slave's register holds 1005 (the fault first: no right answer carries it).
  slave->AnswerFromSlave(2);
  slave->SetHoldingRegisters(0, {1005});
  ASSERT_TRUE(slave->WaitForHandled(slave->HandledCount() + 10));
  Access access(port, "test-admin-token");
  EXPECT_EQ(access.get("/api/node/plc/meter/level").json().at("value"), VariantBase(5u));
  const VariantBase failed(zelko::oru_sdk::VariantArray{false, "Failed to write "});
  EXPECT_EQ(Invoke("/plc/meter/level/setvalue", R"({"value": 7})"), failed);
  slave->ClearFaults();
  slave->WrongEcho(modbus_test::ModbusTestServer::Echo::OtherAddress);
  EXPECT_EQ(Invoke("/plc/meter/level/setvalue", R"({"value": 7})"), failed);
  slave->ClearFaults();
  EXPECT_TRUE(WaitForValue("/plc/meter/level", 7u));

  const size_t accepted = slave->AcceptedCount();
  slave->Flood();
  ASSERT_TRUE(poll_until([&] { return slave->AcceptedCount() > accepted; }));  // lost and reconnected
  EXPECT_EQ(Invoke("/plc/delete", "{}"), kSuccessRow);
  EXPECT_EQ(access.get("/api/node/plc").status, 404);
  Stop(*run);
}

// Clients without a token cannot keep the interface from a real request: idle and slow
// connections beyond one client's share take the place of its oldest ones, which are
// answered 503, and the rest are closed once their head is overdue, and a huge body without a token is answered with 401 from
// its headers and not read.
TEST_F(ModbusLinkRunTest, HostileClientsDoNotHoldOffARealRequest) {
  auto run = Start("hostile");
  // A request line sent a byte at a time, for ever: its head is overdue after a while,
  // however steadily the bytes come.
  std::atomic<bool> slowClosed{false};
  std::thread slow([&] {
    RawConnection c(port, "127.0.0.4");
    slowClosed = poll_until([&] { return !c.send("G"); });
  });
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawConnection>(port, "127.0.0.2"));
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawConnection>(port, "127.0.0.1"));
  for (auto& c : idle) {
    ASSERT_TRUE(c->connected());
    c->send("GET /api/node/ HT");
  }

  RawConnection big(port, "127.0.0.3");
  ASSERT_TRUE(big.connected());
  ASSERT_TRUE(big.send("POST /api/invoke/addipconnection HTTP/1.1\r\nHost: link\r\n"
                       "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n"));
  const std::string chunk(64 * 1024, ' ');
  std::size_t sent = 0;
  while (sent < (std::size_t{256} << 20) && big.send(chunk)) sent += chunk.size();
  bool closed = false;
  const std::string refused = big.read_to_close(closed);
  EXPECT_EQ(status_of(refused), 401) << refused;
  EXPECT_TRUE(closed);
  // The link closed the connection instead of reading on: far less than the body went out.
  EXPECT_LT(sent, std::size_t{64} << 20);

  // Meanwhile a real request is answered.
  Access access(port, "test-admin-token");
  const Reply real = access.get("/api/node/");
  EXPECT_EQ(real.status, 200) << real.body;
  EXPECT_EQ(access.get("/api/node/addipconnection").status, 200);

  // The connections beyond 127.0.0.2's share took the place of its oldest ones, which
  // were answered 503; all the idle ones end, although none of them closes its side.
  int busy = 0;
  for (auto& c : idle) {
    const std::string answer = c->read_to_close(closed);
    EXPECT_TRUE(closed);
    if (status_of(answer) == 503) ++busy;
  }
  EXPECT_GT(busy, 0);
  slow.join();
  EXPECT_TRUE(slowClosed);
  EXPECT_EQ(access.get("/api/node/").status, 200);
  Stop(*run);
}

// A refused request is answered from its headers, without its body, and ends its
// connection; one that passes the checks is read and answered as usual.
TEST_F(ModbusLinkRunTest, RequestsAreCheckedFromTheirHeaders) {
  auto run = Start("headers");
  const std::string invoke = "POST /api/invoke/addipconnection HTTP/1.1\r\nHost: link\r\n";
  const std::string token = "Authorization: Bearer test-admin-token\r\n";
  std::string manyHeaders;
  for (int i = 0; i < 70; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'x') + "\r\n";
  struct Case {
    std::string what, request;
    int status;
  };
  const Case cases[] = {
      {"no token, body announced", invoke + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n", 401},
      {"wrong token", invoke + "Authorization: Bearer guess\r\nContent-Length: 2\r\n\r\n{}", 401},
      {"body over the limit", invoke + token + "Content-Length: 67108865\r\n\r\n", 413},
      {"chunked body", invoke + token + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411},
      {"length not a number", invoke + token + "Content-Length: 2x\r\n\r\n{}", 400},
      {"head over 64 KiB", "GET /api/node/ HTTP/1.1\r\n" + token + manyHeaders + "\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection raw(port);
    ASSERT_TRUE(raw.connected());
    raw.send(c.request);
    bool closed = false;
    const std::string answer = raw.read_to_close(closed);
    EXPECT_EQ(status_of(answer), c.status) << answer;
    EXPECT_TRUE(closed);
    EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << answer;
  }

  // With a token, "Expect: 100-continue" gets the go-ahead, and then the answer.
  RawConnection raw(port);
  raw.send(invoke + token + "Expect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string answer;
  ASSERT_TRUE(poll_until([&] {
    answer += raw.read_to_close(closed, std::chrono::milliseconds(50));
    return answer.find("\r\n\r\n") != std::string::npos || closed;
  }));
  EXPECT_EQ(status_of(answer), 100) << answer;
  raw.send("{}");
  answer = raw.read_to_close(closed);
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("Failed to analyze param(s)  [name] "), std::string::npos) << answer;
  // A POST without a body is an invocation without parameters.
  RawConnection bare(port);
  bare.send("POST /api/invoke/addipconnection HTTP/1.1\r\nHost: link\r\n" + token + "Connection: close\r\n\r\n");
  answer = bare.read_to_close(closed);
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("Failed to analyze param(s)  [name] "), std::string::npos) << answer;
  Stop(*run);

  // The limit is a setting: a body of exactly the limit is taken, one byte more is not.
  run = Start("limit", R"(, "access_body_limit_mb": 1)");
  const std::string body = "{}" + std::string((1u << 20) - 2, ' ');
  RawConnection atLimit(port);
  ASSERT_TRUE(atLimit.send(invoke + token + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body));
  answer = atLimit.read_to_close(closed);
  EXPECT_EQ(status_of(answer), 200) << answer;
  RawConnection overLimit(port);
  overLimit.send(invoke + token + "Content-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n");
  answer = overLimit.read_to_close(closed);
  EXPECT_EQ(status_of(answer), 413) << answer;
  EXPECT_NE(answer.find("larger than the limit of 1048576 bytes"), std::string::npos) << answer;
  Stop(*run);
}

// An access address beyond loopback and a token file that others can read are each
// named in a warning at start; the token itself never shows.
TEST_F(ModbusLinkRunTest, WarnsOfClearHttpAndOfATokenFileOthersCanRead) {
  struct Case {
    std::string address;
    mode_t mode;
    bool clearHttp, readable;
  };
  const Case cases[] = {
      {"127.0.0.1", 0600, false, false},
      {"0.0.0.0", 0600, true, false},
      {"127.0.0.1", 0640, false, true},
      {"127.0.0.1", 0604, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + std::to_string(c.mode));
    std::filesystem::remove(dir.file("link.log"));
    auto run = Start("warnings", R"(, "access_address": ")" + c.address + "\"", c.mode);
    Stop(*run);
    const std::string log = Log();
    EXPECT_EQ(log.find("test-admin-token"), std::string::npos) << log;
    const auto clearHttp = log.find("WARN Link shell - the access interface on " + c.address + ":" +
                                    std::to_string(port) + " is not on a loopback address: bearer tokens "
                                    "travel in clear HTTP");
    EXPECT_EQ(clearHttp != std::string::npos, c.clearHttp) << log;
    const auto readable = log.find("WARN Link shell - the configuration file 'link_config.json' holds access "
                                   "tokens and can be read by group or others");
    EXPECT_EQ(readable != std::string::npos, c.readable) << log;
  }
}

// The walk-through of the README against a real slave: a connection, a device and two
// points from their actions, polled only after "Start polling", values read with the
// scaling and written back; then the same line from one data-pipeline document, and
// its removal. Invocations carry what was sent: left-out parameters fail.
TEST_F(ModbusLinkRunTest, FromNothingToPolledValuesAsTheReadmeShows) {
  auto slave = modbus_test::ModbusTestServer::StartTcp();
  slave->SetHoldingRegisters(0, {2215, 7});
  slave->SetCoils(0, {1});
  auto run = Start("walk");
  ASSERT_TRUE(WaitForChildren("/", {"addipconnection", "apply_configuration"}));
  const std::string slavePort = std::to_string(slave->port());

  EXPECT_EQ(Invoke("/addipconnection", R"({"name": "plc1", "host": "127.0.0.1", "port": )" + slavePort +
                                           R"(, "transport": "TCP", "Timeout": 500, "retries": 2,)"
                                           R"( "maxReadBits": 2000, "maxReadRegisterCount": 125,)"
                                           R"( "maxWriteRegisterCount": 120, "useMultipleWritesOnly": "AS_APPROPRIATE"})"),
            kSuccessRow);
  ASSERT_TRUE(WaitForValue("/plc1/Connection%20Status", "CONNECTED"));
  EXPECT_EQ(Invoke("/plc1/adddevice", R"j({"name": "meter", "slaveId": 1, "pollingInterval(ms)": 200,)j"
                                      R"( "zeroOnFailedPoll": false, "useBatchPolling": true,)"
                                      R"( "contiguousBatchRequestsOnly": false})"),
            kSuccessRow);
  EXPECT_EQ(Invoke("/plc1/meter/addpoint", R"({"name": "temperature", "type": "HOLDING", "offset": 0,)"
                                           R"( "numberOfRegisters": 1, "dataType": "INT16", "bit": -1,)"
                                           R"( "scaling": 10, "scalingOffset": -40, "isWritable": true})"),
            kSuccessRow);
  EXPECT_EQ(Invoke("/plc1/meter/addpoint", R"({"name": "pump", "type": "COIL", "offset": 0,)"
                                           R"( "numberOfRegisters": 1, "dataType": "BOOLEAN", "bit": -1,)"
                                           R"( "scaling": 1, "scalingOffset": 0, "isWritable": true})"),
            kSuccessRow);
  // Parameters left out are not filled in: the first one missing fails the action.
  EXPECT_EQ(Invoke("/plc1/meter/addpoint", R"({"name": "p"})"),
            VariantBase(zelko::oru_sdk::VariantArray{false, "Failed to analyze param(s)  [type] "}));
  EXPECT_EQ(Invoke("/plc1/meter/temperature/editpoint",
                   R"({"name": "temperature", "type": "HOLDING", "offset": 0, "numberOfRegisters": 1,)"
                   R"( "dataType": "INT16", "bit": -1, "scaling": 100})"),
            VariantBase(zelko::oru_sdk::VariantArray{false, "Failed to analyze param(s)  [scalingOffset] "}));
  Access access(port, "test-admin-token");
  EXPECT_EQ(access.get("/api/node/plc1/meter/temperature").json().at("attributes").at("$scaling"),
            VariantBase(10.0));
  EXPECT_EQ(access.get("/api/node/plc1/meter/p").status, 404);

  // The new device is ready, and polls only after "Start polling".
  ASSERT_TRUE(WaitForValue("/plc1/meter/Device%20Status", "READY"));
  EXPECT_EQ(slave->HandledCount(), 0u);
  EXPECT_EQ(access.get("/api/node/plc1/meter/temperature").json().at("value"), VariantBase());
  EXPECT_EQ(Invoke("/plc1/meter/start", ""), kSuccessRow);
  ASSERT_TRUE(WaitForValue("/plc1/meter/Device%20Status", "POLLING"));
  EXPECT_TRUE(WaitForValue("/plc1/meter/temperature", 181.5));  // 2215 / 10 - 40
  EXPECT_TRUE(WaitForValue("/plc1/meter/pump", true));

  // A write is the inverse: (25 - -40) * 10 = 650.
  EXPECT_EQ(Invoke("/plc1/meter/temperature/setvalue", R"({"value": 25})"), kSuccessRow);
  EXPECT_EQ(slave->HoldingRegisters(0, 1), std::vector<uint16_t>{650});
  EXPECT_EQ(Invoke("/plc1/meter/pump/setvalue", R"({"value": false})"), kSuccessRow);
  EXPECT_EQ(slave->Coils(0, 1), std::vector<uint8_t>{0});
  EXPECT_TRUE(WaitForValue("/plc1/meter/temperature", 25u));

  // The same line from one data-pipeline document: a device per metric, each polling at once.
  const std::string document =
      R"({\"devices\": [{\"transport\": \"TCP\", \"host\": \"127.0.0.1\", \"port\": )" + slavePort +
      R"(, \"name\": \"line1\", \"timeout\": 500, \"metrics\": {)"
      R"(\"flow\": {\"label\": \"Flow\", \"slaveId\": 1, \"pollingInterval\": 200, \"type\": \"HOLDING\",)"
      R"( \"offset\": 0, \"datatype\": \"int\", \"rawType\": \"INT16\"},)"
      R"( \"level\": {\"label\": \"Level\", \"slaveId\": 1, \"pollingInterval\": 200, \"type\": \"HOLDING\",)"
      R"( \"offset\": 1, \"datatype\": \"int\", \"rawType\": \"UINT16\"}}}]})";
  EXPECT_EQ(Invoke("/apply_configuration/@call", R"({"Configuration": ")" + document + "\"}"),
            VariantBase(zelko::oru_sdk::VariantArray{"SUCCESS", "line1/PipelineHealthStatus"}));
  EXPECT_TRUE(WaitForValue("/line1/flow/value", 650u));
  EXPECT_TRUE(WaitForValue("/line1/level/value", 7u));
  EXPECT_EQ(Invoke("/apply_configuration/@remove", R"({"Configuration": "{\"devices\": [{\"name\": \"line1\"}]}"})"),
            kSuccessRow);
  EXPECT_EQ(access.get("/api/node/line1").status, 404);
  EXPECT_EQ(Invoke("/plc1/delete", "{}"), kSuccessRow);
  EXPECT_EQ(access.get("/api/node/plc1").status, 404);
  Stop(*run);
}

// A TCP line stands while its peer is alive: its only slave never answering (a gateway
// whose serial device is away) or answering after the response timeout makes failed
// reads, never a lost line. The line stays CONNECTED on its one connection.
TEST_F(ModbusLinkRunTest, ALineStandsWhileItsPeerIsAliveAndItsSlaveDoesNotAnswer) {
  auto run = Start("alive");
  ASSERT_TRUE(WaitForChildren("/", {"addipconnection"}));
  struct Case {
    const char* name;
    int timeoutMs;
    std::chrono::milliseconds late;  // 0: never answers
    size_t requests;                 // handled before the line is looked at
  };
  for (const Case& c : {Case{"silent", 300, 0ms, 12}, Case{"late", 500, 1500ms, 5}}) {
    SCOPED_TRACE(c.name);
    auto slave = modbus_test::ModbusTestServer::StartTcp();
    const std::string path = std::string("/") + c.name;
    EXPECT_EQ(Invoke("/addipconnection", IpConnectionBody(c.name, slave->port(), c.timeoutMs, 2, "NEVER")),
              kSuccessRow);
    ASSERT_TRUE(WaitForValue(path + "/Connection%20Status", "CONNECTED"));
    AddDeviceWithPoint(path, "d", 9, 200, "INT16");
    ASSERT_TRUE(WaitForValue(path + "/d/Device%20Status", "READY"));
    if (c.late.count() > 0) {
      slave->AnswerLate(c.late);
    } else {
      slave->Silent(true);
    }
    EXPECT_EQ(Invoke(path + "/d/start", ""), kSuccessRow);
    // Every state the line shows while its slave's requests go unanswered.
    Access access(port, "test-admin-token");
    std::vector<std::string> states;
    EXPECT_TRUE(poll_until([&] {
      const Reply r = access.get("/api/node" + path + "/Connection%20Status");
      if (r.status == 200) {
        const std::string state = r.json().at("value").get_string();
        if (states.empty() || states.back() != state) states.push_back(state);
      }
      return slave->HandledCount() >= c.requests;
    }));
    EXPECT_EQ(states, std::vector<std::string>{"CONNECTED"});
    EXPECT_EQ(slave->AcceptedCount(), 1u);
    EXPECT_TRUE(WaitForValue(path + "/d/Device%20Status", "POLLING"));
    slave->ClearFaults();
    slave->SetHoldingRegisters(0, {5});
    EXPECT_TRUE(WaitForValue(path + "/d/p", 5u));
    EXPECT_EQ(slave->AcceptedCount(), 1u);
    EXPECT_EQ(Invoke(path + "/delete", "{}"), kSuccessRow);
  }
  Stop(*run);
}

// Numbers that their fields hold work on the line, beyond the bounds the editors offer:
// unit id 255 (a TCP device addressed directly), 250 (behind a gateway), an interval of
// 10 ms. Numbers that would wrap are refused naming the parameter, also in an imported
// text. "@remove" deletes a connection made by hand.
TEST_F(ModbusLinkRunTest, NumbersThatFitWorkOnTheLineAndOthersAreRefused) {
  auto slave = modbus_test::ModbusTestServer::StartTcp();
  slave->SetHoldingRegisters(0, {255});
  auto run = Start("numbers");
  ASSERT_TRUE(WaitForChildren("/", {"addipconnection", "apply_configuration"}));
  const auto connection = [](int portNumber) { return IpConnectionBody("gw", portNumber, 500, 2, "NEVER"); };
  EXPECT_EQ(Invoke("/addipconnection", connection(slave->port())), kSuccessRow);
  ASSERT_TRUE(WaitForValue("/gw/Connection%20Status", "CONNECTED"));
  for (const int unit : {255, 250}) {
    const std::string device = "/gw/u" + std::to_string(unit);
    AddDeviceWithPoint("/gw", "u" + std::to_string(unit), unit, 10, "UINT16");
    ASSERT_TRUE(WaitForValue(device + "/Device%20Status", "READY"));
    EXPECT_EQ(Invoke(device + "/start", ""), kSuccessRow);
    EXPECT_TRUE(WaitForValue(device + "/p", 255u));
  }
  std::vector<int> units;
  for (const modbus_test::Request& r : slave->Requests()) {
    if (std::find(units.begin(), units.end(), r.slave) == units.end()) units.push_back(r.slave);
  }
  std::sort(units.begin(), units.end());
  EXPECT_EQ(units, (std::vector<int>{250, 255}));

  const std::string portRefused = "Failed to analyze param(s)  [port] ";
  EXPECT_EQ(Invoke("/addipconnection", connection(70002)),
            VariantBase(zelko::oru_sdk::VariantArray{false, portRefused}));
  const VariantBase exported = Invoke("/gw/export", "{}");
  ASSERT_TRUE(exported.is_array());
  VariantBase text = zelko::oru_sdk::json::from_json_string(exported.get_array()[1].get_string());
  text.get_map()["$port"] = VariantBase(70002u);
  VariantBase import = VariantBase(zelko::oru_sdk::VariantMap{{"name", "moved"}});
  import.get_map()["json"] = zelko::oru_sdk::json::to_json_string(text);
  EXPECT_EQ(Invoke("/importconnection", zelko::oru_sdk::json::to_json_string(import)),
            VariantBase(zelko::oru_sdk::VariantArray{
                false, "Failed to import /moved : Failed to restore ipFailed to analyze param(s)  [$port] "}));
  Access access(port, "test-admin-token");
  EXPECT_EQ(access.get("/api/node/moved").status, 404);
  EXPECT_EQ(slave->AcceptedCount(), 1u);

  EXPECT_EQ(Invoke("/apply_configuration/@remove", R"({"Configuration": "{\"devices\": [{\"name\": \"gw\"}]}"})"),
            kSuccessRow);
  EXPECT_EQ(access.get("/api/node/gw").status, 404);
  Stop(*run);
}

}  // namespace
