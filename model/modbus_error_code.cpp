/*
 * Maps component codes to display text through one shared error category.
 */
#include "model/modbus_error_code.h"

namespace modbus {

const char* modbus_error_category_t::name() const noexcept { return "error"; }

std::string modbus_error_category_t::message(int code) const {
  // The order must match the component enum, since the code is the index.
  static const char* const kTexts[] = {
      "Unknown",    "Action", "Process", "Node",   "Client", "Manager",       "Util",
      "Connection", "Device", "Folder",  "Point",  "Link",   "Data Pipeline",
  };
  // The 13 entries cover codes 0 to 12; -1 or 13 gives an empty string.
  if (code < 0 || code >= static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0]))) return "";
  return kTexts[code];
}

const std::error_category& modbus_error_category() {
  // Error categories compare by address, so codes match only through one instance.
  static const modbus_error_category_t instance;
  return instance;
}

}  // namespace modbus
