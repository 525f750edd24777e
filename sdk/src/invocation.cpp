/*
 * Keeps the invocation each thread is working for, and settles under one mutex whether an
 * irrevocable step may still begin or the waiting side has given up.
 */
#include <oru_sdk/invocation.h>

namespace zelko {
namespace oru_sdk {

namespace {
thread_local std::shared_ptr<Invocation> t_current;
}  // namespace

const std::shared_ptr<Invocation>& Invocation::current() { return t_current; }

// Scopes nest: the outer invocation is parked here and put back by the destructor, which must run
// on the same thread.
Invocation::Scope::Scope(std::shared_ptr<Invocation> invocation) : previous_(std::move(t_current)) {
  t_current = std::move(invocation);
}

Invocation::Scope::~Scope() { t_current = std::move(previous_); }

bool Invocation::begin_irrevocable() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (given_up_ || Clock::now() >= deadline_) return false;
  ++in_flight_;
  began_ = true;
  return true;
}

void Invocation::end_irrevocable() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
  }
  idle_.notify_all();
}

bool Invocation::give_up() {
  std::unique_lock<std::mutex> lock(mutex_);
  // No time limit, so each successful begin_irrevocable needs its end_irrevocable; a refused one
  // must not call it.
  idle_.wait(lock, [this] { return in_flight_ == 0; });
  given_up_ = true;
  return began_;
}

void Invocation::refuse_busy(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first reason stays.
  if (!busy_) busy_ = reason;
}

std::optional<std::string> Invocation::busy_reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

}  // namespace oru_sdk
}  // namespace zelko
