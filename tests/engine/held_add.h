#pragma once
// Holds an add at the end of its node creation (the engine's add hook) while a test makes
// other operations overlap it there.

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include <oru_sdk/node_path.h>

#include "engine/modbus_proc_common.h"

namespace engine_test {

// While it lives, the first add whose node at `path` has been created runs `meanwhile`
// before it goes on; the adds that `meanwhile` makes itself pass the hook.
class HeldAdd {
 public:
  HeldAdd(std::string path, std::function<void()> meanwhile)
      : path_(std::move(path)), meanwhile_(std::move(meanwhile)) {
    modbus_proc_internal::SetAddNodeCreatedHook([this](const zelko::oru_sdk::NodePath& p) {
      if (p.to_string() != path_ || held_.exchange(true)) return;
      meanwhile_();
    });
  }
  ~HeldAdd() { modbus_proc_internal::SetAddNodeCreatedHook({}); }
  HeldAdd(const HeldAdd&) = delete;
  HeldAdd& operator=(const HeldAdd&) = delete;

  // Whether an add was held.
  bool held() const { return held_.load(); }

 private:
  const std::string path_;
  const std::function<void()> meanwhile_;
  std::atomic<bool> held_{false};
};

}  // namespace engine_test
