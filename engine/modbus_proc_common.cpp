/*
 * Gives the operations one route to the log, the responder and the add test hook. Log lines carry
 * one component code, and a node removal is only a request: its outcome arrives in a callback, so
 * the caller gets no failure back. The hook is process-wide state behind its own mutex.
 */
#include "engine/modbus_proc_common.h"

#include <mutex>

#include "model/modbus_const.h"
#include "model/modbus_error_code.h"
#include "model/modbus_mgr.h"
#include "model/modbus_util.h"

using zelko::oru_sdk::NodePath;

namespace modbus_proc_internal {

void ProcLogText(int level, const std::string& text) {
  if (zelko::oru_sdk::will_log(level)) zelko::oru_sdk::log_message(level, ProcessCode(), text);
}

void ProcDebugText(int level, const char* tag, const std::string& text) {
  if (zelko::oru_sdk::will_debug_log(level)) zelko::oru_sdk::log_debug_message(level, tag, text);
}

zelko::oru_sdk::IResponder* ProcResponder() { return g_link_ptr ? g_link_ptr->responder() : nullptr; }

std::error_code ProcessCode() {
  return std::error_code(modbus::MODBUS_COMPONENT_PROCESS, modbus::modbus_error_category());
}

// Asks the responder to remove a node; a failure shows up later as `failure` at level 2.
void RemoveNode(const NodePath& path, const std::string& failure) {
  zelko::oru_sdk::IResponder* responder = ProcResponder();
  if (!responder) return;
  // `failure` is captured by value, since the callback may run after the caller's string is gone.
  responder->remove_node(path, [failure](const std::error_code& ec) {
    if (ec && zelko::oru_sdk::will_log(2)) zelko::oru_sdk::log_message(2, ec, failure);
  });
}

void RemovePartNode(const NodePath& path, const std::string& failure) {
  zelko::oru_sdk::IResponder* responder = ProcResponder();
  if (responder && responder->has_node(path)) RemoveNode(path, failure);
}

int DeleteResult(const std::string& err) {
  // A delete passes one `err` down to its children, so text left by a failed child makes the
  // parent's delete return -1 too.
  if (err.empty()) return 0;
  ProcLog(2, MODBUS_ERRMSG_NODE_FAILED_TO_DELETE, err);
  return -1;
}

std::string NewGuidText() {
  _Tavlox_Guid guid;
  char text[40] = {0};
  Tavlox_GetStrFromGuid(Tavlox_Guid_Create(&guid), text, sizeof(text));
  return text;
}

namespace {
std::mutex& HookMutex() {
  // Allocated once and never destroyed, so a thread still running at process exit can lock it.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::function<void(const NodePath&)>& AddNodeCreatedHook() {
  static auto* hook = new std::function<void(const NodePath&)>;
  return *hook;
}
}  // namespace

void SetAddNodeCreatedHook(std::function<void(const NodePath& path)> hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  AddNodeCreatedHook() = std::move(hook);
}

void RunAddNodeCreatedHook(const NodePath& path) {
  std::function<void(const NodePath&)> hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = AddNodeCreatedHook();
  }
  // Called on a copy with the mutex released, so a hook may block, run other adds or replace
  // itself without deadlock.
  if (hook) hook(path);
}

}  // namespace modbus_proc_internal
