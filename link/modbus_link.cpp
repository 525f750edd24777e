#include "link/modbus_link.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/modbus_proc.h"
#include "engine/object_restore.h"
#include "link/modbus_action.h"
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

const char kIsItKey[] = "$$$isit";

// The ResponderLink's own lines carry code 0 of the system category.
std::error_code HandlerCode() { return std::error_code(0, std::system_category()); }
// The restore's lines carry the "Link" component code.
std::error_code LinkCode() { return std::error_code(modbus::MODBUS_COMPONENT_LINK, modbus::modbus_error_category()); }

// `makeLine` runs only when the level is enabled.
void Log(LogLevel level, const std::error_code& ec, const std::function<std::string()>& makeLine) {
  if (will_log(level)) log_message(level, ec, makeLine());
}

// How many connections are rebuilt at once.
const std::size_t kWalksAtOnce = 4;

}  // namespace

// The restore is driven by the reports of the nodes right below the root: each rebuilds
// its whole subtree (RestoreTopNode), a few side by side. The order keeps which of them
// are still being rebuilt, so that a connected report leaves their start to the walk.
class RestoreOrder {
 public:
  void Walking(const std::string& top) {
    std::lock_guard<std::mutex> lock(mutex_);
    walking_.insert(top);
  }
  // A connected report: from now on a connection whose walk ends starts at once. Gives
  // the connections whose walk is still under way; they are left to it.
  std::unordered_set<std::string> Connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    return walking_;
  }
  // Waits for one of the few walks that run at once: more would only queue up on the
  // tree lock and the log.
  void BeginWalk() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return walks_running_ < kWalksAtOnce; });
    ++walks_running_;
  }
  // The walk of a connection is over; true when a connected report came meanwhile (it
  // left the connection to the walk, which starts it now).
  bool WalkDone(const std::string& connection) {
    bool connected;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      walking_.erase(connection);
      --walks_running_;
      connected = connected_;
    }
    cv_.notify_all();
    return connected;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Walks still under way, and whether a connected report came.
  std::unordered_set<std::string> walking_;
  bool connected_ = false;
  std::size_t walks_running_ = 0;
};

namespace {

// One kind of action children: its builders, in order, and the words of its log lines.
struct ChildSet {
  std::vector<void (*)(NodeBuilder&)> builders;
  const char* failureWhat;  // " on creating connection node "
  const char* createdWhat;  // "Connection node "
};

// The line the completion of an object's action children writes.
void LogChildrenMade(const NodePath& path, const ChildSet& set, const std::error_code& ec) {
  if (ec) {
    Log(LogLevel::Error, ec, [&] { return MODBUS_ERRMSG_NODE_FAILED_TO_CREATE + set.failureWhat + path.to_string(); });
  } else {
    Log(LogLevel::Info, LinkCode(), [&] { return set.createdWhat + path.to_string() + " created"; });
  }
}

NodeBuilder ActionChildren(const NodePath& path, const ChildSet& set) {
  NodeBuilder builder(path);
  for (auto build : set.builders) build(builder);
  return builder;
}

void RequestActionChildren(const NodePath& path, const ChildSet& set) {
  if (g_link_ptr == nullptr) return;
  g_link_ptr->responder()->build_nodes(
      ActionChildren(path, set),
      [path, &set](const std::vector<NodeInfo>&, const std::error_code& ec) { LogChildrenMade(path, set, ec); });
}

// The action children of the points of one walk, sent a hundred points to a request
// instead of one request per point: each request takes the tree lock once and queues
// one completion, which writes every point's line in order. (Connections, devices and
// folders, a few, keep a request each.)
class ChildBatch {
 public:
  explicit ChildBatch(const NodePath& base) : base_(base), builder_(base) {}
  ~ChildBatch() { Send(); }
  ChildBatch(const ChildBatch&) = delete;
  ChildBatch& operator=(const ChildBatch&) = delete;

  void Add(const NodePath& path, const ChildSet& set) {
    // Made now: the point's own children are described from the point as it is now.
    const NodeBuilder one = ActionChildren(path, set);
    const std::string& text = path.to_string();
    const std::string prefix = text.size() > base_.to_string().size() ? text.substr(base_.to_string().size() + 1) + "/"
                                                                      : std::string();
    for (NodeSpec spec : one.nodes()) {
      spec.name = prefix + spec.name;
      builder_.add(std::move(spec));
    }
    objects_.push_back({path, &set});
    if (objects_.size() >= kObjectsPerRequest) Send();
  }

  void Send() {
    if (objects_.empty() || g_link_ptr == nullptr) return;
    g_link_ptr->responder()->build_nodes(
        builder_, [objects = std::move(objects_)](const std::vector<NodeInfo>&, const std::error_code& ec) {
          for (const auto& object : objects) LogChildrenMade(object.first, *object.second, ec);
        });
    objects_ = {};
    builder_ = NodeBuilder(base_);
  }

 private:
  static constexpr std::size_t kObjectsPerRequest = 100;
  NodePath base_;
  NodeBuilder builder_;
  std::vector<std::pair<NodePath, const ChildSet*>> objects_;
};

// A restored status node sets the next state of its connection or device.
void RestoreStatus(const NodePath& path, const VariantBase& value, const VariantMap& attributes) {
  if (!value.is_string()) return;
  const std::string& text = value.get_string();
  const std::string name = path.get_name();
  std::string err;
  if (name == kConnectionStatusNodeName) {
    if (auto connection = FindConnectionFromPath(path, err)) {
      connection->SetConnStatusNext2Connection(GetModbusConnStatusFromStr(text));
    }
  } else if (name == kDeviceStatusNodeName) {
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
     [](const NodePath& p, const VariantBase& cfg) { RestoreIPConnection(p, cfg, kAddByRestore); },
     &kConnectionChildren},
    {MODBUS_ISIT_SERIALCONN, "Restore serial",
     [](const NodePath& p, const VariantBase& cfg) { RestoreSerialConnection(p, cfg, kAddByRestore); },
     &kConnectionChildren},
    {MODBUS_ISIT_DEV, "Restore dev",
     [](const NodePath& p, const VariantBase& cfg) { RestoreDevice(p, cfg, kAddByRestore); }, &kDeviceChildren},
    {MODBUS_ISIT_FOLDER, "Restore folder",
     [](const NodePath& p, const VariantBase&) { RestoreFolder(p, kAddByRestore); }, &kFolderChildren},
    {MODBUS_ISIT_POINT, "Restore point",
     [](const NodePath& p, const VariantBase& cfg) { RestorePoint(p, cfg, kAddByRestore); }, &kPointChildren},
};

// A device, folder or point node is made in three steps (the node, its children, its
// "$" attributes with "$$$isit"); a process ended in between left one without them in
// the store. It can be neither rebuilt nor deleted by its actions, so it goes, with
// everything below it.
void RemoveHalfMadeNode(const NodePath& path) {
  Log(LogLevel::Warn, LinkCode(),
      [&] { return "Removing node " + path.to_string() + ": its creation did not finish"; });
  g_link_ptr->responder()->remove_node(path, [path](const std::error_code& ec) {
    if (ec) Log(LogLevel::Error, ec, [&] { return "node " + path.to_string() + " could not be removed"; });
  });
}

// Rebuilds one restored node from what the SDK reported of it: the node as it was
// recreated, attributes and value included. Returns true when it removed the node.
// `batch`: where a walk gathers the action children of points (null: requested at once).
bool RestoreNode(const NodePath& path, const NodeInfo& info, ChildBatch* batch = nullptr) {
  const auto isit = info.attributes.find(kIsItKey);
  if (isit == info.attributes.end()) {
    if (path.get_name() == kLastSuccessfulPollNodeName || g_link_ptr == nullptr) return false;
    RemoveHalfMadeNode(path);
    return true;
  }
  if (!isit->second.is_string()) return false;
  const _MODBUS_ISIT_NODE kind = GetModbusIsItNodeFromStr(isit->second.get_string());

  if (kind == MODBUS_ISIT_STATUS) {
    RestoreStatus(path, info.value, info.attributes);
    return false;
  }
  // Unknown kinds and action nodes are left alone.
  for (const ObjectRestore& entry : kObjectRestores) {
    if (entry.kind != kind) continue;
    Log(LogLevel::Info, LinkCode(), [&] { return std::string(entry.line); });
    entry.rebuild(path, VariantBase(info.attributes));
    // Also when the reader failed (it logs that itself).
    if (batch && kind == MODBUS_ISIT_POINT) {
      batch->Add(path, *entry.children);
    } else {
      RequestActionChildren(path, *entry.children);
    }
    return false;
  }
  return false;
}

// Restarts the connection when a restored "Connection Status" left it a next state
// other than DISCONNECTED.
void RestartIfKeptRunning(const std::string& key, std::string& message) {
  const NodePath path(key);
  std::string err;
  auto connection = FindConnectionFromPath(path, err);
  if (!connection || connection->GetConnStatusNextFromConnection() == MODBUS_CONN_DISCONNECTED) return;
  RestartConnectionProc(path, message);
}

// A node right below the root rebuilds everything below it in its own report's handler,
// and a connection then starts: the subtrees of different connections share nothing, so
// they are rebuilt side by side on the SDK's threads (the handler announces that it runs
// long, and the reports behind it go on elsewhere), and each line polls as soon as its own
// devices are back. The tree below is all there already: the SDK recreates every node
// before it reports the first, and reports only the nodes right below the root. Nodes are
// rebuilt parents first, as they stand in the tree; below a node the rebuild removed (a
// half-made one) nothing is rebuilt. A walk that ends before the link is connected starts
// nothing: the connected report restarts the connection as usual.
void RestoreTopNode(const NodePath& path, const NodeInfo& info, RestoreOrder& order) {
  order.Walking(path.to_string());
  zelko::oru_sdk::about_to_block();
  order.BeginWalk();
  {
    ChildBatch batch(path);
    std::vector<NodePath> removed;
    if (RestoreNode(path, info, &batch)) removed.push_back(path);
    if (removed.empty()) g_link_ptr->read_subtree(path, [&](const NodeInfo& node, std::size_t depth) {
      if (depth == 0) return;
      for (const NodePath& gone : removed) {
        if (node.path.is_descendant_of(gone)) return;
      }
      if (RestoreNode(node.path, node, &batch)) removed.push_back(node.path);
    });
  }
  std::string message;
  if (order.WalkDone(path.to_string())) RestartIfKeptRunning(path.to_string(), message);
}

}  // namespace

void MakeConnectionNode(const NodePath& path) { RequestActionChildren(path, kConnectionChildren); }
void MakeDeviceNode(const NodePath& path) { RequestActionChildren(path, kDeviceChildren); }
void MakeFolderNode(const NodePath& path) { RequestActionChildren(path, kFolderChildren); }
void MakePointNode(const NodePath& path) { RequestActionChildren(path, kPointChildren); }

ResponderLink::ResponderLink(Link& link)
    : link_(&link), responder_(link.responder()), disconnected_(true), restore_order_(std::make_unique<RestoreOrder>()) {
  // The registry (g_mapConnection) exists from start-up on, empty, and is never freed.
  g_link_ptr = link_;
  // The action nodes answer through these handlers from the first node on.
  InstallActionHandlers();
  // Only the restore's reports: nodes created while the link runs are not rebuilt.
  link.register_node_restored_handler(
      "^/[^/]+$", [this](const NodeInfo& info, NodeCreationContext context, const std::error_code& ec) {
        nodes_child_created(info, context, ec);
      });
}

ResponderLink::~ResponderLink() = default;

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
  // A connection still being rebuilt is started by its walk once it is whole.
  const std::unordered_set<std::string> walking = restore_order_->Connected();
  std::vector<std::string> paths;
  for (const auto& entry : GetConnectionMapFromGlobalMap()) paths.push_back(entry.first);
  for (const std::string& key : paths) {
    if (walking.count(key) == 0) RestartIfKeptRunning(key, message);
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
  // The report carries the node as the SDK recreated it, so it is rebuilt from that at
  // once: no read of its information.
  RestoreTopNode(path, info, *restore_order_);
}
