#pragma once
// The in-process core behind a Link: node tree, responder, dispatcher, actions and
// store image. Internal to the SDK; reached through Link.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <oru_sdk/link.h>
#include <oru_sdk/path_pattern.h>

#include "attributes.h"
#include "dispatcher.h"

namespace zelko {
namespace oru_sdk {

class LinkCore : public IResponder {
 public:
  LinkCore();
  ~LinkCore() override;

  // IResponder
  void register_node_created_handler(const std::string& pattern, NodeCreatedHandler handler) override;
  // `restored_only`: reports of import_image alone.
  void register_node_created_handler(const std::string& pattern, NodeCreatedHandler handler, bool restored_only);
  void build_nodes(const NodeBuilder& builder, BuildNodesCompletion completion) override;
  void update_node(const NodeUpdater& updater, ErrorCompletion completion) override;
  void remove_node(const NodePath& path, ErrorCompletion completion) override;
  bool has_node(const NodePath& path) override;
  void set_node_value(const NodePath& path, VariantBase value, ErrorCompletion completion) override;
  void set_node_value(const NodePath& path, VariantBase value, ValueHint& hint, ErrorCompletion completion) override;
  void read_config_value(const NodePath& path, const std::string& key, ReadConfigCompletion completion) override;
  void read_node_info(const NodePath& path, ReadNodeInfoCompletion completion) override;
  void create_or_set_value(const NodeCreateOrSetValueDescription& description,
                           CreateOrSetValueCompletion completion) override;

  // Events
  void set_on_initialized(std::function<void(const std::string&, const std::error_code&)> h);
  void set_on_connected(std::function<void(const std::error_code&)> h);
  void set_on_disconnected(std::function<void(const std::error_code&)> h);
  void notify_initialized(const std::string& text, const std::error_code& ec);
  void notify_connected(const std::error_code& ec);
  void notify_disconnected(const std::error_code& ec);

  void invoke_action(const NodePath& action_path, const VariantBase& params, PermissionLevel invoker,
                     const std::error_code& ec, ActionAnswerCallback done);

  std::optional<NodeInfo> snapshot(const NodePath& path) const;
  bool read_subtree(const NodePath& path, const Link::SubtreeVisit& visit) const;
  VariantBase export_image() const;
  void import_image(const VariantBase& image);
  void set_persistent_state_listener(std::function<void()> listener);
  void set_fault_injector(FaultInjector injector);
  bool wait_until_idle(std::chrono::milliseconds timeout);
  std::size_t dispatcher_threads() const;
  // Runs what is queued, then ends the dispatcher threads.
  void shutdown();

 private:
  struct Node {
    const std::string* profile = empty_text();  // interned
    std::string display_name;
    const std::string* unit = profile;  // interned
    ValueType value_type = ValueType::Null;
    VariantBase value;
    Timestamp ts{};
    SerializationMode mode = SerializationMode::None;
    bool hidden = false;
    NodeAttributes attributes;
    std::shared_ptr<const Action> action;
    std::vector<std::string> children;  // names, in creation order
  };
  struct CreatedHandler {
    PathPattern pattern;
    NodeCreatedHandler handler;
    bool restored_only = false;
  };
  // Tasks a request queues once it has let go of the tree lock, in the order made.
  using Posts = std::vector<Dispatcher::Task>;

  // The lock of a node's value and time stamp (held with tree_mutex_ shared or
  // exclusive): publishers share the tree lock and take only this one.
  std::mutex& value_lock(const Node& node) const;
  // Queues `completion(ec)`, unless it is empty or only acts on failures and ec is 0.
  void complete(ErrorCompletion completion, std::error_code ec);
  void post_all(Posts& posts);

  // All below: tree_mutex_ held (shared at least).
  Node* find_locked(const std::string& path);
  const Node* find_locked(const std::string& path) const;
  bool kept_locked(const std::string& path) const;
  NodeInfo info_locked(const std::string& path, const Node& node) const;
  // Overwrites `info` with the node, reusing what `info` holds.
  void fill_locked(NodeInfo& info, const std::string& path, const Node& node) const;
  std::error_code fault_locked(RequestKind kind, const std::vector<NodePath>& paths) const;
  Node& create_locked(const std::string& path);
  void erase_subtree_locked(const std::string& path);
  void report_created_locked(const NodeInfo& info, NodeCreationContext context, Posts& posts) const;
  // A kept node as copied under the lock; the store image is built from it outside.
  struct KeptNode {
    std::string path;
    Node copy;
  };
  void export_locked(const std::string& path, const Node& node, std::vector<KeptNode>& out) const;
  void changed(bool persistent);
  // set_node_value, with or without a hint.
  void set_value(const NodePath& path, VariantBase value, ValueHint* hint, ErrorCompletion completion);
  // The node of `path` through `hint` when it still holds it, else by lookup (the hint
  // then holds the node found, or nothing).
  Node* hinted_locked(const NodePath& path, ValueHint& hint);

  std::shared_ptr<Dispatcher> dispatcher_;

  // Shared: reads and value changes; exclusive: changes of structure or attributes.
  mutable std::shared_mutex tree_mutex_;
  std::unordered_map<std::string, Node> nodes_;
  // Bumped whenever a node is erased (tree_mutex_ exclusive): a hint made before points
  // at a node that may be gone.
  uint64_t erase_epoch_ = 1;
  static constexpr std::size_t kValueLocks = 64;
  mutable std::mutex value_locks_[kValueLocks];

  // Guards the handlers, the listener and the injector; innermost, never held while
  // calling out.
  mutable std::mutex handlers_mutex_;
  std::vector<std::shared_ptr<const CreatedHandler>> created_handlers_;
  std::function<void(const std::string&, const std::error_code&)> on_initialized_;
  std::function<void(const std::error_code&)> on_connected_;
  std::function<void(const std::error_code&)> on_disconnected_;
  std::shared_ptr<const std::function<void()>> persistent_listener_;
  std::shared_ptr<const FaultInjector> fault_injector_;
  std::atomic<bool> has_fault_injector_{false};  // lets requests skip the handlers lock
};

}  // namespace oru_sdk
}  // namespace zelko
