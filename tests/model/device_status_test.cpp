/*
 * Checks how DeviceStatus turns the errors of a connection and its devices into the text and time
 * stamps of one health-status node below the connection. The cases report or reset errors, then
 * read the node back from an in-process link or count the debug lines that go with node writes.
 * Writes finish in the background, so the helpers wait for the link to be idle before they look.
 * The clock and the responder belong to the class and not to one status object, so they are set
 * before each case and cleared after it. Each case uses its own connection name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <oru_sdk/oru_sdk.h>
#include <oru_sdk/testing/harness.h>

#include "model/device_status.h"
#include "model/modbus_error_code.h"

using zelko::oru_sdk::NodeBuilder;
using zelko::oru_sdk::NodeInfo;
using zelko::oru_sdk::NodePath;
using zelko::oru_sdk::RequestKind;
using zelko::oru_sdk::ValueType;
using zelko::oru_sdk::VariantBase;
using zelko::oru_sdk::testing::LinkHarness;

namespace {

constexpr uint64_t kStartTime = 1000000;
std::atomic<uint64_t> g_now{kStartTime};
// A plain function reading a global, so a case can move the time on after the clock has been
// handed over.
uint64_t FakeClock() { return g_now.load(); }

const std::string kWriteLine = ": DeviceStatus -  Update status of device ";

class DeviceStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = kStartTime;  // other cases move the clock on; each starts from the same time
    DeviceStatus::set_clock(FakeClock);
    DeviceStatus::set_responder(&harness_.responder());
  }
  void TearDown() override {
    // Runs before harness_ is destroyed, so the class does not keep a pointer to a responder that
    // is gone.
    DeviceStatus::set_responder(nullptr);
    DeviceStatus::set_clock(nullptr);
  }
  // The connection node the health-status node goes below.
  void MakeConnectionNode(const std::string& name) {
    NodeBuilder builder("/");
    builder.make_node(name, "node");
    harness_.responder().build_nodes(builder, [](const std::vector<NodeInfo>&, const std::error_code&) {});
    ASSERT_TRUE(harness_.wait_idle());
  }
  // Number of node writes so far (one debug line each).
  int Writes() {
    harness_.wait_idle();
    int count = 0;
    // rfind with position 0 matches only at the start of the line, so a line that merely contains
    // this text is not counted.
    for (const auto& line : harness_.debug_lines()) count += line.rfind(kWriteLine, 0) == 0 ? 1 : 0;
    return count;
  }
  VariantBase Value(const std::string& connection) {
    harness_.wait_idle();
    const auto node = harness_.snapshot(DeviceStatus::get_health_status_path(NodePath("/" + connection)));
    return node ? node->value : VariantBase();
  }
  std::string Text(const std::string& connection) {
    const VariantBase value = Value(connection);
    // A missing node gives a text of its own, because an empty text already has a meaning: no
    // errors.
    return value.is_map() ? value.at("error").at("v").get_string() : "<no node>";
  }

  LinkHarness harness_;
  const std::error_code client_{4, modbus::modbus_error_category()};
  const std::error_code connection_{7, modbus::modbus_error_category()};
};

}  // namespace

TEST_F(DeviceStatusTest, OneDeviceErrorWritesTheNode) {
  MakeConnectionNode("hs1");
  auto status = DeviceStatus::get_or_create("/hs1");
  // The same path gives the same object while someone holds it, so all reporters of a connection
  // share one set of errors.
  EXPECT_EQ(DeviceStatus::get_or_create("/hs1"), status);
  status->set_value_error("dev1", client_, "Failed to read coil Connection timed out");

  harness_.wait_idle();
  const auto node = harness_.snapshot("/hs1/PipelineHealthStatus");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->display_name, "Pipeline Health Status");
  EXPECT_EQ(node->profile, "node");
  EXPECT_EQ(node->value_type, ValueType::Map);
  const VariantBase& value = node->value;
  // The device name is put after the error text. "ts" is the time of the fake clock, and
  // processedTs stays 0 because no healthy refresh has happened yet.
  EXPECT_EQ(value.at("error").at("v").get_string(), "Failed to read coil Connection timed out dev1");
  EXPECT_TRUE(value.at("error").at("ts").is_int());
  EXPECT_EQ(value.at("error").at("ts").get_int(), 1000000);
  EXPECT_TRUE(value.at("processedTs").is_uint());
  EXPECT_EQ(value.at("processedTs").get_uint(), 0u);
  EXPECT_EQ(value.get_map().size(), 2u);

  const auto lines = harness_.debug_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kWriteLine + "/hs1/PipelineHealthStatus to " + value.to_string());
}

TEST_F(DeviceStatusTest, TwoDevicesAndRepeatedReports) {
  MakeConnectionNode("hs2");
  auto status = DeviceStatus::get_or_create("/hs2");
  status->set_value_error("dev1", client_, "a");
  status->set_value_error("dev2", client_, "b");
  const std::string text = Text("hs2");
  // Both orders are accepted, as the order of the devices in the list is not fixed. With a single
  // device the brackets are left out.
  EXPECT_TRUE(text == "[a dev1, b dev2]" || text == "[b dev2, a dev1]") << text;

  const int writes = Writes();
  status->set_value_error("dev1", client_, "a");  // same code and text: nothing
  EXPECT_EQ(Writes(), writes);
  status->set_value_error("dev1", std::error_code(2, modbus::modbus_error_category()), "a");  // new code
  EXPECT_EQ(Writes(), writes + 1);

  status->reset_value_error("dev1");
  EXPECT_EQ(Text("hs2"), "b dev2");
  status->reset_value_error("dev2");
  EXPECT_EQ(Text("hs2"), "");
}

TEST_F(DeviceStatusTest, ConnectionErrorMasksDeviceErrors) {
  MakeConnectionNode("hs3");
  auto status = DeviceStatus::get_or_create("/hs3");
  status->set_connection_error(connection_, "Failed to connect : Connection refused");
  EXPECT_EQ(Text("hs3"), "Failed to connect : Connection refused");
  const int writes = Writes();

  status->set_value_error("dev1", client_, "Failed to read coil x");  // stored, not written
  status->reset_value_error("dev1");
  status->set_value_error("dev2", client_, "Failed to read coil y");
  status->set_connection_error(connection_, "Failed to connect : Connection refused");  // unchanged
  // None of the four calls above may write: three are hidden behind the connection error and the
  // last repeats what is already there.
  EXPECT_EQ(Writes(), writes);

  status->reset_connection_error();
  EXPECT_EQ(Writes(), writes + 1);
  // Only dev2 shows up: the error of dev1 was set and reset while it was hidden, so the stored
  // state was kept up to date all along.
  EXPECT_EQ(Text("hs3"), "Failed to read coil y dev2");
}

TEST_F(DeviceStatusTest, HealthyLineIsRewrittenAfterMoreThan59000Ms) {
  MakeConnectionNode("hs4");
  auto status = DeviceStatus::get_or_create("/hs4");
  g_now = 5000000;
  status->reset_connection_error();  // the first refresh writes at once
  EXPECT_EQ(Writes(), 1);
  EXPECT_EQ(Value("hs4").at("processedTs").get_uint(), 5000000u);
  EXPECT_EQ(Text("hs4"), "");

  // Exactly 59000 ms is not yet more than the limit, so only the internal time moves. One ms later
  // the node is written, which shows that the time is measured from the last write at 5000000 and
  // not from this refresh.
  g_now = 5000000 + 59000;
  status->reset_value_error("dev1");  // nothing to reset: a refresh
  EXPECT_EQ(Writes(), 1);
  g_now = 5000000 + 59001;
  status->reset_connection_error();
  EXPECT_EQ(Writes(), 2);
  EXPECT_EQ(Value("hs4").at("processedTs").get_uint(), 5059001u);

  bool internal = false, update = false;
  for (const auto& line : harness_.debug_lines()) {
    internal = internal || line == ": DeviceStatus -  Update internal processed_ts to 5059000";
    update = update || line == ": DeviceStatus -  Update processed_ts to 5059001";
  }
  EXPECT_TRUE(internal);
  EXPECT_TRUE(update);
}

TEST_F(DeviceStatusTest, ReleasedStatusIsReplacedByANewOne) {
  MakeConnectionNode("hs5");
  std::weak_ptr<DeviceStatus> old;
  {
    // The only owning pointer ends with this block. The class must not keep the object alive, or
    // the next get_or_create would return the old one.
    auto status = DeviceStatus::get_or_create("/hs5");
    old = status;
    g_now = 7000000;
    status->reset_connection_error();
  }
  EXPECT_TRUE(old.expired());
  auto fresh = DeviceStatus::get_or_create("/hs5");
  fresh->set_value_error("dev1", client_, "x");
  // The new object starts from 0 and does not take over 7000000 from the released one.
  EXPECT_EQ(Value("hs5").at("processedTs").get_uint(), 0u);
}

TEST_F(DeviceStatusTest, NothingIsWrittenWithoutAResponder) {
  MakeConnectionNode("hs6");
  // Cleared only after the connection node exists, so the missing responder is the one reason why
  // nothing is written.
  DeviceStatus::set_responder(nullptr);
  auto status = DeviceStatus::get_or_create("/hs6");
  status->set_value_error("dev1", client_, "stored");
  status->reset_connection_error();
  harness_.wait_idle();
  EXPECT_FALSE(harness_.has("/hs6/PipelineHealthStatus"));

  DeviceStatus::set_responder(&harness_.responder());
  status->set_value_error("dev2", client_, "later");
  // The error reported without a responder was kept, and the next change writes it together with
  // its own.
  const std::string text = Text("hs6");
  EXPECT_TRUE(text == "[stored dev1, later dev2]" || text == "[later dev2, stored dev1]") << text;
}

TEST_F(DeviceStatusTest, FailedWriteIsLogged) {
  auto status = DeviceStatus::get_or_create("/hs7");  // no connection node: the write fails
  status->set_value_error("dev1", client_, "x");
  harness_.wait_idle();
  EXPECT_TRUE(harness_.has_log_line_containing("could not set value to path '/hs7/PipelineHealthStatus'"));

  MakeConnectionNode("hs7");
  // Fails one write only. The connection node exists this time, so the injected fault is what
  // stops the health node from appearing.
  harness_.fail_next(RequestKind::CreateOrSetValue, ".*PipelineHealthStatus");
  status->set_value_error("dev1", client_, "y");
  harness_.wait_idle();
  EXPECT_FALSE(harness_.has("/hs7/PipelineHealthStatus"));
  // A failed write is not repeated by itself; a changed text brings the next attempt, which
  // carries the current state.
  status->set_value_error("dev1", client_, "z");  // the next change writes again
  EXPECT_EQ(Text("hs7"), "z dev1");
}
