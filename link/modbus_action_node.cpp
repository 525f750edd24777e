// The handlers of the actions that every object node carries: delete, export and
// clone. Each first reads the owner's "$$$isit" and answers from that read's
// completion, which runs the operation for the kind read. The delete is the one that
// "@remove" shares (pipeline/modbus_delete_node.h).

#include <string>
#include <utility>

#include "engine/modbus_proc.h"
#include "link/modbus_action.h"
#include "link/modbus_action_internal.h"
#include "pipeline/modbus_delete_node.h"

using namespace zelko::oru_sdk;
using namespace modbus_action_internal;

namespace {

using Stream = std::shared_ptr<IActionResultStream>;
}  // namespace

void DeleteNodeAction(const Stream& stream, const NodePath& owner, const Variant&, const std::error_code&) {
  DeleteNodeByItsKind(stream, owner);
}

void ExportNodeAction(const Stream& stream, const NodePath& owner, const Variant&, const std::error_code&) {
  LogEntry("ExportNodeAction");
  ReadKind(stream, owner, [stream, owner](const Variant& value, const std::error_code& readError) {
    std::string json, err;
    const int rc = ExportProc(owner, json, KindFromValue(value), err);
    if (readError || rc != 0) return AnswerFailure(stream, err);
    SendRow(stream, std::make_unique<MyActionValuesResult>(ActionSuccess, Variant(json)));
  });
}

void CloneNodeAction(const Stream& stream, const NodePath& owner, const Variant& params, const std::error_code&) {
  LogEntry("CloneNodeAction");
  if (RefusedWhileStoreFails(stream)) return;
  std::string message;
  ActionParams in(params, message);
  std::string newName;
  if (!in.Text("name", newName)) return AnswerFailure(stream, message);
  ReadKind(stream, owner, [stream, owner, newName](const Variant& value, const std::error_code& readError) {
    // The clone creates its nodes and waits for them here, in the read's completion.
    std::string err;
    const int rc = CloneProc(owner, KindFromValue(value), newName, err);
    AnswerOutcome(stream, readError, rc != 0, err);
  });
}
