// The process shell end to end: the test link runs as a real process on a loopback port
// the system picks, in a fresh folder.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/sdk/shell/test_link_process.h"

namespace shell_test {
namespace {

using zelko::oru_sdk::VariantArray;
using zelko::oru_sdk::VariantMap;

// Start of the text on standard error when a start is refused. The tests match it at position 0
// and append the cause, so a change of its wording, or of the trailing space, breaks each of them.
const std::string kErrorLine = "Error: link instance creation failed - ";
// Relative on purpose: it is joined to the test folder for file access and also quoted as it
// stands in the expected error text of an unreadable store.
const std::string kStore = "link_data/link_store.json";

// GoogleTest builds a new fixture object for each test, so the folder, the configuration and the
// port are not shared between tests. A typical test writes a configuration, starts a link, which
// sets `port`, talks to it over HTTP and stops it. A restart within one test uses the same folder
// and so meets the store, log and token file of the run before.
class LinkProcessTest : public ::testing::Test {
 protected:
  // A configuration in the working directory with three tokens, the log in a file and a
  // port the system picks.
  void write_default_config(const std::string& extra = {}) {
    // `extra` is pasted in front of the closing brace, so it must bring its own leading comma, as
    // in `, "invoke_timeout_ms": 1500`. Access port 0 lets the system pick a port, so tests
    // running side by side do not collide.
    write_text(dir.file("link_config.json"),
               R"({"tokens": {"admin-token": "admin", "write-token": "write", "read-token": "read"},)"
               R"( "log_file": "link.log", "access_port": 0)" +
                   extra + "}");
  }

  // Starts the link, which logs to link.log on a port the system picks (its settings
  // say so), and waits until it serves; `port` is then its port.
  std::unique_ptr<LinkRun> start(const std::vector<std::string>& args = {}, const std::string& name = "run") {
    // `port` is handed over to be filled in, so after a second start invoke() and new Access
    // objects talk to the newer link. A start that is expected to fail uses LinkRun directly
    // instead, since no link would ever serve.
    return start_link(dir.path(), args, name, "link.log", port);
  }

  // A failed ASSERT leaves this helper but not the test that called it; the test then goes on with
  // the failure recorded. ASSERT macros also need the void return type.
  void stop(LinkRun& run) {
    run.send(SIGTERM);
    // The exit has to be awaited before its kind and status are looked at, and before a test reads
    // the store or starts a successor on the same data folder.
    ASSERT_TRUE(run.wait_exit());
    EXPECT_TRUE(run.exited_normally());
    EXPECT_EQ(run.exit_status(), 0);
  }

  // Reads `port` at the time of the call, so it reaches the link started last. The default token
  // may write; pass another one to test a refusal or an admin action.
  Reply invoke(const std::string& action, const std::string& body, const std::string& token = "write-token") {
    return Access(port, token).post("/api/invoke/" + action, body);
  }

  std::string log() const { return read_text(dir.file("link.log")); }

  // Fails the test when the process wrote a sanitizer report.
  void expect_clean(const LinkRun& run) const {
    // Both places are searched because a report may go to standard error while the link's own
    // messages go to the log file. Call it after the process has ended, so that reports made
    // during the shutdown are included.
    for (const std::string& text : {run.err(), log()}) {
      EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
      // Undefined behaviour reports carry this phrase and need not contain the word searched for
      // above.
      EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
    }
  }

  // Declared as a member so that the folder outlives the LinkRun objects, which are locals of the
  // test bodies.
  TempFolder dir;
  int port = 0;  // of the link started last
};

// Each case makes one start fail for one reason and checks the same contract: exit status 1, a
// single line on standard error that names the culprit, and no store file left behind.
TEST_F(LinkProcessTest, RefusedStartsEndWithStatusOneAndOneLine) {
  // The object breaks off after the colon, so this is a syntax error, while the next file is valid
  // JSON of the wrong kind.
  write_text(dir.file("bad.json"), "{\"access_port\": ");
  write_text(dir.file("list.json"), "[1, 2]");
  write_text(dir.file("colour.json"), "{\"colour\": \"blue\"}");
  write_text(dir.file("level.json"), "{\"log_level\": \"loud\"}");
  // A plain file standing where the data folder case needs a folder.
  write_text(dir.file("a_file"), "");
  // A port held by this test.
  int held_port = 0;
  // The socket stays open until the loop is over; closing it earlier would free the port and let
  // the last case start normally.
  const int busy = bound_loopback_socket(held_port);
  ASSERT_EQ(::listen(busy, 1), 0);
  const std::string busy_port = std::to_string(held_port);
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The values sit just outside what is accepted: 70000 is above the highest port, 65535, and a
  // body limit of 0 would admit no body. `--tokens` is refused as an option although `tokens` is a
  // setting of the configuration file.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--data-folder"}, "option '--data-folder' needs a value"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--config", "absent.json"}, "cannot read configuration file 'absent.json'"},
      {{"--config", "bad.json"}, "malformed configuration file 'bad.json'"},
      {{"--config", "list.json"}, "configuration file 'list.json' must hold a JSON object"},
      {{"--config", "colour.json"}, "unknown setting 'colour' of configuration file 'colour.json'"},
      {{"--config", "level.json"}, "invalid setting 'log_level' of configuration file 'level.json'"},
      {{"--access-port", "70000"}, "invalid value '70000' of option '--access-port'"},
      {{"--access-body-limit-mb", "0"}, "invalid value '0' of option '--access-body-limit-mb'"},
      {{"--tokens", "x"}, "unknown option '--tokens'"},
      {{"--data-folder", "a_file"}, "a_file"},
      {{"--access-port", busy_port}, "cannot open the access interface on 127.0.0.1:" + busy_port},
  };
  for (const auto& c : cases) {
    LinkRun run(dir.path(), c.args);
    // The expected text is streamed into the failure message because the loop would otherwise not
    // tell which case failed.
    ASSERT_TRUE(run.wait_exit()) << c.expected;
    EXPECT_EQ(run.exit_status(), 1) << c.expected;
    const std::string err = run.err();
    // rfind with position 0 can match at the very start and nowhere else, which makes it a
    // starts-with test.
    EXPECT_EQ(err.rfind(kErrorLine, 0), 0u) << err;
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    // The first newline must also be the last character. On empty text both sides would be npos
    // and compare equal, so this line relies on the prefix check above to reject silence.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line expected: " << err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("link_data/link_store.json")));
  }
  ::close(busy);
}

// Both requests run in a folder without a configuration file and must end by themselves, before a
// data folder is created.
TEST_F(LinkProcessTest, HelpAndVersionEndWithStatusZero) {
  LinkRun version(dir.path(), {"--version"}, "version");
  ASSERT_TRUE(version.wait_exit());
  EXPECT_EQ(version.exit_status(), 0);
  EXPECT_EQ(version.out(), "testlink 1.2.3\n");

  LinkRun help(dir.path(), {"--help"}, "help");
  ASSERT_TRUE(help.wait_exit());
  EXPECT_EQ(help.exit_status(), 0);
  for (const char* option : {"--config", "--data-folder", "--access-address", "--access-port", "--log-level",
                             "--debug-level", "--log-file", "--invoke-timeout-ms", "--version"})
    EXPECT_NE(help.out().find(option), std::string::npos) << option;
  EXPECT_FALSE(std::filesystem::exists(dir.file("link_data")));
}

TEST_F(LinkProcessTest, CommandLineOverridesTheConfigurationFile) {
  // Held bound (not listening) for the whole test, so that no other process serves it and
  // a link that took it could not start.
  int file_port = 0;
  // `file_port` is filled in by the call and then written into the configuration as the port the
  // command line has to override.
  const int file_port_held = bound_loopback_socket(file_port);
  write_text(dir.file("link_config.json"),
             R"({"tokens": {"admin-token": "admin"}, "log_file": "link.log", "data_folder": "file_data",)"
             R"( "access_port": )" + std::to_string(file_port) + "}");
  // The two options use the two accepted spellings, a separate value and `=value`. Port 0 must
  // count as a given value, or the port of the file would win.
  auto run = start({"--access-port", "0", "--data-folder=cli_data"});
  EXPECT_EQ(Access(port, "admin-token").get("/api/node/").status, 200);
  // Nothing listens on the port of the file, so no HTTP answer arrives and the status stays 0.
  EXPECT_EQ(Access(file_port, "admin-token").get("/api/node/").status, 0);
  // The lock file shows which folder was really taken while the link runs; the store file is
  // checked after the stop, by which time it must have been written.
  EXPECT_TRUE(std::filesystem::exists(dir.file("cli_data/.lock")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("file_data")));
  // The log file named only in the configuration file is used.
  EXPECT_NE(log().find("access interface on http://127.0.0.1:" + std::to_string(port)), std::string::npos);
  stop(*run);
  EXPECT_TRUE(std::filesystem::exists(dir.file("cli_data/link_store.json")));
  ::close(file_port_held);
}

// `build` creates a connection with nodes of different serializable modes below it. The first run
// is stopped, and the second reports through its `restored` node what it found, in the order in
// which it recreated it.
TEST_F(LinkProcessTest, StoppedLinkComesBackWithItsSerializableNodesParentsFirst) {
  write_default_config();
  auto first = start();
  ASSERT_EQ(invoke("build", R"({"name": "conn1"})").json().at("success"), VariantBase(true));
  // Stored by the stop or by the store writer before it: the second start shows which
  // nodes were kept, not which of the two wrote them.
  stop(*first);
  expect_clean(*first);

  auto second = start({}, "second");
  // The value is an array with one map per recreated node, holding its path, attributes, value and
  // a context number.
  const VariantBase restored = Access(port, "read-token").get("/api/node/restored").json().at("value");
  std::vector<std::string> paths;
  for (const auto& report : restored.get_array()) {
    paths.push_back(report.at("path").get_string());
    EXPECT_NE(report.at("context").get_int(), 0);
  }
  // Parents first; mode 0 nodes, their children and action nodes are not kept.
  EXPECT_EQ(paths, (std::vector<std::string>{"/conn1", "/conn1/dev", "/conn1/dev/point"}));
  // Fatal, because the lines below index elements 0 to 2.
  ASSERT_EQ(restored.get_array().size(), 3u);
  const auto& conn = restored.get_array()[0];
  // The port is compared as unsigned, since non-negative integers read from JSON come back that
  // way.
  EXPECT_EQ(conn.at("attributes"), VariantBase(VariantMap{{"$$$isit", "conn"}, {"$port", 502u}}));
  EXPECT_EQ(conn.at("value"), VariantBase("CONNECTED"));
  EXPECT_EQ(restored.get_array()[1].at("value"), VariantBase("READY"));
  const auto& point = restored.get_array()[2];
  EXPECT_EQ(point.at("attributes"), VariantBase(VariantMap{{"$$$isit", "point"}}));
  EXPECT_TRUE(point.at("value").is_null());  // mode 1 keeps no value

  // The report covers what the link was told at the restore; this request checks that the live
  // tree carries the same node again, with its display name, type and child list.
  const VariantBase node = Access(port, "read-token").get("/api/node/conn1").json();
  EXPECT_EQ(node.at("display_name"), VariantBase("Connection conn1"));
  EXPECT_EQ(node.at("type"), VariantBase("string"));
  EXPECT_EQ(node.at("children"), VariantBase(VariantArray{"dev"}));
  stop(*second);
  expect_clean(*second);
}

// SIGKILL leaves no chance for a final write, so whatever the second start reads is what the store
// writer had put in place by then. A half written file would make that start fail.
TEST_F(LinkProcessTest, KilledDuringABurstOfChangesRestartsFromACompleteStore) {
  write_default_config();
  auto first = start();
  // The count is far larger than what is waited for below, so the burst is still going on at the
  // kill.
  ASSERT_EQ(invoke("churn", R"({"count": 1000000})").status, 200);
  // Kill while nodes keep coming and the store is being rewritten.
  ASSERT_TRUE(poll_until([&] { return read_text(dir.file(kStore)).find("/churn/n500\"") != std::string::npos; }));
  first->send(SIGKILL);
  // The successor needs the data folder of the killed process, so that process must be gone first.
  ASSERT_TRUE(first->wait_exit());

  auto second = start({}, "second");
  ASSERT_TRUE(second->running()) << second->err();
  const VariantBase churn = Access(port, "read-token").get("/api/node/churn").json();
  const auto& children = churn.at("children").get_array();
  // The store seen before the kill already held n0 to n500, which makes 501 nodes; later rewrites
  // can only have added more.
  ASSERT_GE(children.size(), 501u);
  // The nodes were created one after another, so a complete store holds a prefix.
  for (std::size_t i = 0; i < children.size(); ++i) ASSERT_EQ(children[i], VariantBase("n" + std::to_string(i)));
  const std::string last = "/api/node/churn/n" + std::to_string(children.size() - 1);
  // The last node of the prefix is the one most likely to be cut short, so its attribute is
  // checked too: with 501 children, n500 must have seq 500.
  EXPECT_EQ(Access(port, "read-token").get(last).json().at("attributes").at("seq").get_int(),
            static_cast<int64_t>(children.size() - 1));
  second->send(SIGKILL);
}

TEST_F(LinkProcessTest, UnreadableStoreIsRefusedAndLeftAsItIs) {
  write_default_config();
  const std::string texts[] = {
      R"({"store_version": 1, "tree": [)",  // torn
      R"([1, 2, 3])",                       // not a store
      R"({"store_version": 7, "tree": []})",
      R"({"store_version": 1, "tree": "nodes"})",  // a tree the link cannot recreate
  };
  // The link has not run yet, so the folder for the planted store files has to be made here.
  std::filesystem::create_directories(dir.file("link_data"));
  for (const auto& text : texts) {
    write_text(dir.file(kStore), text);
    // Every round plants another broken store in the same folder. The link must give up rather
    // than begin with an empty tree, which would overwrite the user's data at the next write.
    LinkRun run(dir.path(), {});
    ASSERT_TRUE(run.wait_exit()) << text;
    EXPECT_EQ(run.exit_status(), 1) << text;
    const std::string err = run.err();
    EXPECT_EQ(err.rfind(kErrorLine + "the store file '" + kStore + "' cannot be read", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    // Compared as text, so even a rewrite with the same meaning would be noticed.
    EXPECT_EQ(read_text(dir.file(kStore)), text);
  }
}

TEST_F(LinkProcessTest, SecondProcessOnTheSameDataFolderIsRefused) {
  write_default_config();
  auto first = start();
  // Both processes read the same configuration, but its port 0 gives them no port to quarrel over;
  // the data folder is the one thing they contend for.
  LinkRun second(dir.path(), {}, "second");
  ASSERT_TRUE(second.wait_exit());
  EXPECT_EQ(second.exit_status(), 1);
  EXPECT_EQ(second.err(), kErrorLine + "data folder 'link_data' is in use by another link process\n");
  // The refused start must not have disturbed the holder of the lock.
  EXPECT_EQ(Access(port, "read-token").get("/api/node/").status, 200);
  stop(*first);
}

// A link of its own data folder on the access port of a running link would share that
// port's connections with it: its start is refused, and the running link keeps serving.
TEST_F(LinkProcessTest, SecondProcessOnTheAccessPortOfARunningLinkIsRefused) {
  write_default_config();
  auto first = start();
  const std::string taken = std::to_string(port);
  // The separate data folder avoids the lock conflict, so the port is the cause of the refusal.
  LinkRun second(dir.path(), {"--data-folder", "second_data", "--access-port", taken}, "second");
  ASSERT_TRUE(second.wait_exit());
  EXPECT_EQ(second.exit_status(), 1);
  EXPECT_EQ(second.err(),
            kErrorLine + "cannot open the access interface on 127.0.0.1:" + taken + ": Address already in use\n");
  EXPECT_EQ(Access(port, "read-token").get("/api/node/").status, 200);
  stop(*first);
}

// The live tree shows every node whatever its serializable mode, so `plain` and its child `kid`
// appear here although a restart would drop them.
TEST_F(LinkProcessTest, ReadsOneNodeASubtreeAndTheValuesBelowAPath) {
  write_default_config();
  auto run = start();
  ASSERT_EQ(invoke("build", R"({"name": "c"})").status, 200);
  Access read(port, "read-token");

  const VariantBase dev = read.get("/api/node/c/dev").json();
  EXPECT_EQ(dev.at("path"), VariantBase("/c/dev"));
  EXPECT_EQ(dev.at("value"), VariantBase("READY"));
  EXPECT_TRUE(dev.at("ts").is_string());
  EXPECT_EQ(dev.at("serializable"), VariantBase(2u));
  EXPECT_EQ(dev.at("children"), VariantBase(VariantArray{"point", "plain"}));
  // Attributes in the order they were set.
  EXPECT_NE(read.get("/api/node/c/dev").body.find(R"("attributes":{"$$$isit":"dev","$slave":3})"), std::string::npos);

  // The action's description, as a client needs it to draw an input form. Permission 2 is the
  // write level and 4, used by `secret`, the admin level.
  const VariantBase churn = read.get("/api/node/churn").json().at("action");
  EXPECT_EQ(churn.at("permission"), VariantBase(2u));
  const auto& count = churn.at("params").get_array().at(0);
  EXPECT_EQ(count.at("name"), VariantBase("count"));
  EXPECT_EQ(count.at("type"), VariantBase("number"));
  EXPECT_EQ(count.at("default"), VariantBase(100u));
  EXPECT_EQ(count.at("editor"), VariantBase("min_max"));
  EXPECT_EQ(count.at("max"), VariantBase(100000u));
  EXPECT_EQ(churn.at("columns"), VariantBase(VariantArray{VariantMap{{"name", "echo"}, {"type", "string"}}}));
  EXPECT_EQ(read.get("/api/node/secret").json().at("action").at("permission"), VariantBase(4u));

  const VariantBase tree = read.get("/api/tree/c").json();
  EXPECT_EQ(tree.at("nodes").get_array().at(0).at("path"), VariantBase("/c/dev"));
  // The path goes from /c/dev to its second child, `plain`, and on to that one's first child.
  EXPECT_EQ(tree.at("nodes").get_array().at(0).at("nodes").get_array().at(1).at("nodes").get_array().at(0).at("path"),
            VariantBase("/c/dev/plain/kid"));

  std::vector<std::pair<std::string, VariantBase>> values;
  // Kept in a variable because a temporary inside the loop's range expression could be destroyed
  // before the loop body runs.
  const VariantBase listed = read.get("/api/values/c/dev").json();
  for (const auto& v : listed.at("values").get_array())
    values.emplace_back(v.at("path").get_string(), v.at("value"));
  // The list begins with the requested node and goes depth first, each parent before its children.
  EXPECT_EQ(values, (std::vector<std::pair<std::string, VariantBase>>{
                        {"/c/dev", "READY"}, {"/c/dev/point", 42u}, {"/c/dev/plain", 7u}, {"/c/dev/plain/kid", 8u}}));

  const VariantBase root = read.get("/api/node/").json();
  EXPECT_EQ(root.at("path"), VariantBase("/"));
  EXPECT_EQ(read.get("/api/node/no/such").status, 404);
  EXPECT_EQ(read.get("/api/tree/no/such").status, 404);
  stop(*run);
}

TEST_F(LinkProcessTest, InvocationsAreAnsweredOrRefused) {
  // The short timeout keeps the `slow` case brief; it has to end in 504 when these 1500 ms have
  // passed.
  write_default_config(R"(, "invoke_timeout_ms": 1500)");
  auto run = start();
  const VariantBase echo = invoke("echo", R"({"a": 1, "b": "x"})").json();
  EXPECT_EQ(echo.at("success"), VariantBase(true));
  EXPECT_EQ(echo.at("columns"), VariantBase(VariantArray{"echo"}));
  // The parameters arrive as sent: one left out stays out, although it declares a default.
  EXPECT_EQ(echo.at("row"), VariantBase(VariantArray{R"({"a":1,"b":"x"})"}));
  // An empty body counts as an empty parameter object, unlike the malformed and non-object bodies
  // below, which give 400.
  EXPECT_EQ(invoke("echo", "").json().at("row"), VariantBase(VariantArray{"{}"}));
  EXPECT_EQ(invoke("echo", R"({"greeting": "hi"})").json().at("row"), VariantBase(VariantArray{R"({"greeting":"hi"})"}));
  // Creates /c/dev, which exists but has no action. Without it the case expecting 400 would get
  // 404, like an unknown path.
  ASSERT_EQ(invoke("build", R"({"name": "c"})").status, 200);

  struct Case {
    std::string token, method, path, body;
    int status;
  };
  // A missing or unknown token gives 401, a known token of too low a level 403.
  const Case cases[] = {
      {"", "GET", "/api/node/", "", 401},
      {"wrong-token", "GET", "/api/node/", "", 401},
      {"", "POST", "/api/invoke/echo", "{}", 401},
      {"write-token", "POST", "/api/invoke/secret", "{}", 403},
      {"read-token", "POST", "/api/invoke/echo", "{}", 403},
      {"write-token", "POST", "/api/invoke/echo", "[1, 2]", 400},
      {"write-token", "POST", "/api/invoke/echo", "\"text\"", 400},
      {"write-token", "POST", "/api/invoke/echo", "{oops", 400},
      {"write-token", "POST", "/api/invoke/no/such", "{}", 404},
      {"write-token", "POST", "/api/invoke/c/dev", "{}", 400},
      {"write-token", "POST", "/api/invoke/slow", "{}", 504},
  };
  for (const auto& c : cases) {
    Access access(port, c.token);
    const Reply r = c.method == "GET" ? access.get(c.path) : access.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.token << " " << c.path << " " << c.body << ": " << r.body;
    // Refusals carry a JSON body with an error text whatever their status.
    EXPECT_TRUE(r.json().at("error").is_string()) << r.body;
  }
  // The refused invocation never ran the handler; an admin's does.
  Access admin(port, "admin-token");
  EXPECT_EQ(admin.get("/api/node/secret_calls").json().at("value"), VariantBase(0u));
  EXPECT_EQ(invoke("secret", "{}", "admin-token").json().at("row"), VariantBase(VariantArray{"secret"}));
  // Polled because the call counter may be updated after the answer has been sent.
  EXPECT_TRUE(poll_until([&] { return admin.get("/api/node/secret_calls").json().at("value") == VariantBase(1u); }));
  stop(*run);
  expect_clean(*run);
}

// The `spin` action starts work that keeps changing a node's value, so the stop has to end cleanly
// while the tree is in use by another thread.
TEST_F(LinkProcessTest, SigtermEndsWithStatusZeroWhileLinkThreadsRun) {
  write_default_config();
  auto run = start();
  ASSERT_EQ(invoke("spin", "{}").status, 200);
  Access read(port, "read-token");
  ASSERT_TRUE(poll_until([&] {
    const VariantBase v = read.get("/api/node/spin").json().at("value");
    // The kind is tested first because the node may not hold a number yet; a value above 100 shows
    // that the thread is well under way.
    return v.is_uint() && v.get_uint() > 100;
  }));
  stop(*run);
  expect_clean(*run);
}

TEST_F(LinkProcessTest, SecondSignalDuringTheStopEndsTheProcessAtOnce) {
  write_default_config();
  auto run = start();
  ASSERT_EQ(invoke("hold_stop", "{}").status, 200);
  run->send(SIGTERM);
  // The disconnected handler now holds the stop for a minute.
  ASSERT_TRUE(poll_until([&] { return log().find("TESTLINK disconnected, holding") != std::string::npos; }));
  // Sent only after the log shows the stop in progress, so that it cannot be taken for the first
  // signal.
  run->send(SIGINT);
  // The limit is shorter than the minute for which the handler holds, so a process that merely
  // waited it out would fail here.
  ASSERT_TRUE(run->wait_exit(30s));
  // The shell convention for an end by a signal: with SIGINT being 2, the status is 130.
  EXPECT_EQ(run->exit_status(), 128 + SIGINT);
}

// No configuration file is written, so no tokens are configured and the link has to make its own.
// The port and the log file therefore come from the command line.
TEST_F(LinkProcessTest, FirstStartCreatesAnOwnerOnlyTokenFile) {
  const std::vector<std::string> args = {"--access-port", "0", "--log-file", "link.log"};
  auto first = start(args);
  const std::string file = dir.file("link_data/access_token");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = read_text(file);
  // 64 characters of token and a newline, which is removed before the token is used.
  ASSERT_EQ(token.size(), 65u);
  token.pop_back();
  EXPECT_NE(log().find("link_data/access_token"), std::string::npos);
  // The log may say where the token is kept but must not contain it; this is repeated after each
  // start.
  EXPECT_EQ(log().find(token), std::string::npos);
  EXPECT_EQ(Access(port, token).get("/api/node/").status, 200);
  EXPECT_EQ(Access(port, "admin-token").get("/api/node/").status, 401);
  stop(*first);

  auto second = start(args, "second");
  // A restart must keep the token, or clients that were given it would be locked out.
  EXPECT_EQ(read_text(file), token + "\n");
  // `secret` needs the admin level, so the generated token grants full access.
  EXPECT_EQ(Access(port, token).post("/api/invoke/secret", "{}").status, 200);
  EXPECT_EQ(log().find(token), std::string::npos);
  EXPECT_EQ(log().find("can be read by group or others"), std::string::npos);
  stop(*second);

  // Made readable by others, the token file is named in a warning at the next start.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto third = start(args, "third");
  EXPECT_NE(log().find("WARN Link shell - the access token file 'link_data/access_token' holds access tokens "
                       "and can be read by group or others (mode 0644)"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find(token), std::string::npos);
  stop(*third);
}

}  // namespace
}  // namespace shell_test
