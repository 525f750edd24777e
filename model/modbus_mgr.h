#pragma once
// Connection registry: connection path text -> Connection, and the path rules that
// turn any path below a connection into its connection and device.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <oru_sdk/link.h>
#include <oru_sdk/node_path.h>

#include "model/modbus_connection.h"
#include "model/modbus_device.h"

// The registry; holds its connections. It exists from start-up on and is never freed.
// Read it only through the functions below (GetConnectionMapFromGlobalMap for a walk):
// they lock its structure internally and hand out strong references, which keep their
// object alive for as long as they are held (through any number of lookups, and into
// completions on other threads). A removed object is torn down at once (threads stopped
// and joined, context closed, children removed); a holder then finds it torn down.
extern std::map<std::string, ConnectionPtr>* g_mapConnection;
// Taken by callers around inserting into the registry, and by the delete around its
// erase (never while the removed connection's threads are joined).
extern std::mutex g_mutex;
// The link; free functions reach the responder through it.
extern zelko::oru_sdk::Link* g_link_ptr;

// "/" + first segment; "Path is empty" (replacing `err`) and the empty path when none.
zelko::oru_sdk::NodePath MakeConnectionPath(const zelko::oru_sdk::NodePath& path, std::string& err);
// "/" + first + "/" + second segment; "Path is empty" and the empty path when either is missing.
zelko::oru_sdk::NodePath MakeDevicePath(const zelko::oru_sdk::NodePath& path, std::string& err);

// The connection or device the path lies in or is; null with `err` set when none.
ConnectionPtr FindConnectionFromPath(const zelko::oru_sdk::NodePath& path, std::string& err);
DevicePtr FindDeviceFromPath(const zelko::oru_sdk::NodePath& path, std::string& err);

// Registers a connection under its path text (call with g_mutex held): 0, or -1 with
// `err` set when the path is registered already or its previous connection is still
// being torn down.
int InsertConnection2GlobalMap(ConnectionPtr connection, std::string& err);
// Erases the registered connection (under g_mutex, which it takes itself: call it
// without) and tears it down outside every registry lock, so inserts and lookups of
// other connections go on while its threads are joined. Until the teardown is over the
// path stays taken for inserts. 0, or -1 with `err` set when the path is not registered
// (with `expected`: not registered to that connection, which leaves another one alone).
int DeleteConnection2GlobalMap(const zelko::oru_sdk::NodePath& path, std::string& err,
                               const Connection* expected = nullptr);

// A copy of the registry, holding its connections.
std::map<std::string, ConnectionPtr> GetConnectionMapFromGlobalMap();

void LockGlobalMutex4Connection();
void UnLockGlobalMutex4Connection();
