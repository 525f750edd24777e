#pragma once
// Actions: what an action node offers (parameters, result columns, permission level)
// and how its handler answers.

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <oru_sdk/node_path.h>
#include <oru_sdk/types.h>
#include <oru_sdk/variant.h>

namespace zelko {
namespace oru_sdk {

namespace editor {
// Number input with bounds offered to the user (not enforced by the SDK).
struct MinMax {
  VariantBase min;
  VariantBase max;
};
// Multi-line text input.
struct TextArea {};
}  // namespace editor

enum class EditorKind : int { None = 0, MinMax = 1, TextArea = 2 };

class ActionParameter {
 public:
  // A null default means "no default".
  ActionParameter(std::string name, ValueType type, VariantBase default_value = {});
  ActionParameter(std::string name, ValueType type, VariantBase default_value, editor::MinMax editor);
  ActionParameter(std::string name, ValueType type, VariantBase default_value, editor::TextArea editor);

  // Choices of an Enum parameter, as one comma-separated text, kept as given.
  ActionParameter& set_enum_values(std::string comma_separated);
  ActionParameter& set_editor(editor::MinMax editor);
  ActionParameter& set_editor(editor::TextArea editor);
  ActionParameter& set_default_value(VariantBase value);

  const std::string& get_name() const { return shape_->name; }
  ValueType get_type() const { return shape_->type; }
  const VariantBase& get_default_value() const { return default_; }
  const std::string& get_enum_values() const { return shape_->enum_values; }
  EditorKind get_editor_kind() const { return shape_->editor_kind; }
  const editor::MinMax& get_min_max() const { return shape_->min_max; }  // when kind is MinMax

  // What a parameter is apart from its default: the same for every node that offers it
  // (e.g. the choices of a data type), so one immutable copy is shared by all of them.
  struct Shape {
    std::string name;
    ValueType type = ValueType::Null;
    std::string enum_values;
    EditorKind editor_kind = EditorKind::None;
    editor::MinMax min_max;
    bool operator==(const Shape& other) const;
  };
  // The parameter's shape, shared with every parameter of equal shape.
  const std::shared_ptr<const Shape>& get_shape() const { return shape_; }

 private:
  void reshape(Shape shape);

  std::shared_ptr<const Shape> shape_;
  VariantBase default_;
};

class ActionColumn {
 public:
  ActionColumn(std::string name, ValueType type) : name_(std::move(name)), type_(type) {}
  const std::string& get_name() const { return name_; }
  ValueType get_type() const { return type_; }
  bool operator==(const ActionColumn& other) const { return type_ == other.type_ && name_ == other.name_; }

 private:
  std::string name_;
  ValueType type_;
};

// An answer: success flag and a text.
class ActionResult {
 public:
  enum ResultType { SuccessType = 0, ErrorType = 1 };

  explicit ActionResult(ResultType type = SuccessType, std::string text = {});
  virtual ~ActionResult();

  virtual ResultType get_result_type() const;
  bool is_success() const { return type_ == SuccessType; }
  void set_success(bool success) { type_ = success ? SuccessType : ErrorType; }
  const std::string& get_text() const { return text_; }
  void set_text(std::string text) { text_ = std::move(text); }

 private:
  ResultType type_;
  std::string text_;
};

constexpr ActionResult::ResultType ActionSuccess = ActionResult::SuccessType;
constexpr ActionResult::ResultType ActionError = ActionResult::ErrorType;

// An answer with one row of values, one per declared result column.
class ActionValuesResult : public ActionResult {
 public:
  ActionValuesResult();  // success, empty row
  explicit ActionValuesResult(ResultType type, std::string text = {});
  ActionValuesResult(bool success, std::vector<VariantBase> values);
  ~ActionValuesResult() override;

  const std::vector<VariantBase>& get_values() const { return values_; }
  std::vector<VariantBase>& get_values() { return values_; }
  void set_values(std::vector<VariantBase> values) { values_ = std::move(values); }
  void add_value(VariantBase value) { values_.push_back(std::move(value)); }

 private:
  std::vector<VariantBase> values_;
};

// The result channel of one invocation. send_result takes ownership of the answer
// (it leaves `result` empty). Only the first answer counts; later ones are dropped
// (and also taken). Callable from any thread, at any time while a handle is held.
class IActionResultStream {
 public:
  virtual ~IActionResultStream() = default;
  virtual void send_result(std::unique_ptr<ActionResult>& result) = 0;
};

// Handler of an action: the result stream (copy the shared_ptr to answer later, e.g.
// from a completion), the owner path (the action node's parent), the parameters (a
// map Variant) and the invocation's error code. Runs on an SDK thread, with its
// invocation current (Invocation::current()). An exception that leaves it is answered as
// failure: the SDK's own exception with its what() text, a thread or memory that cannot
// be had as busy, any other with a fixed text (its what() goes to the log). A stream
// released without any answer is answered as failure "action handler gave no answer".
using ActionHandler = std::function<void(const std::shared_ptr<IActionResultStream>& stream,
                                         const NodePath& owner_path, const VariantBase& params,
                                         const std::error_code& ec)>;

class Action {
 public:
  Action(PermissionLevel level, ActionHandler handler);
  Action(int level, ActionHandler handler);

  Action& add_param(ActionParameter param);
  Action& add_column(ActionColumn column);

  PermissionLevel get_permission_level() const { return level_; }
  const ActionHandler& get_handler() const { return handler_; }
  const std::vector<ActionParameter>& get_params() const { return params_; }
  const std::vector<ActionColumn>& get_columns() const { return *columns_; }

 private:
  PermissionLevel level_;
  ActionHandler handler_;
  std::vector<ActionParameter> params_;
  // Shared by every action with the same columns.
  std::shared_ptr<const std::vector<ActionColumn>> columns_;
};

}  // namespace oru_sdk
}  // namespace zelko
