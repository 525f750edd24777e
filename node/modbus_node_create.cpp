// Object-node creation: the chains of requests that publish a connection, device,
// folder or point as a node with its children and "$" attributes.
//
// A creator sends the first request and blocks on a future until the chain ends; each
// later request is sent from the completion of the one before. The state shared by the
// completions is held by shared_ptr, so it outlives the creator no matter which thread
// finishes last, and the result is set exactly once (the first failing step, or the
// last step). Nothing inside a completion may throw into the SDK: a step that throws
// counts as failed.

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "model/modbus_const.h"
#include "node/modbus_node.h"
#include "node/modbus_node_internal.h"

using namespace zelko::oru_sdk;
using namespace modbus_node_internal;

namespace {

struct ChainState {
  std::promise<int> promise;
  std::atomic<bool> finished{false};
  void finish(int result) {
    if (!finished.exchange(true)) promise.set_value(result);
  }
};

// What one kind's chain does at each step. Texts are complete log lines; an empty
// success function writes nothing.
struct ChainSteps {
  std::function<void()> step1Done;
  std::string step1Failed;
  std::function<void(NodeBuilder&)> addChildren;
  std::string step2Failed;
  std::function<void()> step2Done;                    // chains of two steps (connection)
  std::function<bool(NodeUpdater&)> writeAttributes;  // chains of three steps
  std::string step3Failed;
  std::function<void()> step3Done;
};

// The code a step that threw is logged with.
std::error_code ThrownCode(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code();
  } catch (...) {
    return make_oru_error(errc::invalid_argument);
  }
}

// Runs `body`; when it throws, logs `failure` and ends the chain with -1.
void Guarded(const std::shared_ptr<ChainState>& state, const std::string& failure, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    Log(LogLevel::Error, ThrownCode(std::current_exception()), failure);
    state->finish(-1);
  }
}

void Step3(const std::shared_ptr<ChainState>& state, const std::shared_ptr<const ChainSteps>& steps,
           IResponder* responder, const NodePath& node) {
  NodeUpdater updater(node);
  if (!steps->writeAttributes(updater)) {
    Log(LogLevel::Error, make_oru_error(errc::variant_type), steps->step3Failed);
    state->finish(-1);
    return;
  }
  responder->update_node(updater, [state, steps](const std::error_code& ec) {
    Guarded(state, steps->step3Failed, [&] {
      if (ec) {
        Log(LogLevel::Error, ec, steps->step3Failed);
        state->finish(-1);
        return;
      }
      if (steps->step3Done) steps->step3Done();
      state->finish(0);
    });
  });
}

void Step2(const std::shared_ptr<ChainState>& state, const std::shared_ptr<const ChainSteps>& steps,
           IResponder* responder, const NodePath& node) {
  NodeBuilder children(node);
  steps->addChildren(children);
  responder->build_nodes(children, [state, steps, responder, node](const std::vector<NodeInfo>&, const std::error_code& ec) {
    Guarded(state, steps->step2Failed, [&] {
      if (ec) {
        Log(LogLevel::Error, ec, steps->step2Failed);
        state->finish(-1);
        return;
      }
      if (!steps->writeAttributes) {
        if (steps->step2Done) steps->step2Done();
        state->finish(0);
        return;
      }
      Guarded(state, steps->step3Failed, [&] { Step3(state, steps, responder, node); });
    });
  });
}

int RunChain(const NodeBuilder& first, const NodePath& node, ChainSteps stepsIn) {
  IResponder* responder = Responder();
  if (!responder) return -1;
  auto state = std::make_shared<ChainState>();
  auto steps = std::make_shared<const ChainSteps>(std::move(stepsIn));
  std::future<int> result = state->promise.get_future();
  Guarded(state, steps->step1Failed, [&] {
    responder->build_nodes(first, [state, steps, responder, node](const std::vector<NodeInfo>&, const std::error_code& ec) {
      Guarded(state, steps->step1Failed, [&] {
        if (ec) {
          Log(LogLevel::Error, ec, steps->step1Failed);
          state->finish(-1);
          return;
        }
        if (steps->step1Done) steps->step1Done();
      });
      if (state->finished) return;
      Guarded(state, steps->step2Failed, [&] { Step2(state, steps, responder, node); });
    });
  });
  // No time limit: the SDK completes every request exactly once, on its own threads.
  return result.get();
}

}  // namespace

NodeBuilder CreateCommonNode(const NodePath& parent, const std::string& name) {
  NodeBuilder builder(parent);
  builder.make_node(name, "node").display_name(name).serializable(SerializationMode::AttributesAndValue);
  return builder;
}

NodeBuilder CreateMetricNode(const NodePath& parent, const std::string& name, ValueType valueType) {
  NodeBuilder builder(parent);
  builder.make_node(name, "node").display_name(name).type(valueType).serializable(SerializationMode::Attributes);
  return builder;
}

int CreateConnectionNode(Connection* connection, const NodePath& parent, const std::string& name) {
  LogNode(LogLevel::Info, "CreateConnectionNode '" + name + "' at " + parent.to_string());
  if (!connection || parent.empty() || name.empty()) return -1;
  const NodePath node = parent / name;
  const std::string n = node.to_string();
  NodeBuilder first = CreateCommonNode(parent, name);
  WriteConnectionAttributes(first, connection);

  ChainSteps steps;
  steps.step1Failed = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE + " CreateConnectionNode " + parent.to_string();
  steps.step1Done = [n] { Debug(3, "CreateConnectionNode " + n + " creating ..."); };
  steps.addChildren = [](NodeBuilder& b) {
    CreateAddDeviceNode(b);
    CreateImportDeviceNode(b);
    CreateExportNode(b);
    CreateDeleteNode(b);
    CreateRestartConnectionNode(b);
    CreateStopConnectionNode(b);
    CreateConnectionStatusNode(b);
  };
  steps.step2Failed = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE + " CreateConnectionNode " + n;
  steps.step2Done = [n] { Debug(4, "CreateConnectionNode " + n + " cretated"); };
  return RunChain(first, node, std::move(steps));
}

int CreateDeviceNode(Device* device, const NodePath& parent, const std::string& name) {
  const NodePath node = parent / name;
  const std::string n = node.to_string();
  LogNode(LogLevel::Info, "CreateDeviceNode " + n);
  if (!device || parent.empty() || name.empty()) return -1;

  ChainSteps steps;
  steps.step1Failed = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE;
  steps.step1Done = [n] { LogNode(LogLevel::Info, "CreateDeviceNode " + n + " created"); };
  steps.addChildren = [](NodeBuilder& b) {
    CreateAddFolderNode(b);
    CreateAddPointNode(b);
    CreateImportFolderNode(b);
    CreateExportNode(b);
    CreateCloneNode(b);
    CreateStartDeviceNode(b);
    CreateDeleteNode(b);
    CreateDeviceStatusNode(b);
    CreateLastSuccessfulNode(b);
  };
  steps.step2Failed = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE + ": on creating CreateDeviceNode " + n;
  steps.writeAttributes = [device](NodeUpdater& u) {
    WriteDeviceAttributes(u, device);
    return true;
  };
  steps.step3Failed = MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE + ": On setting metadata while CreateDeviceNode " + n;
  steps.step3Done = [n] { Debug(4, "CreateDeviceNode " + n + " created"); };
  return RunChain(CreateCommonNode(parent, name), node, std::move(steps));
}

int CreateFolderNode(Folder* folder, const NodePath& parent, const std::string& name) {
  const std::string r = parent.to_string();
  Debug(2, "CreateFolderNode" + r);
  if (!folder || parent.empty() || name.empty()) return -1;
  const NodePath node = parent / name;
  const std::string n = node.to_string();

  ChainSteps steps;
  steps.step1Failed = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE;
  steps.step1Done = [r] { Debug(2, "CreateFolderNode " + r + " creared"); };
  steps.addChildren = [](NodeBuilder& b) {
    CreateAddFolderNode(b);
    CreateAddPointNode(b);
    CreateImportFolderNode(b);
    CreateEditFolderNode(b);
    CreateCloneNode(b);
    CreateExportNode(b);
    CreateDeleteNode(b);
  };
  steps.step2Failed = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE + ": On creating CreateFolderNode " + n;
  steps.writeAttributes = [folder](NodeUpdater& u) {
    WriteFolderAttributes(u, folder);
    return true;
  };
  steps.step3Failed = MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE + " On setting metadata for CreateFolderNode " + n;
  steps.step3Done = [n] { Debug(2, "CreateFolderNode " + n + " creared"); };
  return RunChain(CreateCommonNode(parent, name), node, std::move(steps));
}

int CreatePointNode(Point* point, const NodePath& parent, const std::string& name, ValueType valueType) {
  Debug(2, "CreatePointNode " + parent.to_string());
  if (!point || parent.empty() || name.empty()) return -1;
  const NodePath node = parent / name;
  const std::string n = node.to_string();

  ChainSteps steps;
  steps.step1Failed = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE;
  steps.addChildren = [](NodeBuilder& b) {
    CreateSetValueNode(b);
    CreateEditPointNode(b);
    CreateCloneNode(b);
    CreateDeleteNode(b);
  };
  steps.step2Failed = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE + ": On creating CreateNodePoint " + n;
  steps.writeAttributes = [point](NodeUpdater& u) { return WritePointAttributes(u, point); };
  steps.step3Failed = MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE + ": On setting metadata on CreatePointNode" + n;
  steps.step3Done = [n] { Debug(3, "CreatePointNode " + n + "created"); };
  return RunChain(CreateMetricNode(parent, name, valueType), node, std::move(steps));
}

void SetValueType2PointNode(const NodePath& path, ValueType valueType) {
  IResponder* responder = Responder();
  if (!responder) return;
  NodeUpdater updater(path);
  updater.type(valueType);
  responder->update_node(updater, LogFailure(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE));
}
