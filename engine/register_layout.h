#pragma once
// Register layout of the point data types: which register holds which 16-bit word of
// a value, whether a register's two bytes are exchanged, how wide the value is and
// whether it is signed. The read converters take values apart through this table and
// the write converters put them together through it; neither shuffles bytes itself.
//
// Registers arrive as libmodbus delivers them: one uint16_t per register, the first
// byte on the wire being the register's high byte.

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/modbus_type.h"

// How the words of a layout make up the value.
enum class RegisterFamily : uint8_t {
  Boolean,  // one register, one bit or all 16
  Integer,  // two's complement or unsigned binary integer of 16, 32 or 64 bits
  Float,    // IEEE 754 pattern of 32 or 64 bits
  Bcd,      // four decimal digits per word, one per nibble, most significant first
  M10k,     // word0 * 10000 + word1
  Text,     // two characters per register, high byte first
};

struct RegisterLayout {
  _MODUBS_POINT_DATA_TYPE dataType;
  RegisterFamily family;
  uint8_t registers;      // registers the value takes; 0: the point's number of registers
  bool isSigned;          // integers, BCD and M10K sums
  bool swapBytes;         // each word's two bytes are exchanged in its register
  uint8_t wordOrder[4];   // register index of each word, most significant word first
};

// The layout of a data type, or null for "UNKNOWN" and values outside the 28 types.
const RegisterLayout* FindRegisterLayout(_MODUBS_POINT_DATA_TYPE dataType);

// Words of a fixed-size value, most significant first, taken from (or put into) the
// point's registers. `words` and `regs` hold layout.registers elements.
void GatherWords(const RegisterLayout& layout, const uint16_t* regs, uint16_t* words);
void ScatterWords(const RegisterLayout& layout, const uint16_t* words, uint16_t* regs);

// The whole value as 16, 32 or 64 bits (zero-extended), and its inverse, which keeps
// the low 16 * registers bits of `bits`.
uint64_t GatherBits(const RegisterLayout& layout, const uint16_t* regs);
void ScatterBits(const RegisterLayout& layout, uint64_t bits, uint16_t* regs);

// Sign-extends the low 16 * layout.registers bits of `bits` for a signed layout.
int64_t SignExtend(const RegisterLayout& layout, uint64_t bits);

// Decimal number of packed BCD words (nibbles 10 to 15 read as the digit 0).
uint64_t BcdToNumber(const uint16_t* words, size_t count);
// Packed BCD of the lowest 4 * count decimal digits of `number`.
void NumberToBcd(uint64_t number, uint16_t* words, size_t count);

// Characters of `count` registers, two per register, high byte first, and the inverse
// (bytes past the end of `text` are written as 0).
std::string RegistersToBytes(const uint16_t* regs, size_t count);
void BytesToRegisters(const std::string& text, uint16_t* regs, size_t count);
