/*
 * Converts between raw 16-bit registers and the numbers or text they carry. A table row describes
 * each data type, and the gather and scatter functions use that row to move between register order
 * and words ordered from the most significant down. The bit and BCD helpers build on such ordered
 * words, so word order and byte swapping are settled in one place. The text helpers take registers
 * as they come and use no row.
 */
#include "engine/register_layout.h"

namespace {

using F = RegisterFamily;

// One row per data type. wordOrder lists the register of each word from the most
// significant word down; unused entries are 0.
constexpr RegisterLayout kLayouts[] = {
    {MODBUS_DATA_TYPE_BOOLEAN, F::Boolean, 1, false, false, {0}},
    {MODBUS_DATA_TYPE_INT16, F::Integer, 1, true, false, {0}},
    {MODBUS_DATA_TYPE_UINT16, F::Integer, 1, false, false, {0}},
    {MODBUS_DATA_TYPE_INT16SWAP, F::Integer, 1, true, true, {0}},
    {MODBUS_DATA_TYPE_UINT16SWAP, F::Integer, 1, false, true, {0}},
    {MODBUS_DATA_TYPE_INT32, F::Integer, 2, true, false, {0, 1}},
    {MODBUS_DATA_TYPE_UINT32, F::Integer, 2, false, false, {0, 1}},
    {MODBUS_DATA_TYPE_INT32SWAP, F::Integer, 2, true, false, {1, 0}},
    {MODBUS_DATA_TYPE_UINT32SWAP, F::Integer, 2, false, false, {1, 0}},
    // The four bytes on the wire run from least to most significant.
    {MODBUS_DATA_TYPE_INT32SWAPSWAP, F::Integer, 2, true, true, {1, 0}},
    {MODBUS_DATA_TYPE_UINT32SWAPSWAP, F::Integer, 2, false, true, {1, 0}},
    {MODBUS_DATA_TYPE_FLOAT32, F::Float, 2, false, false, {0, 1}},
    {MODBUS_DATA_TYPE_FLOAT32SWAP, F::Float, 2, false, false, {1, 0}},
    {MODBUS_DATA_TYPE_INT64, F::Integer, 4, true, false, {0, 1, 2, 3}},
    {MODBUS_DATA_TYPE_UINT64, F::Integer, 4, false, false, {0, 1, 2, 3}},
    {MODBUS_DATA_TYPE_INT64SWAP, F::Integer, 4, true, false, {3, 2, 1, 0}},
    {MODBUS_DATA_TYPE_UINT64SWAP, F::Integer, 4, false, false, {3, 2, 1, 0}},
    {MODBUS_DATA_TYPE_FLOAT64, F::Float, 4, false, false, {0, 1, 2, 3}},
    {MODBUS_DATA_TYPE_FLOAT64SWAP, F::Float, 4, false, false, {3, 2, 1, 0}},
    {MODBUS_DATA_TYPE_BCD16, F::Bcd, 1, true, false, {0}},
    {MODBUS_DATA_TYPE_BCD32, F::Bcd, 2, true, false, {0, 1}},
    {MODBUS_DATA_TYPE_BCD32SWAP, F::Bcd, 2, true, false, {1, 0}},
    {MODBUS_DATA_TYPE_CHARSTRING, F::Text, 0, false, false, {0}},
    {MODBUS_DATA_TYPE_VARCHARSTRING, F::Text, 0, false, false, {0}},
    {MODBUS_DATA_TYPE_INT32M10K, F::M10k, 2, true, false, {0, 1}},
    {MODBUS_DATA_TYPE_UINT32M10K, F::M10k, 2, false, false, {0, 1}},
    {MODBUS_DATA_TYPE_INT32M10KSWAP, F::M10k, 2, true, false, {1, 0}},
    {MODBUS_DATA_TYPE_UINT32M10KSWAP, F::M10k, 2, false, false, {1, 0}},
};

// The array takes its size from its rows, so without this check a dropped row would simply shorten
// it.
static_assert(sizeof kLayouts / sizeof kLayouts[0] == 28, "one row per data type");

// Evaluated at compile time: row i must hold the type MODBUS_DATA_TYPE_BOOLEAN + i, so a row put
// in the wrong place stops the build instead of giving a type its neighbour's layout.
constexpr bool RowsFollowTheEnumeration() {
  for (size_t i = 0; i < sizeof kLayouts / sizeof kLayouts[0]; ++i)
    if (kLayouts[i].dataType != static_cast<int>(MODBUS_DATA_TYPE_BOOLEAN + i)) return false;
  return true;
}
static_assert(RowsFollowTheEnumeration(), "rows in data-type order, so lookup is an index");

// The shift works on a wider int and the cast cuts the overflow: 0x1234 becomes 0x3412.
uint16_t Swap(uint16_t r) { return static_cast<uint16_t>((r << 8) | (r >> 8)); }

}  // namespace

// Gives nullptr for a type outside the table, so test the result before use. The row is static and
// must not be freed.
const RegisterLayout* FindRegisterLayout(_MODUBS_POINT_DATA_TYPE dataType) {
  const int i = static_cast<int>(dataType) - MODBUS_DATA_TYPE_BOOLEAN;
  if (i < 0 || i >= static_cast<int>(sizeof kLayouts / sizeof kLayouts[0])) return nullptr;
  return &kLayouts[i];
}

// With order {1, 0}, registers 0x5678, 0x1234 become words 0x1234, 0x5678. The two buffers must
// not overlap, since a reversed order would read entries already overwritten. Text rows have 0
// registers, so nothing is written for them.
void GatherWords(const RegisterLayout& layout, const uint16_t* regs, uint16_t* words) {
  for (int i = 0; i < layout.registers; ++i) {
    const uint16_t r = regs[layout.wordOrder[i]];
    words[i] = layout.swapBytes ? Swap(r) : r;
  }
}

// Undoes GatherWords with the same row: wordOrder now picks the destination, and swapping bytes
// twice restores them.
void ScatterWords(const RegisterLayout& layout, const uint16_t* words, uint16_t* regs) {
  for (int i = 0; i < layout.registers; ++i)
    regs[layout.wordOrder[i]] = layout.swapBytes ? Swap(words[i]) : words[i];
}

uint64_t GatherBits(const RegisterLayout& layout, const uint16_t* regs) {
  // Four is the largest register count in the table; a wider row would need a larger buffer here
  // and in ScatterBits.
  uint16_t words[4];
  GatherWords(layout, regs, words);
  uint64_t bits = 0;
  for (int i = 0; i < layout.registers; ++i) bits = (bits << 16) | words[i];
  return bits;
}

void ScatterBits(const RegisterLayout& layout, uint64_t bits, uint16_t* regs) {
  uint16_t words[4];
  // Runs from the last word back because the lowest 16 bits belong there. Bits above the layout's
  // width are dropped.
  for (int i = layout.registers - 1; i >= 0; --i) {
    words[i] = static_cast<uint16_t>(bits & 0xFFFF);
    bits >>= 16;
  }
  ScatterWords(layout, words, regs);
}

int64_t SignExtend(const RegisterLayout& layout, uint64_t bits) {
  const int width = 16 * layout.registers;
  // A 64-bit value already fills the result, and shifting by 64 below would be undefined. Text
  // rows, with width 0, are unsigned and leave here too.
  if (!layout.isSigned || width >= 64) return static_cast<int64_t>(bits);
  const uint64_t sign = uint64_t{1} << (width - 1);
  const uint64_t low = bits & ((uint64_t{1} << width) - 1);
  // Flipping the sign bit and then subtracting its weight extends the sign: for 16 bits, 0xFFFE
  // becomes 0x7FFE, and 32766 - 32768 gives -2.
  return static_cast<int64_t>(low ^ sign) - static_cast<int64_t>(sign);
}

// Expects words already in most significant first order. Up to four words, 16 digits, fit the
// result without overflow.
uint64_t BcdToNumber(const uint16_t* words, size_t count) {
  uint64_t n = 0;
  for (size_t w = 0; w < count; ++w) {
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (words[w] >> shift) & 0xF;
      // A nibble above 9 counts as 0 but keeps its decimal place, so 0x1A34 reads as 1034.
      n = n * 10 + (digit > 9 ? 0 : digit);
    }
  }
  return n;
}

// Fills digits from the lowest nibble of the last word upward. Digits that do not fit are lost:
// 12345 in one word gives 0x2345.
void NumberToBcd(uint64_t number, uint16_t* words, size_t count) {
  for (size_t w = count; w-- > 0;) {
    uint16_t packed = 0;
    for (int shift = 0; shift <= 12; shift += 4) {
      packed = static_cast<uint16_t>(packed | ((number % 10) << shift));
      number /= 10;
    }
    words[w] = packed;
  }
}

// The high byte goes first, so 0x4142 gives "AB". Zero bytes are kept, and the result is always 2
// * count bytes long.
std::string RegistersToBytes(const uint16_t* regs, size_t count) {
  std::string bytes;
  bytes.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<char>(regs[i] >> 8));
    bytes.push_back(static_cast<char>(regs[i] & 0xFF));
  }
  return bytes;
}

void BytesToRegisters(const std::string& text, uint16_t* regs, size_t count) {
  auto byte = [&](size_t i) -> uint16_t {
    // Past the end of the text the registers are padded with zeros: "ABC" in two registers gives
    // 0x4142, 0x4300. The uint8_t cast keeps a byte of 0x80 or more from spreading its sign into
    // the high byte.
    return i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
  };
  for (size_t i = 0; i < count; ++i)
    regs[i] = static_cast<uint16_t>((byte(2 * i) << 8) | byte(2 * i + 1));
}
