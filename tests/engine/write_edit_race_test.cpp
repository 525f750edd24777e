// A value write racing an edit of its point: whatever the interleaving, a write uses one
// consistent view of the point (converter, register kind, data type and configuration
// together), checked against the requests the real slave received.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/modbus_proc.h"
#include "engine/value_codec.h"
#include "tests/engine/point_line_fixture.h"

namespace point_test {
namespace {

class WriteEditRaceTest : public PointLineTest {
 protected:
  // Writes `value` to `path` over and over while the point is edited back and forth
  // between `a` and `b`; gives the requests the slave received.
  std::vector<Request> Race(const std::string& name, const PointSpec& a, const PointSpec& b, const Variant& value) {
    AddPoint(kDev, name, a);
    const NodePath path = kDev / name;
    server->ClearRequests();
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
      while (!done.load()) {
        std::string err;
        if (SetValueProc(path, &value, err) > 0) ++written;
      }
    });
    for (int i = 0; i < 1000; ++i) {
      const PointSpec& spec = i % 2 == 0 ? b : a;
      std::string err;
      EXPECT_EQ(EditPointProc(path, name, PointCfg(spec), spec.type, spec.dataType, err), 0) << err;
    }
    // The writer gets through at least one write after the last edit as well.
    const int before = written.load();
    EXPECT_TRUE(h.wait_for([&] { return written.load() > before; }, engine_test::kDeadline));
    done.store(true);
    writer.join();
    EXPECT_GT(written.load(), 0);
    return server->Requests();
  }
};

TEST_F(WriteEditRaceTest, WriteRacingADataTypeEditWritesOneConsistentView) {
  PointSpec float64;
  float64.dataType = MODBUS_DATA_TYPE_FLOAT64;
  float64.offset = 10;
  PointSpec text;
  text.dataType = MODBUS_DATA_TYPE_CHARSTRING;
  text.offset = 10;
  text.numberOfRegisters = 50;
  // A double is refused by the text point, so only the float view writes: its four
  // registers, big-endian words of 12.5 (0x4029 0 0 0). A float encoding with the text
  // point's size (50 registers) would be a mixed view.
  const std::vector<Request> requests = Race("f", float64, text, Variant(12.5));
  ASSERT_FALSE(requests.empty());
  double v = 12.5;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const std::vector<uint16_t> wire = {static_cast<uint16_t>(bits >> 48), static_cast<uint16_t>(bits >> 32),
                                      static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits)};
  for (const Request& r : requests) {
    EXPECT_EQ(r, (Request{kSlave, 16, 10, 4, {}}));
    EXPECT_EQ(r.values, wire);
  }
}

TEST_F(WriteEditRaceTest, WriteRacingARegisterKindEditNeverWritesTheInputPointsOffset) {
  PointSpec holding;
  holding.offset = 20;
  PointSpec input;
  input.type = MODBUS_POINT_TYPE_INPUT;
  input.offset = 30;
  // An input point takes no write: every request is the holding register at 20.
  const std::vector<Request> requests = Race("h", holding, input, Variant(int64_t{7}));
  ASSERT_FALSE(requests.empty());
  for (const Request& r : requests) {
    EXPECT_EQ(r.address, 20);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.values, (std::vector<uint16_t>{7}));
  }
}

}  // namespace
}  // namespace point_test
