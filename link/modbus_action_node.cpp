// The handlers of the actions that every object node carries: delete, export and
// clone. Each first reads the owner's "$$$isit" and answers from that read's
// completion, which runs the operation for the kind read.

#include <string>
#include <utility>

#include "engine/modbus_proc.h"
#include "link/modbus_action.h"
#include "link/modbus_action_internal.h"
#include "model/modbus_mgr.h"
#include "model/modbus_type.h"

using namespace zelko::oru_sdk;
using namespace modbus_action_internal;

namespace {

using Stream = std::shared_ptr<IActionResultStream>;

const char kIsItKey[] = "$$$isit";

_MODBUS_ISIT_NODE KindFromValue(const Variant& value) {
  return value.is_string() ? GetModbusIsItNodeFromStr(value.get_string()) : MODBUS_ISIT_UNKNOWN;
}

// Asks for the owner's kind; `done` gets the value read and the read's error code.
// Without a link nothing can be read, and the invocation is answered at once.
template <typename Done>
void ReadKind(const Stream& stream, const NodePath& owner, Done done) {
  IResponder* responder = g_link_ptr ? g_link_ptr->responder() : nullptr;
  if (!responder) return AnswerFailure(stream, "");
  responder->read_config_value(owner, kIsItKey, std::move(done));
}

int DeleteByKind(const NodePath& path, _MODBUS_ISIT_NODE kind, std::string& err, bool& called) {
  called = true;
  switch (kind) {
    case MODBUS_ISIT_IPCONN:
    case MODBUS_ISIT_SERIALCONN:
      return DeleteConnectionProc(path, err);
    case MODBUS_ISIT_DEV:
      return DeleteDeviceProc(path, err, kDeleteWithNode);
    case MODBUS_ISIT_FOLDER:
      return DeleteFolderProc(path, err, kDeleteWithNode);
    case MODBUS_ISIT_POINT:
      return DeletePointProc(path, err, kDeleteWithNode);
    default:  // no kind, an action or a status node: nothing to delete
      called = false;
      return 0;
  }
}

}  // namespace

void DeleteNodeAction(const Stream& stream, const NodePath& owner, const Variant&, const std::error_code&) {
  LogEntry("DeleteNodeAction");
  if (RefusedWhileStoreFails(stream)) return;
  ReadKind(stream, owner, [stream, owner](const Variant& value, const std::error_code& readError) {
    if (readError) {
      const std::string text = "Error on DeleteNodeAction " + owner.to_string() + " (" +
                               std::to_string(readError.value()) + ":" + readError.message() + ")";
      if (will_log(LogLevel::Error)) log_message(LogLevel::Error, readError, text);
      return AnswerFailure(stream, text);
    }
    std::string err;
    bool called = false;
    const int rc = DeleteByKind(owner, KindFromValue(value), err, called);
    AnswerOutcome(stream, {}, called && rc != 0, err);
  });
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
