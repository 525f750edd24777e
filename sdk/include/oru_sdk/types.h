#pragma once
// Plain enumerations of the link SDK. Each has fixed numeric values, so a number taken
// from elsewhere can be cast: static_cast<ValueType>(4) is String.

#include <cstdint>

namespace zelko {
namespace oru_sdk {

// Value type of a node, of an action parameter and of a result column.
enum class ValueType : int {
  Null = 0,  // no declared type
  Number = 1,
  Int = 2,
  Time = 3,
  String = 4,
  Bool = 5,
  Map = 6,
  Array = 7,
  Binary = 8,
  Enum = 9,
};

// What the store keeps of a node across restarts.
enum class SerializationMode : int {
  None = 0,                // not kept
  Attributes = 1,          // kept with its attributes, the value is not
  AttributesAndValue = 2,  // kept with attributes, value and time stamp
};

// Rights of an invoker; an action runs only for invokers at or above its level.
enum class PermissionLevel : int {
  None = 0,
  Read = 1,
  Write = 2,
  Config = 3,
  Admin = 4,
};

// Log levels: a line is written when its level is at or below the current level.
enum class LogLevel : int {
  Off = 0,
  Fatal = 1,
  Error = 2,
  Warn = 3,
  Info = 4,
  Debug = 5,
};

// Debug levels 1 (least verbose) to 5 (most verbose); Off disables debug lines.
enum class DebugLevel : int {
  Off = 0,
  L1 = 1,
  L2 = 2,
  L3 = 3,
  L4 = 4,
  L5 = 5,
};

// Why a node-created handler is called: 0 while the link runs, non-zero (Restored)
// for nodes recreated from the store at start-up.
using NodeCreationContext = int;
constexpr NodeCreationContext NodeCreatedWhileRunning = 0;
constexpr NodeCreationContext NodeRestored = 1;

// Kind of link; the responder kind (2) offers nodes and actions to the platform.
enum class LinkType : int {
  Requester = 1,
  Responder = 2,
  RequesterResponder = 3,
};

const char* to_string(ValueType type);

}  // namespace oru_sdk
}  // namespace zelko
