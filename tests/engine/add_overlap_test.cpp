// An add and another add of the same name overlap: the first add is held once its node
// creation has ended (the add hook), its object is deleted meanwhile and a second add of
// the same name succeeds. The first add then fails, and what it rolls back or starts is
// only its own: the second add's object, node and start stay whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/modbus_proc_common.h"
#include "model/modbus_folder.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/held_add.h"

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
           return AddIPConnectionProc(NodePath("/"), "c2", Ip(), ConnCfg(), err, kAddByAction, kNoHealthStatus);
         },
         [] {
           std::string err;
           DeleteConnectionProc(NodePath("/c2"), err);
         },
         [this] { return static_cast<const void*>(Conn("/c2").get()); }, RequestKind::BuildNodes, true},
        {"device", "/c/d2",
         [](std::string& err) {
           return AddDeviceProc(NodePath("/c"), "d2", DevCfg(), err, kAddByAction, kNoAutoPolling);
         },
         Delete(DeleteDeviceProc, "/c/d2"), [this] { return static_cast<const void*>(Dev("/c/d2").get()); },
         RequestKind::UpdateNode, true},
        {"folder", "/c/d/f", [](std::string& err) { return AddFolderProc(NodePath("/c/d"), "f", err, kAddByAction); },
         Delete(DeleteFolderProc, "/c/d/f"),
         BelowDevice([](Device& d, std::string& err) -> const void* {
           return d.FindFolder2ChildrenMap(NodePath("/c/d/f"), err).get();
         }),
         RequestKind::UpdateNode, false},
        {"point", "/c/d/p",
         [](std::string& err) {
           return AddPointProc(NodePath("/c/d"), "p", PointCfg(), MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16,
                               err, kAddByAction);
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
    second = nullptr;
    HeldAdd hold(kind.path, [&] {
      EXPECT_NE(kind.registered(), nullptr) << kind.label << ": the first add's object";
      kind.remove();
      EXPECT_EQ(kind.registered(), nullptr) << kind.label;
      std::string secondErr;
      EXPECT_EQ(kind.add(secondErr), 0) << kind.label << ": " << secondErr;
      second = kind.registered();
    });
    const int rc = kind.add(err);
    EXPECT_TRUE(hold.held()) << kind.label;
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

// An import is held once the node of one of its objects is made: that object is deleted
// and another client makes one of the same name. The import's later objects go below
// its own objects only, so none of them lands in the other client's object, and its
// closing start is of its own connection alone.
TEST_F(AddOverlapTest, AnImportsObjectsGoOnlyBelowTheObjectsItMade) {
  // /c/d holds folder f with point q, and point p.
  std::string err;
  ASSERT_EQ(AddFolderProc(NodePath("/c/d"), "f", err, kAddByAction), 0) << err;
  for (const char* path : {"/c/d/f/q", "/c/d/p"}) {
    const NodePath point(path);
    ASSERT_EQ(AddPointProc(point.get_parent_path(), point.get_name(), PointCfg(), MODBUS_POINT_TYPE_HOLDING,
                           MODBUS_DATA_TYPE_INT16, err, kAddByAction),
              0)
        << err;
  }
  std::string connectionText, deviceText;
  ASSERT_EQ(ExportProc(NodePath("/c"), connectionText, MODBUS_ISIT_IPCONN, err), 0) << err;
  ASSERT_EQ(ExportProc(NodePath("/c/d"), deviceText, MODBUS_ISIT_DEV, err), 0) << err;

  struct Case {
    std::string label;
    std::string parent, name, text;
    ImportKind kind;
    std::string held;                         // the import's object replaced meanwhile
    std::function<void(std::string& e)> replace;  // its delete, then the other client's add
    std::function<const void*()> registered;  // the object at `held`
    std::vector<std::string> notMade;         // the import's nodes below it: none is made
    std::vector<std::string> made;            // the import's nodes elsewhere: made
  };
  const std::vector<Case> cases = {
      {"connection", "/", "c2", connectionText, kImportConnection, "/c2",
       [this](std::string& e) {
         DeleteConnectionProc(NodePath("/c2"), e);
         EXPECT_EQ(AddIPConnectionProc(NodePath("/"), "c2", Ip(), ConnCfg(), e, kAddByAction, kNoHealthStatus), 0) << e;
       },
       [this] { return static_cast<const void*>(Conn("/c2").get()); },
       {"/c2/d", "/c2/d/f", "/c2/d/f/q", "/c2/d/p"}, {}},
      {"device", "/c", "x", deviceText, kImportDevice, "/c/x",
       [](std::string& e) {
         DeleteDeviceProc(NodePath("/c/x"), e, kDeleteWithNode);
         EXPECT_EQ(AddDeviceProc(NodePath("/c"), "x", DevCfg(), e, kAddByAction, kNoAutoPolling), 0) << e;
       },
       [this] { return static_cast<const void*>(Dev("/c/x").get()); }, {"/c/x/f", "/c/x/f/q", "/c/x/p"}, {}},
      {"folder", "/c", "y", deviceText, kImportDevice, "/c/y/f",
       [](std::string& e) {
         DeleteFolderProc(NodePath("/c/y/f"), e, kDeleteWithNode);
         EXPECT_EQ(AddFolderProc(NodePath("/c/y"), "f", e, kAddByAction), 0) << e;
       },
       [this] {
         std::string e;
         auto device = Dev("/c/y");
         return device ? static_cast<const void*>(device->FindFolder2ChildrenMap(NodePath("/c/y/f"), e).get())
                       : nullptr;
       },
       {"/c/y/f/q"}, {"/c/y/p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const void* replacement = nullptr;
    std::thread* connectThread = nullptr;
    {
      HeldAdd hold(c.held, [&] {
        std::string e;
        c.replace(e);
        replacement = c.registered();
        if (auto connection = Conn(c.held)) connectThread = connection->GetThreadPtr4ConnectStatus();
      });
      std::string importErr;
      EXPECT_EQ(ImportProc(NodePath(c.parent), c.name, c.text, c.kind, importErr), 0) << importErr;
    }
    ASSERT_NE(replacement, nullptr);
    EXPECT_EQ(c.registered(), replacement) << "the other client's object is gone";
    h.wait_idle();
    EXPECT_TRUE(h.has(NodePath(c.held)));
    for (const std::string& path : c.notMade) EXPECT_FALSE(h.has(NodePath(path))) << path;
    for (const std::string& path : c.made) EXPECT_TRUE(h.has(NodePath(path))) << path;
    // The other client's connection keeps its connect thread: the import started nothing
    // of it.
    if (c.kind == 1) {
      EXPECT_EQ(Conn(c.held)->GetThreadPtr4ConnectStatus(), connectThread);
    }
  }
  // The other clients' objects hold only what their own adds made.
  EXPECT_TRUE(Conn("/c2")->GetChildrenMapFromConnection().empty());
  EXPECT_TRUE(Dev("/c/x")->GetFolderChildrenMapFromDevice().empty());
  EXPECT_TRUE(Dev("/c/x")->GetPointChildrenMapFromDevice().empty());
  EXPECT_EQ(Dev("/c/y")->GetPointChildrenMapFromDevice().count("/c/y/f/q"), 0u);
  EXPECT_TRUE(WaitConn("/c2", MODBUS_CONN_CONNECTED));
  EXPECT_TRUE(WaitDev("/c/x", MODBUS_DEV_READY));
  EXPECT_TRUE(WaitDev("/c/y", MODBUS_DEV_READY));
}

// A folder rename is held once its copy's node is made: the folder is deleted and another
// client makes one of the same name. The rename then deletes only the folder it copied.
TEST_F(AddOverlapTest, ARenameDeletesOnlyTheFolderItCopied) {
  std::string err;
  ASSERT_EQ(AddFolderProc(NodePath("/c/d"), "f", err, kAddByAction), 0) << err;
  ASSERT_EQ(AddPointProc(NodePath("/c/d/f"), "q", PointCfg(), MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, err,
                         kAddByAction),
            0)
      << err;
  const auto folderAt = [this](const char* path) {
    std::string e;
    return Dev("/c/d")->FindFolder2ChildrenMap(NodePath(path), e);
  };
  FolderPtr other;
  {
    HeldAdd hold("/c/d/g", [&] {
      std::string e;
      EXPECT_EQ(DeleteFolderProc(NodePath("/c/d/f"), e, kDeleteWithNode), 0) << e;
      EXPECT_EQ(AddFolderProc(NodePath("/c/d"), "f", e, kAddByAction), 0) << e;
      other = folderAt("/c/d/f");
    });
    EXPECT_EQ(EditFolderProc(NodePath("/c/d/f"), "g", err), -1);
    ASSERT_TRUE(hold.held());
  }
  EXPECT_EQ(err, MODBUS_ERRMSG_MGR_NOT_EXISTS);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(folderAt("/c/d/f"), other);
  h.wait_idle();
  EXPECT_TRUE(h.has(NodePath("/c/d/f")));
  EXPECT_NE(folderAt("/c/d/g"), nullptr);  // the copy, with its point
  EXPECT_TRUE(h.has(NodePath("/c/d/g/q")));
}

}  // namespace
}  // namespace engine_test
