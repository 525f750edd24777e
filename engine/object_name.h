#pragma once
// The rules every new connection, device, folder and point name obeys, whichever way it
// comes in (an action, an import or clone text, a data-pipeline document):
// - it is one path segment: not empty (blanks alone count as empty) and without "/";
// - the object's whole node path stays within kMaxObjectPathBytes, so the access
//   interface can still address it and its children (a request line over 8 KB is
//   refused, and a URL-encoded byte can take three);
// - it does not land on a node that already exists below the parent, nor on a name the
//   link gives a child node of that parent itself (status nodes, action nodes and the
//   toggled start/stop actions, which may be absent just now): the SDK updates an
//   existing node in place, so the new object would take that node over.

#include <cstddef>
#include <string>

#include <oru_sdk/node_path.h>

namespace modbus_object_name {

constexpr std::size_t kMaxObjectPathBytes = 2048;

// The kind of object that receives the new child.
enum class ParentKind { kRoot, kConnection, kDevice, kFolder };

// True for a name that is empty after trimming blanks or holds "/".
bool IsMalformedName(const std::string& name);

// True when parent / name would be longer than kMaxObjectPathBytes.
bool IsTooLongPath(const zelko::oru_sdk::NodePath& parent, const std::string& name);

// 0 when `name` may become a new object below `parent`; else -1 with `err` set: the
// parameter text for a malformed or too long name, `insertText` + path + " " +
// "Already exists " for a name that is taken.
int CheckNewObjectName(ParentKind kind, const zelko::oru_sdk::NodePath& parent, const std::string& name,
                       const std::string& insertText, std::string& err);

}  // namespace modbus_object_name
