#pragma once
// Runs completions and handlers of one link on its own threads.
//
// Tasks run one at a time in the order posted, as long as each finishes promptly. A
// task that has run longer than the stall time (it may be blocked waiting for a later
// task), or that announced it is about to block (release_current), no longer holds back
// the queue: the next task is handed to another thread, which is started when none is
// idle. Threads beyond the first end after an idle time.
//
// Tasks posted by one thread never overtake each other: while a task of a poster runs,
// that poster's later tasks wait (others go on), unless the running task announced a
// blocking wait or has run for the long stall time (a task that waits, unannounced, for
// a later task of its own poster).
//
// Cost per task: a worker that finishes a task takes the next one itself, so a burst of
// tasks wakes at most one thread; posting wakes a thread only when none is running or
// already woken.
//
// A thread that cannot be started (no memory for its stack, a thread limit) is logged
// and tried again a stall time later; the work waits meanwhile. starved() tells callers
// that can refuse new work instead.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace zelko {
namespace oru_sdk {

class Dispatcher {
 public:
  using Task = std::function<void()>;

  explicit Dispatcher(std::chrono::milliseconds stall_time = std::chrono::milliseconds(20),
                      std::chrono::milliseconds idle_time = std::chrono::milliseconds(1000),
                      std::chrono::milliseconds long_stall_time = std::chrono::milliseconds(1000));
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues a task. After stop() the task runs, in order, on a thread of its own that
  // lives as long as the dispatcher: never on the caller's thread (the caller may hold
  // locks the task needs).
  void post(Task task);
  // Waits until no task is queued or running.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Runs what is queued (and what that posts), then ends every thread. Not from a task.
  void stop();
  std::size_t thread_count() const;
  // True while the last attempt to start a thread failed and no idle thread waits for
  // work: what is posted now waits until a thread frees up or can be started.
  bool starved() const;

  // Called on a thread that is about to wait for later tasks: when it is running a task
  // of a dispatcher, that task stops holding back the queue at once. Elsewhere nothing.
  static void release_current();

 private:
  struct Queued {
    Task task;
    std::thread::id poster;
  };
  struct Worker {
    std::thread thread;
    bool running_task = false;
    bool stalled = false;
    bool released = false;  // its poster's later tasks may start
    std::thread::id poster;
    bool finished = false;
    std::chrono::steady_clock::time_point started{};
  };
  using WorkerIt = std::list<Worker>::iterator;

 public:
  struct LateRunner;  // defined in dispatcher.cpp

 private:

  void worker_loop(WorkerIt self);
  void monitor_loop();
  void spawn_locked();
  void spawn_failed_locked(const char* what);
  void reap_locked(std::unique_lock<std::mutex>& lock);
  void release_locked(Worker& worker);
  // The first queued task whose poster has no task running unreleased.
  std::deque<Queued>::iterator next_locked();
  // Wakes an idle worker, or starts one, when work waits and nothing running holds it.
  void hand_over_locked();
  bool can_take_locked() { return !queue_.empty() && fresh_running_ == 0 && next_locked() != queue_.end(); }

  const std::chrono::milliseconds stall_time_;
  const std::chrono::milliseconds idle_time_;
  const std::chrono::milliseconds long_stall_time_;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable monitor_cv_;
  std::condition_variable idle_cv_;
  std::deque<Queued> queue_;
  std::list<Worker> workers_;
  std::size_t live_workers_ = 0;
  std::size_t idle_workers_ = 0;
  std::size_t notified_ = 0;  // idle workers notified and not yet awake
  std::size_t starting_ = 0;  // workers started and not yet looking at the queue
  std::size_t busy_ = 0;
  std::size_t fresh_running_ = 0;  // running tasks not yet considered stalled
  bool stopping_ = false;
  bool stopped_ = false;
  bool monitor_sleeping_ = false;  // in its untimed wait: a task start must wake it
  bool spawn_failed_ = false;       // the last thread start failed
  std::chrono::steady_clock::time_point spawn_failure_logged_{};
  std::thread monitor_;
  std::shared_ptr<LateRunner> late_;
};

}  // namespace oru_sdk
}  // namespace zelko
