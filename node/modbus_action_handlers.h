#pragma once
// The handlers of the action nodes. node/ describes each action (parameters, editors,
// defaults, columns, permission level); what an invocation does is the handler that the
// link puts into this table when it is set up. An action node looks its handler up at
// every invocation, so a description made before the table was filled calls the handler
// filled in later.
//
// An action whose handler was never filled in answers failure with the text
// "Action \"<node name>\" is not available: no handler is installed" (logged at level 2):
// [false, text] for the user actions, the one value [text] for "@call" and "@remove".

#include <memory>
#include <system_error>

#include <oru_sdk/oru_sdk.h>

enum class ActionHandlerId {
  // Root actions.
  AddIPConnection,
  AddSerialConnection,
  ImportConnection,
  ScanForSerialports,
  // Connection actions.
  AddDevice,
  ImportDevice,
  RestartConnection,
  StopConnection,
  // Device and folder actions.
  StartDevice,
  StopDevice,
  AddFolder,
  EditFolder,
  ImportFolder,
  AddPoint,
  // Point actions.
  EditPoint,
  SetValue,
  // Actions of every object kind.
  Delete,
  Export,
  Clone,
  // The data-pipeline actions "@call" and "@remove".
  ApplyDataPipeline,
  RemoveDataPipeline,
};
inline constexpr int kActionHandlerCount = static_cast<int>(ActionHandlerId::RemoveDataPipeline) + 1;

using ActionHandlerFunction = void (*)(const std::shared_ptr<zelko::oru_sdk::IActionResultStream>& stream,
                                       const zelko::oru_sdk::NodePath& owner, const zelko::oru_sdk::Variant& params,
                                       const std::error_code& ec);

// Fills in (or, with null, clears) the handler of one action. Safe from any thread, also
// while actions are invoked: an invocation takes the handler filled in at its start.
void SetActionHandler(ActionHandlerId id, ActionHandlerFunction handler);

// The handler that action nodes bind: it calls the table's handler of `id`, or answers
// the failure above when there is none.
zelko::oru_sdk::ActionHandler BoundActionHandler(ActionHandlerId id);
