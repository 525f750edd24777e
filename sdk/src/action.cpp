#include <oru_sdk/action.h>

namespace zelko {
namespace oru_sdk {

ActionParameter::ActionParameter(std::string name, ValueType type, VariantBase default_value)
    : name_(std::move(name)), type_(type), default_(std::move(default_value)) {}
ActionParameter::ActionParameter(std::string name, ValueType type, VariantBase default_value,
                                 editor::MinMax editor)
    : ActionParameter(std::move(name), type, std::move(default_value)) {
  set_editor(std::move(editor));
}
ActionParameter::ActionParameter(std::string name, ValueType type, VariantBase default_value,
                                 editor::TextArea editor)
    : ActionParameter(std::move(name), type, std::move(default_value)) {
  set_editor(editor);
}

ActionParameter& ActionParameter::set_enum_values(std::string comma_separated) {
  enum_values_ = std::move(comma_separated);
  return *this;
}
ActionParameter& ActionParameter::set_editor(editor::MinMax editor) {
  editor_kind_ = EditorKind::MinMax;
  min_max_ = std::move(editor);
  return *this;
}
ActionParameter& ActionParameter::set_editor(editor::TextArea) {
  editor_kind_ = EditorKind::TextArea;
  min_max_ = {};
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

Action::Action(PermissionLevel level, ActionHandler handler) : level_(level), handler_(std::move(handler)) {}
Action::Action(int level, ActionHandler handler) : Action(static_cast<PermissionLevel>(level), std::move(handler)) {}

Action& Action::add_param(ActionParameter param) {
  params_.push_back(std::move(param));
  return *this;
}
Action& Action::add_column(ActionColumn column) {
  columns_.push_back(std::move(column));
  return *this;
}

}  // namespace oru_sdk
}  // namespace zelko
