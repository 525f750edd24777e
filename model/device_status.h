#pragma once
// Health status of one connection and its auto-polling devices, published as the value
// of the node "PipelineHealthStatus" below the connection.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include <oru_sdk/node_path.h>
#include <oru_sdk/responder.h>
#include <oru_sdk/variant.h>

class DeviceStatus {
 public:
  struct ErrorInfo {
    std::error_code code;
    std::string message;
  };

  // Use get_or_create; public only for std::make_shared.
  explicit DeviceStatus(const zelko::oru_sdk::NodePath& connectionPath);
  virtual ~DeviceStatus();
  DeviceStatus(const DeviceStatus&) = delete;
  DeviceStatus& operator=(const DeviceStatus&) = delete;

  // The live health status of a connection path, or a new one.
  static std::shared_ptr<DeviceStatus> get_or_create(const zelko::oru_sdk::NodePath& connectionPath);
  // connection path / "PipelineHealthStatus".
  static zelko::oru_sdk::NodePath get_health_status_path(const zelko::oru_sdk::NodePath& connectionPath);
  // The responder every write goes to; nothing is written while it is null.
  static void set_responder(zelko::oru_sdk::IResponder* responder);

  void set_connection_error(std::error_code code, const std::string& message);
  void reset_connection_error();
  void set_value_error(const std::string& deviceName, std::error_code code, const std::string& message);
  void reset_value_error(const std::string& deviceName);

  // Milliseconds-since-the-epoch clock used for "processedTs" and "ts"; null restores the
  // real clock. For tests.
  using Clock = uint64_t (*)();
  static void set_clock(Clock clock);

 private:
  bool unsafe_has_connection_error() const;
  void unsafe_update_processed_ts();
  void unsafe_update_status_node();
  void update_rnx_status(const zelko::oru_sdk::VariantBase& value, uint64_t now);
  static zelko::oru_sdk::VariantBase create_health_status(const std::string& text, uint64_t processedTs,
                                                          uint64_t now);

  zelko::oru_sdk::NodePath path;
  std::error_code connection_error;
  std::string connection_error_message;
  std::unordered_map<std::string, ErrorInfo> value_errors;
  uint64_t processed_ts = 0;
  uint64_t reported_ts = 0;
};
