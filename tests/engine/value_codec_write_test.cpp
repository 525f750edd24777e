// Write converters against a real slave, through the set-value operation as the "Set"
// action uses them: each data type's value goes out as the registers the layout table
// gives, and the point's read converter turns the slave's registers back into the value.
// Wrong kinds and values the registers can't hold are refused before anything is sent.
#include "engine/value_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <modbus/modbus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/engine/point_line_fixture.h"

namespace point_test {
namespace {

using ::testing::HasSubstr;

// Sends values through the converters of real points to a test slave and compares what arrived
// with tables of expected registers. Write adds a point and calls the converter that the point
// itself carries, so a case covers the choice of converter as well as the encoding. The round-trip
// test then feeds the slave's stored registers to the read converter of the same point. A positive
// result is the number of registers or coils written, and -1 is a refusal with its reason in err.
// The cases of a test share one slave and one request log, so it matters when that log is cleared
// and read.
Variant Int(long long v) { return Variant(v); }
Variant UInt(unsigned long long v) { return Variant(v); }

// Builds the expected text by making the same kind of SDK exception and taking its what(), so the
// tests fix the detail, such as "not a double", without repeating how the SDK words the error
// around it.
std::string KindText(const char* detail) {
  return sdk::exception(sdk::make_oru_error(sdk::errc::variant_type), detail).what();
}

class WriteConverterTest : public PointLineTest {
 protected:
  // Adds a point for `spec` at a fresh name and writes `value` to it.
  int Write(const PointSpec& spec, const Variant& value, std::string& err, NodePath* pathOut = nullptr) {
    const std::string name = "p" + std::to_string(next_++);
    AddPoint(kDev, name, spec);
    const NodePath path = kDev / name;
    if (pathOut) *pathOut = path;
    auto point = FindPoint(path);
    if (!point || !point->GetRconverterFromPoint()) {
      ADD_FAILURE() << "no writable point " << path;
      return -100;
    }
    return SetValueProc(path, &value, err);
  }

  int next_ = 0;
};

// Numeric types leave numberOfRegisters at 1 even where they span two or four registers, because
// their data type sets the width. The text types take their length from it.
PointSpec Holding(_MODUBS_POINT_DATA_TYPE type, uint32_t offset, uint32_t numberOfRegisters = 1) {
  PointSpec s;
  s.dataType = type;
  s.offset = offset;
  s.numberOfRegisters = numberOfRegisters;
  return s;
}

struct RoundTrip {
  const char* what;
  PointSpec point;
  Variant value;
  std::vector<uint16_t> wire;  // the registers the slave receives
  Variant readBack;            // what the read converter makes of them
};

TEST_F(WriteConverterTest, EveryDataTypeGoesOutByTheLayoutAndReadsBack) {
  // Writing takes the offset off before it scales, and reading reverses that: 7 goes out as (7 -
  // 2) * 10 = 50 and comes back as 50 / 10 + 2 = 7.
  PointSpec scaled = Holding(MODBUS_DATA_TYPE_INT16, 90);
  scaled.scaling = 10;
  scaled.scalingOffset = 2;
  // With an offset of -40 a negative value becomes a positive register: -5 goes out as -5 + 40 =
  // 35. The read must therefore give a signed -5 although the data type is unsigned.
  PointSpec unsignedOffset = Holding(MODBUS_DATA_TYPE_UINT16, 91);
  unsignedOffset.scalingOffset = -40;
  // The offsets are spaced so that no case writes over the registers of another. An integer too
  // wide for its type keeps its low bits: 70000 is 0x11170, so INT16 sends 0x1170 and reads back
  // 4464. The M10K types split by 10000 instead of 65536, so 123456 becomes 12 and 3456; for
  // -123456 both parts are negative, -12 and -3456.
  const std::vector<RoundTrip> cases = {
      {"INT16 -1", Holding(MODBUS_DATA_TYPE_INT16, 10), Int(-1), {0xFFFF}, Int(-1)},
      {"INT16 wraps", Holding(MODBUS_DATA_TYPE_INT16, 12), Int(70000), {0x1170}, Int(4464)},
      {"INT16 scaled", scaled, Int(7), {50}, Int(7)},
      {"UINT16", Holding(MODBUS_DATA_TYPE_UINT16, 14), UInt(65535), {0xFFFF}, UInt(65535)},
      {"INT16SWAP", Holding(MODBUS_DATA_TYPE_INT16SWAP, 16), Int(-32767), {0x0180}, Int(-32767)},
      {"UINT16SWAP", Holding(MODBUS_DATA_TYPE_UINT16SWAP, 18), Int(0x1234), {0x3412}, UInt(0x1234)},
      {"INT32", Holding(MODBUS_DATA_TYPE_INT32, 20), Int(131073), {0x0002, 0x0001}, Int(131073)},
      {"UINT32", Holding(MODBUS_DATA_TYPE_UINT32, 22), UInt(4000000000u), {0xEE6B, 0x2800}, UInt(4000000000u)},
      {"INT32SWAP", Holding(MODBUS_DATA_TYPE_INT32SWAP, 24), Int(131073), {0x0001, 0x0002}, Int(131073)},
      {"UINT32SWAP", Holding(MODBUS_DATA_TYPE_UINT32SWAP, 26), UInt(0x12345678), {0x5678, 0x1234},
       UInt(0x12345678)},
      {"INT32SWAPSWAP", Holding(MODBUS_DATA_TYPE_INT32SWAPSWAP, 28), Int(67305985), {0x0102, 0x0304},
       Int(67305985)},
      {"UINT32SWAPSWAP", Holding(MODBUS_DATA_TYPE_UINT32SWAPSWAP, 30), UInt(0x0A0B0C0D), {0x0D0C, 0x0B0A},
       UInt(0x0A0B0C0D)},
      {"FLOAT32", Holding(MODBUS_DATA_TYPE_FLOAT32, 32), Variant(12.5), {0x4148, 0x0000}, Variant(12.5)},
      {"FLOAT32SWAP", Holding(MODBUS_DATA_TYPE_FLOAT32SWAP, 34), Variant(12.5), {0x0000, 0x4148}, Variant(12.5)},
      {"INT64", Holding(MODBUS_DATA_TYPE_INT64, 36), Int(-2), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}, Int(-2)},
      {"UINT64", Holding(MODBUS_DATA_TYPE_UINT64, 40), UInt(1ull << 40), {0x0000, 0x0100, 0x0000, 0x0000},
       UInt(1ull << 40)},
      {"INT64SWAP", Holding(MODBUS_DATA_TYPE_INT64SWAP, 44), Int(0x0001000200030004), {4, 3, 2, 1},
       Int(0x0001000200030004)},
      {"UINT64SWAP", Holding(MODBUS_DATA_TYPE_UINT64SWAP, 48), UInt(5), {5, 0, 0, 0}, UInt(5)},
      {"FLOAT64", Holding(MODBUS_DATA_TYPE_FLOAT64, 52), Variant(12.5), {0x4029, 0, 0, 0}, Variant(12.5)},
      {"FLOAT64SWAP", Holding(MODBUS_DATA_TYPE_FLOAT64SWAP, 56), Variant(12.5), {0, 0, 0, 0x4029}, Variant(12.5)},
      {"BCD16", Holding(MODBUS_DATA_TYPE_BCD16, 60), Int(1234), {0x1234}, Int(1234)},
      {"BCD32", Holding(MODBUS_DATA_TYPE_BCD32, 62), Int(12345678), {0x1234, 0x5678}, Int(12345678)},
      {"BCD32SWAP", Holding(MODBUS_DATA_TYPE_BCD32SWAP, 64), Int(12345678), {0x5678, 0x1234}, Int(12345678)},
      {"CHARSTRING short", Holding(MODBUS_DATA_TYPE_CHARSTRING, 66, 3), Variant("ABC"), {0x4142, 0x4300, 0},
       Variant("ABC   ")},
      {"CHARSTRING empty", Holding(MODBUS_DATA_TYPE_CHARSTRING, 69, 3), Variant(""), {0, 0, 0},
       Variant("      ")},
      {"VARCHARSTRING cut", Holding(MODBUS_DATA_TYPE_VARCHARSTRING, 72, 3), Variant("ABCDEFGH"),
       {0x4142, 0x4344, 0x4546}, Variant("ABCDEF")},
      {"VARCHARSTRING unprintable", Holding(MODBUS_DATA_TYPE_VARCHARSTRING, 75, 2), Variant("A\x01"),
       {0x413F, 0}, Variant("A?")},
      {"INT32M10K", Holding(MODBUS_DATA_TYPE_INT32M10K, 78), Int(123456), {12, 3456}, Int(123456)},
      {"INT32M10K negative", Holding(MODBUS_DATA_TYPE_INT32M10K, 80), Int(-123456), {0xFFF4, 0xF280},
       Int(-123456)},
      {"UINT32M10K", Holding(MODBUS_DATA_TYPE_UINT32M10K, 82), UInt(123456), {12, 3456}, UInt(123456)},
      {"INT32M10KSWAP", Holding(MODBUS_DATA_TYPE_INT32M10KSWAP, 84), Int(-123456), {0xF280, 0xFFF4},
       Int(-123456)},
      {"UINT32M10KSWAP", Holding(MODBUS_DATA_TYPE_UINT32M10KSWAP, 86), Int(123456), {3456, 12}, UInt(123456)},
      // The unsigned types scale the number as given, a negative one too, and keep its
      // low bits as the signed types do.
      {"UINT16 -1", Holding(MODBUS_DATA_TYPE_UINT16, 88), Int(-1), {0xFFFF}, UInt(65535)},
      {"UINT16 -1025", Holding(MODBUS_DATA_TYPE_UINT16, 89), Int(-1025), {0xFBFF}, UInt(64511)},
      {"UINT16 below its offset", unsignedOffset, Int(-5), {35}, Int(-5)},
      {"UINT32 -3000", Holding(MODBUS_DATA_TYPE_UINT32, 92), Int(-3000), {0xFFFF, 0xF448}, UInt(4294964296u)},
      {"INT64 lowest", Holding(MODBUS_DATA_TYPE_INT64, 94), Int(INT64_MIN), {0x8000, 0, 0, 0}, Int(INT64_MIN)},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the log would still hold the requests of earlier cases, and the count of one
    // request below would fail from the second case on.
    server->ClearRequests();
    std::string err;
    NodePath path;
    const int n = static_cast<int>(c.wire.size());
    ASSERT_EQ(Write(c.point, c.value, err, &path), n) << err;

    // One request, always function code 16, for the point's registers.
    const std::vector<Request> requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The empty list only fills the field for the values; the registers sent are compared with the
    // expected ones in the next statement.
    EXPECT_EQ(requests[0], (Request{kSlave, 16, static_cast<int>(c.point.offset), n, {}}));
    EXPECT_EQ(requests[0].values, c.wire);
    const std::vector<uint16_t> stored = server->HoldingRegisters(static_cast<int>(c.point.offset), n);
    EXPECT_EQ(stored, c.wire);

    auto point = FindPoint(path);
    ASSERT_NE(point, nullptr);
    // The read converter works on registers already fetched from the slave, so this half of the
    // round trip needs no poll. It gets the point's offset along with the data.
    const Variant back = point->GetConverterFromPoint()(point.get(), stored.data(), c.point.offset);
    // The kind is checked besides the number, since the sign depends on it: -1 written to a UINT16
    // must come back as an unsigned 65535.
    EXPECT_EQ(back.get_type(), c.readBack.get_type()) << back;
    EXPECT_EQ(back, c.readBack);
  }
}

TEST_F(WriteConverterTest, CoilsWriteOneBitWithFunctionCode05) {
  PointSpec coil;
  coil.type = MODBUS_POINT_TYPE_COIL;
  coil.dataType = MODBUS_DATA_TYPE_BOOLEAN;
  coil.offset = 9;
  coil.scaling = 0;  // plays no part
  server->SetCoils(8, {1, 0, 1});
  std::string err;
  NodePath path;
  ASSERT_EQ(Write(coil, Variant(true), err, &path), 1) << err;
  EXPECT_EQ(server->Coils(8, 3), (std::vector<uint8_t>{1, 1, 1}));
  const Variant off(false);
  ASSERT_EQ(SetValueProc(path, &off, err), 1) << err;
  EXPECT_EQ(server->Coils(8, 3), (std::vector<uint8_t>{1, 0, 1}));

  const std::vector<Request> requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (Request{kSlave, 5, 9, 1, {}}));
  EXPECT_EQ(requests[0].values, std::vector<uint16_t>{1});
  EXPECT_EQ(requests[1].values, std::vector<uint16_t>{0});
}

struct Refusal {
  const char* what;
  PointSpec point;
  Variant value;
  std::string err;  // exact text, or a part of it when `exact` is false
  bool exact;
};

TEST_F(WriteConverterTest, RefusedValuesSendNothing) {
  PointSpec coil;
  coil.type = MODBUS_POINT_TYPE_COIL;
  coil.dataType = MODBUS_DATA_TYPE_BOOLEAN;
  // The value 10 becomes 1e301 here, a finite double but far beyond 64 bits. With hugeFloat, 1e300
  // * 1e300 passes the largest double, about 1.8e308, and turns infinite, which has a refusal text
  // of its own.
  PointSpec huge = Holding(MODBUS_DATA_TYPE_INT64, 0);
  huge.scaling = 1e300;
  PointSpec hugeFloat = Holding(MODBUS_DATA_TYPE_FLOAT64, 0);
  hugeFloat.scaling = 1e300;
  const auto zeroScaling = [](_MODUBS_POINT_DATA_TYPE type) {
    PointSpec spec = Holding(type, 0);
    spec.scaling = 0;
    return spec;
  };
  // The kind of the value is judged strictly: an integer is no double and the text "7" is no
  // number. INT64_MAX is refused although it is a valid int64, since as a double it rounds up to
  // 2^63; INT64_MIN is an exact power of two and passes in the round-trip table.
  const std::vector<Refusal> cases = {
      {"integer for a float", Holding(MODBUS_DATA_TYPE_FLOAT32, 0), Int(5), KindText("not a double"), true},
      {"double for a float64 swap", Holding(MODBUS_DATA_TYPE_FLOAT64SWAP, 0), Variant("1.5"),
       KindText("not a double"), true},
      {"double for an int", Holding(MODBUS_DATA_TYPE_INT16, 0), Variant(1.5), KindText("not an int"), true},
      {"text for a uint", Holding(MODBUS_DATA_TYPE_UINT16, 0), Variant("7"), KindText("not an uint"), true},
      {"double for an M10K", Holding(MODBUS_DATA_TYPE_UINT32M10K, 0), Variant(2.0), KindText("not an int"), true},
      {"number for a text", Holding(MODBUS_DATA_TYPE_CHARSTRING, 0, 2), Int(1), KindText("not a string"), true},
      {"text for a coil", coil, Variant("true"), KindText("not a bool"), true},
      {"null for a coil", coil, Variant(), KindText("not a bool"), true},
      {"BCD16 beyond four digits", Holding(MODBUS_DATA_TYPE_BCD16, 0), Int(10000), "BCD takes 0 to 9999", false},
      {"BCD32 below zero", Holding(MODBUS_DATA_TYPE_BCD32, 0), Int(-1), "BCD takes 0 to 99999999", false},
      {"beyond 64 bits", huge, Int(10), "does not fit 64 bits", false},
      {"beyond a float", Holding(MODBUS_DATA_TYPE_FLOAT32, 0), Variant(1e300), "single-precision", false},
      {"text of no registers", Holding(MODBUS_DATA_TYPE_VARCHARSTRING, 0, 0), Variant("A"), "no registers",
       false},
      // Scaling 0 (from a restored, imported or cloned text) would write 0 for any value.
      {"INT16 scaling 0", zeroScaling(MODBUS_DATA_TYPE_INT16), Int(5), "Parameter is invalid (the scaling is 0)", true},
      {"FLOAT32 scaling 0", zeroScaling(MODBUS_DATA_TYPE_FLOAT32), Variant(5.0),
       "Parameter is invalid (the scaling is 0)", true},
      {"not finite once scaled", hugeFloat, Variant(1e300), "Parameter is invalid (the value is not finite)", true},
      // 2^63 and more would read back as a negative number.
      {"INT64 2^63 - 1", Holding(MODBUS_DATA_TYPE_INT64, 0), Int(INT64_MAX),
       "Parameter is invalid (the value does not fit a signed 64-bit integer)", true},
      {"INT64SWAP 2^63", Holding(MODBUS_DATA_TYPE_INT64SWAP, 0), UInt(1ull << 63),
       "Parameter is invalid (the value does not fit a signed 64-bit integer)", true},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // The leftover text shows that a refusal replaces err rather than adding to it: an exact
    // comparison would fail if "before" were still there.
    std::string err = "before";
    EXPECT_EQ(Write(c.point, c.value, err), -1);
    if (c.exact)
      EXPECT_EQ(err, c.err);
    else
      EXPECT_THAT(err, HasSubstr(c.err));
  }
  // The log is not cleared between the cases, so this one check after the loop covers them all.
  EXPECT_TRUE(server->Requests().empty());
}

// A stored text point of more registers than one write carries is still read, but its
// write is refused before a buffer is sized from it.
TEST_F(WriteConverterTest, TextBeyondOneWriteIsRefusedBeforeAnyBuffer) {
  PointSpec spec = Holding(MODBUS_DATA_TYPE_CHARSTRING, 0, 124);
  std::string err;
  ASSERT_EQ(AddPointProc(kDev, "t", PointCfg(spec), spec.type, spec.dataType, err, kAddByRestore), 0) << err;
  auto point = FindPoint(kDev / "t");
  ASSERT_NE(point, nullptr);
  ASSERT_NE(point->GetRconverterFromPoint(), nullptr);
  const Variant value("AB");
  EXPECT_EQ(SetValueProc(kDev / "t", &value, err), -1);
  EXPECT_EQ(err, "Parameter is invalid (the point spans more registers than one write carries)");
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(WriteConverterTest, AMissingDeviceOrPointWritesNothing) {
  const Variant v(1);
  std::string err;
  EXPECT_EQ(SetValueProc(NodePath("/line/nodev/p"), &v, err), -1);
  EXPECT_EQ(err, MODBUS_ERRMSG_MGR_NOT_EXISTS);
  err.clear();
  EXPECT_EQ(SetValueProc(kDev / "nopoint", &v, err), -1);
  EXPECT_EQ(err, MODBUS_ERRMSG_MGR_NOT_EXISTS);
  EXPECT_TRUE(server->Requests().empty());
}

}  // namespace
}  // namespace point_test
