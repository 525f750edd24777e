// Kept configuration maps: a writer replaces an object's map while readers on other
// threads go through snapshots of it (the export reads them while node writers run).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/kept_config_map.h"
#include "model/modbus_connection.h"
#include "model/modbus_device.h"
#include "model/modbus_folder.h"
#include "model/modbus_point.h"

using zelko::oru_sdk::Variant;
using Map = KeptConfigMap::Map;

namespace {

// A map of generation `n`: every entry holds n, so a reader can tell a whole map from
// a torn or freed one.
Map* Generation(uint64_t n) {
  auto* map = new Map;
  for (const char* key : {"$$$isit", "$host", "$port", "$timeout", "$retries", "$sysId", "$sysUnitName"}) {
    (*map)[key] = Variant(n);
  }
  return map;
}

struct Kind {
  const char* name;
  std::function<void(Map*)> set;
  std::function<std::shared_ptr<const Map>()> get;
};

TEST(KeptConfigMapTest, ReplacingWhileAnotherThreadReadsFreesNoMapInUse) {
  Connection connection(MODBUS_CONNECT_TYPE_IP, _MODBUS_LINK_IP{});
  Device device;
  Folder folder;
  Point point;
  const std::vector<Kind> kinds = {
      {"connection", [&](Map* m) { connection.SetConfigMapPtr2Connection(m); },
       [&] { return connection.GetConfigMapPtrFromConnection(); }},
      {"device", [&](Map* m) { device.SetConfigMapPtr2Device(m); }, [&] { return device.GetConfigMapPtrFromDevice(); }},
      {"folder", [&](Map* m) { folder.SetConfigMapPtr2Folder(m); }, [&] { return folder.GetConfigMapPtrFromFolder(); }},
      {"point", [&](Map* m) { point.SetConfigMapPtr2Point(m); }, [&] { return point.GetConfigMapPtrFromPoint(); }},
  };

  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    EXPECT_EQ(kind.get(), nullptr);
    kind.set(Generation(0));

    constexpr uint64_t kReplacements = 2000;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
      uint64_t last = 0;
      // Keep reading until the writer is done, and at least a few times after.
      for (int after = 0; after < 10; after += done.load() ? 1 : 0) {
        const std::shared_ptr<const Map> map = kind.get();
        const uint64_t n = map->at("$$$isit").get_uint();
        for (const auto& kv : *map) {
          if (kv.second.get_uint() != n) torn.fetch_add(1);
        }
        if (n < last) torn.fetch_add(1);  // a snapshot never goes back to an older map
        last = n;
        reads.fetch_add(1);
      }
    });
    for (uint64_t n = 1; n <= kReplacements; ++n) kind.set(Generation(n));
    done.store(true);
    reader.join();

    EXPECT_EQ(torn.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    // A snapshot keeps its map after a replacement; the newest map is the one installed.
    const auto held = kind.get();
    kind.set(Generation(kReplacements + 1));
    EXPECT_EQ(held->at("$sysId").get_uint(), kReplacements);
    EXPECT_EQ(kind.get()->at("$sysId").get_uint(), kReplacements + 1);
    // No map: a null one is installed, and a snapshot taken before still holds its own.
    kind.set(nullptr);
    EXPECT_EQ(kind.get(), nullptr);
    EXPECT_EQ(held->at("$sysId").get_uint(), kReplacements);
  }
}

}  // namespace
