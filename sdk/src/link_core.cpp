/*
 * Keeps the node tree and runs actions, events and reads against it. A call looks up or copies
 * what it needs under tree_mutex_, lets go, and then hands user callbacks to the dispatcher as
 * tasks that own their data; subtree visits and the persistent state listener run on the calling
 * thread instead. Locks nest in one direction: the tree lock first, then a node's value lock or
 * handlers_mutex_. An invocation takes a slot in in_progress_, and its ResultStream gives the slot
 * back with the first answer.
 */
#include "link_core.h"

#include <atomic>
#include <new>

#include <oru_sdk/logger.h>

namespace zelko {
namespace oru_sdk {

using namespace core;

namespace {

// Nodes a subtree read copies under one hold of the tree lock.
constexpr std::size_t kReadChunk = 256;

// Takes the pointer by reference so that it is read only under the lock. The returned copy keeps
// the object alive, so the caller can use it unlocked while another thread installs a replacement.
template <typename T>
std::shared_ptr<const T> load(std::mutex& m, const std::shared_ptr<const T>& p) {
  std::lock_guard<std::mutex> lock(m);
  return p;
}

// Answers one invocation; the first answer counts, a stream released unanswered
// answers failure. The invocation counts as in progress until it is answered; one whose
// work refused it as busy is answered as busy, whatever its handler sends.
class ResultStream : public IActionResultStream {
 public:
  // The caller must already have counted the invocation in `in_progress`; from here on the stream
  // is what takes it off again. Sharing the dispatcher and the counter lets a handler hold the
  // stream longer than the core lives.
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

  // Takes the result away from the caller, whose pointer is null afterwards. A null result is no
  // answer and leaves the stream open for a later one. Only an ActionValuesResult fills the row;
  // other results carry just success and text.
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
    // The exchange lets exactly one caller through, even when a handler's thread and a failure
    // path answer at the same moment.
    if (answered_.exchange(true)) return;
    // The slot is given back before `done` is queued, so a callback that invokes another action
    // does not find its own invocation still counted.
    --*in_progress_;
    if (auto busy = invocation_->busy_reason()) {
      // Starts from an empty answer so that no success flag, row or text of the handler survives
      // beside the busy error.
      answer = ActionAnswer();
      answer.error = err(errc::busy);
      answer.text = std::move(*busy);
    }
    // Set after the busy check, which would otherwise wipe the columns; failures carry them too.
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
  // The order of the catch clauses matters: std::bad_alloc is itself a std::exception and would be
  // taken for an internal fault if the general clause came first. If the handler had already
  // answered before it threw, the failure sent here is dropped by deliver(), though the log entry
  // is still written.
  try {
    if (action.get_handler()) {
      // A handler may keep a copy of this pointer and answer later from elsewhere. With no handler
      // set nothing is called, and releasing the stream produces the failure answer.
      std::shared_ptr<IActionResultStream> s = stream;
      action.get_handler()(s, owner, params, ec);
    }
  } catch (const exception& e) {
    stream->fail(err(errc::action_failed), e.what());
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, err(errc::busy), "an action at '" + owner.to_string() + "' ran out of memory");
    stream->fail(err(errc::busy), "the link is busy: out of memory; try again later");
  } catch (const std::exception& e) {
    // std::thread reports that it cannot start with a std::system_error of this code, which is
    // told apart here from other system errors.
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
  // The root is never put into index_; find_locked() returns it by comparing the path with kRoot.
  root_->profile = intern_text("node");
}

LinkCore::~LinkCore() { shutdown(); }

void LinkCore::shutdown() { dispatcher_->stop(); }

// ---------------------------------------------------------------- tree helpers

std::mutex& LinkCore::value_lock(const Node& node) const {
  // Spread by a multiplicative hash: nodes lie a fixed stride apart.
  const std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&node)) * 0x9E3779B97F4A7C15ull;
  // The shift leaves the top 6 bits, 0 to 63, which matches the 64 locks; more locks would need a
  // smaller shift to be used. Different nodes can share a lock, so a thread must not hold the
  // locks of two nodes at once.
  return value_locks_[(h >> 58) % kValueLocks];
}

void LinkCore::complete(ErrorCompletion completion, std::error_code ec) {
  if (!completion) return;
  // target() matches only the exact type stored in the completion, so a failure-only callback
  // wrapped in another lambda is still queued on success.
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
  return index_.find(path, NodeIndex<Node>::hash(path));
}

// One unkept ancestor is enough to exclude a node: if /a has mode None, /a/b is not kept whatever
// its own mode. The root itself counts as not kept.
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

// `info` must be fresh or last filled by this method: the in-place branch relies on
// attribute_order and attributes naming the same keys.
void LinkCore::fill_locked(NodeInfo& info, const std::string& path, const Node& node) const {
  info.path = NodePath(path);
  {
    // Value and time stamp can change while the tree lock is only shared, so they need this lock
    // and are copied together; the other fields change only under the exclusive tree lock.
    std::lock_guard<std::mutex> lock(value_lock(node));
    info.value = node.value;
    info.ts = node.ts;
  }
  // The same keys in the same order as the node `info` held before: the values are
  // replaced in place.
  bool same_keys = info.attribute_order.size() == node.attributes.size();
  std::size_t i = 0;
  // Equal sizes keep `i` in range, and the first differing key ends the loop. A node without
  // attributes matches a fresh `info` and copies nothing.
  for (auto it = node.attributes.begin(); same_keys && it != node.attributes.end(); ++it, ++i)
    same_keys = info.attribute_order[i] == *it->first;
  if (same_keys) {
    i = 0;
    // find() is dereferenced unchecked because each key in attribute_order was also put into the
    // map.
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

// The injector runs while the caller holds the tree lock, so it must not call back into anything
// that takes that lock. handlers_mutex_ is already free by then.
std::error_code LinkCore::fault_locked(RequestKind kind, const std::vector<NodePath>& paths) const {
  if (!has_fault_injector_.load(std::memory_order_acquire)) return {};
  auto injector = load(handlers_mutex_, fault_injector_);
  if (!injector || !*injector) return {};
  return (*injector)(kind, paths);
}

// Needs the exclusive lock, an existing parent and a path not yet in the tree, none of which is
// checked here. For "/a/b" the parent is looked up as "/a" and must be there before the child is
// made.
LinkCore::Node& LinkCore::create_locked(const std::string& path) {
  NodePath p(path);
  Node* parent = find_locked(p.get_parent_path().to_string());
  auto node = std::make_unique<Node>();
  node->name = p.get_name();
  node->parent = parent;
  node->path_hash = NodeIndex<Node>::hash(path);
  // Name, parent and hash are set before this, as the index is given only the node. Moving the
  // unique_ptr afterwards does not move the node, so the indexed address stays valid.
  index_.insert(node.get());
  parent->children.push_back(std::move(node));
  return *parent->children.back();
}

// Must run while the parent still owns `node`, since it walks the children and reads each node it
// erases.
void LinkCore::unindex_subtree_locked(const Node& node) {
  for (const auto& child : node.children) unindex_subtree_locked(*child);
  index_.erase(&node);
  ++erase_epoch_;
}

// Copying the shared pointers lets the caller match patterns without holding handlers_mutex_. A
// handler registered after the copy misses the reports made from it.
LinkCore::Handlers LinkCore::created_handlers() const {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  return created_handlers_;
}

void LinkCore::report_created_locked(const Handlers& handlers, const std::string& path, const Node& node,
                                     const NodeInfo* info, NodeCreationContext context, Posts& posts) const {
  std::optional<NodeInfo> made;
  for (const auto& h : handlers) {
    // Ordinary handlers also get restored nodes; only the restored_only ones are filtered by
    // context.
    if ((h->restored_only && context != NodeRestored) || !h->pattern.matches(path)) continue;
    // The node's information is copied only for a handler that takes it.
    if (!info) info = &made.emplace(info_locked(path, node));
    // Each task owns a copy of the information, because it runs after the tree lock is released,
    // when the node may have changed or gone.
    posts.push_back([h, info = *info, context] { h->handler(info, context, std::error_code()); });
  }
}

// The listener runs on the calling thread and before this returns, unlike handlers, which are
// queued.
void LinkCore::changed(bool persistent) {
  if (!persistent) return;
  auto listener = load(handlers_mutex_, persistent_listener_);
  if (listener && *listener) (*listener)();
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
  // The task holds its own copy of the handler, so replacing the handler later does not affect
  // events already queued.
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
  // Sharing the action keeps it usable after the tree lock is released, even if its node is
  // removed before the handler runs.
  std::shared_ptr<const Action> action;
  bool found = false;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    if (const Node* node = find_locked(action_path.to_string())) {
      found = true;
      action = node->action;
    }
  }
  // Moves `done` away, so it may be called only once; each use is followed by a return. The
  // action's columns are added whenever an action was found.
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
  // Checked before a slot is taken, so refused calls do not count towards the limit. An invoker at
  // level 1 is refused an action that needs 2; equal levels pass.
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
  // Adding first and testing the old count stops two callers from both taking the last slot. With
  // a limit of 10, the tenth call sees 9 and passes; the eleventh sees 10 and is turned away.
  if (in_progress_->fetch_add(1) >= Link::kMaxInvocations) {
    busy = "the link is busy: " + std::to_string(Link::kMaxInvocations) + " invocations are in progress; try again later";
  } else if (dispatcher_->starved()) {
    busy = "the link is busy: no thread can be started for the action; try again later";
  }
  if (!busy.empty()) {
    // No stream exists yet to give the slot back, so it is done here.
    --*in_progress_;
    ActionAnswer answer;
    answer.error = err(errc::busy);
    answer.text = std::move(busy);
    answer_now(std::move(answer));
    return;
  }
  auto stream = std::make_shared<ResultStream>(dispatcher_, action->get_columns(), std::move(done), invocation,
                                               in_progress_);
  // The handler is told the node that holds the action: for "/pump/start" the owner is "/pump".
  NodePath owner = action_path.get_parent_path();
  dispatcher_->post([action, stream, owner, params, ec, invocation]() mutable {
    {
      // The inner block ends the scope before the stream is released, so the invocation is current
      // only while the handler runs.
      Invocation::Scope current(invocation);
      run_handler(*action, stream, owner, params, ec);
    }
    stream.reset();  // an unanswered stream answers when its last holder lets go
  });
}

// ---------------------------------------------------------------- snapshot and subtree reads

std::optional<NodeInfo> LinkCore::snapshot(const NodePath& path) const {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  const Node* node = find_locked(path.to_string());
  if (!node) return std::nullopt;
  return info_locked(path.to_string(), *node);
}

// Visits parents before children and siblings in creation order. Nodes are copied in chunks, so
// writers get a turn between them; the result is therefore not one consistent picture of the tree.
// A subtree of 600 nodes takes three holds, of 256, 256 and 88. Returns false when no node was
// found at `path`.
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
  // Holds count from 1, so the first entry, marked 0, is looked up by path like any entry left
  // from an earlier hold.
  for (std::size_t hold = 1; !pending.empty(); ++hold) {
    std::size_t used = 0;
    {
      std::shared_lock<std::shared_mutex> lock(tree_mutex_);
      while (!pending.empty() && used < kReadChunk) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        // Found in an earlier hold: the tree may have changed since, so look it up again.
        const Node* node = next.hold == hold ? next.node : find_locked(next.path);
        // A node removed between two holds is skipped, and its children are then never queued.
        if (!node) continue;
        // Pushed in reverse because the stack pops from the back: children a, b, c go in as c, b,
        // a, and a comes out first.
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
          pending.push_back(Pending{child_path(next.path, (*it)->name), next.depth + 1, it->get(), hold});
        fill_locked(chunk[used].first, next.path, *node);
        chunk[used++].second = next.depth;
      }
    }
    found = found || used > 0;
    // Runs without the tree lock, so a visitor may call back into the link, and a slow one does
    // not hold up writers.
    for (std::size_t i = 0; i < used; ++i) visit(chunk[i].first, chunk[i].second);
  }
  return found;
}

// ---------------------------------------------------------------- listeners and dispatcher

void LinkCore::set_persistent_state_listener(std::function<void()> listener) {
  // An empty function is wrapped as well, which is how a listener is removed; changed() therefore
  // tests both the pointer and the function inside it.
  auto p = std::make_shared<const std::function<void()>>(std::move(listener));
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  persistent_listener_ = std::move(p);
}

void LinkCore::set_fault_injector(FaultInjector injector) {
  auto p = std::make_shared<const FaultInjector>(std::move(injector));
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  // Flag and pointer change under the same lock, so concurrent setters leave them in agreement. A
  // request that saw the flag just before the injector was cleared is covered by the checks in
  // fault_locked().
  has_fault_injector_.store(static_cast<bool>(*p), std::memory_order_release);
  fault_injector_ = std::move(p);
}

bool LinkCore::wait_until_idle(std::chrono::milliseconds timeout) { return dispatcher_->wait_idle(timeout); }

std::size_t LinkCore::dispatcher_threads() const { return dispatcher_->thread_count(); }

}  // namespace oru_sdk
}  // namespace zelko
