/*
 * Exercises a whole link through LinkHarness: injected faults, a restart from the stored tree,
 * import of broken images, the listener for stored changes, and the log lines. Requests to the
 * responder complete asynchronously, so send and set_value block on a promise that the completion
 * fulfils and hand back its error code. The storage tests start from build_tree, whose nodes
 * differ in serialization mode, and then check which parts of it survive or count as a change. The
 * logger tests set process-wide levels and streams through free functions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>

#include <oru_sdk/logger.h>
#include <oru_sdk/testing/harness.h>

using namespace zelko::oru_sdk;
using namespace zelko::oru_sdk::testing;

namespace {

// Turns the asynchronous build into a blocking call. The completion writes to p on this stack
// frame, so the function must not return before it has run; get() waits for that without a time
// limit. An empty error code means success, which is why callers use ASSERT_FALSE(send(...)).
std::error_code send(IResponder& r, const NodeBuilder& b) {
  std::promise<std::error_code> p;
  r.build_nodes(b, [&](const std::vector<NodeInfo>&, const std::error_code& ec) { p.set_value(ec); });
  return p.get_future().get();
}
// Blocks in the same way as send, so when it returns the outcome of the set is decided and a
// snapshot may be compared at once.
std::error_code set_value(IResponder& r, const NodePath& path, Variant v) {
  std::promise<std::error_code> p;
  r.set_node_value(path, std::move(v), [&](const std::error_code& ec) { p.set_value(ec); });
  return p.get_future().get();
}

// A small stored tree: a mode-2 connection with a status value node, a mode-1 point
// with a value, and non-kept action and value nodes.
void build_tree(IResponder& r) {
  NodeBuilder b("/");
  // The attributes differ in kind on purpose (unsigned, signed, floating point, bool), so that the
  // restart test can tell a kept kind from a converted one.
  b.make_node("conn", "node").display_name("conn").serializable(2).config("$$$isit", "ipConn")
      .config("$port", 502u).config("$bit", -1).config("$scaling", 2.0).config("$deviceStatus", false);
  b.make_node("conn/Connection Status", "node").type(ValueType::String).serializable(2).value("CONNECTED")
      .config("$$$isit", "status");
  b.make_node("conn/pt", "node").type(ValueType::Number).serializable(SerializationMode::Attributes)
      .value(17).config("$$$isit", "point").config("$offset", 3u);
  b.make_node("conn/stop", "node").display_name("Disconnect").config("$$$isit", "action");
  b.make_node("conn/stop/deep", "node").serializable(2);  // below a non-kept node: not kept
  b.make_node("apply_configuration", "node").hidden();
  // A failing ASSERT leaves only build_tree, not the test that called it.
  ASSERT_FALSE(send(r, b));
}

}  // namespace

TEST(Harness, FaultInjectionHitsOnlyMatchingPathsAndCount) {
  LinkHarness h;
  IResponder& r = h.responder();
  ASSERT_FALSE(send(r, NodeBuilder("/").make_node("a", "node").make_node("b", "node")));
  // The count covers matching requests only: the set on "/b" in between does not use it up, the
  // next two sets on "/a" fail, and the third gets through.
  h.fail_next(RequestKind::SetNodeValue, "/a", 2, make_oru_error(77));
  EXPECT_FALSE(set_value(r, "/b", 1));
  EXPECT_EQ(set_value(r, "/a", 1), make_oru_error(77));
  EXPECT_EQ(set_value(r, "/a", 2), make_oru_error(77));
  EXPECT_FALSE(set_value(r, "/a", 3));
  EXPECT_EQ(h.snapshot("/a")->value, Variant(3));  // failed requests changed nothing

  // Another kind is not affected; build_nodes matches any node it describes.
  h.fail_next(RequestKind::BuildNodes, "/a/.*");
  // The pattern is held against the nodes being made, not against the base: this build describes
  // "/b/x" and passes, the next one describes "/a/x" and fails.
  EXPECT_FALSE(send(r, NodeBuilder("/b").make_node("x", "node")));
  // No error was given to fail_next here, so injected_fault is the code that arrives.
  EXPECT_EQ(send(r, NodeBuilder("/a").make_node("x", "node")), make_oru_error(errc::injected_fault));
  EXPECT_FALSE(h.has("/a/x"));

  // "$k" was never set. Without the fault the read would succeed with a null value, so the error
  // can only come from the injection.
  h.fail_next(RequestKind::ReadConfigValue, "/b");
  std::promise<std::error_code> p;
  r.read_config_value("/b", "$k", [&](const Variant&, const std::error_code& ec) { p.set_value(ec); });
  EXPECT_EQ(p.get_future().get(), make_oru_error(errc::injected_fault));
}

TEST(Harness, RestartKeepsAttributesOfModesOneAndTwoAndValuesOfModeTwo) {
  LinkHarness h;
  build_tree(h.responder());
  std::mutex m;
  std::vector<std::pair<std::string, NodeCreationContext>> reports;
  // The handler is registered inside the callback of restart, on the link handed to it, so that it
  // is in place when the stored nodes are reported.
  h.restart([&](Link& link) {
    link.responder()->register_node_created_handler(
        "^/.+", [&](const NodeInfo& i, NodeCreationContext ctx, const std::error_code&) {
          std::lock_guard<std::mutex> lock(m);
          reports.emplace_back(i.path.to_string(), ctx);
        });
  });
  {
    std::lock_guard<std::mutex> lock(m);
    // Only the three kept nodes are reported, parents before children, and with NodeRestored
    // instead of the context of a new node. The list is compared without waiting, so the reports
    // must be in by the time restart returns.
    std::vector<std::pair<std::string, NodeCreationContext>> expected{
        {"/conn", NodeRestored}, {"/conn/Connection Status", NodeRestored}, {"/conn/pt", NodeRestored}};
    EXPECT_EQ(reports, expected);
  }
  auto conn = h.snapshot("/conn");
  ASSERT_TRUE(conn);
  std::vector<std::pair<std::string, Variant>> attrs{
      {"$$$isit", "ipConn"}, {"$port", 502u}, {"$bit", -1}, {"$scaling", 2.0}, {"$deviceStatus", false}};
  EXPECT_EQ(conn->attributes, attrs);  // order and exact kinds kept
  EXPECT_EQ(conn->display_name, "conn");
  EXPECT_EQ(h.snapshot("/conn/Connection Status")->value, Variant("CONNECTED"));
  auto pt = h.snapshot("/conn/pt");
  EXPECT_TRUE(pt->value.is_null());  // mode 1: attributes only
  EXPECT_EQ(pt->attribute("$offset"), Variant(3u));
  EXPECT_EQ(pt->value_type, ValueType::Number);
  EXPECT_FALSE(h.has("/conn/stop"));
  EXPECT_FALSE(h.has("/apply_configuration"));
  // The stored child list must not name "stop" any more, since that node was not kept.
  EXPECT_EQ(h.snapshot("/conn")->children, (std::vector<std::string>{"Connection Status", "pt"}));
}

TEST(Harness, ImportRefusesBrokenImagesAndSkipsOrphans) {
  LinkHarness h;
  Link& link = h.link();
  // Three ways to be malformed: a foreign format name, a node whose path is a number, and a top
  // level that is an array instead of a map.
  for (const char* text : {R"({"format":"other"})", R"({"format":"oru_sdk.store","version":1,"nodes":[{"path":3}]})",
                           R"([1,2])"}) {
    try {
      link.import_image(json::from_json_string(text));
      // Reached only when the import did not throw.
      ADD_FAILURE() << text;
    } catch (const exception& e) {
      EXPECT_EQ(e.code(), make_oru_error(errc::store_format)) << text;
    }
  }
  build_tree(h.responder());
  Variant image = link.export_image();
  // Drop "/conn": its children cannot be recreated.
  auto& nodes = image.get_map().at("nodes").get_array();
  // The first entry is "/conn", because the image lists parents before their children. Without it
  // "/conn/pt" has no parent to be attached to; the import skips such a node with a log line
  // instead of throwing.
  nodes.erase(nodes.begin());
  LinkHarness fresh;
  fresh.link().import_image(image);
  EXPECT_FALSE(fresh.has("/conn/pt"));
  EXPECT_TRUE(fresh.has_log_line_containing("store node '/conn/pt' skipped"));
}

TEST(Harness, PersistentStateListenerFiresForKeptChangesOnly) {
  LinkHarness h;
  build_tree(h.responder());
  std::atomic<int> fired{0};
  h.link().set_persistent_state_listener([&] { ++fired; });
  IResponder& r = h.responder();
  struct Case {
    const char* what;
    std::function<void()> change;
    bool persistent;
  };
  // The cases run in this order on one tree and build on each other: "remove kept" takes away the
  // "/conn/dev" that "new kept node" made.
  std::vector<Case> cases = {
      {"mode-1 value", [&] { set_value(r, "/conn/pt", 5); }, false},
      {"mode-2 value", [&] { set_value(r, "/conn/Connection Status", "DISCONNECTED"); }, true},
      {"not kept node", [&] { set_value(r, "/conn/stop", 1); }, false},
      {"attribute", [&] {
         std::promise<void> p;
         // The same mode-1 node whose value change does not count: its attributes are stored, its
         // value is not.
         r.update_node(NodeUpdater("/conn/pt").config("$offset", 4u), [&](const std::error_code&) { p.set_value(); });
         p.get_future().wait();
       }, true},
      {"new kept node", [&] { send(r, NodeBuilder("/conn").make_node("dev", "node").serializable(2)); }, true},
      {"new action node", [&] { send(r, NodeBuilder("/conn").make_node("act", "node")); }, false},
      {"remove kept", [&] {
         std::promise<void> p;
         r.remove_node("/conn/dev", [&](const std::error_code&) { p.set_value(); });
         p.get_future().wait();
       }, true},
  };
  for (auto& c : cases) {
    // The counter is read anew for each case and only a rise is checked, so a change may fire the
    // listener more than once. Each change blocks until its completion, by which time the listener
    // must have fired.
    int before = fired.load();
    c.change();
    EXPECT_EQ(fired.load() > before, c.persistent) << c.what;
  }
}

TEST(Logger, LineFormsLevelsAndCapture) {
  LinkHarness h;
  log_message(LogLevel::Error, std::make_error_code(std::errc::invalid_argument), "bad thing");
  log_debug_message(3, "modbus_node", "made");
  auto logs = h.log_lines();
  // Debug messages are captured in a list of their own, so only the error shows up here.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "(22): " + std::generic_category().message(22) + " - bad thing");
  EXPECT_EQ(h.debug_lines(), std::vector<std::string>{": modbus_node - made"});

  // Emptied so that the checks at the end see only what gets past the new levels.
  h.clear_logs();
  set_log_level(LogLevel::Error);
  set_debug_level(DebugLevel::L2);
  EXPECT_TRUE(will_log(2));
  EXPECT_FALSE(will_log(LogLevel::Info));
  EXPECT_TRUE(will_debug_log(2));
  EXPECT_FALSE(will_debug_log(3));
  // Zero is not a level that logs, although it is below the limit of 2.
  EXPECT_FALSE(will_debug_log(0));
  log_message(4, std::error_code(), "hidden");
  log_debug_message(DebugLevel::L3, "t", "hidden");
  EXPECT_TRUE(h.log_lines().empty());
  EXPECT_TRUE(h.debug_lines().empty());
}

TEST(Logger, StreamLinesCarryUtcTimeStamps) {
  std::ostringstream os;
  set_log_stream(&os);
  log_message_internal(LogLevel::Error, "plain text");
  // The logger keeps using the pointer it was given, so it is detached before os goes out of
  // scope.
  set_log_stream(nullptr);
  std::string line = os.str();
  // e.g. "2024-05-01T12:00:00.123Z ERROR plain text\n"
  ASSERT_EQ(line.size(), 24u + 18u) << line;
  // The time stamp takes 24 characters, indexes 0 to 23, so the cut at 23 begins with its closing
  // Z.
  EXPECT_EQ(line.substr(23), "Z ERROR plain text\n");
  EXPECT_EQ(line.substr(4, 1) + line.substr(10, 1) + line.substr(19, 1), "-T.");
  // 1500 ms after the epoch is one whole second and 500 ms, written with three digits.
  EXPECT_EQ(format_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(1500))),
            "1970-01-01T00:00:01.500Z");
}
