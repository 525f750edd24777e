#pragma once
// The action handlers bound by the link's action nodes: each gets the invocation's
// result stream, the owner (the action node's parent), the parameter map and the
// invocation's error code, and answers with one result row (node/modbus_action_answer.h).

#include <memory>
#include <system_error>

#include <oru_sdk/oru_sdk.h>

// Puts the handlers below, and the data pipeline's "@call" and "@remove", into the table
// that the action nodes call (node/modbus_action_handlers.h). The link object does it
// when it is set up.
void InstallActionHandlers();

// Root actions.
void AddIPConnectionNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                               const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                               const std::error_code& ec);
// Takes the port from the chosen or the typed entry; the typed one wins when both are given, and
// the action fails when both are empty. The "ASCII" transport is refused before the port is read.
void AddSerialConnectionNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                                   const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                                   const std::error_code& ec);
// Needs the texts "name" and "json". The three import handlers share one code path and differ only
// in the kind number they pass on and in their log line.
void ImportConnectionNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                                const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                                const std::error_code& ec);
// Ignores its parameters. A scan that finds nothing still succeeds, with the summary as the row's
// second value.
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
// Ignores its parameters, which are there only so that it has the same signature as the other
// handlers.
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
// Some settings are overridden by the register and data type. A coil requested with a number type,
// scaling 10 and 4 registers is added as a boolean with scaling 1, offset 0 and one register. The
// given values must still be valid: a scaling of 0 is refused even where it would be replaced.
void AddPointNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                        const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                        const std::error_code& ec);

// Point actions.
void EditPointNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                         const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                         const std::error_code& ec);
// Needs a "value" entry of any kind, which is handed on unconverted.
void SetValueNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                        const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                        const std::error_code& ec);

// Actions of every object kind; they read the owner's "$$$isit" first.
void DeleteNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                      const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                      const std::error_code& ec);
// On success the second value of the row is the JSON text. The invocation's own error code is not
// consulted; the error of the kind read is.
void ExportNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                      const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                      const std::error_code& ec);
// Reads "name" before asking for the kind, so a missing name is answered at once without a read.
// The completion then runs the whole clone and holds its caller until that is done.
void CloneNodeAction(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                     const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                     const std::error_code& ec);
