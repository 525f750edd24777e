#include "model/model_lifetime.h"

#include <array>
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

class PinRing {
 public:
  ~PinRing() {
    for (auto& batch : batches_) ReleaseBatch(batch);
  }
  void StartBatch() {
    current_ = (current_ + 1) % batches_.size();
    // Swap out first: freeing an object must not see a half-cleared batch.
    std::vector<PinEntry> old;
    old.swap(batches_[current_]);
    ReleaseBatch(old);
  }
  void Add(const PinEntry& pin) { batches_[current_].push_back(pin); }

 private:
  static void ReleaseBatch(std::vector<PinEntry>& batch) {
    std::vector<PinEntry> pins;
    pins.swap(batch);
    for (const auto& pin : pins) Release(pin);
  }
  std::array<std::vector<PinEntry>, kPinBatches> batches_;
  std::size_t current_ = 0;
};

PinRing& ThreadRing() {
  thread_local PinRing ring;
  return ring;
}

}  // namespace

PinBatch::PinBatch() { ThreadRing().StartBatch(); }

void PinBatch::Add(Lifetime& lifetime, DestroyFunc destroy, void* object) {
  lifetime.AddPin();
  ThreadRing().Add(PinEntry{&lifetime, destroy, object});
}

void RetireObject(Lifetime& lifetime, DestroyFunc destroy, void* object) {
  if (lifetime.Retire()) destroy(object);
}

}  // namespace modbus_model_internal
