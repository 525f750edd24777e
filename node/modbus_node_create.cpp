// Object-node creation: the chains of requests that publish a connection, device,
// folder or point as a node with its children and "$" attributes.
//
// A creator sends the first request and blocks on a future until the chain ends; each
// later request is sent from the completion of the one before. The state shared by the
// completions is held by shared_ptr, so it outlives the creator no matter which thread
// finishes last, and the result is set exactly once (the first failing step, or the
// last step). Nothing inside a completion may throw into the SDK: a step that throws
// counts as failed. The steps hold the object by a strong reference to the end of the
// chain, and a step that finds it torn down ends the chain with -1.

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "model/lock_hold.h"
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

// What one kind's chain does at each step. The failure members make their complete log
// line, called only when it is written; an empty success function writes nothing.
struct ChainSteps {
  // True once the object has been torn down (deleted meanwhile); checked before steps 2
  // and 3, which then log `goneLine` and end the chain with -1.
  std::function<bool()> gone;
  LineMaker goneLine;
  // Runs its argument with the lock the object's state changes take, so the status
  // value that step 2 writes is the state at that moment and every later change is
  // published after it (empty: no lock).
  std::function<void(const std::function<void()>&)> step2Locked;
  std::function<void()> step1Done;
  LineMaker step1Failed;
  std::function<void(NodeBuilder&)> addChildren;
  LineMaker step2Failed;
  std::function<void()> step2Done;                    // chains of two steps (connection)
  std::function<bool(NodeUpdater&)> writeAttributes;  // chains of three steps
  LineMaker step3Failed;
  std::function<void()> step3Done;
};

// The failure line that is the message-table text alone.
LineMaker TableLine(const std::string& tableText) {
  return [text = &tableText] { return *text; };
}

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
void Guarded(const std::shared_ptr<ChainState>& state, const LineMaker& failure, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    LogFailureLine(ThrownCode(std::current_exception()), failure);
    state->finish(-1);
  }
}

// True (after logging and ending the chain with -1) when the object is gone.
bool Gone(const std::shared_ptr<ChainState>& state, const std::shared_ptr<const ChainSteps>& steps) {
  if (!steps->gone || !steps->gone()) return false;
  LogNode(LogLevel::Error, steps->goneLine());
  state->finish(-1);
  return true;
}

void Step3(const std::shared_ptr<ChainState>& state, const std::shared_ptr<const ChainSteps>& steps,
           IResponder* responder, const NodePath& node) {
  if (Gone(state, steps)) return;
  NodeUpdater updater(node);
  if (!steps->writeAttributes(updater)) {
    LogFailureLine(make_oru_error(errc::variant_type), steps->step3Failed);
    state->finish(-1);
    return;
  }
  responder->update_node(updater, [state, steps](const std::error_code& ec) {
    Guarded(state, steps->step3Failed, [&] {
      if (ec) {
        LogFailureLine(ec, steps->step3Failed);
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
  if (Gone(state, steps)) return;
  BuildNodesCompletion completion = [state, steps, responder, node](const std::vector<NodeInfo>&, const std::error_code& ec) {
    Guarded(state, steps->step2Failed, [&] {
      if (ec) {
        LogFailureLine(ec, steps->step2Failed);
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
  };
  const std::function<void()> send = [&] {
    NodeBuilder children(node);
    steps->addChildren(children);
    responder->build_nodes(children, std::move(completion));
  };
  if (steps->step2Locked) {
    steps->step2Locked(send);
  } else {
    send();
  }
}

// Holds a connection's or device's state lock for one call.
template <typename Hold, typename Object>
std::function<void(const std::function<void()>&)> UnderLock(std::shared_ptr<Object> object) {
  return [object](const std::function<void()>& body) {
    Hold hold(object);
    body();
  };
}

// The line of a step that found its object torn down.
LineMaker GoneLine(const char* creator, const NodePath& node, const char* kind) {
  return [creator, node, kind] { return JoinParts(creator, " ", node, " : the ", kind, " was deleted meanwhile"); };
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
          LogFailureLine(ec, steps->step1Failed);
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
  about_to_block();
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

int CreateConnectionNode(const ConnectionPtr& connection, const NodePath& parent, const std::string& name) {
  LogNode(LogLevel::Info, "CreateConnectionNode '", name, "' at ", parent);
  if (!connection || parent.empty() || name.empty()) return -1;
  const NodePath node = parent / name;
  NodeBuilder first = CreateCommonNode(parent, name);
  WriteConnectionAttributes(first, connection.get());

  ChainSteps steps;
  steps.gone = [connection] { return connection->IsTornDown(); };
  steps.goneLine = GoneLine("CreateConnectionNode", node, "connection");
  steps.step2Locked = UnderLock<ConnectionMutexHold>(connection);
  steps.step1Failed = [parent] { return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE, " CreateConnectionNode ", parent); };
  steps.step1Done = [node] { Debug(3, "CreateConnectionNode ", node, " creating ..."); };
  steps.addChildren = [connection](NodeBuilder& b) {
    CreateAddDeviceNode(b);
    CreateImportDeviceNode(b);
    CreateExportNode(b);
    CreateDeleteNode(b);
    CreateRestartConnectionNode(b);
    CreateStopConnectionNode(b);
    CreateConnectionStatusNode(b, connection->GetConnStatusFromConnection());
  };
  steps.step2Failed = [node] { return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE, " CreateConnectionNode ", node); };
  steps.step2Done = [node] { Debug(4, "CreateConnectionNode ", node, " cretated"); };
  return RunChain(first, node, std::move(steps));
}

int CreateDeviceNode(const DevicePtr& device, const NodePath& parent, const std::string& name) {
  const NodePath node = parent / name;
  LogNode(LogLevel::Info, "CreateDeviceNode ", node);
  if (!device || parent.empty() || name.empty()) return -1;

  ChainSteps steps;
  steps.gone = [device] { return device->IsTornDown(); };
  steps.goneLine = GoneLine("CreateDeviceNode", node, "device");
  steps.step2Locked = UnderLock<DeviceMutexHold>(device);
  steps.step1Failed = TableLine(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE);
  steps.step1Done = [node] { LogNode(LogLevel::Info, "CreateDeviceNode ", node, " created"); };
  steps.addChildren = [device](NodeBuilder& b) {
    CreateAddFolderNode(b);
    CreateAddPointNode(b);
    CreateImportFolderNode(b);
    CreateExportNode(b);
    CreateCloneNode(b);
    CreateStartDeviceNode(b);
    CreateDeleteNode(b);
    CreateDeviceStatusNode(b, device->GetDevStatusFromDevice());
    CreateLastSuccessfulNode(b);
  };
  steps.step2Failed = [node] {
    return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE, ": on creating CreateDeviceNode ", node);
  };
  steps.writeAttributes = [device](NodeUpdater& u) {
    WriteDeviceAttributes(u, device.get());
    return true;
  };
  steps.step3Failed = [node] {
    return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE, ": On setting metadata while CreateDeviceNode ", node);
  };
  steps.step3Done = [node] { Debug(4, "CreateDeviceNode ", node, " created"); };
  return RunChain(CreateCommonNode(parent, name), node, std::move(steps));
}

int CreateFolderNode(const FolderPtr& folder, const NodePath& parent, const std::string& name) {
  Debug(2, "CreateFolderNode", parent);
  if (!folder || parent.empty() || name.empty()) return -1;
  const NodePath node = parent / name;

  ChainSteps steps;
  steps.gone = [folder] { return folder->IsTornDown(); };
  steps.goneLine = GoneLine("CreateFolderNode", node, "folder");
  steps.step1Failed = TableLine(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE);
  steps.step1Done = [parent] { Debug(2, "CreateFolderNode ", parent, " creared"); };
  steps.addChildren = [](NodeBuilder& b) {
    CreateAddFolderNode(b);
    CreateAddPointNode(b);
    CreateImportFolderNode(b);
    CreateEditFolderNode(b);
    CreateCloneNode(b);
    CreateExportNode(b);
    CreateDeleteNode(b);
  };
  steps.step2Failed = [node] {
    return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE, ": On creating CreateFolderNode ", node);
  };
  steps.writeAttributes = [folder](NodeUpdater& u) {
    WriteFolderAttributes(u, folder.get());
    return true;
  };
  steps.step3Failed = [node] {
    return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE, " On setting metadata for CreateFolderNode ", node);
  };
  steps.step3Done = [node] { Debug(2, "CreateFolderNode ", node, " creared"); };
  return RunChain(CreateCommonNode(parent, name), node, std::move(steps));
}

int CreatePointNode(const PointPtr& point, const NodePath& parent, const std::string& name, ValueType valueType) {
  Debug(2, "CreatePointNode ", parent);
  if (!point || parent.empty() || name.empty()) return -1;
  const NodePath node = parent / name;

  ChainSteps steps;
  steps.gone = [point] { return point->IsTornDown(); };
  steps.goneLine = GoneLine("CreatePointNode", node, "point");
  steps.step1Failed = TableLine(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE);
  steps.addChildren = [](NodeBuilder& b) {
    CreateSetValueNode(b);
    CreateEditPointNode(b);
    CreateCloneNode(b);
    CreateDeleteNode(b);
  };
  steps.step2Failed = [node] {
    return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_CREATE, ": On creating CreateNodePoint ", node);
  };
  steps.writeAttributes = [point](NodeUpdater& u) { return WritePointAttributes(u, point.get()); };
  steps.step3Failed = [node] {
    return JoinParts(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE, ": On setting metadata on CreatePointNode", node);
  };
  steps.step3Done = [node] { Debug(3, "CreatePointNode ", node, "created"); };
  return RunChain(CreateMetricNode(parent, name, valueType), node, std::move(steps));
}

void SetValueType2PointNode(const NodePath& path, ValueType valueType) {
  IResponder* responder = Responder();
  if (!responder) return;
  NodeUpdater updater(path);
  updater.type(valueType);
  responder->update_node(updater, LogTableFailure(MODBUS_ERRMSG_NODE_FAILED_TO_UPDATE));
}
