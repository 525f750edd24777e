#pragma once
// The action handlers bound by the link's action nodes: each gets the invocation's
// result stream, the owner (the action node's parent), the parameter map and the
// invocation's error code, and answers with one result row.

#include <memory>
#include <string>
#include <system_error>

#include <oru_sdk/oru_sdk.h>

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

// Root actions.
void AddIPConnectionNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                               const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                               const std::error_code& ec);
void AddSerialConnectionNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                                   const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                                   const std::error_code& ec);
void ImportConnectionNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                                const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                                const std::error_code& ec);
void ScanForSerialportsNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                                  const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                                  const std::error_code& ec);

// Connection actions.
void AddDeviceNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                         const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                         const std::error_code& ec);
void ImportDeviceNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                            const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                            const std::error_code& ec);
void RestartConnectionNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                                 const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                                 const std::error_code& ec);
void StopConnectionNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                              const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                              const std::error_code& ec);

// Device and folder actions.
void StartDeviceNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                           const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                           const std::error_code& ec);
void StopDeviceNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                          const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                          const std::error_code& ec);
void AddFolderNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                         const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                         const std::error_code& ec);
void EditFolderNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                          const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                          const std::error_code& ec);
void ImportFolderNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                            const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                            const std::error_code& ec);
void AddPointNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                        const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                        const std::error_code& ec);

// Point actions.
void EditPointNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                         const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                         const std::error_code& ec);
void SetValueNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                        const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                        const std::error_code& ec);

// Actions of every object kind; they read the owner's "$$$isit" first.
void DeleteNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                      const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                      const std::error_code& ec);
void ExportNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                      const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                      const std::error_code& ec);
void CloneNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                     const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                     const std::error_code& ec);
