// The poll path: one device polling at interval 0 against the in-process test slave on
// loopback TCP, next to a plain libmodbus loop reading the same 125 registers from the
// same slave in the same run. Each repetition measures both for the same wall time and
// reports the request rates, the ratio link/plain, and the process CPU per request
// (both include the slave thread, which does the same work for either).
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <modbus/modbus.h>

#include "bench/poll_support.h"
#include "engine/modbus_proc.h"
#include "model/modbus_mgr.h"

namespace {

using namespace bench_poll;
using zelko::oru_sdk::NodePath;

constexpr std::chrono::milliseconds kWindow{1500};

struct Rate {
  double requests_per_second = 0;
  double cpu_us_per_request = 0;
};

// Requests the slave answered during kWindow, with the process CPU they took.
Rate MeasureSlave(const std::function<void()>& startWindow = {}) {
  auto& slave = Slave();
  if (startWindow) startWindow();
  const size_t before = slave.HandledCount();
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const size_t after = slave.HandledCount();
  const double cpu = ProcessCpuSeconds() - cpu0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Rate r;
  const double n = static_cast<double>(after - before);
  r.requests_per_second = n / seconds;
  r.cpu_us_per_request = n > 0 ? cpu * 1e6 / n : 0;
  slave.ClearRequests();
  return r;
}

Rate PlainLoop() {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", Slave().port());
  modbus_set_response_timeout(ctx, 1, 0);
  modbus_set_slave(ctx, 1);
  Rate r;
  if (modbus_connect(ctx) != 0) {
    modbus_free(ctx);
    return r;
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint16_t regs[125];
    while (!stop.load(std::memory_order_relaxed)) {
      if (modbus_read_registers(ctx, 0, 125, regs) != 125) break;
    }
  });
  r = MeasureSlave();
  stop = true;
  reader.join();
  modbus_close(ctx);
  modbus_free(ctx);
  return r;
}

// `points` INT16 holding points spread evenly over registers 0..124 (two points: 0 and
// 124, so one 125-register request either way).
void BM_PollPath(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  for (auto _ : state) {
    LinkWithDevice setup(0, kAddByAction);
    const bool ready = setup.ok() && WaitFor([] {
      std::string e;
      auto device = FindDeviceFromPath(LinkWithDevice::device(), e);
      return device && device->GetDevStatusFromDevice() == MODBUS_DEV_READY;
    });
    if (!ready) {
      state.SkipWithError(setup.ok() ? "the device is not ready" : setup.error().c_str());
      return;
    }
    for (int i = 0; i < points; ++i) {
      _MODBUS_LINK_POINT_CONFIG cfg;
      cfg.sysUnitName = "unit";
      cfg.numberOfRegisters = 1;
      cfg.offset = points == 1 ? 0 : static_cast<uint32_t>(i * 124 / (points - 1));
      cfg.size = GetSizeFromPointDataType(MODBUS_DATA_TYPE_INT16, MODBUS_POINT_TYPE_HOLDING, 1);
      std::string err;
      if (AddPointProc(LinkWithDevice::device(), "p" + std::to_string(i), cfg, MODBUS_POINT_TYPE_HOLDING,
                       MODBUS_DATA_TYPE_INT16, err, kAddByImport) != 0) {
        state.SkipWithError(("point: " + err).c_str());
        return;
      }
    }
    std::string err;
    if (StartDeviceProc(LinkWithDevice::device(), kPathIsDevice, err) != 0) {
      state.SkipWithError(("start: " + err).c_str());
      return;
    }
    const size_t seen = Slave().HandledCount();
    if (!WaitFor([&] { return Slave().HandledCount() > seen + 10; })) {
      state.SkipWithError("the device does not poll");
      return;
    }
    const Rate link = MeasureSlave();
    StopDeviceProc(LinkWithDevice::device(), kStopOnly, err);
    const Rate plain = PlainLoop();
    state.counters["link_req_per_s"] = link.requests_per_second;
    state.counters["plain_req_per_s"] = plain.requests_per_second;
    state.counters["ratio"] = plain.requests_per_second > 0 ? link.requests_per_second / plain.requests_per_second : 0;
    state.counters["link_cpu_us_per_req"] = link.cpu_us_per_request;
    state.counters["plain_cpu_us_per_req"] = plain.cpu_us_per_request;
  }
}
BENCHMARK(BM_PollPath)->ArgName("points")->Arg(125)->Arg(2)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
