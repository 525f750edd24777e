// An add and another add of the same name overlap: the first add is held once its node
// creation has ended (the add hook), its object is deleted meanwhile and a second add of
// the same name succeeds. The first add then fails, and what it rolls back or starts is
// only its own: the second add's object, node and start stay whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/modbus_proc_conn_internal.h"
#include "model/modbus_folder.h"
#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

using sdk::RequestKind;

// One object kind: its path, its add and delete, and the object registered at the path.
struct Kind {
  std::string label;
  std::string path;
  std::function<int(std::string& err)> add;
  std::function<void()> remove;
  std::function<const void*()> registered;
  RequestKind lastStep;  // the request of the node creation's last step
  bool starts;           // the add starts its object
};

class AddOverlapTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    AddConnected("c");
    ASSERT_EQ(AddDev("/c", "d"), 0);
    ASSERT_TRUE(WaitDev("/c/d", MODBUS_DEV_READY));
  }
  void TearDown() override {
    modbus_proc_internal::SetAddNodeCreatedHook({});
    EngineTest::TearDown();
  }

  static _MODBUS_LINK_POINT_CONFIG PointCfg() {
    _MODBUS_LINK_POINT_CONFIG cfg;
    cfg.numberOfRegisters = 1;
    cfg.size = GetSizeFromPointDataType(MODBUS_DATA_TYPE_INT16, MODBUS_POINT_TYPE_HOLDING, 1);
    return cfg;
  }

  // The folder or point `find` gives from the device "/c/d".
  std::function<const void*()> BelowDevice(std::function<const void*(Device&, std::string&)> find) {
    return [this, find] {
      std::string err;
      auto device = Dev("/c/d");
      return device ? find(*device, err) : nullptr;
    };
  }
  static std::function<void()> Delete(int (*del)(const NodePath&, std::string&, unsigned char), const char* path) {
    return [del, path] {
      std::string err;
      del(NodePath(path), err, 0);
    };
  }

  std::vector<Kind> Kinds() {
    return {
        {"connection", "/c2",
         [this](std::string& err) {
           return AddIPConnectionProc(NodePath("/"), "c2", Ip(), ConnCfg(), err, 0, false);
         },
         [] {
           std::string err;
           DeleteConnectionProc(NodePath("/c2"), err);
         },
         [this] { return static_cast<const void*>(Conn("/c2").get()); }, RequestKind::BuildNodes, true},
        {"device", "/c/d2",
         [](std::string& err) { return AddDeviceProc(NodePath("/c"), "d2", DevCfg(), err, 0, false); },
         Delete(DeleteDeviceProc, "/c/d2"), [this] { return static_cast<const void*>(Dev("/c/d2").get()); },
         RequestKind::UpdateNode, true},
        {"folder", "/c/d/f", [](std::string& err) { return AddFolderProc(NodePath("/c/d"), "f", err, 0); },
         Delete(DeleteFolderProc, "/c/d/f"),
         BelowDevice([](Device& d, std::string& err) -> const void* {
           return d.FindFolder2ChildrenMap(NodePath("/c/d/f"), err).get();
         }),
         RequestKind::UpdateNode, false},
        {"point", "/c/d/p",
         [](std::string& err) {
           return AddPointProc(NodePath("/c/d"), "p", PointCfg(), MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16,
                               err, 0);
         },
         Delete(DeletePointProc, "/c/d/p"),
         BelowDevice([](Device& d, std::string& err) -> const void* {
           return d.FindPoint2ChildrenMap(NodePath("/c/d/p"), err).get();
         }),
         RequestKind::UpdateNode, false},
    };
  }

  // Holds the first add of `kind` after its node creation: its object is deleted and a
  // second add of the same name runs to its end. Gives the first add's result; `second`
  // is the object the second add registered.
  int OverlapFirstAdd(const Kind& kind, const void*& second, std::string& err) {
    bool held = false;
    second = nullptr;
    modbus_proc_internal::SetAddNodeCreatedHook([&](const NodePath& p) {
      if (held || p.to_string() != kind.path) return;
      held = true;  // the second add passes the hook
      EXPECT_NE(kind.registered(), nullptr) << kind.label << ": the first add's object";
      kind.remove();
      EXPECT_EQ(kind.registered(), nullptr) << kind.label;
      std::string secondErr;
      EXPECT_EQ(kind.add(secondErr), 0) << kind.label << ": " << secondErr;
      second = kind.registered();
    });
    const int rc = kind.add(err);
    modbus_proc_internal::SetAddNodeCreatedHook({});
    EXPECT_TRUE(held) << kind.label;
    return rc;
  }

  // The second add's object is still the one at the path, with its whole node.
  void ExpectSecondWhole(const Kind& kind, const void* second) {
    ASSERT_NE(second, nullptr) << kind.label;
    EXPECT_EQ(kind.registered(), second) << kind.label << ": the second add's object was erased";
    h.wait_idle();
    auto node = h.snapshot(NodePath(kind.path));
    ASSERT_TRUE(node) << kind.label << ": the second add's node was removed";
    EXPECT_TRUE(node->has_attribute("$$$isit")) << kind.label;
    const auto& children = node->children;
    EXPECT_NE(std::find(children.begin(), children.end(), "delete"), children.end()) << kind.label;
  }
};

TEST_F(AddOverlapTest, AFailedAddRollsBackOnlyItsOwnObjectAndNode) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.label);
    // The first add's node creation fails at its last step; the second's does not.
    h.fail_next(kind.lastStep, kind.lastStep == RequestKind::BuildNodes ? kind.path + "/.*" : kind.path);
    const void* second = nullptr;
    std::string err;
    EXPECT_LT(OverlapFirstAdd(kind, second, err), 0);
    ExpectSecondWhole(kind, second);
    if (kind.label == "connection") {
      EXPECT_TRUE(WaitConn(kind.path, MODBUS_CONN_CONNECTED));
    } else if (kind.label == "device") {
      EXPECT_TRUE(WaitDev(kind.path, MODBUS_DEV_READY));
    }
  }
}

TEST_F(AddOverlapTest, AnAddWhoseObjectWasReplacedFailsAndStartsNothing) {
  for (const Kind& kind : Kinds()) {
    if (!kind.starts) continue;
    SCOPED_TRACE(kind.label);
    const void* second = nullptr;
    std::string err;
    // Its own object is gone: the add fails rather than start the second add's object.
    EXPECT_LT(OverlapFirstAdd(kind, second, err), 0);
    EXPECT_NE(err, "");
    ExpectSecondWhole(kind, second);
  }
  EXPECT_TRUE(WaitConn("/c2", MODBUS_CONN_CONNECTED));
  EXPECT_TRUE(WaitDev("/c/d2", MODBUS_DEV_READY));
}

}  // namespace
}  // namespace engine_test
