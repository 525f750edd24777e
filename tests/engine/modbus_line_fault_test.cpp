// Line faults against the real test slave: a slave selection that fails, late RTU
// answers, a line lost while a user stops it, imports racing restarts, peers that accept
// and close at once, dead TCP flows, peers that flood the line, answers that do not
// answer the request and connect attempts that hang.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/modbus_client.h"
#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

class LineFaultTest : public EngineTest {
 protected:
  void TearDown() override {
    EngineTest::TearDown();  // before the serial peers go
    rtu.reset();
  }

  // A serial connection to `rtu` below the root, started (kAddByAction).
  void AddSerial(const std::string& name, uint16_t timeoutMs) {
    const _MODBUS_LINK_SERIAL serial = RtuSerial(rtu->device_path());
    std::string err;
    ASSERT_EQ(
        AddSerialConnectionProc(NodePath("/"), name, serial, ConnCfg(timeoutMs), err, kAddByAction, kNoHealthStatus), 0)
        << err;
    ASSERT_TRUE(WaitConn("/" + name, MODBUS_CONN_CONNECTED));
  }

  // Adds a device with one holding-register point "p" at `offset` and starts polling.
  void AddPolling(const std::string& connection, const std::string& name, const DevOptions& o, uint32_t offset) {
    const std::string dev = connection + "/" + name;
    ASSERT_EQ(AddDev(connection, name, o), 0);
    ASSERT_TRUE(WaitDev(dev, MODBUS_DEV_READY));
    AddPoint(dev, "p", MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_UINT16, offset);
    std::string err;
    ASSERT_EQ(StartDeviceProc(NodePath(dev), kPathIsDevice, err), 0) << err;
    ASSERT_TRUE(WaitDev(dev, MODBUS_DEV_POLLING));
  }

  size_t RequestsAt(int address) const {
    size_t n = 0;
    for (const Request& r : (rtu ? rtu.get() : server.get())->Requests()) n += r.address == address ? 1 : 0;
    return n;
  }

  std::unique_ptr<ModbusTestServer> rtu;
};

// A cycle whose slave cannot be selected reads nothing: its reads would otherwise go to
// the slave that the line served last, and that slave's answer would be published as
// this device's values, with "last successful poll".
TEST_F(LineFaultTest, ACycleWhoseSlaveCannotBeSelectedReadsNothing) {
  rtu = ModbusTestServer::StartRtu(1);
  rtu->SetHoldingRegisters(5, {55});
  rtu->SetHoldingRegisters(7, {77});
  AddSerial("s", 100);
  DevOptions a;
  a.slaveId = 1;
  a.pollInterval = 10;
  AddPolling("/s", "a", a, 5);
  ASSERT_TRUE(WaitValue("/s/a/p", "55"));
  DevOptions b;
  b.slaveId = 2;  // nobody answers on the bus
  b.pollInterval = 10;
  AddPolling("/s", "b", b, 7);

  // An id that a serial line cannot select.
  _MODBUS_LINK_DEV_CONFIG cfg = Dev("/s/b")->GetDevCfgFromDevice();
  cfg.slaveId = 250;
  Dev("/s/b")->SetDeviceCfg2Device(cfg);
  const size_t handled = rtu->HandledCount();
  // Enough turns of both devices for b to have run many cycles with its id refused.
  ASSERT_TRUE(rtu->WaitForHandled(handled + 30, kDeadline));
  rtu->ClearRequests();
  ASSERT_TRUE(rtu->WaitForHandled(rtu->HandledCount() + 20, kDeadline));
  h.wait_idle();
  EXPECT_EQ(RequestsAt(7), 0u);
  EXPECT_NE(Value("/s/b/p"), "77");
  const std::string last = Value("/s/b/last successful poll");
  EXPECT_TRUE(last == "<none>" || last == "null") << last;
  EXPECT_EQ(Value("/s/a/p"), "55");
}

// An RTU answer that comes after the response timeout is dropped: it never becomes the
// answer to the next request of the line (another device's, of the same shape).
TEST_F(LineFaultTest, ALateRtuAnswerIsNeverTakenForTheNextRequest) {
  rtu = ModbusTestServer::StartRtu(1);
  rtu->SetHoldingRegisters(5, {55});
  rtu->SetHoldingRegisters(7, {77});
  AddSerial("s", 250);
  DevOptions o;
  o.pollInterval = 10;
  AddPolling("/s", "p", o, 5);
  AddPolling("/s", "q", o, 7);
  ASSERT_TRUE(WaitValue("/s/p/p", "55"));
  ASSERT_TRUE(WaitValue("/s/q/p", "77"));

  // Each answer comes 50 ms after the response timeout (and well inside the silence the
  // line is then given).
  rtu->AnswerLate(std::chrono::milliseconds(300));
  const size_t handled = rtu->HandledCount();
  bool mixed = false;
  // Watch the values while late answers go by.
  h.wait_for(
      [&] {
        mixed = mixed || Value("/s/q/p") == "55" || Value("/s/p/p") == "77";
        return rtu->HandledCount() >= handled + 8;
      },
      kDeadline);
  EXPECT_GE(rtu->HandledCount(), handled + 8);
  EXPECT_FALSE(mixed);
  rtu->ClearFaults();
  rtu->SetHoldingRegisters(5, {56});
  rtu->SetHoldingRegisters(7, {78});
  EXPECT_TRUE(WaitValue("/s/p/p", "56"));
  EXPECT_TRUE(WaitValue("/s/q/p", "78"));
}

// The line is lost during a read that a user's stop waits for: the stop holds, the poll
// thread does not restart the connection.
TEST_F(LineFaultTest, ALineLostDuringAReadThatAStopWaitsForStaysStopped) {
  AddConnected("c", ConnCfg(5000));
  DevOptions o;
  o.pollInterval = 10;
  AddPolling("/c", "d", o, 1);
  // The next request is answered with a reset, two seconds late.
  server->ClearRequests();
  server->AnswerLate(std::chrono::milliseconds(2000));
  server->DropConnection();
  ASSERT_TRUE(h.wait_for([&] { return !server->Requests().empty(); }, kDeadline));
  const size_t accepted = server->AcceptedCount();
  std::string err;
  h.clear_logs();
  EXPECT_EQ(StopConnectionProc(NodePath("/c"), err), 0) << err;
  server->ClearFaults();
  ASSERT_TRUE(WaitLog("need Reconnect"));
  EXPECT_TRUE(WaitLog("Connection no longer connected, no restart : /c"));
  h.wait_idle();
  EXPECT_EQ(Conn("/c")->GetConnStatusFromConnection(), MODBUS_CONN_DISCONNECTED);
  EXPECT_EQ(Value("/c/Connection Status"), "DISCONNECTED");
  EXPECT_EQ(server->AcceptedCount(), accepted);
}

// A device imported (or cloned) into a line that is restarted meanwhile is started once:
// it becomes READY and never polls without "Start polling".
TEST_F(LineFaultTest, ADeviceImportedWhileItsLineRestartsIsStartedOnce) {
  AddConnected("c", ConnCfg(300));
  DevOptions o;
  o.slaveId = 3;
  o.pollInterval = 5;
  ASSERT_EQ(AddDev("/c", "t", o), 0);
  AddPoint("/c/t", "p", MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, 3);
  ASSERT_TRUE(WaitDev("/c/t", MODBUS_DEV_READY));
  std::string text, err;
  ASSERT_EQ(ExportProc(NodePath("/c/t"), text, MODBUS_ISIT_DEV, err), 0) << err;

  std::atomic<bool> done{false};
  std::thread restarter([&] {
    std::string e;
    while (!done) {
      RestartConnectionProc(NodePath("/c"), e);
      WaitConn("/c", MODBUS_CONN_CONNECTED);
    }
  });
  std::vector<std::string> names;
  for (int round = 0; round < 15; ++round) {
    names.push_back("i" + std::to_string(round));
    std::string e;
    EXPECT_EQ(ImportProc(NodePath("/c"), names.back(), text, kImportDevice, e), 0) << e;
  }
  done = true;
  restarter.join();
  ASSERT_TRUE(WaitConn("/c", MODBUS_CONN_CONNECTED));
  for (const std::string& name : names) EXPECT_TRUE(WaitDev("/c/" + name, MODBUS_DEV_READY)) << name;
  // A poll thread started by a second start would poll slave 3 now.
  ASSERT_TRUE(WaitDev("/c/t", MODBUS_DEV_READY));
  server->ClearRequests();
  ASSERT_EQ(StartDeviceProc(NodePath("/c/t"), kPathIsDevice, err), 0) << err;
  ASSERT_TRUE(h.wait_for([&] { return server->Requests().size() >= 40; }, kDeadline));
  for (const std::string& name : names) {
    EXPECT_EQ(Dev("/c/" + name)->GetDevStatusFromDevice(), MODBUS_DEV_READY) << name;
  }
  EXPECT_EQ(Dev("/c/t")->GetDevStatusFromDevice(), MODBUS_DEV_POLLING);
}

// A peer that accepts the connection and closes it at once is backed off like one that
// refuses: the loss before the first clean cycle counts as a failed attempt, and the
// waits grow.
TEST_F(LineFaultTest, APeerThatClosesAtOnceIsBackedOff) {
  server->CloseOnAccept(true);
  ASSERT_EQ(AddIp("c", kAddByAction, ConnCfg(20)), 0);
  DevOptions o;
  o.pollInterval = 10;
  ASSERT_EQ(AddDev("/c", "d", o, kAddByAction, kWithAutoPolling), 0);
  AddPoint("/c/d", "p", MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, 1);
  const std::string line = "Line to IP device 127.0.0.1:" + std::to_string(server->port()) +
                           " lost before a clean poll. Waiting for ";
  EXPECT_TRUE(WaitLog(line + "20ms"));
  // The eleventh loss in a row waits twice the timeout.
  EXPECT_TRUE(WaitLog(line + "40ms"));
  const size_t accepted = server->AcceptedCount();
  EXPECT_LE(accepted, 40u);  // about one connect per wait, not thousands

  // Once the peer serves again a clean cycle ends the back-off.
  server->CloseOnAccept(false);
  server->SetHoldingRegisters(1, {9});
  EXPECT_TRUE(WaitValue("/c/d/p", "9"));
  EXPECT_TRUE(WaitDev("/c/d", MODBUS_DEV_POLLING));
  EXPECT_TRUE(h.wait_for([&] { return Conn("/c")->GetLineState().connectFailures.load() == 0; }, kDeadline));
}

// Set in the environment of a child that runs one test's body in a user and network
// namespace of its own, where the test may take addresses off its loopback device.
constexpr char kOwnNetworkMark[] = "MODBUS_LINK_TEST_OWN_NETWORK";
// The peer's own address in that namespace.
constexpr char kPeerAddress[] = "10.77.0.1";

// Runs `program` with `args` (found on PATH), its output going to `output`; the exit
// status, or -1 when it did not end within the deadline (it is killed then).
int RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
        const std::string& output = "/dev/null", std::chrono::milliseconds deadline = kDeadline) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText(extraEnv);
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return 127;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The `ip` command of iproute2 in this test's namespace; true when it succeeded.
bool IpCommand(const std::string& command) {
  std::vector<std::string> args{"ip"};
  std::istringstream words(command);
  for (std::string w; words >> w;) args.push_back(w);
  return RunProgram(args) == 0;
}

// TCP states as /proc/net/tcp shows them.
constexpr unsigned kEstablished = 1;
constexpr unsigned kSynSent = 2;

// Sockets of this network namespace in `state` whose peer is `port` (from /proc/net/tcp).
int SocketsTo(int port, unsigned state) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  char remote[65];
  while (std::getline(in, line)) {
    unsigned lineState = 0;
    unsigned remotePort = 0;
    if (std::sscanf(line.c_str(), "%*d: %*64[0-9A-Fa-f]:%*x %64[0-9A-Fa-f]:%x %x", remote, &remotePort,
                    &lineState) == 3 &&
        lineState == state && static_cast<int>(remotePort) == port) {
      ++n;
    }
  }
  return n;
}

// A peer that floods the line with bytes: the line counts as lost at the bounded drain
// and is reconnected with the back-off (the new line floods too, so it is lost before a
// clean cycle); nothing reads on without end, and the line's delete is done at once.
TEST_F(LineFaultTest, AFloodingPeerIsBackedOffAndItsLineDeletedAtOnce) {
  AddConnected("c", ConnCfg(100));
  DevOptions o;
  o.pollInterval = 10;
  AddPolling("/c", "d", o, 1);
  server->SetHoldingRegisters(1, {11});
  ASSERT_TRUE(WaitValue("/c/d/p", "11"));
  server->Flood();
  EXPECT_TRUE(WaitLog("Failed to read holding register " + std::string(modbus_strerror(EREMOTEIO))));
  EXPECT_TRUE(WaitLog("need Reconnect"));
  EXPECT_TRUE(WaitLog("Line to IP device 127.0.0.1:" + std::to_string(server->port()) +
                      " lost before a clean poll. Waiting for 100ms"));
  auto done = std::async(std::launch::async, [] {
    std::string e;
    return DeleteConnectionProc(NodePath("/c"), e);
  });
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(Conn("/c"), nullptr);
}

// A stop or delete ends a drain at once: a serial line that trickles garbage never falls
// silent for its response timeout (here a minute), so its drain would otherwise hold the
// line for ten of them.
TEST_F(LineFaultTest, AStopOrDeleteEndsADrainAtOnce) {
  rtu = ModbusTestServer::StartRtu(1);
  rtu->SetHoldingRegisters(5, {55});
  AddSerial("s", 60000);
  DevOptions o;
  o.pollInterval = 10;
  AddPolling("/s", "d", o, 5);
  for (const bool del : {false, true}) {
    SCOPED_TRACE(del ? "delete" : "stop");
    ASSERT_TRUE(WaitDev("/s/d", MODBUS_DEV_POLLING));
    ASSERT_TRUE(WaitValue("/s/d/p", del ? "56" : "55"));
    const size_t handled = rtu->HandledCount();
    rtu->Flood(std::chrono::milliseconds(20));
    ASSERT_TRUE(rtu->WaitForHandled(handled + 1, kDeadline));  // the request that gets garbage
    auto done = std::async(std::launch::async, [del] {
      std::string e;
      return del ? DeleteConnectionProc(NodePath("/s"), e) : StopConnectionProc(NodePath("/s"), e);
    });
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
    rtu->ClearFaults();
    if (!del) {
      EXPECT_EQ(Conn("/s")->GetConnStatusFromConnection(), MODBUS_CONN_DISCONNECTED);
      rtu->SetHoldingRegisters(5, {56});
      std::string err;
      ASSERT_EQ(StartConnectionProc(NodePath("/s"), err), 0) << err;
    }
  }
  EXPECT_EQ(Conn("/s"), nullptr);
}

// Answers that do not answer the request (labelled with another unit id or slave address,
// a write's echo naming another register or value) publish nothing, leave the cycle
// unclean and fail the write; once the answers are right again, both work.
TEST_F(LineFaultTest, WrongAnswersPublishNothingAndFailWrites) {
  using Echo = ModbusTestServer::Echo;
  for (const bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "RTU" : "TCP");
    ModbusTestServer* peer = server.get();
    std::string line = "/c";
    if (serial) {
      rtu = ModbusTestServer::StartRtu(1);
      peer = rtu.get();
      line = "/s";
      AddSerial("s", 100);
    } else {
      AddConnected("c", ConnCfg(100));
    }
    peer->SetHoldingRegisters(5, {5});
    const std::string dev = line + "/d";
    DevOptions o;
    o.pollInterval = 10;
    ASSERT_EQ(AddDev(line, "d", o), 0);
    ASSERT_TRUE(WaitDev(dev, MODBUS_DEV_READY));
    std::string err;
    const auto addPoint = [&](const std::string& name, _MODBUS_POINT_TYPE type, _MODUBS_POINT_DATA_TYPE dataType,
                              uint32_t offset) {
      _MODBUS_LINK_POINT_CONFIG cfg;
      cfg.sysUnitName = "unit";
      cfg.numberOfRegisters = 1;
      cfg.offset = offset;
      cfg.size = GetSizeFromPointDataType(dataType, type, 1);
      cfg.isWritable = true;
      EXPECT_EQ(AddPointProc(NodePath(dev), name, cfg, type, dataType, err, kAddByAction), 0) << err;
    };
    addPoint("p", MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_UINT16, 5);
    addPoint("k", MODBUS_POINT_TYPE_COIL, MODBUS_DATA_TYPE_BOOLEAN, 3);
    ASSERT_EQ(StartDeviceProc(NodePath(dev), kPathIsDevice, err), 0) << err;
    ASSERT_TRUE(WaitValue(dev + "/p", "5"));

    // Another slave's register holds 1005 (the fault first: no right answer carries it).
    peer->AnswerFromSlave(2);
    peer->SetHoldingRegisters(5, {1005});
    size_t handled = peer->HandledCount();
    ASSERT_TRUE(peer->WaitForHandled(handled + 4, kDeadline));  // a cycle since the fault, at least
    h.wait_idle();
    const std::string lastPoll = Value(dev + "/last successful poll");
    handled = peer->HandledCount();
    ASSERT_TRUE(peer->WaitForHandled(handled + 6, kDeadline));
    h.wait_idle();
    EXPECT_EQ(Value(dev + "/p"), "5");
    EXPECT_EQ(Value(dev + "/last successful poll"), lastPoll);
    const Variant on(true);
    const Variant number(7);
    EXPECT_LT(SetValueProc(NodePath(dev + "/k"), &on, err), 0);
    EXPECT_EQ(err, "Failed to write ");
    EXPECT_LT(SetValueProc(NodePath(dev + "/p"), &number, err), 0);

    for (const Echo echo : {Echo::OtherAddress, Echo::OtherValue}) {
      SCOPED_TRACE(echo == Echo::OtherAddress ? "address" : "value");
      peer->ClearFaults();
      peer->WrongEcho(echo);
      EXPECT_LT(SetValueProc(NodePath(dev + "/k"), &on, err), 0);
      EXPECT_LT(SetValueProc(NodePath(dev + "/p"), &number, err), 0);
    }
    EXPECT_EQ(peer->Coils(3, 1), std::vector<uint8_t>{1});  // the slave did write

    peer->ClearFaults();
    EXPECT_TRUE(WaitValue(dev + "/p", "7"));
    EXPECT_EQ(SetValueProc(NodePath(dev + "/p"), &number, err), 1) << err;
    EXPECT_TRUE(h.wait_for([&] { return Value(dev + "/last successful poll") != lastPoll; }, kDeadline));
  }
}

// A flow that no longer carries anything (no byte, acknowledgement, FIN or reset comes
// back: the peer's address is taken off and routed to nowhere) is ended by the kernel:
// a line that polls by its user timeout, a quiet line by its keep-alive probes. The
// polled line is lost at the request during which the kernel ends its flow (libmodbus
// reports ETIMEDOUT then, as for an answer that did not come in time) and reconnected
// once the peer is reachable again; the quiet one finds its line lost at its first
// request and connects again. A line to 127.0.0.1, which keeps working, stays on its
// one connection. The body runs in a child under `unshare -rn` that holds both the peer
// and the link.
TEST_F(LineFaultTest, ADeadFlowIsGivenUpAndTheLineConnectsAgainOnceThePeerIsBack) {
  if (std::getenv(kOwnNetworkMark) == nullptr) {
    if (RunProgram({"unshare", "-rn", "true"}) != 0) {
      GTEST_SKIP() << "unshare -rn is refused here: no user and network namespace for a dead flow";
    }
    char self[4096] = {0};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char outputPath[] = "/tmp/dead_flow_test_XXXXXX";
    const int outputFd = ::mkstemp(outputPath);
    ASSERT_GE(outputFd, 0);
    ::close(outputFd);
    const char* path = std::getenv("PATH");
    const int status = RunProgram({"unshare", "-rn", "sh", "-c",
                            std::string("ip link set lo up && ip addr add ") + kPeerAddress + "/32 dev lo && exec \"$@\"",
                            "sh", self, filter},
                           {std::string(kOwnNetworkMark) + "=1",
                            std::string("PATH=/usr/sbin:/sbin:") + (path ? path : "/usr/bin:/bin")},
                           outputPath, std::chrono::minutes(4));
    std::ifstream in(outputPath);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(outputPath);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    return;
  }

  // Short enough for a test; the link's own settings give a dead flow up within 35 s.
  Tavlox_modbus_set_dead_flow_timeouts({1000, 1, 1, 2});
  auto peer = ModbusTestServer::StartTcpOn(kPeerAddress);
  peer->SetHoldingRegisters(1, {11});
  _MODBUS_LINK_IP ip = Ip();
  ip.host = kPeerAddress;
  ip.port = static_cast<uint16_t>(peer->port());
  std::string err;
  // The busy line's response timeout outlasts the user timeout: its flow ends while a
  // request waits for its answer.
  for (const auto& [name, timeoutMs] : {std::pair<const char*, uint16_t>{"busy", 2500}, {"quiet", 300}}) {
    ASSERT_EQ(AddIPConnectionProc(NodePath("/"), name, ip, ConnCfg(timeoutMs), err, kAddByAction, kNoHealthStatus), 0)
        << err;
    ASSERT_TRUE(WaitConn(std::string("/") + name, MODBUS_CONN_CONNECTED));
  }
  DevOptions o;
  o.pollInterval = 100;
  AddPolling("/busy", "d", o, 1);
  AddConnected("local");
  AddPolling("/local", "d", o, 1);
  server->SetHoldingRegisters(1, {1});
  ASSERT_TRUE(WaitValue("/busy/d/p", "11"));
  ASSERT_TRUE(WaitValue("/local/d/p", "1"));
  ASSERT_EQ(peer->AcceptedCount(), 2u);
  ASSERT_EQ(SocketsTo(peer->port(), kEstablished), 2);

  ASSERT_TRUE(IpCommand(std::string("addr del ") + kPeerAddress + "/32 dev lo"));
  ASSERT_TRUE(IpCommand("route add default dev lo"));
  // Both flows are ended by the kernel, the quiet one without a request on it.
  EXPECT_TRUE(h.wait_for([&] { return SocketsTo(peer->port(), kEstablished) == 0; }, kDeadline));
  EXPECT_TRUE(WaitLog("need Reconnect"));
  EXPECT_TRUE(h.has_log_line_containing("Failed to read holding register " + std::string(modbus_strerror(ETIMEDOUT))));
  EXPECT_FALSE(h.has_log_line_containing(modbus_strerror(EPIPE)));  // no second request on the dead flow
  EXPECT_TRUE(h.wait_for([&] { return Conn("/busy")->GetConnStatusFromConnection() != MODBUS_CONN_CONNECTED; },
                         kDeadline));
  server->SetHoldingRegisters(1, {2});
  EXPECT_TRUE(WaitValue("/local/d/p", "2"));

  ASSERT_TRUE(IpCommand("route del default dev lo"));
  ASSERT_TRUE(IpCommand(std::string("addr add ") + kPeerAddress + "/32 dev lo"));
  peer->SetHoldingRegisters(1, {12});
  EXPECT_TRUE(WaitValue("/busy/d/p", "12"));
  EXPECT_TRUE(WaitConn("/busy", MODBUS_CONN_CONNECTED));
  EXPECT_TRUE(WaitDev("/busy/d", MODBUS_DEV_POLLING));
  // The quiet line learns of its loss at its first request.
  AddPolling("/quiet", "d", o, 1);
  EXPECT_TRUE(WaitValue("/quiet/d/p", "12"));
  EXPECT_TRUE(WaitConn("/quiet", MODBUS_CONN_CONNECTED));
  EXPECT_EQ(peer->AcceptedCount(), 4u);
  EXPECT_EQ(server->AcceptedCount(), 1u);
  Tavlox_modbus_set_dead_flow_timeouts(modbus_line::kDeadFlowTimeouts);
}

// A stop or delete during a connect attempt that hangs (a listener whose queue is full
// drops the handshake) ends the attempt at once instead of after the timeout.
TEST_F(LineFaultTest, AStopOrDeleteEndsAHangingConnectAttempt) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Fill the accept queue (one connection with a backlog of 0); further handshakes are
  // dropped.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(SocketsTo(port, kSynSent), 0);

  for (const bool del : {false, true}) {
    SCOPED_TRACE(del ? "delete" : "stop");
    _MODBUS_LINK_IP ip = Ip();
    ip.port = static_cast<uint16_t>(port);
    std::string err;
    // A timeout far beyond the test's deadline: only an ended attempt lets the test finish.
    const std::string name = del ? "hd" : "hs";
    ASSERT_EQ(AddIPConnectionProc(NodePath("/"), name, ip, ConnCfg(60000), err, kAddByAction, kNoHealthStatus), 0)
        << err;
    ASSERT_TRUE(h.wait_for([&] { return SocketsTo(port, kSynSent) > 0; }, kDeadline));
    auto done = std::async(std::launch::async, [&] {
      std::string e;
      return del ? DeleteConnectionProc(NodePath("/" + name), e) : StopConnectionProc(NodePath("/" + name), e);
    });
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
    if (!del) {
      // The attempt itself has ended: no handshake of ours is left waiting.
      EXPECT_TRUE(h.wait_for([&] { return SocketsTo(port, kSynSent) == 0; }, kDeadline));
      EXPECT_EQ(Conn("/hs")->GetConnStatusFromConnection(), MODBUS_CONN_DISCONNECTED);
      auto gone = std::async(std::launch::async, [&] {
        std::string e;
        return DeleteConnectionProc(NodePath("/hs"), e);
      });
      ASSERT_EQ(gone.wait_for(kDeadline), std::future_status::ready);
    }
  }
  ::close(filler);
  ::close(listener);
}

}  // namespace
}  // namespace engine_test
