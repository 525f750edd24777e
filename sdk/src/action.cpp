/*
 * Builds actions, their parameters and their results, sharing parameter shapes and column lists
 * between equal descriptions. Constructors and setters assemble a plain value and pass it to a
 * process-wide pool, which returns an equal stored copy or keeps the new one. Pooled values are
 * const and may have several holders, so a change copies the current value, edits the copy and
 * interns that. Default values, handlers and permission levels stay in each object.
 */
#include <oru_sdk/action.h>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zelko {
namespace oru_sdk {

namespace {

// One immutable copy of each distinct value, shared by everything that holds an equal one.
// Held for the life of the process: parameter shapes and column lists are a small, fixed
// set in practice; past kMaxEntries values are no longer shared, so the pool stays bounded.
template <typename T, typename Hash>
class InternPool {
 public:
  // The hash only narrows the search; the full comparison decides, so colliding values stay apart.
  // Lookup and insertion share one lock, so two threads bringing the same new value cannot both
  // insert it.
  std::shared_ptr<const T> get(T value) {
    const std::size_t h = Hash()(value);
    std::lock_guard<std::mutex> lock(mutex_);
    auto range = entries_.equal_range(h);
    for (auto it = range.first; it != range.second; ++it) {
      if (*it->second == value) return it->second;
    }
    auto shared = std::make_shared<const T>(std::move(value));
    // With 4096 entries stored, a new value still gets a valid pointer, but two equal requests for
    // it get separate copies. Different pointers therefore don't prove different values.
    if (entries_.size() < kMaxEntries) entries_.emplace(h, shared);
    return shared;
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  std::mutex mutex_;
  std::unordered_multimap<std::size_t, std::shared_ptr<const T>> entries_;
};

std::size_t mix(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

struct ShapeHash {
  // Leaves out min_max, which is allowed because equal shapes still hash alike. Shapes differing
  // only in bounds, say 0 to 10 and 0 to 20, share a hash and are told apart by operator==.
  std::size_t operator()(const ActionParameter::Shape& s) const {
    std::size_t h = std::hash<std::string>()(s.name);
    h = mix(h, std::hash<std::string>()(s.enum_values));
    h = mix(h, static_cast<std::size_t>(s.type));
    return mix(h, static_cast<std::size_t>(s.editor_kind));
  }
};
struct ColumnsHash {
  std::size_t operator()(const std::vector<ActionColumn>& columns) const {
    std::size_t h = columns.size();
    for (const auto& c : columns) h = mix(mix(h, std::hash<std::string>()(c.get_name())), static_cast<std::size_t>(c.get_type()));
    return h;
  }
};

// Built on first use, so static initialisers elsewhere can call this, and never destroyed, so code
// running at exit can too.
InternPool<ActionParameter::Shape, ShapeHash>& shapes() {
  static auto* pool = new InternPool<ActionParameter::Shape, ShapeHash>();  // used until exit
  return *pool;
}
InternPool<std::vector<ActionColumn>, ColumnsHash>& column_lists() {
  static auto* pool = new InternPool<std::vector<ActionColumn>, ColumnsHash>();
  return *pool;
}

}  // namespace

// Bounds must match in type as well as value, so a parameter never receives a pooled shape whose
// bound has another type. A field added to Shape must be compared here too, or the pool would
// merge shapes that differ in it.
bool ActionParameter::Shape::operator==(const Shape& o) const {
  return type == o.type && editor_kind == o.editor_kind && name == o.name && enum_values == o.enum_values &&
         min_max.min == o.min_max.min && min_max.max == o.min_max.max && min_max.min.get_type() == o.min_max.min.get_type() &&
         min_max.max.get_type() == o.min_max.max.get_type();
}

void ActionParameter::reshape(Shape shape) { shape_ = shapes().get(std::move(shape)); }

ActionParameter::ActionParameter(std::string name, ValueType type, VariantBase default_value)
    : default_(std::move(default_value)) {
  Shape shape;
  shape.name = std::move(name);
  shape.type = type;
  reshape(std::move(shape));
}
ActionParameter::ActionParameter(std::string name, ValueType type, VariantBase default_value,
                                 editor::MinMax editor)
    : default_(std::move(default_value)) {
  Shape shape;
  shape.name = std::move(name);
  shape.type = type;
  shape.editor_kind = EditorKind::MinMax;
  shape.min_max = std::move(editor);
  reshape(std::move(shape));
}
ActionParameter::ActionParameter(std::string name, ValueType type, VariantBase default_value,
                                 editor::TextArea)
    : default_(std::move(default_value)) {
  Shape shape;
  shape.name = std::move(name);
  shape.type = type;
  shape.editor_kind = EditorKind::TextArea;
  reshape(std::move(shape));
}

ActionParameter& ActionParameter::set_enum_values(std::string comma_separated) {
  Shape shape = *shape_;
  shape.enum_values = std::move(comma_separated);
  reshape(std::move(shape));
  return *this;
}
ActionParameter& ActionParameter::set_editor(editor::MinMax editor) {
  Shape shape = *shape_;
  shape.editor_kind = EditorKind::MinMax;
  shape.min_max = std::move(editor);
  reshape(std::move(shape));
  return *this;
}
ActionParameter& ActionParameter::set_editor(editor::TextArea) {
  Shape shape = *shape_;
  shape.editor_kind = EditorKind::TextArea;
  // Bounds left from an earlier MinMax editor would keep this shape from equalling one that never
  // had them.
  shape.min_max = {};
  reshape(std::move(shape));
  return *this;
}
ActionParameter& ActionParameter::set_default_value(VariantBase value) {
  default_ = std::move(value);
  return *this;
}

ActionResult::ActionResult(ResultType type, std::string text) : type_(type), text_(std::move(text)) {}
ActionResult::~ActionResult() = default;
ActionResult::ResultType ActionResult::get_result_type() const { return type_; }

ActionValuesResult::ActionValuesResult() : ActionResult(SuccessType) {}
ActionValuesResult::ActionValuesResult(ResultType type, std::string text) : ActionResult(type, std::move(text)) {}
ActionValuesResult::ActionValuesResult(bool success, std::vector<VariantBase> values)
    : ActionResult(success ? SuccessType : ErrorType), values_(std::move(values)) {}
ActionValuesResult::~ActionValuesResult() = default;

// Starts with the interned empty list rather than a null pointer, because add_column()
// dereferences columns_.
Action::Action(PermissionLevel level, ActionHandler handler)
    : level_(level), handler_(std::move(handler)), columns_(column_lists().get({})) {}
Action::Action(int level, ActionHandler handler) : Action(static_cast<PermissionLevel>(level), std::move(handler)) {}

Action& Action::add_param(ActionParameter param) {
  params_.push_back(std::move(param));
  return *this;
}
// Interns the list at each step: adding A, B and C to a new action looks up [A], [A, B] and [A, B,
// C], and the shorter lists can stay in the pool.
Action& Action::add_column(ActionColumn column) {
  std::vector<ActionColumn> columns = *columns_;
  columns.push_back(std::move(column));
  columns_ = column_lists().get(std::move(columns));
  return *this;
}

}  // namespace oru_sdk
}  // namespace zelko
