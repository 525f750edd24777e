#include "engine/object_name.h"

#include <algorithm>
#include <initializer_list>

#include <oru_sdk/responder.h>

#include "engine/modbus_proc_common.h"
#include "model/device_status.h"
#include "model/modbus_const.h"
#include "node/modbus_node.h"

using zelko::oru_sdk::NodePath;

namespace modbus_object_name {

namespace {

// The child nodes the link itself makes below each kind of parent.
bool IsLinkChildName(ParentKind kind, const NodePath& parent, const std::string& name) {
  const auto in = [&name](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&name](const char* n) { return name == n; });
  };
  switch (kind) {
    case ParentKind::kRoot:
      return in({"addipconnection", "addserialconnection", "importconnection", "scanforserialports",
                 "apply_configuration"});
    case ParentKind::kConnection:
      // The health status name comes from the parent's own path instead of a constant, so it is
      // worked out for each call.
      return in({kConnectionStatusNodeName, "delete", "restart", "stop", "export", "adddevice", "importdevice"}) ||
             name == DeviceStatus::get_health_status_path(parent).get_name();
    case ParentKind::kDevice:
      return in({kDeviceStatusNodeName, kLastSuccessfulPollNodeName, "delete", "start", "stop", "export", "clone",
                 "addfolder", "addpoint", "import"});
    case ParentKind::kFolder:
      return in({"delete", "export", "clone", "addfolder", "editfolder", "addpoint", "import"});
  }
  // Reached only by a value outside the four enumerators, for which no name is reserved.
  return false;
}

}  // namespace

bool IsMalformedName(const std::string& name) {
  // The search gives npos both for an empty string and for one of spaces only, so one test covers
  // both. A name such as " a" passes with its space kept.
  return name.find_first_not_of(' ') == std::string::npos || name.find('/') != std::string::npos;
}

bool IsTooLongPath(const NodePath& parent, const std::string& name) {
  // Measured before the path is built: a name of any size costs nothing here.
  return name.size() > kMaxObjectPathBytes || (parent / name).to_string().size() > kMaxObjectPathBytes;
}

int CheckNewObjectName(ParentKind kind, const NodePath& parent, const std::string& name,
                       const std::string& insertText, std::string& err) {
  if (IsMalformedName(name)) {
    err = MODBUS_ERRMSG_PARAMETER_INVALID + "[name] is empty or holds \"/\"";
    return -1;
  }
  if (IsTooLongPath(parent, name)) {
    err = MODBUS_ERRMSG_PARAMETER_INVALID + "[name] makes a node path longer than " +
          std::to_string(kMaxObjectPathBytes) + " bytes";
    return -1;
  }
  const NodePath path = parent / name;
  zelko::oru_sdk::IResponder* responder = modbus_proc_internal::ProcResponder();
  // The list comes first because it also catches names whose node does not exist at the moment.
  // Without a responder the list alone decides.
  if (IsLinkChildName(kind, parent, name) || (responder && responder->has_node(path))) {
    err = insertText + path.to_string() + " " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS;
    return -1;
  }
  return 0;
}

}  // namespace modbus_object_name
