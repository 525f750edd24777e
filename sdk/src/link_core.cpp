#include "link_core.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <unordered_set>

#include <oru_sdk/logger.h>

namespace zelko {
namespace oru_sdk {

namespace {

const std::string kRoot = "/";

// Nodes a subtree read copies under one hold of the tree lock.
constexpr std::size_t kReadChunk = 256;

std::string child_path(const std::string& parent, const std::string& name) {
  return parent == kRoot ? kRoot + name : parent + "/" + name;
}

bool valid_absolute(const NodePath& path) { return !path.empty() && path.to_string()[0] == '/'; }

std::error_code err(errc e) { return make_oru_error(e); }

template <typename T>
std::shared_ptr<const T> load(std::mutex& m, const std::shared_ptr<const T>& p) {
  std::lock_guard<std::mutex> lock(m);
  return p;
}

// ---- store image encoding: every value keeps its exact kind, also through JSON text ----

VariantBase encode(const VariantBase& v) {
  switch (v.get_type()) {
    case VariantType::Null: return VariantArray{"n"};
    case VariantType::Bool: return VariantArray{"b", v};
    case VariantType::Int: return VariantArray{"i", v};
    case VariantType::UInt: return VariantArray{"u", v};
    case VariantType::Double: return VariantArray{"d", v};
    case VariantType::String: return VariantArray{"s", v};
    case VariantType::Map: {
      VariantMap m;
      for (const auto& [k, e] : v.get_map()) m.emplace(k, encode(e));
      return VariantArray{"m", std::move(m)};
    }
    case VariantType::Array: {
      VariantArray a;
      for (const auto& e : v.get_array()) a.push_back(encode(e));
      return VariantArray{"a", std::move(a)};
    }
  }
  return VariantArray{"n"};
}

[[noreturn]] void bad_image(const std::string& text) { throw exception(err(errc::store_format), text); }

VariantBase decode(const VariantBase& e) {
  if (!e.is_array() || e.get_array().empty() || !e.get_array()[0].is_string()) bad_image("malformed value");
  const auto& a = e.get_array();
  const std::string& tag = a[0].get_string();
  if (tag == "n") return VariantBase();
  if (a.size() != 2) bad_image("malformed value");
  const VariantBase& p = a[1];
  // JSON text turns a whole double such as 2.0 into an integer on some writers; accept it.
  if (tag == "d" && (p.is_int() || p.is_uint())) return VariantBase(p.is_int() ? double(p.get_int()) : double(p.get_uint()));
  if ((tag == "b" && p.is_bool()) || (tag == "d" && p.is_double()) || (tag == "s" && p.is_string())) return p;
  if (tag == "i" && (p.is_int() || p.is_uint())) return VariantBase(static_cast<long long>(p.get_int()));
  if (tag == "u" && (p.is_int() || p.is_uint())) return VariantBase(static_cast<unsigned long long>(p.get_uint()));
  if (tag == "m" && p.is_map()) {
    VariantMap m;
    for (const auto& [k, x] : p.get_map()) m.emplace(k, decode(x));
    return VariantBase(std::move(m));
  }
  if (tag == "a" && p.is_array()) {
    VariantArray out;
    for (const auto& x : p.get_array()) out.push_back(decode(x));
    return VariantBase(std::move(out));
  }
  bad_image("malformed value of kind '" + tag + "'");
}

int64_t to_ms(Timestamp ts) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ts.time_since_epoch()).count();
}

const char* kImageFormat = "oru_sdk.store";

// Answers one invocation; the first answer counts, a stream released unanswered
// answers failure. The invocation counts as in progress until it is answered; one whose
// work refused it as busy is answered as busy, whatever its handler sends.
class ResultStream : public IActionResultStream {
 public:
  ResultStream(std::shared_ptr<Dispatcher> dispatcher, std::vector<ActionColumn> columns, ActionAnswerCallback done,
               std::shared_ptr<Invocation> invocation, std::shared_ptr<std::atomic<std::size_t>> in_progress)
      : dispatcher_(std::move(dispatcher)),
        columns_(std::move(columns)),
        done_(std::move(done)),
        invocation_(std::move(invocation)),
        in_progress_(std::move(in_progress)) {}
  ~ResultStream() override {
    if (!answered_) fail(err(errc::action_failed), "action handler gave no answer");
  }

  void send_result(std::unique_ptr<ActionResult>& result) override {
    std::unique_ptr<ActionResult> taken = std::move(result);
    if (!taken) return;
    ActionAnswer answer;
    answer.success = taken->get_result_type() == ActionResult::SuccessType;
    answer.text = taken->get_text();
    if (auto* values = dynamic_cast<ActionValuesResult*>(taken.get())) answer.row = values->get_values();
    deliver(std::move(answer));
  }

  void fail(const std::error_code& ec, const std::string& text) {
    ActionAnswer answer;
    answer.error = ec;
    answer.text = text;
    deliver(std::move(answer));
  }

 private:
  void deliver(ActionAnswer answer) {
    if (answered_.exchange(true)) return;
    --*in_progress_;
    if (auto busy = invocation_->busy_reason()) {
      answer = ActionAnswer();
      answer.error = err(errc::busy);
      answer.text = std::move(*busy);
    }
    answer.columns = columns_;
    auto done = std::move(done_);
    if (!done) return;
    dispatcher_->post([done = std::move(done), answer = std::move(answer)] { done(answer); });
  }

  std::shared_ptr<Dispatcher> dispatcher_;
  std::vector<ActionColumn> columns_;
  ActionAnswerCallback done_;
  std::shared_ptr<Invocation> invocation_;
  std::shared_ptr<std::atomic<std::size_t>> in_progress_;
  std::atomic<bool> answered_{false};
};

// Runs an action handler; what leaves it as an exception becomes its answer. The SDK's
// own exception tells what the invocation got wrong (a parameter map that is not a map)
// and is answered with its text; a thread or memory that cannot be had is the link
// being busy; anything else is an internal fault, logged, and answered without its text.
void run_handler(const Action& action, const std::shared_ptr<ResultStream>& stream, const NodePath& owner,
                 const VariantBase& params, const std::error_code& ec) {
  try {
    if (action.get_handler()) {
      std::shared_ptr<IActionResultStream> s = stream;
      action.get_handler()(s, owner, params, ec);
    }
  } catch (const exception& e) {
    stream->fail(err(errc::action_failed), e.what());
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, err(errc::busy), "an action at '" + owner.to_string() + "' ran out of memory");
    stream->fail(err(errc::busy), "the link is busy: out of memory; try again later");
  } catch (const std::exception& e) {
    const auto* se = dynamic_cast<const std::system_error*>(&e);
    if (se && se->code() == std::errc::resource_unavailable_try_again) {
      log_message(LogLevel::Error, err(errc::busy),
                  "an action at '" + owner.to_string() + "' could not start a thread: " + e.what());
      stream->fail(err(errc::busy), "the link is busy: no thread can be started; try again later");
      return;
    }
    log_message(LogLevel::Error, err(errc::action_failed),
                "an action at '" + owner.to_string() + "' failed with an exception: " + e.what());
    stream->fail(err(errc::action_failed), "the action failed with an internal error; the link's log has the details");
  } catch (...) {
    log_message(LogLevel::Error, err(errc::action_failed),
                "an action at '" + owner.to_string() + "' failed with an unknown exception");
    stream->fail(err(errc::action_failed), "the action failed with an internal error; the link's log has the details");
  }
}

}  // namespace

LinkCore::LinkCore()
    : dispatcher_(std::make_shared<Dispatcher>()),
      in_progress_(std::make_shared<std::atomic<std::size_t>>(0)),
      root_(std::make_unique<Node>()) {
  root_->profile = intern_text("node");
}

LinkCore::~LinkCore() { shutdown(); }

void LinkCore::shutdown() { dispatcher_->stop(); }

// ---------------------------------------------------------------- tree helpers

std::mutex& LinkCore::value_lock(const Node& node) const {
  // Spread by a multiplicative hash: nodes lie a fixed stride apart.
  const std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&node)) * 0x9E3779B97F4A7C15ull;
  return value_locks_[(h >> 58) % kValueLocks];
}

// ---------------------------------------------------------------- node index

std::uint64_t LinkCore::NodeIndex::hash(std::string_view path) { return std::hash<std::string_view>()(path); }

namespace {
// `path` is the full path of `node` (the root's is "/", which is never looked up here).
template <typename Node>
bool is_path_of(const Node* node, std::string_view path) {
  std::size_t end = path.size();
  for (; node->parent; node = node->parent) {
    const std::string& name = node->name;
    if (end < name.size() + 1) return false;
    end -= name.size() + 1;
    if (path[end] != '/' || path.compare(end + 1, name.size(), name) != 0) return false;
  }
  return end == 0;
}
}  // namespace

LinkCore::Node* LinkCore::NodeIndex::find(std::string_view path, std::uint64_t hash) const {
  if (count_ == 0) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(hash);; i = (i + 1) & mask) {
    Node* n = slots_[i];
    if (!n) return nullptr;
    if (n->path_hash == hash && is_path_of(n, path)) return n;
  }
}

void LinkCore::NodeIndex::place(Node* node) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(node->path_hash);
  while (slots_[i]) i = (i + 1) & mask;
  slots_[i] = node;
}

void LinkCore::NodeIndex::insert(Node* node) {
  if ((count_ + 1) * 2 > slots_.size()) {
    std::vector<Node*> old(std::size_t(1) << (bits_ = std::max(4u, bits_ + 1)), nullptr);
    old.swap(slots_);
    for (Node* n : old) {
      if (n) place(n);
    }
  }
  place(node);
  ++count_;
}

void LinkCore::NodeIndex::erase(const Node* node) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(node->path_hash);
  while (slots_[i] != node) i = (i + 1) & mask;
  // Close the gap: a later node of the same run moves back unless its home slot lies
  // (cyclically) after the gap.
  for (std::size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
    const std::size_t k = home(slots_[j]->path_hash);
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = nullptr;
  --count_;
}

void LinkCore::complete(ErrorCompletion completion, std::error_code ec) {
  if (!completion) return;
  if (!ec && (completion.target<FailureFunction>() || completion.target<FailureCompletion>())) return;  // nothing to report
  dispatcher_->post([completion = std::move(completion), ec] { completion(ec); });
}

void LinkCore::post_all(Posts& posts) {
  for (auto& task : posts) dispatcher_->post(std::move(task));
  posts.clear();
}

LinkCore::Node* LinkCore::find_locked(const std::string& path) {
  return const_cast<Node*>(static_cast<const LinkCore*>(this)->find_locked(path));
}
const LinkCore::Node* LinkCore::find_locked(const std::string& path) const {
  if (path == kRoot) return root_.get();
  return index_.find(path, NodeIndex::hash(path));
}

bool LinkCore::kept_locked(const Node& node) const {
  if (&node == root_.get()) return false;
  for (const Node* n = &node; n != root_.get(); n = n->parent) {
    if (n->mode == SerializationMode::None) return false;
  }
  return true;
}

NodeInfo LinkCore::info_locked(const std::string& path, const Node& node) const {
  NodeInfo info;
  fill_locked(info, path, node);
  return info;
}

void LinkCore::fill_locked(NodeInfo& info, const std::string& path, const Node& node) const {
  info.path = NodePath(path);
  {
    std::lock_guard<std::mutex> lock(value_lock(node));
    info.value = node.value;
    info.ts = node.ts;
  }
  // The same keys in the same order as the node `info` held before: the values are
  // replaced in place.
  bool same_keys = info.attribute_order.size() == node.attributes.size();
  std::size_t i = 0;
  for (auto it = node.attributes.begin(); same_keys && it != node.attributes.end(); ++it, ++i)
    same_keys = info.attribute_order[i] == *it->first;
  if (same_keys) {
    i = 0;
    for (const auto& [k, v] : node.attributes) info.attributes.find(info.attribute_order[i++])->second = v;
  } else {
    info.attributes.clear();
    info.attribute_order.clear();
    info.attribute_order.reserve(node.attributes.size());
    for (const auto& [k, v] : node.attributes) {
      info.attributes[*k] = v;
      info.attribute_order.push_back(*k);
    }
  }
  info.profile = *node.profile;
  info.display_name = node.display_name;
  info.unit = *node.unit;
  info.value_type = node.value_type;
  info.serializable = node.mode;
  info.hidden = node.hidden;
  info.children.resize(node.children.size());
  for (std::size_t c = 0; c < node.children.size(); ++c) info.children[c] = node.children[c]->name;
  info.action = node.action;
}

std::error_code LinkCore::fault_locked(RequestKind kind, const std::vector<NodePath>& paths) const {
  if (!has_fault_injector_.load(std::memory_order_acquire)) return {};
  auto injector = load(handlers_mutex_, fault_injector_);
  if (!injector || !*injector) return {};
  return (*injector)(kind, paths);
}

LinkCore::Node& LinkCore::create_locked(const std::string& path) {
  NodePath p(path);
  Node* parent = find_locked(p.get_parent_path().to_string());
  auto node = std::make_unique<Node>();
  node->name = p.get_name();
  node->parent = parent;
  node->path_hash = NodeIndex::hash(path);
  index_.insert(node.get());
  parent->children.push_back(std::move(node));
  return *parent->children.back();
}

void LinkCore::unindex_subtree_locked(const Node& node) {
  for (const auto& child : node.children) unindex_subtree_locked(*child);
  index_.erase(&node);
  ++erase_epoch_;
}

LinkCore::Handlers LinkCore::created_handlers() const {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  return created_handlers_;
}

void LinkCore::report_created_locked(const Handlers& handlers, const std::string& path, const Node& node,
                                     const NodeInfo* info, NodeCreationContext context, Posts& posts) const {
  std::optional<NodeInfo> made;
  for (const auto& h : handlers) {
    if ((h->restored_only && context != NodeRestored) || !h->pattern.matches(path)) continue;
    // The node's information is copied only for a handler that takes it.
    if (!info) info = &made.emplace(info_locked(path, node));
    posts.push_back([h, info = *info, context] { h->handler(info, context, std::error_code()); });
  }
}

void LinkCore::changed(bool persistent) {
  if (!persistent) return;
  auto listener = load(handlers_mutex_, persistent_listener_);
  if (listener && *listener) (*listener)();
}

// ---------------------------------------------------------------- responder
//
// Each request is applied under the tree lock and its completion (and any node-created
// reports) queued after the lock is released: requests from one thread apply and
// complete in the order made, and a completion never waits for the tree lock to be
// queued.

void LinkCore::register_node_created_handler(const std::string& pattern, NodeCreatedHandler handler) {
  register_node_created_handler(pattern, std::move(handler), false);
}

void LinkCore::register_node_created_handler(const std::string& pattern, NodeCreatedHandler handler,
                                             bool restored_only) {
  auto entry =
      std::make_shared<CreatedHandler>(CreatedHandler{PathPattern(pattern), std::move(handler), restored_only});
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  created_handlers_.push_back(std::move(entry));
}

void LinkCore::build_nodes(const NodeBuilder& builder, BuildNodesCompletion completion) {
  std::vector<NodePath> paths;
  paths.reserve(builder.nodes().size());
  for (const auto& spec : builder.nodes()) paths.push_back(builder.base() / spec.name);

  bool persistent = false;
  Posts posts;
  std::error_code ec;
  std::vector<NodeInfo> infos;
  {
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
        if (!created && kept_locked(*node)) persistent = true;
        if (created) node = &create_locked(path);
        node->profile = intern_text(spec.profile);
        if (spec.display_name) node->display_name = *spec.display_name;
        if (spec.value_type) node->value_type = *spec.value_type;
        if (spec.serializable) node->mode = *spec.serializable;
        if (spec.value) {
          node->value = *spec.value;
          node->ts = std::chrono::system_clock::now();
        }
        set_attributes(node->attributes, spec.config);
        if (spec.action) node->action = spec.action;
        if (spec.hidden) node->hidden = *spec.hidden;
        if (kept_locked(*node)) persistent = true;
        infos.push_back(info_locked(path, *node));
        if (created) report_created_locked(handlers, path, *node, &infos.back(), NodeCreatedWhileRunning, posts);
      }
    }
  }
  post_all(posts);
  if (completion) {
    dispatcher_->post([completion = std::move(completion), infos = std::move(infos), ec] { completion(infos, ec); });
  }
  changed(persistent);
}

void LinkCore::update_node(const NodeUpdater& updater, ErrorCompletion completion) {
  const std::string& path = updater.path().to_string();
  bool persistent = false;
  std::error_code ec;
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    ec = fault_locked(RequestKind::UpdateNode, {updater.path()});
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

void LinkCore::remove_node(const NodePath& path, ErrorCompletion completion) {
  bool persistent = false;
  std::error_code ec;
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    ec = fault_locked(RequestKind::RemoveNode, {path});
    if (!ec && (path.is_root() || !valid_absolute(path))) ec = err(errc::invalid_path);
    Node* node = ec ? nullptr : find_locked(path.to_string());
    if (!ec && !node) ec = err(errc::not_found);
    if (node) {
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

LinkCore::Node* LinkCore::hinted_locked(const NodePath& path, ValueHint& hint) {
  // Nodes stay where they are until they leave the index: a hint of the current epoch
  // holds a live node. The path test guards against a hint handed another path.
  const std::string& text = path.to_string();
  if (hint.entry_ && hint.epoch_ == erase_epoch_) {
    Node* node = static_cast<Node*>(hint.entry_);
    if (is_path_of(node, text)) return node;
  }
  Node* node = find_locked(text);
  hint.entry_ = node;
  hint.epoch_ = erase_epoch_;
  return node;
}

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
        std::lock_guard<std::mutex> value_guard(value_lock(*node));
        std::swap(node->value, value);  // the old value is freed outside the lock
        node->ts = now;
      }
      persistent = node->mode == SerializationMode::AttributesAndValue && kept_locked(*node);
    }
  }
  complete(std::move(completion), ec);
  changed(persistent);
}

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
      info.path = path;
    }
  }
  if (!completion) return;
  dispatcher_->post([completion = std::move(completion), info = std::move(info), ec] { completion(info, ec); });
}

void LinkCore::create_or_set_value(const NodeCreateOrSetValueDescription& d, CreateOrSetValueCompletion completion) {
  bool persistent = false;
  std::error_code ec;
  Posts posts;
  const std::string& path = d.path.to_string();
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
      persistent = kept_locked(created);
      report_created_locked(created_handlers(), path, created, nullptr, NodeCreatedWhileRunning, posts);
    }
  }
  post_all(posts);
  if (completion) dispatcher_->post([completion = std::move(completion), path = d.path, ec] { completion(path, ec); });
  changed(persistent);
}

// ---------------------------------------------------------------- events

void LinkCore::set_on_initialized(std::function<void(const std::string&, const std::error_code&)> h) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  on_initialized_ = std::move(h);
}
void LinkCore::set_on_connected(std::function<void(const std::error_code&)> h) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  on_connected_ = std::move(h);
}
void LinkCore::set_on_disconnected(std::function<void(const std::error_code&)> h) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  on_disconnected_ = std::move(h);
}

void LinkCore::notify_initialized(const std::string& text, const std::error_code& ec) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  if (on_initialized_) dispatcher_->post([h = on_initialized_, text, ec] { h(text, ec); });
}
void LinkCore::notify_connected(const std::error_code& ec) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  if (on_connected_) dispatcher_->post([h = on_connected_, ec] { h(ec); });
}
void LinkCore::notify_disconnected(const std::error_code& ec) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  if (on_disconnected_) dispatcher_->post([h = on_disconnected_, ec] { h(ec); });
}

// ---------------------------------------------------------------- actions

void LinkCore::invoke_action(const NodePath& action_path, const VariantBase& params, PermissionLevel invoker,
                             const std::error_code& ec, std::shared_ptr<Invocation> invocation,
                             ActionAnswerCallback done) {
  std::shared_ptr<const Action> action;
  bool found = false;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    if (const Node* node = find_locked(action_path.to_string())) {
      found = true;
      action = node->action;
    }
  }
  auto answer_now = [&](ActionAnswer answer) {
    if (action) answer.columns = action->get_columns();
    dispatcher_->post([done = std::move(done), answer = std::move(answer)] {
      if (done) done(answer);
    });
  };
  if (!found || !action) {
    ActionAnswer answer;
    answer.error = err(found ? errc::not_an_action : errc::not_found);
    answer.text = (found ? "no action at node '" : "no node at '") + action_path.to_string() + "'";
    answer_now(std::move(answer));
    return;
  }
  if (static_cast<int>(invoker) < static_cast<int>(action->get_permission_level())) {
    ActionAnswer answer;
    answer.refused = true;
    answer.error = err(errc::permission_denied);
    answer.text = "Permission denied: '" + action_path.to_string() + "' needs level " +
                  std::to_string(static_cast<int>(action->get_permission_level()));
    answer_now(std::move(answer));
    return;
  }
  if (!invocation) invocation = std::make_shared<Invocation>();
  std::string busy;
  if (in_progress_->fetch_add(1) >= Link::kMaxInvocations) {
    busy = "the link is busy: " + std::to_string(Link::kMaxInvocations) + " invocations are in progress; try again later";
  } else if (dispatcher_->starved()) {
    busy = "the link is busy: no thread can be started for the action; try again later";
  }
  if (!busy.empty()) {
    --*in_progress_;
    ActionAnswer answer;
    answer.error = err(errc::busy);
    answer.text = std::move(busy);
    answer_now(std::move(answer));
    return;
  }
  auto stream = std::make_shared<ResultStream>(dispatcher_, action->get_columns(), std::move(done), invocation,
                                               in_progress_);
  NodePath owner = action_path.get_parent_path();
  dispatcher_->post([action, stream, owner, params, ec, invocation]() mutable {
    {
      Invocation::Scope current(invocation);
      run_handler(*action, stream, owner, params, ec);
    }
    stream.reset();  // an unanswered stream answers when its last holder lets go
  });
}

// ---------------------------------------------------------------- snapshot and store

std::optional<NodeInfo> LinkCore::snapshot(const NodePath& path) const {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  const Node* node = find_locked(path.to_string());
  if (!node) return std::nullopt;
  return info_locked(path.to_string(), *node);
}

bool LinkCore::read_subtree(const NodePath& path, const Link::SubtreeVisit& visit) const {
  struct Pending {
    std::string path;
    std::size_t depth;
    const Node* node;  // valid while `hold` is the hold of the tree lock it was found in
    std::size_t hold;
  };
  std::vector<Pending> pending{{path.to_string(), 0, nullptr, 0}};  // a stack: the next node last
  // Kept from chunk to chunk: a slot refilled by a node like the one before reuses
  // what that one allocated.
  std::vector<std::pair<NodeInfo, std::size_t>> chunk(kReadChunk);
  bool found = false;
  for (std::size_t hold = 1; !pending.empty(); ++hold) {
    std::size_t used = 0;
    {
      std::shared_lock<std::shared_mutex> lock(tree_mutex_);
      while (!pending.empty() && used < kReadChunk) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        // Found in an earlier hold: the tree may have changed since, so look it up again.
        const Node* node = next.hold == hold ? next.node : find_locked(next.path);
        if (!node) continue;
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
          pending.push_back(Pending{child_path(next.path, (*it)->name), next.depth + 1, it->get(), hold});
        fill_locked(chunk[used].first, next.path, *node);
        chunk[used++].second = next.depth;
      }
    }
    found = found || used > 0;
    for (std::size_t i = 0; i < used; ++i) visit(chunk[i].first, chunk[i].second);
  }
  return found;
}

void LinkCore::export_locked(const std::string& path, const Node& node, std::vector<KeptNode>& out) const {
  for (const auto& owned : node.children) {
    const Node* child = owned.get();
    if (child->mode == SerializationMode::None) continue;
    out.push_back(KeptNode{child_path(path, child->name), NodeData{}});
    KeptNode& kept = out.back();
    NodeData& copy = kept.copy;
    copy.profile = child->profile;
    copy.display_name = child->display_name;
    copy.unit = child->unit;
    copy.value_type = child->value_type;
    copy.mode = child->mode;
    copy.hidden = child->hidden;
    copy.attributes = child->attributes;
    if (child->mode == SerializationMode::AttributesAndValue) {
      std::lock_guard<std::mutex> lock(value_lock(*child));
      copy.value = child->value;
      copy.ts = child->ts;
    }
    export_locked(kept.path, *child, out);
  }
}

VariantBase LinkCore::export_image() const {
  // Copy under the shared lock (publishers go on), encode after it.
  std::vector<KeptNode> kept;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    kept.reserve(index_.size());  // never moves: export_locked holds a path of it
    export_locked(kRoot, *root_, kept);
  }
  VariantArray nodes;
  nodes.reserve(kept.size());
  for (auto& k : kept) {
    const NodeData& n = k.copy;
    VariantMap entry;
    entry["path"] = std::move(k.path);
    entry["profile"] = *n.profile;
    entry["display_name"] = n.display_name;
    entry["unit"] = *n.unit;
    entry["value_type"] = static_cast<int>(n.value_type);
    entry["serializable"] = static_cast<int>(n.mode);
    entry["hidden"] = n.hidden;
    VariantArray attributes;
    attributes.reserve(n.attributes.size());
    for (const auto& [key, v] : n.attributes) attributes.push_back(VariantArray{*key, encode(v)});
    entry["attributes"] = std::move(attributes);
    if (n.mode == SerializationMode::AttributesAndValue) {
      entry["value"] = encode(n.value);
      entry["ts"] = static_cast<long long>(to_ms(n.ts));
    }
    nodes.push_back(std::move(entry));
    k = KeptNode{};  // free as we go: the image and the copy are never both whole
  }
  VariantMap image;
  image["format"] = kImageFormat;
  image["version"] = 1;
  image["nodes"] = std::move(nodes);
  return image;
}

void LinkCore::import_image(const VariantBase& image) {
  struct Restored {
    NodePath path;
    NodeData node;
  };
  std::vector<Restored> restored;
  // Read the whole image before touching the tree.
  try {
    if (!image.is_map() || !image.has("format") || image.at("format") != VariantBase(kImageFormat))
      bad_image("not a store image");
    if (image.at("version").get_int() != 1) bad_image("unsupported store image version");
    for (const auto& e : image.at("nodes").get_array()) {
      Restored r;
      r.path = NodePath(e.at("path").get_string());
      if (!valid_absolute(r.path) || r.path.is_root()) bad_image("invalid node path '" + r.path.to_string() + "'");
      r.node.profile = intern_text(e.at("profile").get_string());
      r.node.display_name = e.at("display_name").get_string();
      if (e.has("unit")) r.node.unit = intern_text(e.at("unit").get_string());
      r.node.value_type = static_cast<ValueType>(e.at("value_type").get_int());
      int mode = static_cast<int>(e.at("serializable").get_int());
      if (mode < 1 || mode > 2) bad_image("invalid serializable mode of '" + r.path.to_string() + "'");
      r.node.mode = static_cast<SerializationMode>(mode);
      r.node.hidden = e.at("hidden").get_bool();
      for (const auto& a : e.at("attributes").get_array()) {
        const auto& pair = a.get_array();
        if (pair.size() != 2) bad_image("malformed attribute of '" + r.path.to_string() + "'");
        set_attribute(r.node.attributes, intern_text(pair[0].get_string()), decode(pair[1]));
      }
      if (r.node.mode == SerializationMode::AttributesAndValue && e.has("value")) {
        r.node.value = decode(e.at("value"));
        r.node.ts = Timestamp(std::chrono::milliseconds(e.has("ts") ? e.at("ts").get_int() : 0));
      }
      restored.push_back(std::move(r));
    }
  } catch (const exception& e) {
    if (e.code() == err(errc::store_format)) throw;
    bad_image(e.text());
  }
  // Parents first, whatever order the image lists them in.
  auto depth = [](const NodePath& p) { return std::count(p.to_string().begin(), p.to_string().end(), '/'); };
  std::stable_sort(restored.begin(), restored.end(),
                   [&](const Restored& a, const Restored& b) { return depth(a.path) < depth(b.path); });

  Posts posts;
  {
    const Handlers handlers = created_handlers();
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    for (auto& r : restored) {
      const std::string& path = r.path.to_string();
      if (!find_locked(r.path.get_parent_path().to_string())) {
        log_message(LogLevel::Warn, err(errc::parent_not_found),
                    "store node '" + path + "' skipped: its parent does not exist");
        continue;
      }
      Node* node = find_locked(path);
      if (!node) node = &create_locked(path);
      static_cast<NodeData&>(*node) = std::move(r.node);
      report_created_locked(handlers, path, *node, nullptr, NodeRestored, posts);
    }
  }
  post_all(posts);
}

void LinkCore::set_persistent_state_listener(std::function<void()> listener) {
  auto p = std::make_shared<const std::function<void()>>(std::move(listener));
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  persistent_listener_ = std::move(p);
}

void LinkCore::set_fault_injector(FaultInjector injector) {
  auto p = std::make_shared<const FaultInjector>(std::move(injector));
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  has_fault_injector_.store(static_cast<bool>(*p), std::memory_order_release);
  fault_injector_ = std::move(p);
}

bool LinkCore::wait_until_idle(std::chrono::milliseconds timeout) { return dispatcher_->wait_idle(timeout); }

std::size_t LinkCore::dispatcher_threads() const { return dispatcher_->thread_count(); }

}  // namespace oru_sdk
}  // namespace zelko
