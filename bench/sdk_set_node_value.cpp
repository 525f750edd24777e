// set_node_value with its completion: the poll cycle publishes every point every cycle.
#include <benchmark/benchmark.h>

#include <atomic>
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

// One iteration: a batch of values sent to `points` nodes in turn, and every one of
// their completions run.
void BM_SetNodeValue(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  Link link;
  IResponder& r = *link.responder();
  NodeBuilder b("/");
  b.make_node("dev", "node").serializable(2);
  std::vector<NodePath> paths;
  for (int i = 0; i < points; ++i) {
    std::string name = "pt" + std::to_string(i);
    b.make_node("dev/" + name, "node").type(ValueType::Number).serializable(1);
    paths.emplace_back("/dev/" + name);
  }
  r.build_nodes(b, nullptr);
  link.wait_until_idle();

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

// The same from four publishing threads (several devices polling at once).
void BM_SetNodeValueThreads(benchmark::State& state) {
  static Link* link = nullptr;
  static std::vector<NodePath> paths;
  if (state.thread_index() == 0) {
    link = new Link();
    NodeBuilder b("/");
    b.make_node("dev", "node");
    paths.clear();
    for (int i = 0; i < 400; ++i) {
      b.make_node("dev/pt" + std::to_string(i), "node");
      paths.emplace_back("/dev/pt" + std::to_string(i));
    }
    link->responder()->build_nodes(b, nullptr);
    link->wait_until_idle();
  }
  int64_t sent = 0;
  std::atomic<int64_t> mine{0};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      link->responder()->set_node_value(paths[(state.thread_index() * 100 + sent % 100)], static_cast<long long>(sent),
                                        [&mine](const std::error_code&) { mine.fetch_add(1, std::memory_order_release); });
      ++sent;
    }
    await(mine, sent);
  }
  state.SetItemsProcessed(sent);
  state.counters["values_per_second"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    // Every thread has left its loop here (the loop ends at a common barrier).
    link->wait_until_idle();
    delete link;
    link = nullptr;
  }
}
BENCHMARK(BM_SetNodeValueThreads)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
