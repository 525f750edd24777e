#pragma once
// The link's implementation object: it keeps the link and its responder, handles the
// link's initialized, connected and disconnected events, and rebuilds the device model
// from the stored node tree that the SDK recreates at start-up.

#include <atomic>
#include <memory>
#include <string>
#include <system_error>

#include <oru_sdk/oru_sdk.h>

// The name, version and link type the link gives the SDK.
extern const char* const link_name;
extern const char* const link_version;
constexpr int link_type = 2;

class RestoreOrder;

class ResponderLink {
 public:
  // Records the link (also as g_link_ptr), fills in the action nodes' handlers
  // (InstallActionHandlers) and registers the node-created handler for every node below
  // the root.
  explicit ResponderLink(zelko::oru_sdk::Link& link);
  ~ResponderLink();
  ResponderLink(const ResponderLink&) = delete;
  ResponderLink& operator=(const ResponderLink&) = delete;

  // Initialized without error: the root node's actions and the data-pipeline node.
  void initialize(const std::string& text, const std::error_code& ec);
  // Every connected report: rescan the serial ports and restart every connection whose
  // next state is not DISCONNECTED (set only by a restored "Connection Status" node).
  void connected(const std::error_code& ec);
  // Logs only; nothing is stopped.
  void disconnected(const std::error_code& ec);
  // A recreated node (non-zero context) is rebuilt by its "$$$isit" from the reported
  // information, once its parent's report has been handled; a device, folder or point
  // node whose creation never finished (no "$$$isit") is removed with its subtree.
  void nodes_child_created(const zelko::oru_sdk::NodeInfo& info, zelko::oru_sdk::NodeCreationContext context,
                           const std::error_code& ec);

 private:
  zelko::oru_sdk::Link* link_;
  zelko::oru_sdk::IResponder* responder_;
  // True until a connected report without error, then false until a disconnected one.
  std::atomic<bool> disconnected_;
  // The walks of the restored nodes right below the root, and whether the link is connected.
  std::unique_ptr<RestoreOrder> restore_order_;
};

// Binds the link's initialized, connected and disconnected events to `impl`, in this
// order.
void BindLinkHandlers(zelko::oru_sdk::Link& link, ResponderLink& impl);

// Request the action children of a restored object node (fire-and-forget; the
// completion logs the outcome).
void MakeConnectionNode(const zelko::oru_sdk::NodePath& path);
void MakeDeviceNode(const zelko::oru_sdk::NodePath& path);
void MakeFolderNode(const zelko::oru_sdk::NodePath& path);
void MakePointNode(const zelko::oru_sdk::NodePath& path);
