#pragma once
// What a connection keeps about its line besides the context: the lock that the
// devices of the line take in turns, and what the poll and connect threads learn about
// the line between a connect and the next.

#include <atomic>
#include <condition_variable>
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
    const uint64_t ticket = next_++;
    if (serving_ != ticket) turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  void unlock() {
    bool waiters;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++serving_;
      waiters = next_ != serving_;
    }
    if (waiters) turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;     // the ticket of the next lock call
  uint64_t serving_ = 0;  // the ticket that holds the lock, or the next to get it
};

// Consecutive poll cycles in which every request of a TCP line timed out after which
// the line counts as lost (a half-open line: no answer, no FIN, no reset).
constexpr int kSilentCyclesLost = 3;

struct LineState {
  // Under the polling mutex.
  bool flushBeforeNext = false;  // a request failed: what may still arrive is stale
  int silentCycles = 0;          // consecutive cycles in which every request timed out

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
};

}  // namespace modbus_line
