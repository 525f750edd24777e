/*
 * Collects the errors of a connection and its devices and publishes them as one JSON-like value on
 * a node below the connection. Callers share one object per connection path through a map of weak
 * pointers, so the map keeps no object alive. Setters and resetters take the status mutex, change
 * the stored errors and, when the visible text may have changed, rebuild the value and hand it to
 * the responder. A reset that finds nothing to clear counts as a sign of life and only moves a
 * timestamp, which is published at intervals.
 */
#include "model/device_status.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <oru_sdk/logger.h>
#include <oru_sdk/node.h>

#include "model/modbus_util.h"

using zelko::oru_sdk::IResponder;
using zelko::oru_sdk::NodePath;
using zelko::oru_sdk::VariantBase;
using zelko::oru_sdk::VariantMap;

namespace {

const char* const kTag = "DeviceStatus";
const std::string s_health_status_node_name = "PipelineHealthStatus";

// Never destroyed: connections may still report while the process exits.
std::mutex& s_map_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::unordered_map<std::string, std::weak_ptr<DeviceStatus>>& s_device_status_map() {
  static auto* map = new std::unordered_map<std::string, std::weak_ptr<DeviceStatus>>;
  return *map;
}
// Atomic because status writes load it while holding the status mutex, not the map mutex.
std::atomic<IResponder*> s_responder{nullptr};
std::atomic<DeviceStatus::Clock> s_clock{nullptr};

// The one mutex of every health status: the innermost lock of the link.
std::unique_lock<std::mutex> lock_device_status() {
  static std::mutex* mutex = new std::mutex;
  return std::unique_lock<std::mutex>(*mutex);
}

uint64_t Now() {
  const DeviceStatus::Clock clock = s_clock.load();
  return clock != nullptr ? clock() : GetTickCount();
}

// Code and message must both match, so a new message under the same code is published again.
bool SameError(const DeviceStatus::ErrorInfo& info, const std::error_code& code,
               const std::string& message) {
  return info.code == code && info.message == message;
}

}  // namespace

DeviceStatus::DeviceStatus(const NodePath& connectionPath) : path(connectionPath) {}

DeviceStatus::~DeviceStatus() {
  std::lock_guard<std::mutex> lock(s_map_mutex());
  auto& map = s_device_status_map();
  // The last owner is already gone when this runs, so the entry for this object reads as expired.
  // Between that moment and the lock, get_or_create may have stored a successor, whose entry is
  // still live and must stay.
  const auto it = map.find(path.to_string());
  // A newer object for the same path keeps its entry.
  if (it != map.end() && it->second.expired()) map.erase(it);
}

std::shared_ptr<DeviceStatus> DeviceStatus::get_or_create(const NodePath& connectionPath) {
  std::lock_guard<std::mutex> lock(s_map_mutex());
  // Creates an empty entry for an unknown path; its lock() yields null just as for a dead object,
  // so both cases go on to make a new one. Lookup and insertion share one lock, so two threads
  // cannot create two objects for a path.
  std::weak_ptr<DeviceStatus>& entry = s_device_status_map()[connectionPath.to_string()];
  if (std::shared_ptr<DeviceStatus> status = entry.lock()) return status;
  auto status = std::make_shared<DeviceStatus>(connectionPath);
  entry = status;
  return status;
}

NodePath DeviceStatus::get_health_status_path(const NodePath& connectionPath) {
  return connectionPath / s_health_status_node_name;
}

void DeviceStatus::set_responder(IResponder* responder) {
  std::lock_guard<std::mutex> lock(s_map_mutex());
  s_responder.store(responder);
}

void DeviceStatus::set_clock(Clock clock) { s_clock.store(clock); }

// The caller holds the status mutex, as for the other unsafe_ methods; that mutex is not
// recursive, so they must not take it again.
bool DeviceStatus::unsafe_has_connection_error() const {
  return connection_error.value() != 0 || !connection_error_message.empty();
}

void DeviceStatus::set_connection_error(std::error_code code, const std::string& message) {
  auto lock = lock_device_status();
  if (connection_error == code && connection_error_message == message) return;
  connection_error = code;
  connection_error_message = message;
  unsafe_update_status_node();
}

void DeviceStatus::reset_connection_error() {
  auto lock = lock_device_status();
  if (unsafe_has_connection_error()) {
    connection_error = std::error_code(0, std::system_category());
    connection_error_message.clear();
    // Value errors recorded during the connection error were held back, and this write brings them
    // out.
    unsafe_update_status_node();
  } else {
    unsafe_update_processed_ts();
  }
}

void DeviceStatus::set_value_error(const std::string& deviceName, std::error_code code,
                                   const std::string& message) {
  auto lock = lock_device_status();
  ErrorInfo& info = value_errors[deviceName];  // a new entry is value 0, system category, ""
  if (SameError(info, code, message)) return;
  info.code = code;
  info.message = message;
  // A connection error hides device errors: the entry is stored, but the node's text would not
  // change.
  if (!unsafe_has_connection_error()) unsafe_update_status_node();
}

void DeviceStatus::reset_value_error(const std::string& deviceName) {
  auto lock = lock_device_status();
  if (value_errors.erase(deviceName) != 0) {
    if (!unsafe_has_connection_error()) unsafe_update_status_node();
  } else {
    unsafe_update_processed_ts();
  }
}

void DeviceStatus::unsafe_update_processed_ts() {
  const uint64_t now = Now();
  if (zelko::oru_sdk::will_debug_log(5)) {
    zelko::oru_sdk::log_debug_message(5, kTag, " Update internal processed_ts to " + std::to_string(now));
  }
  processed_ts = now;
  // Limits writes while all is well: after a report at 1000000, a reset at 1059000 writes nothing
  // and one at 1059001 does. With reported_ts still 0, a clock counting from the epoch passes the
  // limit at once. The subtraction is unsigned, so a clock that steps back also triggers a write.
  if (processed_ts - reported_ts > 59000) {
    if (zelko::oru_sdk::will_debug_log(3)) {
      zelko::oru_sdk::log_debug_message(3, kTag, " Update processed_ts to " + std::to_string(processed_ts));
    }
    unsafe_update_status_node();
  }
}

// An empty text stands for no error. "ts" is the time of this write, while "processedTs" may be
// older.
VariantBase DeviceStatus::create_health_status(const std::string& text, uint64_t processedTs,
                                               uint64_t now) {
  VariantMap error;
  error["v"] = VariantBase(text);
  error["ts"] = VariantBase(static_cast<long long>(now));
  VariantMap value;
  value["error"] = VariantBase(std::move(error));
  value["processedTs"] = VariantBase(static_cast<unsigned long long>(processedTs));
  return VariantBase(std::move(value));
}

void DeviceStatus::unsafe_update_status_node() {
  // Returns before reported_ts moves, so the next quiet reset can still find the interval
  // exceeded.
  if (s_responder.load() == nullptr) return;
  std::string text;
  if (unsafe_has_connection_error()) {
    text = connection_error_message;
  } else if (!value_errors.empty()) {
    std::string entries;
    for (const auto& entry : value_errors) {
      if (!entries.empty()) entries += ", ";
      entries += entry.second.message + " " + entry.first;
    }
    // One failing device gives "timeout dev1", two give "[timeout dev1, timeout dev2]", in the
    // map's unspecified order.
    text = value_errors.size() == 1 ? entries : "[" + entries + "]";
  }
  const uint64_t now = Now();
  const VariantBase value = create_health_status(text, processed_ts, now);
  if (zelko::oru_sdk::will_debug_log(1)) {
    zelko::oru_sdk::log_debug_message(1, kTag, " Update status of device " +
                                                   get_health_status_path(path).to_string() +
                                                   " to " + value.to_string());
  }
  update_rnx_status(value, now);
  // Takes processed_ts rather than now, so an error write does not postpone the next periodic one.
  reported_ts = processed_ts;
}

void DeviceStatus::update_rnx_status(const VariantBase& value, uint64_t now) {
  IResponder* responder = s_responder.load();
  if (responder == nullptr) return;
  zelko::oru_sdk::NodeCreateOrSetValueDescription description{
      get_health_status_path(path),
      "node",
      "Pipeline Health Status",
      static_cast<zelko::oru_sdk::ValueType>(6),
      value,
      zelko::oru_sdk::Timestamp(std::chrono::milliseconds(now)),
      "",
      static_cast<zelko::oru_sdk::PermissionLevel>(2),
      static_cast<zelko::oru_sdk::SerializationMode>(0),
      false};
  // The completion captures nothing, so it may run after this object is destroyed.
  responder->create_or_set_value(description, [](const NodePath& written, const std::error_code& ec) {
    if (ec && zelko::oru_sdk::will_log(2)) {
      zelko::oru_sdk::log_message(2, ec, "could not set value to path '" + written.to_string() + "'");
    }
  });
}
