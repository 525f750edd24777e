// Objects deleted while objects below them are being added, through the action nodes
// users invoke: a device, or an ancestor folder, goes while points and folders are added
// below it from other invokers. Run under the sanitizers, no add may touch a freed
// object; every invocation is answered, and nothing of the deleted subtree is left in
// the model or in the tree.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <oru_sdk/oru_sdk.h>
#include <oru_sdk/testing/harness.h>

#include "model/modbus_device.h"
#include "model/modbus_mgr.h"
#include "tests/link/link_fixture.h"
#include "tests/support/deadline.h"
#include "tests/support/modbus_test_server.h"

namespace {

namespace sdk = zelko::oru_sdk;
using sdk::NodePath;
using sdk::Variant;
using sdk::VariantMap;
using namespace std::chrono_literals;

using modbus_test::kDeadline;

class ObjectLifetimeTest : public link_test::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    if (HasFatalFailure()) return;
    h.deliver_initialized();
    ASSERT_TRUE(h.wait_for([&] { return h.has(NodePath("/addipconnection")); }, kDeadline));
    server = modbus_test::ModbusTestServer::StartTcp();
    ASSERT_TRUE(Ok("/addipconnection", {{"name", "line"},
                                         {"host", "127.0.0.1"},
                                         {"port", server->port()},
                                         {"transport", "TCP"},
                                         {"Timeout", 500},
                                         {"retries", 1},
                                         {"maxReadBits", 2000},
                                         {"maxReadRegisterCount", 125},
                                         {"maxWriteRegisterCount", 120},
                                         {"useMultipleWritesOnly", "AS_APPROPRIATE"}}));
  }

  // Invokes the action; false when the answer is missing or a failure.
  bool Ok(const std::string& path, const VariantMap& params = {}) {
    const auto r = h.invoke(NodePath(path), params, sdk::PermissionLevel::Admin, {}, kDeadline);
    EXPECT_TRUE(r.answered) << path;
    return r.success() && !r.row().empty() && r.row()[0] == Variant(true);
  }

  // An invocation that may fail (its target may be gone); it must still be answered.
  void Answered(const std::string& path, const VariantMap& params = {}) {
    const auto r = h.invoke(NodePath(path), params, sdk::PermissionLevel::Admin, {}, kDeadline);
    EXPECT_TRUE(r.answered) << path;
    if (r.answered) ++answered;
  }

  static VariantMap Device(const std::string& name) {
    return {{"name", name},
            {"slaveId", 1},
            {"pollingInterval(ms)", 1000},
            {"zeroOnFailedPoll", false},
            {"useBatchPolling", false},
            {"contiguousBatchRequestsOnly", false}};
  }
  static VariantMap Point(const std::string& name, int offset) {
    return {{"name", name},         {"type", "HOLDING"}, {"dataType", "INT16"},      {"scaling", 1.0},
            {"scalingOffset", 0.0}, {"bit", -1},         {"numberOfRegisters", 1}, {"offset", offset},
            {"isWritable", true}};
  }

  // Adders put folders and points below `base` (and into one folder below it) until
  // `stop`; a deleter removes `victim` once `ready` holds.
  void Race(const std::string& base, const std::function<bool()>& ready, const std::string& victim) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t) {
      adders.emplace_back([&, t] {
        for (int i = 0; !stop.load() && i < 200; ++i) {
          const std::string tag = std::to_string(t) + "_" + std::to_string(i);
          if (i % 3 == 0) {
            Answered(base + "/addfolder", {{"name", "f" + tag}});
            Answered(base + "/f" + tag + "/addpoint", Point("q", 1));
          } else {
            Answered(base + "/addpoint", Point("p" + tag, i));
          }
        }
      });
    }
    ASSERT_TRUE(h.wait_for(ready, kDeadline));
    Answered(victim + "/delete");
    stop.store(true);
    for (auto& adder : adders) adder.join();
    h.wait_idle();
  }

  // Model points and folders at or below `path`.
  size_t ModelObjectsBelow(const std::string& path) {
    auto device = FindDevice("/line/dev");
    if (!device) return 0;
    size_t n = 0;
    for (const auto& entry : device->GetPointChildrenMapFromDevice()) n += entry.first.rfind(path, 0) == 0;
    for (const auto& entry : device->GetFolderChildrenMapFromDevice()) n += entry.first.rfind(path, 0) == 0;
    return n;
  }

  std::unique_ptr<modbus_test::ModbusTestServer> server;
  std::atomic<int> answered{0};
};

TEST_F(ObjectLifetimeTest, DeviceDeletedWhilePointsAndFoldersAreAddedBelowIt) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Ok("/line/adddevice", Device("dev")));
    Race("/line/dev", [&] { return ModelObjectsBelow("/line/dev/") >= 12; }, "/line/dev");
    EXPECT_EQ(FindDevice("/line/dev"), nullptr);
    EXPECT_FALSE(h.has(NodePath("/line/dev")));
  }
  EXPECT_GT(answered.load(), 0);
}

TEST_F(ObjectLifetimeTest, AncestorFolderDeletedWhilePointsAndFoldersAreAddedBelowIt) {
  ASSERT_TRUE(Ok("/line/adddevice", Device("dev")));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Ok("/line/dev/addfolder", {{"name", "top"}}));
    Race("/line/dev/top", [&] { return ModelObjectsBelow("/line/dev/top/") >= 12; }, "/line/dev/top");
    EXPECT_EQ(ModelObjectsBelow("/line/dev/top"), 0u);
    EXPECT_FALSE(h.has(NodePath("/line/dev/top")));
  }
  // The device itself is untouched and still takes children.
  EXPECT_TRUE(Ok("/line/dev/addpoint", Point("after", 3)));
  EXPECT_NE(FindDevice("/line/dev"), nullptr);
}

}  // namespace
