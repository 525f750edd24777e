// The store of modbus-link as a real process: killed while clients keep creating
// devices, folders and points, whatever moment the kill hits, the next start rebuilds
// every object node of the store and keeps no node whose creation did not finish; a
// restart that changes nothing rewrites nothing; a store that cannot be used is refused;
// while the store cannot be written changes are refused, and a stop that cannot write it
// ends with status 1; a stop signal at any moment of a start ends it as a stop does, and
// one at the error line of a failed start leaves that start's status 1.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <oru_sdk/json.h>

#include "tests/link/action_bodies.h"
#include "tests/sdk/shell/test_link_process.h"
#include "tests/support/modbus_test_server.h"

namespace {

using namespace link_test;
using namespace shell_test;
using zelko::oru_sdk::VariantBase;

// The same text goes into the configuration file as an admin token and into each Access, so the
// two cannot drift apart.
const std::string kToken = "kill-test-token";
// Relative to the folder the link runs in. The log and error checks below expect the link to print
// this path in just this form.
const std::string kStore = "link_data/link_store.json";

// Compares a bare node name, so a caller that holds a path has to cut it down to its last segment
// first.
bool IsStatusNode(const std::string& name) {
  return name == "Connection Status" || name == "Device Status" || name == "last successful poll";
}

// Every serializable node below `node` that is not a status node must be a rebuilt
// object: its "$$$isit" names an object kind and it has its "delete" action again.
void ExpectRebuiltObjects(const VariantBase& node, int& objects) {
  for (const VariantBase& child : node.at("nodes").get_array()) {
    const std::string path = child.at("path").get_string();
    // Skipping a node skips its whole subtree too, because the recursion comes at the end of the
    // loop body.
    if (child.at("serializable").get_int() == 0 || IsStatusNode(child.at("name").get_string())) continue;
    const VariantBase& attributes = child.at("attributes");
    // A missing attribute becomes "", which fails the kind check below with the path in the
    // message.
    const std::string isit = attributes.has("$$$isit") ? attributes.at("$$$isit").get_string() : "";
    EXPECT_TRUE(isit == "ipConn" || isit == "dev" || isit == "folder" || isit == "point") << path << ": " << isit;
    bool deletable = false;
    for (const VariantBase& c : child.at("nodes").get_array()) deletable |= c.at("name") == VariantBase("delete");
    EXPECT_TRUE(deletable) << path;
    ++objects;
    ExpectRebuiltObjects(child, objects);
  }
}

class ModbusLinkStoreTest : public ::testing::Test {
 protected:
  // The configuration: the token, the log in link.log and a port the system picks.
  void WriteConfig() {
    write_text(dir.file("link_config.json"),
               R"({"tokens": {")" + kToken + R"(": "admin"}, "access_port": 0, "log_file": "link.log"})");
  }

  // Starts the link and waits until it serves; `port` is then its port.
  std::unique_ptr<LinkRun> Start(const std::string& name) {
    WriteConfig();
    return start_link(dir.path(), {}, name, "link.log", port);
  }

  // Makes its own Access per call, so several client threads can use it at once. It asserts
  // nothing: a request cut off by the kill just counts as not done.
  bool Invoke(const std::string& path, const std::string& body) {
    Access access(port, kToken);
    const Reply r = access.post("/api/invoke" + path, body);
    return r.status == 200 && r.json().at("success") == VariantBase(true);
  }

  // Invocations carry every parameter of their action, as a caller must.
  bool AddConnection(const std::string& name, int slavePort) {
    return Invoke("/addipconnection", IpConnectionBody(name, slavePort));
  }
  bool AddDevice(const std::string& connection, const std::string& name, int slaveId, int intervalMs) {
    return Invoke(connection + "/adddevice", DeviceBody(name, slaveId, intervalMs));
  }
  bool AddPoint(const std::string& parent, const std::string& name, int offset) {
    return Invoke(parent + "/addpoint", HoldingPointBody(name, offset, 1, "INT16", false));
  }

  // The whole tree, checked as above; gives the number of objects in it.
  int CheckTree() {
    Access access(port, kToken);
    const Reply r = access.get("/api/tree/");
    EXPECT_EQ(r.status, 200) << r.body;
    // Zero also fails the count comparisons of the callers.
    if (r.status != 200) return 0;
    int objects = 0;
    ExpectRebuiltObjects(r.json(), objects);
    return objects;
  }

  TempFolder dir;
  int port = 0;  // of the link started last
};

TEST_F(ModbusLinkStoreTest, EveryStoredObjectRestoresAfterAKillDuringCreationBursts) {
  auto slave = modbus_test::ModbusTestServer::StartTcp();
  auto run = Start("first");
  ASSERT_TRUE(AddConnection("c", slave->port()));
  ASSERT_TRUE(AddDevice("/c", "d", 1, 100000));

  // Carries the count of the previous round, so each round has to end with more objects than the
  // last.
  int objects = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Clients create devices, folders and points until the process is killed.
    std::atomic<bool> stop{false};
    std::atomic<int> created{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 3; ++client) {
      clients.emplace_back([&, client] {
        for (int n = 0; !stop; ++n) {
          // Round, client and step make the name unique, as in "r1k2n5", so no creation collides
          // with an object restored from an earlier round.
          const std::string name = "r" + std::to_string(round) + "k" + std::to_string(client) + "n" + std::to_string(n);
          bool ok = false;
          // Steps 0, 3 and 6 add points, 1 and 4 folders, 2 and 5 devices. Points and folders go
          // below /c/d, devices directly below /c.
          switch (n % 3) {
            case 0: ok = AddPoint("/c/d", name, n); break;
            case 1: ok = Invoke("/c/d/addfolder", R"({"name": ")" + name + R"("})"); break;
            default: ok = AddDevice("/c", name, 2, 100000); break;
          }
          if (ok) ++created;
        }
      });
    }
    // Kill once the store has followed the burst for a while.
    const std::string marker = "\"/c/d/r" + std::to_string(round) + "k0n6\"";
    EXPECT_TRUE(poll_until([&] { return read_text(dir.file(kStore)).find(marker) != std::string::npos; }));
    // SIGKILL cannot be caught, so the link gets no chance to save or finish a write.
    run->send(SIGKILL);
    ASSERT_TRUE(run->wait_exit());
    // Set only after the process is gone, so the clients are still sending requests when the kill
    // lands.
    stop = true;
    // The threads use this round's locals and the port, so they must end before the next Start.
    for (auto& t : clients) t.join();
    EXPECT_GT(created.load(), 0);

    run = Start("round" + std::to_string(round));
    ASSERT_TRUE(run->running());
    const int now = CheckTree();
    // No exact number can be expected: a creation in flight at the kill may or may not have
    // reached the store.
    EXPECT_GT(now, objects);
    objects = now;
  }

  // Stopped normally, the link keeps only complete object nodes.
  run->send(SIGTERM);
  ASSERT_TRUE(run->wait_exit());
  EXPECT_EQ(run->exit_status(), 0);
  const VariantBase store = zelko::oru_sdk::json::from_json_string(read_text(dir.file(kStore)));
  int kept = 0;
  // The stored list is flat, with full paths, so it needs no recursion, unlike the tree from the
  // interface.
  for (const VariantBase& node : store.at("tree").at("nodes").get_array()) {
    const std::string path = node.at("path").get_string();
    if (IsStatusNode(path.substr(path.rfind('/') + 1))) continue;
    bool hasKind = false;
    // In the store an attribute is an array that begins with its name.
    for (const VariantBase& a : node.at("attributes").get_array()) hasKind |= a.get_array()[0] == VariantBase("$$$isit");
    EXPECT_TRUE(hasKind) << path;
    ++kept;
  }
  // Nothing was created since the last CheckTree, and both counts leave out status nodes, so they
  // must agree.
  EXPECT_EQ(kept, objects);
}

TEST_F(ModbusLinkStoreTest, ARestartThatChangesNothingRewritesNothing) {
  auto slave = modbus_test::ModbusTestServer::StartTcp();
  auto run = Start("first");
  ASSERT_TRUE(AddConnection("c", slave->port()));
  ASSERT_TRUE(AddDevice("/c", "d", 1, 100000));
  ASSERT_TRUE(Invoke("/c/d/addfolder", R"({"name": "f"})"));
  ASSERT_TRUE(AddPoint("/c/d/f", "p", 3));
  ASSERT_TRUE(Invoke("/c/stop", "{}"));  // nothing runs, so no state changes after the restart
  run->send(SIGTERM);
  ASSERT_TRUE(run->wait_exit());
  const std::string kept = read_text(dir.file(kStore));
  // Makes sure the deepest object was saved; otherwise two empty texts would compare equal below.
  ASSERT_NE(kept.find("\"/c/d/f/p\""), std::string::npos);

  run = Start("second");
  // The connection c, device d, folder f and point p.
  EXPECT_EQ(CheckTree(), 4);
  run->send(SIGTERM);
  ASSERT_TRUE(run->wait_exit());
  EXPECT_EQ(run->exit_status(), 0);
  EXPECT_EQ(read_text(dir.file(kStore)), kept);
  // Equal text could also come from rewriting the same content, so the link's own message is
  // checked as well.
  EXPECT_NE(read_text(dir.file("link.log")).find("store unchanged in '" + kStore + "'"), std::string::npos);
}

// The store writer's test hook: while the file it names exists, every store write fails
// as on a full file system.
class StoreFaultHook {
 public:
  explicit StoreFaultHook(const std::string& file) : file_(file) { ::setenv("ORU_SDK_TEST_STORE_FAULT", file.c_str(), 1); }
  ~StoreFaultHook() {
    ::unsetenv("ORU_SDK_TEST_STORE_FAULT");
    SpaceBack();
  }
  void SpaceGone() { write_text(file_, ""); }
  void SpaceBack() {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }

 private:
  std::string file_;
};

TEST_F(ModbusLinkStoreTest, WhileTheStoreCannotBeWrittenChangesAreRefusedAndAFailedStopEndsWithStatusOne) {
  const std::string failure = "cannot write '" + kStore + ".tmp': No space left on device";
  const std::string refusal = "Changes refused: the store cannot be written (" + failure + ")";
  StoreFaultHook disk(dir.file("no_space"));
  const auto Log = [&] { return read_text(dir.file("link.log")); };
  auto slave = modbus_test::ModbusTestServer::StartTcp();
  auto run = Start("first");
  ASSERT_TRUE(AddConnection("c", slave->port()));
  ASSERT_TRUE(AddDevice("/c", "d", 1, 100000));
  ASSERT_TRUE(poll_until([&] { return read_text(dir.file(kStore)).find("\"/c/d\"") != std::string::npos; }));

  disk.SpaceGone();
  // Taken: no write has failed yet. Its write fails, and from then on changes are refused.
  ASSERT_TRUE(Invoke("/c/d/addfolder", R"({"name": "kept"})"));
  ASSERT_TRUE(poll_until([&] { return Log().find("ERROR Store - store not written: " + failure) != std::string::npos; }));
  Access access(port, kToken);
  const Reply refused = access.post("/api/invoke/c/adddevice", DeviceBody("d2", 1, 1000));
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.json().at("row"), VariantBase(zelko::oru_sdk::VariantArray{false, refusal}));
  EXPECT_FALSE(Invoke("/c/d/delete", "{}"));
  EXPECT_EQ(access.get("/api/node/c/d2").status, 404);
  EXPECT_EQ(access.get("/api/node/c/d").status, 200);

  // Once a retry has written the store, changes are taken and kept again.
  disk.SpaceBack();
  ASSERT_TRUE(poll_until([&] { return AddDevice("/c", "d2", 1, 100000); }));
  run->send(SIGTERM);
  ASSERT_TRUE(run->wait_exit());
  EXPECT_EQ(run->exit_status(), 0);

  run = Start("second");
  Access second(port, kToken);  // each start has a port of its own
  EXPECT_EQ(second.get("/api/node/c/d/kept").status, 200);
  EXPECT_EQ(second.get("/api/node/c/d2").status, 200);
  // A stop whose store write fails says so at level error and ends with status 1; what
  // the store had stays.
  disk.SpaceGone();
  ASSERT_TRUE(Invoke("/c/d2/addfolder", R"({"name": "lost"})"));
  run->send(SIGTERM);
  ASSERT_TRUE(run->wait_exit());
  EXPECT_TRUE(run->exited_normally());
  EXPECT_EQ(run->exit_status(), 1);
  EXPECT_NE(Log().find("ERROR Link shell - stopped without writing the store '" + kStore + "'"), std::string::npos);

  disk.SpaceBack();
  run = Start("third");
  EXPECT_EQ(CheckTree(), 4);
  EXPECT_EQ(Access(port, kToken).get("/api/node/c/d2/lost").status, 404);
  run->send(SIGTERM);
  ASSERT_TRUE(run->wait_exit());
  EXPECT_EQ(run->exit_status(), 0);
}

// A store of a few MB: `copies` stopped connections, each with a device of `points`
// points, made from the nodes of one such connection with one point.
std::string LargeStore(const std::string& template_text, int copies, int points) {
  using zelko::oru_sdk::VariantArray;
  VariantBase store = zelko::oru_sdk::json::from_json_string(template_text);
  const VariantArray nodes = store.at("tree").at("nodes").get_array();
  VariantArray out;
  const auto copy = [&](const VariantBase& node, const std::string& path) {
    VariantBase n = node;
    n.get_map()["path"] = path;
    n.get_map()["display_name"] = path.substr(path.rfind('/') + 1);
    out.push_back(std::move(n));
  };
  for (int c = 0; c < copies; ++c) {
    const std::string name = "/c" + std::to_string(c);
    for (const VariantBase& node : nodes) {
      const std::string path = node.at("path").get_string();
      if (path == "/c/d/p") {
        for (int p = 0; p < points; ++p) copy(node, name + "/d/p" + std::to_string(p));
      } else {
        copy(node, name + path.substr(2));
      }
    }
  }
  store.get_map()["tree"].get_map()["nodes"] = VariantBase(std::move(out));
  return zelko::oru_sdk::json::to_json_string(store);
}

TEST_F(ModbusLinkStoreTest, AStopSignalAtAnyMomentOfAStartEndsItAsAStopAndKeepsTheStore) {
  constexpr int kCopies = 40, kPoints = 150;
  const auto Log = [&] { return read_text(dir.file("link.log")); };
  {
    auto run = Start("template");
    ASSERT_TRUE(AddConnection("c", 1));
    ASSERT_TRUE(AddDevice("/c", "d", 1, 100000));
    ASSERT_TRUE(AddPoint("/c/d", "p", 0));
    ASSERT_TRUE(Invoke("/c/stop", "{}"));
    run->send(SIGTERM);
    ASSERT_TRUE(run->wait_exit());
    ASSERT_EQ(run->exit_status(), 0);
  }
  const std::string large = LargeStore(read_text(dir.file(kStore)), kCopies, kPoints);
  ASSERT_GT(large.size(), 2u << 20);
  write_text(dir.file(kStore), large);
  const std::size_t nodes = zelko::oru_sdk::json::from_json_string(large).at("tree").at("nodes").get_array().size();

  // The moments: events of the start, each seen in the log: the log file opened (which
  // comes after the signal handling is in place), the start of the main loop (the store
  // is read and recreated next), points rebuilt one by one as the restore goes on, and
  // the access interface open.
  struct Moment {
    std::string line;  // empty: the log file exists
    int count;         // the how many-th occurrence of `line`
  };
  const std::vector<Moment> moments = {{"", 1},
                                       {"starting, data folder", 1},
                                       {"Link - Restore point", 1},
                                       {"Link - Restore point", kCopies * kPoints / 4},
                                       {"Link - Restore point", kCopies * kPoints / 2},
                                       {"Link - Restore point", kCopies * kPoints * 3 / 4},
                                       {"access interface on", 1}};
  const auto Occurrences = [](const std::string& text, const std::string& line) {
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
  };
  int during = 0, trials = 0;
  for (const Moment& moment : moments) {
    SCOPED_TRACE("at '" + moment.line + "' #" + std::to_string(moment.count));
    std::filesystem::remove(dir.file("link.log"));
    LinkRun run(dir.path(), {}, "signal");
    ASSERT_TRUE(poll_until([&] {
      if (!run.running()) return true;
      if (!std::filesystem::exists(dir.file("link.log"))) return false;
      return moment.line.empty() || Occurrences(Log(), moment.line) >= moment.count;
    }));
    run.send(SIGTERM);
    ASSERT_TRUE(run.wait_exit());
    ++trials;
    // Never the default action: status 0 after the stop, or a start that failed by
    // itself (the port was taken meanwhile) with its one error line and status 1.
    ASSERT_TRUE(run.exited_normally()) << "raw status " << run.raw_status() << "\n" << Log();
    if (run.exit_status() == 1) {
      EXPECT_EQ(run.err().rfind("Error: link instance creation failed - ", 0), 0u) << run.err();
    } else {
      EXPECT_EQ(run.exit_status(), 0) << run.err();
      EXPECT_NE(Log().find("INFO Link shell - stopping on signal 15"), std::string::npos) << Log();
    }
    if (Log().find("on signal 15 during the start") != std::string::npos) ++during;
    // Whole and loadable: as many nodes as before.
    const VariantBase kept = zelko::oru_sdk::json::from_json_string(read_text(dir.file(kStore)));
    EXPECT_EQ(kept.at("tree").at("nodes").get_array().size(), nodes);
  }
  std::cout << during << " of " << trials << " stops came during the start" << std::endl;

  auto run = Start("last");
  EXPECT_EQ(CheckTree(), kCopies * (2 + kPoints));
  run->send(SIGTERM);
  ASSERT_TRUE(run->wait_exit());
  EXPECT_EQ(run->exit_status(), 0);
}

TEST_F(ModbusLinkStoreTest, AStoreThatCannotBeUsedIsRefusedAndLeftAsItIs) {
  const std::string text = R"({"store_version": 1, "tree": {"format": "oru_sdk.store", "version": 1, "nodes": 7}})";
  std::filesystem::create_directories(dir.file("link_data"));
  write_text(dir.file(kStore), text);
  WriteConfig();
  LinkRun run(dir.path(), {});
  ASSERT_TRUE(run.wait_exit());
  EXPECT_EQ(run.exit_status(), 1);
  const std::string err = run.err();
  EXPECT_EQ(err.rfind("Error: link instance creation failed - the store file '" + kStore + "' cannot be read", 0), 0u)
      << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(read_text(dir.file(kStore)), text);
}

// A stop signal sent the moment a failed start's error line appears: the start still ends
// with that line and status 1, never by the signal's default action, whether it failed
// on its command line or on its store.
TEST_F(ModbusLinkStoreTest, AStopSignalAtTheErrorLineOfAFailedStartLeavesItsStatusOne) {
  std::filesystem::create_directories(dir.file("link_data"));
  write_text(dir.file(kStore), R"({"store_version": 1, "tree": {"format": "oru_sdk.store", "version": 1, "nodes": 7}})");
  write_text(dir.file("link_config.json"), R"({"tokens": {")" + kToken + R"(": "admin"}, "access_port": )" +
                                               std::to_string(port) + R"(, "log_file": "link.log"})");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"command line", {"--bogus"}, "unknown option '--bogus'"},
      {"store", {}, "the store file '" + kStore + "' cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The error file exists before the start (the start truncates it), so each write
    // to it wakes this test at once.
    const std::string errFile = dir.file("failed.err");
    write_text(errFile, "");
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, errFile.c_str(), IN_MODIFY), 0);
    LinkRun run(dir.path(), c.args, "failed");
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (read_text(errFile).find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char events[4096];
        [[maybe_unused]] const ssize_t n = ::read(watch, events, sizeof events);
      }
    }
    run.send(SIGTERM);
    ::close(watch);
    ASSERT_TRUE(run.wait_exit());
    ASSERT_TRUE(run.exited_normally()) << "raw status " << run.raw_status();
    EXPECT_EQ(run.exit_status(), 1);
    const std::string err = run.err();
    EXPECT_EQ(err.rfind("Error: link instance creation failed - ", 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

}  // namespace
