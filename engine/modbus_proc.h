#pragma once
// Operations behind the actions (add, start, stop, restart and delete of connections,
// devices, folders and points; value writes; the serial-port scan) and the bodies of
// the connect, device and poll threads.
//
// Each operation returns an int (0 or more for success, negative for failure) and
// reports through the text `err` that the caller passes in. The add operations take a
// mode (AddMode), the delete operations one of their own (DeleteMode).

#include <list>
#include <string>
#include <thread>

#include <oru_sdk/node_path.h>
#include <oru_sdk/variant.h>

#include "model/modbus_connection.h"
#include "model/modbus_device.h"
#include "model/modbus_point.h"
#include "model/modbus_type.h"

#include "engine/modbus_proc_write.h"

// The mode of the add operations (and of the object readers that call them).
enum AddMode : unsigned char {
  kAddByAction = 0,      // the actions and the data pipeline: creates the node, starts the object
  kAddByRestore = 1,     // the restore: creates no node (it exists), writes its "$" attributes again
  kAddByImport = 2,      // import and clone: creates the node, starts nothing
  kAddRegisterOnly = 9,  // any other value: only registers the object
};
// Whether an add in `mode` creates the object's node (kAddByAction and kAddByImport).
inline bool AddModeCreatesNode(unsigned char mode) { return mode == kAddByAction || mode == kAddByImport; }
// The health-status flag of a connection add, and the auto-polling flag of a device add
// (both set for what a data pipeline makes; the actions set neither, the restore takes
// both from the stored attributes).
enum HealthStatusFlag : bool { kNoHealthStatus = false, kWithHealthStatus = true };
enum AutoPollingFlag : bool { kNoAutoPolling = false, kWithAutoPolling = true };

// The mode of DeleteDeviceProc, DeleteFolderProc and DeletePointProc.
enum DeleteMode : unsigned char {
  // The object with its node; the operation takes the locks it needs.
  kDeleteWithNode = 0,
  // Within the delete of the device or connection it belongs to: its node goes with
  // theirs, and the caller of a point's or folder's delete holds the device mutex.
  kDeleteWithParent = 1,
};
// What the path of StartDeviceProc names (its isDevNode): every device of a connection
// is started, or one device.
enum StartDevicePath : unsigned char { kPathIsConnection = 0, kPathIsDevice = 1 };
// The restart of StopDeviceProc: without, the device keeps its state as next state for a
// later start; with (the stop-polling action), its next state is READY and a new device
// thread leaves it READY.
enum StopDeviceRestart : unsigned char { kStopOnly = 0, kStopAndRestart = 1 };
// The kind of object an import takes (ImportProc's importKind); any other value takes
// whatever kind the text holds.
enum ImportKind : unsigned char {
  kImportAnyKind = 0,
  kImportConnection = 1,
  kImportDevice = 2,
  kImportFolder = 3,
  kImportPoint = 4,
};

// The objects that one import, or one data pipeline, has made so far, for the adds it
// makes below them. A connection, device or folder add given the scope puts into it, on
// success, the object it made and those it went below (a connection add clears the
// device and folder, a device add the folder); a point add leaves it as it is. Once
// `bound`, an add goes only below the objects the scope holds: a device add into
// `connection`, a folder or point add into `device`, below `folder` or, without one,
// directly below the device. Another object at the parent's path (the scope's own was
// deleted meanwhile and another took its name), or none, fails the add, which then makes
// nothing. Not bound, an add goes below what the parent's path holds, as an action's
// does. The scope holds its objects, so none of their addresses is reused meanwhile.
struct AddScope {
  bool bound = false;
  ConnectionPtr connection;
  DevicePtr device;
  FolderPtr folder;
};

// ---- Connections and devices (modbus_proc_conn.cpp) ----
int AddIPConnectionProc(const zelko::oru_sdk::NodePath& parent, const std::string& name, _MODBUS_LINK_IP ip,
                        _MODBUS_LINK_CONN_CONFIG cfg, std::string& err, unsigned char mode, bool deviceStatus,
                        AddScope* scope = nullptr);
int AddSerialConnectionProc(const zelko::oru_sdk::NodePath& parent, const std::string& name,
                            _MODBUS_LINK_SERIAL serial, _MODBUS_LINK_CONN_CONFIG cfg, std::string& err,
                            unsigned char mode, bool deviceStatus, AddScope* scope = nullptr);
// The roll-back of a connection that an add made (`added`, from its scope), with its
// devices and its node: only while it is still the connection registered at `path`.
// Another connection there, or none, is left alone: -1 with `err` set.
int DeleteAddedConnectionProc(const zelko::oru_sdk::NodePath& path, const ConnectionPtr& added, std::string& err);
int StartConnectionProc(const zelko::oru_sdk::NodePath& path, std::string& err);
int StopConnectionProc(const zelko::oru_sdk::NodePath& path, std::string& err);
int RestartConnectionProc(const zelko::oru_sdk::NodePath& path, std::string& err);
int DeleteConnectionProc(const zelko::oru_sdk::NodePath& path, std::string& err);
int AddDeviceProc(const zelko::oru_sdk::NodePath& parent, const std::string& name, _MODBUS_LINK_DEV_CONFIG cfg,
                  std::string& err, unsigned char mode, bool autoPolling, AddScope* scope = nullptr);
int StartDeviceProc(const zelko::oru_sdk::NodePath& path, unsigned char isDevNode, std::string& err);
int StopDeviceProc(const zelko::oru_sdk::NodePath& path, unsigned char restart, std::string& err);
int DeleteDeviceProc(const zelko::oru_sdk::NodePath& path, std::string& err, unsigned char mode);
// The start of an imported or cloned device, once: nothing when a start of its connection
// since the import has started it already. Only `imported` is started: another device
// at the path (the imported one was deleted meanwhile) fails the start (-1).
int StartImportedDeviceProc(const zelko::oru_sdk::NodePath& path, const Device* imported, std::string& err);
// The configuration attribute of a "Device Status" node that keeps the next state of a
// device a stop made UNREACHABLE ("POLLING" or "READY"); a store without it loads as
// before (the device comes back READY).
extern const char kDeviceNextStatusKey[];

// ---- Thread bodies and the decode of a polled block (modbus_proc_thread.cpp) ----
void OnTime4ConnectProc(Connection* connection);
void OnTime4DeviceProc(Device* device, std::thread* replaced);
void OnTime4PollingProc(Device* device, std::thread* replaced);
int SetValue2PointsProc(std::list<PointPtr>& points, std::list<PointPtr>::iterator& first,
                        std::list<PointPtr>::iterator& last, unsigned startAddress, const void* block);

// ---- Folders, points, value writes and the serial-port scan (modbus_proc_point.cpp) ----
int AddFolderProc(const zelko::oru_sdk::NodePath& parent, const std::string& name, std::string& err,
                  unsigned char mode, AddScope* scope = nullptr);
// `stored` (kAddByRestore): the attributes the restored node holds; only a difference is written.
int AddPointProc(const zelko::oru_sdk::NodePath& parent, const std::string& name, _MODBUS_LINK_POINT_CONFIG cfg,
                 _MODBUS_POINT_TYPE type, _MODUBS_POINT_DATA_TYPE dataType, std::string& err, unsigned char mode,
                 const zelko::oru_sdk::VariantBase* stored = nullptr, AddScope* scope = nullptr);
int EditPointProc(const zelko::oru_sdk::NodePath& path, const std::string& name, _MODBUS_LINK_POINT_CONFIG cfg,
                  _MODBUS_POINT_TYPE type, _MODUBS_POINT_DATA_TYPE dataType, std::string& err);
int DeletePointProc(const zelko::oru_sdk::NodePath& path, std::string& err, unsigned char mode);
int DeleteFolderProc(const zelko::oru_sdk::NodePath& path, std::string& err, unsigned char mode);
int SetValueProc(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::VariantBase* value, std::string& err);
// WriteCoilProc and WriteHoldingProc: engine/modbus_proc_write.h.
int ScanForSerialportsProc(const zelko::oru_sdk::NodePath& rootPath, std::string& message);
namespace modbus_proc_internal {
// The rescan of an arbitrary folder (ScanForSerialportsProc scans "/dev").
int ScanForSerialportsIn(const std::string& dir, const zelko::oru_sdk::NodePath& rootPath, std::string& message);
// DeleteFolderProc with kDeleteWithNode (the folder, everything below it and its node); with
// `expected` only while that folder is the one at the path: another one there (the one
// expected was deleted meanwhile and another took its name), or none, is left alone
// with everything below it (-1).
int DeleteFolder(const zelko::oru_sdk::NodePath& path, std::string& err, const Folder* expected);
}  // namespace modbus_proc_internal

// ---- Export, import and clone of subtrees as JSON text (modbus_proc_export.cpp) ----
int ExportProc(const zelko::oru_sdk::NodePath& path, std::string& text, _MODBUS_ISIT_NODE kind, std::string& err);
int ImportProc(const zelko::oru_sdk::NodePath& parent, const std::string& name, const std::string& text,
               unsigned char importKind, std::string& err);
int CloneProc(const zelko::oru_sdk::NodePath& path, _MODBUS_ISIT_NODE kind, const std::string& newName,
              std::string& err);
int EditFolderProc(const zelko::oru_sdk::NodePath& path, const std::string& newName, std::string& err);
