/*
 * Passes nearly every public Link call straight to the LinkCore it owns, which holds the node
 * tree, the handlers and the dispatcher. Besides that core, Link handles descriptive data, a store
 * failure text guarded by its own mutex, and a shell context. Shutting down or destroying the Link
 * stops the core's dispatcher, on which handlers and action answers run.
 */
#include <oru_sdk/link.h>

#include "link_core.h"

namespace zelko {
namespace oru_sdk {

// There is no default case, so a compiler can warn when a new RequestKind is not handled; a value
// outside the enum ends at "unknown".
const char* to_string(RequestKind kind) {
  switch (kind) {
    case RequestKind::BuildNodes: return "build_nodes";
    case RequestKind::UpdateNode: return "update_node";
    case RequestKind::RemoveNode: return "remove_node";
    case RequestKind::SetNodeValue: return "set_node_value";
    case RequestKind::ReadConfigValue: return "read_config_value";
    case RequestKind::ReadNodeInfo: return "read_node_info";
    case RequestKind::CreateOrSetValue: return "create_or_set_value";
  }
  return "unknown";
}

void about_to_block() { Dispatcher::release_current(); }

Link::Link(std::string name, LinkType type, std::string version)
    : core_(std::make_unique<LinkCore>()), name_(std::move(name)), type_(type), version_(std::move(version)) {}

Link::~Link() { shutdown(); }

// May run more than once: an explicit call, ~Link() and ~LinkCore() each end in
// Dispatcher::stop().
void Link::shutdown() { core_->shutdown(); }

// The Link keeps ownership, so the pointer must not be deleted, nor used once the Link is gone.
IResponder* Link::responder() { return core_.get(); }
const std::string& Link::name() const { return name_; }
LinkType Link::type() const { return type_; }
const std::string& Link::version() const { return version_; }

void Link::set_on_initialized_handler(std::function<void(const std::string&, const std::error_code&)> h) {
  core_->set_on_initialized(std::move(h));
}
void Link::set_on_connected_handler(std::function<void(const std::error_code&)> h) {
  core_->set_on_connected(std::move(h));
}
void Link::set_on_disconnected_handler(std::function<void(const std::error_code&)> h) {
  core_->set_on_disconnected(std::move(h));
}

// The flag limits the handler to reports made with NodeRestored; nodes created in any other
// context do not reach it.
void Link::register_node_restored_handler(const std::string& pattern, NodeCreatedHandler handler) {
  core_->register_node_created_handler(pattern, std::move(handler), true);
}
// The handler does not run inside this call: the core queues it on the dispatcher, and does
// nothing when none is set.
void Link::notify_initialized(const std::string& text, const std::error_code& ec) { core_->notify_initialized(text, ec); }
void Link::notify_connected(const std::error_code& ec) { core_->notify_connected(ec); }
void Link::notify_disconnected(const std::error_code& ec) { core_->notify_disconnected(ec); }

void Link::invoke_action(const NodePath& action_path, const VariantBase& params, PermissionLevel invoker,
                         const std::error_code& ec, ActionAnswerCallback done) {
  // A null invocation makes the core create a fresh one; the overload below lets the caller supply
  // and keep its own.
  core_->invoke_action(action_path, params, invoker, ec, nullptr, std::move(done));
}

void Link::invoke_action(const NodePath& action_path, const VariantBase& params, PermissionLevel invoker,
                         const std::error_code& ec, std::shared_ptr<Invocation> invocation,
                         ActionAnswerCallback done) {
  core_->invoke_action(action_path, params, invoker, ec, std::move(invocation), std::move(done));
}

std::optional<NodeInfo> Link::snapshot(const NodePath& path) const { return core_->snapshot(path); }
bool Link::read_subtree(const NodePath& path, const SubtreeVisit& visit) const { return core_->read_subtree(path, visit); }
VariantBase Link::export_image() const { return core_->export_image(); }
void Link::import_image(const VariantBase& image) { core_->import_image(image); }
void Link::set_persistent_state_listener(std::function<void()> listener) {
  core_->set_persistent_state_listener(std::move(listener));
}
bool Link::wait_until_idle(std::chrono::milliseconds timeout) { return core_->wait_until_idle(timeout); }
std::size_t Link::dispatcher_threads() const { return core_->dispatcher_threads(); }
void Link::set_fault_injector(FaultInjector injector) { core_->set_fault_injector(std::move(injector)); }

// Returns a copy, since a reference would be read after the lock is gone, while
// set_store_failure() may be replacing the text.
std::string Link::store_failure() const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_failure_;
}
void Link::set_store_failure(std::string reason) {
  std::lock_guard<std::mutex> lock(store_mutex_);
  store_failure_ = std::move(reason);
}

void Link::set_shell_context(std::shared_ptr<LinkShellContext> context) { shell_context_ = std::move(context); }
const std::shared_ptr<LinkShellContext>& Link::shell_context() const { return shell_context_; }

}  // namespace oru_sdk
}  // namespace zelko
