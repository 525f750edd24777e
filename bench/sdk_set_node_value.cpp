// set_node_value with its completion: the poll cycle publishes every point every cycle.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <oru_sdk/oru_sdk.h>

using namespace zelko::oru_sdk;

namespace {

constexpr int kBatch = 1000;

// Wait (spinning) until `n` completions have run.
void await(const std::atomic<int64_t>& completed, int64_t n) {
  while (completed.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

// One device node with `points` number nodes below it; gives their paths.
std::vector<NodePath> BuildPoints(Link& link, int points) {
  NodeBuilder b("/");
  b.make_node("dev", "node").serializable(2);
  std::vector<NodePath> paths;
  for (int i = 0; i < points; ++i) {
    std::string name = "pt" + std::to_string(i);
    b.make_node("dev/" + name, "node").type(ValueType::Number).serializable(1);
    paths.emplace_back("/dev/" + name);
  }
  link.responder()->build_nodes(b, nullptr);
  link.wait_until_idle();
  return paths;
}

// One iteration: a batch of values sent to `points` nodes in turn, and every one of
// their completions run.
void BM_SetNodeValue(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  Link link;
  IResponder& r = *link.responder();
  const std::vector<NodePath> paths = BuildPoints(link, points);

  std::atomic<int64_t> completed{0};
  int64_t sent = 0;
  double value = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      r.set_node_value(paths[sent % points], value, [&completed](const std::error_code&) {
        completed.fetch_add(1, std::memory_order_release);
      });
      ++sent;
      value += 0.5;
    }
    await(completed, sent);
  }
  state.SetItemsProcessed(sent);
  state.counters["values_per_second"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetNodeValue)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

// The poll path: the completion only logs a failure, so a success queues nothing.
void BM_SetNodeValueFailureOnly(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  Link link;
  IResponder& r = *link.responder();
  const std::vector<NodePath> paths = BuildPoints(link, points);
  std::atomic<int64_t> failed{0};
  int64_t sent = 0;
  double value = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      r.set_node_value(paths[sent % points], value,
                       on_failure([&failed](const std::error_code&) { failed.fetch_add(1); }));
      ++sent;
      value += 0.5;
    }
  }
  link.wait_until_idle();
  if (failed.load() != 0) state.SkipWithError("a value was refused");
  state.SetItemsProcessed(sent);
  state.counters["values_per_second"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetNodeValueFailureOnly)->Arg(1)->Arg(10000)->UseRealTime();

// Shared by the benchmarks with several publishing threads: one device of 100 points per
// thread, built by thread 0 before the others start.
struct SharedLink {
  std::unique_ptr<Link> link;
  std::vector<NodePath> paths;
  void build(int threads) {
    link = std::make_unique<Link>();
    NodeBuilder b("/");
    paths.clear();
    for (int t = 0; t < threads; ++t) {
      b.make_node("dev" + std::to_string(t), "node").serializable(2);
      for (int i = 0; i < 100; ++i) {
        b.make_node("dev" + std::to_string(t) + "/pt" + std::to_string(i), "node").serializable(1);
        paths.emplace_back("/dev" + std::to_string(t) + "/pt" + std::to_string(i));
      }
    }
    link->responder()->build_nodes(b, nullptr);
    link->wait_until_idle();
  }
};
SharedLink g_shared;

// Several publishing threads (devices polling at once), each waiting for its own
// completions at the end of every batch.
void BM_SetNodeValueThreads(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared.build(state.threads());
  int64_t sent = 0;
  std::atomic<int64_t> mine{0};
  const std::size_t first = static_cast<std::size_t>(state.thread_index()) * 100;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      g_shared.link->responder()->set_node_value(
          g_shared.paths[first + sent % 100], static_cast<long long>(sent),
          [&mine](const std::error_code&) { mine.fetch_add(1, std::memory_order_release); });
      ++sent;
    }
    await(mine, sent);
  }
  state.SetItemsProcessed(sent);
  state.counters["values_per_second"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    // Every thread has left its loop here (the loop ends at a common barrier).
    g_shared.link->wait_until_idle();
    g_shared.link.reset();
  }
}
BENCHMARK(BM_SetNodeValueThreads)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The same with the poll path's failure-only completion.
void BM_SetNodeValueThreadsFailureOnly(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared.build(state.threads());
  int64_t sent = 0;
  const std::size_t first = static_cast<std::size_t>(state.thread_index()) * 100;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      g_shared.link->responder()->set_node_value(g_shared.paths[first + sent % 100], static_cast<long long>(sent),
                                                 on_failure([](const std::error_code&) { std::abort(); }));
      ++sent;
    }
  }
  state.SetItemsProcessed(sent);
  state.counters["values_per_second"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    g_shared.link->wait_until_idle();
    g_shared.link.reset();
  }
}
BENCHMARK(BM_SetNodeValueThreadsFailureOnly)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Publication while another thread takes store images of a 100k-node tree over and
// over: the image is copied under a shared lock, so publishers go on.
void BM_SetNodeValueDuringExport(benchmark::State& state) {
  Link link;
  IResponder& r = *link.responder();
  NodeBuilder b("/");
  for (int d = 0; d < 500; ++d) {
    const std::string dev = "dev" + std::to_string(d);
    b.make_node(dev, "node").serializable(1).config("$$$isit", "device");
    for (int i = 0; i < 200; ++i) {
      b.make_node(dev + "/pt" + std::to_string(i), "node")
          .serializable(2)
          .config("$$$isit", "point")
          .config("$name", "pt" + std::to_string(i))
          .value(static_cast<long long>(i));
    }
  }
  r.build_nodes(b, nullptr);
  link.wait_until_idle();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> images{0};
  std::thread exporter([&] {
    while (!stop.load()) {
      benchmark::DoNotOptimize(link.export_image());
      images.fetch_add(1);
    }
  });
  const NodePath path("/dev7/pt3");
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) r.set_node_value(path, static_cast<long long>(sent++), nullptr);
  }
  stop = true;
  exporter.join();
  state.SetItemsProcessed(sent);
  state.counters["values_per_second"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["images"] = static_cast<double>(images.load());
}
BENCHMARK(BM_SetNodeValueDuringExport)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
