// The delete of a node by the kind it reads, answered with one row.

#include "pipeline/modbus_delete_node.h"

#include <string>

#include "engine/modbus_proc.h"
#include "model/modbus_type.h"
#include "node/modbus_action_answer.h"

using namespace zelko::oru_sdk;
using namespace modbus_action_answer;

namespace {

// 0, deleting nothing, for a kind that names no object.
int DeleteByKind(const NodePath& path, _MODBUS_ISIT_NODE kind, std::string& err) {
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
      return 0;
  }
}

}  // namespace

void DeleteNodeByItsKind(const std::shared_ptr<IActionResultStream>& stream, const NodePath& path) {
  LogEntry("DeleteNodeAction");
  if (RefusedWhileStoreFails(stream)) return;
  ReadKind(stream, path, [stream, path](const Variant& value, const std::error_code& readError) {
    if (readError) {
      const std::string text = "Error on DeleteNodeAction " + path.to_string() + " (" +
                               std::to_string(readError.value()) + ":" + readError.message() + ")";
      if (will_log(LogLevel::Error)) log_message(LogLevel::Error, readError, text);
      return AnswerFailure(stream, text);
    }
    std::string err;
    const int rc = DeleteByKind(path, KindFromValue(value), err);
    AnswerOutcome(stream, {}, rc != 0, err);
  });
}
