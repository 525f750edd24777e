#pragma once
// Link: one link's node tree, responder, event handlers and action invocation.
//
// The process shell defines run() and drives the in-process entry points below
// (events, action invocation, store image); the test harness uses the same ones.
// Every handler and completion runs on the SDK's dispatcher threads.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <oru_sdk/action.h>
#include <oru_sdk/invocation.h>
#include <oru_sdk/node.h>
#include <oru_sdk/node_path.h>
#include <oru_sdk/responder.h>
#include <oru_sdk/types.h>
#include <oru_sdk/variant.h>

namespace zelko {
namespace oru_sdk {

// The answer of one action invocation, as the invoker receives it.
struct ActionAnswer {
  bool success = false;
  // Invoker below the action's permission level: the handler did not run.
  bool refused = false;
  // Non-zero when the SDK answered instead of the handler: not_found, not_an_action,
  // permission_denied, action_failed (handler threw or gave no answer).
  std::error_code error;
  // The ActionResult's text, or the error text (for a throwing handler: its what()).
  std::string text;
  std::vector<ActionColumn> columns;  // the action's declared result columns
  std::vector<VariantBase> row;       // the values of an ActionValuesResult, else empty
};
using ActionAnswerCallback = std::function<void(const ActionAnswer& answer)>;

// Request kinds, for fault injection.
enum class RequestKind : int {
  BuildNodes = 0,
  UpdateNode,
  RemoveNode,
  SetNodeValue,
  ReadConfigValue,
  ReadNodeInfo,
  CreateOrSetValue,
};
const char* to_string(RequestKind kind);

// Consulted when a request of `kind` is applied, with every path it touches (for
// build_nodes each described node). A non-zero result makes the request change
// nothing and complete with that code.
using FaultInjector = std::function<std::error_code(RequestKind kind, const std::vector<NodePath>& paths)>;

// State owned by the process shell (defined there); the core only keeps it.
struct LinkShellContext;

class LinkCore;

class Link {
 public:
  Link(std::string name = "link", LinkType type = LinkType::Responder, std::string version = "");
  // Runs shutdown(). Must not be called from a handler or completion.
  virtual ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  IResponder* responder();

  const std::string& name() const;
  LinkType type() const;
  const std::string& version() const;

  void set_on_initialized_handler(std::function<void(const std::string& text, const std::error_code& ec)> h);
  void set_on_connected_handler(std::function<void(const std::error_code& ec)> h);
  void set_on_disconnected_handler(std::function<void(const std::error_code& ec)> h);

  // As IResponder::register_node_created_handler, but handed only the reports of
  // import_image (context NodeRestored): a handler that has nothing to do for nodes
  // created while the link runs is not queued once for each of them.
  void register_node_restored_handler(const std::string& pattern, NodeCreatedHandler handler);

  // Main loop: defined by the process shell (sdk/shell); returns when the link stops.
  void run();

  // ---- In-process entry points (process shell and test harness) ----

  // Deliver the events to the bound handlers, on a dispatcher thread.
  void notify_initialized(const std::string& text, const std::error_code& ec = {});
  void notify_connected(const std::error_code& ec = {});
  void notify_disconnected(const std::error_code& ec = {});

  // Invokes the action of the node at `action_path`. `done` is called exactly once, on
  // a dispatcher thread: with the handler's first answer; or with a refusal when
  // `invoker` is below the action's level (the handler never runs); or with an error
  // when the node is missing or has no action, the handler throws or releases the
  // stream without answering. A handler that throws the SDK's exception is answered with
  // its what(); any other exception with a fixed text (its what() goes to the log).
  // The handler's owner path is the action node's parent.
  //
  // At most kMaxInvocations invocations are in progress at once (from the call until
  // their answer); one beyond is answered at once with errc::busy, as is one whose work
  // refused it as busy (Invocation::refuse_busy) or one that finds no thread to run on.
  // `invocation` carries the invoker's deadline to the work; without one the work has
  // none.
  static constexpr std::size_t kMaxInvocations = 32;
  void invoke_action(const NodePath& action_path, const VariantBase& params, PermissionLevel invoker,
                     const std::error_code& ec, ActionAnswerCallback done);
  void invoke_action(const NodePath& action_path, const VariantBase& params, PermissionLevel invoker,
                     const std::error_code& ec, std::shared_ptr<Invocation> invocation, ActionAnswerCallback done);

  // The node as it stands now (value, ts, type, display name, attributes in order,
  // children in creation order, action); nullopt when it does not exist.
  std::optional<NodeInfo> snapshot(const NodePath& path) const;

  // The node at `path` and every node below it, parents first and children in creation
  // order, each as snapshot() gives it, with its depth below `path` (0 for the node
  // itself). The nodes are copied under the tree lock in chunks of bounded size, so
  // changes wait at most for one chunk, and `visit` runs outside every SDK lock after
  // each chunk. A node removed before its chunk is copied is left out with everything
  // below it. False, without a visit, when there is no node at `path`.
  using SubtreeVisit = std::function<void(const NodeInfo& info, std::size_t depth)>;
  bool read_subtree(const NodePath& path, const SubtreeVisit& visit) const;

  // The store image: every node of serializable mode 1 or 2 whose ancestors (below the
  // root) are serializable too, parents first, with profile, display name, value type,
  // mode, hidden flag and attributes in order; value and time stamp for mode 2 only.
  // Variant kinds are kept exactly (also through JSON text).
  VariantBase export_image() const;
  // Recreates the nodes of an image (made by export_image, possibly through JSON text)
  // and reports each to the node-created handlers registered now, parents first, with
  // context NodeRestored. Nodes whose parent is missing are skipped. Throws
  // exception(errc::store_format) for an image that cannot be read, before changing
  // anything.
  void import_image(const VariantBase& image);

  // Called, on the thread that applied the change and outside every SDK lock, after a
  // change that the store image would show (not for a mode-1 node's value, not for
  // non-serializable nodes). Keep it short; it may call export_image().
  void set_persistent_state_listener(std::function<void()> listener);

  // Waits until no completion is queued or running; false when `timeout` ran out.
  // Must not be called from a handler or completion.
  bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

  // Number of dispatcher threads now (grows while completions block, shrinks when idle).
  std::size_t dispatcher_threads() const;

  // Drains the completions still queued, then stops the dispatcher threads. Requests
  // made after it still complete, in the order made, on an SDK thread that is never the
  // caller's (the caller may hold locks its completions take). The destructor calls it;
  // a second call does nothing. Must not be called from a handler or completion.
  void shutdown();

  void set_fault_injector(FaultInjector injector);

  // Why the last write of the store failed; empty while the store is written, or when
  // there is none. The process shell sets it after every write (empty after one that
  // succeeded) and retries a failed write until one succeeds; changes that a link takes
  // meanwhile could not be kept.
  std::string store_failure() const;
  void set_store_failure(std::string reason);

  void set_shell_context(std::shared_ptr<LinkShellContext> context);
  const std::shared_ptr<LinkShellContext>& shell_context() const;

 private:
  std::unique_ptr<LinkCore> core_;
  std::string name_;
  LinkType type_;
  std::string version_;
  std::shared_ptr<LinkShellContext> shell_context_;
  mutable std::mutex store_mutex_;
  std::string store_failure_;  // store_mutex_
};

}  // namespace oru_sdk
}  // namespace zelko
