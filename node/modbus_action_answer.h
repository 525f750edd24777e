#pragma once
// How an action handler answers: the one answer row, the refusal of changes while the
// store cannot be written, the entry log line and the read of the owner's kind. Every
// handler shares them, those of link/ and those of pipeline/, and so do the action nodes
// when no handler is installed.

#include <memory>
#include <string>
#include <system_error>

#include <oru_sdk/oru_sdk.h>

#include "model/modbus_type.h"

// The one answer row of every handler: ["success" flag, message or value]. The
// ActionResult text stays empty; the message travels in the row.
//   MyActionValuesResult(ActionSuccess)             -> [true, ""]
//   MyActionValuesResult(ActionError, message)      -> [false, message]
//   MyActionValuesResult(ActionSuccess, value)      -> [true, value]
// In each form the flag follows the given result type.
class MyActionValuesResult : public zelko::oru_sdk::ActionValuesResult {
 public:
  explicit MyActionValuesResult(ResultType type);
  MyActionValuesResult(ResultType type, const std::string& message);
  MyActionValuesResult(ResultType type, const char* message);
  MyActionValuesResult(ResultType type, const zelko::oru_sdk::Variant& value);
  ~MyActionValuesResult() override;
};

// While the last write of the store failed (the SDK retries it until one succeeds),
// every action that changes what the store keeps is refused, changing nothing, since
// the change could not be kept: true, with the one refusal text, which names the
// store's failure, in `message`. The data-pipeline actions share it.
bool StoreRefusesChanges(std::string& message);

namespace modbus_action_answer {

// Logs `name` at level 4 with the "Action" component code (built only when enabled).
void LogEntry(const char* name);

// Hands `row` to the stream; destroys it if the stream leaves it with us.
void SendRow(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
             std::unique_ptr<zelko::oru_sdk::ActionResult> row);

// [false, message].
void AnswerFailure(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream, const std::string& message);

// Answers [false, the refusal text] and gives true while the store refuses changes
// (StoreRefusesChanges); the handlers of changes call it before anything else.
bool RefusedWhileStoreFails(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream);

// The answer of an operation: [true, ""] when the invocation carries no error and the
// operation succeeded, else [false, message].
void AnswerOutcome(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream, const std::error_code& ec,
                   bool operationFailed, const std::string& message);

// The kind a "$$$isit" value names; anything but a text is no kind.
_MODBUS_ISIT_NODE KindFromValue(const zelko::oru_sdk::Variant& value);

// Asks for the owner's "$$$isit"; `done` gets the value read and the read's error code.
// Without a link nothing can be read, and the invocation is answered [false, ""] at once.
void ReadKind(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
              const zelko::oru_sdk::NodePath& owner, zelko::oru_sdk::ReadConfigCompletion done);

}  // namespace modbus_action_answer
