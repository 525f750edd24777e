// The link's process end to end: modbus-link runs as a real process in a fresh folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/sdk/shell/test_link_process.h"
#include "tests/support/modbus_test_server.h"

namespace {

using namespace shell_test;
using zelko::oru_sdk::VariantBase;

const std::string kErrorLine = "Error: link instance creation failed - ";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(ModbusLinkProcessTest, VersionAndRefusedStart) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errorReason;  // "" for no standard error at all
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "modbus 2.0.14\n", ""},
      {{"--bogus"}, 1, "", "unknown option '--bogus' (see --help)"},
      {{"--access-port"}, 1, "", "option '--access-port' needs a value"},
      {{"--config", "missing.json"}, 1, "", "missing.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempFolder dir;
    LinkRun run(dir.path(), c.args);
    ASSERT_TRUE(run.wait_exit());
    EXPECT_TRUE(run.exited_normally());
    EXPECT_EQ(run.exit_status(), c.status);
    EXPECT_EQ(run.out(), c.out);
    if (c.errorReason.empty()) {
      EXPECT_EQ(run.err(), "");
    } else {
      const std::vector<std::string> lines = Lines(run.err());
      ASSERT_EQ(lines.size(), 1u) << run.err();
      EXPECT_EQ(lines[0].rfind(kErrorLine, 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(c.errorReason), std::string::npos) << lines[0];
    }
    // A refused start makes no data folder and so no store.
    EXPECT_FALSE(std::filesystem::exists(dir.file("link_data")));
  }
}

class ModbusLinkRunTest : public ::testing::Test {
 protected:
  // Starts the link in `dir` and waits until it serves. The port was free when it was
  // picked; should another process have taken it since, the start is repeated on a new one.
  std::unique_ptr<LinkRun> Start(const std::string& name) {
    std::unique_ptr<LinkRun> run;
    for (int attempt = 0; attempt < 4; ++attempt) {
      write_text(dir.file("link_config.json"), R"({"tokens": {"test-admin-token": "admin"}, "access_port": )" +
                                                   std::to_string(port) + R"(, "log_file": "link.log"})");
      run = std::make_unique<LinkRun>(dir.path(), std::vector<std::string>{}, name);
      Access probe(port, "test-admin-token");
      if (probe.wait_ready(*run)) break;
      EXPECT_NE(run->err().find("cannot open the access interface"), std::string::npos) << run->err();
      port = free_port();
    }
    EXPECT_TRUE(run->running()) << run->err();
    return run;
  }

  // The children of the node at `path` once all of `names` are among them.
  bool WaitForChildren(const std::string& path, const std::vector<std::string>& names) {
    Access access(port, "test-admin-token");
    std::vector<std::string> children;
    const bool found = poll_until([&] {
      const Reply r = access.get("/api/node" + path);
      if (r.status != 200) return false;
      const VariantBase node = r.json();
      children.clear();
      for (const VariantBase& c : node.at("children").get_array()) children.push_back(c.get_string());
      return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return std::find(children.begin(), children.end(), name) != children.end();
      });
    });
    EXPECT_TRUE(found) << path << ": " << ::testing::PrintToString(children);
    return found;
  }

  void Stop(LinkRun& run) {
    run.send(SIGTERM);
    ASSERT_TRUE(run.wait_exit());
    EXPECT_TRUE(run.exited_normally());
    EXPECT_EQ(run.exit_status(), 0);
    EXPECT_EQ(run.err().find(kErrorLine), std::string::npos);
  }

  TempFolder dir;
  int port = free_port();
};

// Started with a configuration file, the link offers the root actions once it is
// initialized; a connection added then comes back after a restart with its actions
// and reconnects.
TEST_F(ModbusLinkRunTest, RootActionsAndAConnectionKeptAcrossARestart) {
  auto slave = modbus_test::ModbusTestServer::StartTcp();
  auto run = Start("first");
  ASSERT_TRUE(WaitForChildren("/", {"addipconnection", "addserialconnection", "importconnection",
                                    "scanforserialports", "apply_configuration"}));
  Access access(port, "test-admin-token");
  const Reply hidden = access.get("/api/node/apply_configuration");
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(hidden.json().at("hidden"), VariantBase(true));

  const Reply added = access.post("/api/invoke/addipconnection",
                                  R"({"name": "plc", "host": "127.0.0.1", "port": )" +
                                      std::to_string(slave->port()) + R"(, "transport": "TCP", "Timeout": 500,)"
                                      R"( "retries": 1, "maxReadBits": 2000, "maxReadRegisterCount": 125,)"
                                      R"( "maxWriteRegisterCount": 120, "useMultipleWritesOnly": "AS_APPROPRIATE"})");
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_EQ(added.json().at("success"), VariantBase(true)) << added.body;
  ASSERT_TRUE(poll_until([&] { return slave->AcceptedCount() >= 1; }));
  ASSERT_TRUE(poll_until([&] {
    const Reply r = access.get("/api/node/plc/Connection%20Status");
    return r.status == 200 && r.json().at("value") == VariantBase("CONNECTED");
  }));
  Stop(*run);
  EXPECT_TRUE(std::filesystem::exists(dir.file("link_data/link_store.json")));

  run = Start("second");
  EXPECT_TRUE(WaitForChildren("/plc", {"adddevice", "importdevice", "export", "delete", "restart", "stop"}));
  EXPECT_TRUE(poll_until([&] { return slave->AcceptedCount() >= 2; })) << slave->AcceptedCount();
  Stop(*run);
}

}  // namespace
