/*
 * Collects descriptions of nodes to create or change; nothing here touches a node tree. A builder
 * keeps a list of specs under a base path: make_node or add appends one, and the setters that
 * follow fill in the last one, so call order decides which node they affect. An updater gathers
 * changes for a single path and needs no such opening call. Setters return the object itself so
 * that calls can be chained.
 */
#include <oru_sdk/node.h>

#include <stdexcept>

#include "attributes.h"

namespace zelko {
namespace oru_sdk {

const char* to_string(ValueType type) {
  switch (type) {
    case ValueType::Null: return "null";
    case ValueType::Number: return "number";
    case ValueType::Int: return "int";
    case ValueType::Time: return "time";
    case ValueType::String: return "string";
    case ValueType::Bool: return "bool";
    case ValueType::Map: return "map";
    case ValueType::Array: return "array";
    case ValueType::Binary: return "binary";
    case ValueType::Enum: return "enum";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "unknown";
}


namespace {
// An action is kept for as long as its node: a copy holds its parameters without the
// room left over from adding them one at a time.
std::shared_ptr<const Action> kept_action(Action action) {
  // Moving would carry the spare room along, so only an exact fit is moved: 4 parameters in room
  // for 4 move, 3 in room for 4 are copied.
  if (action.get_params().size() == action.get_params().capacity()) return std::make_shared<const Action>(std::move(action));
  return std::make_shared<const Action>(static_cast<const Action&>(action));
}
}  // namespace

NodeBuilder::NodeBuilder(const NodePath& base) : base_(base) {}

// Setters go through here, so one called before any spec exists throws std::logic_error instead of
// being ignored.
NodeSpec& NodeBuilder::current() {
  if (nodes_.empty()) throw std::logic_error("NodeBuilder: make_node must come first");
  return nodes_.back();
}

// A repeated name appends a second spec; it does not reopen the first.
NodeBuilder& NodeBuilder::make_node(const std::string& name, const std::string& profile) {
  NodeSpec spec;
  spec.name = name;
  spec.profile = profile;
  nodes_.push_back(std::move(spec));
  return *this;
}
// Takes a spec already filled in, which later setters can still change. Its action is kept as
// given, without the trimming that action(Action) does.
NodeBuilder& NodeBuilder::add(NodeSpec spec) {
  nodes_.push_back(std::move(spec));
  return *this;
}
NodeBuilder& NodeBuilder::display_name(const std::string& name) {
  current().display_name = name;
  return *this;
}
NodeBuilder& NodeBuilder::type(ValueType type) {
  current().value_type = type;
  return *this;
}
NodeBuilder& NodeBuilder::serializable(SerializationMode mode) {
  current().serializable = mode;
  return *this;
}
NodeBuilder& NodeBuilder::serializable(int mode) { return serializable(static_cast<SerializationMode>(mode)); }
NodeBuilder& NodeBuilder::value(VariantBase value) {
  current().value = std::move(value);
  return *this;
}
NodeBuilder& NodeBuilder::config(const std::string& key, VariantBase value) {
  set_attribute(current().config, key, std::move(value));
  return *this;
}
NodeBuilder& NodeBuilder::action(Action action) {
  current().action = kept_action(std::move(action));
  return *this;
}
// Stores the pointer itself, so several nodes can share one action; null drops an action set
// earlier on this spec.
NodeBuilder& NodeBuilder::action(std::shared_ptr<const Action> action) {
  current().action = std::move(action);
  return *this;
}
NodeBuilder& NodeBuilder::hidden(bool hidden) {
  current().hidden = hidden;
  return *this;
}
// Unlike the setters, this doesn't throw when there is no spec yet: it returns a default path, not
// the base.
NodePath NodeBuilder::current_path() const {
  if (nodes_.empty()) return NodePath();
  return base_ / nodes_.back().name;
}

NodeUpdater::NodeUpdater(const NodePath& path) : path_(path) {}
NodeUpdater& NodeUpdater::config(const std::string& key, VariantBase value) {
  set_attribute(config_, key, std::move(value));
  return *this;
}
// A later call replaces the type given before.
NodeUpdater& NodeUpdater::type(ValueType type) {
  type_ = type;
  return *this;
}
NodeUpdater& NodeUpdater::action(Action action) {
  action_ = kept_action(std::move(action));
  return *this;
}
// Shares the caller's action without copying it; whichever action overload is called last wins.
NodeUpdater& NodeUpdater::action(std::shared_ptr<const Action> action) {
  action_ = std::move(action);
  return *this;
}

}  // namespace oru_sdk
}  // namespace zelko
