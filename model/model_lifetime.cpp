/*
 * Delays the freeing of objects handed out by lookups, through a queue of pin batches that belongs
 * to the calling thread. A new batch goes to the back and old ones are released from the front,
 * while Add pins into the newest batch, so one must have been started on the same thread before.
 * The object is destroyed by whichever comes last, its retirement or the release of its final pin.
 */
#include "model/model_lifetime.h"

#include <chrono>
#include <deque>
#include <vector>

namespace modbus_model_internal {
namespace {

struct PinEntry {
  Lifetime* lifetime;
  DestroyFunc destroy;
  void* object;
};

void Release(const PinEntry& pin) {
  if (pin.lifetime->ReleasePin()) pin.destroy(pin.object);
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

class PinQueue {
 public:
  ~PinQueue() {
    while (!batches_.empty()) ReleaseOldest();
  }
  void StartBatch() {
    const uint64_t now = NowMs();
    batches_.push_back(Batch{now, {}});
    // The new batch is already counted, so pushing the 33rd makes the first one eligible: it then
    // has 32 newer ones and goes once it is 2000 ms old.
    while (batches_.size() > kMaxPinBatches + 1 ||
           (batches_.size() > kPinBatches && now - batches_.front().started >= kPinMinAgeMs)) {
      ReleaseOldest();
    }
  }
  void Add(const PinEntry& pin) { batches_.back().pins.push_back(pin); }

 private:
  struct Batch {
    uint64_t started;
    std::vector<PinEntry> pins;
  };
  void ReleaseOldest() {
    // Take the batch out first: freeing an object must not see a half-released queue.
    std::vector<PinEntry> pins;
    pins.swap(batches_.front().pins);
    batches_.pop_front();
    for (const auto& pin : pins) Release(pin);
  }
  std::deque<Batch> batches_;
};

PinQueue& ThreadQueue() {
  thread_local PinQueue queue;
  return queue;
}

}  // namespace

PinBatch::PinBatch() { ThreadQueue().StartBatch(); }

PinBatch::PinBatch(Lifetime& lifetime, DestroyFunc destroy, void* object) {
  if (!lifetime.IsManaged()) {
    ThreadQueue().StartBatch();
    return;
  }
  lifetime.AddPin();  // before the oldest batch (perhaps its last pin) is released
  ThreadQueue().StartBatch();
  ThreadQueue().Add(PinEntry{&lifetime, destroy, object});
}

void PinBatch::Add(Lifetime& lifetime, DestroyFunc destroy, void* object) {
  lifetime.AddPin();
  ThreadQueue().Add(PinEntry{&lifetime, destroy, object});
}

void RetireObject(Lifetime& lifetime, DestroyFunc destroy, void* object) {
  if (lifetime.Retire()) destroy(object);
}

}  // namespace modbus_model_internal
