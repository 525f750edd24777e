#include "dispatcher.h"

#include <exception>

#include <oru_sdk/error.h>
#include <oru_sdk/logger.h>

namespace zelko {
namespace oru_sdk {

namespace {
void run_guarded(const Dispatcher::Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log_message(LogLevel::Error, make_oru_error(errc::action_failed),
                std::string("exception left a completion: ") + e.what());
  } catch (...) {
    log_message(LogLevel::Error, make_oru_error(errc::action_failed), "exception left a completion");
  }
}
}  // namespace

Dispatcher::Dispatcher(std::chrono::milliseconds stall_time, std::chrono::milliseconds idle_time)
    : stall_time_(stall_time), idle_time_(idle_time) {
  monitor_ = std::thread([this] { monitor_loop(); });
}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::post(Task task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) {
    lock.unlock();
    run_guarded(task);
    return;
  }
  queue_.push_back(std::move(task));
  if (fresh_running_ == 0 && idle_workers_ > 0) work_cv_.notify_one();
  // The monitor always learns of queued work: an idle worker woken above may take an
  // earlier task that then blocks, and only the monitor moves the queue on from there.
  if (monitor_sleeping_) monitor_cv_.notify_one();
}

bool Dispatcher::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_cv_.wait_for(lock, timeout, [this] { return queue_.empty() && busy_ == 0; });
}

std::size_t Dispatcher::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_workers_;
}

void Dispatcher::spawn_locked() {
  workers_.emplace_back();
  auto it = std::prev(workers_.end());
  ++live_workers_;
  it->thread = std::thread([this, it] { worker_loop(it); });
}

void Dispatcher::reap_locked(std::unique_lock<std::mutex>& lock) {
  std::list<Worker> done;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished) done.splice(done.end(), workers_, it);
    it = next;
  }
  if (done.empty()) return;
  lock.unlock();
  for (auto& w : done) w.thread.join();
  lock.lock();
}

void Dispatcher::worker_loop(WorkerIt self) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (can_take_locked()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      self->running_task = true;
      self->stalled = false;
      self->started = std::chrono::steady_clock::now();
      ++fresh_running_;
      ++busy_;
      lock.unlock();
      run_guarded(task);
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      self->running_task = false;
      if (!self->stalled) --fresh_running_;
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
      if (can_take_locked()) work_cv_.notify_one();
      continue;
    }
    if (stopping_ && queue_.empty()) break;
    ++idle_workers_;
    bool woke = work_cv_.wait_for(lock, idle_time_, [this] { return can_take_locked() || (stopping_ && queue_.empty()); });
    --idle_workers_;
    // Shrink: an idle thread ends unless it is the last one.
    if (!woke && live_workers_ > 1) break;
  }
  --live_workers_;
  self->finished = true;
  monitor_cv_.notify_one();
}

void Dispatcher::monitor_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    reap_locked(lock);
    if (stopping_ && queue_.empty() && busy_ == 0 && live_workers_ == 0) break;
    if (stopping_ && queue_.empty() && busy_ == 0) {
      work_cv_.notify_all();
      monitor_cv_.wait_for(lock, std::chrono::milliseconds(5));
      continue;
    }
    if (queue_.empty()) {
      monitor_sleeping_ = true;
      monitor_cv_.wait(lock);
      monitor_sleeping_ = false;
      continue;
    }
    if (fresh_running_ > 0) {
      // Mark tasks that have run too long as stalled; the queue then moves on.
      auto now = std::chrono::steady_clock::now();
      auto next_check = std::chrono::steady_clock::duration::max();
      for (auto& w : workers_) {
        if (!w.running_task || w.stalled) continue;
        auto ran = now - w.started;
        if (ran >= stall_time_) {
          w.stalled = true;
          --fresh_running_;
        } else if (stall_time_ - ran < next_check) {
          next_check = stall_time_ - ran;
        }
      }
      if (fresh_running_ > 0) {
        monitor_cv_.wait_for(lock, next_check + std::chrono::milliseconds(1));
        continue;
      }
    }
    // Work is waiting and nothing running holds it back.
    if (idle_workers_ > 0) {
      work_cv_.notify_one();
      monitor_cv_.wait_for(lock, std::chrono::milliseconds(5));
    } else {
      spawn_locked();
      monitor_cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
}

void Dispatcher::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_ || stopping_) return;
  stopping_ = true;
  work_cv_.notify_all();
  monitor_cv_.notify_all();
  lock.unlock();
  monitor_.join();
  lock.lock();
  reap_locked(lock);
  stopped_ = true;
  // Tasks posted while the last ones finished still run.
  std::deque<Task> rest;
  rest.swap(queue_);
  lock.unlock();
  for (auto& t : rest) run_guarded(t);
}

}  // namespace oru_sdk
}  // namespace zelko
