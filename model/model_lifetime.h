#pragma once
// Deferred destruction of connections and devices.
//
// Lookups hand out raw pointers without taking the owner's mutex, while another thread
// may remove the object under that mutex. So that a looked-up object is never freed
// under its user:
//  - a removal first tears the object down (threads stopped and joined, context closed,
//    maps emptied) and then retires it; the memory and the members (mutexes, maps,
//    path) stay valid until no thread pins the object any more;
//  - every lookup pins what it gives out in a per-thread queue of lookup batches (one
//    batch per lookup or map copy); a batch is released once the thread has made
//    kPinBatches newer ones and the batch is at least kPinMinAgeMs old (or, whatever its
//    age, once kMaxPinBatches newer ones exist); all are released when the thread ends;
//  - a member call on a connection that starts a batch (its device lookups and map copy)
//    pins the connection itself again, so an object stays valid while a thread keeps
//    using it.
// A looked-up pointer therefore stays usable (perhaps as an emptied, retired object)
// for at least the next kPinBatches lookups of the same thread and, within
// kMaxPinBatches lookups, for at least kPinMinAgeMs.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace modbus_model_internal {

constexpr std::size_t kPinBatches = 32;
constexpr std::size_t kMaxPinBatches = 4096;
constexpr uint64_t kPinMinAgeMs = 2000;

using DestroyFunc = void (*)(void* object);

class Lifetime {
 public:
  // Called while the object is still reachable through its owner's (locked) map, or
  // while the caller already holds a pin on it.
  void AddPin() { state_.fetch_add(2, std::memory_order_acq_rel); }
  // Gives true when this released the last pin of a retired object.
  bool ReleasePin() { return state_.fetch_sub(2, std::memory_order_acq_rel) == 3; }
  // Marks the object retired; gives true when no pin holds it (free it now).
  bool Retire() { return state_.fetch_or(1, std::memory_order_acq_rel) == 0; }
  bool IsRetired() const { return (state_.load(std::memory_order_acquire) & 1u) != 0; }
  // Set once the object is in its owner's map: from then on it is freed only by
  // RetireObject and its pins, never deleted directly.
  void SetManaged() { managed_.store(true, std::memory_order_release); }
  bool IsManaged() const { return managed_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint32_t> state_{0};  // pins * 2, plus 1 once retired
  std::atomic<bool> managed_{false};
};

// Starts a new pin batch of the calling thread, releasing its oldest one. Create it
// before taking the map lock: releasing may free retired objects.
class PinBatch {
 public:
  PinBatch();
  // As above, but first pins `object` again when it is managed (a valid object the
  // caller is using, for example the one whose member starts the batch), so that
  // releasing the oldest batch cannot free it. An unmanaged object is left unpinned: it
  // may be deleted directly, which must leave no pin behind.
  PinBatch(Lifetime& lifetime, DestroyFunc destroy, void* object);
  PinBatch(const PinBatch&) = delete;
  PinBatch& operator=(const PinBatch&) = delete;
  // Pins `object` in this batch; call with the owner's map lock held.
  void Add(Lifetime& lifetime, DestroyFunc destroy, void* object);
};

// Retires a torn-down object; frees it at once when nothing pins it.
void RetireObject(Lifetime& lifetime, DestroyFunc destroy, void* object);

}  // namespace modbus_model_internal
