// Placeholder bodies of the action handlers whose operations are not built yet: each
// answers one failure row saying so. The handler work replaces them one by one.

#include "link/modbus_action.h"

#include <string>

using namespace zelko::oru_sdk;

namespace {

void AnswerNotAvailable(const std::shared_ptr<IActionResultStream>& stream, const std::string& action) {
  std::unique_ptr<ActionResult> row(
      new ActionValuesResult(false, {Variant(false), Variant(action + " is not available yet")}));
  stream->send_result(row);
}

}  // namespace

void AddIPConnectionNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                               const std::error_code&) {
  AnswerNotAvailable(stream, "AddIPConnectionNodeAction");
}

void AddSerialConnectionNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                                   const std::error_code&) {
  AnswerNotAvailable(stream, "AddSerialConnectionNodeAction");
}

void ImportConnectionNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                                const std::error_code&) {
  AnswerNotAvailable(stream, "ImportConnectionNodeAction");
}

void ScanForSerialportsNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                                  const std::error_code&) {
  AnswerNotAvailable(stream, "ScanForSerialportsNodeAction");
}

void AddDeviceNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                         const std::error_code&) {
  AnswerNotAvailable(stream, "AddDeviceNodeAction");
}

void ImportDeviceNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                            const std::error_code&) {
  AnswerNotAvailable(stream, "ImportDeviceNodeAction");
}

void RestartConnectionNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                                 const std::error_code&) {
  AnswerNotAvailable(stream, "RestartConnectionNodeAction");
}

void StopConnectionNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                              const std::error_code&) {
  AnswerNotAvailable(stream, "StopConnectionNodeAction");
}

void StartDeviceNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                           const std::error_code&) {
  AnswerNotAvailable(stream, "StartDeviceNodeAction");
}

void StopDeviceNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                          const std::error_code&) {
  AnswerNotAvailable(stream, "StopDeviceNodeAction");
}

void AddFolderNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                         const std::error_code&) {
  AnswerNotAvailable(stream, "AddFolderNodeAction");
}

void EditFolderNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                          const std::error_code&) {
  AnswerNotAvailable(stream, "EditFolderNodeAction");
}

void ImportFolderNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                            const std::error_code&) {
  AnswerNotAvailable(stream, "ImportFolderNodeAction");
}

void AddPointNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                        const std::error_code&) {
  AnswerNotAvailable(stream, "AddPointNodeAction");
}

void EditPointNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                         const std::error_code&) {
  AnswerNotAvailable(stream, "EditPointNodeAction");
}

void SetValueNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                        const std::error_code&) {
  AnswerNotAvailable(stream, "SetValueNodeAction");
}

void DeleteNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                      const std::error_code&) {
  AnswerNotAvailable(stream, "DeleteNodeAction");
}

void ExportNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                      const std::error_code&) {
  AnswerNotAvailable(stream, "ExportNodeAction");
}

void CloneNodeAction(const std::shared_ptr<IActionResultStream>& stream, const NodePath&, const Variant&,
                     const std::error_code&) {
  AnswerNotAvailable(stream, "CloneNodeAction");
}
