#pragma once
// IResponder: the node-tree requests of a link. Every call but has_node returns at
// once and reports exactly once, later, to its completion, on an SDK thread (never
// inside the call). Error value 0 means success. Requests are applied in the order
// they are made. A completion may block waiting for later completions: the SDK's
// dispatcher adds threads rather than deadlock.
//
// Outcomes: creating below a missing parent fails (parent_not_found); creating an
// existing node updates it in place and succeeds; update_node, remove_node and
// set_node_value on a missing node fail (not_found); read_node_info of a missing node
// fails (not_found); read_config_value of a missing attribute of an existing node
// succeeds with null.

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <oru_sdk/node.h>
#include <oru_sdk/node_path.h>
#include <oru_sdk/types.h>
#include <oru_sdk/variant.h>

namespace zelko {
namespace oru_sdk {

using NodeCreatedHandler =
    std::function<void(const NodeInfo& info, NodeCreationContext context, const std::error_code& ec)>;
using BuildNodesCompletion = std::function<void(const std::vector<NodeInfo>& nodes, const std::error_code& ec)>;
using ErrorCompletion = std::function<void(const std::error_code& ec)>;
using ReadConfigCompletion = std::function<void(const VariantBase& value, const std::error_code& ec)>;
using ReadNodeInfoCompletion = std::function<void(const NodeInfo& info, const std::error_code& ec)>;
using CreateOrSetValueCompletion = std::function<void(const NodePath& path, const std::error_code& ec)>;

// A completion that acts only when its request failed (e.g. logs the failure). The SDK
// need not queue it when the request succeeds: it would do nothing. On failure it runs
// like any completion. Use it for values published every poll cycle; a function without
// captures is kept without any allocation.
class FailureCompletion {
 public:
  explicit FailureCompletion(ErrorCompletion on_failure) : on_failure_(std::move(on_failure)) {}
  void operator()(const std::error_code& ec) const {
    if (ec && on_failure_) on_failure_(ec);
  }

 private:
  ErrorCompletion on_failure_;
};
class FailureFunction {
 public:
  using Function = void (*)(const std::error_code& ec);
  explicit FailureFunction(Function on_failure) : on_failure_(on_failure) {}
  void operator()(const std::error_code& ec) const {
    if (ec && on_failure_) on_failure_(ec);
  }

 private:
  Function on_failure_;
};
template <typename F>
ErrorCompletion on_failure(F f) {
  if constexpr (std::is_convertible<F, FailureFunction::Function>::value) {
    return FailureFunction(static_cast<FailureFunction::Function>(f));
  } else {
    return FailureCompletion(ErrorCompletion(std::move(f)));
  }
}

// Announces that the calling thread is about to wait for the completion of a request it
// made (a creator blocking on its chain of requests). When the thread is running an SDK
// completion or handler, the completions queued behind it move on to another SDK thread
// at once instead of after the stall time. Anywhere else it does nothing.
void about_to_block();

// Kept by a publisher beside a node path it sets over and over (a polled value): where
// the last set found the node, so the next set of the same path skips the lookup of the
// path. It starts empty and stays valid across any change of the tree (a node removed
// since is looked up again). One hint belongs to one path; it is used by one thread at
// a time.
class ValueHint {
 public:
  ValueHint() = default;
  // Asks the processor to fetch the node ahead of its set: a publisher about to set many
  // values lets their fetches overlap instead of waiting for each in turn.
  void prefetch() const {
    if (!entry_) return;
    __builtin_prefetch(entry_);
    __builtin_prefetch(static_cast<const char*>(entry_) + 64);
    __builtin_prefetch(static_cast<const char*>(entry_) + 128);
  }

 private:
  friend class LinkCore;
  void* entry_ = nullptr;
  uint64_t epoch_ = 0;
};

class IResponder {
 public:
  virtual ~IResponder() = default;

  // `pattern` is a std::regex (ECMAScript) matched against the whole path text. The
  // handler is called for every node created afterwards whose path matches: context 0
  // for nodes created while running, non-zero for nodes recreated from the store,
  // parents before children. The registration itself completes nothing.
  virtual void register_node_created_handler(const std::string& pattern, NodeCreatedHandler handler) = 0;

  // Creates every node the builder describes; the completion gets the NodeInfo of each.
  // Fails as a whole (nothing created) when a parent is missing or a path is invalid.
  virtual void build_nodes(const NodeBuilder& builder, BuildNodesCompletion completion) = 0;
  virtual void update_node(const NodeUpdater& updater, ErrorCompletion completion) = 0;
  // Removes the node and everything below it.
  virtual void remove_node(const NodePath& path, ErrorCompletion completion) = 0;
  // Answers at once.
  virtual bool has_node(const NodePath& path) = 0;
  virtual void set_node_value(const NodePath& path, VariantBase value, ErrorCompletion completion) = 0;
  // The same, finding the node through `hint` and leaving it there for the next call.
  virtual void set_node_value(const NodePath& path, VariantBase value, ValueHint& hint, ErrorCompletion completion) {
    (void)hint;
    set_node_value(path, std::move(value), std::move(completion));
  }
  virtual void read_config_value(const NodePath& path, const std::string& key, ReadConfigCompletion completion) = 0;
  virtual void read_node_info(const NodePath& path, ReadNodeInfoCompletion completion) = 0;
  virtual void create_or_set_value(const NodeCreateOrSetValueDescription& description,
                                   CreateOrSetValueCompletion completion) = 0;
};

}  // namespace oru_sdk
}  // namespace zelko
