// The core's responder: the IResponder requests on the node tree.
//
// Each request is applied under the tree lock and its completion (and any node-created
// reports) queued after the lock is released: requests from one thread apply and
// complete in the order made, and a completion never waits for the tree lock to be
// queued.

#include <algorithm>
#include <unordered_set>

#include "link_core.h"

namespace zelko {
namespace oru_sdk {

using namespace core;

// Registers a handler that is not limited to restored nodes, by passing false for `restored_only`
// to the overload below.
void LinkCore::register_node_created_handler(const std::string& pattern, NodeCreatedHandler handler) {
  register_node_created_handler(pattern, std::move(handler), false);
}

void LinkCore::register_node_created_handler(const std::string& pattern, NodeCreatedHandler handler,
                                             bool restored_only) {
  // Built before the lock is taken: PathPattern throws on an expression that std::regex refuses,
  // and then nothing has been registered.
  auto entry =
      std::make_shared<CreatedHandler>(CreatedHandler{PathPattern(pattern), std::move(handler), restored_only});
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  created_handlers_.push_back(std::move(entry));
}

// Works in two passes under one exclusive lock: the first only checks, the second only writes. An
// error from the first skips the second, so the completion then gets the error with an empty
// `infos`.
void LinkCore::build_nodes(const NodeBuilder& builder, BuildNodesCompletion completion) {
  std::vector<NodePath> paths;
  paths.reserve(builder.nodes().size());
  for (const auto& spec : builder.nodes()) paths.push_back(builder.base() / spec.name);

  bool persistent = false;
  Posts posts;
  std::error_code ec;
  std::vector<NodeInfo> infos;
  {
    // One copy of the handler list serves the whole request, so all nodes created here are
    // reported against the same handlers.
    const Handlers handlers = created_handlers();
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    ec = fault_locked(RequestKind::BuildNodes, paths);
    if (!ec) {
      // Check the whole request first: it is applied completely or not at all.
      std::unordered_set<std::string> planned;
      for (std::size_t i = 0; i < paths.size() && !ec; ++i) {
        const auto& spec = builder.nodes()[i];
        if (!valid_absolute(builder.base()) || spec.name.empty() || paths[i].is_root()) {
          ec = err(errc::invalid_path);
        } else {
          std::string parent = paths[i].get_parent_path().to_string();
          if (!find_locked(parent) && !planned.count(parent)) ec = err(errc::parent_not_found);
        }
        planned.insert(paths[i].to_string());
      }
    }
    if (!ec) {
      infos.reserve(paths.size());
      for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& spec = builder.nodes()[i];
        const std::string& path = paths[i].to_string();
        Node* node = find_locked(path);
        bool created = node == nullptr;
        // Asked before the writes and again after them, because `mode` may change in between. A
        // node that stops being kept alters the store just as one that starts to be kept does.
        if (!created && kept_locked(*node)) persistent = true;
        if (created) node = &create_locked(path);
        // The profile is overwritten on an existing node too, while the optional fields below
        // change only where the spec gives them.
        node->profile = intern_text(spec.profile);
        if (spec.display_name) node->display_name = *spec.display_name;
        if (spec.value_type) node->value_type = *spec.value_type;
        if (spec.serializable) node->mode = *spec.serializable;
        if (spec.value) {
          // No value_lock here: the other users of values hold at least the shared tree lock,
          // which the exclusive lock keeps out.
          node->value = *spec.value;
          node->ts = std::chrono::system_clock::now();
        }
        set_attributes(node->attributes, spec.config);
        if (spec.action) node->action = spec.action;
        if (spec.hidden) node->hidden = *spec.hidden;
        if (kept_locked(*node)) persistent = true;
        // Taken after all fields are set, so the info shows the finished node. The reserve above
        // keeps `infos` from reallocating, so the pointer to its last element passed below stays
        // valid while later nodes are added.
        infos.push_back(info_locked(path, *node));
        if (created) report_created_locked(handlers, path, *node, &infos.back(), NodeCreatedWhileRunning, posts);
      }
    }
  }
  // Queued ahead of the completion, so the reports on new nodes precede the answer to the request
  // that made them.
  post_all(posts);
  if (completion) {
    dispatcher_->post([completion = std::move(completion), infos = std::move(infos), ec] { completion(infos, ec); });
  }
  changed(persistent);
}

// Takes the exclusive lock although it touches one node: read_config_value walks `attributes`
// under the shared lock alone, so they must not change beneath it.
void LinkCore::update_node(const NodeUpdater& updater, ErrorCompletion completion) {
  const std::string& path = updater.path().to_string();
  bool persistent = false;
  std::error_code ec;
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    ec = fault_locked(RequestKind::UpdateNode, {updater.path()});
    // An injected fault leaves `node` null, which skips both the change and the not_found test and
    // keeps the injected error.
    Node* node = ec ? nullptr : find_locked(path);
    if (!ec && !node) ec = err(errc::not_found);
    if (node) {
      set_attributes(node->attributes, updater.configs());
      if (updater.value_type()) node->value_type = *updater.value_type();
      if (updater.get_action()) node->action = updater.get_action();
      persistent = kept_locked(*node);
    }
  }
  complete(std::move(completion), ec);
  changed(persistent);
}

// Removes the node together with everything below it, since each node owns its children.
void LinkCore::remove_node(const NodePath& path, ErrorCompletion completion) {
  bool persistent = false;
  std::error_code ec;
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    ec = fault_locked(RequestKind::RemoveNode, {path});
    // The root is refused here because the code below goes through `node->parent`, which is null
    // for the root.
    if (!ec && (path.is_root() || !valid_absolute(path))) ec = err(errc::invalid_path);
    Node* node = ec ? nullptr : find_locked(path.to_string());
    if (!ec && !node) ec = err(errc::not_found);
    if (node) {
      // The order matters: kept_locked needs the living node, and the index holds plain pointers,
      // so the subtree must leave it before the erase below destroys the nodes.
      persistent = kept_locked(*node);
      unindex_subtree_locked(*node);
      auto& siblings = node->parent->children;
      siblings.erase(std::find_if(siblings.begin(), siblings.end(), [node](const auto& c) { return c.get() == node; }));
    }
  }
  complete(std::move(completion), ec);
  changed(persistent);
}

bool LinkCore::has_node(const NodePath& path) {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  return find_locked(path.to_string()) != nullptr;
}

void LinkCore::set_node_value(const NodePath& path, VariantBase value, ErrorCompletion completion) {
  set_value(path, std::move(value), nullptr, std::move(completion));
}

void LinkCore::set_node_value(const NodePath& path, VariantBase value, ValueHint& hint, ErrorCompletion completion) {
  set_value(path, std::move(value), &hint, std::move(completion));
}

// Returns the node for `path`, from the hint if it still holds, else by a lookup that refreshes
// the hint. The caller holds the tree lock, possibly only shared, and that does not keep two calls
// with the same hint apart.
LinkCore::Node* LinkCore::hinted_locked(const NodePath& path, ValueHint& hint) {
  // Nodes stay where they are until they leave the index: a hint of the current epoch
  // holds a live node. The path test guards against a hint handed another path.
  const std::string& text = path.to_string();
  if (hint.entry_ && hint.epoch_ == erase_epoch_) {
    Node* node = static_cast<Node*>(hint.entry_);
    if (is_path_of(node, text)) return node;
  }
  Node* node = find_locked(text);
  // A miss stores null, which the test above never accepts, so the next call looks the path up
  // again and finds a node created since.
  hint.entry_ = node;
  hint.epoch_ = erase_epoch_;
  return node;
}

// The common path of both set_node_value overloads; a null `hint` means a plain lookup. Only the
// value and its time change, never the shape of the tree, which is why the shared lock is enough.
void LinkCore::set_value(const NodePath& path, VariantBase value, ValueHint* hint, ErrorCompletion completion) {
  bool persistent = false;
  std::error_code ec;
  {
    // Shared: publishers on other nodes, readers and snapshots go on meanwhile.
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    // Runs for every polled value: the injector's path list is made only when there is one.
    if (has_fault_injector_.load(std::memory_order_acquire)) ec = fault_locked(RequestKind::SetNodeValue, {path});
    Node* node = ec ? nullptr : hint ? hinted_locked(path, *hint) : find_locked(path.to_string());
    if (!ec && !node) ec = err(errc::not_found);
    if (node) {
      const Timestamp now = std::chrono::system_clock::now();
      {
        // Writers of the same node can meet here under the shared tree lock. The node's value lock
        // makes value and time change as one, also for export_locked, which copies them under the
        // same lock.
        std::lock_guard<std::mutex> value_guard(value_lock(*node));
        std::swap(node->value, value);  // the old value is freed outside the lock
        node->ts = now;
      }
      // A new value concerns the store only in this mode: export_locked leaves values out in the
      // others.
      persistent = node->mode == SerializationMode::AttributesAndValue && kept_locked(*node);
    }
  }
  complete(std::move(completion), ec);
  changed(persistent);
}

// A node without the key is not an error: the completion then gets an empty value and a clear
// `ec`. Only a missing node or an injected fault sets `ec`.
void LinkCore::read_config_value(const NodePath& path, const std::string& key, ReadConfigCompletion completion) {
  std::error_code ec;
  VariantBase value;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    ec = fault_locked(RequestKind::ReadConfigValue, {path});
    const Node* node = ec ? nullptr : find_locked(path.to_string());
    if (!ec && !node) ec = err(errc::not_found);
    // A key never interned is on no node.
    const std::string* interned = node ? find_interned_text(key) : nullptr;
    if (interned) {
      for (const auto& [k, v] : node->attributes) {
        // Attribute keys are interned texts, so equal keys share one address and comparing
        // pointers is enough.
        if (k == interned) value = v;
      }
    }
  }
  if (!completion) return;
  dispatcher_->post([completion = std::move(completion), value = std::move(value), ec] { completion(value, ec); });
}

void LinkCore::read_node_info(const NodePath& path, ReadNodeInfoCompletion completion) {
  std::error_code ec;
  NodeInfo info;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    ec = fault_locked(RequestKind::ReadNodeInfo, {path});
    const Node* node = ec ? nullptr : find_locked(path.to_string());
    if (!ec && !node) ec = err(errc::not_found);
    if (node) {
      info = info_locked(path.to_string(), *node);
    } else {
      // On failure the info carries just the path, so the completion can still tell which node was
      // asked for.
      info.path = path;
    }
  }
  if (!completion) return;
  dispatcher_->post([completion = std::move(completion), info = std::move(info), ec] { completion(info, ec); });
}

// Tries the cheap case first, an existing node under the shared lock, and takes the exclusive lock
// only to create. An existing node keeps its profile, display name, mode and other fields; the
// description's values for them are ignored.
void LinkCore::create_or_set_value(const NodeCreateOrSetValueDescription& d, CreateOrSetValueCompletion completion) {
  bool persistent = false;
  std::error_code ec;
  Posts posts;
  const std::string& path = d.path.to_string();
  // A default-constructed timestamp means "now", so the clock's epoch itself cannot be given as a
  // time.
  const Timestamp ts = d.timestamp == Timestamp{} ? std::chrono::system_clock::now() : d.timestamp;
  // An existing node only takes a value: under the shared lock, as set_node_value.
  bool done = false;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    ec = fault_locked(RequestKind::CreateOrSetValue, {d.path});
    if (!ec && (!valid_absolute(d.path) || d.path.is_root())) ec = err(errc::invalid_path);
    Node* node = ec ? nullptr : find_locked(path);
    if (ec || node) done = true;
    if (node) {
      // Copied before the value lock is taken, so the lock covers only a swap. The old value ends
      // up in this local and is freed after the lock is released.
      VariantBase value = d.value;
      {
        std::lock_guard<std::mutex> value_guard(value_lock(*node));
        std::swap(node->value, value);
        node->ts = ts;
      }
      persistent = node->mode == SerializationMode::AttributesAndValue && kept_locked(*node);
    }
  }
  if (!done) {
    // A shared lock cannot be turned into an exclusive one, so the tree is unlocked for a moment
    // between the two blocks. Nothing found above may be relied on here, and both the node and its
    // parent are looked up afresh.
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    Node* node = find_locked(path);  // made by another thread meanwhile: set it
    if (node) {
      {
        std::lock_guard<std::mutex> value_guard(value_lock(*node));
        node->value = d.value;
        node->ts = ts;
      }
      persistent = node->mode == SerializationMode::AttributesAndValue && kept_locked(*node);
    } else if (!find_locked(d.path.get_parent_path().to_string())) {
      ec = err(errc::parent_not_found);
    } else {
      Node& created = create_locked(path);
      created.profile = intern_text(d.profile);
      created.display_name = d.display_name;
      created.value_type = d.value_type;
      created.value = d.value;
      created.ts = ts;
      created.unit = intern_text(d.unit);
      created.mode = d.serializable;
      created.hidden = d.hidden;
      // Asked once mode and the other fields are set; the report that follows likewise sees the
      // complete node.
      persistent = kept_locked(created);
      report_created_locked(created_handlers(), path, created, nullptr, NodeCreatedWhileRunning, posts);
    }
  }
  post_all(posts);
  // The completion gets the requested path on failure as well.
  if (completion) dispatcher_->post([completion = std::move(completion), path = d.path, ec] { completion(path, ec); });
  changed(persistent);
}

}  // namespace oru_sdk
}  // namespace zelko
