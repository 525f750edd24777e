// Folder and point operations, value writes and the serial-port rescan, through the
// in-process link and a real Modbus slave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <modbus/modbus.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/value_codec.h"
#include "node/modbus_node.h"
#include "tests/engine/point_line_fixture.h"

namespace point_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Fixture for the object side and the node side of each operation: HasFolder and the inherited
// FindPoint ask the device's index, while Children and h.snapshot ask the node tree. The tests
// check the two separately because the index changes before the call returns, whereas node
// removals and attributes may land later and are awaited with wait_for.
class PointProcTest : public PointLineTest {
 protected:
  // The lookup's error text goes into a local string, so a miss can't leave text in the caller's
  // err. That matters here because DeletePointProc reports failure when it is handed a string that
  // already holds text.
  bool HasFolder(const NodePath& path) {
    std::string err;
    return device->FindFolder2ChildrenMap(path, err) != nullptr;
  }
  void AddFolder(const NodePath& parent, const std::string& name) {
    std::string err;
    // A fatal assertion in a void helper returns from the helper only; the calling test goes on
    // after a failed add.
    ASSERT_EQ(AddFolderProc(parent, name, err, kAddByAction), 0) << err;
  }
  std::vector<std::string> Children(const NodePath& path) {
    // A missing node and a node without children both give an empty list, so an empty result alone
    // doesn't prove that the node exists.
    auto node = h.snapshot(path);
    return node ? node->children : std::vector<std::string>{};
  }
  // A node below the device made straight through the responder, with no object.
  void AddBareNode(const std::string& name) {
    sdk::NodeBuilder bare(kDev);
    bare.make_node(name, "node");
    // The completion accepts whatever arguments it gets and drops them; the wait on the next line
    // is what decides whether the node arrived.
    h.responder().build_nodes(bare, [](auto&&...) {});
    ASSERT_TRUE(h.wait_for([&] { return h.has(kDev / name); }));
  }
};

TEST_F(PointProcTest, FoldersAreAddedWithTheirNodeAndRefusedTwice) {
  AddFolder(kDev, "f");
  AddFolder(kDev / "f", "g");
  EXPECT_TRUE(HasFolder(kDev / "f"));
  EXPECT_TRUE(HasFolder(kDev / "f/g"));
  // ElementsAre compares the order too, so the sequence in which the actions are created is part
  // of what is tested.
  EXPECT_THAT(Children(kDev / "f/g"),
              ElementsAre("addfolder", "addpoint", "import", "editfolder", "clone", "export", "delete"));
  // The node can be read as soon as the add returns, but its attributes follow later. Reading them
  // without this wait could find them absent.
  ASSERT_TRUE(h.wait_for([&] { return h.snapshot(kDev / "f/g")->has_attribute("$sysChannelType"); }));
  EXPECT_EQ(h.snapshot(kDev / "f/g")->attribute("$sysChannelType"), Variant("g"));
  EXPECT_EQ(h.snapshot(kDev / "f/g")->attribute("$$$isit"), Variant("folder"));

  std::string err;
  // The duplicate's message carries the full path before the common text, while an unknown device
  // below gives the common text alone.
  EXPECT_EQ(AddFolderProc(kDev, "f", err, kAddByAction), -1);
  EXPECT_EQ(err, "Failed to insert folder /line/dev/f " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS);
  err.clear();
  EXPECT_EQ(AddFolderProc(NodePath("/line/nodev"), "f", err, kAddByAction), -1);
  EXPECT_EQ(err, MODBUS_ERRMSG_MGR_NOT_EXISTS);
}

TEST_F(PointProcTest, AFailedNodeCreationLeavesNoObjectBehind) {
  // The fault is armed for one request kind on one path, so only this folder's node creation
  // fails. The add must then take the folder object back out, or the name would stay occupied by a
  // folder nobody can see.
  h.fail_next(sdk::RequestKind::BuildNodes, "/line/dev/f");
  std::string err;
  EXPECT_EQ(AddFolderProc(kDev, "f", err, kAddByAction), -1);
  EXPECT_FALSE(HasFolder(kDev / "f"));

  h.fail_next(sdk::RequestKind::BuildNodes, "/line/dev/p");
  PointSpec spec;
  EXPECT_EQ(AddPoint(kDev, "p", spec, err), -1);
  EXPECT_EQ(FindPoint(kDev / "p"), nullptr);
  // The list is read under the device's mutex. The hold is taken last because it lasts to the end
  // of the test.
  DeviceMutexHold hold(device);
  EXPECT_TRUE(device->GetListFromDev("HOLDING").empty());
}

TEST_F(PointProcTest, PointsGoIntoTheirListAndIndexWithNodeAndUnitName) {
  PointSpec noUnit;
  // An empty unit name asks the add to generate one, checked below by its length of 36 characters
  // and by the node showing the same text.
  noUnit.unitName = "";
  noUnit.offset = 5;
  AddPoint(kDev, "p", noUnit);
  auto point = FindPoint(kDev / "p");
  ASSERT_NE(point, nullptr);
  EXPECT_TRUE(InList(point, MODBUS_POINT_TYPE_HOLDING));
  EXPECT_EQ(point->GetPointCfgFromPoint().sysUnitName.size(), 36u);
  // The spec's defaults describe a 16-bit holding register, so both directions get the Int16
  // converter pair.
  EXPECT_EQ(point->GetConverterFromPoint(), ConverterInt16);
  EXPECT_EQ(point->GetRconverterFromPoint(), RconverterInt16);
  EXPECT_EQ(h.snapshot(kDev / "p")->value_type, GetValueTypeFromPointDataType(noUnit.dataType, noUnit.type, PointCfg(noUnit)));
  // "setvalue" is there because the point is writable; a read-only point gets the other three
  // actions only.
  EXPECT_THAT(Children(kDev / "p"), ElementsAre("setvalue", "editpoint", "clone", "delete"));
  ASSERT_TRUE(h.wait_for([&] { return h.snapshot(kDev / "p")->has_attribute("$sysUnitName"); }));
  EXPECT_EQ(h.snapshot(kDev / "p")->attribute("$sysUnitName"), Variant(point->GetPointCfgFromPoint().sysUnitName));

  // The same name again: refused, the existing point untouched.
  PointSpec other;
  // The second spec differs in its offset, so an add that overwrote the first point would show as
  // 77 instead of 5.
  other.offset = 77;
  std::string err;
  EXPECT_EQ(AddPoint(kDev, "p", other, err), -1);
  EXPECT_EQ(err, "Failed to insert point : /line/dev/p " + MODBUS_ERRMSG_MGR_ALREADY_EXISTS);
  // This compares object identity: a new object with equal settings would fail as well.
  EXPECT_EQ(FindPoint(kDev / "p"), point);
  EXPECT_EQ(point->GetPointCfgFromPoint().offset, 5u);

  // An unknown register type lives in the index only, and is deleted without an error.
  PointSpec unknown;
  unknown.type = MODBUS_POINT_TYPE_UNKNOWN;
  AddPoint(kDev, "u", unknown);
  auto u = FindPoint(kDev / "u");
  ASSERT_NE(u, nullptr);
  // Nothing polls a point by an unknown type, so it must be in none of the register lists while
  // the index still finds it.
  EXPECT_FALSE(InAnyList(u));
  err.clear();
  EXPECT_EQ(DeletePointProc(kDev / "u", err, kDeleteWithNode), 0) << err;
  EXPECT_EQ(FindPoint(kDev / "u"), nullptr);
}

TEST_F(PointProcTest, RestoreModeWritesTheAttributesOfTheExistingNode) {
  // The node has to be there first, since kAddByRestore writes attributes onto an existing node
  // instead of building one with its actions.
  AddBareNode("r");

  PointSpec spec;
  spec.offset = 12;
  std::string err;
  ASSERT_EQ(AddPointProc(kDev, "r", PointCfg(spec), spec.type, spec.dataType, err, kAddByRestore), 0) << err;
  ASSERT_NE(FindPoint(kDev / "r"), nullptr);
  ASSERT_TRUE(h.wait_for([&] { return h.snapshot(kDev / "r")->has_attribute("$offset"); }));
  EXPECT_EQ(h.snapshot(kDev / "r")->attribute("$offset").get_uint(), 12u);
  // The attribute read above has already shown that the node exists, so an empty list here means
  // no action nodes were added below it.
  EXPECT_THAT(Children(kDev / "r"), IsEmpty());  // no node was created
}

TEST_F(PointProcTest, EditInPlaceKeepsNodeAndUnitNameAndMovesThePoint) {
  PointSpec before;
  // Starting read-only and ending writable lets the test see "setvalue" appear on a node that is
  // kept.
  before.writable = false;
  before.offset = 3;
  AddPoint(kDev, "p", before);
  EXPECT_THAT(Children(kDev / "p"), ElementsAre("editpoint", "clone", "delete"));

  PointSpec after;
  after.type = MODBUS_POINT_TYPE_COIL;
  after.dataType = MODBUS_DATA_TYPE_BOOLEAN;
  after.offset = 40;
  // An edit under the same name keeps the unit name the point already has, here the spec's default
  // "unit-1", and drops this one.
  after.unitName = "ignored";
  std::string err;
  ASSERT_EQ(EditPointProc(kDev / "p", "p", PointCfg(after), after.type, after.dataType, err), 0) << err;

  auto point = FindPoint(kDev / "p");
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(point->GetPointCfgFromPoint().sysUnitName, "unit-1");
  EXPECT_EQ(point->GetPointCfgFromPoint().offset, 40u);
  // A change of register type must take the point out of its old list as well as put it into the
  // new one; otherwise it would be in the holding list with coil settings.
  EXPECT_TRUE(InList(point, MODBUS_POINT_TYPE_COIL));
  EXPECT_FALSE(InList(point, MODBUS_POINT_TYPE_HOLDING));
  EXPECT_EQ(point->GetRconverterFromPoint(), RconverterBits);
  // The node stays; its edit action offers the new settings, and "Set" appears.
  ASSERT_TRUE(h.wait_for([&] {
    // Each part is tested before the next is used, because the snapshot may be taken while the
    // action is still being replaced. The condition holds once the default offset is 40 and
    // "setvalue" exists.
    auto edit = h.snapshot(kDev / "p/editpoint");
    return edit && edit->action && edit->action->param("offset") &&
           edit->action->param("offset")->default_value == Variant(40u) && h.has(kDev / "p/setvalue");
  }));
  EXPECT_TRUE(h.wait_for([&] { return h.snapshot(kDev / "p")->attribute("$registerType") == Variant("COIL"); }));
}

// With a different name the edit becomes an add of the new point followed by a deletion of the old
// one. Unlike an edit in place, the unit name then comes from the given settings.
TEST_F(PointProcTest, EditWithANewNameMovesThePointToANewNode) {
  PointSpec before;
  before.offset = 3;
  AddPoint(kDev, "p", before);
  PointSpec after;
  after.offset = 8;
  after.unitName = "";
  std::string err;
  ASSERT_EQ(EditPointProc(kDev / "p", "q", PointCfg(after), after.type, after.dataType, err), 0) << err;
  EXPECT_EQ(FindPoint(kDev / "p"), nullptr);
  auto q = FindPoint(kDev / "q");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->GetPointCfgFromPoint().offset, 8u);
  EXPECT_EQ(q->GetPointCfgFromPoint().sysUnitName.size(), 36u);  // the given (empty) one, renewed
  EXPECT_TRUE(h.has(kDev / "q/editpoint"));
  // The old object is gone when the call returns, but its node is removed asynchronously, so only
  // the node is awaited.
  EXPECT_TRUE(h.wait_for([&] { return !h.has(kDev / "p"); }));

  err.clear();
  EXPECT_EQ(EditPointProc(kDev / "missing", "x", PointCfg(after), after.type, after.dataType, err), -1);
  EXPECT_EQ(err, MODBUS_ERRMSG_MGR_NOT_EXISTS);
}

TEST_F(PointProcTest, ARenameWhoseOldPointCantBeDeletedPrintsTheTextOnce) {
  // A caller's text that nothing clears makes the deletion report failure.
  PointSpec unknown;
  unknown.type = MODBUS_POINT_TYPE_UNKNOWN;
  AddPoint(kDev, "u", unknown);
  std::string err = "earlier text";
  ::testing::internal::CaptureStdout();
  const int rc = EditPointProc(kDev / "u", "v", PointCfg(unknown), unknown.type, unknown.dataType, err);
  // The capture ends before the first expectation, so a failure message from the test framework
  // can't end up in the text being compared.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "earlier text\n");
  // The new point is added before the old one is deleted, and a failed deletion doesn't undo that
  // add. A caller that gets -1 from a rename may therefore still find the new point.
  EXPECT_NE(FindPoint(kDev / "v"), nullptr);
}

TEST_F(PointProcTest, DeletePointRemovesNodeAndObjectAndReportsAnyText) {
  PointSpec spec;
  AddPoint(kDev, "p", spec);
  AddPoint(kDev, "q", spec);
  std::string err;
  EXPECT_EQ(DeletePointProc(kDev / "p", err, kDeleteWithNode), 0) << err;
  EXPECT_EQ(FindPoint(kDev / "p"), nullptr);
  EXPECT_TRUE(h.wait_for([&] { return !h.has(kDev / "p"); }));

  // The point is already gone, so the second deletion fails with the common text and logs it once.
  EXPECT_EQ(DeletePointProc(kDev / "p", err, kDeleteWithNode), -1);
  EXPECT_EQ(err, MODBUS_ERRMSG_MGR_NOT_EXISTS);
  EXPECT_EQ(CountLog(ProcessLine("Failed to delete node " + MODBUS_ERRMSG_MGR_NOT_EXISTS)), 1u);

  // A text the caller brought: the point goes, the result is still a failure.
  err = "brought";
  EXPECT_EQ(DeletePointProc(kDev / "q", err, kDeleteWithNode), -1);
  EXPECT_EQ(FindPoint(kDev / "q"), nullptr);
  EXPECT_EQ(CountLog(ProcessLine("Failed to delete node brought")), 1u);

  // A node the tree can't remove is logged by the completion; the point goes all the same.
  AddPoint(kDev, "r", spec);
  h.fail_next(sdk::RequestKind::RemoveNode, "/line/dev/r");
  err.clear();
  // The result is 0 because the deletion doesn't wait for the node's removal; the failure reaches
  // the log later, through the completion.
  EXPECT_EQ(DeletePointProc(kDev / "r", err, kDeleteWithNode), 0) << err;
  EXPECT_EQ(FindPoint(kDev / "r"), nullptr);
  const std::string injected = sdk::make_oru_error(sdk::errc::injected_fault).message();
  EXPECT_TRUE(h.wait_for([&] {
    return CountLog("(9010): " + injected + " - Fatal error : failed to delete point node") == 1;
  }));
}

TEST_F(PointProcTest, DeleteFolderTakesEverythingBelowItAndNoSibling) {
  PointSpec spec;
  // The names catch wrong path matching. If "f.x" were used as a pattern, its dot would also match
  // "fAx"; if it were a bare prefix, it would also match "f.xy". Likewise, "f" is a prefix of
  // "f2". Only paths that continue with a separator are below the folder.
  for (const char* folder : {"f.x", "fAx", "f", "f2"}) AddFolder(kDev, folder);
  // A nested folder with a point of its own shows that the deletion reaches deeper than the direct
  // children.
  AddFolder(kDev / "f.x", "sub");
  AddPoint(kDev / "f.x", "a", spec);
  AddPoint(kDev / "f.x/sub", "b", spec);
  AddPoint(kDev / "fAx", "c", spec);
  AddPoint(kDev / "f", "d", spec);
  AddPoint(kDev / "f2", "e", spec);
  AddPoint(kDev, "f.xy", spec);

  std::string err;
  ASSERT_EQ(DeleteFolderProc(kDev / "f.x", err, kDeleteWithNode), 0) << err;
  EXPECT_FALSE(HasFolder(kDev / "f.x"));
  EXPECT_FALSE(HasFolder(kDev / "f.x/sub"));
  EXPECT_EQ(FindPoint(kDev / "f.x/a"), nullptr);
  EXPECT_EQ(FindPoint(kDev / "f.x/sub/b"), nullptr);
  EXPECT_NE(FindPoint(kDev / "fAx/c"), nullptr);
  EXPECT_NE(FindPoint(kDev / "f.xy"), nullptr);
  EXPECT_TRUE(h.wait_for([&] { return !h.has(kDev / "f.x"); }));

  ASSERT_EQ(DeleteFolderProc(kDev / "f", err, kDeleteWithNode), 0) << err;
  EXPECT_EQ(FindPoint(kDev / "f/d"), nullptr);
  EXPECT_NE(FindPoint(kDev / "f2/e"), nullptr);
  EXPECT_TRUE(HasFolder(kDev / "f2"));
  EXPECT_TRUE(HasFolder(kDev / "fAx"));
  DeviceMutexHold hold(device);
  // Six points were added; a and b went with "f.x" and d with "f", which leaves three.
  EXPECT_EQ(device->GetListFromDev("HOLDING").size(), 3u);  // c, e and f.xy
}

TEST_F(PointProcTest, DeleteFolderOfAPathThatIsNoFolderDeletesNothing) {
  PointSpec spec;
  AddPoint(kDev, "p", spec);
  std::string err;
  // The device's own path is no folder. If it were accepted, everything on the device would be
  // below it and would be deleted.
  EXPECT_EQ(DeleteFolderProc(kDev, err, kDeleteWithNode), -1);
  EXPECT_EQ(err, MODBUS_ERRMSG_MGR_NOT_EXISTS);
  EXPECT_NE(FindPoint(kDev / "p"), nullptr);
  // Waiting until the queue is empty gives a wrongly sent removal time to take effect before the
  // node is checked.
  h.wait_idle();
  EXPECT_TRUE(h.has(kDev));
}

TEST_F(PointProcTest, AFolderNodeWithoutItsFolderCanStillBeDeleted) {
  // A folder node left without its object (say, its rebuild failed) with a point below.
  AddBareNode("ghost");
  PointSpec spec;
  AddPoint(kDev / "ghost", "p", spec);
  // "ghostly" starts with the ghost folder's name but lies beside it, so the clean-up below must
  // leave it alone.
  AddPoint(kDev, "ghostly", spec);

  std::string err;
  // The call reports that the folder doesn't exist, yet it still removes the points below the path
  // and the node. -1 therefore doesn't mean that nothing changed.
  EXPECT_EQ(DeleteFolderProc(kDev / "ghost", err, kDeleteWithNode), -1);
  EXPECT_EQ(err, MODBUS_ERRMSG_MGR_NOT_EXISTS);
  EXPECT_EQ(FindPoint(kDev / "ghost/p"), nullptr);
  EXPECT_NE(FindPoint(kDev / "ghostly"), nullptr);
  EXPECT_TRUE(h.wait_for([&] { return !h.has(kDev / "ghost"); }));
}

TEST_F(PointProcTest, SetValueWritesWritablePointsOnly) {
  PointSpec holding;
  holding.offset = 20;
  AddPoint(kDev, "h", holding);
  // The copy keeps the writable setting, so the write below is refused for the register type
  // alone.
  PointSpec input = holding;
  input.type = MODBUS_POINT_TYPE_INPUT;
  AddPoint(kDev, "i", input);

  const Variant v(321);
  std::string err;
  EXPECT_EQ(SetValueProc(kDev / "h", &v, err), 1) << err;
  EXPECT_EQ(server->HoldingRegisters(20, 1), std::vector<uint16_t>{321});
  const std::vector<Request> written = server->Requests();
  ASSERT_EQ(written.size(), 1u);
  // Function 16 is Modbus "write multiple registers", used here even though only one register is
  // written.
  EXPECT_EQ(written[0], (Request{kSlave, 16, 20, 1, {}}));  // never function code 06

  // Clearing the record lets the last line prove that neither refused write sent anything to the
  // slave.
  server->ClearRequests();
  EXPECT_EQ(SetValueProc(kDev / "i", &v, err), -1);
  EXPECT_THAT(err, HasSubstr("/line/dev/i"));
  EXPECT_EQ(SetValueProc(kDev / "missing", &v, err), -1);
  EXPECT_EQ(err, MODBUS_ERRMSG_MGR_NOT_EXISTS);
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(PointProcTest, AWriteIsTriedThreeTimesThenReportedOnce) {
  PointSpec holding;
  holding.offset = 40;
  AddPoint(kDev, "h", holding);
  // The slave answers every write with an exception, so the connection stays up and only the retry
  // path runs.
  server->AnswerWithException(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  h.clear_logs();

  const Variant v(1);
  std::string err;
  EXPECT_EQ(SetValueProc(kDev / "h", &v, err), -1);
  EXPECT_EQ(err, "Failed to write ");
  EXPECT_EQ(server->Requests().size(), 3u);
  const std::string failed = "Failed to write  path : /line offset : 40 size : 1";
  std::vector<std::string> process;
  for (const std::string& line : h.log_lines()) {
    // rfind with position 0 tests whether the line starts with the text. Keeping only these two
    // kinds of line makes their order comparable, whatever else was logged.
    if (line.rfind(ProcessLine("write retires"), 0) == 0 || line.rfind(ProcessLine("Failed to write"), 0) == 0)
      process.push_back(line);
  }
  EXPECT_THAT(process, ElementsAre(ProcessLine("write retires : 1"), ProcessLine("write retires : 2"),
                                   ProcessLine("write retires : 3"), ProcessLine(failed)));
  // The connection's health text is updated later and carries the detailed line, while the
  // caller's err holds only the short text.
  EXPECT_TRUE(h.wait_for([&] { return Health(kLine.to_string()).find(failed) != std::string::npos; })) << Health(kLine.to_string());
}

TEST_F(PointProcTest, ALostLineRestartsTheConnectionOnce) {
  PointSpec holding;
  holding.offset = 50;
  AddPoint(kDev, "h", holding);
  // The line drops at the write and can't come back while the attempts run.
  server->DropConnection();
  server->RefuseConnections(true);
  h.clear_logs();

  const Variant v(1);
  std::string err;
  EXPECT_EQ(SetValueProc(kDev / "h", &v, err), -1);
  EXPECT_EQ(err, "Failed to write ");
  // All three attempts meet the dead line, but only one of them may start the restart; a restart
  // per attempt would show here as a count above 1.
  EXPECT_EQ(CountLog(ProcessLine("Failed to write -> start reconnect process")), 1u);
  EXPECT_EQ(CountLog(ProcessLine("RestartConnectionProc")), 1u);
  EXPECT_EQ(CountLog(ProcessLine("write retires : 3")), 1u);

  server->ClearFaults();
  ASSERT_TRUE(WaitConn(kLine.to_string(), MODBUS_CONN_CONNECTED));
  // A connected state doesn't yet promise that the next write succeeds, so the write is repeated
  // until one returns 1 or the deadline passes.
  ASSERT_TRUE(h.wait_for([&] { return SetValueProc(kDev / "h", &v, err) == 1; }, engine_test::kDeadline)) << err;
  EXPECT_EQ(server->HoldingRegisters(50, 1), std::vector<uint16_t>{1});
}

// Writes look the point up without holding anything across the write; edits and
// deletions on another thread must never leave them a freed point (ASan, TSan).
TEST_F(PointProcTest, WritesRaceEditsAndDeletesOfTheirPoint) {
  PointSpec spec;
  spec.offset = 60;
  AddPoint(kDev, "p", spec);
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    const Variant v(5);
    while (!done.load()) {
      std::string err;
      // A write that falls between a deletion and the next add finds no point and fails rightly,
      // so failures are ignored and successes counted. The error string is new in each pass, so no
      // old text is carried along.
      if (SetValueProc(kDev / "p", &v, err) > 0) ++written;
    }
  });
  for (int round = 0; round < 100; ++round) {
    std::string err;
    // The offset runs through 60, 61 and 62, so consecutive edits change the point's settings.
    spec.offset = 60 + round % 3;
    // Expectations inside the loop are non-fatal on purpose: a fatal one would leave the test with
    // the thread still joinable, and its destructor would end the process.
    EXPECT_EQ(EditPointProc(kDev / "p", "p", PointCfg(spec), spec.type, spec.dataType, err), 0) << err;
    EXPECT_EQ(DeletePointProc(kDev / "p", err, kDeleteWithNode), 0) << err;
    AddPoint(kDev, "p", spec);
  }
  // The last round leaves the point in place, so a write can still succeed here. This wait must
  // come before the flag is set, because the writer stops counting after that.
  EXPECT_TRUE(h.wait_for([&] { return written.load() > 0; }));
  done = true;
  writer.join();
}

// Runs the scan on a temporary directory instead of the machine's own device directory, so the
// ports found are exactly the entries the test creates.
class SerialScanTest : public PointLineTest {
 protected:
  void SetUp() override {
    PointLineTest::SetUp();
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/point-scan-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The scan updates the form of an existing action node, so that node is created and awaited
    // before the test starts.
    CreateAddSerialConnectionNode(NodePath("/"));
    ASSERT_TRUE(h.wait_for([&] { return h.has(NodePath("/addserialconnection")); }));
  }
  void TearDown() override {
    std::system(("rm -rf " + dir_).c_str());
    PointLineTest::TearDown();
  }
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << ""; }
  std::string Ports() {
    auto node = h.snapshot(NodePath("/addserialconnection"));
    const auto* param = node && node->action ? node->action->param("commPortId") : nullptr;
    return param ? param->enum_values : "<none>";
  }
  std::string dir_;
};

TEST_F(SerialScanTest, FoundPortsReplaceTheSerialConnectionForm) {
  EXPECT_EQ(Ports(), "<none>");
  std::string message;
  EXPECT_EQ(modbus_proc_internal::ScanForSerialportsIn(dir_, NodePath("/"), message), 0);
  EXPECT_EQ(message, "Found 0 serial port(s)");
  EXPECT_EQ(CountLog(ProcessLine("No need to update add serial node param")), 1u);
  // Waits for outstanding requests, so an update sent by mistake would be visible in the check
  // that follows.
  h.wait_idle();
  EXPECT_EQ(Ports(), "<none>");

  Touch("ttyS0");
  Touch("ttyUSB3");
  // An entry whose name doesn't look like a serial port: it must not be counted, hence 2 below.
  Touch("console");
  // A directory can't be opened for writing even by root, whereas a file without write permission
  // would be open to a test run as root.
  ASSERT_EQ(mkdir((dir_ + "/ttyS9").c_str(), 0755), 0);  // can't be written: not offered
  EXPECT_EQ(modbus_proc_internal::ScanForSerialportsIn(dir_, NodePath("/"), message), 2);
  EXPECT_EQ(message, "Found 2 serial port(s)");
  ASSERT_TRUE(h.wait_for([&] { return Ports() != "<none>"; }));
  EXPECT_THAT(Ports(), HasSubstr(dir_ + "/ttyS0"));
  EXPECT_THAT(Ports(), HasSubstr(dir_ + "/ttyUSB3"));
  EXPECT_THAT(Ports(), ::testing::Not(HasSubstr("ttyS9")));

  // A directory that can't be opened gives -1, distinct from 0 for one that holds no ports.
  EXPECT_EQ(modbus_proc_internal::ScanForSerialportsIn(dir_ + "/absent", NodePath("/"), message), -1);
  EXPECT_EQ(message, "Failed to open " + dir_ + "/absent directory");
  EXPECT_EQ(CountLog(ProcessLine("Failed to scan serial port(s)")), 1u);
}

}  // namespace
}  // namespace point_test
