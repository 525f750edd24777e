#pragma once
// Starting and joining the threads of connections and devices.

#include <exception>
#include <string>
#include <thread>

namespace modbus_model_internal {

// Joins `thread` (nothing when null or not joinable). A thread never joins itself: when
// `thread` is the calling thread it is detached instead, with a log line naming the
// object at `path`; it then ends on its own once its body returns.
void JoinUnlessSelf(std::thread* thread, const std::string& path);

// Logs at level 2 that no thread could be started for the object at `path`.
void LogThreadRefused(const std::string& path, const char* what);

// A new thread running `body` with `args`; null, with the log line above, when the
// system gives none (no memory for its stack, a thread limit).
template <typename Body, typename... Args>
std::thread* StartThread(const std::string& path, Body body, Args... args) {
  try {
    return new std::thread(body, args...);
  } catch (const std::exception& e) {  // std::system_error, std::bad_alloc
    LogThreadRefused(path, e.what());
    return nullptr;
  }
}

}  // namespace modbus_model_internal
