#pragma once
// Node descriptions handed to the responder: NodeInfo (what a node is), NodeBuilder
// (create nodes), NodeUpdater (change one node), NodeCreateOrSetValueDescription.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <oru_sdk/action.h>
#include <oru_sdk/node_path.h>
#include <oru_sdk/types.h>
#include <oru_sdk/variant.h>

namespace zelko {
namespace oru_sdk {

using Timestamp = std::chrono::system_clock::time_point;

// A node as the SDK holds it. `attributes` are the configuration attributes (keys
// as given, e.g. "$$$isit"); `attribute_order` lists their keys in the order they were
// first set.
struct NodeInfo {
  NodePath path;
  VariantBase value;
  VariantMap attributes;
  std::string profile;
  std::string display_name;
  std::string unit;
  ValueType value_type = ValueType::Null;
  Timestamp ts{};  // time of the last value change; epoch when never set
  SerializationMode serializable = SerializationMode::None;
  bool hidden = false;
  std::vector<std::string> attribute_order;
  std::vector<std::string> children;  // child names in creation order
  std::shared_ptr<const Action> action;  // null when the node has no action
};

// One node to create (or, if it exists, update in place) as part of a NodeBuilder.
// Only the fields set are applied to an existing node.
struct NodeSpec {
  std::string name;  // relative to the builder's base; may contain '/' for deeper nodes
  std::string profile;
  std::optional<std::string> display_name;
  std::optional<ValueType> value_type;
  std::optional<SerializationMode> serializable;
  std::optional<VariantBase> value;
  std::vector<std::pair<std::string, VariantBase>> config;  // in the order given
  std::shared_ptr<const Action> action;
  std::optional<bool> hidden;
};

// Describes one or more nodes below a base path. make_node starts a node; the other
// calls apply to the node made last (they throw std::logic_error before any make_node).
class NodeBuilder {
 public:
  explicit NodeBuilder(const NodePath& base);

  NodeBuilder& make_node(const std::string& name, const std::string& profile);
  NodeBuilder& display_name(const std::string& name);
  NodeBuilder& type(ValueType type);
  NodeBuilder& serializable(SerializationMode mode);
  NodeBuilder& serializable(int mode);
  NodeBuilder& value(VariantBase value);
  NodeBuilder& config(const std::string& key, VariantBase value);
  NodeBuilder& action(Action action);
  NodeBuilder& action(std::shared_ptr<const Action> action);
  NodeBuilder& hidden(bool hidden = true);
  // Adds a whole node description (its name relative to the base, as make_node's).
  NodeBuilder& add(NodeSpec spec);

  const NodePath& base() const { return base_; }
  const std::vector<NodeSpec>& nodes() const { return nodes_; }
  // Full path of the node made last ("" before any make_node).
  NodePath current_path() const;

 private:
  NodeSpec& current();
  NodePath base_;
  std::vector<NodeSpec> nodes_;
};

// Changes one existing node: attributes named are set (others are kept), value type
// and action replaced when given.
class NodeUpdater {
 public:
  explicit NodeUpdater(const NodePath& path);

  NodeUpdater& config(const std::string& key, VariantBase value);
  NodeUpdater& type(ValueType type);
  NodeUpdater& action(Action action);
  NodeUpdater& action(std::shared_ptr<const Action> action);

  const NodePath& path() const { return path_; }
  const std::vector<std::pair<std::string, VariantBase>>& configs() const { return config_; }
  const std::optional<ValueType>& value_type() const { return type_; }
  const std::shared_ptr<const Action>& get_action() const { return action_; }

 private:
  NodePath path_;
  std::vector<std::pair<std::string, VariantBase>> config_;
  std::optional<ValueType> type_;
  std::shared_ptr<const Action> action_;
};

// Creates the node (its parent must exist) or, when it exists, sets its value, time
// stamp and the other fields. A default (epoch) timestamp means "now".
struct NodeCreateOrSetValueDescription {
  NodePath path;
  std::string profile;
  std::string display_name;
  ValueType value_type = ValueType::Null;
  VariantBase value;
  Timestamp timestamp{};
  std::string unit;
  PermissionLevel permission = PermissionLevel::Write;
  SerializationMode serializable = SerializationMode::None;
  bool hidden = false;
};

}  // namespace oru_sdk
}  // namespace zelko
