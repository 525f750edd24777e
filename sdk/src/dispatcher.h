#pragma once
// Runs completions and handlers of one link on its own threads.
//
// Tasks run one at a time in the order posted, as long as each finishes promptly. A
// task that has run longer than the stall time (it may be blocked waiting for a later
// task) no longer holds back the queue: the next task is handed to another thread,
// which is started when none is idle. Threads beyond the first end after an idle time.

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
                      std::chrono::milliseconds idle_time = std::chrono::milliseconds(1000));
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues a task. After stop() has finished, the task runs on the caller's thread.
  void post(Task task);
  // Waits until no task is queued or running.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Runs what is queued (and what that posts), then ends every thread. Not from a task.
  void stop();
  std::size_t thread_count() const;

 private:
  struct Worker {
    std::thread thread;
    bool running_task = false;
    bool stalled = false;
    bool finished = false;
    std::chrono::steady_clock::time_point started{};
  };
  using WorkerIt = std::list<Worker>::iterator;

  void worker_loop(WorkerIt self);
  void monitor_loop();
  void spawn_locked();
  void reap_locked(std::unique_lock<std::mutex>& lock);
  bool can_take_locked() const { return !queue_.empty() && fresh_running_ == 0; }

  const std::chrono::milliseconds stall_time_;
  const std::chrono::milliseconds idle_time_;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable monitor_cv_;
  std::condition_variable idle_cv_;
  std::deque<Task> queue_;
  std::list<Worker> workers_;
  std::size_t live_workers_ = 0;
  std::size_t idle_workers_ = 0;
  std::size_t busy_ = 0;
  std::size_t fresh_running_ = 0;  // running tasks not yet considered stalled
  bool stopping_ = false;
  bool stopped_ = false;
  bool monitor_sleeping_ = false;  // in its untimed wait: post() must wake it
  std::thread monitor_;
};

}  // namespace oru_sdk
}  // namespace zelko
