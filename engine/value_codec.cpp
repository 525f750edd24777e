#include "engine/value_codec.h"

#include <cmath>
#include <cstring>
#include <system_error>

#include <oru_sdk/logger.h>

#include "engine/register_layout.h"
#include "model/modbus_const.h"
#include "model/modbus_error_code.h"

using zelko::oru_sdk::Variant;
using zelko::oru_sdk::VariantArray;

namespace {

// Publishes a scaled number: a whole value as an integer of the data type's
// signedness, anything else as a double, a non-finite value as null. A whole result
// below zero of an unsigned type keeps its value and is published as a signed integer.
Variant PublishScaled(double v, bool isSigned) {
  if (!std::isfinite(v)) return Variant();
  // Whole numbers are those that survive truncation to int64, i.e. from -2^63 up to,
  // but not including, 2^63; the range test keeps the cast defined.
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    const int64_t t = static_cast<int64_t>(v);
    if (static_cast<double>(t) == v) {
      if (isSigned || t < 0) return Variant(static_cast<long long>(t));
      return Variant(static_cast<unsigned long long>(t));
    }
  }
  return Variant(v);
}

Variant DecodeNumber(const RegisterLayout& layout, const _MODBUS_LINK_POINT_CONFIG& cfg,
                     const uint16_t* regs) {
  double raw = 0;
  switch (layout.family) {
    case RegisterFamily::Integer: {
      const uint64_t bits = GatherBits(layout, regs);
      raw = layout.isSigned ? static_cast<double>(SignExtend(layout, bits))
                            : static_cast<double>(bits);
      break;
    }
    case RegisterFamily::Bcd: {
      uint16_t words[4];
      GatherWords(layout, regs, words);
      raw = static_cast<double>(BcdToNumber(words, layout.registers));
      break;
    }
    case RegisterFamily::M10k: {
      uint16_t words[2];
      GatherWords(layout, regs, words);
      // Both sums fit 32 bits: at most 65535 * 10000 + 65535.
      if (layout.isSigned)
        raw = static_cast<int32_t>(static_cast<int16_t>(words[0])) * 10000 +
              static_cast<int16_t>(words[1]);
      else
        raw = static_cast<uint32_t>(words[0]) * 10000u + words[1];
      break;
    }
    default:
      return Variant();
  }
  return PublishScaled(raw / cfg.scaling + cfg.scalingOffset, layout.isSigned);
}

Variant DecodeFloat(const RegisterLayout& layout, const _MODBUS_LINK_POINT_CONFIG& cfg,
                    const uint16_t* regs) {
  const uint64_t bits = GatherBits(layout, regs);
  const bool single = layout.registers == 2;
  double raw;
  if (single) {
    const uint32_t pattern = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &pattern, sizeof f);
    raw = f;
  } else {
    std::memcpy(&raw, &bits, sizeof raw);
  }
  if (std::isnan(raw)) {
    if (zelko::oru_sdk::will_log(zelko::oru_sdk::LogLevel::Error))
      zelko::oru_sdk::log_message(
          zelko::oru_sdk::LogLevel::Error,
          std::error_code(modbus::MODBUS_COMPONENT_UTIL, modbus::modbus_error_category()),
          " : the value is NaN ");
    return Variant();
  }
  if (cfg.scaling == 0) return Variant();
  double v = raw / cfg.scaling + cfg.scalingOffset;
  if (single) v = static_cast<float>(v);  // overflow to infinity is caught below
  if (!std::isfinite(v)) return Variant();
  return Variant(v);
}

Variant DecodeBoolean(const _MODBUS_LINK_POINT_CONFIG& cfg, const uint16_t* regs) {
  if (cfg.bit == MODBUS_POINT_BIT_NONE) {
    VariantArray bits;
    bits.reserve(16);
    for (int i = 0; i < 16; ++i) bits.emplace_back(((regs[0] >> i) & 1) != 0);
    return Variant(std::move(bits));
  }
  // A register has 16 bits; a bit number beyond them names nothing to read.
  if (cfg.bit > 15) return Variant();
  return Variant(((regs[0] >> cfg.bit) & 1) != 0);
}

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

Variant DecodeText(const _MODBUS_LINK_POINT_CONFIG& cfg, const uint16_t* regs, bool variable) {
  std::string text = RegistersToBytes(regs, cfg.size > 0 ? static_cast<size_t>(cfg.size) : 0);
  if (variable) {
    const size_t end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
  }
  for (char& c : text) {
    if (c == '\0')
      c = ' ';
    else if (!Printable(static_cast<unsigned char>(c)))
      c = '?';
  }
  return Variant(std::move(text));
}

// Element (offset - start) of the block, or null when the point lies before it.
template <typename T>
const T* PointData(const Point* point, const void* block, uint32_t start,
                   _MODBUS_LINK_POINT_CONFIG& cfg) {
  if (!point || !block) return nullptr;
  cfg = point->GetPointCfgFromPoint();
  if (cfg.offset < start || cfg.size < 0) return nullptr;
  return static_cast<const T*>(block) + (cfg.offset - start);
}

// Decodes the registers of `point` as `dataType`, whatever data type the point has.
Variant ReadRegisters(_MODUBS_POINT_DATA_TYPE dataType, const Point* point, const void* block,
                      uint32_t start) {
  _MODBUS_LINK_POINT_CONFIG cfg;
  const uint16_t* regs = PointData<uint16_t>(point, block, start, cfg);
  const RegisterLayout* layout = FindRegisterLayout(dataType);
  if (!regs || !layout) return Variant();
  switch (layout->family) {
    case RegisterFamily::Boolean:
      return DecodeBoolean(cfg, regs);
    case RegisterFamily::Float:
      return DecodeFloat(*layout, cfg, regs);
    case RegisterFamily::Text:
      return DecodeText(cfg, regs, dataType == MODBUS_DATA_TYPE_VARCHARSTRING);
    default:
      return DecodeNumber(*layout, cfg, regs);
  }
}

// Write converters arrive with the set-value support; until then every write fails
// with a clear text and writes nothing.
int WriteNotAvailable(std::string& err) {
  err = MODBUS_ERRMSG_NOT_SUPPORT + "(value encoding is not available yet)";
  return -1;
}

}  // namespace

Variant ConverterBits(Point* point, const void* block, uint32_t start) {
  _MODBUS_LINK_POINT_CONFIG cfg;
  const uint8_t* bit = PointData<uint8_t>(point, block, start, cfg);
  if (!bit) return Variant();
  return Variant(*bit != 0);
}

Variant ConverterDummy(Point*, const void*, uint32_t) { return Variant(); }

#define MODBUS_REGISTER_CONVERTER(Name, Type)                                   \
  Variant Converter##Name(Point* point, const void* block, uint32_t start) {         \
    return ReadRegisters(MODBUS_DATA_TYPE_##Type, point, block, start);        \
  }
#define MODBUS_REGISTER_RCONVERTER(Name)                                        \
  int Rconverter##Name(const zelko::oru_sdk::NodePath&, const Variant*, std::string& err) { \
    return WriteNotAvailable(err);                                              \
  }

// Every register data type but "BOOLEAN" has both directions.
#define MODBUS_WRITABLE_TYPES(X)                                                 \
  X(Int16, INT16) X(Uint16, UINT16) X(Int16Swap, INT16SWAP) X(Uint16Swap, UINT16SWAP) \
  X(Int32, INT32) X(Uint32, UINT32) X(Int32Swap, INT32SWAP) X(Uint32Swap, UINT32SWAP) \
  X(Int32SwapSwap, INT32SWAPSWAP) X(Uint32SwapSwap, UINT32SWAPSWAP)               \
  X(Float32, FLOAT32) X(Float32Swap, FLOAT32SWAP) X(Int64, INT64) X(Uint64, UINT64) \
  X(Int64Swap, INT64SWAP) X(Uint64Swap, UINT64SWAP) X(Float64, FLOAT64)           \
  X(Float64Swap, FLOAT64SWAP) X(BCD16, BCD16) X(BCD32, BCD32) X(BCD32Swap, BCD32SWAP) \
  X(CharString, CHARSTRING) X(VarCharString, VARCHARSTRING) X(Int32M10K, INT32M10K) \
  X(Uint32M10K, UINT32M10K) X(Int32M10KSwap, INT32M10KSWAP) X(Uint32M10KSwap, UINT32M10KSWAP)

MODBUS_REGISTER_CONVERTER(Boolean, BOOLEAN)
#define MODBUS_BOTH_DIRECTIONS(Name, Type) \
  MODBUS_REGISTER_CONVERTER(Name, Type)    \
  MODBUS_REGISTER_RCONVERTER(Name)
MODBUS_WRITABLE_TYPES(MODBUS_BOTH_DIRECTIONS)
MODBUS_REGISTER_RCONVERTER(Bits)

namespace {

struct ConverterPair {
  _MODUBS_POINT_DATA_TYPE dataType;
  ConverterFunc read;
  RconverterFunc write;
};

#define MODBUS_PAIR_ROW(Name, Type) {MODBUS_DATA_TYPE_##Type, Converter##Name, Rconverter##Name},
// The converters of each register data type; "BOOLEAN" reads only.
const ConverterPair kRegisterConverters[] = {
    {MODBUS_DATA_TYPE_BOOLEAN, ConverterBoolean, nullptr},
    MODBUS_WRITABLE_TYPES(MODBUS_PAIR_ROW)};

const ConverterPair* FindRegisterConverters(_MODUBS_POINT_DATA_TYPE dataType) {
  for (const ConverterPair& row : kRegisterConverters)
    if (row.dataType == dataType) return &row;
  return nullptr;
}

}  // namespace

ConverterFunc GetConverter(const Point* point) {
  if (!point) return ConverterDummy;
  switch (point->GetPointTypeFromPoint()) {
    case MODBUS_POINT_TYPE_COIL:
    case MODBUS_POINT_TYPE_DISCRETE:
      return ConverterBits;
    case MODBUS_POINT_TYPE_HOLDING:
    case MODBUS_POINT_TYPE_INPUT: {
      const ConverterPair* row = FindRegisterConverters(point->GetPointDataTypeFromPoint());
      return row ? row->read : ConverterDummy;
    }
    default:
      return ConverterDummy;
  }
}

RconverterFunc GetRconverter(const Point* point) {
  if (!point) return nullptr;
  switch (point->GetPointTypeFromPoint()) {
    case MODBUS_POINT_TYPE_COIL:
      return RconverterBits;
    case MODBUS_POINT_TYPE_HOLDING: {
      const ConverterPair* row = FindRegisterConverters(point->GetPointDataTypeFromPoint());
      return row ? row->write : nullptr;
    }
    default:
      return nullptr;
  }
}
