// The answer row and what every action handler shares to answer with it.

#include "node/modbus_action_answer.h"

#include <string>
#include <utility>

#include "model/modbus_error_code.h"
#include "model/modbus_mgr.h"
#include "node/modbus_node_internal.h"

using namespace zelko::oru_sdk;

// ---- Answer row ----

MyActionValuesResult::MyActionValuesResult(ResultType type)
    : ActionValuesResult(type == SuccessType, {Variant(type == SuccessType), Variant("")}) {}

MyActionValuesResult::MyActionValuesResult(ResultType type, const std::string& message)
    : ActionValuesResult(type == SuccessType, {Variant(type == SuccessType), Variant(message)}) {}

MyActionValuesResult::MyActionValuesResult(ResultType type, const char* message)
    : MyActionValuesResult(type, std::string(message ? message : "")) {}

MyActionValuesResult::MyActionValuesResult(ResultType type, const Variant& value)
    : ActionValuesResult(type == SuccessType, {Variant(type == SuccessType), value}) {}

MyActionValuesResult::~MyActionValuesResult() = default;

bool StoreRefusesChanges(std::string& message) {
  const std::string failure = g_link_ptr ? g_link_ptr->store_failure() : std::string();
  if (failure.empty()) return false;
  message = "Changes refused: the store cannot be written (" + failure + ")";
  return true;
}

namespace modbus_action_answer {

void LogEntry(const char* name) {
  if (!will_log(LogLevel::Info)) return;
  log_message(LogLevel::Info, std::error_code(modbus::MODBUS_COMPONENT_ACTION, modbus::modbus_error_category()),
              name);
}

void SendRow(const std::shared_ptr<IActionResultStream>& stream, std::unique_ptr<ActionResult> row) {
  stream->send_result(row);
  // Whatever the stream left with us goes with `row`.
}

void AnswerFailure(const std::shared_ptr<IActionResultStream>& stream, const std::string& message) {
  SendRow(stream, std::make_unique<MyActionValuesResult>(ActionError, message));
}

bool RefusedWhileStoreFails(const std::shared_ptr<IActionResultStream>& stream) {
  std::string message;
  if (!StoreRefusesChanges(message)) return false;
  AnswerFailure(stream, message);
  return true;
}

void AnswerOutcome(const std::shared_ptr<IActionResultStream>& stream, const std::error_code& ec,
                   bool operationFailed, const std::string& message) {
  if (ec.value() != 0 || operationFailed) return AnswerFailure(stream, message);
  SendRow(stream, std::make_unique<MyActionValuesResult>(ActionSuccess));
}

_MODBUS_ISIT_NODE KindFromValue(const Variant& value) {
  return value.is_string() ? GetModbusIsItNodeFromStr(value.get_string()) : MODBUS_ISIT_UNKNOWN;
}

void ReadKind(const std::shared_ptr<IActionResultStream>& stream, const NodePath& owner, ReadConfigCompletion done) {
  IResponder* responder = modbus_node_internal::Responder();
  if (!responder) return AnswerFailure(stream, "");
  responder->read_config_value(owner, "$$$isit", std::move(done));
}

}  // namespace modbus_action_answer
