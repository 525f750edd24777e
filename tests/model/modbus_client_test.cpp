// The Modbus client against a real slave: a libmodbus server on loopback TCP and over
// a pseudo-terminal pair (RTU). Health-status reports are read from the node the
// health status writes through the harness' responder.
#include "model/modbus_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <oru_sdk/testing/harness.h>

#include "model/device_status.h"
#include "model/lock_hold.h"
#include "model/modbus_connection.h"
#include "model/modbus_device.h"
#include "model/modbus_mgr.h"
#include "tests/support/deadline.h"
#include "tests/support/link_records.h"
#include "tests/support/modbus_test_server.h"

namespace {

using modbus_test::ConnCfg;
using modbus_test::DevCfg;
using modbus_test::DevOptions;
using modbus_test::ModbusTestServer;
using modbus_test::RtuSerial;
using modbus_test::TcpLine;
using modbus_test::Request;
using Transport = ModbusTestServer::Transport;
using ::testing::HasSubstr;
using zelko::oru_sdk::NodePath;
using zelko::oru_sdk::testing::LinkHarness;

// The same number goes to the RTU server, into the devices AddDevice makes and into the expected
// requests, so these stay in step when it changes. The wrong-slave test uses kSlave + 1, that is
// 8.
constexpr int kSlave = 7;
const NodePath kLinePath("/line");
// The first segment has to equal kLinePath, because a device's connection is found through the
// device's path. The last segment, "dev1", is the suffix the expected health texts end with.
const NodePath kDevicePath("/line/dev1");

std::shared_ptr<Connection> MakeConnection(const ModbusTestServer& server, uint16_t timeoutMs) {
  std::shared_ptr<Connection> c =
      server.transport() == Transport::Tcp
          ? std::make_shared<Connection>(MODBUS_CONNECT_TYPE_IP, TcpLine(server.port()))
          : std::make_shared<Connection>(MODBUS_CONNECT_TYPE_SERIAL, RtuSerial(server.device_path()));
  c->SetNodePath2Connection(kLinePath);
  c->SetConnCfg2Connection(ConnCfg(timeoutMs));
  return c;
}

// Base: a harness whose responder the health status writes to.
class ClientTestBase : public ::testing::Test {
 protected:
  // The health-status node lives below the connection's node, which must exist.
  ClientTestBase() {
    zelko::oru_sdk::NodeBuilder line(NodePath("/"));
    line.make_node(kLinePath.get_name(), "node");
    harness_.responder().build_nodes(line, [](auto&&...) {});
    // The node is built through the responder, so its appearance is awaited before a test can
    // cause a health report below it.
    EXPECT_TRUE(harness_.wait_for([&] { return harness_.has(kLinePath); }));
    DeviceStatus::set_responder(&harness_.responder());
  }
  // A destructor body runs before the members are destroyed, so the static responder pointer is
  // cleared while harness_ still exists.
  ~ClientTestBase() override { DeviceStatus::set_responder(nullptr); }

  // "v" of the health-status node of /line, or "<none>" while it does not exist.
  std::string Health() const {
    auto node = harness_.snapshot(DeviceStatus::get_health_status_path(kLinePath));
    if (!node || !node->value.has("error")) return "<none>";
    return node->value.at("error").at("v").get_string();
  }
  // Compares the whole text, not a part of it. Callers stream Health() into the failed
  // expectation, so a mismatch shows the text that was there instead.
  bool WaitForHealth(const std::string& text) {
    return harness_.wait_for([&] { return Health() == text; });
  }

  // As a base-class member it is destroyed after the members of the derived fixtures, so server_
  // and status_ are gone before the harness is.
  LinkHarness harness_;
};

// A registered connection /line to the slave, connected, with device /line/dev1
// (slave 7) selected. Both report into the health status of /line.
class ClientLineTest : public ClientTestBase, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    server_ = GetParam() == Transport::Tcp ? ModbusTestServer::StartTcp()
                                           : ModbusTestServer::StartRtu(kSlave);
    std::shared_ptr<Connection> owned = MakeConnection(*server_, 300);
    std::string err;
    modbus_t* ctx = Tavlox_modbus_new_ctx(owned.get(), err);
    ASSERT_NE(ctx, nullptr) << err;
    owned->SetModbusCtx2Connection(ctx);
    status_ = DeviceStatus::get_or_create(kLinePath);
    owned->set_device_status(status_);
    int rc = -1;
    {
      GlobalMutex4ConnectionHold hold;
      rc = InsertConnection2GlobalMap(owned, err);
    }
    ASSERT_EQ(rc, 0) << err;
    connection_ = owned.get();

    device_ = AddDevice(kDevicePath, false, true);
    ASSERT_EQ(Tavlox_modbus_connect(connection_, err), 0) << err;
    connection_->SetConnStatus2Connection(MODBUS_CONN_CONNECTED);
    ASSERT_EQ(Tavlox_modbus_set_slave(device_, err), 0) << err;
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the pointer is still null
    // if setup stopped before the registration.
    if (!connection_) return;
    std::string err;
    // Devices leave the connection before the connection leaves the registry. The connection mutex
    // is not held here, in contrast to the insert in AddDevice.
    for (const auto& entry : connection_->GetChildrenMapFromConnection())
      connection_->DeleteDevice2ChildrenMap(NodePath(entry.first), err);
    DeleteConnection2GlobalMap(kLinePath, err);
  }

  // The device, held by the connection.
  Device* AddDevice(const NodePath& path, bool zeroOnFailedPoll, bool withHealthStatus) {
    auto d = std::make_shared<Device>();
    d->SetNodePath2Device(path);
    DevOptions options;
    options.slaveId = kSlave;
    options.zeroOnFailedPoll = zeroOnFailedPoll;
    d->SetDeviceCfg2Device(DevCfg(options));
    if (withHealthStatus) d->set_device_status(status_);
    std::string err;
    {
      ConnectionMutexHold hold(connection_);
      EXPECT_EQ(connection_->InsertDevice2ChildrenMap(path, d, err), 0) << err;
    }
    return d.get();
  }

  // Lets a late answer reach the client before its next request.
  void WaitUntilAnswered(size_t handledBefore) { ASSERT_TRUE(server_->WaitForHandled(handledBefore + 1)); }

  // TearDown drops the connection before the members are destroyed, so the server is still there
  // while the client side is taken down.
  std::unique_ptr<ModbusTestServer> server_;
  std::shared_ptr<DeviceStatus> status_;
  Connection* connection_ = nullptr;  // held by the registry
  Device* device_ = nullptr;          // held by the connection
};

TEST_P(ClientLineTest, ReadsEachRegisterKind) {
  server_->SetCoils(10, {1, 0, 1});
  server_->SetDiscreteInputs(20, {0, 1});
  // Values with the top bit set and with unequal bytes make a sign or byte-order mistake visible:
  // 0x1234 with swapped bytes would read 0x3412.
  server_->SetHoldingRegisters(30, {0x1234, 0xFFFF, 0x0D0A});
  server_->SetInputRegisters(40, {0x8001});

  // 9 is no valid bit value, so an element the read leaves unwritten shows up in the comparison.
  unsigned char bits[3] = {9, 9, 9};
  EXPECT_EQ(Tavlox_modbus_readCoil(device_, 10, 3, bits), 3);
  EXPECT_EQ(std::vector<unsigned char>(bits, bits + 3), (std::vector<unsigned char>{1, 0, 1}));
  EXPECT_EQ(Tavlox_modbus_readDiscrete(device_, 20, 2, bits), 2);
  // The coil read left 0 in bits[1], so a 1 here must come from the discrete read.
  EXPECT_EQ(bits[1], 1);
  unsigned short regs[3] = {};
  EXPECT_EQ(Tavlox_modbus_readHolding(device_, 30, 3, regs), 3);
  EXPECT_EQ(std::vector<unsigned short>(regs, regs + 3),
            (std::vector<unsigned short>{0x1234, 0xFFFF, 0x0D0A}));
  EXPECT_EQ(Tavlox_modbus_readInput(device_, 40, 1, regs), 1);
  EXPECT_EQ(regs[0], 0x8001);

  // The second field is the Modbus function code: 1 coils, 2 discrete inputs, 3 holding registers,
  // 4 input registers. Addresses go out as given, so 10 stays 10. The exact list also shows that
  // connecting and selecting the slave send no request.
  EXPECT_EQ(server_->Requests(), (std::vector<Request>{{kSlave, 1, 10, 3, {}},
                                                       {kSlave, 2, 20, 2, {}},
                                                       {kSlave, 3, 30, 3, {}},
                                                       {kSlave, 4, 40, 1, {}}}));
}

TEST_P(ClientLineTest, WritesOneCoilWithCode05AndEveryRegisterWriteWithCode16) {
  // The prior text shows that a successful write leaves the caller's string untouched.
  std::string err = "kept";
  unsigned char on[1] = {2};  // any non-zero byte switches the coil on
  EXPECT_EQ(Tavlox_modbus_writeCoil(device_, 5, 1, on, err), 1);
  unsigned char coils[3] = {1, 0, 1};
  EXPECT_EQ(Tavlox_modbus_writeCoil(device_, 6, 3, coils, err), 3);
  unsigned short one[1] = {0xBEEF};
  EXPECT_EQ(Tavlox_modbus_writeHolding(device_, 50, 1, one, err), 1);
  unsigned short three[3] = {1, 2, 3};
  EXPECT_EQ(Tavlox_modbus_writeHolding(device_, 60, 3, three, err), 3);
  EXPECT_EQ(err, "kept");

  // Reads coils 5 to 8: coil 5 comes from the single write, and 6 to 8 hold the {1, 0, 1} of the
  // second one, which gives {1, 1, 0, 1}.
  EXPECT_EQ(server_->Coils(5, 4), (std::vector<uint8_t>{1, 1, 0, 1}));
  EXPECT_EQ(server_->HoldingRegisters(50, 1), (std::vector<uint16_t>{0xBEEF}));
  EXPECT_EQ(server_->HoldingRegisters(60, 3), (std::vector<uint16_t>{1, 2, 3}));
  const auto requests = server_->Requests();
  // For coils the count picks the code: one coil goes out as 5, three as 15. Registers use 16 even
  // for a single one.
  EXPECT_EQ(requests, (std::vector<Request>{{kSlave, 5, 5, 1, {}},
                                            {kSlave, 15, 6, 3, {}},
                                            {kSlave, 16, 50, 1, {}},
                                            {kSlave, 16, 60, 3, {}}}));
  // Stops the test before the indexing below if requests are missing; the EXPECT_EQ above would
  // let it run on.
  ASSERT_EQ(requests.size(), 4u);
  // The list comparison passes although its values are left empty, so Request equality does not
  // cover them and the written values need checks of their own.
  EXPECT_EQ(requests[0].values, (std::vector<uint16_t>{1}));
  EXPECT_EQ(requests[2].values, (std::vector<uint16_t>{0xBEEF}));
}

TEST_P(ClientLineTest, ExceptionAnswerFailsReportsAndASuccessClearsTheReport) {
  server_->AnswerWithException(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  // The expected text is taken from libmodbus itself, so the test does not depend on its wording.
  const std::string libmodbusText = modbus_strerror(EMBXILADD);
  unsigned short regs[2];
  // -1 means that the request failed on a line that still stands; a lost line gives -2, as
  // DroppedLineIsLineLost shows.
  EXPECT_EQ(Tavlox_modbus_readHolding(device_, 0, 2, regs), -1);
  // The report joins the action, the libmodbus text and the last segment of the device path. The
  // report is awaited because it reaches the node through the responder.
  EXPECT_TRUE(WaitForHealth("Failed to read holding register " + libmodbusText + " dev1")) << Health();
  EXPECT_TRUE(harness_.has_log_line_containing("(4): Client - Failed to read holding register " +
                                               libmodbusText));

  // A failed write reports the same way and leaves the caller's text alone.
  std::string err = "kept";
  EXPECT_EQ(Tavlox_modbus_writeHolding(device_, 0, 2, regs, err), -1);
  EXPECT_EQ(err, "kept");
  EXPECT_TRUE(WaitForHealth("Failed to write holding register " + libmodbusText + " dev1")) << Health();

  // A device without a health status only logs.
  auto quiet = AddDevice("/line/dev2", false, false);
  unsigned char bits[1];
  // Without this the lines of the earlier failures would stay in the log, and a match could not be
  // pinned on the device without a health status.
  harness_.clear_logs();
  EXPECT_EQ(Tavlox_modbus_readCoil(quiet, 0, 1, bits), -1);
  EXPECT_TRUE(harness_.has_log_line_containing("Failed to read coil " + libmodbusText));
  // The node still carries the report of dev1, so the failed coil read has not replaced it.
  EXPECT_EQ(Health(), "Failed to write holding register " + libmodbusText + " dev1");

  server_->ClearFaults();
  EXPECT_EQ(Tavlox_modbus_readHolding(device_, 0, 2, regs), 2);
  EXPECT_TRUE(WaitForHealth("")) << Health();
}

TEST_P(ClientLineTest, FailedReadZeroFillsOnlyWithTheFlag) {
  auto zeroing = AddDevice("/line/dev2", true, true);
  server_->AnswerWithException(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
  // Both devices share one line and one slave id, so the flag is the only difference that matters
  // to the result.
  for (const auto& d : {device_, zeroing}) {
    const bool zero = d == zeroing;
    unsigned short regs[3] = {0xAAAA, 0xAAAA, 0xAAAA};
    EXPECT_EQ(Tavlox_modbus_readInput(d, 0, 2, regs), -1);
    // Two registers are asked for and the buffer has three. With the flag the result is {0, 0,
    // 0xAAAA}: the fill covers the requested count and must not reach the third element. Without
    // it the buffer is unchanged.
    EXPECT_EQ(std::vector<unsigned short>(regs, regs + 3),
              (std::vector<unsigned short>{static_cast<unsigned short>(zero ? 0 : 0xAAAA),
                                           static_cast<unsigned short>(zero ? 0 : 0xAAAA), 0xAAAA}));
    // The same check for bit reads, where an element is one byte: {0, 0, 7} with the flag and {7,
    // 7, 7} without.
    unsigned char bits[3] = {7, 7, 7};
    EXPECT_EQ(Tavlox_modbus_readDiscrete(d, 0, 2, bits), -1);
    EXPECT_EQ(std::vector<unsigned char>(bits, bits + 3),
              (std::vector<unsigned char>{static_cast<unsigned char>(zero ? 0 : 7),
                                          static_cast<unsigned char>(zero ? 0 : 7), 7}));
  }
}

TEST_P(ClientLineTest, LateAnswerIsAFailureOnALineThatStillStands) {
  server_->SetHoldingRegisters(0, {42});
  server_->AnswerLate(std::chrono::milliseconds(900));  // the response timeout is 300 ms
  // Taken before the request, so that WaitUntilAnswered counts exactly this answer and does not
  // return on an earlier one.
  const size_t handled = server_->HandledCount();
  unsigned short reg = 0;
  // A timeout gives -1 and not -2, so the caller can go on using the same connection.
  EXPECT_EQ(Tavlox_modbus_readHolding(device_, 0, 1, &reg), -1);
  EXPECT_TRUE(WaitForHealth("Failed to read holding register " + std::string(modbus_strerror(ETIMEDOUT)) +
                            " dev1"))
      << Health();
  // The late answer must have been sent before the next request goes out. Otherwise it could
  // arrive after the flush and be taken for the new answer.
  WaitUntilAnswered(handled);
  server_->ClearFaults();
  // The stale answer is flushed before the next request.
  EXPECT_EQ(Tavlox_modbus_readHolding(device_, 0, 1, &reg), 1);
  EXPECT_EQ(reg, 42);
}

TEST_P(ClientLineTest, DroppedLineIsLineLost) {
  server_->DropConnection();
  unsigned short reg;
  EXPECT_EQ(Tavlox_modbus_readHolding(device_, 0, 1, &reg), -2);
  std::string err = "kept";
  // The second call runs without a reconnect in between and gives -2 as well, so a failed transfer
  // does not quietly bring the line back.
  EXPECT_EQ(Tavlox_modbus_writeHolding(device_, 0, 1, &reg, err), -2);
  EXPECT_EQ(err, "kept");
}

TEST_P(ClientLineTest, SlaveSelectionErrors) {
  std::string err;
  EXPECT_EQ(Tavlox_modbus_set_slave(nullptr, err), -1);
  // The trailing space is part of the text and the comparison is exact.
  EXPECT_EQ(err, "Unexpected error ");

  Device stray;  // its path names no registered connection
  stray.SetNodePath2Device(NodePath("/elsewhere/dev"));
  err.clear();
  EXPECT_EQ(Tavlox_modbus_set_slave(&stray, err), -1);
  EXPECT_EQ(err, "Unexpected error ");

  // Only the status field changes while the link stays open, which shows that slave selection goes
  // by the field and not by the state of the socket or port.
  connection_->SetConnStatus2Connection(MODBUS_CONN_CONNECTING);
  EXPECT_EQ(Tavlox_modbus_set_slave(device_, err), -1);
  EXPECT_EQ(err, "Context is not connected ");
  // The RTU case below needs the connected status again, or it would fail on this check before
  // libmodbus sees the address.
  connection_->SetConnStatus2Connection(MODBUS_CONN_CONNECTED);

  // An RTU address above 247 is refused by libmodbus.
  if (GetParam() == Transport::Rtu) {
    // Starts from the device's present configuration, so only the slave id differs.
    _MODBUS_LINK_DEV_CONFIG cfg = device_->GetDevCfgFromDevice();
    cfg.slaveId = 250;
    device_->SetDeviceCfg2Device(cfg);
    EXPECT_EQ(Tavlox_modbus_set_slave(device_, err), -1);
    EXPECT_EQ(err, "Failed to set a slave id " + std::string(modbus_strerror(EINVAL)));
  }
  EXPECT_EQ(Health(), "<none>");  // nothing of this is reported
}

TEST_P(ClientLineTest, TransfersWithoutAConnectionFailQuietly) {
  Device stray;
  stray.SetNodePath2Device(NodePath("/nope/dev"));
  stray.set_device_status(status_);
  unsigned short reg;
  unsigned char bit = 1;
  EXPECT_EQ(Tavlox_modbus_readHolding(&stray, 0, 1, &reg), -1);
  std::string err;
  EXPECT_EQ(Tavlox_modbus_writeCoil(&stray, 0, 1, &bit, err), -1);
  EXPECT_EQ(err, "Failed to get from map /nope/dev");
  EXPECT_EQ(Tavlox_modbus_readCoil(nullptr, 0, 1, &bit), -1);
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_EQ(Health(), "<none>");
}

// An answer labelled with another unit id or slave address (a gateway that mixes up its
// slaves) is not the device's: every read and write fails, and the destination is left
// as it was.
TEST_P(ClientLineTest, AnswerFromAnotherUnitFailsEveryTransfer) {
  server_->SetHoldingRegisters(0, {1005});
  server_->SetCoils(0, {1});
  server_->AnswerFromSlave(kSlave + 1);
  const std::string text = modbus_strerror(EMBBADSLAVE);
  unsigned short reg = 5;
  EXPECT_EQ(Tavlox_modbus_readHolding(device_, 0, 1, &reg), -1);
  EXPECT_EQ(reg, 5);
  EXPECT_TRUE(WaitForHealth("Failed to read holding register " + text + " dev1")) << Health();
  unsigned char bit = 7;
  EXPECT_EQ(Tavlox_modbus_readCoil(device_, 0, 1, &bit), -1);
  EXPECT_EQ(bit, 7);
  std::string err = "kept";
  unsigned short value = 9;
  EXPECT_EQ(Tavlox_modbus_writeHolding(device_, 0, 1, &value, err), -1);
  unsigned char on = 1;
  EXPECT_EQ(Tavlox_modbus_writeCoil(device_, 0, 1, &on, err), -1);
  EXPECT_TRUE(WaitForHealth("Failed to write coil bit " + text + " dev1")) << Health();
  EXPECT_EQ(err, "kept");

  server_->ClearFaults();
  EXPECT_EQ(Tavlox_modbus_readHolding(device_, 0, 1, &reg), 1);
  EXPECT_EQ(reg, 9);  // the write went through; only its answer was wrong
}

// A write whose echo names another address, value or quantity than was sent fails.
TEST_P(ClientLineTest, WriteWithAWrongEchoFails) {
  using Echo = ModbusTestServer::Echo;
  const std::string text = modbus_strerror(EMBBADDATA);
  for (const Echo echo : {Echo::OtherAddress, Echo::OtherValue}) {
    SCOPED_TRACE(echo == Echo::OtherAddress ? "address" : "value");
    server_->WrongEcho(echo);
    std::string err = "kept";
    unsigned char on = 1;
    EXPECT_EQ(Tavlox_modbus_writeCoil(device_, 3, 1, &on, err), -1);  // function code 05
    unsigned char coils[2] = {1, 1};
    EXPECT_EQ(Tavlox_modbus_writeCoil(device_, 3, 2, coils, err), -1);  // 15
    EXPECT_TRUE(WaitForHealth("Failed to write coil bit " + text + " dev1")) << Health();
    unsigned short registers[2] = {1, 2};
    EXPECT_EQ(Tavlox_modbus_writeHolding(device_, 3, 1, registers, err), -1);  // 16
    EXPECT_EQ(Tavlox_modbus_writeHolding(device_, 3, 2, registers, err), -1);
    EXPECT_TRUE(WaitForHealth("Failed to write holding register " + text + " dev1")) << Health();
    EXPECT_EQ(err, "kept");
  }
  server_->ClearFaults();
  std::string err;
  unsigned char off = 0;
  EXPECT_EQ(Tavlox_modbus_writeCoil(device_, 3, 1, &off, err), 1);
  unsigned short registers[2] = {4, 5};
  EXPECT_EQ(Tavlox_modbus_writeHolding(device_, 3, 2, registers, err), 2);
  EXPECT_TRUE(WaitForHealth("")) << Health();
}

// A peer that sends bytes without end: the line counts as lost once it does not fall
// silent within the drain's bounds (TCP: the drain before a request after a failed one,
// which finds the flood once bytes wait on the line; RTU: the drain after the failed
// request itself). Until then each request fails on the garbage.
TEST_P(ClientLineTest, APeerThatFloodsTheLineIsALostLine) {
  server_->Flood();
  unsigned short reg;
  int rc = 0;
  EXPECT_TRUE(harness_.wait_for([&] {
    rc = Tavlox_modbus_readHolding(device_, 0, 1, &reg);
    EXPECT_TRUE(rc == -1 || rc == -2) << rc;
    return rc != -1;
  }, modbus_test::kDeadline));
  EXPECT_EQ(rc, -2);
  EXPECT_TRUE(WaitForHealth("Failed to read holding register " + std::string(modbus_strerror(EREMOTEIO)) + " dev1"))
      << Health();
}

// Runs the ClientLineTest cases once over TCP and once over RTU; the lambda supplies the readable
// suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Lines, ClientLineTest, ::testing::Values(Transport::Tcp, Transport::Rtu),
                         [](const auto& info) { return info.param == Transport::Tcp ? "Tcp" : "Rtu"; });

// A TCP answer that comes after its request timed out is never taken for the answer to
// the next request, even when it arrives after the line was drained for that request:
// its transaction id is not the next request's.
class ClientTcpTest : public ClientLineTest {};
TEST_P(ClientTcpTest, ALateAnswerIsNeverTakenForTheNextRequests) {
  server_->SetHoldingRegisters(0, {42, 43});
  server_->AnswerLate(std::chrono::milliseconds(450));  // the response timeout is 300 ms
  const size_t handled = server_->HandledCount();
  unsigned short reg = 0;
  EXPECT_EQ(Tavlox_modbus_readHolding(device_, 0, 1, &reg), -1);
  server_->ClearFaults();
  // Sent while the slave still holds the first answer back; that answer comes first.
  EXPECT_EQ(Tavlox_modbus_readHolding(device_, 1, 1, &reg), -1);
  EXPECT_EQ(reg, 0);
  ASSERT_TRUE(server_->WaitForHandled(handled + 2));
  EXPECT_TRUE(harness_.wait_for([&] { return Tavlox_modbus_readHolding(device_, 1, 1, &reg) == 1; }));
  EXPECT_EQ(reg, 43);
}

// Modbus TCP carries any one-byte unit id: 255 addresses a TCP device itself, 248 to 254
// reach devices behind gateways (libmodbus itself selects only 0 to 247 and 255).
TEST_P(ClientTcpTest, EveryOneByteUnitIdIsSentAsGiven) {
  server_->SetHoldingRegisters(3, {33});
  for (const int unit : {1, 247, 248, 251, 254, 255}) {
    SCOPED_TRACE(unit);
    _MODBUS_LINK_DEV_CONFIG cfg = device_->GetDevCfgFromDevice();
    cfg.slaveId = static_cast<uint8_t>(unit);
    device_->SetDeviceCfg2Device(cfg);
    std::string err;
    ASSERT_EQ(Tavlox_modbus_set_slave(device_, err), 0) << err;
    server_->ClearRequests();
    unsigned short reg = 0;
    EXPECT_EQ(Tavlox_modbus_readHolding(device_, 3, 1, &reg), 1);
    EXPECT_EQ(reg, 33);
    EXPECT_EQ(server_->Requests(), (std::vector<Request>{{unit, 3, 3, 1, {}}}));
  }
}

// A connected TCP line's socket carries the settings with which the kernel ends a dead
// flow: the user timeout and keep-alive probes, as Tavlox_modbus_dead_flow_timeouts()
// gives them at the connect.
TEST_P(ClientTcpTest, TheLinesSocketGivesUpADeadFlow) {
  const auto optionsOf = [&] {
    const int fd = modbus_get_socket(connection_->GetModbusCtxFromConnection());
    const auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t len = sizeof value;
      EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0) << name;
      return value;
    };
    return std::vector<int>{option(IPPROTO_TCP, TCP_USER_TIMEOUT), option(SOL_SOCKET, SO_KEEPALIVE),
                            option(IPPROTO_TCP, TCP_KEEPIDLE), option(IPPROTO_TCP, TCP_KEEPINTVL),
                            option(IPPROTO_TCP, TCP_KEEPCNT)};
  };
  const modbus_line::DeadFlowTimeouts d = modbus_line::kDeadFlowTimeouts;
  EXPECT_EQ(optionsOf(), (std::vector<int>{static_cast<int>(d.userTimeoutMs), 1, d.keepIdleS, d.keepIntervalS,
                                           d.keepCount}));

  Tavlox_modbus_set_dead_flow_timeouts({2500, 2, 1, 4});
  Tavlox_modbus_close(connection_);
  std::string err;
  EXPECT_EQ(Tavlox_modbus_connect(connection_, err), 0) << err;
  Tavlox_modbus_set_dead_flow_timeouts(d);
  EXPECT_EQ(optionsOf(), (std::vector<int>{2500, 1, 2, 1, 4}));
}
INSTANTIATE_TEST_SUITE_P(Tcp, ClientTcpTest, ::testing::Values(Transport::Tcp),
                         [](const auto&) { return "Tcp"; });

// Context creation and connect, on connections that are not registered.
class ClientContextTest : public ClientTestBase {
 protected:
  // Creates the context and gives its response timeout, or fails.
  std::pair<uint32_t, uint32_t> TimeoutOf(Connection& c) {
    // Reads the timeout back from the libmodbus context and not from the configuration, so the
    // conversion itself is tested. Other tests call this just to create and attach a context.
    std::string err;
    modbus_t* ctx = Tavlox_modbus_new_ctx(&c, err);
    EXPECT_NE(ctx, nullptr) << err;
    if (!ctx) return {0, 0};
    c.SetModbusCtx2Connection(ctx);  // freed with the connection
    uint32_t sec = 0, usec = 0;
    modbus_get_response_timeout(ctx, &sec, &usec);
    return {sec, usec};
  }
};

// Whole seconds and the remainder are passed separately: 1500 ms gives 1 s and 500 * 1000 = 500000
// us. 65535 is the largest value the 16-bit field holds and gives 65 s and 535000 us.
TEST_F(ClientContextTest, ResponseTimeoutSplitsIntoSecondsAndMicroseconds) {
  auto server = ModbusTestServer::StartTcp();
  const struct {
    uint16_t ms;
    uint32_t sec, usec;
  } cases[] = {{1500, 1, 500000}, {999, 0, 999000}, {2000, 2, 0}, {65535, 65, 535000}};
  for (const auto& c : cases) {
    auto connection = MakeConnection(*server, c.ms);
    EXPECT_EQ(TimeoutOf(*connection), std::make_pair(c.sec, c.usec)) << c.ms;
  }
  EXPECT_TRUE(harness_.has_log_line_containing("(4): Client - Create a new modbus context sec : 1 usec : 500000"));
}

TEST_F(ClientContextTest, TcpContextWhateverTheTransportField) {
  auto server = ModbusTestServer::StartTcp();
  auto connection = MakeConnection(*server, 500);
  // The field is changed after MakeConnection has set TCP. An accepted connection on the server
  // then shows that the context speaks TCP regardless.
  connection->GetIpConnInfoFromConnection()->transport = MODBUS_IP_TRANSPORT_UDP;
  TimeoutOf(*connection);
  std::string err;
  ASSERT_EQ(Tavlox_modbus_connect(connection.get(), err), 0) << err;
  // A TCP connect can complete before the server has accepted the connection, so the count is
  // awaited.
  EXPECT_TRUE(harness_.wait_for([&] { return server->AcceptedCount() == 1; }));
  EXPECT_TRUE(harness_.has_log_line_containing("Create a new modbus context ip : 127.0.0.1 port : " +
                                               std::to_string(server->port())));
}

TEST_F(ClientContextTest, RtuContextWithParityLetters) {
  auto server = ModbusTestServer::StartRtu(kSlave);
  // Odd and even have letters of their own; mark, space and unset fall back to 'N'.
  const struct {
    _MODBUS_SERIAL_PARITY parity;
    char letter;
  } cases[] = {{MODBUS_SERIAL_PARITY_NONE, 'N'}, {MODBUS_SERIAL_PARITY_ODD, 'O'},
               {MODBUS_SERIAL_PARITY_EVEN, 'E'}, {MODBUS_SERIAL_PARITY_MARK, 'N'},
               {MODBUS_SERIAL_PARITY_SPACE, 'N'}, {MODBUS_SERIAL_PARITY_UNSET, 'N'}};
  for (const auto& c : cases) {
    auto connection = MakeConnection(*server, 500);
    connection->GetSerialConnInfoFromConnection()->parity = c.parity;
    // Differs from the 115200 of SerialLine, so the logged rate must come from this connection's
    // configuration.
    connection->GetSerialConnInfoFromConnection()->baudRate = 921600;
    connection->GetSerialConnInfoFromConnection()->transportType = MODBUS_SERIAL_TRANSPORT_ASCII;
    // 'N' is expected for four of the cases, so an old line would satisfy a later case if the log
    // were kept.
    harness_.clear_logs();
    TimeoutOf(*connection);
    EXPECT_TRUE(harness_.has_log_line_containing(
        "Create a new modbus context device : " + server->device_path() + ", parity : " +
        std::string(1, c.letter) + ", baudRate : 921600, dataBits : 8 stopBits : 1"))
        << c.parity;
  }
  // An "ASCII" line still speaks RTU: the slave answers.
  auto connection = MakeConnection(*server, 500);
  connection->GetSerialConnInfoFromConnection()->transportType = MODBUS_SERIAL_TRANSPORT_ASCII;
  TimeoutOf(*connection);
  std::string err;
  ASSERT_EQ(Tavlox_modbus_connect(connection.get(), err), 0) << err;
  modbus_t* ctx = connection->GetModbusCtxFromConnection();
  // The connection is not registered, so Tavlox_modbus_set_slave could not find it by path; the
  // test talks to libmodbus directly.
  modbus_set_slave(ctx, kSlave);
  uint16_t reg;
  EXPECT_EQ(modbus_read_registers(ctx, 0, 1, &reg), 1);
}

TEST_F(ClientContextTest, ContextCreationFailures) {
  std::string err;
  EXPECT_EQ(Tavlox_modbus_new_ctx(nullptr, err), nullptr);
  EXPECT_EQ(err, "Parameter is invalid ");

  auto server = ModbusTestServer::StartTcp();
  auto oddType = std::make_unique<Connection>(3, TcpLine(server->port()));
  oddType->SetNodePath2Connection(kLinePath);
  // Gives the connection somewhere to report to; the expectations below compare the caller's text
  // with the text in the health node.
  oddType->set_device_status(DeviceStatus::get_or_create(kLinePath));
  EXPECT_EQ(Tavlox_modbus_new_ctx(oddType.get(), err), nullptr);
  // Only the prefix is fixed. The rest is cut out of err below and must turn up unchanged in the
  // health report, so the test does not assume which library text it is.
  EXPECT_THAT(err, ::testing::StartsWith("Failed to create a modbus context "));
  EXPECT_TRUE(WaitForHealth("Unable to allocate libmodbus context: " +
                            err.substr(std::string("Failed to create a modbus context ").size())))
      << Health();
  EXPECT_TRUE(harness_.has_log_line_containing("(7): Connection - Unable to allocate libmodbus context: "));

  // libmodbus refuses a response timeout of 0.
  auto noTimeout = MakeConnection(*server, 0);
  noTimeout->set_device_status(DeviceStatus::get_or_create(kLinePath));
  EXPECT_EQ(Tavlox_modbus_new_ctx(noTimeout.get(), err), nullptr);
  // The string still held the text of the previous failure, so the exact match also shows that it
  // is replaced and not extended. The health report names the failed step, while the caller gets
  // the general text.
  EXPECT_EQ(err, "Failed to create a modbus context " + std::string(modbus_strerror(EINVAL)));
  EXPECT_TRUE(WaitForHealth("Can not set modbus response timeout: " + std::string(modbus_strerror(EINVAL))))
      << Health();
}

TEST_F(ClientContextTest, RefusedConnectionFailsTheConnect) {
  auto server = ModbusTestServer::StartTcp();
  server->RefuseConnections(true);
  auto connection = MakeConnection(*server, 500);
  connection->set_device_status(DeviceStatus::get_or_create(kLinePath));
  TimeoutOf(*connection);
  std::string err;
  EXPECT_EQ(Tavlox_modbus_connect(connection.get(), err), -1);
  const std::string text = "Failed to connect : " + std::string(modbus_strerror(ECONNREFUSED));
  EXPECT_EQ(err, text);
  EXPECT_TRUE(WaitForHealth(text)) << Health();
  EXPECT_TRUE(harness_.has_log_line_containing("(7): Connection - " + text));

  server->RefuseConnections(false);
  // The context that was refused is used again: a failed connect does not require a new one.
  EXPECT_EQ(Tavlox_modbus_connect(connection.get(), err), 0) << err;
  Tavlox_modbus_close(connection.get());
  Tavlox_modbus_close(connection.get());  // closing twice is harmless

  // A connection without a context and a null connection both give -1 on connect, and close
  // accepts both.
  Connection noContext(MODBUS_CONNECT_TYPE_IP, TcpLine(server->port()));
  EXPECT_EQ(Tavlox_modbus_connect(&noContext, err), -1);
  EXPECT_EQ(err, "Unexpected error ");
  EXPECT_EQ(Tavlox_modbus_connect(nullptr, err), -1);
  Tavlox_modbus_close(&noContext);
  Tavlox_modbus_close(nullptr);
}

}  // namespace
