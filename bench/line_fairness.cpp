// The poll line through the engine's own threads, on an in-process link and the test
// slave:
// - cycles per second of a healthy device on a serial line, alone and beside a device
//   whose slave never answers (each of its cycles ends in a response timeout);
// - requests per second of one device polling at interval 0 (2 points spanning 125
//   registers, and 125 INT16 points, each one request) against a plain libmodbus loop on
//   the same slave in the same run ("ratio").
#include <benchmark/benchmark.h>

#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <oru_sdk/testing/harness.h>

#include "engine/modbus_proc.h"
#include "engine/value_codec.h"
#include "model/device_status.h"
#include "model/modbus_mgr.h"
#include "model/modbus_point.h"
#include "node/modbus_node.h"
#include "tests/support/deadline.h"
#include "tests/support/link_records.h"
#include "tests/support/modbus_test_server.h"

namespace {

namespace sdk = zelko::oru_sdk;
using modbus_test::ConnCfg;
using modbus_test::DevCfg;
using modbus_test::DevOptions;
using modbus_test::ModbusTestServer;
using modbus_test::PointCfg;
using modbus_test::RtuSerial;
using modbus_test::TcpLine;
using sdk::NodePath;
using Clock = std::chrono::steady_clock;

constexpr auto kRun = std::chrono::seconds(3);
constexpr auto kFairRun = std::chrono::seconds(10);  // some 30 cycles at 300 ms

// An in-process link as the engine tests use it; every connection is deleted at the end.
class Link {
 public:
  Link() {
    // The harness captures every log and debug line; here that would be measured instead
    // of the line (each published value writes a debug line at level 3).
    sdk::set_log_level(sdk::LogLevel::Error);
    sdk::set_debug_level(sdk::DebugLevel::Off);
    g_link_ptr = &h.link();
    DeviceStatus::set_responder(&h.responder());
  }
  ~Link() {
    std::string err;
    for (const auto& entry : GetConnectionMapFromGlobalMap()) DeleteConnectionProc(NodePath(entry.first), err);
    h.wait_idle();
    DeviceStatus::set_responder(nullptr);
    g_link_ptr = nullptr;
  }
  bool Wait(const std::function<bool()>& what) { return h.wait_for(what, modbus_test::kDeadline); }
  sdk::testing::LinkHarness h;
};

bool AddDevice(const std::string& connection, const std::string& name, int slave, uint32_t intervalMs) {
  DevOptions options;
  options.slaveId = static_cast<uint8_t>(slave);
  options.pollInterval = intervalMs;
  options.batch = true;
  std::string err;
  return AddDeviceProc(NodePath(connection), name, DevCfg(options), err, kAddByAction, kNoAutoPolling) == 0;
}

void AddPoint(const std::string& device, const std::string& name, uint32_t offset) {
  std::string err;
  AddPointProc(NodePath(device), name, PointCfg(MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, offset),
               MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, err, kAddByAction);
}

bool Polling(const std::string& device) {
  std::string err;
  auto d = FindDeviceFromPath(NodePath(device), err);
  return d && d->GetDevStatusFromDevice() == MODBUS_DEV_POLLING;
}

bool StartPolling(Link& link, const std::string& device) {
  std::string err;
  link.Wait([&] {
    auto d = FindDeviceFromPath(NodePath(device), err);
    return d && d->GetDevStatusFromDevice() == MODBUS_DEV_READY;
  });
  StartDeviceProc(NodePath(device), kPathIsDevice, err);
  return link.Wait([&] { return Polling(device); });
}

size_t RequestsOf(const ModbusTestServer& server, int slave) {
  size_t n = 0;
  for (const auto& r : server.Requests()) n += r.slave == slave ? 1 : 0;
  return n;
}

// A healthy device (slave 1, interval 300 ms, one point) on a serial line with a
// response timeout of 100 ms; with range(0) = 1 a device of slave 2, which nobody
// answers, polls beside it at interval 0. Reports the healthy device's cycles per second.
void BM_HealthyDeviceCycles(benchmark::State& state) {
  const bool withDead = state.range(0) != 0;
  auto slave = ModbusTestServer::StartRtu(1);
  double cycles = 0;
  double seconds = 0;
  {
    Link link;
    std::string err;
    if (AddSerialConnectionProc(NodePath("/"), "s", RtuSerial(slave->device_path()), ConnCfg(100), err, kAddByAction,
                                kNoHealthStatus) != 0) {
      state.SkipWithError(err.c_str());
      return;
    }
    AddDevice("/s", "healthy", 1, 300);
    AddPoint("/s/healthy", "p", 0);
    if (withDead) {
      AddDevice("/s", "dead", 2, 0);
      AddPoint("/s/dead", "p", 0);
    }
    if (!StartPolling(link, "/s/healthy") || (withDead && !StartPolling(link, "/s/dead"))) {
      state.SkipWithError("no polling");
      return;
    }
    for (auto _ : state) {
      const size_t before = RequestsOf(*slave, 1);
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(kFairRun);
      cycles += static_cast<double>(RequestsOf(*slave, 1) - before);
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      slave->ClearRequests();
    }
  }
  state.counters["healthy_cycles_per_s"] = cycles / seconds;
}
BENCHMARK(BM_HealthyDeviceCycles)->Arg(0)->Arg(1)->ArgName("beside_dead")->Iterations(1)->UseRealTime();

// Requests per second of a plain libmodbus loop of 125-register reads for `run`.
double PlainLoopRate(const ModbusTestServer& slave, Clock::duration run) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", slave.port());
  modbus_set_response_timeout(ctx, 1, 0);
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) != 0) return 0;
  uint16_t regs[125];
  size_t n = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < run) {
    if (modbus_read_registers(ctx, 0, 125, regs) == 125) ++n;
  }
  const double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  modbus_close(ctx);
  modbus_free(ctx);
  return rate;
}

// One device at poll interval 0 on its own TCP line: 2 points (offsets 0 and 124) with
// range(0) = 2, or 125 INT16 points; one 125-register request per cycle.
void BM_PollRequestsVsPlainLoop(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  auto slave = ModbusTestServer::StartTcp();
  double link = 0, plain = 0;
  {
    Link harness;
    std::string err;
    if (AddIPConnectionProc(NodePath("/"), "c", TcpLine(slave->port()), ConnCfg(1000), err, kAddByAction,
                            kNoHealthStatus) != 0) {
      state.SkipWithError(err.c_str());
      return;
    }
    AddDevice("/c", "d", 1, 0);
    if (points == 2) {
      AddPoint("/c/d", "a", 0);
      AddPoint("/c/d", "b", 124);
    } else {
      for (int i = 0; i < points; ++i) AddPoint("/c/d", "p" + std::to_string(i), static_cast<uint32_t>(i));
    }
    if (!StartPolling(harness, "/c/d")) {
      state.SkipWithError("no polling");
      return;
    }
    for (auto _ : state) {
      const size_t before = slave->HandledCount();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(kRun);
      link = (slave->HandledCount() - before) / std::chrono::duration<double>(Clock::now() - t0).count();
      slave->ClearRequests();
      std::string e;
      StopDeviceProc(NodePath("/c/d"), kStopAndRestart, e);
      harness.Wait([&] { return !Polling("/c/d"); });
      harness.h.wait_idle();
      plain = PlainLoopRate(*slave, kRun);
    }
  }
  state.counters["link_req_per_s"] = link;
  state.counters["plain_req_per_s"] = plain;
  state.counters["ratio"] = plain > 0 ? link / plain : 0;
}
BENCHMARK(BM_PollRequestsVsPlainLoop)->Arg(2)->Arg(125)->ArgName("points")->Iterations(1)->UseRealTime();

}  // namespace
