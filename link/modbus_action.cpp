// The reading of mandatory parameters, the handlers that run one operation with at most
// two parameters, and the installation of every handler into the action nodes' table.

#include "link/modbus_action.h"

#include <cmath>
#include <iterator>
#include <string>
#include <utility>

#include "engine/modbus_proc.h"
#include "link/modbus_action_internal.h"
#include "model/modbus_const.h"
#include "model/modbus_util.h"
#include "node/modbus_action_handlers.h"
#include "pipeline/modbus_data_pipeline.h"

using namespace zelko::oru_sdk;

namespace modbus_action_internal {

// The analyser returns 0 on success. The 0 passed after the key marks the parameter as mandatory;
// OptionalText passes 1 there.
bool ActionParams::Text(const char* key, std::string& out) {
  return Tavlox_AnalyzeParamStr(params_, key, 0, out, err_) == 0;
}

// The analyser's result is ignored, so a caller that needs a text must test `out` for emptiness
// itself.
void ActionParams::OptionalText(const char* key, std::string& out) { Tavlox_AnalyzeParamStr(params_, key, 1, out, err_); }

bool ActionParams::Number(const char* key, double& out) {
  return Tavlox_AnalyzeParamNum(params_, key, 0, out, err_) == 0;
}

// The analyser writes an unsigned char, hence the local; `out` keeps its old value when the read
// fails.
bool ActionParams::Flag(const char* key, bool& out) {
  unsigned char flag = 0;
  if (Tavlox_AnalyzeParamBool(params_, key, 0, flag, err_) != 0) return false;
  out = flag != 0;
  return true;
}

bool ActionParams::Whole(const char* key, int64_t& out, parameter_bounds::NumberBounds bounds) {
  double value = 0;
  if (!Number(key, value)) return false;
  value = std::trunc(value);
  if (!parameter_bounds::Holds(bounds, value)) {
    Refuse(key);
    return false;
  }
  out = static_cast<int64_t>(value);
  return true;
}

// The match is exact, including case. `out` is filled before the test, so after a refusal it still
// holds the refused text and must not be used.
bool ActionParams::Choice(const char* key, std::string& out, std::initializer_list<const char*> choices) {
  if (!Text(key, out)) return false;
  for (const char* choice : choices) {
    if (out == choice) return true;
  }
  Refuse(key);
  return false;
}

// The number analyser's failure text, replacing what `err` held.
void ActionParams::Refuse(const char* key) { err_ = MODBUS_ERRMSG_UTIL_FAILED_TO_ANALYZE + " [" + key + "] "; }

}  // namespace modbus_action_internal

using namespace modbus_action_internal;

namespace {

using Stream = std::shared_ptr<IActionResultStream>;

// "name" and "json", then the import below the owner.
void RunImport(const char* entry, unsigned char kind, const Stream& stream, const NodePath& owner,
               const Variant& params, const std::error_code& ec) {
  LogEntry(entry);
  if (RefusedWhileStoreFails(stream)) return;
  std::string message;
  ActionParams in(params, message);
  std::string name, json;
  if (!in.Text("name", name) || !in.Text("json", json)) return AnswerFailure(stream, message);
  const int rc = ImportProc(owner, name, json, kind, message);
  AnswerOutcome(stream, ec, rc != 0, message);
}

// Handlers without parameters: the operation on the owner path.
void RunOnOwner(const char* entry, int (*operation)(const NodePath&, std::string&), const Stream& stream,
                const NodePath& owner, const std::error_code& ec) {
  LogEntry(entry);
  if (RefusedWhileStoreFails(stream)) return;
  std::string message;
  const int rc = operation(owner, message);
  AnswerOutcome(stream, ec, rc != 0, message);
}

int StartDevice(const NodePath& path, std::string& err) { return StartDeviceProc(path, kPathIsDevice, err); }
int StopDevice(const NodePath& path, std::string& err) { return StopDeviceProc(path, kStopAndRestart, err); }

// "name", then the operation on the owner with it.
void RunWithName(const char* entry, int (*operation)(const NodePath&, const std::string&, std::string&),
                 const Stream& stream, const NodePath& owner, const Variant& params, const std::error_code& ec) {
  LogEntry(entry);
  if (RefusedWhileStoreFails(stream)) return;
  std::string message;
  ActionParams in(params, message);
  std::string name;
  if (!in.Text("name", name)) return AnswerFailure(stream, message);
  const int rc = operation(owner, name, message);
  AnswerOutcome(stream, ec, rc != 0, message);
}

int AddFolder(const NodePath& parent, const std::string& name, std::string& err) {
  return AddFolderProc(parent, name, err, kAddByAction);
}

}  // namespace

void ImportConnectionNodeAction(const Stream& stream, const NodePath& owner, const Variant& params,
                                const std::error_code& ec) {
  // The entry line reads "ImportAction", unlike the other handlers here, which log their own
  // function name; a log search has to use that text.
  RunImport("ImportAction", kImportConnection, stream, owner, params, ec);
}

void ImportDeviceNodeAction(const Stream& stream, const NodePath& owner, const Variant& params,
                            const std::error_code& ec) {
  RunImport("ImportDeviceNodeAction", kImportDevice, stream, owner, params, ec);
}

void ImportFolderNodeAction(const Stream& stream, const NodePath& owner, const Variant& params,
                            const std::error_code& ec) {
  RunImport("ImportFolderNodeAction", kImportFolder, stream, owner, params, ec);
}

void RestartConnectionNodeAction(const Stream& stream, const NodePath& owner, const Variant&,
                                 const std::error_code& ec) {
  RunOnOwner("RestartConnectionNodeAction", RestartConnectionProc, stream, owner, ec);
}

void StopConnectionNodeAction(const Stream& stream, const NodePath& owner, const Variant&,
                              const std::error_code& ec) {
  RunOnOwner("StopConnectionNodeAction", StopConnectionProc, stream, owner, ec);
}

void StartDeviceNodeAction(const Stream& stream, const NodePath& owner, const Variant&, const std::error_code& ec) {
  // Passes the StartDevice wrapper, not StartDeviceProc, whose signature does not match.
  RunOnOwner("StartDeviceNodeAction", StartDevice, stream, owner, ec);
}

void StopDeviceNodeAction(const Stream& stream, const NodePath& owner, const Variant&, const std::error_code& ec) {
  RunOnOwner("StopDeviceNodeAction", StopDevice, stream, owner, ec);
}

void AddFolderNodeAction(const Stream& stream, const NodePath& owner, const Variant& params,
                         const std::error_code& ec) {
  RunWithName("AddFolderNodeAction", AddFolder, stream, owner, params, ec);
}

void EditFolderNodeAction(const Stream& stream, const NodePath& owner, const Variant& params,
                          const std::error_code& ec) {
  RunWithName("EditFolderNodeAction", EditFolderProc, stream, owner, params, ec);
}

void ScanForSerialportsNodeAction(const Stream& stream, const NodePath& owner, const Variant&,
                                  const std::error_code& ec) {
  LogEntry("ScanForSerialportsNodeAction");
  std::string message;
  // The result is a count, so only a negative one is a failure: -1 answers [false, message], while
  // 0 and 3 both answer [true, message]. AnswerOutcome is not used because it would drop the text
  // on success.
  const int found = ScanForSerialportsProc(owner, message);
  if (ec.value() != 0 || found < 0) return AnswerFailure(stream, message);
  // Finding no port is a success as well: the row carries the scan's summary.
  SendRow(stream, std::make_unique<MyActionValuesResult>(ActionSuccess, Variant(message)));
}

void SetValueNodeAction(const Stream& stream, const NodePath& owner, const Variant& params,
                        const std::error_code& ec) {
  LogEntry("SetValueNodeAction");
  std::string message;
  // The value may be of any kind, so it is taken as it came; the point's write
  // converter decides what it accepts. Parameters that are not a map throw here.
  const VariantMap& map = params.get_map();
  const auto value = map.find("value");
  // Only an absent key is refused here; an entry that exists but holds an empty or unexpected
  // value goes on to the write.
  if (value == map.end()) {
    message = MODBUS_ERRMSG_PARAMETER_INVALID;
    return AnswerFailure(stream, message);
  }
  // The pointer leads into the parameter map, not to a copy made here, so it is good only while
  // that map lives. Unlike the operations that fail on any nonzero result, this one fails only
  // below zero: 1 is a success.
  const int written = SetValueProc(owner, &value->second, message);
  AnswerOutcome(stream, ec, written < 0, message);
}

void InstallActionHandlers() {
  const std::pair<ActionHandlerId, ActionHandlerFunction> handlers[] = {
      {ActionHandlerId::AddIPConnection, AddIPConnectionNodeAction},
      {ActionHandlerId::AddSerialConnection, AddSerialConnectionNodeAction},
      {ActionHandlerId::ImportConnection, ImportConnectionNodeAction},
      {ActionHandlerId::ScanForSerialports, ScanForSerialportsNodeAction},
      {ActionHandlerId::AddDevice, AddDeviceNodeAction},
      {ActionHandlerId::ImportDevice, ImportDeviceNodeAction},
      {ActionHandlerId::RestartConnection, RestartConnectionNodeAction},
      {ActionHandlerId::StopConnection, StopConnectionNodeAction},
      {ActionHandlerId::StartDevice, StartDeviceNodeAction},
      {ActionHandlerId::StopDevice, StopDeviceNodeAction},
      {ActionHandlerId::AddFolder, AddFolderNodeAction},
      {ActionHandlerId::EditFolder, EditFolderNodeAction},
      {ActionHandlerId::ImportFolder, ImportFolderNodeAction},
      {ActionHandlerId::AddPoint, AddPointNodeAction},
      {ActionHandlerId::EditPoint, EditPointNodeAction},
      {ActionHandlerId::SetValue, SetValueNodeAction},
      {ActionHandlerId::Delete, DeleteNodeAction},
      {ActionHandlerId::Export, ExportNodeAction},
      {ActionHandlerId::Clone, CloneNodeAction},
      {ActionHandlerId::ApplyDataPipeline, apply_data_pipeline_source_configuration_action},
      {ActionHandlerId::RemoveDataPipeline, remove_data_pipeline_action},
  };
  static_assert(std::size(handlers) == kActionHandlerCount, "every action gets its handler");
  for (const auto& [id, handler] : handlers) SetActionHandler(id, handler);
}
