#pragma once
// Connection registry: connection path text -> Connection, and the path rules that
// turn any path below a connection into its connection and device.

#include <map>
#include <mutex>
#include <string>

#include <oru_sdk/link.h>
#include <oru_sdk/node_path.h>

#include "model/modbus_connection.h"
#include "model/modbus_device.h"

// The registry; owns its connections. It exists from start-up on and is never freed.
// Read it only through the functions below (GetConnectionMapFromGlobalMap for a walk):
// they lock its structure internally and keep what they give out alive (see
// model/model_lifetime.h).
extern std::map<std::string, Connection*>* g_mapConnection;
// Taken by callers around inserting into and deleting from the registry.
extern std::mutex g_mutex;
// The link; free functions reach the responder through it.
extern zelko::oru_sdk::Link* g_link_ptr;

// "/" + first segment; "Path is empty" (replacing `err`) and the empty path when none.
zelko::oru_sdk::NodePath MakeConnectionPath(const zelko::oru_sdk::NodePath& path, std::string& err);
// "/" + first + "/" + second segment; "Path is empty" and the empty path when either is missing.
zelko::oru_sdk::NodePath MakeDevicePath(const zelko::oru_sdk::NodePath& path, std::string& err);

// The connection or device the path lies in or is; null with `err` set when none.
Connection* FindConnectionFromPath(const zelko::oru_sdk::NodePath& path, std::string& err);
Device* FindDeviceFromPath(const zelko::oru_sdk::NodePath& path, std::string& err);

// Registers a connection under its path text (call with g_mutex held): 0, or -1 with
// `err` set when the path is registered already (the caller still owns the connection).
int InsertConnection2GlobalMap(Connection* connection, std::string& err);
// Destroys the registered connection (its devices must be gone) and erases it (call with
// g_mutex held): 0, or -1 with `err` set when the path is not registered.
int DeleteConnection2GlobalMap(const zelko::oru_sdk::NodePath& path, std::string& err);

// A copy of the registry; its connections are pinned like lookup results.
std::map<std::string, Connection*> GetConnectionMapFromGlobalMap();

void LockGlobalMutex4Connection();
void UnLockGlobalMutex4Connection();
