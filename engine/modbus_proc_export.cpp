// Export, import and clone of subtrees as JSON text, and the folder rename by copy.

#include <exception>
#include <map>
#include <memory>
#include <string>

#include <oru_sdk/error.h>
#include <oru_sdk/json.h>
#include <oru_sdk/logger.h>

#include "engine/modbus_proc.h"
#include "engine/modbus_proc_common.h"
#include "engine/modbus_proc_conn_internal.h"
#include "engine/object_name.h"
#include "engine/object_restore.h"
#include "model/kept_config_map.h"
#include "model/lock_hold.h"
#include "model/modbus_const.h"
#include "model/modbus_folder.h"
#include "model/modbus_mgr.h"
#include "model/modbus_util.h"

namespace sdk = zelko::oru_sdk;
using sdk::NodePath;
using sdk::VariantBase;
using sdk::VariantMap;

namespace {

using ConfigSnapshot = std::shared_ptr<const KeptConfigMap::Map>;

void LogProcess(int level, const std::string& head, const std::string& detail) {
  if (sdk::will_log(level)) modbus_proc_internal::ProcLog(level, head + detail);
}

void LogExportFailure(const std::string& err) { LogProcess(2, MODBUS_ERRMSG_PROC_FAILED_TO_EXPORT, err); }

bool IsConnectionKind(_MODBUS_ISIT_NODE kind) { return kind == MODBUS_ISIT_IPCONN || kind == MODBUS_ISIT_SERIALCONN; }

// The kept maps of every folder and point below one device, taken together under the
// device mutex: folders and points are freed under that mutex, and one snapshot keeps
// the exported text consistent while the device changes.
struct DeviceTree {
  std::map<std::string, ConfigSnapshot> folders;  // by full path text
  std::map<std::string, ConfigSnapshot> points;
};

// Call with the device mutex held.
DeviceTree SnapshotDeviceTree(const Device* device) {
  DeviceTree tree;
  for (const auto& folder : device->GetFolderChildrenMapFromDevice()) {
    tree.folders.emplace(folder.first, folder.second->GetConfigMapPtrFromFolder());
  }
  for (const auto& point : device->GetPointChildrenMapFromDevice()) {
    tree.points.emplace(point.first, point.second->GetConfigMapPtrFromPoint());
  }
  return tree;
}

// Entries of `map` whose key is `parent`, "/" and one more segment, taken literally
// (any character but "/" may be in the segment), in key order.
template <typename Visit>
void ForEachDirectChild(const std::map<std::string, ConfigSnapshot>& map, const std::string& parent,
                        const Visit& visit) {
  const std::string prefix = parent + "/";
  for (auto it = map.lower_bound(prefix); it != map.end(); ++it) {
    const std::string& key = it->first;
    if (key.compare(0, prefix.size(), prefix) != 0) break;  // keys with the prefix are contiguous
    if (key.size() > prefix.size() && key.find('/', prefix.size()) == std::string::npos) visit(*it);
  }
}

// Writes the separator before one child: the children member's opening before the
// first, "," before every other.
class ChildrenWriter {
 public:
  explicit ChildrenWriter(std::string& text) : text_(text) {}
  void Next() {
    text_ += opened_ ? "," : ",\"children\":[";
    opened_ = true;
  }
  void Close() {
    if (opened_) text_ += "]";
  }

 private:
  std::string& text_;
  bool opened_ = false;
};

// Whether an object's members leave out its "$name" (the top object of an export).
enum NameMember : unsigned char { kWithName = 0, kWithoutName = 1 };

// The members of one object ("$name" first unless `noName`). A failure (no kept map)
// is logged; the object still gets its braces.
int WriteMembers(const std::string& path, const ConfigSnapshot& cfg, unsigned char noName, std::string& text,
                 std::string& err) {
  const int rc = Tavlox_SerializeConfig(NodePath(path), cfg.get(), text, noName);
  if (rc != 0) LogExportFailure(err);
  return rc;
}

// A device or folder after its "{ ": members, direct child folders (with their own
// children), direct child points, "}".
int WriteContainerBody(const std::string& path, const ConfigSnapshot& cfg, const DeviceTree& tree,
                       unsigned char noName, std::string& text, std::string& err) {
  const int rc = WriteMembers(path, cfg, noName, text, err);
  ChildrenWriter children(text);
  ForEachDirectChild(tree.folders, path, [&](const auto& folder) {
    children.Next();
    text += "{ ";
    WriteContainerBody(folder.first, folder.second, tree, kWithName, text, err);
  });
  ForEachDirectChild(tree.points, path, [&](const auto& point) {
    children.Next();
    text += "{ ";
    WriteMembers(point.first, point.second, kWithName, text, err);
    text += "}";
  });
  children.Close();
  text += "}";
  return rc;
}

// One device of a connection's export, after its "{ ".
int WriteDeviceBody(const std::string& path, Device* device, std::string& text, std::string& err) {
  ConfigSnapshot cfg;
  DeviceTree tree;
  {
    DeviceMutexHold hold(device);
    cfg = device->GetConfigMapPtrFromDevice();
    tree = SnapshotDeviceTree(device);
  }
  return WriteContainerBody(path, cfg, tree, kWithName, text, err);
}

// Writes the connection at `path` after its "{ ": members, then every device in path
// order with its subtree, then "}".
int WriteConnection(const NodePath& path, std::string& text, std::string& err, unsigned char noName) {
  auto connection = FindConnectionFromPath(path, err);
  if (connection == nullptr) {
    LogExportFailure(err);
    return -1;
  }
  const int rc = WriteMembers(path.to_string(), connection->GetConfigMapPtrFromConnection(), noName, text, err);
  // The copy holds its devices, so each stays usable while it is written even if it is
  // deleted meanwhile.
  ChildrenWriter children(text);
  for (const auto& device : connection->GetChildrenMapFromConnection()) {
    children.Next();
    text += "{ ";
    WriteDeviceBody(device.first, device.second.get(), text, err);
  }
  children.Close();
  text += "}";
  return rc;
}

// Writes one node of kind `kind` with everything below it; the node's own "$name" is
// left out when `noName` is set (the top of an export).
int RecursiveSearchNode(const NodePath& path, _MODBUS_ISIT_NODE kind, std::string& text, std::string& err,
                        unsigned char noName) {
  if (path.empty()) return -1;
  text += "{ ";
  if (IsConnectionKind(kind)) return WriteConnection(path, text, err, noName) == 0 ? 0 : -1;

  auto device = FindDeviceFromPath(path, err);
  if (device == nullptr) {
    LogExportFailure(err);
    return -1;
  }
  if (kind != MODBUS_ISIT_DEV && kind != MODBUS_ISIT_FOLDER && kind != MODBUS_ISIT_POINT) {
    text += "}";
    return 0;
  }
  ConfigSnapshot cfg;
  DeviceTree tree;
  bool found = true;
  {
    DeviceMutexHold hold(device.get());
    if (kind == MODBUS_ISIT_DEV) {
      cfg = device->GetConfigMapPtrFromDevice();
    } else if (kind == MODBUS_ISIT_FOLDER) {
      const auto folder = device->FindFolder2ChildrenMap(path, err);
      found = folder != nullptr;
      if (found) cfg = folder->GetConfigMapPtrFromFolder();
    } else {
      const auto point = device->FindPoint2ChildrenMap(path, err);
      found = point != nullptr;
      if (found) cfg = point->GetConfigMapPtrFromPoint();
    }
    if (found && kind != MODBUS_ISIT_POINT) tree = SnapshotDeviceTree(device.get());
  }
  if (!found) {
    LogExportFailure(err);
    return -1;
  }

  int rc;
  if (kind == MODBUS_ISIT_POINT) {
    rc = WriteMembers(path.to_string(), cfg, noName, text, err);
    text += "}";
  } else {
    rc = WriteContainerBody(path.to_string(), cfg, tree, noName, text, err);
  }
  return rc == 0 ? 0 : -1;
}

// ---- Import ----

[[noreturn]] void ThrowMalformed(const std::string& text) {
  throw sdk::exception(sdk::make_oru_error(sdk::errc::variant_type), text);
}

// The configuration map that the readers take, made from the members of one imported
// object; `hasArray` tells whether some member was an array.
VariantMap MakeConfigMap(const VariantMap& object, bool& hasArray) {
  VariantMap cfg;
  hasArray = false;
  for (const auto& member : object) {
    const std::string& key = member.first;
    const VariantBase& value = member.second;
    if (key == "$nodeType") {
      // A "$$$isit" member of the object itself wins (emplace keeps it).
      cfg.emplace("$$$isit", GetStrFromModbusIsItNode(GetIsItNodeFromNodeType(value.get_string())));
      continue;
    }
    if (key == "$writable") {
      cfg.emplace("$isWritable", value.is_string());  // export writes "write" or false
      continue;
    }
    switch (value.get_type()) {
      case sdk::VariantType::Bool:
      case sdk::VariantType::Int:
      case sdk::VariantType::UInt:
      case sdk::VariantType::Double:  // never non-finite: the Variant refuses such values
      case sdk::VariantType::String:
        cfg[key] = value;
        break;
      case sdk::VariantType::Array:
        hasArray = true;
        break;
      default:
        cfg[key] = VariantBase();  // map or null
        break;
    }
  }
  return cfg;
}

// Makes one imported object below `parent` (kAddByImport: its node is created) and then,
// depth first in array order, its children. Malformed objects throw sdk::exception;
// an object below the top that a reader cannot make is logged by the reader and the
// walk goes on. The top object is given `topFailure`: when it cannot be made, the
// reader's text goes there and nothing below it is tried. `scope` holds the objects of
// this import that `parent` stands for, and receives the object made: the children go
// only below that one, so none of them lands in another client's object that took the
// name after this import's was deleted, and those of an object that could not be made
// fail.
void RecursiveMakeNode(const NodePath& parent, const VariantMap& object, std::string& err, AddScope& scope,
                       std::string* topFailure = nullptr) {
  const auto name = object.find("$name");
  if (name == object.end() || !name->second.is_string()) {
    ThrowMalformed(parent.to_string() + " child's \"$name\" must be string type");
  }
  const std::string& nameText = name->second.get_string();
  // The name becomes one path segment: an empty one or one holding "/" would put the
  // object at another node's path or below a parent that was never checked.
  if (modbus_object_name::IsMalformedName(nameText)) {
    ThrowMalformed(parent.to_string() + " child's \"$name\" must be a name without \"/\"");
  }
  const NodePath path = parent / nameText;

  const auto nodeType = object.find("$nodeType");
  if (nodeType == object.end() || !nodeType->second.is_string()) {
    ThrowMalformed(path.to_string() + " \"$nodeType\" must be string type");
  }
  const _MODBUS_ISIT_NODE kind = GetIsItNodeFromNodeType(nodeType->second.get_string());

  bool hasArray = false;
  const VariantBase cfg(MakeConfigMap(object, hasArray));
  int made = 0;
  switch (kind) {
    case MODBUS_ISIT_IPCONN: made = RestoreIPConnection(path, cfg, kAddByImport, topFailure, &scope); break;
    case MODBUS_ISIT_SERIALCONN: made = RestoreSerialConnection(path, cfg, kAddByImport, topFailure, &scope); break;
    case MODBUS_ISIT_DEV: made = RestoreDevice(path, cfg, kAddByImport, topFailure, &scope); break;
    case MODBUS_ISIT_FOLDER: made = RestoreFolder(path, kAddByImport, topFailure, &scope); break;
    case MODBUS_ISIT_POINT: made = RestorePoint(path, cfg, kAddByImport, topFailure, &scope); break;
    default: break;  // no object for any other kind
  }
  if (made < 0 && topFailure) return;
  if (!hasArray) return;

  static const VariantBase kMissing;
  const auto children = object.find("children");
  // Missing or not an array: the Variant's own "not an array" error.
  const sdk::VariantArray& elements = (children == object.end() ? kMissing : children->second).get_array();
  for (const VariantBase& element : elements) {
    if (!element.is_map()) ThrowMalformed(path.to_string() + " \"children's attribute\" must be map type");
    AddScope below = scope;
    below.bound = true;
    RecursiveMakeNode(path, element.get_map(), err, below);
  }
}

// Whether the import kind accepts the converted "$nodeType" of the text.
bool KindFits(unsigned char importKind, _MODBUS_ISIT_NODE kind) {
  switch (importKind) {
    case kImportConnection: return IsConnectionKind(kind);
    case kImportDevice: return kind == MODBUS_ISIT_DEV;
    case kImportFolder: return kind == MODBUS_ISIT_FOLDER;
    case kImportPoint: return kind == MODBUS_ISIT_POINT;
    default: return true;
  }
}

// Whether an object of the import kind is already registered at `path`.
bool ObjectExists(unsigned char importKind, const NodePath& path) {
  std::string lookupErr;
  switch (importKind) {
    case kImportConnection: return FindConnectionFromPath(path, lookupErr) != nullptr;
    case kImportDevice: return FindDeviceFromPath(path, lookupErr) != nullptr;
    case kImportFolder:
    case kImportPoint: {
      // Only the maps' membership is asked; no folder or point pointer is used.
      auto device = FindDeviceFromPath(path, lookupErr);
      if (device == nullptr) return false;
      return importKind == kImportFolder ? device->FindFolder2ChildrenMap(path, lookupErr) != nullptr
                                         : device->FindPoint2ChildrenMap(path, lookupErr) != nullptr;
    }
    default: return false;
  }
}

unsigned char GetImportKindFromIsItNode(_MODBUS_ISIT_NODE kind) {
  switch (kind) {
    case MODBUS_ISIT_IPCONN:
    case MODBUS_ISIT_SERIALCONN: return kImportConnection;
    case MODBUS_ISIT_DEV: return kImportDevice;
    case MODBUS_ISIT_FOLDER: return kImportFolder;
    case MODBUS_ISIT_POINT: return kImportPoint;
    default: return kImportAnyKind;
  }
}

// Whether the copy at `copy` holds the folder itself and, for every folder and point
// below `original`, the one at the same place below `copy`.
bool CopyOfFolderIsComplete(const NodePath& original, const NodePath& copy) {
  std::string lookupErr;
  auto device = FindDeviceFromPath(copy, lookupErr);
  if (device == nullptr) return false;
  const auto folders = device->GetFolderChildrenMapFromDevice();
  const auto points = device->GetPointChildrenMapFromDevice();
  if (folders.count(copy.to_string()) == 0) return false;
  const std::string prefix = original.to_string() + "/";
  const auto holdsCopies = [&](const auto& map) {
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
      if (map.count(copy.to_string() + it->first.substr(original.to_string().size())) == 0) return false;
    }
    return true;
  };
  return holdsCopies(folders) && holdsCopies(points);
}

}  // namespace

int ExportProc(const NodePath& path, std::string& text, _MODBUS_ISIT_NODE kind, std::string& err) {
  return RecursiveSearchNode(path, kind, text, err, kWithoutName);
}

int ImportProc(const NodePath& parent, const std::string& name, const std::string& text, unsigned char importKind,
               std::string& err) {
  LogProcess(4, "ImportConnectionProc", "");
  VariantBase root;
  try {
    root = sdk::json::from_json_string(text);
  } catch (const std::exception& e) {
    err = MODBUS_ERRMSG_PROC_FAILED_TO_IMPORT + "json format is wrong, " + e.what();
    return -1;
  }
  const NodePath path = parent / name;
  _MODBUS_ISIT_NODE kind;
  try {
    kind = GetIsItNodeFromNodeType(root.at("$nodeType").get_string());
  } catch (const sdk::exception& e) {
    err = MODBUS_ERRMSG_PROC_FAILED_TO_IMPORT + path.to_string() + " \"$nodeType\" " + e.what();
    return -1;
  }
  if (!KindFits(importKind, kind)) {
    err = "Import location error : json object is " + GetStrFromModbusIsItNode(kind);
    return -1;
  }
  if (ObjectExists(importKind, path)) {
    err = path.to_string() + " : " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS;
    return -1;
  }
  err.clear();

  VariantMap top = root.get_map();
  top.emplace("$name", name);  // a "$name" of the text itself is kept
  std::string topFailure;
  AddScope made;
  try {
    RecursiveMakeNode(parent, top, err, made, &topFailure);
  } catch (const sdk::exception& e) {
    err = MODBUS_ERRMSG_PROC_FAILED_TO_IMPORT + "json format wrong, " + e.what();
    return -1;
  }
  if (!topFailure.empty()) {
    // Nothing was made: the top object's reader or add operation refused it.
    err = MODBUS_ERRMSG_PROC_FAILED_TO_IMPORT + path.to_string() + " : " + topFailure;
    return -1;
  }

  // The start's outcome is its own (it logs it); the import has succeeded. It starts the
  // object this import made, at its own path (a "$name" of the text names it), and
  // nothing that took that path after the imported object was deleted.
  std::string startErr;
  if (IsConnectionKind(kind) && made.connection) {
    modbus_proc_internal::StartConnection(*made.connection->GetNodePathFromConnection(), startErr, nullptr,
                                          made.connection.get());
  } else if (kind == MODBUS_ISIT_DEV && made.device) {
    StartImportedDeviceProc(*made.device->GetNodePathFromDevice(), made.device.get(), startErr);
  }
  return 0;
}

int CloneProc(const NodePath& path, _MODBUS_ISIT_NODE kind, const std::string& newName, std::string& err) {
  LogProcess(4, "CloneProc", "");
  std::string text;
  int rc = RecursiveSearchNode(path, kind, text, err, kWithoutName);
  if (rc != 0) {
    err = MODBUS_ERRMSG_PROC_FAILED_TO_CLONE;
    return rc;
  }
  rc = ImportProc(path.get_parent_path(), newName, text, GetImportKindFromIsItNode(kind), err);
  if (rc != 0) err += MODBUS_ERRMSG_PROC_FAILED_TO_CLONE;
  return rc;
}

int EditFolderProc(const NodePath& path, const std::string& newName, std::string& err) {
  LogProcess(4, "EditFolderProc", "");
  // The folder renamed: only it goes once copied, not one that took its name after it
  // was deleted meanwhile.
  std::string lookupErr;
  const DevicePtr device = FindDeviceFromPath(path, lookupErr);
  const FolderPtr original = device ? device->FindFolder2ChildrenMap(path, lookupErr) : nullptr;
  std::string text;
  int rc = RecursiveSearchNode(path, MODBUS_ISIT_FOLDER, text, err, kWithoutName);
  if (rc != 0) return rc;
  rc = ImportProc(path.get_parent_path(), newName, text, kImportFolder, err);
  if (rc != 0) return rc;
  // The import goes on past objects it cannot make; deleting the old folder then would
  // lose them, so it is kept (with the partial copy beside it) unless all was copied.
  const NodePath copy = path.get_parent_path() / newName;
  if (!CopyOfFolderIsComplete(path, copy)) {
    err = MODBUS_ERRMSG_PROC_FAILED_TO_IMPORT + copy.to_string() + " : the copy is incomplete, " + path.to_string() +
          " is kept";
    return -1;
  }
  LogProcess(4, "DeleteFolderProc", "");
  return modbus_proc_internal::DeleteFolder(path, err, original.get());
}
