// Value writes made for an invocation: they wait for their line until the invocation's
// deadline at most, go out only while the invoker still waits, take a bounded share of
// their line, and stay on the line they began on. Checked against the requests the real
// slave received.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <oru_sdk/invocation.h>

#include "engine/modbus_proc.h"
#include "model/lock_hold.h"
#include "model/modbus_const.h"
#include "model/modbus_line.h"
#include "tests/engine/point_line_fixture.h"

namespace point_test {
namespace {

using zelko::oru_sdk::Invocation;
using Clock = Invocation::Clock;

class WriteDeadlineTest : public PointLineTest {
 protected:
  void SetUp() override {
    PointLineTest::SetUp();
    PointSpec spec;
    spec.offset = 10;
    AddPoint(kDev, "p", spec);
    server->ClearRequests();
  }

  // SetValueProc on /line/dev/p for `invocation`, on a thread of its own.
  std::future<std::pair<int, std::string>> WriteFor(std::shared_ptr<Invocation> invocation, int64_t value) {
    return std::async(std::launch::async, [this, invocation, value] {
      const Invocation::Scope current(invocation);
      const Variant v(value);
      std::string err;
      const int rc = SetValueProc(kDev / "p", &v, err);
      return std::make_pair(rc, err);
    });
  }
  int WritesOnTheLine() { return connection->GetLineState().writes.load(); }
};

// While the line is held (a poll cycle on a slave that is away), a write waits for it
// until its deadline and then gives up unsent; one whose invoker gave up meanwhile is not
// sent once it gets the line either.
TEST_F(WriteDeadlineTest, AWriteNotSentByItsDeadlineOrBeforeItsInvokerGaveUpIsNeverSent) {
  struct Case {
    const char* what;
    std::chrono::milliseconds deadline;
    bool giveUp;
    const char* err;
  };
  const Case cases[] = {
      {"deadline while waiting", std::chrono::milliseconds(200), false,
       "Failed to write (not sent: the line was not free before the invocation's deadline)"},
      {"invoker gave up while it waited", std::chrono::hours(1), true,
       "Failed to write (not sent: its invocation timed out)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto invocation = std::make_shared<Invocation>(Clock::now() + c.deadline);
    PollingMutexHold polling(connection);
    auto write = WriteFor(invocation, 5);
    ASSERT_TRUE(h.wait_for([&] { return WritesOnTheLine() == 1; }));
    if (c.giveUp) {
      EXPECT_FALSE(invocation->give_up());  // nothing of it had begun
    } else {
      write.wait();
    }
    polling.unlock();
    const auto [rc, err] = write.get();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_EQ(WritesOnTheLine(), 0);
  }
  // With the line free, a write goes out at once.
  auto write = WriteFor(std::make_shared<Invocation>(Clock::now() + std::chrono::minutes(1)), 6);
  EXPECT_EQ(write.get().first, 1);
  EXPECT_EQ(server->HoldingRegisters(10, 1), std::vector<uint16_t>{6});
}

// A write on its way to the slave holds off its invoker's giving up until it is over;
// then the invoker learns that it had begun.
TEST_F(WriteDeadlineTest, AWriteInFlightIsOverBeforeItsInvokerGivesUp) {
  server->AnswerLate(std::chrono::milliseconds(300));
  auto invocation = std::make_shared<Invocation>(Clock::now() + std::chrono::minutes(1));
  auto write = WriteFor(invocation, 7);
  ASSERT_TRUE(h.wait_for([&] { return !server->Requests().empty(); }));
  EXPECT_TRUE(invocation->give_up());
  // The slave had answered by then.
  EXPECT_GE(server->HandledCount(), 1u);
  EXPECT_EQ(write.get().first, 1);
  EXPECT_FALSE(invocation->begin_irrevocable());
}

// A line takes a bounded number of writes at once, waiting or on it; one more is refused
// at once as the link being busy, and sends nothing.
TEST_F(WriteDeadlineTest, WritesBeyondALinesShareAreRefusedAtOnceAsBusy) {
  PollingMutexHold polling(connection);
  std::vector<std::future<std::pair<int, std::string>>> waiting;
  for (int i = 0; i < modbus_line::kMaxWritesPerLine; ++i)
    waiting.push_back(WriteFor(std::make_shared<Invocation>(Clock::now() + std::chrono::minutes(1)), 100 + i));
  ASSERT_TRUE(h.wait_for([&] { return WritesOnTheLine() == modbus_line::kMaxWritesPerLine; }));
  auto refused = std::make_shared<Invocation>(Clock::now() + std::chrono::minutes(1));
  const auto [rc, err] = WriteFor(refused, 99).get();
  const std::string busy = "the link is busy: 8 writes wait for the line /line; try again later";
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "Failed to write (" + busy + ")");
  EXPECT_EQ(refused->busy_reason(), busy);
  polling.unlock();
  for (auto& w : waiting) EXPECT_EQ(w.get().first, 1);
  EXPECT_EQ(server->Requests().size(), static_cast<size_t>(modbus_line::kMaxWritesPerLine));
  for (const Request& r : server->Requests()) EXPECT_NE(r.values, std::vector<uint16_t>{99});
}

// A write that waits for its line while the line is deleted answers with the link's own
// text for an object that is gone, and is not sent.
TEST_F(WriteDeadlineTest, AWriteRacingTheDeleteOfItsLineAnswersThatItIsGone) {
  PollingMutexHold polling(connection);
  auto write = WriteFor(nullptr, 8);
  ASSERT_TRUE(h.wait_for([&] { return WritesOnTheLine() == 1; }));
  auto deleted = std::async(std::launch::async, [] {
    std::string err;
    return DeleteConnectionProc(kLine, err);
  });
  // The delete marks the line, then waits for it behind the write.
  ASSERT_TRUE(h.wait_for([&] { return device->IsTornDown(); }));
  polling.unlock();
  const auto [rc, err] = write.get();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, MODBUS_ERRMSG_MGR_NOT_EXISTS + "/line/dev");
  EXPECT_EQ(deleted.get(), 0);
  EXPECT_TRUE(server->Requests().empty());
}

// The line is deleted and added again under the same name, to another slave each time,
// while writes run: a write goes out only on the line it began on. Each line's point
// lies at an offset of its own, so a write on the wrong line shows as a foreign offset.
TEST_F(WriteDeadlineTest, AWriteStaysOnTheLineItBeganOn) {
  std::unique_ptr<modbus_test::ModbusTestServer> other = modbus_test::ModbusTestServer::StartTcp();
  modbus_test::ModbusTestServer* slaves[2] = {server.get(), other.get()};
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    const Variant v(3);
    while (!done) {
      std::string err;
      if (SetValueProc(kDev / "p", &v, err) > 0) ++written;
      EXPECT_EQ(err.find("map::at"), std::string::npos) << err;
    }
  });
  for (int round = 1; round <= 20; ++round) {
    std::string err;
    ASSERT_EQ(DeleteConnectionProc(kLine, err), 0) << err;
    std::swap(server, other);  // the fixture adds its lines to `server`
    AddConnected(kLine.get_name(), engine_test::ConnCfg(1000));
    engine_test::DevOptions options;
    options.slaveId = kSlave;
    ASSERT_EQ(AddDev(kLine.to_string(), kDev.get_name(), options, kAddByImport), 0);
    device = Dev(kDev.to_string());
    PointSpec spec;
    spec.offset = 10 + round % 2;
    AddPoint(kDev, "p", spec);
    const int before = written;
    ASSERT_TRUE(h.wait_for([&] { return written > before; }));
  }
  done = true;
  writer.join();
  for (int s = 0; s < 2; ++s) {
    for (const Request& r : slaves[s]->Requests()) {
      if (r.function == 16) {
        EXPECT_EQ(r.address, s == 0 ? 10 : 11) << "slave " << s;
      }
    }
  }
}

}  // namespace
}  // namespace point_test
