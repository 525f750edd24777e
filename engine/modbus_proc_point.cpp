// Folder and point operations, the set-value operation and the serial-port rescan.
//
// Point and folder changes take the device mutex alone; node creation and removal run
// with it released. A value goes to the slave through the point's write converter and
// the write of engine/modbus_proc_write.h.

#include <algorithm>
#include <iostream>
#include <list>
#include <string>
#include <system_error>

#include <oru_sdk/logger.h>
#include <oru_sdk/responder.h>

#include <modbus/modbus.h>

#include "engine/modbus_proc.h"
#include "engine/modbus_proc_common.h"
#include "engine/object_name.h"
#include "engine/parameter_bounds.h"
#include "engine/value_codec.h"
#include "model/lock_hold.h"
#include "model/modbus_const.h"
#include "model/modbus_error_code.h"
#include "model/modbus_folder.h"
#include "model/modbus_mgr.h"
#include "model/modbus_util.h"
#include "node/modbus_node.h"

using zelko::oru_sdk::NodePath;
using zelko::oru_sdk::VariantBase;

namespace {

using modbus_proc_internal::DeleteResult;
using modbus_proc_internal::NewGuidText;
using modbus_proc_internal::ProcLog;
using modbus_proc_internal::RemoveNode;

// Points of the four register kinds live in a list; any other kind in the index only.
bool HasRegisterList(_MODBUS_POINT_TYPE type) {
  return type == MODBUS_POINT_TYPE_COIL || type == MODBUS_POINT_TYPE_DISCRETE ||
         type == MODBUS_POINT_TYPE_HOLDING || type == MODBUS_POINT_TYPE_INPUT;
}

bool IsTextType(_MODUBS_POINT_DATA_TYPE dataType) {
  return dataType == MODBUS_DATA_TYPE_CHARSTRING || dataType == MODBUS_DATA_TYPE_VARCHARSTRING;
}

// A text point of more registers than one read request carries. Only a stored point can
// be one (the add, edit and import refuse it); it is kept in the index alone, so it is
// never polled, and has no write converter: reading or writing it would size buffers
// from an unchecked number.
bool ExceedsOneRequest(_MODBUS_POINT_TYPE type, _MODUBS_POINT_DATA_TYPE dataType,
                       const _MODBUS_LINK_POINT_CONFIG& cfg) {
  return (type == MODBUS_POINT_TYPE_HOLDING || type == MODBUS_POINT_TYPE_INPUT) && IsTextType(dataType) &&
         cfg.numberOfRegisters > MODBUS_MAX_READ_REGISTERS;
}

// Whether the point lives in its register kind's list (and so is polled).
bool IsListed(const Point* point) {
  const _MODBUS_POINT_TYPE type = point->GetPointTypeFromPoint();
  return HasRegisterList(type) &&
         !ExceedsOneRequest(type, point->GetPointDataTypeFromPoint(), point->GetPointCfgFromPoint());
}

// What a new or edited point must be for its line to read it. A text point spans at
// most what one read carries (the line's own read limit when lower), and a writable one
// what one write carries; a "BOOLEAN" register point names one of its register's 16
// bits, or the whole register. 0, or -1 with `err` set.
int CheckPointOnLine(const NodePath& path, _MODBUS_POINT_TYPE type, _MODUBS_POINT_DATA_TYPE dataType,
                     const _MODBUS_LINK_POINT_CONFIG& cfg, std::string& err) {
  if (type != MODBUS_POINT_TYPE_HOLDING && type != MODBUS_POINT_TYPE_INPUT) return 0;
  using parameter_bounds::kRegisterBit;
  const int bit = static_cast<int8_t>(cfg.bit);
  if (dataType == MODBUS_DATA_TYPE_BOOLEAN && !parameter_bounds::Holds(kRegisterBit, bit)) {
    err = MODBUS_ERRMSG_PARAMETER_INVALID + "[bit] " + std::to_string(bit) + " names no bit of a register (" +
          std::to_string(kRegisterBit.min) + " to " + std::to_string(kRegisterBit.max) + ")";
    return -1;
  }
  if (!IsTextType(dataType)) return 0;
  uint32_t limit = MODBUS_MAX_READ_REGISTERS;
  std::string lookupErr;
  if (auto connection = FindConnectionFromPath(path, lookupErr)) {
    const uint32_t lineLimit = connection->GetConnCfgFromConnection().maxReadRegisterCount;
    if (lineLimit != 0) limit = std::min(limit, lineLimit);
  }
  if (cfg.isWritable) limit = std::min<uint32_t>(limit, MODBUS_MAX_WRITE_REGISTERS);
  if (cfg.numberOfRegisters <= limit) return 0;
  err = MODBUS_ERRMSG_PARAMETER_INVALID + "[numberOfRegisters] " + std::to_string(cfg.numberOfRegisters) +
        " is more than one request carries (" + std::to_string(limit) + ")";
  return -1;
}

// Who receives a new folder or point below `parent`: the device itself or a folder.
modbus_object_name::ParentKind ParentKindOf(const NodePath& devicePath, const NodePath& parent) {
  return parent.to_string() == devicePath.to_string() ? modbus_object_name::ParentKind::kDevice
                                                      : modbus_object_name::ParentKind::kFolder;
}

// Whether a new folder or point below `parent` of `device` goes below the objects of
// `scope` (see AddScope); call with the device mutex held, under which folders come and go.
bool IsWithinScope(const AddScope* scope, const DevicePtr& device, const NodePath& parent) {
  if (!scope || !scope->bound) return true;
  if (device != scope->device) return false;
  if (parent.to_string() == device->GetNodePathFromDevice()->to_string()) return scope->folder == nullptr;
  std::string lookupErr;
  return scope->folder != nullptr && device->FindFolder2ChildrenMap(parent, lookupErr) == scope->folder;
}

// The text of an add whose scope's parent is gone.
std::string OutOfScopeText(const std::string& insertText, const NodePath& path) {
  return insertText + path.to_string() + " " + MODBUS_ERRMSG_MGR_NOT_EXISTS;
}

std::list<PointPtr>& ListOf(Device* device, _MODBUS_POINT_TYPE type) {
  return device->GetListFromDev(GetStrFromModbusPointType(type));
}

PointPtr NewPoint(const NodePath& path, const _MODBUS_LINK_POINT_CONFIG& cfg, _MODBUS_POINT_TYPE type,
                  _MODUBS_POINT_DATA_TYPE dataType) {
  auto point = std::make_shared<Point>();
  point->SetNodePath2Point(path);
  point->SetPointType2Point(type);
  point->SetPointDataType2Point(dataType);
  point->SetPointCfg2Point(cfg);
  point->SetConverter2Point(GetConverter(point.get()));
  point->SetRConverter2Point(ExceedsOneRequest(type, dataType, cfg) ? nullptr : GetRconverter(point.get()));
  return point;
}

// Inserts a new point into its list and the index (device mutex held). On failure the
// point is out of both again; the insertion's result is returned.
int InsertPointLocked(Device* device, const PointPtr& point, std::string& err) {
  const _MODBUS_POINT_TYPE type = point->GetPointTypeFromPoint();
  const NodePath path = *point->GetNodePathFromPoint();
  if (IsListed(point.get())) {
    std::list<PointPtr>& list = ListOf(device, type);
    int rc = device->InsertPoint2List(list, point, err);
    if (rc < 0) return rc;
    rc = device->InsertPoint2ChildrenMap(path, point, err);
    if (rc < 0) {
      std::string ignored;
      device->DeletePoint2List(list, point, ignored);
    }
    return rc;
  }
  return device->InsertPoint2ChildrenMap(path, point, err);
}

// Erases the point from the index and unlinks it from its list, marking it torn down
// (device mutex held). With `expected` set, a different point found at the path is left
// alone.
int RemovePointLocked(Device* device, const NodePath& path, const Point* expected, std::string& err) {
  auto point = device->FindPoint2ChildrenMap(path, err);
  if (!point) return -1;
  if (expected && point.get() != expected) return 0;
  int rc = device->ErasePoint2ChildrenMap(path, err);
  if (rc < 0) return rc;
  const _MODBUS_POINT_TYPE type = point->GetPointTypeFromPoint();
  if (IsListed(point.get())) rc = device->DeletePoint2List(ListOf(device, type), point, err);
  return rc;
}

bool BeginsWith(const std::string& text, const std::string& prefix) {
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int AddFolderProc(const NodePath& parent, const std::string& name, std::string& err, unsigned char mode,
                  AddScope* scope) {
  ProcLog(4, "AddFolderProc");
  auto device = FindDeviceFromPath(parent, err);
  if (!device) return -1;
  if (AddModeCreatesNode(mode) &&
      modbus_object_name::CheckNewObjectName(ParentKindOf(*device->GetNodePathFromDevice(), parent), parent, name,
                                             "Failed to insert folder ", err) < 0) {
    return -1;
  }
  const NodePath path = parent / name;
  auto folder = std::make_shared<Folder>();
  folder->SetSysChannelType2Folder(name);

  bool within = false;
  int inserted = -1;
  {
    DeviceMutexHold hold(device);
    within = IsWithinScope(scope, device, parent);
    if (within) inserted = device->InsertFolder2ChildrenMap(path, folder, err);
  }
  if (!within) err = OutOfScopeText("Failed to insert folder ", path);
  if (inserted < 0) return -1;

  if (mode == kAddByRestore) {
    SetMetaData2FolderNode(folder, path);
  } else if (AddModeCreatesNode(mode)) {
    const int rc = CreateFolderNode(folder, parent, name);
    modbus_proc_internal::RunAddNodeCreatedHook(path);
    if (rc < 0) {
      if (err.empty()) err = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE + path.to_string();
      // Only while this add's folder holds the path is the node there its own; the
      // device mutex keeps any other add from taking the path until both are gone.
      std::string ignored;
      DeviceMutexHold hold(device);
      if (device->FindFolder2ChildrenMap(path, ignored) == folder) {
        modbus_proc_internal::RemovePartNode(path, "Fatal error : failed to delete folder node");
        device->DeleteFolder2ChildrenMap(path, ignored);
      }
      return rc;
    }
  }
  if (scope) *scope = AddScope{true, scope->connection, device, folder};
  return 0;
}

int AddPointProc(const NodePath& parent, const std::string& name, _MODBUS_LINK_POINT_CONFIG cfg,
                 _MODBUS_POINT_TYPE type, _MODUBS_POINT_DATA_TYPE dataType, std::string& err, unsigned char mode,
                 const VariantBase* stored, AddScope* scope) {
  const NodePath path = parent / name;
  ProcLog(4, "AddPointProc " + path.to_string() + ", isWhat=" + std::to_string(mode));
  auto device = FindDeviceFromPath(parent, err);
  if (!device) return -1;
  if (AddModeCreatesNode(mode)) {
    if (modbus_object_name::CheckNewObjectName(ParentKindOf(*device->GetNodePathFromDevice(), parent), parent, name,
                                               "Failed to insert point : ", err) < 0 ||
        CheckPointOnLine(path, type, dataType, cfg, err) < 0) {
      return -1;
    }
  } else if (ExceedsOneRequest(type, dataType, cfg)) {
    ProcLog(2, "Point ", path, " spans ", cfg.numberOfRegisters,
            " registers, more than one request carries: kept, but never read or written");
  }
  if (cfg.sysUnitName.empty()) cfg.sysUnitName = NewGuidText();
  const PointPtr point = NewPoint(path, cfg, type, dataType);
  bool within = false;
  int inserted = -1;
  {
    DeviceMutexHold hold(device);
    within = IsWithinScope(scope, device, parent);
    if (within) inserted = InsertPointLocked(device.get(), point, err);
  }
  if (!within) err = OutOfScopeText("Failed to insert point : ", path);
  if (inserted < 0) return inserted;

  if (mode == kAddByRestore) {
    SetMetaData2PointNode(point, path, stored);
  } else if (AddModeCreatesNode(mode)) {
    const int rc = CreatePointNode(point, parent, name, GetValueTypeFromPointDataType(dataType, type, cfg));
    modbus_proc_internal::RunAddNodeCreatedHook(path);
    if (rc < 0) {
      if (err.empty()) err = MODBUS_ERRMSG_NODE_FAILED_TO_CREATE + path.to_string();
      // As for a folder: the node goes only with this add's own point.
      std::string ignored;
      DeviceMutexHold hold(device);
      if (device->FindPoint2ChildrenMap(path, ignored) == point) {
        modbus_proc_internal::RemovePartNode(path, "Fatal error : failed to delete point node");
        RemovePointLocked(device.get(), path, point.get(), ignored);
      }
      return rc;
    }
  }
  return 0;
}

int EditPointProc(const NodePath& path, const std::string& name, _MODBUS_LINK_POINT_CONFIG cfg,
                  _MODBUS_POINT_TYPE type, _MODUBS_POINT_DATA_TYPE dataType, std::string& err) {
  ProcLog(4, "EditPointProc");
  if (CheckPointOnLine(path, type, dataType, cfg, err) < 0) return -1;
  auto device = FindDeviceFromPath(path, err);
  if (!device) return -1;
  PointPtr old;
  std::string oldUnitName;
  {
    DeviceMutexHold hold(device);
    old = device->FindPoint2ChildrenMap(path, err);
    if (old) oldUnitName = old->GetPointCfgFromPoint().sysUnitName;
  }
  if (!old) return -1;

  if (name != path.get_name()) {
    // A new name: a new point with its own node, then the old one goes.
    int rc = AddPointProc(path.get_parent_path(), name, cfg, type, dataType, err, kAddByAction);
    if (rc == 0) {
      rc = DeletePointProc(path, err, kDeleteWithNode);
      if (rc != 0) std::cout << err << std::endl;
    }
    return rc;
  }

  // The same name: the point is replaced in place and keeps its node and unit name.
  cfg.sysUnitName = oldUnitName.empty() ? NewGuidText() : oldUnitName;
  DeviceMutexHold hold(device);
  int rc = RemovePointLocked(device.get(), path, nullptr, err);
  if (rc < 0) return rc;
  const PointPtr point = NewPoint(path, cfg, type, dataType);
  SetMetaData2PointNode(point, path);
  SetValueType2PointNode(path, GetValueTypeFromPointDataType(dataType, type, cfg));
  rc = InsertPointLocked(device.get(), point, err);
  if (rc == 0) {
    // Still under the mutex: a deletion racing this edit can't free the point first.
    SetEditPointParam2EditNode(point, path);
    MakeToggle2SetValueNode(point, path);
  }
  return rc < 0 ? rc : 0;
}

int DeletePointProc(const NodePath& path, std::string& err, unsigned char mode) {
  ProcLog(4, "DeletePointProc");
  auto device = FindDeviceFromPath(path, err);
  if (device) {
    if (mode == kDeleteWithNode) {
      DeviceMutexHold hold(device);
      const bool found = device->FindPoint2ChildrenMap(path, err) != nullptr;
      if (found) {
        // The node's removal is only asked for, with the mutex given back meanwhile.
        hold.unlock();
        RemoveNode(path, "Fatal error : failed to delete point node");
        hold.lock();
        RemovePointLocked(device.get(), path, nullptr, err);
      }
    } else {
      RemovePointLocked(device.get(), path, nullptr, err);  // the caller holds the device mutex
    }
  }
  return DeleteResult(err);
}

int DeleteFolderProc(const NodePath& path, std::string& err, unsigned char mode) {
  ProcLog(4, "DeleteFolderProc");
  if (mode == kDeleteWithNode) return modbus_proc_internal::DeleteFolder(path, err, nullptr);
  auto device = FindDeviceFromPath(path, err);
  if (device) device->DeleteFolder2ChildrenMap(path, err);  // the caller holds the device mutex
  return DeleteResult(err);
}

int modbus_proc_internal::DeleteFolder(const NodePath& path, std::string& err, const Folder* expected) {
  auto device = FindDeviceFromPath(path, err);
  if (device) {
    if (path.to_string() == device->GetNodePathFromDevice()->to_string()) {
      // The device's own path is never a folder: deleting "below" it would take every
      // point of the device and then its node.
      err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
    } else {
      DeviceMutexHold hold(device);
      std::string lookupErr;
      if (expected && device->FindFolder2ChildrenMap(path, lookupErr).get() != expected) {
        hold.unlock();
        err = MODBUS_ERRMSG_MGR_NOT_EXISTS;
        return DeleteResult(err);
      }
      // Everything at any depth below: the path text followed by "/", taken literally.
      // A folder node whose folder object is missing is cleaned up the same way (its
      // points and its node go; the missing folder makes the result a failure).
      const std::string prefix = path.to_string() + "/";
      for (const auto& entry : device->GetPointChildrenMapFromDevice()) {
        if (BeginsWith(entry.first, prefix)) DeletePointProc(NodePath(entry.first), err, kDeleteWithParent);
      }
      for (const auto& entry : device->GetFolderChildrenMapFromDevice()) {
        if (BeginsWith(entry.first, prefix)) DeleteFolderProc(NodePath(entry.first), err, kDeleteWithParent);
      }
      device->DeleteFolder2ChildrenMap(path, err);
      hold.unlock();  // node removal runs with the device mutex released
      RemoveNode(path, "Fatal error : failed to delete folder node");
    }
  }
  return DeleteResult(err);
}

int SetValueProc(const NodePath& path, const VariantBase* value, std::string& err) {
  ProcLog(4, "SetValueProc");
  // Converter, register kind, data type and configuration come from one look at the
  // point, and the write uses that view alone: an edit racing
  // this write replaces the point, and its new settings never mix with the old ones.
  PointWriteView view;
  if (!FindPointWriteView(path, view, err)) return -1;
  if (!view.write) {
    err = MODBUS_ERRMSG_NOT_SUPPORT + "(the point " + path.to_string() + " can't be written)";
    return -1;
  }
  return WritePointValue(view, value, err);
}

int ScanForSerialportsProc(const NodePath& rootPath, std::string& message) {
  return modbus_proc_internal::ScanForSerialportsIn("/dev", rootPath, message);
}

int modbus_proc_internal::ScanForSerialportsIn(const std::string& dir, const NodePath& rootPath,
                                               std::string& message) {
  ProcLog(4, "ScanForSerialportsProc");
  std::string ports;
  const int n = modbus_util_internal::ScanSerialPorts(dir, ports, message);
  if (n > 0) {
    UpdateSerialPort2AddSerialNode(rootPath, ports);
  } else if (n == 0) {
    ProcLog(2, "No need to update add serial node param");
  } else {
    ProcLog(2, MODBUS_ERRMSG_PROC_FAILED_TO_SCAN_SERIAL_PORT);
  }
  return n;
}
