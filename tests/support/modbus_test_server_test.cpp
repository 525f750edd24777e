// The peer every client test relies on: checked here with plain libmodbus calls, so
// that a fault of the fixture is not mistaken for a fault of the client.
#include "tests/support/modbus_test_server.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace modbus_test {
namespace {

using Transport = ModbusTestServer::Transport;

// Runs each TEST_P once per transport, with a fresh server and a connected libmodbus client.
class TestServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // Only the RTU server filters by address. The client sends 7 on both transports, so the logged
    // requests can be compared with one expected list.
    server_ = GetParam() == Transport::Tcp ? ModbusTestServer::StartTcp()
                                           : ModbusTestServer::StartRtu(7);
    ctx_ = GetParam() == Transport::Tcp
               ? modbus_new_tcp("127.0.0.1", server_->port())
               : modbus_new_rtu(server_->device_path().c_str(), 115200, 'N', 8, 1);
    ASSERT_NE(ctx_, nullptr);
    modbus_set_slave(ctx_, 7);
    // 200000 microseconds, i.e. 200 ms: short enough to keep the timeout cases quick, and below
    // the 600 ms delay used with AnswerLate().
    modbus_set_response_timeout(ctx_, 0, 200000);
    ASSERT_EQ(modbus_connect(ctx_), 0) << modbus_strerror(errno);
  }
  void TearDown() override {
    // Also runs when an assertion in SetUp() failed, so the context may be null. The server
    // outlives the client here, as server_ is destroyed with the fixture.
    if (ctx_) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }
  // Lets a late answer reach the client before the next request is sent, then
  // discards it.
  void SettleAfter(size_t handled) {
    // The server counts a request only after replying, so the flush comes after the late answer
    // was sent.
    ASSERT_TRUE(server_->WaitForHandled(handled));
    modbus_flush(ctx_);
  }

  std::unique_ptr<ModbusTestServer> server_;
  modbus_t* ctx_ = nullptr;
};

TEST_P(TestServerTest, ServesTheFourTablesAndLogsEachRequest) {
  // Each table gets its own start address and contents, so a mix-up between tables or an offset
  // error shows in the values read back.
  server_->SetCoils(3, {1, 0, 1});
  server_->SetDiscreteInputs(4, {0, 1});
  server_->SetHoldingRegisters(10, {0x1234, 0xABCD});
  server_->SetInputRegisters(20, {0x0D0A, 0x1113});  // CR LF XON XOFF survive the line

  uint8_t bits[3] = {};
  ASSERT_EQ(modbus_read_bits(ctx_, 3, 3, bits), 3);
  EXPECT_EQ(std::vector<uint8_t>(bits, bits + 3), (std::vector<uint8_t>{1, 0, 1}));
  ASSERT_EQ(modbus_read_input_bits(ctx_, 4, 2, bits), 2);
  EXPECT_EQ(bits[1], 1);
  uint16_t regs[2] = {};
  ASSERT_EQ(modbus_read_registers(ctx_, 10, 2, regs), 2);
  EXPECT_EQ(regs[1], 0xABCD);
  ASSERT_EQ(modbus_read_input_registers(ctx_, 20, 2, regs), 2);
  EXPECT_EQ(regs[0], 0x0D0A);
  EXPECT_EQ(regs[1], 0x1113);

  const uint16_t w[2] = {7, 8};
  ASSERT_EQ(modbus_write_registers(ctx_, 30, 2, w), 2);
  ASSERT_EQ(modbus_write_bit(ctx_, 40, 1), 1);
  const uint8_t wb[3] = {1, 1, 0};
  ASSERT_EQ(modbus_write_bits(ctx_, 41, 3, wb), 3);
  EXPECT_EQ(server_->HoldingRegisters(30, 2), (std::vector<uint16_t>{7, 8}));
  // Coil 40 comes from the single write and 41 to 43 from the multiple write, giving 1 followed by
  // 1, 1, 0.
  EXPECT_EQ(server_->Coils(40, 4), (std::vector<uint8_t>{1, 1, 1, 0}));

  // Fields are slave, function, address, count and values. The values stay empty because Request's
  // operator== does not compare them; the two multiple writes are checked separately below.
  const std::vector<Request> expected = {{7, 1, 3, 3, {}},  {7, 2, 4, 2, {}},
                                         {7, 3, 10, 2, {}}, {7, 4, 20, 2, {}},
                                         {7, 16, 30, 2, {}}, {7, 5, 40, 1, {}},
                                         {7, 15, 41, 3, {}}};
  const auto got = server_->Requests();
  EXPECT_EQ(got, expected);
  // Stops the test before the indexing below if a request is missing from the log.
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(got[4].values, (std::vector<uint16_t>{7, 8}));
  EXPECT_EQ(got[6].values, (std::vector<uint16_t>{1, 1, 0}));
}

// The faults run one after another on the same connection, so the drop has to come last: it ends
// the line for good.
TEST_P(TestServerTest, FaultModesGiveTheErrorsAClientSees) {
  uint16_t regs[1];
  server_->AnswerWithException(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  EXPECT_EQ(modbus_read_registers(ctx_, 0, 1, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);

  server_->ClearFaults();
  // The client gives up after 200 ms and the answer follows about 400 ms later, so it must be
  // flushed or the next read would find it waiting.
  server_->AnswerLate(std::chrono::milliseconds(600));
  // Taken before the request is sent, so handled + 1 means exactly this request is finished.
  size_t handled = server_->HandledCount();
  EXPECT_EQ(modbus_read_registers(ctx_, 0, 1, regs), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  SettleAfter(handled + 1);

  server_->ClearFaults();
  // The request goes to 7 and the answer claims to come from 9.
  server_->AnswerFromSlave(9);
  handled = server_->HandledCount();
  if (GetParam() == Transport::Rtu) {
    EXPECT_EQ(modbus_read_registers(ctx_, 0, 1, regs), -1);
    EXPECT_EQ(errno, EMBBADSLAVE);
  } else {
    // libmodbus does not compare the unit id of a TCP answer.
    EXPECT_EQ(modbus_read_registers(ctx_, 0, 1, regs), 1);
  }
  SettleAfter(handled + 1);

  server_->ClearFaults();
  // A normal read must work again on the same connection, which shows that the earlier faults left
  // nothing behind.
  EXPECT_EQ(modbus_read_registers(ctx_, 0, 1, regs), 1);

  server_->DropConnection();
  EXPECT_EQ(modbus_read_registers(ctx_, 0, 1, regs), -1);
  // TCP: the reset; RTU: the hung-up line fails the read (EIO) or reads as end of
  // file, which libmodbus reports as a reset.
  if (GetParam() == Transport::Tcp)
    EXPECT_EQ(errno, ECONNRESET);
  else
    EXPECT_TRUE(errno == EIO || errno == ECONNRESET) << errno;
}

// A flood: the request gets garbage instead of its answer, and the garbage keeps coming
// however much the client takes, until the fault is cleared.
TEST_P(TestServerTest, FloodSendsGarbageUntilCleared) {
  server_->Flood();
  uint16_t regs[1];
  EXPECT_EQ(modbus_read_registers(ctx_, 0, 1, regs), -1);
  const int fd = modbus_get_socket(ctx_);
  size_t taken = 0;
  uint8_t buf[4096];
  while (taken < 1000000) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::count(buf, buf + n, 0xFF), n);
    taken += static_cast<size_t>(n);
  }
  server_->ClearFaults();
  // Once what was sent before the clear is read off, the line serves again.
  const auto deadline = std::chrono::steady_clock::now() + modbus_test::kDeadline;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && ::read(fd, buf, sizeof buf) > 0) {
    }
    served = modbus_read_registers(ctx_, 0, 1, regs) == 1;
  }
  EXPECT_TRUE(served);
}

// A wrong echo names the next address or another value; the write itself is done.
TEST_P(TestServerTest, WrongEchoChangesOnlyTheEcho) {
  using Echo = ModbusTestServer::Echo;
  const int h = modbus_get_header_length(ctx_);
  struct Case {
    Echo echo;
    std::vector<uint8_t> request;  // PDU after the slave address
    std::vector<uint8_t> echo_pdu;
  };
  const Case cases[] = {
      {Echo::OtherAddress, {5, 0, 9, 0xFF, 0}, {5, 0, 10, 0xFF, 0}},
      {Echo::OtherValue, {5, 0, 9, 0xFF, 0}, {5, 0, 9, 0, 0}},
      {Echo::OtherValue, {6, 0, 9, 0, 4}, {6, 0, 9, 0, 5}},
      {Echo::OtherAddress, {16, 0, 9, 0, 1, 2, 0, 4}, {16, 0, 10, 0, 1}},
      {Echo::OtherValue, {16, 0, 9, 0, 1, 2, 0, 4}, {16, 0, 9, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.request[0]));
    server_->WrongEcho(c.echo);
    std::vector<uint8_t> raw{7};
    raw.insert(raw.end(), c.request.begin(), c.request.end());
    ASSERT_GT(modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size())), 0);
    uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
    const int n = modbus_receive_confirmation(ctx_, rsp);
    ASSERT_GT(n, h);
    EXPECT_EQ(rsp[h - 1], 7);
    EXPECT_EQ(std::vector<uint8_t>(rsp + h, rsp + h + 5), c.echo_pdu);
  }
  EXPECT_EQ(server_->Coils(9, 1), std::vector<uint8_t>{1});
  EXPECT_EQ(server_->HoldingRegisters(9, 1), std::vector<uint16_t>{4});
}

INSTANTIATE_TEST_SUITE_P(Lines, TestServerTest, ::testing::Values(Transport::Tcp, Transport::Rtu),
                         [](const auto& info) {
                           // Becomes the suffix of the test name, as in
                           // Lines/TestServerTest.FaultModesGiveTheErrorsAClientSees/Tcp.
                           return info.param == Transport::Tcp ? "Tcp" : "Rtu";
                         });

TEST(TestServerTcpTest, RefusesConnectionsWhileAsked) {
  auto server = ModbusTestServer::StartTcp();
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", server->port());
  // Returns only after the server thread has stopped listening, so the connect below needs no
  // sleep or retry.
  server->RefuseConnections(true);
  EXPECT_EQ(modbus_connect(ctx), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Also reopens the listener and waits for it. The same context then connects, which shows that
  // the port number was kept.
  server->ClearFaults();
  EXPECT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
  uint16_t reg;
  EXPECT_EQ(modbus_read_registers(ctx, 0, 1, &reg), 1);
  modbus_close(ctx);
  modbus_free(ctx);
}

TEST(TestServerRtuTest, IgnoresRequestsForAnotherSlave) {
  auto server = ModbusTestServer::StartRtu(7);
  modbus_t* ctx = modbus_new_rtu(server->device_path().c_str(), 115200, 'N', 8, 1);
  modbus_set_response_timeout(ctx, 0, 200000);
  ASSERT_EQ(modbus_connect(ctx), 0);
  uint16_t reg;
  // The server answers only address 7, so a request to 8 runs into the 200 ms timeout.
  modbus_set_slave(ctx, 8);
  EXPECT_EQ(modbus_read_registers(ctx, 0, 1, &reg), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // The slave stays usable for its own address afterwards.
  modbus_set_slave(ctx, 7);
  // Covers the context that Serve() rebuilds after an ignored request; with the old one this
  // request could be taken for the other slave's answer.
  EXPECT_EQ(modbus_read_registers(ctx, 0, 1, &reg), 1);
  modbus_close(ctx);
  modbus_free(ctx);
}

}  // namespace
}  // namespace modbus_test
