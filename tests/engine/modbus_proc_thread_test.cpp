// Connect, device and poll threads against a real Modbus slave: batched requests by the
// read limits, decoded values, "last successful poll", failed reads, a lost line, and
// adds, starts, stops and deletes racing the polls.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

using PollTest = EngineTest;

// A plain aggregate, so the case table can write a point as {type, data type, offset}; the order
// of the fields matters there.
struct PointDef {
  _MODBUS_POINT_TYPE type;
  _MODUBS_POINT_DATA_TYPE dataType;
  uint32_t offset;
};

// Sets the fields by name and leaves the others at their defaults, so four integers in a row can't
// end up in the wrong member.
Request Req(int slave, int function, int address, int count) {
  Request r;
  r.slave = slave;
  r.function = function;
  r.address = address;
  r.count = count;
  return r;
}

// The slave's record is shared by all cases and devices. Filtering by slave id picks out one
// case's requests and keeps the order in which they arrived.
std::vector<Request> OfSlave(const std::vector<Request>& all, int slave) {
  std::vector<Request> out;
  for (const Request& r : all)
    if (r.slave == slave) out.push_back(r);
  return out;
}

TEST_F(PollTest, OneCycleSendsTheRequestsTheReadLimitsAllow) {
  struct Case {
    const char* what;
    bool batch;
    bool contiguous;
    uint16_t maxRegisters;
    std::vector<PointDef> points;
    // An entry gives the function code, first address and count. The codes are the Modbus reads: 1
    // coils, 2 discrete inputs, 3 holding registers, 4 input registers.
    std::vector<std::vector<int>> requests;  // function, address, count
  };
  const auto H = MODBUS_POINT_TYPE_HOLDING;
  // An INT32 at 0 fills registers 0 and 1, so a batch with an INT16 at 5 reads 0 to 5, six
  // registers. With an INT32 at 124 the span would be 0 to 125, which is 126 registers and one
  // over the limit of 125, so it splits. The INT64 at 1 needs four registers and is read whole
  // even with a limit of 1. Coils at 0 and 3 become one read of four bits, although they were
  // added in reverse.
  const std::vector<Case> cases = {
      {"one request per point", false, false, 125,
       {{H, MODBUS_DATA_TYPE_INT32, 0}, {H, MODBUS_DATA_TYPE_INT16, 5}}, {{3, 0, 2}, {3, 5, 1}}},
      {"a batch covers the gap", true, false, 125,
       {{H, MODBUS_DATA_TYPE_INT32, 0}, {H, MODBUS_DATA_TYPE_INT16, 5}}, {{3, 0, 6}}},
      {"contiguous only splits at the gap", true, true, 125,
       {{H, MODBUS_DATA_TYPE_INT32, 0}, {H, MODBUS_DATA_TYPE_INT16, 5}, {H, MODBUS_DATA_TYPE_INT16, 6}},
       {{3, 0, 2}, {3, 5, 2}}},
      {"the limit splits a batch", true, false, 125,
       {{H, MODBUS_DATA_TYPE_INT32, 0}, {H, MODBUS_DATA_TYPE_INT32, 124}}, {{3, 0, 2}, {3, 124, 2}}},
      {"a point larger than the limit is read alone", true, false, 1,
       {{H, MODBUS_DATA_TYPE_INT16, 0}, {H, MODBUS_DATA_TYPE_INT64, 1}, {H, MODBUS_DATA_TYPE_INT16, 9}},
       {{3, 0, 1}, {3, 1, 4}, {3, 9, 1}}},
      {"the four kinds in order", true, false, 125,
       {{MODBUS_POINT_TYPE_INPUT, MODBUS_DATA_TYPE_INT16, 10},
        {H, MODBUS_DATA_TYPE_UINT16, 2},
        {MODBUS_POINT_TYPE_DISCRETE, MODBUS_DATA_TYPE_BOOLEAN, 1},
        {MODBUS_POINT_TYPE_COIL, MODBUS_DATA_TYPE_BOOLEAN, 3},
        {MODBUS_POINT_TYPE_COIL, MODBUS_DATA_TYPE_BOOLEAN, 0}},
       {{1, 0, 4}, {2, 1, 1}, {3, 2, 1}, {4, 10, 1}}},
  };
  int slave = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ids start at 1 because 0 is the broadcast address in Modbus. A new id and connection per
    // case keep the requests of earlier cases out of the comparison.
    ++slave;
    const std::string conn = "c" + std::to_string(slave);
    AddConnected(conn, ConnCfg(300, 2000, c.maxRegisters));
    DevOptions o;
    o.slaveId = static_cast<uint8_t>(slave);
    o.pollInterval = 600000;  // one cycle
    o.batch = c.batch;
    o.contiguous = c.contiguous;
    const std::string dev = "/" + conn + "/d";
    ASSERT_EQ(AddDev("/" + conn, "d", o), 0);
    ASSERT_TRUE(WaitDev(dev, MODBUS_DEV_READY));
    int n = 0;
    // The points are added before the device starts, so the first and only cycle covers all of
    // them.
    for (const PointDef& p : c.points) AddPoint(dev, "p" + std::to_string(n++), p.type, p.dataType, p.offset);
    std::string err;
    ASSERT_EQ(StartDeviceProc(NodePath(dev), kPathIsDevice, err), 0) << err;
    std::vector<Request> expected;
    for (const auto& r : c.requests) expected.push_back(Req(slave, r[0], r[1], r[2]));
    // Waits for at least the expected number; the exact comparison that follows also catches
    // surplus or reordered requests recorded by then.
    ASSERT_TRUE(h.wait_for([&] { return OfSlave(server->Requests(), slave).size() >= expected.size(); }, kDeadline));
    EXPECT_EQ(OfSlave(server->Requests(), slave), expected);
  }
}

TEST_F(PollTest, PolledValuesAndLastSuccessfulPollAppear) {
  // The first register is the high word: 0x0001, 0x0002 gives 1 * 65536 + 2 = 65538. Register 5
  // holds 0xFFFF, which is -1 as a signed 16-bit value.
  server->SetHoldingRegisters(0, {0x0001, 0x0002, 0, 0, 0, 0xFFFF});
  server->SetCoils(2, {1});
  server->SetInputRegisters(3, {9});
  AddConnected("c");
  DevOptions o;
  o.batch = true;
  ASSERT_EQ(AddDev("/c", "d", o), 0);
  // A device without points has nothing to read, yet its cycles count as successful and must
  // publish a time too.
  ASSERT_EQ(AddDev("/c", "empty"), 0);
  ASSERT_TRUE(WaitDev("/c/d", MODBUS_DEV_READY));
  ASSERT_TRUE(WaitDev("/c/empty", MODBUS_DEV_READY));
  AddPoint("/c/d", "u32", MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_UINT32, 0);
  AddPoint("/c/d", "i16", MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, 5);
  AddPoint("/c/d", "coil", MODBUS_POINT_TYPE_COIL, MODBUS_DATA_TYPE_BOOLEAN, 2);
  AddPoint("/c/d", "in", MODBUS_POINT_TYPE_INPUT, MODBUS_DATA_TYPE_UINT16, 3);
  std::string err;
  ASSERT_EQ(StartDeviceProc(NodePath("/c/d"), kPathIsDevice, err), 0) << err;
  ASSERT_EQ(StartDeviceProc(NodePath("/c/empty"), kPathIsDevice, err), 0) << err;

  EXPECT_TRUE(WaitValue("/c/d/u32", "65538"));
  EXPECT_TRUE(WaitValue("/c/d/i16", "-1"));
  EXPECT_TRUE(WaitValue("/c/d/coil", "true"));
  EXPECT_TRUE(WaitValue("/c/d/in", "9"));
  EXPECT_TRUE(WaitValue("/c/d/Device Status", "POLLING"));
  for (const char* d : {"/c/d", "/c/empty"}) {
    const std::string node = std::string(d) + "/last successful poll";
    EXPECT_TRUE(h.wait_for([&] { return Value(node).size() == 24 && Value(node).back() == 'Z'; }, kDeadline)) << d;
  }
  // New values show in a later cycle.
  server->SetHoldingRegisters(5, {42});
  EXPECT_TRUE(WaitValue("/c/d/i16", "42"));
}

TEST_F(PollTest, AFailedReadKeepsOrZeroesValuesAndSkipsLastSuccessfulPoll) {
  for (const bool zero : {false, true}) {
    SCOPED_TRACE(zero ? "zero on failed poll" : "keep values");
    // The previous round leaves the slave answering with exceptions, so the faults are cleared
    // before the first good poll is awaited.
    server->ClearFaults();
    server->SetHoldingRegisters(7, {7});
    const std::string conn = zero ? "z" : "k";
    const std::string dev = "/" + conn + "/d";
    AddConnected(conn);
    DevOptions o;
    o.pollInterval = 20;
    o.zeroOnFailedPoll = zero;
    ASSERT_EQ(AddDev("/" + conn, "d", o), 0);
    ASSERT_TRUE(WaitDev(dev, MODBUS_DEV_READY));
    AddPoint(dev, "p", MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, 7);
    std::string err;
    ASSERT_EQ(StartDeviceProc(NodePath(dev), kPathIsDevice, err), 0);
    ASSERT_TRUE(WaitValue(dev + "/p", "7"));
    // A time must have been published before the fault is set; otherwise the later comparison
    // could be between two missing values.
    ASSERT_TRUE(h.wait_for([&] { return Value(dev + "/last successful poll") != "<none>"; }, kDeadline));

    server->AnswerWithException(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    const size_t base = server->HandledCount();
    // After two failed cycles no successful one can still publish its time.
    ASSERT_TRUE(server->WaitForHandled(base + 2, kDeadline));
    h.wait_idle();
    // The time is sampled once the failures have begun and compared after three more requests were
    // handled, so a failed cycle that updated it would be noticed.
    const std::string last = Value(dev + "/last successful poll");
    ASSERT_TRUE(server->WaitForHandled(base + 5, kDeadline));
    h.wait_idle();
    EXPECT_EQ(Value(dev + "/p"), zero ? "0" : "7");
    EXPECT_EQ(Value(dev + "/last successful poll"), last);
    std::string delErr;
    // Deleting the connection ends its polls, which would otherwise add to the handled count that
    // the next round waits on.
    EXPECT_EQ(DeleteConnectionProc(NodePath("/" + conn), delErr), 0) << delErr;
  }
}

TEST_F(PollTest, ALostLineRestartsTheConnectionAndPollingResumes) {
  AddConnected("c");
  DevOptions o;
  o.pollInterval = 20;
  ASSERT_EQ(AddDev("/c", "d", o), 0);
  ASSERT_TRUE(WaitDev("/c/d", MODBUS_DEV_READY));
  AddPoint("/c/d", "p", MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, 1);
  std::string err;
  ASSERT_EQ(StartDeviceProc(NodePath("/c/d"), kPathIsDevice, err), 0);
  ASSERT_TRUE(WaitDev("/c/d", MODBUS_DEV_POLLING));

  // The count is taken before the drop, so a higher one proves a new connection and not the old
  // one still in use.
  const size_t accepted = server->AcceptedCount();
  server->DropConnection();
  // The faults stay until the poll has noticed the lost line; clearing them earlier could let the
  // test pass without a reconnect.
  ASSERT_TRUE(WaitLog("need Reconnect"));
  server->ClearFaults();
  EXPECT_TRUE(h.wait_for([&] { return server->AcceptedCount() > accepted; }, kDeadline));
  EXPECT_TRUE(WaitConn("/c", MODBUS_CONN_CONNECTED));
  // Nobody starts the device again: the restart itself must bring it back to polling. The register
  // is changed afterwards, so the value 5 can only come from a new poll.
  EXPECT_TRUE(WaitDev("/c/d", MODBUS_DEV_POLLING));
  server->SetHoldingRegisters(1, {5});
  EXPECT_TRUE(WaitValue("/c/d/p", "5"));
}

// Adds, starts, stops, restarts, lost lines and deletes racing the polls; run under the
// sanitizers this shows the lock order and the thread hand-overs.
TEST_F(PollTest, OperationsRacingPollsNeitherHangNorLeak) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string conn = "/r" + std::to_string(round);
    // The path begins with a slash, but the helper takes the bare name: "/r0" becomes "r0".
    AddConnected(conn.substr(1), ConnCfg(100));
    for (const char* d : {"a", "b", "c"}) {
      DevOptions o;
      // The short interval keeps the polls busy, so the operations below are likely to meet one in
      // progress.
      o.pollInterval = 1;
      o.batch = true;
      // Only "c" starts polling by itself; "a" and "b" are started by hand below.
      ASSERT_EQ(AddDev(conn, d, o, kAddByAction, d[0] == 'c' ? kWithAutoPolling : kNoAutoPolling), 0);
      AddPoint(conn + "/" + d, "p", MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, 3);
      AddPoint(conn + "/" + d, "q", MODBUS_POINT_TYPE_COIL, MODBUS_DATA_TYPE_BOOLEAN, 3);
    }
    ASSERT_TRUE(WaitDev(conn + "/a", MODBUS_DEV_READY));
    std::string err;
    StartDeviceProc(NodePath(conn + "/a"), kPathIsDevice, err);
    // Only "a" was awaited, so "b" may not be ready yet. The results are ignored because either
    // outcome is acceptable here.
    StartDeviceProc(NodePath(conn + "/b"), kPathIsDevice, err);

    std::atomic<bool> done{false};
    std::vector<std::thread> racers;
    racers.emplace_back([&] {
      // Each racer has its own error string; sharing one would be a data race in the test itself.
      std::string e;
      for (int i = 0; i < 6; ++i) RestartConnectionProc(NodePath(conn), e);
    });
    racers.emplace_back([&] {
      std::string e;
      for (int i = 0; i < 6; ++i) {
        StopDeviceProc(NodePath(conn + "/b"), kStopAndRestart, e);
        StartDeviceProc(NodePath(conn + "/b"), kPathIsDevice, e);
      }
    });
    racers.emplace_back([&] {
      for (int i = 0; i < 4 && !done; ++i) {
        server->DropConnection();
        // The wait is bounded because no request may arrive while the line is down or the
        // connection restarts.
        server->WaitForHandled(server->HandledCount() + 1, 2s);
        server->ClearFaults();
      }
    });
    racers.emplace_back([&] {
      std::string e;
      // Lets five more requests through, or 5 s pass, so the deletion normally meets a device that
      // is being polled.
      server->WaitForHandled(server->HandledCount() + 5, 5s);
      DeleteDeviceProc(NodePath(conn + "/a"), e, kDeleteWithNode);
    });
    for (size_t i = 1; i < racers.size(); ++i) racers[i].join();
    racers[0].join();
    done = true;
    server->ClearFaults();
    // All racers have been joined, so the deletion has finished and the device must be gone,
    // whatever restarts ran beside it.
    EXPECT_EQ(Dev(conn + "/a"), nullptr);
    // "b" and "c" are still there and may be polling, so this deletion has to stop and remove them
    // with the connection.
    EXPECT_EQ(DeleteConnectionProc(NodePath(conn), err), 0) << err;
    EXPECT_EQ(Conn(conn), nullptr);
  }
  EXPECT_TRUE(GetConnectionMapFromGlobalMap().empty());
}

}  // namespace
}  // namespace engine_test
