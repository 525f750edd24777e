#pragma once
// Error category naming the component of the link that writes a log line, keeps a
// health error or throws an exception.

#include <string>
#include <system_error>

namespace modbus {

// Component codes of modbus_error_category().
enum modbus_error_component : int {
  MODBUS_COMPONENT_UNKNOWN = 0,
  MODBUS_COMPONENT_ACTION = 1,
  MODBUS_COMPONENT_PROCESS = 2,
  MODBUS_COMPONENT_NODE = 3,
  MODBUS_COMPONENT_CLIENT = 4,
  MODBUS_COMPONENT_MANAGER = 5,
  MODBUS_COMPONENT_UTIL = 6,
  MODBUS_COMPONENT_CONNECTION = 7,
  MODBUS_COMPONENT_DEVICE = 8,
  MODBUS_COMPONENT_FOLDER = 9,
  MODBUS_COMPONENT_POINT = 10,
  MODBUS_COMPONENT_LINK = 11,
  MODBUS_COMPONENT_DATA_PIPELINE = 12,
};

class modbus_error_category_t : public std::error_category {
 public:
  ~modbus_error_category_t() override = default;
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

// The single process-wide instance, built on first use.
const std::error_category& modbus_error_category();

}  // namespace modbus
