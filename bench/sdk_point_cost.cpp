// The cost of a point: heap bytes per point (engine object and its nodes with their
// actions) for 10k points on one device, and the time of an "addpoint" invoked as the
// access interface does (on an SDK thread, the creator waiting for its chain).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "bench/poll_support.h"
#include "engine/modbus_proc.h"
#include "model/modbus_mgr.h"
#include "tests/support/link_records.h"

namespace {

using namespace bench_poll;
using zelko::oru_sdk::NodePath;
using zelko::oru_sdk::Variant;
using zelko::oru_sdk::VariantMap;

// Counts bytes in use in malloc's arenas; blocks malloc maps on their own are not in this figure.
// The trim hands free pages back to the system, which matters to a RssBytes call that follows.
double HeapBytes() {
  malloc_trim(0);
  return static_cast<double>(mallinfo2().uordblks);
}

// The second field of statm is the resident size in pages: 2500 pages of 4096 bytes give 10240000.
// Returns 0 if the file cannot be opened or parsed.
double RssBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

_MODBUS_LINK_POINT_CONFIG Int16At(uint32_t offset) {
  return modbus_test::PointCfg(MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, offset);
}

// Second argument: the add mode, kAddByImport (object and nodes) or kAddRegisterOnly (the
// object only, no node): their difference is what the nodes cost.
void BM_PointHeapBytes(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  const auto mode = static_cast<unsigned char>(state.range(1));
  for (auto _ : state) {
    LinkWithDevice setup(1000, kAddByImport);
    if (!setup.ok()) {
      state.SkipWithError(setup.error().c_str());
      return;
    }
    setup.link().wait_until_idle();
    const double heap0 = HeapBytes();
    const double rss0 = RssBytes();
    for (int i = 0; i < points; ++i) {
      std::string err;
      if (AddPointProc(LinkWithDevice::device(), "point" + std::to_string(i), Int16At(static_cast<uint32_t>(i % 60000)),
                       MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, err, mode) != 0) {
        state.SkipWithError(("point: " + err).c_str());
        return;
      }
    }
    setup.link().wait_until_idle();
    state.counters["heap_bytes_per_point"] = (HeapBytes() - heap0) / points;
    state.counters["rss_bytes_per_point"] = (RssBytes() - rss0) / points;
  }
}
BENCHMARK(BM_PointHeapBytes)->ArgNames({"points", "mode"})->Args({10000, kAddByImport})->Args({10000, kAddRegisterOnly})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AddPointAction(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  for (auto _ : state) {
    LinkWithDevice setup(1000, kAddByImport);
    if (!setup.ok()) {
      state.SkipWithError(setup.error().c_str());
      return;
    }
    setup.link().wait_until_idle();
    const NodePath action = LinkWithDevice::device() / "addpoint";
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < points; ++i) {
      VariantMap params{{"name", "p" + std::to_string(i)}, {"type", "HOLDING"}, {"offset", i},
                        {"numberOfRegisters", 1},          {"dataType", "INT16"}, {"bit", -1},
                        {"scaling", 1.0},                  {"scalingOffset", 0.0}, {"isWritable", true}};
      std::promise<zelko::oru_sdk::ActionAnswer> answered;
      setup.link().invoke_action(action, Variant(params), zelko::oru_sdk::PermissionLevel::Admin, {},
                                 [&](const zelko::oru_sdk::ActionAnswer& a) { answered.set_value(a); });
      const auto answer = answered.get_future().get();
      if (!answer.success) {
        state.SkipWithError(("addpoint: " + answer.text).c_str());
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ms_per_point"] = seconds * 1e3 / points;
  }
}
BENCHMARK(BM_AddPointAction)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
