#include "link/modbus_link.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/modbus_proc.h"
#include "engine/object_restore.h"
#include "model/modbus_connection.h"
#include "model/modbus_const.h"
#include "model/modbus_device.h"
#include "model/modbus_error_code.h"
#include "model/modbus_mgr.h"
#include "model/modbus_type.h"
#include "node/modbus_node.h"

using namespace zelko::oru_sdk;

const char* const link_name = "modbus";
const char* const link_version = "2.0.14";

namespace {

constexpr unsigned char kRestoreMode = 1;

const char kIsItKey[] = "$$$isit";
const char kConnectionStatusNode[] = "Connection Status";
const char kDeviceStatusNode[] = "Device Status";

// The ResponderLink's own lines carry code 0 of the system category.
std::error_code HandlerCode() { return std::error_code(0, std::system_category()); }
// The restore's lines carry the "Link" component code.
std::error_code LinkCode() { return std::error_code(modbus::MODBUS_COMPONENT_LINK, modbus::modbus_error_category()); }

// `makeLine` runs only when the level is enabled.
void Log(LogLevel level, const std::error_code& ec, const std::function<std::string()>& makeLine) {
  if (will_log(level)) log_message(level, ec, makeLine());
}

// The SDK starts completions in the order they were queued, but hands the next one to
// another thread when one runs long. A child can be rebuilt only after its parent, so
// the rebuilds take turns in the order they started: each draws a ticket as its first
// step and waits until every earlier ticket is done. (A plain mutex would not do: when
// it is released, any of the waiting rebuilds may get it, a child before its parent.)
class RestoreTurn {
 public:
  RestoreTurn() {
    Turns& t = turns();
    std::unique_lock<std::mutex> lock(t.mutex);
    ticket_ = t.next++;
    t.cv.wait(lock, [&] { return t.serving == ticket_; });
  }
  ~RestoreTurn() {
    Turns& t = turns();
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      ++t.serving;
    }
    t.cv.notify_all();
  }
  RestoreTurn(const RestoreTurn&) = delete;
  RestoreTurn& operator=(const RestoreTurn&) = delete;

 private:
  struct Turns {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t next = 0;
    uint64_t serving = 0;
  };
  static Turns& turns() {
    static Turns* t = new Turns;  // never destroyed: SDK threads may outlive statics
    return *t;
  }
  uint64_t ticket_ = 0;
};

// One kind of action children: its builders, in order, and the words of its log lines.
struct ChildSet {
  std::vector<void (*)(NodeBuilder&)> builders;
  const char* failureWhat;  // " on creating connection node "
  const char* createdWhat;  // "Connection node "
};

void RequestActionChildren(const NodePath& path, const ChildSet& set) {
  if (g_link_ptr == nullptr) return;
  IResponder* responder = g_link_ptr->responder();
  NodeBuilder builder(path);
  for (auto build : set.builders) build(builder);
  const char* failureWhat = set.failureWhat;
  const char* createdWhat = set.createdWhat;
  responder->build_nodes(builder, [path, failureWhat, createdWhat](const std::vector<NodeInfo>&,
                                                                  const std::error_code& ec) {
    if (ec) {
      Log(LogLevel::Error, ec,
          [&] { return MODBUS_ERRMSG_NODE_FAILED_TO_CREATE + failureWhat + path.to_string(); });
    } else {
      Log(LogLevel::Info, LinkCode(), [&] { return createdWhat + path.to_string() + " created"; });
    }
  });
}

// A restored status node sets the next state of its connection or device.
void RestoreStatus(const NodePath& path, const VariantBase& value, const VariantMap& attributes) {
  if (!value.is_string()) return;
  const std::string& text = value.get_string();
  const std::string name = path.get_name();
  std::string err;
  if (name == kConnectionStatusNode) {
    if (auto connection = FindConnectionFromPath(path, err)) {
      connection->SetConnStatusNext2Connection(GetModbusConnStatusFromStr(text));
    }
  } else if (name == kDeviceStatusNode) {
    // A stored UNREACHABLE keeps the READY that the add operation gave the device,
    // unless a stop kept POLLING as its next state (it then polls once its line is back).
    _MODBUS_DEVICE_STATUS next = GetModbusDeviceStatusFromStr(text);
    if (text == GetStrFromModbusDeviceStatus(MODBUS_DEV_UNREACHABLE)) {
      const auto kept = attributes.find(kDeviceNextStatusKey);
      if (kept == attributes.end() || !kept->second.is_string() ||
          kept->second.get_string() != GetStrFromModbusDeviceStatus(MODBUS_DEV_POLLING)) {
        return;
      }
      next = MODBUS_DEV_POLLING;
    }
    if (auto device = FindDeviceFromPath(path, err)) device->SetDevStatusNext2Device(next);
  }
}

// The action children of each restored object kind, in order. A restored device always
// gets "start": the start/stop toggle swaps it once the device polls. A point gets
// "setvalue" only when CreateSetValueNode finds it a writable coil or holding register.
const ChildSet kConnectionChildren{{CreateAddDeviceNode, CreateImportDeviceNode, CreateExportNode, CreateDeleteNode,
                                    CreateRestartConnectionNode, CreateStopConnectionNode},
                                   " on creating connection node ",
                                   "Connection node "};
const ChildSet kDeviceChildren{{CreateAddFolderNode, CreateAddPointNode, CreateImportFolderNode, CreateExportNode,
                                CreateCloneNode, CreateStartDeviceNode, CreateDeleteNode},
                               " on creating device node ",
                               "Device node "};
const ChildSet kFolderChildren{{CreateAddFolderNode, CreateAddPointNode, CreateImportFolderNode, CreateEditFolderNode,
                                CreateCloneNode, CreateExportNode, CreateDeleteNode},
                               " on creating folder node ",
                               "Folder node "};
const ChildSet kPointChildren{{CreateSetValueNode, CreateEditPointNode, CreateCloneNode, CreateDeleteNode},
                              " on creating point node ",
                              "Point node "};

// How each object kind is rebuilt from its node's attributes.
struct ObjectRestore {
  _MODBUS_ISIT_NODE kind;
  const char* line;
  void (*rebuild)(const NodePath& path, const VariantBase& cfg);
  const ChildSet* children;
};
const ObjectRestore kObjectRestores[] = {
    {MODBUS_ISIT_IPCONN, "Restore ip",
     [](const NodePath& p, const VariantBase& cfg) { RestoreIPConnection(p, cfg, kRestoreMode); },
     &kConnectionChildren},
    {MODBUS_ISIT_SERIALCONN, "Restore serial",
     [](const NodePath& p, const VariantBase& cfg) { RestoreSerialConnection(p, cfg, kRestoreMode); },
     &kConnectionChildren},
    {MODBUS_ISIT_DEV, "Restore dev",
     [](const NodePath& p, const VariantBase& cfg) { RestoreDevice(p, cfg, kRestoreMode); }, &kDeviceChildren},
    {MODBUS_ISIT_FOLDER, "Restore folder", [](const NodePath& p, const VariantBase&) { RestoreFolder(p, kRestoreMode); },
     &kFolderChildren},
    {MODBUS_ISIT_POINT, "Restore point",
     [](const NodePath& p, const VariantBase& cfg) { RestorePoint(p, cfg, kRestoreMode); }, &kPointChildren},
};

// Completion of the information read of one recreated node.
void RestoreNode(const NodePath& path, const NodeInfo& info, const std::error_code& ec) {
  const RestoreTurn turn;
  if (ec) return;
  const auto isit = info.attributes.find(kIsItKey);
  if (isit == info.attributes.end() || !isit->second.is_string()) return;
  const _MODBUS_ISIT_NODE kind = GetModbusIsItNodeFromStr(isit->second.get_string());

  if (kind == MODBUS_ISIT_STATUS) {
    RestoreStatus(path, info.value, info.attributes);
    return;
  }
  // Unknown kinds and action nodes are left alone.
  for (const ObjectRestore& entry : kObjectRestores) {
    if (entry.kind != kind) continue;
    Log(LogLevel::Info, LinkCode(), [&] { return std::string(entry.line); });
    entry.rebuild(path, VariantBase(info.attributes));
    // Also when the reader failed (it logs that itself).
    RequestActionChildren(path, *entry.children);
    return;
  }
}

}  // namespace

void MakeConnectionNode(const NodePath& path) { RequestActionChildren(path, kConnectionChildren); }
void MakeDeviceNode(const NodePath& path) { RequestActionChildren(path, kDeviceChildren); }
void MakeFolderNode(const NodePath& path) { RequestActionChildren(path, kFolderChildren); }
void MakePointNode(const NodePath& path) { RequestActionChildren(path, kPointChildren); }

ResponderLink::ResponderLink(Link& link) : link_(&link), responder_(link.responder()), disconnected_(true) {
  // The registry (g_mapConnection) exists from start-up on, empty, and is never freed.
  g_link_ptr = link_;
  responder_->register_node_created_handler(
      "^/.+", [this](const NodeInfo& info, NodeCreationContext context, const std::error_code& ec) {
        nodes_child_created(info, context, ec);
      });
}

void BindLinkHandlers(Link& link, ResponderLink& impl) {
  ResponderLink* target = &impl;
  link.set_on_initialized_handler(
      [target](const std::string& text, const std::error_code& ec) { target->initialize(text, ec); });
  link.set_on_connected_handler([target](const std::error_code& ec) { target->connected(ec); });
  link.set_on_disconnected_handler([target](const std::error_code& ec) { target->disconnected(ec); });
}

void ResponderLink::initialize(const std::string& text, const std::error_code& ec) {
  if (ec) {
    Log(LogLevel::Error, ec, [] { return std::string("ResponderLink - Responder link not successfully initialized"); });
    return;
  }
  Log(LogLevel::Info, HandlerCode(), [&] { return "ResponderLink - Responder link initialized - " + text; });
  CreateRootNode(NodePath("/"));
}

void ResponderLink::connected(const std::error_code& ec) {
  if (!ec) {
    disconnected_ = false;
    Log(LogLevel::Info, HandlerCode(), [] { return std::string("ResponderLink - Responder link connected!"); });
  }
  std::string message;
  ScanForSerialportsProc(NodePath("/"), message);
  // The walk looks each connection up afresh just before it uses it, so one that is
  // deleted meanwhile is skipped rather than used.
  std::vector<std::string> paths;
  for (const auto& entry : GetConnectionMapFromGlobalMap()) paths.push_back(entry.first);
  for (const std::string& key : paths) {
    const NodePath path(key);
    std::string err;
    auto connection = FindConnectionFromPath(path, err);
    if (connection == nullptr || connection->GetConnStatusNextFromConnection() == MODBUS_CONN_DISCONNECTED) continue;
    RestartConnectionProc(path, message);
  }
}

void ResponderLink::disconnected(const std::error_code& ec) {
  if (ec) return;
  Log(LogLevel::Info, HandlerCode(), [] { return std::string("ResponderLink - Responder link disconnected!"); });
  disconnected_ = true;
}

void ResponderLink::nodes_child_created(const NodeInfo& info, NodeCreationContext context,
                                        const std::error_code& ec) {
  if (context == 0) return;
  const NodePath path = info.path;
  if (ec) {
    Log(LogLevel::Error, ec, [&] { return "node creation of path '" + path.to_string() + "' failed"; });
    return;
  }
  responder_->read_node_info(path, [path](const NodeInfo& ni, const std::error_code& readEc) {
    RestoreNode(path, ni, readEc);
  });
}
