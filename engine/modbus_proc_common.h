#pragma once
// What the operations, the thread bodies, export and import, the value write and the
// object-name checks share: their log and debug lines, the responder, the component code,
// the removal of nodes, the result of a delete, new GUID texts and the add test hook.
// Not for other folders.

#include <functional>
#include <string>
#include <system_error>
#include <type_traits>

#include <oru_sdk/logger.h>
#include <oru_sdk/node_path.h>
#include <oru_sdk/responder.h>

namespace modbus_proc_internal {

// Log line at `level`, tagged with component code 2 ("Process"), made of `parts` (texts,
// paths and integers, concatenated), built only when the level is enabled.
void ProcLogText(int level, const std::string& text);
// Debug line ": " + tag + " - " + text at debug level 1..5.
void ProcDebugText(int level, const char* tag, const std::string& text);

inline void AppendPart(std::string& text, const std::string& part) { text += part; }
inline void AppendPart(std::string& text, const char* part) { text += part; }
inline void AppendPart(std::string& text, const zelko::oru_sdk::NodePath& part) { text += part.to_string(); }
template <typename Int, typename = std::enable_if_t<std::is_integral<Int>::value>>
void AppendPart(std::string& text, Int part) {
  text += std::to_string(part);
}

template <typename... Parts>
void ProcLog(int level, const Parts&... parts) {
  if (!zelko::oru_sdk::will_log(level)) return;
  std::string text;
  (AppendPart(text, parts), ...);
  ProcLogText(level, text);
}
// Debug line ": " + tag + " - " + the concatenated `parts`, built only when enabled.
template <typename... Parts>
void ProcDebug(int level, const char* tag, const Parts&... parts) {
  if (!zelko::oru_sdk::will_debug_log(level)) return;
  std::string text;
  (AppendPart(text, parts), ...);
  ProcDebugText(level, tag, text);
}
// The responder of the running link, or null.
zelko::oru_sdk::IResponder* ProcResponder();
// The component code of the operations ("Process").
std::error_code ProcessCode();
// Asks the responder to remove a node; a failure is logged later as `failure` at level 2
// with the completion's error code.
void RemoveNode(const zelko::oru_sdk::NodePath& path, const std::string& failure);
// The roll-back of a failed node creation: removes what of the node was made, if any.
void RemovePartNode(const zelko::oru_sdk::NodePath& path, const std::string& failure);
// The end of a delete: 0 while `err` is empty (also of a text the caller brought), else
// the failure is logged and the result is -1.
int DeleteResult(const std::string& err);
// A new GUID text, for an empty device type, device id or unit name.
std::string NewGuidText();

// Test hook: every add that creates a node (kAddByAction and kAddByImport) calls it with the object's
// path once that node creation has ended, before the add starts its object or rolls it
// back, so that a test can make other operations overlap the add there. Empty: none.
void SetAddNodeCreatedHook(std::function<void(const zelko::oru_sdk::NodePath& path)> hook);
void RunAddNodeCreatedHook(const zelko::oru_sdk::NodePath& path);

}  // namespace modbus_proc_internal
