#pragma once
// The bounds of the numbers a user gives: the action editors' bounds, which the action
// handlers and the data pipeline enforce (a number outside them would wrap in its field
// or cannot work). A timeout of 0 is refused as well: libmodbus refuses a zero response
// timeout, and the connect thread waits a multiple of it between attempts.

#include <cstdint>

namespace parameter_bounds {

struct NumberBounds {
  int64_t min;
  int64_t max;
};

constexpr NumberBounds kPort{0, 65535};
constexpr NumberBounds kTimeout{1, 65535};
constexpr NumberBounds kRetries{0, 65535};
constexpr NumberBounds kMaxReadBits{1, 2000};
constexpr NumberBounds kMaxReadRegisterCount{1, 125};
constexpr NumberBounds kMaxWriteRegisterCount{1, 120};
constexpr NumberBounds kBaudRate{110, 921600};
constexpr NumberBounds kDataBits{5, 9};
constexpr NumberBounds kStopBits{1, 2};
constexpr NumberBounds kSlaveId{0, 247};
constexpr NumberBounds kPollInterval{30, 2147483647};
constexpr NumberBounds kOffset{0, 65535};
constexpr NumberBounds kNumberOfRegisters{0, 9999};
constexpr NumberBounds kBit{-1, 15};
constexpr NumberBounds kScaling{-2147483648LL, 2147483647};  // also the scaling offset

}  // namespace parameter_bounds
