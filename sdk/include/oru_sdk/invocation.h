#pragma once
// Invocation: what the invoker of an action and the work the action does share.
//
// The invoker (the access interface) answers by a deadline; the work learns it here and
// waits for nothing beyond it. Work that cannot be taken back once begun (a value sent
// to a device) begins only while the invoker still waits, and the invoker gives up only
// while none of it runs: an invocation answered as timed out never has such work begin
// afterwards. Work that finds the link too busy to take it refuses the invocation, which
// is then answered as busy (errc::busy) whatever row the handler sends.
//
// The SDK makes one for every invocation (without a deadline unless the invoker gives
// one) and makes it current on the thread that runs the action handler.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zelko {
namespace oru_sdk {

class Invocation {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Invocation(Clock::time_point deadline = Clock::time_point::max()) : deadline_(deadline) {}
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  Clock::time_point deadline() const { return deadline_; }

  // The invocation whose handler runs on the calling thread; null elsewhere.
  static const std::shared_ptr<Invocation>& current();
  // Makes `invocation` current on this thread for the scope's life.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<Invocation> invocation);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<Invocation> previous_;
  };

  // Irrevocable work begins: false (and it must not begin) once the deadline has passed
  // or the invoker has given up. Each true is followed by one end_irrevocable().
  bool begin_irrevocable();
  void end_irrevocable();
  // The invoker gives up at its deadline: waits while irrevocable work runs, and from
  // then on none begins. True when some began before (its outcome is the answer to wait
  // for); false when none ever did, so a timeout answer tells the whole truth.
  bool give_up();

  // The work refuses the invocation: the link is too busy to take it now.
  void refuse_busy(const std::string& reason);
  std::optional<std::string> busy_reason() const;

 private:
  const Clock::time_point deadline_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int in_flight_ = 0;
  bool began_ = false;
  bool given_up_ = false;
  std::optional<std::string> busy_;
};

}  // namespace oru_sdk
}  // namespace zelko
