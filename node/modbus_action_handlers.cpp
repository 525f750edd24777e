// The table of the action nodes' handlers and the handler each action node binds.

#include "node/modbus_action_handlers.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node/modbus_action_answer.h"
#include "node/modbus_node_internal.h"

using namespace zelko::oru_sdk;

namespace {

// Filled in by the link when it is set up; null until then. Static storage: every
// entry starts null.
std::array<std::atomic<ActionHandlerFunction>, kActionHandlerCount> g_handlers;

// The node name of each action, in the order of ActionHandlerId.
const char* const kActionNodeNames[kActionHandlerCount] = {
    "addipconnection", "addserialconnection", "importconnection", "scanforserialports",
    "adddevice",       "importdevice",        "restart",          "stop",
    "start",           "stop",                "addfolder",        "editfolder",
    "import",          "addpoint",            "editpoint",        "setvalue",
    "delete",          "export",              "clone",            "@call",
    "@remove"};

std::atomic<ActionHandlerFunction>& Entry(ActionHandlerId id) { return g_handlers.at(static_cast<std::size_t>(id)); }

// The failure answer of an action without handler, in the form of its columns.
void AnswerNoHandler(ActionHandlerId id, const std::shared_ptr<IActionResultStream>& stream) {
  const std::string text = std::string("Action \"") + kActionNodeNames[static_cast<int>(id)] +
                           "\" is not available: no handler is installed";
  modbus_node_internal::LogNode(LogLevel::Error, text);
  if (id == ActionHandlerId::ApplyDataPipeline || id == ActionHandlerId::RemoveDataPipeline) {
    std::vector<Variant> row{Variant(text)};
    modbus_action_answer::SendRow(stream, std::make_unique<ActionValuesResult>(false, std::move(row)));
    return;
  }
  modbus_action_answer::AnswerFailure(stream, text);
}

}  // namespace

void SetActionHandler(ActionHandlerId id, ActionHandlerFunction handler) { Entry(id).store(handler); }

ActionHandler BoundActionHandler(ActionHandlerId id) {
  return [id](const std::shared_ptr<IActionResultStream>& stream, const NodePath& owner, const Variant& params,
              const std::error_code& ec) {
    const ActionHandlerFunction handler = Entry(id).load();
    if (!handler) return AnswerNoHandler(id, stream);
    handler(stream, owner, params, ec);
  };
}
