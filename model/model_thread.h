#pragma once
// Joining the threads of connections and devices at their teardown.

#include <string>
#include <thread>

namespace modbus_model_internal {

// Joins `thread` (nothing when null or not joinable). A thread never joins itself: when
// `thread` is the calling thread it is detached instead, with a log line naming the
// object at `path`; it then ends on its own once its body returns.
void JoinUnlessSelf(std::thread* thread, const std::string& path);

}  // namespace modbus_model_internal
