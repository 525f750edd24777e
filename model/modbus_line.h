#pragma once
// What a connection keeps about its line besides the context: the lock that the
// devices of the line take in turns, and what the poll and connect threads learn about
// the line between a connect and the next.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace modbus_line {

// A mutex that is handed over in the order of the lock calls (first come, first
// served). A plain mutex lets a thread that releases it take it again at once; on a
// shared line the thread of a slave that never answers would then keep the line from
// the other devices for many timeouts in a row.
class FifoMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!held_) {
      held_ = true;
      return;
    }
    // Queued with a wake-up of its own: an unlock wakes the next thread only, not every
    // thread of the line (they all come due at about the same time each cycle).
    Waiter me;
    enqueue_locked(me);
    me.turn.wait(lock, [&me] { return me.granted; });
  }
  // The same, waiting in turn until `deadline` at most: false, and not held, when the
  // deadline comes first.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!held_) {
      held_ = true;
      return true;
    }
    Waiter me;
    enqueue_locked(me);
    if (me.turn.wait_until(lock, deadline, [&me] { return me.granted; })) return true;
    // Not granted, so still queued: taken out again.
    Waiter* before = nullptr;
    for (Waiter* w = head_; w != &me; w = w->next) before = w;
    (before ? before->next : head_) = me.next;
    if (tail_ == &me) tail_ = before;
    return false;
  }
  // The lock calls queued behind the holder now (a test waits on it to queue threads in
  // an order it knows).
  std::size_t waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const Waiter* w = head_; w; w = w->next) ++n;
    return n;
  }
  void unlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    Waiter* next = head_;
    if (!next) {
      held_ = false;
      return;
    }
    // Handed over: the lock stays held, by the first waiter. It is woken under the
    // mutex, since its record lives on its stack and goes once it sees `granted`.
    head_ = next->next;
    if (!head_) tail_ = nullptr;
    next->granted = true;
    next->turn.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;
    Waiter* next = nullptr;
  };
  void enqueue_locked(Waiter& me) {
    if (tail_) {
      tail_->next = &me;
    } else {
      head_ = &me;
    }
    tail_ = &me;
  }
  mutable std::mutex mutex_;
  bool held_ = false;
  Waiter* head_ = nullptr;  // waiters in arrival order
  Waiter* tail_ = nullptr;
};

// How the kernel gives up a TCP flow that no longer carries anything (a NAT or firewall
// that dropped it, a peer host gone without a reset): no byte, acknowledgement, FIN or
// reset comes back. A slave that does not answer is no such flow, its peer's stack still
// acknowledges every request, so this never ends a line whose slave is away or slow.
// - `userTimeoutMs` (TCP_USER_TIMEOUT): a request left unacknowledged that long ends the
//   connection. 30 s lets a congested LAN retransmit about seven times (the waits
//   between retransmissions double from 200 ms) before the flow counts as dead.
// - Keep-alive probes find a dead flow on a line that is quiet between polls: the first
//   after `keepIdleS` without traffic, then every `keepIntervalS`; with the user timeout
//   set, the kernel ends the connection once an unanswered probe is out and nothing came
//   back for `userTimeoutMs` (else after `keepCount` unanswered probes).
// Either way a dead flow is given up within 35 s; its next request then fails and the
// line is lost (Tavlox_modbus_connect gives every TCP line these settings).
struct DeadFlowTimeouts {
  unsigned userTimeoutMs;
  int keepIdleS;
  int keepIntervalS;
  int keepCount;
};
constexpr DeadFlowTimeouts kDeadFlowTimeouts{30000, 15, 5, 3};

// Value writes that may wait for one line or be on it at once; one more is refused at
// once as the link being busy. Each holds the thread of its invocation meanwhile.
constexpr int kMaxWritesPerLine = 8;

struct LineState {
  // Under the polling mutex.
  uint8_t unitId = 0;            // the unit id (slave address) that requests carry
  uint16_t transactionId = 0;    // of the last TCP request
  bool flushBeforeNext = false;  // a request failed: what may still arrive is stale

  // Failed connect attempts in a row, carried over a restart of a line that was lost
  // before it had a clean poll cycle (so a peer that accepts and closes at once is
  // backed off like one that refuses).
  std::atomic<uint8_t> connectFailures{0};
  // Set at a connect, cleared by the first clean poll cycle since.
  std::atomic<bool> uncleanSinceConnect{false};
  // Set when the line is lost before a clean cycle; the next connect thread waits first.
  std::atomic<bool> lostBeforeClean{false};
  // Bumped by every stop, so a restart can tell whether another stop came meanwhile.
  std::atomic<uint64_t> stops{0};
  // Value writes waiting for the line or on it (at most kMaxWritesPerLine).
  std::atomic<int> writes{0};
};

}  // namespace modbus_line
