#include "dispatcher.h"

#include <algorithm>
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

// The dispatcher and task a worker thread is running, for release_current().
thread_local Dispatcher* t_dispatcher = nullptr;
thread_local void* t_worker = nullptr;
}  // namespace

// Runs the tasks posted after stop(), in order, on a thread of its own; a task that
// announces a blocking wait hands the rest of the queue to a new thread, so chains of
// requests still finish. Owned jointly by the dispatcher and its threads, so a thread
// may outlive the dispatcher when the dispatcher's last holder lets go inside one of
// these tasks.
struct Dispatcher::LateRunner {
  std::weak_ptr<LateRunner> self;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> queue;
  bool closing = false;
  bool running = false;             // a thread takes the queue (or is starting to)
  std::thread::id current;          // that thread, once started
  std::list<std::thread> threads;   // every thread started and not yet joined
  std::vector<std::thread::id> done;

  static std::shared_ptr<LateRunner> make() {
    auto runner = std::make_shared<LateRunner>();
    runner->self = runner;
    return runner;
  }
  void post(Task task) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(task));
    if (!running) {
      start_locked();
    } else {
      cv.notify_one();
    }
  }
  void start_locked() {
    // Threads that have ended are joined here (they no longer need the lock).
    for (auto it = threads.begin(); it != threads.end();) {
      auto next = std::next(it);
      if (std::find(done.begin(), done.end(), it->get_id()) != done.end()) {
        it->join();
        threads.erase(it);
      }
      it = next;
    }
    done.clear();
    running = true;
    current = std::thread::id();
    auto keep = self.lock();
    try {
      threads.emplace_back([keep] { keep->run(); });
    } catch (const std::exception& e) {  // the next post or hand-over tries again
      running = false;
      log_message(LogLevel::Error, make_oru_error(errc::busy),
                  std::string("cannot start a thread for the work left after the stop: ") + e.what());
    }
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    if (current != std::this_thread::get_id()) return;
    if (queue.empty()) {
      running = false;
      current = std::thread::id();
    } else {
      start_locked();
    }
  }
  void run();
  void close() {
    std::unique_lock<std::mutex> lock(mutex);
    closing = true;
    cv.notify_all();
    while (!threads.empty()) {
      std::list<std::thread> joining;
      joining.swap(threads);
      lock.unlock();
      for (auto& t : joining) {
        if (t.get_id() == std::this_thread::get_id()) {
          t.detach();  // it ends by itself once its queue is empty
        } else {
          t.join();
        }
      }
      lock.lock();
    }
  }
};

namespace {
thread_local Dispatcher::LateRunner* t_late = nullptr;
}  // namespace

void Dispatcher::LateRunner::run() {
  t_late = this;
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex);
  if (current == std::thread::id()) current = me;
  while (current == me) {
    if (queue.empty()) {
      if (closing) break;
      cv.wait(lock);
      continue;
    }
    Task task = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    run_guarded(task);
    task = nullptr;
    lock.lock();
  }
  if (current == me) {
    running = false;
    current = std::thread::id();
  }
  done.push_back(me);
  t_late = nullptr;
}

Dispatcher::Dispatcher(std::chrono::milliseconds stall_time, std::chrono::milliseconds idle_time,
                       std::chrono::milliseconds long_stall_time)
    : stall_time_(stall_time),
      idle_time_(idle_time),
      long_stall_time_(std::max(long_stall_time, stall_time)),
      late_(LateRunner::make()) {
  monitor_ = std::thread([this] { monitor_loop(); });
}

Dispatcher::~Dispatcher() {
  stop();
  late_->close();
}

void Dispatcher::post(Task task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) {
    lock.unlock();
    late_->post(std::move(task));
    return;
  }
  queue_.push_back(Queued{std::move(task), std::this_thread::get_id()});
  if (fresh_running_ > 0) return;  // the running task's thread takes it next
  if (idle_workers_ > notified_) {
    ++notified_;
    work_cv_.notify_one();
  } else if (notified_ == 0 && starting_ == 0) {
    // Every worker is held by a stalled task: the monitor starts another.
    monitor_cv_.notify_one();
  }
}

bool Dispatcher::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_cv_.wait_for(lock, timeout, [this] { return queue_.empty() && busy_ == 0; });
}

std::size_t Dispatcher::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_workers_;
}

void Dispatcher::release_current() {
  if (t_late) {
    t_late->release();
    return;
  }
  Dispatcher* d = t_dispatcher;
  if (!d || !t_worker) return;
  std::lock_guard<std::mutex> lock(d->mutex_);
  auto& worker = *static_cast<Worker*>(t_worker);
  // The task waits for later tasks, perhaps of its own poster: those may start too.
  worker.released = true;
  d->release_locked(worker);
  if (d->can_take_locked()) d->hand_over_locked();
}

void Dispatcher::release_locked(Worker& worker) {
  if (!worker.running_task || worker.stalled) return;
  worker.stalled = true;
  --fresh_running_;
  if (can_take_locked()) hand_over_locked();
}

std::deque<Dispatcher::Queued>::iterator Dispatcher::next_locked() {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    bool held = false;
    for (const auto& w : workers_) {
      if (w.running_task && !w.released && w.poster == it->poster) {
        held = true;
        break;
      }
    }
    if (!held) return it;
  }
  return queue_.end();
}

void Dispatcher::hand_over_locked() {
  if (idle_workers_ > notified_) {
    ++notified_;
    work_cv_.notify_one();
  } else if (notified_ == 0 && starting_ == 0) {
    spawn_locked();
  }
}

void Dispatcher::spawn_locked() {
  workers_.emplace_back();
  auto it = std::prev(workers_.end());
  ++live_workers_;
  ++starting_;
  try {
    it->thread = std::thread([this, it] { worker_loop(it); });
  } catch (const std::exception& e) {  // std::system_error, std::bad_alloc
    --live_workers_;
    --starting_;
    workers_.erase(it);
    spawn_failed_locked(e.what());
    return;
  }
  spawn_failed_ = false;
}

void Dispatcher::spawn_failed_locked(const char* what) {
  spawn_failed_ = true;
  // The monitor tries again every stall time: one line now and then is enough.
  const auto now = std::chrono::steady_clock::now();
  if (now - spawn_failure_logged_ < std::chrono::seconds(10)) return;
  spawn_failure_logged_ = now;
  log_message(LogLevel::Error, make_oru_error(errc::busy),
              std::string("cannot start a dispatcher thread (work waits until one can be started): ") + what);
}

bool Dispatcher::starved() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spawn_failed_ && idle_workers_ <= notified_;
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
  t_dispatcher = this;
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  auto deadline = std::chrono::steady_clock::now() + idle_time_;
  for (;;) {
    if (can_take_locked()) {
      auto next = next_locked();
      Task task = std::move(next->task);
      self->poster = next->poster;
      if (next == queue_.begin()) {
        queue_.pop_front();
      } else {
        queue_.erase(next);
      }
      self->running_task = true;
      self->stalled = false;
      self->released = false;
      self->started = std::chrono::steady_clock::now();
      ++fresh_running_;
      // The monitor watches running tasks; it sleeps without a time limit only when
      // the dispatcher has been idle for a while.
      if (busy_++ == 0 && monitor_sleeping_) monitor_cv_.notify_one();
      lock.unlock();
      t_worker = &*self;
      run_guarded(task);
      t_worker = nullptr;
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      self->running_task = false;
      if (!self->stalled) --fresh_running_;
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
      deadline = std::chrono::steady_clock::now() + idle_time_;
      continue;  // this thread takes the next task itself
    }
    if (stopping_ && queue_.empty()) break;
    ++idle_workers_;
    const bool timed_out = work_cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    --idle_workers_;
    if (notified_ > 0) --notified_;
    if (can_take_locked() || (stopping_ && queue_.empty())) continue;
    if (timed_out) {
      // Shrink: an idle thread ends unless it is the last one.
      if (live_workers_ > 1) break;
      deadline = std::chrono::steady_clock::now() + idle_time_;
    }
  }
  --live_workers_;
  self->finished = true;
  monitor_cv_.notify_one();
  t_dispatcher = nullptr;
}

void Dispatcher::monitor_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Idle checks at the stall period before the monitor sleeps without a time limit.
  const auto idle_checks = std::max<long>(1, static_cast<long>(idle_time_ / stall_time_));
  long idle_rounds = 0;
  for (;;) {
    reap_locked(lock);
    if (stopping_ && queue_.empty() && busy_ == 0 && live_workers_ == 0) break;
    if (stopping_ && queue_.empty() && busy_ == 0) {
      work_cv_.notify_all();
      monitor_cv_.wait_for(lock, std::chrono::milliseconds(5));
      continue;
    }
    if (queue_.empty() && busy_ == 0) {
      if (++idle_rounds > idle_checks) {
        monitor_sleeping_ = true;
        monitor_cv_.wait(lock);
        monitor_sleeping_ = false;
        idle_rounds = 0;
      } else {
        monitor_cv_.wait_for(lock, stall_time_);
      }
      continue;
    }
    idle_rounds = 0;
    // Mark tasks that have run too long as stalled; the queue then moves on.
    // After the long stall time its poster's later tasks may start too.
    auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration next_check = stall_time_;
    for (auto& w : workers_) {
      if (!w.running_task || w.released) continue;
      auto ran = now - w.started;
      if (!w.stalled) {
        if (ran >= stall_time_) {
          release_locked(w);
        } else if (stall_time_ - ran < next_check) {
          next_check = stall_time_ - ran;
        }
      }
      if (w.stalled) {
        if (ran >= long_stall_time_) {
          w.released = true;
        } else if (long_stall_time_ - ran < next_check) {
          next_check = long_stall_time_ - ran;
        }
      }
    }
    // Work is waiting and nothing running holds it back (also a late start or wake).
    if (can_take_locked()) hand_over_locked();
    monitor_cv_.wait_for(lock, next_check + std::chrono::milliseconds(1));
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
  std::deque<Queued> rest;
  rest.swap(queue_);
  lock.unlock();
  for (auto& t : rest) run_guarded(t.task);
}

}  // namespace oru_sdk
}  // namespace zelko
