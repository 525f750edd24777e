#pragma once
// The in-process core behind a Link: node tree, responder, dispatcher, actions and
// store image. Internal to the SDK; reached through Link. Its requests are in
// responder.cpp, its store image in store_image.cpp, the rest in link_core.cpp.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <oru_sdk/link.h>
#include <oru_sdk/path_pattern.h>

#include "attributes.h"
#include "dispatcher.h"
#include "node_index.h"

namespace zelko {
namespace oru_sdk {

// Shared by the files of the core.
namespace core {
inline const std::string kRoot = "/";
inline std::string child_path(const std::string& parent, const std::string& name) {
  return parent == kRoot ? kRoot + name : parent + "/" + name;
}
inline bool valid_absolute(const NodePath& path) { return !path.empty() && path.to_string()[0] == '/'; }
inline std::error_code err(errc e) { return make_oru_error(e); }
}  // namespace core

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
                     const std::error_code& ec, std::shared_ptr<Invocation> invocation, ActionAnswerCallback done);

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
  // What a node is, apart from its place in the tree.
  struct NodeData {
    const std::string* profile = empty_text();  // interned
    const std::string* unit = profile;          // interned
    std::string display_name;
    VariantBase value;
    Timestamp ts{};
    NodeAttributes attributes;
    std::shared_ptr<const Action> action;
    ValueType value_type = ValueType::Null;
    SerializationMode mode = SerializationMode::None;
    bool hidden = false;
  };
  // A node holds its children; the index finds a node by its path, so no node keeps
  // its full path.
  struct Node : NodeData {
    std::string name;  // empty for the root
    Node* parent = nullptr;
    std::uint64_t path_hash = 0;  // of its full path, as the index placed it
    std::vector<std::unique_ptr<Node>> children;  // in creation order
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
  // The node and all its ancestors below the root are kept (serializable).
  bool kept_locked(const Node& node) const;
  NodeInfo info_locked(const std::string& path, const Node& node) const;
  // Overwrites `info` with the node, reusing what `info` holds.
  void fill_locked(NodeInfo& info, const std::string& path, const Node& node) const;
  std::error_code fault_locked(RequestKind kind, const std::vector<NodePath>& paths) const;
  Node& create_locked(const std::string& path);
  // Takes `node` and its subtree out of the index (the parent still holds them).
  void unindex_subtree_locked(const Node& node);
  using Handlers = std::vector<std::shared_ptr<const CreatedHandler>>;
  Handlers created_handlers() const;  // takes handlers_mutex_
  // Queues the report of a created node to every handler whose pattern matches it; `info`
  // is the node's information when the caller has it already.
  void report_created_locked(const Handlers& handlers, const std::string& path, const Node& node,
                             const NodeInfo* info, NodeCreationContext context, Posts& posts) const;
  // A kept node as copied under the lock; the store image is built from it outside.
  struct KeptNode {
    std::string path;
    NodeData copy;
  };
  void export_locked(const std::string& path, const Node& node, std::vector<KeptNode>& out) const;
  void changed(bool persistent);
  // set_node_value, with or without a hint.
  void set_value(const NodePath& path, VariantBase value, ValueHint* hint, ErrorCompletion completion);
  // The node of `path` through `hint` when it still holds it, else by lookup (the hint
  // then holds the node found, or nothing).
  Node* hinted_locked(const NodePath& path, ValueHint& hint);

  std::shared_ptr<Dispatcher> dispatcher_;
  // Invocations from their call until their answer; shared with their result streams,
  // which may outlive the core.
  std::shared_ptr<std::atomic<std::size_t>> in_progress_;

  // Shared: reads and value changes; exclusive: changes of structure or attributes.
  mutable std::shared_mutex tree_mutex_;
  std::unique_ptr<Node> root_;
  NodeIndex<Node> index_;
  // Bumped whenever a node leaves the index (tree_mutex_ exclusive): a hint made before
  // may point at a node that is gone.
  uint64_t erase_epoch_ = 1;
  static constexpr std::size_t kValueLocks = 64;
  mutable std::mutex value_locks_[kValueLocks];

  // Guards the handlers, the listener and the injector; innermost, never held while
  // calling out.
  mutable std::mutex handlers_mutex_;
  Handlers created_handlers_;
  std::function<void(const std::string&, const std::error_code&)> on_initialized_;
  std::function<void(const std::error_code&)> on_connected_;
  std::function<void(const std::error_code&)> on_disconnected_;
  std::shared_ptr<const std::function<void()>> persistent_listener_;
  std::shared_ptr<const FaultInjector> fault_injector_;
  std::atomic<bool> has_fault_injector_{false};  // lets requests skip the handlers lock
};

}  // namespace oru_sdk
}  // namespace zelko
