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

#include "sdk/shell/access_server.h"
#include "sdk/shell/data_folder.h"
#include "sdk/shell/node_json_writer.h"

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

// Sets one value over and over on its own thread, recording the longest single call.
class Publisher {
 public:
  explicit Publisher(Link& link)
      : thread_([this, &link] {
          const NodePath p("/dev3/point7");
          long long n = 0;
          while (!stop_.load(std::memory_order_relaxed)) {
            const auto t0 = std::chrono::steady_clock::now();
            link.responder()->set_node_value(p, n++, nullptr);
            const long long ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
            if (ns > longest_ns_.load(std::memory_order_relaxed)) longest_ns_.store(ns, std::memory_order_relaxed);
            published_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {}
  // Stops the thread and reports its figures into `state`.
  void finish(benchmark::State& state) {
    stop_ = true;
    thread_.join();
    state.counters["longest_set_ms"] = static_cast<double>(longest_ns_.load()) / 1e6;
    state.counters["values_per_second"] =
        benchmark::Counter(static_cast<double>(published_.load()), benchmark::Counter::kIsRate);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> longest_ns_{0};
  std::atomic<long long> published_{0};
  std::thread thread_;
};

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

  Publisher publisher(link);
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
  publisher.finish(state);
  const double n = static_cast<double>(state.iterations());
  state.counters["image_ms"] = image_ms / n;
  state.counters["write_ms"] = write_ms / n;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    state.counters["file_mb"] = static_cast<double>(std::ftell(f)) / 1e6;
    std::fclose(f);
  }
  std::remove(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_StoreWriteWhilePublishing)->ArgName("devices")->Arg(500)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A whole-tree read while a publisher keeps setting values: the nodes as the SDK hands
// them out (`copy`), and the tree and values answers of the access interface as the
// JSON text it sends (`tree_answer`, `values_answer`; the tree answer in the pieces it
// is sent in).
enum class TreeRead { Copy, TreeAnswer, ValuesAnswer };

void BM_TreeReadWhilePublishing(benchmark::State& state, TreeRead read) {
  Link link;
  BuildPlant(link, static_cast<int>(state.range(0)), 200);
  Publisher publisher(link);
  std::size_t nodes = 0, bytes = 0;
  for (auto _ : state) {
    nodes = 0;
    if (read == TreeRead::Copy) link.read_subtree(NodePath("/"), [&](const NodeInfo&, std::size_t) { ++nodes; });
    if (read == TreeRead::TreeAnswer) {
      bytes = 0;
      shell::write_tree(link, NodePath("/"), shell::kTreePiece, [&](const std::string& piece) {
        bytes += piece.size();
        return true;
      });
    }
    if (read == TreeRead::ValuesAnswer) bytes = shell::values_text(link, NodePath("/"))->size();
  }
  if (!nodes) link.read_subtree(NodePath("/"), [&](const NodeInfo&, std::size_t) { ++nodes; });
  publisher.finish(state);
  state.counters["nodes"] = static_cast<double>(nodes);
  if (bytes) {
    state.counters["answer_mb"] = static_cast<double>(bytes) / 1e6;
    state.counters["bytes_per_node"] = static_cast<double>(bytes) / static_cast<double>(nodes);
  }
}
BENCHMARK_CAPTURE(BM_TreeReadWhilePublishing, copy, TreeRead::Copy)
    ->ArgName("devices")->Arg(500)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TreeReadWhilePublishing, tree_answer, TreeRead::TreeAnswer)
    ->ArgName("devices")->Arg(500)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TreeReadWhilePublishing, values_answer, TreeRead::ValuesAnswer)
    ->ArgName("devices")->Arg(500)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reading a store's text back, as a start does before it imports the tree.
void BM_StoreRead(benchmark::State& state) {
  std::string text;
  {
    Link link;
    BuildPlant(link, static_cast<int>(state.range(0)), 200);
    text = json::to_json_string(link.export_image());
  }
  for (auto _ : state) benchmark::DoNotOptimize(json::from_json_string(text));
  state.counters["text_mb"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_StoreRead)->ArgName("devices")->Arg(50)->Arg(500)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
