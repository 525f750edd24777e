#pragma once
// Deferred destruction of connections and devices.
//
// Lookups hand out raw pointers without taking the owner's mutex, while another thread
// may remove the object under that mutex. So that a looked-up object is never freed
// under its user:
//  - a removal first tears the object down (threads stopped and joined, context closed,
//    maps emptied) and then retires it; the memory and the members (mutexes, maps,
//    path) stay valid until no thread pins the object any more;
//  - every lookup pins what it gives out in a small per-thread ring of the most recent
//    lookup batches (one batch per lookup or map copy); the oldest batch is released when
//    the thread makes a new one, and all are released when the thread ends.
// A looked-up pointer therefore stays usable (perhaps as an emptied, retired object)
// for the next kPinBatches lookups of the same thread.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace modbus_model_internal {

constexpr std::size_t kPinBatches = 32;

using DestroyFunc = void (*)(void* object);

class Lifetime {
 public:
  // Called while the object is still reachable through its owner's (locked) map.
  void AddPin() { state_.fetch_add(2, std::memory_order_acq_rel); }
  // Gives true when this released the last pin of a retired object.
  bool ReleasePin() { return state_.fetch_sub(2, std::memory_order_acq_rel) == 3; }
  // Marks the object retired; gives true when no pin holds it (free it now).
  bool Retire() { return state_.fetch_or(1, std::memory_order_acq_rel) == 0; }
  bool IsRetired() const { return (state_.load(std::memory_order_acquire) & 1u) != 0; }

 private:
  std::atomic<uint32_t> state_{0};  // pins * 2, plus 1 once retired
};

// Starts a new pin batch of the calling thread, releasing its oldest one. Create it
// before taking the map lock: releasing may free retired objects.
class PinBatch {
 public:
  PinBatch();
  PinBatch(const PinBatch&) = delete;
  PinBatch& operator=(const PinBatch&) = delete;
  // Pins `object` in this batch; call with the owner's map lock held.
  void Add(Lifetime& lifetime, DestroyFunc destroy, void* object);
};

// Retires a torn-down object; frees it at once when nothing pins it.
void RetireObject(Lifetime& lifetime, DestroyFunc destroy, void* object);

}  // namespace modbus_model_internal
