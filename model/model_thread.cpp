#include "model/model_thread.h"

#include <oru_sdk/logger.h>

#include "model/modbus_error_code.h"

namespace modbus_model_internal {

void JoinUnlessSelf(std::thread* thread, const std::string& path) {
  if (thread == nullptr || !thread->joinable()) return;
  if (thread->get_id() != std::this_thread::get_id()) {
    thread->join();
    return;
  }
  thread->detach();
  if (zelko::oru_sdk::will_log(2)) {
    zelko::oru_sdk::log_message(
        2, std::error_code(modbus::MODBUS_COMPONENT_MANAGER, modbus::modbus_error_category()),
        "thread of " + path + " torn down from inside itself: detached instead of joined");
  }
}

void LogThreadRefused(const std::string& path, const char* what) {
  if (zelko::oru_sdk::will_log(2)) {
    zelko::oru_sdk::log_message(
        2, std::error_code(modbus::MODBUS_COMPONENT_MANAGER, modbus::modbus_error_category()),
        "no thread can be started for " + path + ": " + what);
  }
}

}  // namespace modbus_model_internal
