#include "engine/value_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include <oru_sdk/logger.h>

#include <modbus/modbus.h>

#include "engine/modbus_proc_write.h"
#include "engine/register_layout.h"
#include "model/modbus_const.h"
#include "model/modbus_device.h"
#include "model/modbus_error_code.h"
#include "model/modbus_mgr.h"

using zelko::oru_sdk::NodePath;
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
// `cfg` is set to the point's settings (which live as long as the point).
template <typename T>
const T* PointData(const Point* point, const void* block, uint32_t start,
                   const _MODBUS_LINK_POINT_CONFIG*& cfg) {
  if (!point || !block) return nullptr;
  cfg = &point->GetPointCfgFromPoint();
  if (cfg->offset < start || cfg->size < 0) return nullptr;
  return static_cast<const T*>(block) + (cfg->offset - start);
}

// Decodes the registers of `point` as `dataType`, whatever data type the point has.
Variant ReadRegisters(_MODUBS_POINT_DATA_TYPE dataType, const Point* point, const void* block,
                      uint32_t start) {
  const _MODBUS_LINK_POINT_CONFIG* cfg = nullptr;
  const uint16_t* regs = PointData<uint16_t>(point, block, start, cfg);
  const RegisterLayout* layout = FindRegisterLayout(dataType);
  if (!regs || !layout) return Variant();
  switch (layout->family) {
    case RegisterFamily::Boolean:
      return DecodeBoolean(*cfg, regs);
    case RegisterFamily::Float:
      return DecodeFloat(*layout, *cfg, regs);
    case RegisterFamily::Text:
      return DecodeText(*cfg, regs, dataType == MODBUS_DATA_TYPE_VARCHARSTRING);
    default:
      return DecodeNumber(*layout, *cfg, regs);
  }
}

// ---- Write direction ----

// How a write converter takes its number from the value; the Variant accessor of the
// kind refuses any other kind with its own text.
enum class WriteKind { Double, Unsigned, Signed, Text };

WriteKind WriteKindOf(const RegisterLayout& layout) {
  switch (layout.family) {
    case RegisterFamily::Float:
      return WriteKind::Double;
    case RegisterFamily::Text:
      return WriteKind::Text;
    case RegisterFamily::Integer:
      // The unsigned types of 16 and 32 bits take an unsigned number; the 64-bit ones
      // take a signed one, whose bits are the same.
      return !layout.isSigned && layout.registers <= 2 ? WriteKind::Unsigned : WriteKind::Signed;
    default:  // BCD and M10K
      return WriteKind::Signed;
  }
}

int RefuseValue(const std::string& detail, std::string& err) {
  err = MODBUS_ERRMSG_PARAMETER_INVALID + detail;
  return -1;
}

// "INT64" and "INT64SWAP".
bool IsSigned64(const RegisterLayout& layout) {
  return layout.family == RegisterFamily::Integer && layout.isSigned && layout.registers == 4;
}

// x truncated toward zero as 64 bits: two's complement below zero, unsigned from 2^63
// up. False when x lies outside what 64 bits can hold (or is not a number).
bool TruncateTo64Bits(double x, uint64_t& bits) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(x >= -kTwo63 && x < 2 * kTwo63)) return false;  // NaN fails both tests
  bits = x >= kTwo63 ? static_cast<uint64_t>(x) : static_cast<uint64_t>(static_cast<int64_t>(x));
  return true;
}

// Encodes the scaled number x into the registers of a numeric layout.
int EncodeNumber(const RegisterLayout& layout, double x, uint16_t* regs, std::string& err) {
  if (layout.family == RegisterFamily::Float) {
    uint64_t bits;
    if (layout.registers == 2) {
      if (!(std::fabs(x) <= std::numeric_limits<float>::max()))
        return RefuseValue("(the value does not fit a single-precision float)", err);
      const float f = static_cast<float>(x);
      uint32_t pattern;
      std::memcpy(&pattern, &f, sizeof pattern);
      bits = pattern;
    } else {
      if (!std::isfinite(x)) return RefuseValue("(the value is not finite)", err);
      std::memcpy(&bits, &x, sizeof bits);
    }
    ScatterBits(layout, bits, regs);
    return 0;
  }
  uint64_t bits;
  if (!TruncateTo64Bits(x, bits)) return RefuseValue("(the value does not fit 64 bits)", err);
  // The signed 64-bit types hold below 2^63: more would read back as a negative number.
  if (IsSigned64(layout) && x >= 9223372036854775808.0)
    return RefuseValue("(the value does not fit a signed 64-bit integer)", err);
  uint16_t words[4] = {0, 0, 0, 0};
  switch (layout.family) {
    case RegisterFamily::Integer:
      ScatterBits(layout, bits, regs);  // keeps the low bits: larger values wrap around
      return 0;
    case RegisterFamily::Bcd: {
      // Packed BCD has no sign and four digits per register.
      const int64_t t = static_cast<int64_t>(bits);
      const int64_t limit = layout.registers == 1 ? 9999 : 99999999;
      if (t < 0 || t > limit)
        return RefuseValue("(BCD takes 0 to " + std::to_string(limit) + ")", err);
      NumberToBcd(static_cast<uint64_t>(t), words, layout.registers);
      break;
    }
    case RegisterFamily::M10k:
      // word0 = t / 10000 and word1 = the remainder, each as its low 16 bits; the
      // signed types divide t, the unsigned ones its low 32 bits.
      if (layout.isSigned) {
        const int64_t t = static_cast<int64_t>(bits);
        words[0] = static_cast<uint16_t>(t / 10000);
        words[1] = static_cast<uint16_t>(t % 10000);
      } else {
        const uint32_t u = static_cast<uint32_t>(bits);
        words[0] = static_cast<uint16_t>(u / 10000u);
        words[1] = static_cast<uint16_t>(u % 10000u);
      }
      break;
    default:
      return RefuseValue("(the data type can't be written)", err);
  }
  ScatterWords(layout, words, regs);
  return 0;
}

// A text byte that is neither printable, a blank nor 0 is sent as "?".
std::string WritableText(std::string text) {
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 0 && !Printable(b)) c = '?';
  }
  return text;
}

// The write converter of every holding-register data type: checks the value's kind,
// scales, encodes by the layout table and writes the point's registers.
int WriteRegisters(_MODUBS_POINT_DATA_TYPE dataType, const PointWriteView& target, const Variant* value,
                   std::string& err) {
  const RegisterLayout* layout = FindRegisterLayout(dataType);
  if (!layout || layout->family == RegisterFamily::Boolean)
    return RefuseValue("(the data type can't be written)", err);
  if (!value) {
    err = MODBUS_ERRMSG_VALUE_IS_NULL;
    return -1;
  }
  const _MODBUS_LINK_POINT_CONFIG& cfg = target.cfg;
  if (cfg.size <= 0) return RefuseValue("(the point has no registers to write)", err);
  // Checked before the buffer is sized from it: one request carries no more.
  if (cfg.size > MODBUS_MAX_WRITE_REGISTERS)
    return RefuseValue("(the point spans more registers than one write carries)", err);
  const auto count = static_cast<uint32_t>(cfg.size);
  std::vector<uint16_t> regs(std::max<size_t>(count, layout->registers), 0);

  const WriteKind kind = WriteKindOf(*layout);
  double v = 0;
  std::string text;
  try {
    switch (kind) {
      case WriteKind::Double:
        v = value->get_double();
        break;
      case WriteKind::Unsigned:
        // The number as given, a negative one too: scaled first, its low bits kept after.
        // Anything but an integer is refused with the unsigned accessor's text.
        v = value->is_int() ? static_cast<double>(value->get_int()) : static_cast<double>(value->get_uint());
        break;
      case WriteKind::Signed:
        // The signed 64-bit types take an unsigned number as the number it is (so 2^63 and
        // more are refused below); every other type takes its 64 bits as a signed number.
        v = value->is_uint() && IsSigned64(*layout) ? static_cast<double>(value->get_uint())
                                                     : static_cast<double>(value->get_int());
        break;
      case WriteKind::Text:
        text = value->get_string();
        break;
    }
  } catch (const std::exception& e) {
    err = e.what();
    return -1;
  }

  if (kind == WriteKind::Text) {
    BytesToRegisters(WritableText(std::move(text)), regs.data(), count);
  } else {
    // The inverse of the read direction's raw / scaling + scaling offset. A scaling of 0
    // (possible in restored, imported and cloned texts) would write 0 for every value.
    if (cfg.scaling == 0) return RefuseValue("(the scaling is 0)", err);
    const double x = (v - cfg.scalingOffset) * cfg.scaling;
    if (!std::isfinite(x)) return RefuseValue("(the value is not finite)", err);
    if (EncodeNumber(*layout, x, regs.data(), err) < 0) return -1;
  }
  return WriteHoldingProc(target.device.get(), cfg.offset, count, regs.data(), err);
}

// A coil point writes one byte, 1 for true and 0 for false, with the count 1; scaling
// plays no part.
int WriteBits(const PointWriteView& target, const Variant* value, std::string& err) {
  if (!value) {
    err = MODBUS_ERRMSG_VALUE_IS_NULL;
    return -1;
  }
  unsigned char coil;
  try {
    coil = value->get_bool() ? 1 : 0;
  } catch (const std::exception& e) {
    err = e.what();
    return -1;
  }
  return WriteCoilProc(target.device.get(), target.cfg.offset, 1, &coil, err);
}

}  // namespace

bool FindPointWriteView(const NodePath& path, PointWriteView& view, std::string& err) {
  view.device = FindDeviceFromPath(path, err);
  if (!view.device) return false;
  // Without the device mutex, which a poll cycle or a write holds for its requests: a
  // point's settings never change once it is in the index (an edit puts a new point in
  // its place), so the point found is one consistent view of them.
  const PointPtr point = view.device->FindPoint2ChildrenMap(path, err);
  if (point) {
    view.cfg = point->GetPointCfgFromPoint();
    view.type = point->GetPointTypeFromPoint();
    view.dataType = point->GetPointDataTypeFromPoint();
    view.write = point->GetRconverterFromPoint();
  }
  return point != nullptr;
}

int WritePointValue(const PointWriteView& view, const Variant* value, std::string& err) {
  if (view.type == MODBUS_POINT_TYPE_COIL && view.write == RconverterBits) return WriteBits(view, value, err);
  if (view.type == MODBUS_POINT_TYPE_HOLDING && view.write != nullptr) {
    return WriteRegisters(view.dataType, view, value, err);
  }
  err = MODBUS_ERRMSG_NOT_SUPPORT + "(the point can't be written)";
  return -1;
}

namespace {

// A write converter called with a path writes as the set-value operation does (one look
// at the point, then WritePointValue), and only to a point it is the converter of: after
// an edit of the data type or register kind, the point at the path is another one.
int WriteByConverter(const NodePath& path, RconverterFunc self, const Variant* value, std::string& err) {
  PointWriteView view;
  if (!FindPointWriteView(path, view, err)) return -1;
  if (view.write != self) {
    err = MODBUS_ERRMSG_NOT_SUPPORT + "(the point " + path.to_string() + " was changed meanwhile)";
    return -1;
  }
  return WritePointValue(view, value, err);
}

}  // namespace

Variant ConverterBits(Point* point, const void* block, uint32_t start) {
  const _MODBUS_LINK_POINT_CONFIG* cfg = nullptr;
  const uint8_t* bit = PointData<uint8_t>(point, block, start, cfg);
  if (!bit) return Variant();
  return Variant(*bit != 0);
}

Variant ConverterDummy(Point*, const void*, uint32_t) { return Variant(); }

#define MODBUS_REGISTER_CONVERTER(Name, Type)                                   \
  Variant Converter##Name(Point* point, const void* block, uint32_t start) {         \
    return ReadRegisters(MODBUS_DATA_TYPE_##Type, point, block, start);        \
  }
#define MODBUS_REGISTER_RCONVERTER(Name, Type)                                         \
  int Rconverter##Name(const NodePath& path, const Variant* value, std::string& err) { \
    return WriteByConverter(path, Rconverter##Name, value, err);                       \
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
  MODBUS_REGISTER_RCONVERTER(Name, Type)
MODBUS_WRITABLE_TYPES(MODBUS_BOTH_DIRECTIONS)

int RconverterBits(const NodePath& path, const Variant* value, std::string& err) {
  return WriteByConverter(path, RconverterBits, value, err);
}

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
