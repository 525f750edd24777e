// Export of subtrees as JSON text, import of such text (nodes made, top object started),
// clone beside the original and folder rename by copy, against a real Modbus slave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <oru_sdk/json.h>

#include "engine/modbus_proc.h"
#include "model/modbus_folder.h"
#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

using sdk::VariantMap;

// The prefix that export, import and clone lines carry in the log. The tests match it with
// has_log_line_containing, so the start of a message is enough, as in ProcessLine("CloneProc").
std::string ProcessLine(const std::string& text) { return "(2): Process - " + text; }
// Takes the category part of the message from the SDK at run time, so only the detail after ": "
// is spelled out in the expected texts. The case tables hold their errors as std::string for this
// reason.
std::string VariantError(const std::string& text) {
  return sdk::oru_error_category().message(static_cast<int>(sdk::errc::variant_type)) + ": " + text;
}

// Names of the "children" of an exported object, in text order (none: empty).
std::vector<std::string> ChildNames(const Variant& object) {
  // The early return keeps "no children member" and "nothing listed" the same for callers, so
  // tests that care about the difference ask has("children") themselves.
  std::vector<std::string> names;
  if (!object.has("children")) return names;
  for (const Variant& child : object.at("children").get_array()) names.push_back(child.at("$name").get_string());
  return names;
}
// Returns a reference into the given object, so that object must outlive the result; the tests
// keep the parsed text in a named local for this. An unknown name records a failure and yields a
// null Variant, static because it too is returned by reference.
const Variant& Child(const Variant& object, const std::string& name) {
  for (const Variant& child : object.at("children").get_array()) {
    if (child.at("$name").get_string() == name) return child;
  }
  static const Variant none;
  ADD_FAILURE() << "no child " << name;
  return none;
}

// Helpers for building a small object tree, exporting it and looking at what exists afterwards.
// The Add helpers record a failure with its error text themselves and also return the code, so the
// caller can stop with ASSERT_EQ when later steps need the object.
class ExportTest : public EngineTest {
 protected:
  // The settings are chosen to show up in the exported text: poll interval 1000, batch polling on,
  // and a "$sysId" made from the name. A copy of d called d2 must therefore still read "m-d",
  // which tells a copied attribute from one derived anew.
  int AddDevice(const std::string& connection, const std::string& name, uint8_t slaveId = 1) {
    DevOptions options;
    options.slaveId = slaveId;
    options.pollInterval = 1000;
    options.batch = true;
    _MODBUS_LINK_DEV_CONFIG cfg = DevCfg(options);
    cfg.sysDeviceType = "meter";
    cfg.sysId = "m-" + name;
    std::string err;
    // Without auto polling the device is not started here. The import test depends on it: the
    // imported copy reaches MODBUS_DEV_READY while the original still reports
    // MODBUS_DEV_UNREACHABLE.
    const int rc = AddDeviceProc(NodePath(connection), name, cfg, err, kAddByImport, kNoAutoPolling);
    EXPECT_EQ(rc, 0) << err;
    return rc;
  }
  // A folder takes no settings; its exported "$sysChannelType" is its own name, so "f" gives
  // "$sysChannelType":"f". That is why a renamed folder differs from the old one in this
  // attribute.
  int AddFolder(const std::string& parent, const std::string& name) {
    std::string err;
    const int rc = AddFolderProc(NodePath(parent), name, err, kAddByImport);
    EXPECT_EQ(rc, 0) << err;
    return rc;
  }
  // The default offset 10 differs from the 20 that BuildDevice gives q, so mixing up the two
  // points would show in the exported text.
  int AddPointNode(const std::string& parent, const std::string& name, uint32_t offset = 10) {
    _MODBUS_LINK_POINT_CONFIG cfg = modbus_test::PointCfg(MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, offset);
    cfg.sysUnitName = "V";
    cfg.isWritable = true;
    std::string err;
    const int rc =
        AddPointProc(NodePath(parent), name, cfg, MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, err, kAddByImport);
    EXPECT_EQ(rc, 0) << err;
    return rc;
  }

  // /c connected to the test slave, device d with folder f (point q inside) and point p.
  void BuildDevice() {
    // Parents come before their children, since the Add calls look up the parent path. An ASSERT
    // in here leaves only this function, not the test that called it.
    AddConnected("c");
    ASSERT_EQ(AddDevice("/c", "d", 7), 0);
    ASSERT_EQ(AddFolder("/c/d", "f"), 0);
    ASSERT_EQ(AddPointNode("/c/d/f", "q", 20), 0);
    ASSERT_EQ(AddPointNode("/c/d", "p"), 0);
  }

  // The kind has to name what the path really is, because ExportProc goes by it and not by the
  // node; see the MODBUS_ISIT_ACTION case in ExportFailures. A failed export is recorded, and
  // whatever text was written is still returned.
  std::string Export(const std::string& path, _MODBUS_ISIT_NODE kind) {
    std::string text, err;
    EXPECT_EQ(ExportProc(NodePath(path), text, kind, err), 0) << err;
    return text;
  }

  // Every object node at or below `path` (relative path and its attributes in the order
  // set); status and action nodes are left out.
  std::vector<std::string> ObjectNodes(const std::string& path, const std::string& rel = "") {
    // Lines begin with the path relative to the starting node, so the root line starts " :" and a
    // point q directly below gives "/q :". Trees under different names can thus be compared as
    // they are. Parents come before what is below them, and child order counts in the comparison.
    std::vector<std::string> out;
    auto node = h.snapshot(NodePath(path));
    // A missing node gives an empty list, so two missing paths would compare equal. A test that
    // compares two trees needs some other check that there is something to compare.
    if (!node) return out;
    // The kind is read from the node's own "$$$isit" attribute, and a node without a string there
    // counts as no object. The walk stops at such a node, so nothing below it is listed either.
    const Variant isit = node->attribute("$$$isit");
    const std::string kind = isit.is_string() ? isit.get_string() : "";
    if (kind != "ipConn" && kind != "serialConn" && kind != "dev" && kind != "folder" && kind != "point") return out;
    std::string line = rel + " :";
    for (const auto& attribute : node->attributes) line += " " + attribute.first + "=" + attribute.second.to_string();
    out.push_back(line);
    for (const std::string& child : node->children) {
      for (std::string& below : ObjectNodes(path + "/" + child, rel + "/" + child)) out.push_back(std::move(below));
    }
    return out;
  }

  // Asks the device's own map, whereas ObjectNodes reads the nodes. The two can disagree, for
  // example when a node remains after its object is gone, so tests of creation and deletion look
  // at both.
  bool PointExists(const std::string& path) {
    auto device = Dev(path);
    std::string err;
    return device != nullptr && device->FindPoint2ChildrenMap(NodePath(path), err) != nullptr;
  }
  // Same lookup as for points but in the folder map; a path whose device does not exist counts as
  // absent and does not crash.
  bool FolderExists(const std::string& path) {
    auto device = Dev(path);
    std::string err;
    return device != nullptr && device->FindFolder2ChildrenMap(NodePath(path), err) != nullptr;
  }
};

TEST_F(ExportTest, DeviceTextIsByteExact) {
  // The spacing is part of the format that other tests cut apart: members are separated by ", ",
  // but "children" follows its comma without a blank, and the text opens with "{ ". The substr(2)
  // and find calls further down stop working if this changes.
  BuildDevice();
  EXPECT_EQ(Export("/c/d", MODBUS_ISIT_DEV),
            "{ \"$nodeType\":\"dev\", \"$autoPolling\":false, \"$contiguousBatchRequestsOnly\":false, "
            "\"$pollInterval (ms)\":1000, \"$slaveId\":7, \"$sysDeviceType\":\"meter\", \"$sysId\":\"m-d\", "
            "\"$useBatchPolling\":true, \"$zeroOnFailedPoll\":false,\"children\":["
            "{ \"$name\":\"f\", \"$nodeType\":\"folder\", \"$sysChannelType\":\"f\",\"children\":["
            "{ \"$name\":\"q\", \"$nodeType\":\"point\", \"$bit\":-1, \"$dataType\":\"INT16\", \"$writable\":\"write\", "
            "\"$numberOfRegisters\":1, \"$offset\":20, \"$registerType\":\"HOLDING\", \"$scaling\":1.000000, "
            "\"$scalingOffset\":0.000000, \"$sysUnitName\":\"V\"}]},"
            "{ \"$name\":\"p\", \"$nodeType\":\"point\", \"$bit\":-1, \"$dataType\":\"INT16\", \"$writable\":\"write\", "
            "\"$numberOfRegisters\":1, \"$offset\":10, \"$registerType\":\"HOLDING\", \"$scaling\":1.000000, "
            "\"$scalingOffset\":0.000000, \"$sysUnitName\":\"V\"}]}");
  // A lone point: no "$name", no children member.
  const std::string point = Export("/c/d/p", MODBUS_ISIT_POINT);
  // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
  // that "$nodeType" comes first, with no "$name" ahead of it.
  EXPECT_EQ(point.rfind("{ \"$nodeType\":\"point\", \"$bit\":-1,", 0), 0u) << point;
  EXPECT_EQ(point.find("children"), std::string::npos);
}

// Direct children only, folders before points, each group in byte order of the path
// text; names are matched literally (".", "(" and blanks are plain characters).
TEST_F(ExportTest, ChildrenSelectionAndOrder) {
  AddConnected("c");
  ASSERT_EQ(AddDevice("/c", "d"), 0);
  // Made after d but expected before it in the connection's list, which tells path order from
  // order of creation.
  ASSERT_EQ(AddDevice("/c", "a-empty"), 0);
  // The names would collide if they were used as patterns: "f.x" as a regular expression also
  // matches "fAx", and "f(1)" would match "f1" instead of itself.
  for (const char* folder : {"z", "f.x", "fAx", "f(1)"}) ASSERT_EQ(AddFolder("/c/d", folder), 0);
  ASSERT_EQ(AddFolder("/c/d/f.x", "sub"), 0);
  for (const char* point : {"a", "B", "p 1"}) ASSERT_EQ(AddPointNode("/c/d", point), 0);
  ASSERT_EQ(AddPointNode("/c/d/f.x", "in"), 0);
  // Two levels below f.x and three below the device, so a search by path prefix alone would
  // wrongly list it among the children of d.
  ASSERT_EQ(AddPointNode("/c/d/f.x/sub", "deep"), 0);
  ASSERT_EQ(AddPointNode("/c/d/fAx", "other"), 0);

  const Variant device = sdk::json::from_json_string(Export("/c/d", MODBUS_ISIT_DEV));
  EXPECT_FALSE(device.has("$name"));
  // Folders sort by bytes: after the common "f" come "(" (0x28), "." (0x2E) and "A" (0x41), then
  // z. The points start over as their own group, with "B" (0x42) before "a" (0x61) because
  // capitals have lower codes.
  EXPECT_EQ(ChildNames(device), (std::vector<std::string>{"f(1)", "f.x", "fAx", "z", "B", "a", "p 1"}));
  // By name "in" would come before "sub"; the folder leads because the group is decided before the
  // name.
  EXPECT_EQ(ChildNames(Child(device, "f.x")), (std::vector<std::string>{"sub", "in"}));
  EXPECT_EQ(ChildNames(Child(Child(device, "f.x"), "sub")), (std::vector<std::string>{"deep"}));
  EXPECT_EQ(ChildNames(Child(device, "fAx")), (std::vector<std::string>{"other"}));
  EXPECT_FALSE(Child(device, "z").has("children"));

  const Variant folder = sdk::json::from_json_string(Export("/c/d/f.x", MODBUS_ISIT_FOLDER));
  EXPECT_FALSE(folder.has("$name"));
  EXPECT_EQ(folder.at("$nodeType").get_string(), "folder");
  EXPECT_EQ(ChildNames(folder), (std::vector<std::string>{"sub", "in"}));

  // A connection lists its devices in path order; a device without children has no
  // children member.
  const Variant connection = sdk::json::from_json_string(Export("/c", MODBUS_ISIT_IPCONN));
  EXPECT_FALSE(connection.has("$name"));
  EXPECT_EQ(connection.at("$nodeType").get_string(), "ipConn");
  EXPECT_EQ(ChildNames(connection), (std::vector<std::string>{"a-empty", "d"}));
  EXPECT_FALSE(Child(connection, "a-empty").has("children"));
  // Seven is four folders and three points. The nested sub, in, deep and other belong to their own
  // parents and do not add to it.
  EXPECT_EQ(ChildNames(Child(connection, "d")).size(), 7u);
}

TEST_F(ExportTest, ExportFailures) {
  BuildDevice();
  struct Case {
    const char* path;
    _MODBUS_ISIT_NODE kind;
    int rc;
    const char* text;
    bool logged;
  };
  // An empty path fails before anything is written or logged. An object that is not found leaves
  // the opening "{ " in the text, so callers must go by the return code and not by whether the
  // text is empty. A kind with nothing to export gives "{ }" and success, even though the path
  // here is a point.
  for (const Case& c : {Case{"", MODBUS_ISIT_DEV, -1, "", false}, Case{"/nope", MODBUS_ISIT_IPCONN, -1, "{ ", true},
                        Case{"/c/nope", MODBUS_ISIT_DEV, -1, "{ ", true},
                        Case{"/c/d/nope", MODBUS_ISIT_FOLDER, -1, "{ ", true},
                        Case{"/c/d/nope", MODBUS_ISIT_POINT, -1, "{ ", true},
                        Case{"/c/d/p", MODBUS_ISIT_ACTION, 0, "{ }", false}}) {
    SCOPED_TRACE(std::string(c.path) + " kind " + std::to_string(c.kind));
    // Without this, a log line of an earlier case could satisfy the check for the current one.
    h.clear_logs();
    std::string text, err;
    EXPECT_EQ(ExportProc(NodePath(c.path), text, c.kind, err), c.rc);
    EXPECT_EQ(text, c.text);
    // The error must be shown to be non-empty first: with an empty one the search would accept any
    // line that holds the fixed beginning.
    if (c.logged) {
      EXPECT_FALSE(err.empty());
      EXPECT_TRUE(h.has_log_line_containing(ProcessLine("Failed to export " + err))) << err;
    }
  }
}

TEST_F(ExportTest, ImportOfExportedDeviceMakesTheSameNodesAndStartsIt) {
  BuildDevice();
  const std::string text = Export("/c/d", MODBUS_ISIT_DEV);
  // Starts with text in it to show that a successful import empties the error string.
  std::string err = "stale";
  ASSERT_EQ(ImportProc(NodePath("/c"), "copy", text, kImportDevice, err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_TRUE(h.has_log_line_containing(ProcessLine("ImportConnectionProc")));
  // Compares the nodes including attribute order. The size check below proves that the comparison
  // was not between two empty lists: the four are d, f, q and p.
  EXPECT_EQ(ObjectNodes("/c/copy"), ObjectNodes("/c/d"));
  EXPECT_EQ(ObjectNodes("/c/d").size(), 4u);
  EXPECT_TRUE(PointExists("/c/copy/f/q"));
  EXPECT_TRUE(PointExists("/c/copy/p"));
  EXPECT_TRUE(WaitDev("/c/copy", MODBUS_DEV_READY));
  EXPECT_EQ(Dev("/c/d")->GetDevStatusFromDevice(), MODBUS_DEV_UNREACHABLE);  // the original is untouched
  // The round trip closes because the top object carries no "$name", so the text does not depend
  // on what the copy is called.
  EXPECT_EQ(Export("/c/copy", MODBUS_ISIT_DEV), text);

  // A "$name" of the text's own top object names what is made, and started; the given
  // name is only tested for existence.
  ASSERT_EQ(ImportProc(NodePath("/c"), "given", "{ \"$name\":\"own\", " + text.substr(2), kImportDevice, err), 0)
      << err;
  EXPECT_NE(Dev("/c/own"), nullptr);
  EXPECT_EQ(Dev("/c/given"), nullptr);
  EXPECT_TRUE(WaitDev("/c/own", MODBUS_DEV_READY));
  // The path /c/other is free, yet the import is refused, because the existence test is made on
  // the given name "copy".
  EXPECT_EQ(ImportProc(NodePath("/c"), "copy", "{ \"$name\":\"other\", " + text.substr(2), kImportDevice, err), -1);
  EXPECT_EQ(err, "/c/copy : Already exists ");
}

TEST_F(ExportTest, ImportOfConnectionStartsIt) {
  BuildDevice();
  const std::string text = Export("/c", MODBUS_ISIT_IPCONN);
  std::string err;
  // The text holds the address of the same slave, so the second connection reaches it alongside
  // the first. The waits below show that starting the connection also brings up the device under
  // it.
  ASSERT_EQ(ImportProc(NodePath("/"), "c2", text, kImportConnection, err), 0) << err;
  EXPECT_EQ(ObjectNodes("/c2"), ObjectNodes("/c"));
  EXPECT_TRUE(WaitConn("/c2", MODBUS_CONN_CONNECTED));
  EXPECT_TRUE(WaitDev("/c2/d", MODBUS_DEV_READY));
}

TEST_F(ExportTest, ImportRefusesBadTextWrongKindAndExistingObjects) {
  BuildDevice();
  struct Case {
    const char* name;
    const char* parent;
    const char* objectName;
    const char* text;
    ImportKind kind;
    std::string err;  // exact; a prefix when it ends in "*"
  };
  // The cases follow the path of the checks: text that does not parse, a "$nodeType" that cannot
  // be read, a type that does not belong at the import location, and a name that is taken. Only
  // the parser's message is open-ended, hence the "*".
  const std::vector<Case> cases = {
      {"not_json", "/c", "x", "{ nope", kImportDevice, "Failed to import json format is wrong, *"},
      {"not_a_map", "/c", "x", "[1]", kImportDevice,
       "Failed to import /c/x \"$nodeType\" " + VariantError("not a map")},
      {"no_type", "/c", "x", "{}", kImportDevice,
       "Failed to import /c/x \"$nodeType\" " + VariantError("key '$nodeType' not found")},
      {"type_number", "/c", "x", "{\"$nodeType\":5}", kImportDevice,
       "Failed to import /c/x \"$nodeType\" " + VariantError("not a string")},
      {"point_as_device", "/c", "x", "{\"$nodeType\":\"point\"}", kImportDevice,
       "Import location error : json object is point"},
      {"unknown_as_connection", "/", "x", "{\"$nodeType\":\"weird\"}", kImportConnection,
       "Import location error : json object is unknown"},
      {"device_as_folder", "/c/d", "x", "{\"$nodeType\":\"dev\"}", kImportFolder,
       "Import location error : json object is dev"},
      {"device_exists", "/c", "d", "{\"$nodeType\":\"dev\"}", kImportDevice, "/c/d : Already exists "},
      {"connection_exists", "/", "c", "{\"$nodeType\":\"serialConn\"}", kImportConnection, "/c : Already exists "},
      {"folder_exists", "/c/d", "f", "{\"$nodeType\":\"folder\"}", kImportFolder, "/c/d/f : Already exists "},
      {"point_exists", "/c/d/f", "q", "{\"$nodeType\":\"point\"}", kImportPoint, "/c/d/f/q : Already exists "},
  };
  // Taken once before the loop, so the comparison at the end covers what any of the refused
  // imports might have left under /c.
  const std::vector<std::string> before = ObjectNodes("/c");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_EQ(ImportProc(NodePath(c.parent), c.objectName, c.text, c.kind, err), -1);
    // The emptiness test has to come first because back() on an empty string is undefined. For a
    // prefix case the message must also go on after the prefix, so a dropped parser reason is
    // noticed.
    if (!c.err.empty() && c.err.back() == '*') {
      const std::string prefix = c.err.substr(0, c.err.size() - 1);
      EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
      EXPECT_GT(err.size(), prefix.size());
    } else {
      EXPECT_EQ(err, c.err);
    }
  }
  EXPECT_EQ(ObjectNodes("/c"), before);
  // ObjectNodes("/c") cannot see a connection made by mistake at the top, so the case that imports
  // under "/" is checked here.
  EXPECT_EQ(Conn("/x"), nullptr);
}

// A malformed object fails the import; what was made before it stays.
TEST_F(ExportTest, MalformedSubtreeFailsAndKeepsWhatWasMade) {
  BuildDevice();
  const std::string device = Export("/c/d", MODBUS_ISIT_DEV);
  // Attributes are written before children, so the first match is the device's own "children" and
  // not one of a nested folder. The cut leaves the object open; the tail of a case supplies the
  // rest and the closing brace.
  const std::string head = device.substr(0, device.find(",\"children\":["));  // device members only
  struct Case {
    const char* name;
    std::string tail;
    std::string failure;
  };
  // The failure texts contain the object names x1 to x5, so they are tied to the position of the
  // case in this list. The last two show that an array under another key fails too, whether
  // "children" is absent or is a map.
  const std::vector<Case> cases = {
      {"child_without_name", ",\"children\":[{\"$nodeType\":\"folder\"}]}",
       "/c/x1 child's \"$name\" must be string type"},
      {"child_name_number", ",\"children\":[{\"$name\":3,\"$nodeType\":\"folder\"}]}",
       "/c/x2 child's \"$name\" must be string type"},
      {"child_name_with_slash", ",\"children\":[{\"$name\":\"a/b\",\"$nodeType\":\"folder\"}]}",
       "/c/x3 child's \"$name\" must be a name without \"/\""},
      {"child_without_type", ",\"children\":[{\"$name\":\"f\"}]}", "/c/x4/f \"$nodeType\" must be string type"},
      {"child_not_a_map", ",\"children\":[1]}", "/c/x5 \"children's attribute\" must be map type"},
      {"array_other_than_children", ",\"extra\":[1]}", "not an array"},
      {"children_not_array_with_array", ",\"children\":{},\"extra\":[]}", "not an array"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives a fresh name per case, which is needed because the device made by the
    // failed import stays and would make a second import of the same name fail as existing.
    const std::string name = "x" + std::to_string(++n);
    std::string err;
    EXPECT_EQ(ImportProc(NodePath("/c"), name, head + c.tail, kImportDevice, err), -1);
    EXPECT_EQ(err, "Failed to import json format wrong, " + VariantError(c.failure));
    EXPECT_NE(Dev("/c/" + name), nullptr);  // made before its children failed
  }
}

// An import whose top object cannot be made makes nothing and says why; so does a
// clone.
TEST_F(ExportTest, ImportWhoseTopObjectCannotBeMadeFailsWithTheReason) {
  BuildDevice();
  Variant device = sdk::json::from_json_string(Export("/c/d", MODBUS_ISIT_DEV));
  // A copy, since the unchanged device is still needed for the cases that fail for other reasons.
  Variant noSlave = device;
  noSlave.get_map().erase("$slaveId");
  Variant point = sdk::json::from_json_string(Export("/c/d/p", MODBUS_ISIT_POINT));
  Variant bigText = point;
  bigText.get_map()["$dataType"] = "CHARSTRING";
  // The count can be read as a number, so the refusal comes from the limit of 125 registers per
  // request and not from reading the key; the message repeats 2000000000 unchanged.
  bigText.get_map()["$numberOfRegisters"] = Variant(2000000000u);
  bigText.get_map()["$writable"] = false;
  struct Case {
    const char* name;
    const char* parent;
    std::string objectName;
    Variant text;
    ImportKind kind;
    const char* fault;  // a node whose creation fails, or ""
    std::string err;
  };
  const std::vector<Case> cases = {
      {"device without slave id", "/c", "x1", noSlave, kImportDevice, "",
       "Failed to import /c/x1 : Failed to restore devFailed to analyze param(s)  [$slaveId] "},
      {"device node not created", "/c", "x2", device, kImportDevice, "/c/x2",
       "Failed to import /c/x2 : Failed to restore devFailed to create the node(s) /c/x2"},
      {"device on a status node", "/c", "Connection Status", device, kImportDevice, "",
       "Failed to import /c/Connection Status : Failed to restore devFailed to insert device : /c/Connection Status "
       "Already exists "},
      {"point of too many registers", "/c/d", "x3", bigText, kImportPoint, "",
       "Failed to import /c/d/x3 : Failed to restore pointParameter is invalid [numberOfRegisters] 2000000000 is more "
       "than one request carries (125)"},
      {"folder on a point", "/c/d", "p", sdk::json::from_json_string(Export("/c/d/f", MODBUS_ISIT_FOLDER)),
       kImportFolder, "",
       "Failed to import /c/d/p : Failed to restore folderFailed to insert folder /c/d/p Already exists "},
  };
  const std::vector<std::string> before = ObjectNodes("/c");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the creation of one named node fail. The faults are cleared after the import so that
    // an unused one cannot hit a later case.
    if (*c.fault) h.fail_next(sdk::RequestKind::BuildNodes, c.fault);
    std::string err;
    EXPECT_EQ(ImportProc(NodePath(c.parent), c.objectName, sdk::json::to_json_string(c.text), c.kind, err), -1);
    EXPECT_EQ(err, c.err);
    h.clear_faults();
    // For these two names a node was there before the import, so its presence proves nothing. For
    // the others the node must be gone, and the wait allows for a removal that finishes after
    // ImportProc has returned.
    const bool nodeBefore = c.objectName == "p" || c.objectName == "Connection Status";
    if (!nodeBefore) {
      EXPECT_TRUE(h.wait_for([&] { return !h.has(NodePath(c.parent) / c.objectName); }, kDeadline));
    }
  }
  EXPECT_EQ(ObjectNodes("/c"), before);
  EXPECT_EQ(Dev("/c/x1"), nullptr);
  EXPECT_EQ(Dev("/c/x2"), nullptr);
  // ObjectNodes leaves status nodes out, so the comparison above would not notice if the refused
  // device had overwritten this one.
  EXPECT_EQ(h.snapshot(NodePath("/c/Connection Status"))->attribute("$$$isit"), Variant("status"));

  std::string err;
  h.fail_next(sdk::RequestKind::BuildNodes, "/c/d2");
  // Clone reports through the import it performs: the import's reason comes first and "Failed to
  // clone " is added behind it.
  EXPECT_EQ(CloneProc(NodePath("/c/d"), MODBUS_ISIT_DEV, "d2", err), -1);
  EXPECT_EQ(err, "Failed to import /c/d2 : Failed to restore devFailed to create the node(s) /c/d2Failed to clone ");
  EXPECT_EQ(Dev("/c/d2"), nullptr);
}

// An imported text comes from outside: a number that its field cannot hold (it would
// wrap: port 70002 would connect to 4466) or that the line cannot carry out is refused
// naming its key, and nothing is made; every other number is taken as it is.
TEST_F(ExportTest, ImportedNumbersAreTakenOrRefusedByTheirField) {
  BuildDevice();
  std::string err;
  // The port path does not exist, so this line never connects. The cases need it only as a source
  // of serial attributes and as a serial parent for devices.
  ASSERT_EQ(AddSerialConnectionProc(NodePath("/"), "s", RtuSerial("/nonexistent-serial-port"), ConnCfg(), err,
                                    kAddByImport, kNoHealthStatus),
            0)
      << err;
  const Variant line = sdk::json::from_json_string(Export("/c", MODBUS_ISIT_IPCONN));
  const Variant serial = sdk::json::from_json_string(Export("/s", MODBUS_ISIT_SERIALCONN));
  const Variant device = sdk::json::from_json_string(Export("/c/d", MODBUS_ISIT_DEV));
  const Variant point = sdk::json::from_json_string(Export("/c/d/p", MODBUS_ISIT_POINT));
  // Takes the text by value, so a change made for one case does not reach the next. A key that
  // exists is replaced, one that does not is added.
  const auto with = [](Variant text, const VariantMap& changes) {
    for (const auto& change : changes) text.get_map()[change.first] = change.second;
    return text;
  };
  // The reader word is part of the message and must be spelled as the message spells it, "serail"
  // included.
  const auto refused = [](const std::string& path, const std::string& reader, const std::string& key) {
    return "Failed to import " + path + " : Failed to restore " + reader + "Failed to analyze param(s)  [" + key + "] ";
  };
  struct Case {
    const char* parent;
    Variant text;
    ImportKind kind;
    std::string err;  // "" when the import is taken
  };
  // Limits depend on where the value is used. Slave id 300 does not fit eight bits (it would wrap
  // to 44); 250 fits but is refused on a serial line, which ends at 247, while 255 is taken on /c.
  // Bit 200 is refused by its field, 16 is refused for a BOOLEAN, yet 99 is taken for an INT16.
  const std::vector<Case> cases = {
      {"/", with(line, {{"$port", Variant(70002u)}}), kImportConnection, refused("/x", "ip", "$port")},
      {"/", with(line, {{"$port", Variant(-1)}}), kImportConnection, refused("/x", "ip", "$port")},
      {"/", with(line, {{"$timeout", Variant(0u)}}), kImportConnection, refused("/x", "ip", "$timeout")},
      {"/", with(line, {{"$maxReadRegisterCount", Variant(126u)}}), kImportConnection,
       refused("/x", "ip", "$maxReadRegisterCount")},
      {"/", with(serial, {{"$baudRate", Variant(0u)}}), kImportConnection, refused("/x", "serail", "$baudRate")},
      {"/", with(serial, {{"$stopBits", Variant(3u)}}), kImportConnection, refused("/x", "serail", "$stopBits")},
      {"/c", with(device, {{"$slaveId", Variant(300u)}}), kImportDevice, refused("/c/x", "dev", "$slaveId")},
      {"/c", with(device, {{"$pollInterval (ms)", Variant(-1)}}), kImportDevice,
       refused("/c/x", "dev", "$pollInterval (ms)")},
      {"/s", with(device, {{"$slaveId", Variant(250u)}}), kImportDevice,
       "Failed to import /s/x : Failed to restore devParameter is invalid [slaveId] 250 is no slave address of a "
       "serial line (0 to 247)"},
      {"/c/d", with(point, {{"$offset", Variant(65536u)}}), kImportPoint, refused("/c/d/x", "point", "$offset")},
      {"/c/d", with(point, {{"$bit", Variant(200u)}}), kImportPoint, refused("/c/d/x", "point", "$bit")},
      {"/c/d", with(point, {{"$scaling", Variant(0.0)}}), kImportPoint, refused("/c/d/x", "point", "$scaling")},
      {"/c/d", with(point, {{"$dataType", "BOOLEAN"}, {"$bit", Variant(16u)}}), kImportPoint,
       "Failed to import /c/d/x : Failed to restore pointParameter is invalid [bit] 16 names no bit of a register "
       "(-1 to 15)"},
      {"/", with(line, {{"$maxReadBits", Variant(0u)}, {"$maxWriteRegisterCount", Variant(65535u)}}), kImportConnection,
       ""},
      {"/s", with(device, {{"$slaveId", Variant(247u)}}), kImportDevice, ""},
      {"/c", with(device, {{"$slaveId", Variant(255u)}, {"$pollInterval (ms)", Variant(0u)}}), kImportDevice, ""},
      {"/c/d", with(point, {{"$bit", Variant(99u)}, {"$scaling", Variant(1e12)}, {"$numberOfRegisters", Variant(9u)}}),
       kImportPoint, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.to_string());
    std::string e;
    const NodePath path = NodePath(c.parent) / "x";
    // The expected return code follows from the error text: an empty one means the import must
    // succeed.
    EXPECT_EQ(ImportProc(NodePath(c.parent), "x", sdk::json::to_json_string(c.text), c.kind, e), c.err.empty() ? 0 : -1);
    EXPECT_EQ(e, c.err);
    if (!c.err.empty()) {
      EXPECT_FALSE(h.has(path));
      continue;
    }
    EXPECT_TRUE(h.has(path));
    std::string gone;
    // Gone again, node and all, so the next case makes its object anew.
    if (c.kind == kImportConnection) {
      EXPECT_EQ(DeleteConnectionProc(path, gone), 0) << gone;
    } else if (c.kind == kImportDevice) {
      EXPECT_EQ(DeleteDeviceProc(path, gone, kDeleteWithNode), 0) << gone;
    } else {
      EXPECT_EQ(DeletePointProc(path, gone, kDeleteWithNode), 0) << gone;
    }
    // The delete call may return before the node is gone, and the next case under the same parent
    // uses the name x again.
    EXPECT_TRUE(h.wait_for([&] { return !h.has(path); }, kDeadline));
  }
  // Only /c and /s remain, so neither a refused nor a deleted connection is still registered.
  EXPECT_EQ(GetConnectionMapFromGlobalMap().size(), 2u);
}

TEST_F(ExportTest, ObjectsThatCannotBeMadeAreLoggedAndTheImportGoesOn) {
  // The counterpart of the malformed texts: a well-formed object whose values cannot be used is
  // skipped with a log line, and the import still returns 0 as long as the top object was made.
  BuildDevice();
  Variant tree = sdk::json::from_json_string(Export("/c", MODBUS_ISIT_IPCONN));
  Variant good = tree.at("children").get_array()[0];
  Variant broken = good;  // no slave id: it and everything below it are missing
  broken.get_map().erase("$slaveId");
  good.get_map()["$name"] = "ok";
  // The broken device stands first, so finding /c2/ok complete shows that the import went on past
  // it.
  tree.get_map()["children"] = sdk::VariantArray{broken, good};
  std::string err;
  ASSERT_EQ(ImportProc(NodePath("/"), "c2", sdk::json::to_json_string(tree), kImportConnection, err), 0) << err;
  EXPECT_EQ(Dev("/c2/d"), nullptr);
  EXPECT_FALSE(h.has(NodePath("/c2/d")));
  EXPECT_TRUE(PointExists("/c2/ok/f/q"));
  EXPECT_TRUE(h.has_log_line_containing("(11): Link - Failed to restore devFailed to analyze param(s)  [$slaveId] "));
  // The folder and the points below the missing device are tried and logged as well, so one bad
  // device leads to several lines.
  EXPECT_TRUE(h.has_log_line_containing("(11): Link - Failed to restore folder"));
  EXPECT_TRUE(h.has_log_line_containing("(11): Link - Failed to restore point"));
}

TEST_F(ExportTest, CloneMakesASiblingWithEveryAttribute) {
  BuildDevice();
  std::string err;
  ASSERT_EQ(CloneProc(NodePath("/c/d"), MODBUS_ISIT_DEV, "d2", err), 0) << err;
  EXPECT_TRUE(h.has_log_line_containing(ProcessLine("CloneProc")));
  EXPECT_EQ(ObjectNodes("/c/d2"), ObjectNodes("/c/d"));  // "$sysId" and "$sysUnitName" included
  EXPECT_TRUE(WaitDev("/c/d2", MODBUS_DEV_READY));

  ASSERT_EQ(CloneProc(NodePath("/c/d/f/q"), MODBUS_ISIT_POINT, "q2", err), 0) << err;
  EXPECT_EQ(ObjectNodes("/c/d/f/q2"), ObjectNodes("/c/d/f/q"));
  EXPECT_TRUE(PointExists("/c/d/f/q2"));

  err.clear();
  EXPECT_EQ(CloneProc(NodePath("/c/d/p"), MODBUS_ISIT_POINT, "q", err), 0) << err;  // other parent: no clash
  // The same call again now clashes with the /c/d/q made by the line before.
  EXPECT_EQ(CloneProc(NodePath("/c/d/p"), MODBUS_ISIT_POINT, "q", err), -1);
  EXPECT_EQ(err, "/c/d/q : Already exists Failed to clone ");
  // The old content must be replaced, not extended: with no source to export there is no import
  // reason, and only the clone's own text remains.
  err = "old";
  EXPECT_EQ(CloneProc(NodePath("/c/d/nope"), MODBUS_ISIT_FOLDER, "n", err), -1);
  EXPECT_EQ(err, "Failed to clone ");
}

TEST_F(ExportTest, FolderRenameCopiesThenDeletesTheOld) {
  BuildDevice();
  const std::vector<std::string> before = ObjectNodes("/c/d/f");
  std::string err;
  // Renaming a folder to its present name is refused as a clash. It must not reach the copy and
  // delete steps, or the folder would be deleted under its own name.
  EXPECT_EQ(EditFolderProc(NodePath("/c/d/f"), "f", err), -1);
  EXPECT_EQ(err, "/c/d/f : Already exists ");
  EXPECT_EQ(ObjectNodes("/c/d/f"), before);

  // A copy whose folder or points could not all be made keeps the old folder; a copy
  // whose folder itself could not be made fails with the reason.
  struct Case {
    const char* failing;
    std::string err;
  };
  // The first fault hits the new folder, so nothing of the copy exists. The second hits only its
  // point: the folder g is made, and the rename must notice the missing q before it deletes f.
  const std::vector<Case> cases = {
      {"/c/d/g", "Failed to import /c/d/g : Failed to restore folderFailed to create the node(s) /c/d/g"},
      {"/c/d/g/q", "Failed to import /c/d/g : the copy is incomplete, /c/d/f is kept"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    h.fail_next(sdk::RequestKind::BuildNodes, c.failing);
    err.clear();
    EXPECT_EQ(EditFolderProc(NodePath("/c/d/f"), "g", err), -1);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(ObjectNodes("/c/d/f"), before);
    EXPECT_TRUE(PointExists("/c/d/f/q"));
    // Only the second case leaves a partial copy. It has to be removed, since g would otherwise
    // count as existing in the successful rename below.
    if (FolderExists("/c/d/g")) {
      std::string deleteErr;
      ASSERT_EQ(DeleteFolderProc(NodePath("/c/d/g"), deleteErr, kDeleteWithNode), 0) << deleteErr;
    }
    ASSERT_TRUE(h.wait_for([&] { return !h.has(NodePath("/c/d/g")); }, kDeadline));
  }

  err.clear();
  ASSERT_EQ(EditFolderProc(NodePath("/c/d/f"), "g", err), 0) << err;
  EXPECT_TRUE(FolderExists("/c/d/g"));
  EXPECT_TRUE(PointExists("/c/d/g/q"));
  EXPECT_FALSE(FolderExists("/c/d/f"));
  EXPECT_FALSE(PointExists("/c/d/f/q"));
  EXPECT_TRUE(h.wait_for([&] { return !h.has(NodePath("/c/d/f")); }, kDeadline));
  std::string folderErr;
  // The new folder carries its new name here, so this value is not copied from the old folder,
  // unlike the attributes of the point below it.
  EXPECT_EQ(Dev("/c/d")->FindFolder2ChildrenMap(NodePath("/c/d/g"), folderErr)->GetSysChannelTypeFromFolder(), "g");
  const std::vector<std::string> after = ObjectNodes("/c/d/g");
  // An ASSERT, because the lines below index both entries: the folder at 0 and its point at 1.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[0].find("$sysChannelType=\"g\""), std::string::npos) << after[0];
  // Both lines start with "/q :" since paths are relative to the folder, so the rename itself
  // leaves no difference.
  EXPECT_EQ(after[1], before[1]);  // the point, unchanged
}

// Export reads the maps of a device that another thread changes: every text stays
// well-formed (run under the sanitizers, a use of a freed point would show).
TEST_F(ExportTest, ExportWhilePointsComeAndGo) {
  BuildDevice();
  std::atomic<bool> stop{false};
  // Exports without a pause until stop is set, so that many exports overlap with the additions and
  // deletions of the main thread.
  std::thread exporter([&] {
    while (!stop.load()) {
      std::string text, err;
      EXPECT_EQ(ExportProc(NodePath("/c/d"), text, MODBUS_ISIT_DEV, err), 0) << err;
      EXPECT_NO_THROW(sdk::json::from_json_string(text)) << text;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Five names are reused over 300 rounds, so a point is often made again at a path that was
    // deleted shortly before, while the offsets 100 to 399 make successive points differ.
    const std::string path = "/c/d/f/t" + std::to_string(i % 5);
    AddPoint("/c/d/f", "t" + std::to_string(i % 5), MODBUS_POINT_TYPE_HOLDING, MODBUS_DATA_TYPE_INT16, 100 + i);
    std::string err;
    auto device = Dev("/c/d");
    PointPtr point;
    {
      // Finding the point, replacing its configuration and deleting it happen under one hold of
      // the device mutex, so no other holder of that mutex can come in between these steps.
      DeviceMutexHold hold(device);
      point = device->FindPoint2ChildrenMap(NodePath(path), err);
      if (point != nullptr) {
        point->SetConfigMapPtr2Point(new KeptConfigMap::Map{{"$$$isit", "point"}, {"$offset", i}});
        EXPECT_EQ(DeletePointProc(NodePath(path), err, kDeleteWithParent), 0) << err;
      }
    }
    // An ASSERT in this loop would leave the test while the exporter is still joinable, and
    // destroying a joinable std::thread terminates the process.
    EXPECT_NE(point, nullptr) << err;
  }
  // Has to be set before the join, which otherwise would wait forever for the exporter's loop to
  // end.
  stop = true;
  exporter.join();
}

}  // namespace
}  // namespace engine_test
