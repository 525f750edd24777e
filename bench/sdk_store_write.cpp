// A store write of a plant-sized tree (500 devices x 200 points, each point with its ten
// attributes and four action children, as the link builds them) while a publisher keeps
// setting values: the time of the image and of the write, the file size, and the
// longest single set_node_value during it (how long publication stood still).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <oru_sdk/oru_sdk.h>

#include "sdk/shell/data_folder.h"

using namespace zelko::oru_sdk;

namespace {

void BuildPlant(Link& link, int devices, int points) {
  IResponder& r = *link.responder();
  for (int d = 0; d < devices; ++d) {
    const std::string dev = "dev" + std::to_string(d);
    NodeBuilder b("/");
    b.make_node(dev, "node").serializable(1).config("$$$isit", "device");
    for (int i = 0; i < points; ++i) {
      const std::string pt = dev + "/point" + std::to_string(i);
      b.make_node(pt, "node")
          .display_name("point" + std::to_string(i))
          .type(ValueType::Number)
          .serializable(1)
          .config("$$$isit", "point")
          .config("$registerType", "HOLDING")
          .config("$offset", static_cast<unsigned long long>(i))
          .config("$dataType", "INT16")
          .config("$numberOfRegisters", 1ULL)
          .config("$bit", -1LL)
          .config("$scaling", 1.0)
          .config("$scalingOffset", 0.0)
          .config("$isWritable", true)
          .config("$sysUnitName", "unit");
      for (const char* action : {"setvalue", "editpoint", "clone", "delete"}) {
        b.make_node(pt + "/" + action, "node").display_name(action).serializable(1).config("$$$isit", "action");
      }
    }
    r.build_nodes(b, nullptr);
  }
  link.wait_until_idle();
}

void BM_StoreWriteWhilePublishing(benchmark::State& state) {
  Link link;
  BuildPlant(link, static_cast<int>(state.range(0)), 200);
  char dir[] = "/tmp/bench_store_XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(dir) + "/link_store.json";
  shell::StoreFile file(path);

  std::atomic<bool> stop{false};
  std::atomic<long long> longest_ns{0};
  std::atomic<long long> published{0};
  std::thread publisher([&] {
    const NodePath p("/dev3/point7");
    long long n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const auto t0 = std::chrono::steady_clock::now();
      link.responder()->set_node_value(p, n++, nullptr);
      const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      if (ns > longest_ns.load(std::memory_order_relaxed)) longest_ns.store(ns, std::memory_order_relaxed);
      published.fetch_add(1, std::memory_order_relaxed);
    }
  });
  double image_ms = 0, write_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    VariantBase image = link.export_image();
    const auto t1 = std::chrono::steady_clock::now();
    file.write(std::move(image));
    const auto t2 = std::chrono::steady_clock::now();
    image_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    write_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  stop = true;
  publisher.join();
  const double n = static_cast<double>(state.iterations());
  state.counters["image_ms"] = image_ms / n;
  state.counters["write_ms"] = write_ms / n;
  state.counters["longest_set_ms"] = static_cast<double>(longest_ns.load()) / 1e6;
  state.counters["values_per_second"] = benchmark::Counter(static_cast<double>(published.load()), benchmark::Counter::kIsRate);
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    state.counters["file_mb"] = static_cast<double>(std::ftell(f)) / 1e6;
    std::fclose(f);
  }
  std::remove(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_StoreWriteWhilePublishing)->ArgName("devices")->Arg(500)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
