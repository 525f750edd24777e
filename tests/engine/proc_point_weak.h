#pragma once
// Stand-ins for the folder and point operations while their real ones are not in the
// engine yet: the deletions as in their mode 1 (the caller holds the device mutex, no
// node is removed), the rest failing. Weak: the engine's own definitions take over as
// soon as they are linked, and the whole file drops out once their source is in the tree
// (delete it then).

#include <string>

#if !__has_include("engine/modbus_proc_point.cpp")

#include <oru_sdk/node_path.h>

#include "engine/modbus_proc.h"
#include "model/modbus_device.h"
#include "model/modbus_mgr.h"

__attribute__((weak)) int DeletePointProc(const zelko::oru_sdk::NodePath& path, std::string& err,
                                          unsigned char /*mode*/) {
  Device* device = FindDeviceFromPath(path, err);
  if (!device) return -1;
  Point* point = device->FindPoint2ChildrenMap(path, err);
  if (!point) return -1;
  device->ErasePoint2ChildrenMap(path, err);
  const _MODBUS_POINT_TYPE type = point->GetPointTypeFromPoint();
  if (type == MODBUS_POINT_TYPE_UNKNOWN) {
    delete point;
    return 0;
  }
  return device->DeletePoint2List(device->GetListFromDev(GetStrFromModbusPointType(type)), point, err);
}

__attribute__((weak)) int DeleteFolderProc(const zelko::oru_sdk::NodePath& path, std::string& err,
                                           unsigned char /*mode*/) {
  Device* device = FindDeviceFromPath(path, err);
  if (!device) return -1;
  return device->DeleteFolder2ChildrenMap(path, err);
}

__attribute__((weak)) int AddFolderProc(const zelko::oru_sdk::NodePath&, const std::string&, std::string&,
                                        unsigned char) {
  return -1;
}
__attribute__((weak)) int AddPointProc(const zelko::oru_sdk::NodePath&, const std::string&, _MODBUS_LINK_POINT_CONFIG,
                                       _MODBUS_POINT_TYPE, _MODUBS_POINT_DATA_TYPE, std::string&, unsigned char) {
  return -1;
}
__attribute__((weak)) int EditPointProc(const zelko::oru_sdk::NodePath&, const std::string&, _MODBUS_LINK_POINT_CONFIG,
                                        _MODBUS_POINT_TYPE, _MODUBS_POINT_DATA_TYPE, std::string&) {
  return -1;
}
__attribute__((weak)) int SetValueProc(const zelko::oru_sdk::NodePath&, const zelko::oru_sdk::VariantBase*,
                                       std::string&) {
  return -1;
}
__attribute__((weak)) int WriteCoilProc(Device*, uint32_t, uint32_t, unsigned char*, std::string&) { return -1; }
__attribute__((weak)) int WriteHoldingProc(Device*, uint32_t, uint32_t, unsigned short*, std::string&) { return -1; }
__attribute__((weak)) int ScanForSerialportsProc(const zelko::oru_sdk::NodePath&, std::string&) { return -1; }

#endif  // engine/modbus_proc_point.cpp
