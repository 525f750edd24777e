#pragma once
// LinkHarness: hosts a Link in the test process, without the process shell.
//
//   LinkHarness h;                       // a fresh link; log and debug lines captured
//   MyLink impl(h.link());               // install the link object (registers handlers)
//   h.deliver_initialized();             // events with chosen error codes
//   auto a = h.invoke("/node/action", params, PermissionLevel::Write);
//   h.restart([&](Link& l) { impl2 = std::make_unique<MyLink>(l); });
//
// restart() keeps the serializable part of the tree as the store would (through JSON
// text), destroys the link, builds a new one, calls `setup` with it (install the new
// link object there so its node-created handlers are registered) and then recreates
// the tree, reporting each node parents first with a non-zero context. Objects bound
// to the old link must be dropped before restart() (or in `setup` before use).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <oru_sdk/oru_sdk.h>
#include <oru_sdk/path_pattern.h>
#include <oru_sdk/testing/deadline.h>

namespace zelko {
namespace oru_sdk {
namespace testing {

using namespace std::chrono_literals;

// Snapshot of one node for assertions.
struct ParameterSnapshot {
  std::string name;
  ValueType type = ValueType::Null;
  VariantBase default_value;
  std::string enum_values;
  EditorKind editor = EditorKind::None;
  VariantBase min, max;  // for EditorKind::MinMax
};
struct ActionSnapshot {
  PermissionLevel permission = PermissionLevel::None;
  std::vector<ParameterSnapshot> params;
  std::vector<std::pair<std::string, ValueType>> columns;
  const ParameterSnapshot* param(const std::string& name) const;  // null when absent
};
struct NodeSnapshot {
  NodePath path;
  std::string profile;
  std::string display_name;
  ValueType value_type = ValueType::Null;
  VariantBase value;
  Timestamp ts{};
  SerializationMode serializable = SerializationMode::None;
  bool hidden = false;
  std::vector<std::pair<std::string, VariantBase>> attributes;  // in the order set
  std::vector<std::string> children;                            // in creation order
  std::optional<ActionSnapshot> action;
  // Attribute value, or null when absent.
  VariantBase attribute(const std::string& key) const;
  bool has_attribute(const std::string& key) const;
};

struct InvokeResult {
  bool answered = false;  // false: no answer before the deadline
  ActionAnswer answer;
  bool success() const { return answered && answer.success; }
  std::vector<std::string> column_names() const;
  const std::vector<VariantBase>& row() const { return answer.row; }
};

class LinkHarness {
 public:
  LinkHarness();
  ~LinkHarness();
  LinkHarness(const LinkHarness&) = delete;
  LinkHarness& operator=(const LinkHarness&) = delete;

  Link& link() { return *link_; }
  IResponder& responder() { return *link_->responder(); }

  // Events, delivered on a dispatcher thread; each waits until the link is idle again.
  void deliver_initialized(const std::error_code& ec = {}, const std::string& text = "initialized");
  void deliver_connected(const std::error_code& ec = {});
  void deliver_disconnected(const std::error_code& ec = {});

  // Invokes the action at `path` and waits for its answer until `timeout`.
  InvokeResult invoke(const NodePath& path, const VariantBase& params = VariantMap{},
                      PermissionLevel invoker = PermissionLevel::Admin, const std::error_code& ec = {},
                      std::chrono::milliseconds timeout = kDeadline);

  std::optional<NodeSnapshot> snapshot(const NodePath& path) const;
  bool has(const NodePath& path) const;
  // Polls `predicate` until it holds or `timeout` ran out; gives its last result.
  bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = kDeadline) const;
  // Waits until no completion is queued or running.
  bool wait_idle(std::chrono::milliseconds timeout = kDeadline);

  // The next `count` requests of `kind` that touch a path fully matching `path_regex`
  // complete with `ec` and change nothing. Later calls add further rules.
  void fail_next(RequestKind kind, const std::string& path_regex, int count = 1,
                 std::error_code ec = make_oru_error(errc::injected_fault));
  void clear_faults();

  // Captured lines: text without time stamp, e.g. "(2): Process - x" and ": tag - msg".
  std::vector<std::string> log_lines() const;
  std::vector<std::string> debug_lines() const;
  bool has_log_line_containing(const std::string& part) const;
  void clear_logs();

  // The store image restart() would keep, as JSON text.
  std::string store_text() const;
  // Restart the link from the kept store (see the header comment).
  void restart(const std::function<void(Link&)>& setup = {});

 private:
  struct FaultRule {
    RequestKind kind;
    PathPattern pattern;
    int remaining;
    std::error_code ec;
  };
  void install_link();
  std::error_code check_fault(RequestKind kind, const std::vector<NodePath>& paths);

  std::unique_ptr<Link> link_;
  mutable std::mutex mutex_;
  std::vector<FaultRule> faults_;
  std::vector<std::string> log_lines_;
  std::vector<std::string> debug_lines_;
  LogSink previous_sink_;
  LogLevel previous_log_level_;
  DebugLevel previous_debug_level_;
};

}  // namespace testing
}  // namespace oru_sdk
}  // namespace zelko
