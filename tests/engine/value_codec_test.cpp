// Read converters and the choice of a point's converters, over register vectors as the
// Modbus client delivers them.
#include "engine/value_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include <oru_sdk/logger.h>

#include "engine/register_layout.h"
#include "tests/support/link_records.h"

namespace {

using zelko::oru_sdk::Variant;
using zelko::oru_sdk::VariantArray;
using zelko::oru_sdk::VariantType;

// The raw value is divided by the scaling, so 1.0 leaves it unchanged; 0 is no neutral value here,
// as it makes a register value decode to null.
constexpr double kNoScaling = 1.0;

// The settings of a point that decoding depends on, defaulting to an unscaled INT16 holding
// register at address 0. The default bit asks for the whole register. The number of registers
// matters to the text types only, so the numeric cases leave it at 0.
struct PointSpec {
  _MODBUS_POINT_TYPE type = MODBUS_POINT_TYPE_HOLDING;
  _MODUBS_POINT_DATA_TYPE dataType = MODBUS_DATA_TYPE_INT16;
  double scaling = kNoScaling;
  double scalingOffset = 0;
  uint8_t bit = MODBUS_POINT_BIT_NONE;
  uint32_t numberOfRegisters = 0;
  uint32_t offset = 0;
};

// Sets both types before asking for the converters, because GetConverter and GetRconverter read
// them from the point; the other way round the choice would rest on the types set earlier. May be
// called again on the same point to replace its settings.
void Configure(Point& p, const PointSpec& s) {
  p.SetPointType2Point(s.type);
  p.SetPointDataType2Point(s.dataType);
  _MODBUS_LINK_POINT_CONFIG cfg = modbus_test::PointCfg(s.type, s.dataType, s.offset, s.numberOfRegisters);
  cfg.scaling = s.scaling;
  cfg.scalingOffset = s.scalingOffset;
  cfg.bit = s.bit;
  p.SetPointCfg2Point(cfg);
  p.SetConverter2Point(GetConverter(&p));
  p.SetRConverter2Point(GetRconverter(&p));
}

// Decodes `regs`, a block starting at address `start`, as the poll cycle does.
Variant Decode(const PointSpec& s, const std::vector<uint16_t>& regs, uint32_t start = 0) {
  Point p;
  Configure(p, s);
  // The converter gets the whole block and the address it starts at, and finds the point by the
  // difference: offset 12 in a block from 10 is element 2. It is given no length, so regs must
  // reach to the point's last register.
  return p.GetConverterFromPoint()(&p, regs.data(), start);
}

// A holding register spec at address 0 with the given data type; tests adjust the returned copy
// where they need a bit, an offset or a text length.
PointSpec Type(_MODUBS_POINT_DATA_TYPE t, double scaling = kNoScaling) {
  PointSpec s;
  s.dataType = t;
  s.scaling = scaling;
  return s;
}

// The 64-bit parameter types pick the signed or unsigned kind of Variant, which ExpectSame
// compares as well as the value.
Variant Int(long long v) { return Variant(v); }
Variant UInt(unsigned long long v) { return Variant(v); }
// Takes the bits lowest first, so 0x0005 is written 1, 0, 1, 0 and so on. The comparison with 0
// turns each int into a bool, so the array holds booleans and not integers.
Variant Bools(std::initializer_list<int> bits) {
  VariantArray a;
  for (int b : bits) a.emplace_back(b != 0);
  return Variant(a);
}

// One row of a decoding table: regs are in address order, and what names the row in a failure
// message, since all rows share one assertion.
struct Case {
  const char* what;
  PointSpec point;
  std::vector<uint16_t> regs;
  Variant expected;
};

// The value and its kind: an Int 5 and a UInt 5 are different publications.
void ExpectSame(const Variant& got, const Variant& expected, const char* what) {
  EXPECT_EQ(got.get_type(), expected.get_type()) << what << ": got " << got;
  EXPECT_EQ(got, expected) << what;
}

// Unswapped types hold the high word first: 0x0002, 0x0001 is 2 * 65536 + 1 = 131073. SWAP
// reverses the words, or the two bytes of a 16-bit type (0x0180 is read as 0x8001). SWAPSWAP
// reverses the bytes as well, so 0x0102, 0x0304 becomes 0x04030201 = 67305985.
TEST(ReadConverterTest, DecodesEveryRegisterDataType) {
  // M10K types count the high word in ten thousands: 65535 * 10000 + 65535 = 655415535. In the
  // signed form each word has its own sign, so all ones give -1 * 10000 - 1 = -10001. A BCD nibble
  // above 9 counts as 0, which turns 0x12AB into 1200.
  const std::vector<Case> cases = {
      {"INT16 all ones", Type(MODBUS_DATA_TYPE_INT16), {0xFFFF}, Int(-1)},
      {"UINT16 all ones", Type(MODBUS_DATA_TYPE_UINT16), {0xFFFF}, UInt(65535)},
      {"INT16SWAP", Type(MODBUS_DATA_TYPE_INT16SWAP), {0x0180}, Int(-32767)},
      {"UINT16SWAP", Type(MODBUS_DATA_TYPE_UINT16SWAP), {0x0180}, UInt(0x8001)},
      {"INT32", Type(MODBUS_DATA_TYPE_INT32), {0x0002, 0x0001}, Int(131073)},
      {"INT32 negative", Type(MODBUS_DATA_TYPE_INT32), {0xFFFF, 0xFFFE}, Int(-2)},
      {"UINT32 all ones", Type(MODBUS_DATA_TYPE_UINT32), {0xFFFF, 0xFFFF}, UInt(4294967295u)},
      {"INT32SWAP", Type(MODBUS_DATA_TYPE_INT32SWAP), {0x0001, 0x0002}, Int(131073)},
      {"UINT32SWAP", Type(MODBUS_DATA_TYPE_UINT32SWAP), {0xFFFE, 0xFFFF}, UInt(4294967294u)},
      {"INT32SWAPSWAP", Type(MODBUS_DATA_TYPE_INT32SWAPSWAP), {0x0102, 0x0304}, Int(67305985)},
      {"INT32SWAPSWAP negative", Type(MODBUS_DATA_TYPE_INT32SWAPSWAP), {0xFEFF, 0xFFFF}, Int(-2)},
      {"UINT32SWAPSWAP", Type(MODBUS_DATA_TYPE_UINT32SWAPSWAP), {0x0102, 0x0304}, UInt(67305985)},
      {"FLOAT32", Type(MODBUS_DATA_TYPE_FLOAT32), {0x4148, 0x0000}, Variant(12.5)},
      {"FLOAT32SWAP", Type(MODBUS_DATA_TYPE_FLOAT32SWAP), {0x0000, 0x4148}, Variant(12.5)},
      {"FLOAT64", Type(MODBUS_DATA_TYPE_FLOAT64), {0x4029, 0, 0, 0}, Variant(12.5)},
      {"FLOAT64SWAP", Type(MODBUS_DATA_TYPE_FLOAT64SWAP), {0, 0, 0, 0x4029}, Variant(12.5)},
      {"FLOAT32 whole stays a double", Type(MODBUS_DATA_TYPE_FLOAT32), {0x4000, 0}, Variant(2.0)},
      {"INT64 all ones", Type(MODBUS_DATA_TYPE_INT64), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, Int(-1)},
      {"INT64 minimum", Type(MODBUS_DATA_TYPE_INT64), {0x8000, 0, 0, 0}, Int(INT64_MIN)},
      // 2^63 - 1 becomes the double 2^63, which is no longer a whole int64.
      {"INT64 maximum", Type(MODBUS_DATA_TYPE_INT64), {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF},
       Variant(9223372036854775808.0)},
      {"UINT64 third word", Type(MODBUS_DATA_TYPE_UINT64), {0, 0, 0x0001, 0}, UInt(65536)},
      {"UINT64 all ones", Type(MODBUS_DATA_TYPE_UINT64), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       Variant(18446744073709551616.0)},
      {"INT64SWAP", Type(MODBUS_DATA_TYPE_INT64SWAP), {0x0001, 0, 0, 0x0002},
       Int(0x0002000000000001LL)},
      {"UINT64SWAP all ones", Type(MODBUS_DATA_TYPE_UINT64SWAP), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       Variant(18446744073709551616.0)},
      {"BCD16", Type(MODBUS_DATA_TYPE_BCD16), {0x1234}, Int(1234)},
      {"BCD16 nibbles above 9", Type(MODBUS_DATA_TYPE_BCD16), {0x12AB}, Int(1200)},
      {"BCD32", Type(MODBUS_DATA_TYPE_BCD32), {0x1234, 0x5678}, Int(12345678)},
      {"BCD32SWAP", Type(MODBUS_DATA_TYPE_BCD32SWAP), {0x5678, 0x1234}, Int(12345678)},
      {"INT32M10K all ones", Type(MODBUS_DATA_TYPE_INT32M10K), {0xFFFF, 0xFFFF}, Int(-10001)},
      {"UINT32M10K all ones", Type(MODBUS_DATA_TYPE_UINT32M10K), {0xFFFF, 0xFFFF},
       UInt(655415535)},
      {"INT32M10KSWAP", Type(MODBUS_DATA_TYPE_INT32M10KSWAP), {0x0003, 0x0001}, Int(10003)},
      {"UINT32M10KSWAP", Type(MODBUS_DATA_TYPE_UINT32M10KSWAP), {0xFFFF, 0x0001}, UInt(75535)},
  };
  // The 64-bit integers pass through a double even without scaling, so only values that fit its
  // 53-bit mantissa come back exactly. The INT64SWAP row, 2^49 + 1, still does.
  for (const Case& c : cases) ExpectSame(Decode(c.point, c.regs), c.expected, c.what);
}

// A whole result of an integer type is published as an integer, a fractional one as a double: 20 /
// 10 gives Int 2, 15 / 10 gives 1.5. The result is not held to the raw type's range, so an INT16
// of 20000 over 0.5 becomes 40000.
TEST(ReadConverterTest, ScalingRule) {
  PointSpec offsetHalf = Type(MODBUS_DATA_TYPE_INT16);
  offsetHalf.scalingOffset = 0.5;
  PointSpec negativeUnsigned = Type(MODBUS_DATA_TYPE_UINT16, -1);
  // Results that are not finite become null. 2^64 / 1e-300 is about 1.8e319, beyond the largest
  // double. The last FLOAT32 row starts from the largest finite single; doubled, it would fit a
  // double, but it is null because the result must fit single precision.
  const std::vector<Case> cases = {
      {"fraction", Type(MODBUS_DATA_TYPE_INT16, 10), {15}, Variant(1.5)},
      {"whole after scaling", Type(MODBUS_DATA_TYPE_INT16, 10), {20}, Int(2)},
      {"beyond the raw range", Type(MODBUS_DATA_TYPE_INT16, 0.5), {20000}, Int(40000)},
      {"unsigned beyond the raw range", Type(MODBUS_DATA_TYPE_UINT16, 0.5), {0xFFFF},
       UInt(131070)},
      {"scaling offset", offsetHalf, {10}, Variant(10.5)},
      // An unsigned type below zero keeps the scaled value, as a signed integer.
      {"unsigned below zero", negativeUnsigned, {5}, Int(-5)},
      {"BCD scaled", Type(MODBUS_DATA_TYPE_BCD16, 100), {0x1250}, Variant(12.5)},
      {"M10K scaled", Type(MODBUS_DATA_TYPE_UINT32M10K, 2), {0x0001, 0x0002}, UInt(5001)},
      {"integer scaling 0", Type(MODBUS_DATA_TYPE_INT16, 0), {7}, Variant()},
      {"integer scaling 0 of raw 0", Type(MODBUS_DATA_TYPE_INT16, 0), {0}, Variant()},
      {"UINT64 scaling 0", Type(MODBUS_DATA_TYPE_UINT64, 0), {0, 0, 0, 1}, Variant()},
      {"overflow to infinity", Type(MODBUS_DATA_TYPE_UINT64, 1e-300),
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, Variant()},
      // The single nearest to 1.1, over 10, rounded to single precision again.
      {"FLOAT32 single precision", Type(MODBUS_DATA_TYPE_FLOAT32, 10), {0x3F8C, 0xCCCD},
       Variant(static_cast<double>(0.11f))},
      {"FLOAT64 keeps double precision", Type(MODBUS_DATA_TYPE_FLOAT64, 10),
       {0x3FF1, 0x9999, 0x9999, 0x999A}, Variant(1.1 / 10)},
      {"FLOAT32 infinity", Type(MODBUS_DATA_TYPE_FLOAT32), {0x7F80, 0}, Variant()},
      {"FLOAT32 overflow after scaling", Type(MODBUS_DATA_TYPE_FLOAT32, 0.5), {0x7F7F, 0xFFFF},
       Variant()},
  };
  for (const Case& c : cases) ExpectSame(Decode(c.point, c.regs), c.expected, c.what);
  // Pins the number itself, without the cast used in the table. Dividing in double precision and
  // not rounding back would give about 0.1100000024 instead.
  EXPECT_DOUBLE_EQ(Decode(Type(MODBUS_DATA_TYPE_FLOAT32, 10), {0x3F8C, 0xCCCD}).get_double(),
                   0.10999999940395355);
}

// Collects log texts by replacing the process-wide log sink for its own lifetime. The sink holds a
// pointer to this object, so captures that overlap must end in reverse order of their creation.
class LogCapture {
 public:
  LogCapture() {
    // Installed in the constructor body, when mutex_ and lines_ already exist; as an initializer
    // of previous_, which is declared first, the sink could be called before they are constructed.
    previous_ = zelko::oru_sdk::set_log_sink([this](const zelko::oru_sdk::LogRecord& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(r.text);
    });
  }
  // The body runs before the members are destroyed, so the sink is replaced while the mutex and
  // the lines it uses are still alive.
  ~LogCapture() { zelko::oru_sdk::set_log_sink(previous_); }
  // Returns a copy made under the lock, so a matcher can walk it while further records arrive.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  zelko::oru_sdk::LogSink previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ReadConverterTest, FloatNaNIsNullAndLoggedScalingZeroIsNullSilently) {
  LogCapture log;
  // Must come before the NaN cases: the empty log checked next shows that a zero scaling is not
  // reported as NaN.
  ExpectSame(Decode(Type(MODBUS_DATA_TYPE_FLOAT32, 0), {0x4148, 0}), Variant(), "scaling 0");
  EXPECT_THAT(log.Lines(), ::testing::IsEmpty());

  ExpectSame(Decode(Type(MODBUS_DATA_TYPE_FLOAT32), {0x7FC0, 0}), Variant(), "FLOAT32 NaN");
  // With the words reversed this is 0x7FF0000100000000: all exponent bits set and a nonzero
  // mantissa. Without the 1 it would be an infinity, which is not what this case is about.
  ExpectSame(Decode(Type(MODBUS_DATA_TYPE_FLOAT64SWAP), {0, 0, 1, 0x7FF0}), Variant(),
             "FLOAT64 NaN");
  // Exactly two lines, one for each NaN. Only a part of each is compared, so the text around it
  // may vary.
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre(
                               ::testing::HasSubstr("(6): Util -  : the value is NaN "),
                               ::testing::HasSubstr("(6): Util -  : the value is NaN ")));
}

TEST(ReadConverterTest, BooleanBitsAndWholeRegister) {
  // Selects a single bit, which decodes to one boolean; a spec that keeps MODBUS_POINT_BIT_NONE
  // yields an array of sixteen.
  auto bit = [](int n) {
    PointSpec s = Type(MODBUS_DATA_TYPE_BOOLEAN);
    s.bit = static_cast<uint8_t>(n);
    return s;
  };
  const std::vector<Case> cases = {
      {"bit 3 set", bit(3), {0x0008}, Variant(true)},
      {"bit 3 clear", bit(3), {0xFFF7}, Variant(false)},
      {"bit 0", bit(0), {0x0001}, Variant(true)},
      {"bit 15", bit(15), {0x8000}, Variant(true)},
      {"whole register", Type(MODBUS_DATA_TYPE_BOOLEAN), {0x0005},
       Bools({1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"whole register, high bit", Type(MODBUS_DATA_TYPE_BOOLEAN), {0x8000},
       Bools({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      // A register has no bit 16 or above: nothing to decode.
      {"bit 16", bit(16), {0xFFFF}, Variant()},
      {"bit 254", bit(254), {0xFFFF}, Variant()},
  };
  for (const Case& c : cases) ExpectSame(Decode(c.point, c.regs), c.expected, c.what);
}

// The high byte is the first character. Bytes outside 0x20 to 0x7E become a question mark, except
// NUL: CHARSTRING turns it into a blank and goes on, VARCHARSTRING ends there. So 0x4142, 0x4300,
// 0x0001 gives "ABC", two blanks and a question mark, or just "ABC".
TEST(ReadConverterTest, CharacterStrings) {
  // Text has no fixed width, so the number of registers decides how much is read; with 0 the
  // result is an empty string, not null.
  auto text = [](_MODUBS_POINT_DATA_TYPE t, uint32_t n) {
    PointSpec s = Type(t);
    s.numberOfRegisters = n;
    return s;
  };
  const std::vector<Case> cases = {
      {"CHARSTRING", text(MODBUS_DATA_TYPE_CHARSTRING, 3), {0x4142, 0x4300, 0x0001},
       Variant("ABC  ?")},
      {"VARCHARSTRING", text(MODBUS_DATA_TYPE_VARCHARSTRING, 3), {0x4142, 0x4300, 0x0001},
       Variant("ABC")},
      {"VARCHARSTRING stops inside a register", text(MODBUS_DATA_TYPE_VARCHARSTRING, 2),
       {0x4100, 0x4243}, Variant("A")},
      {"VARCHARSTRING without NUL", text(MODBUS_DATA_TYPE_VARCHARSTRING, 2), {0x4142, 0x437E},
       Variant("ABC~")},
      {"blank, DEL and high bytes", text(MODBUS_DATA_TYPE_CHARSTRING, 2), {0x207F, 0x80FF},
       Variant(" ???")},
      {"VARCHARSTRING replaces before the end", text(MODBUS_DATA_TYPE_VARCHARSTRING, 2),
       {0x0A41, 0x0042}, Variant("?A")},
      {"no registers", text(MODBUS_DATA_TYPE_CHARSTRING, 0), {0x4142}, Variant("")},
  };
  for (const Case& c : cases) ExpectSame(Decode(c.point, c.regs), c.expected, c.what);
}

TEST(ReadConverterTest, LongStringsAreDecodedWhole) {
  // 200 registers: far beyond 127, the most a 254-character buffer would hold.
  std::vector<uint16_t> regs(200);
  std::string expected;
  for (size_t i = 0; i < regs.size(); ++i) {
    // Upper and lower case letters cycle together, so register 0 is "Aa" and register 26 is "Aa"
    // again; swapped bytes or a skipped register would show in the text.
    const char hi = static_cast<char>('A' + i % 26), lo = static_cast<char>('a' + i % 26);
    regs[i] = static_cast<uint16_t>((hi << 8) | lo);
    expected += hi;
    expected += lo;
  }
  PointSpec s = Type(MODBUS_DATA_TYPE_CHARSTRING);
  s.numberOfRegisters = 200;
  ExpectSame(Decode(s, regs), Variant(expected), "CHARSTRING");
  s.dataType = MODBUS_DATA_TYPE_VARCHARSTRING;
  regs[150] = 0x5A00;  // "Z" then the end of the text, at character 302
  // The expected text was built before register 150 was overwritten. Its first 300 characters come
  // from registers 0 to 149, then follows the Z.
  ExpectSame(Decode(s, regs), Variant(expected.substr(0, 300) + "Z"), "VARCHARSTRING");
}

TEST(ReadConverterTest, BitPointsAndPointsInsideABlock) {
  // One byte per bit, unlike the 16-bit register blocks. The block starts at 100, so offset 101
  // reads the 2, which shows that a nonzero byte other than 1 is true, and offset 102 reads the 0.
  const std::vector<uint8_t> bits = {0, 2, 0, 1};
  for (auto type : {MODBUS_POINT_TYPE_COIL, MODBUS_POINT_TYPE_DISCRETE}) {
    PointSpec s;
    s.type = type;
    s.dataType = MODBUS_DATA_TYPE_FLOAT64;  // plays no part for bits
    // Would make a register value null; bits ignore the scaling.
    s.scaling = 0;
    Point p;
    for (uint32_t offset : {101u, 102u}) {
      s.offset = offset;
      Configure(p, s);
      ExpectSame(p.GetConverterFromPoint()(&p, bits.data(), 100), Variant(offset == 101),
                 "bit in block");
    }
  }
  // A register point at offset 12 of a block read from address 10.
  PointSpec s = Type(MODBUS_DATA_TYPE_INT32);
  // Read from address 10, the point is at elements 2 and 3, and the nines around it would spoil
  // the value if the index were off by one. For the block from 13, the unsigned difference 12 - 13
  // would wrap to a huge index, so null is expected.
  s.offset = 12;
  ExpectSame(Decode(s, {9, 9, 0x0001, 0x0000, 9}, 10), Int(65536), "register in block");
  // A block that starts after the point does not hold it.
  ExpectSame(Decode(s, {0, 0, 0}, 13), Variant(), "block after the point");
}

TEST(ReadConverterTest, NullInputsAndUnknownTypesGiveNull) {
  Point p;
  Configure(p, Type(MODBUS_DATA_TYPE_INT16));
  const uint16_t reg = 5;
  // The converters are called directly here, because Decode cannot pass a null point.
  EXPECT_TRUE(ConverterInt16(&p, nullptr, 0).is_null());
  EXPECT_TRUE(ConverterInt16(nullptr, &reg, 0).is_null());
  EXPECT_TRUE(ConverterBits(nullptr, &reg, 0).is_null());
  // This point has 0 registers, which with data would give an empty string; missing data still
  // gives null.
  EXPECT_TRUE(ConverterCharString(&p, nullptr, 0).is_null());

  PointSpec unknownData = Type(MODBUS_DATA_TYPE_UNKNOWN);
  PointSpec outside = Type(static_cast<_MODUBS_POINT_DATA_TYPE>(30));
  PointSpec unknownType = Type(MODBUS_DATA_TYPE_INT16);
  unknownType.type = MODBUS_POINT_TYPE_UNKNOWN;
  // Four registers are enough for the widest numeric type, so null can only come from the types.
  for (const PointSpec& s : {unknownData, outside, unknownType})
    ExpectSame(Decode(s, {1, 2, 3, 4}), Variant(), "unknown");
}

// The reader falls back to ConverterDummy, so Decode can call it unchecked, while a null writer
// marks a point that cannot be written and has to be tested for. Coils and discrete inputs ignore
// the data type.
TEST(ConverterChoiceTest, PairsByRegisterTypeAndDataType) {
  struct Row {
    _MODBUS_POINT_TYPE type;
    _MODUBS_POINT_DATA_TYPE dataType;
    ConverterFunc read;
    RconverterFunc write;
  };
  const Row rows[] = {
      {MODBUS_POINT_TYPE_COIL, MODBUS_DATA_TYPE_UNKNOWN, ConverterBits, RconverterBits},
      {MODBUS_POINT_TYPE_COIL, MODBUS_DATA_TYPE_FLOAT32, ConverterBits, RconverterBits},
      {MODBUS_POINT_TYPE_DISCRETE, MODBUS_DATA_TYPE_INT16, ConverterBits, nullptr},
      {MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_BOOLEAN, ConverterBoolean, nullptr},
      {MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, ConverterInt16, RconverterInt16},
      {MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_UINT32SWAPSWAP, ConverterUint32SwapSwap,
       RconverterUint32SwapSwap},
      {MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_FLOAT64SWAP, ConverterFloat64Swap,
       RconverterFloat64Swap},
      {MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_VARCHARSTRING, ConverterVarCharString,
       RconverterVarCharString},
      {MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_UINT32M10KSWAP, ConverterUint32M10KSwap,
       RconverterUint32M10KSwap},
      {MODBUS_POINT_TYPE_INPUT, MODBUS_DATA_TYPE_BOOLEAN, ConverterBoolean, nullptr},
      {MODBUS_POINT_TYPE_INPUT, MODBUS_DATA_TYPE_BCD32SWAP, ConverterBCD32Swap, nullptr},
      {MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_UNKNOWN, ConverterDummy, nullptr},
      {MODBUS_POINT_TYPE_INPUT, static_cast<_MODUBS_POINT_DATA_TYPE>(0), ConverterDummy, nullptr},
      {MODBUS_POINT_TYPE_UNKNOWN, MODBUS_DATA_TYPE_INT16, ConverterDummy, nullptr},
      {static_cast<_MODBUS_POINT_TYPE>(9), MODBUS_DATA_TYPE_INT16, ConverterDummy, nullptr},
  };
  for (const Row& r : rows) {
    Point p;
    p.SetPointType2Point(r.type);
    p.SetPointDataType2Point(r.dataType);
    EXPECT_EQ(GetConverter(&p), r.read) << r.type << "/" << r.dataType;
    EXPECT_EQ(GetRconverter(&p), r.write) << r.type << "/" << r.dataType;
  }
  // Every holding data type from "INT16" on can be written; no input register can.
  for (int t = MODBUS_DATA_TYPE_INT16; t <= MODBUS_DATA_TYPE_UINT32M10KSWAP; ++t) {
    Point p;
    p.SetPointDataType2Point(static_cast<_MODUBS_POINT_DATA_TYPE>(t));
    p.SetPointType2Point(MODBUS_POINT_TYPE_HOLDING);
    EXPECT_NE(GetRconverter(&p), nullptr) << t;
    // Kept to compare after the same point is turned into an input register: the reader must stay
    // the same while the writer disappears.
    ConverterFunc holdingRead = GetConverter(&p);
    p.SetPointType2Point(MODBUS_POINT_TYPE_INPUT);
    EXPECT_EQ(GetRconverter(&p), nullptr) << t;
    EXPECT_EQ(GetConverter(&p), holdingRead) << t;
    // Without this, the equality above would also hold if both types fell back to the dummy.
    EXPECT_NE(holdingRead, ConverterDummy) << t;
  }
  EXPECT_EQ(GetConverter(nullptr), ConverterDummy);
  EXPECT_EQ(GetRconverter(nullptr), nullptr);
}

// The write direction puts values together through the same table; each layout's
// scatter must undo its gather, or a written value would read back differently.
TEST(RegisterLayoutTest, ScatterUndoesGather) {
  // All eight bytes differ, so any byte or word put back in the wrong place shows.
  const std::vector<uint16_t> regs = {0x0102, 0x0304, 0x0506, 0x0708};
  for (int t = MODBUS_DATA_TYPE_BOOLEAN; t <= MODBUS_DATA_TYPE_UINT32M10KSWAP; ++t) {
    const RegisterLayout* layout = FindRegisterLayout(static_cast<_MODUBS_POINT_DATA_TYPE>(t));
    ASSERT_NE(layout, nullptr) << t;
    if (layout->registers == 0) continue;  // text: its own pair below
    std::vector<uint16_t> back(4, 0);
    ScatterBits(*layout, GatherBits(*layout, regs.data()), back.data());
    // Only the registers the layout covers are compared; the rest of back stays zero.
    EXPECT_EQ(std::vector<uint16_t>(back.begin(), back.begin() + layout->registers),
              std::vector<uint16_t>(regs.begin(), regs.begin() + layout->registers))
        << t;
  }
  EXPECT_EQ(FindRegisterLayout(MODBUS_DATA_TYPE_UNKNOWN), nullptr);
  EXPECT_EQ(FindRegisterLayout(static_cast<_MODUBS_POINT_DATA_TYPE>(30)), nullptr);

  // Four decimal digits per register, the most significant first.
  uint16_t bcd[2];
  NumberToBcd(12345678, bcd, 2);
  EXPECT_EQ(bcd[0], 0x1234);
  EXPECT_EQ(bcd[1], 0x5678);
  EXPECT_EQ(BcdToNumber(bcd, 2), 12345678u);

  // Left uninitialized on purpose of the check: the zero expected in the third register must be
  // written as padding by BytesToRegisters.
  uint16_t text[3];
  BytesToRegisters("ABC", text, 3);
  EXPECT_EQ(std::vector<uint16_t>(text, text + 3), (std::vector<uint16_t>{0x4142, 0x4300, 0}));
  // The padding comes back as NUL bytes, untrimmed. The explicit length 6 is needed, since a
  // string built from the literal alone would end at the first NUL.
  EXPECT_EQ(RegistersToBytes(text, 3), std::string("ABC\0\0\0", 6));
}

}  // namespace
