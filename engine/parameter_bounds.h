#pragma once
// The numbers a field takes from outside: action parameters, imported and cloned texts
// and data-pipeline documents. A number is truncated toward zero and taken when its
// field holds it exactly and the line can carry it out; otherwise it is refused with
// the number analyser's text naming the parameter. A stored attribute is read as it was
// written (truncated, its low bits kept). The action editors offer narrower bounds,
// which are not enforced. A scaling and its offset are doubles: any number but a
// scaling of 0.

#include <cstdint>

namespace parameter_bounds {

struct NumberBounds {
  int64_t min;
  int64_t max;
};

// The width of the field.
constexpr NumberBounds kPort{0, 65535};
constexpr NumberBounds kRetries{0, 65535};
constexpr NumberBounds kMaxWriteRegisterCount{0, 65535};  // kept, not acted on
constexpr NumberBounds kSlaveId{0, 255};
constexpr NumberBounds kPollInterval{0, 4294967295LL};
constexpr NumberBounds kNumberOfRegisters{0, 4294967295LL};  // a text point: also kMaxReadRegisterCount
// The attribute keeps the bit number as a signed byte (-1: the whole register).
constexpr NumberBounds kBit{-128, 127};

// What the line carries out.
// libmodbus refuses a zero response timeout (and the connect thread waits a multiple of
// it between attempts).
constexpr NumberBounds kTimeout{1, 65535};
// One read request carries at most 2000 bits or 125 registers. At 0 each point is read
// on its own.
constexpr NumberBounds kMaxReadBits{0, 2000};
constexpr NumberBounds kMaxReadRegisterCount{0, 125};
// libmodbus makes no serial line at 0 baud and takes the rate as an int.
constexpr NumberBounds kBaudRate{1, 2147483647};
// Serial characters of 5 to 9 data bits (libmodbus sends 9 as 8), 1 or 2 stop bits.
constexpr NumberBounds kDataBits{5, 9};
constexpr NumberBounds kStopBits{1, 2};
// A Modbus request addresses 16 bits; a larger offset would wrap on the line.
constexpr NumberBounds kOffset{0, 65535};
// libmodbus addresses slaves 0 (broadcast) to 247 on a serial line.
constexpr NumberBounds kSerialSlaveId{0, 247};
// A bit of a register: -1 (the whole register) or 0 to 15.
constexpr NumberBounds kRegisterBit{-1, 15};

constexpr bool Holds(NumberBounds bounds, double truncated) {
  return truncated >= static_cast<double>(bounds.min) && truncated <= static_cast<double>(bounds.max);
}

}  // namespace parameter_bounds
