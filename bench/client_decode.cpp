// Decode cost per point: one polled block of 125 holding registers filled with points of
// mixed data types, each decoded by its read converter as the poll cycle does.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/value_codec.h"

namespace {

// Each point's offset plus size stays within regs, which MixedBlock ensures as it builds the two
// together.
struct Block {
  std::vector<uint16_t> regs;
  std::vector<std::unique_ptr<Point>> points;
};

// Goes round the kinds, placing each point right after the one before, and ends at the first that
// does not fit, so a few registers at the end may belong to no point. That check is the only way
// out of the loop, so the sizes have to add up.
Block MixedBlock() {
  const struct {
    _MODUBS_POINT_DATA_TYPE type;
    uint32_t registers;  // for the string types
    uint8_t bit;
    double scaling;
  } kinds[] = {
      {MODBUS_DATA_TYPE_INT16, 0, MODBUS_POINT_BIT_NONE, 1},
      {MODBUS_DATA_TYPE_UINT16SWAP, 0, MODBUS_POINT_BIT_NONE, 10},
      {MODBUS_DATA_TYPE_INT32, 0, MODBUS_POINT_BIT_NONE, 1},
      {MODBUS_DATA_TYPE_UINT32SWAPSWAP, 0, MODBUS_POINT_BIT_NONE, 0.5},
      {MODBUS_DATA_TYPE_FLOAT32, 0, MODBUS_POINT_BIT_NONE, 1},
      {MODBUS_DATA_TYPE_INT64, 0, MODBUS_POINT_BIT_NONE, 1},
      {MODBUS_DATA_TYPE_FLOAT64SWAP, 0, MODBUS_POINT_BIT_NONE, 3},
      {MODBUS_DATA_TYPE_BCD32, 0, MODBUS_POINT_BIT_NONE, 1},
      {MODBUS_DATA_TYPE_INT32M10K, 0, MODBUS_POINT_BIT_NONE, 1},
      {MODBUS_DATA_TYPE_BOOLEAN, 0, 3, 1},
      {MODBUS_DATA_TYPE_BOOLEAN, 0, MODBUS_POINT_BIT_NONE, 1},
      {MODBUS_DATA_TYPE_VARCHARSTRING, 8, MODBUS_POINT_BIT_NONE, 1},
  };
  Block b;
  b.regs.resize(125);
  // Reaches 0x531C at index 124 (16688 + 124 * 37 = 21276), so nothing wraps at 16 bits and no two
  // registers are equal.
  for (size_t i = 0; i < b.regs.size(); ++i) b.regs[i] = static_cast<uint16_t>(0x4130 + i * 37);
  uint32_t offset = 0;
  for (size_t k = 0;; ++k) {
    const auto& kind = kinds[k % (sizeof kinds / sizeof kinds[0])];
    const int size = GetSizeFromPointDataType(kind.type, MODBUS_POINT_TYPE_HOLDING,
                                              static_cast<int>(kind.registers));
    // A size of 4 at offset 122 would need 126 registers and ends the block.
    if (offset + size > b.regs.size()) break;
    auto p = std::make_unique<Point>();
    p->SetPointType2Point(MODBUS_POINT_TYPE_HOLDING);
    p->SetPointDataType2Point(kind.type);
    _MODBUS_LINK_POINT_CONFIG cfg;
    cfg.scaling = kind.scaling;
    cfg.bit = kind.bit;
    cfg.numberOfRegisters = kind.registers;
    cfg.offset = offset;
    cfg.size = size;
    p->SetPointCfg2Point(cfg);
    // GetConverter gets nothing but the point, so the type and config must be set before it.
    p->SetConverter2Point(GetConverter(p.get()));
    b.points.push_back(std::move(p));
    offset += size;
  }
  return b;
}

void BM_DecodeMixedBlock(benchmark::State& state) {
  Block b = MixedBlock();
  for (auto _ : state) {
    for (const auto& p : b.points) {
      // Every point gets the same start of the block, so a converter has to find its registers
      // from the point itself.
      zelko::oru_sdk::Variant v = p->GetConverterFromPoint()(p.get(), b.regs.data(), 0);
      benchmark::DoNotOptimize(v);
    }
  }
  // items/s = points decoded per second; its inverse is the cost of one point.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.points.size()));
  state.counters["points_per_block"] = static_cast<double>(b.points.size());
}
BENCHMARK(BM_DecodeMixedBlock);

}  // namespace
