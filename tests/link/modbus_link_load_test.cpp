// The link's process under load: writes flooding a slave that has fallen silent, crowds
// of connections, an address-space limit. Threads and memory stay bounded, nothing goes
// out after its invocation was answered timed out, and a real request still gets in.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <oru_sdk/link.h>

#include "tests/link/action_bodies.h"
#include "tests/sdk/shell/test_link_process.h"
#include "tests/support/modbus_test_server.h"

namespace {

using namespace link_test;
using namespace shell_test;
using modbus_test::ModbusTestServer;
using zelko::oru_sdk::VariantArray;
using zelko::oru_sdk::VariantBase;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kToken = "test-admin-token";
const VariantBase kSuccessRow = VariantBase(VariantArray{true, ""});
// What a timeout answer says when a write of the invocation had begun before it.
const std::string kBegunNote = "may have gone out";

// What the kernel counts of a process: its threads and its memory.
struct ProcessUse {
  long threads = 0;
  long vmKb = 0;   // address space
  long rssKb = 0;  // resident
};

ProcessUse UseOf(pid_t pid) {
  ProcessUse use;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> use.threads;
    if (key == "VmSize:") in >> use.vmKb;
    if (key == "VmRSS:") in >> use.rssKb;
    in.ignore(1 << 16, '\n');
  }
  return use;
}

std::string Text(const ProcessUse& use) {
  return std::to_string(use.threads) + " threads, " + std::to_string(use.vmKb / 1024) + " MB address space, " +
         std::to_string(use.rssKb / 1024) + " MB resident";
}

// The most of each that a process uses while the sampler runs (sampled, not timed).
class UseSampler {
 public:
  explicit UseSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            const ProcessUse use = UseOf(pid);
            {
              std::lock_guard<std::mutex> lock(mutex_);
              most_.threads = std::max(most_.threads, use.threads);
              most_.vmKb = std::max(most_.vmKb, use.vmKb);
              most_.rssKb = std::max(most_.rssKb, use.rssKb);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~UseSampler() { Stop(); }
  ProcessUse Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  ProcessUse most_;
  std::thread thread_;
};

// Clients that invoke "setvalue" of one point as fast as they are answered, each on a
// kept-alive connection of its own and with values of its own ((client + 1) << 20 | n,
// none below 2^20).
class WriteFlood {
 public:
  WriteFlood(int port, const std::string& point, int clients) {
    for (int c = 0; c < clients; ++c) threads_.emplace_back([this, port, point, c] { Run(port, point, c); });
  }
  ~WriteFlood() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Answers by HTTP status (0: no answer, the connection failed).
  int Count(int status) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(status);
    return it == counts_.end() ? 0 : it->second;
  }
  // The values whose invocation was answered timed out before any write of it began.
  std::set<uint32_t> TimedOut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timedOut_;
  }
  // Every distinct answer body, with the status it came with.
  std::set<std::pair<int, std::string>> Bodies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }

 private:
  void Run(int port, const std::string& point, int c) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(60));
    const httplib::Headers headers{{"Authorization", "Bearer " + kToken}};
    const std::string path = "/api/invoke" + point + "/setvalue";
    for (uint32_t n = 0; !stop_; ++n) {
      const uint32_t value = (static_cast<uint32_t>(c + 1) << 20) | (n & 0xFFFFF);
      const auto r = client.Post(path.c_str(), headers, "{\"value\": " + std::to_string(value) + "}",
                                 "application/json");
      const int status = r ? r->status : 0;
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_[status];
      if (!r) continue;
      if (status == 504 && r->body.find(kBegunNote) == std::string::npos) timedOut_.insert(value);
      std::string body = r->body;
      // One entry for each kind of answer: the value a row may name is left out.
      const auto digits = body.find(std::to_string(value));
      if (digits != std::string::npos) body.replace(digits, std::to_string(value).size(), "<value>");
      if (bodies_.size() < 64) bodies_.emplace(status, body);
    }
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<int, int> counts_;
  std::set<uint32_t> timedOut_;
  std::set<std::pair<int, std::string>> bodies_;
  std::vector<std::thread> threads_;
};

class LinkLoadTest : public ::testing::Test {
 protected:
  // Starts the link on a port the system picks and waits until it serves.
  std::unique_ptr<LinkRun> Start(const std::string& extraConfig) {
    write_text(dir.file("link_config.json"), R"({"tokens": {")" + kToken + R"(": "admin"}, "access_port": 0,)"
                                                 R"( "log_file": "link.log")" + extraConfig + "}");
    auto run = start_link(dir.path(), {}, "load", "link.log", port);
    EXPECT_TRUE(run->running()) << run->err();
    return run;
  }

  Reply Post(const std::string& path, const std::string& body) {
    return Access(port, kToken).post("/api/invoke" + path, body);
  }
  VariantBase Row(const std::string& path, const std::string& body) {
    const Reply r = Post(path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? r.json().at("row") : VariantBase();
  }
  bool WaitForValue(const std::string& path, const VariantBase& value) {
    Access access(port, kToken);
    return poll_until([&] {
      const Reply r = access.get("/api/node" + path);
      return r.status == 200 && r.json().at("value") == value;
    });
  }

  // The line /line to `slave` (a response timeout of 300 ms), its device /line/dev that
  // does not poll, and its writable 32-bit point /line/dev/p at holding register 0;
  // then the slave falls silent: it reads every request and answers none.
  void SilentLine(ModbusTestServer& slave) {
    ASSERT_EQ(Row("/addipconnection", IpConnectionBody("line", slave.port(), 300, 1)), kSuccessRow);
    ASSERT_TRUE(WaitForValue("/line/Connection%20Status", "CONNECTED"));
    ASSERT_EQ(Row("/line/adddevice", DeviceBody("dev", 1, 1000)), kSuccessRow);
    ASSERT_EQ(Row("/line/dev/addpoint", HoldingPointBody("p", 0, 2, "INT32", true)), kSuccessRow);
    ASSERT_EQ(Row("/line/dev/p/setvalue", R"({"value": 1})"), kSuccessRow);
    slave.Silent(true);
  }

  void Stop(LinkRun& run) {
    run.send(SIGTERM);
    ASSERT_TRUE(run.wait_exit());
    EXPECT_TRUE(run.exited_normally()) << run.raw_status();
    EXPECT_EQ(run.exit_status(), 0) << run.err();
  }

  TempFolder dir;
  int port = 0;
};

uint32_t ValueOf(const modbus_test::Request& r) {
  return r.values.size() == 2 ? (static_cast<uint32_t>(r.values[0]) << 16) | r.values[1] : 0;
}

// 16 clients write to a point whose slave has fallen silent, as fast as they are
// answered. Writes beyond the line's share are refused at once (503, busy), the others
// wait for the line until their invocation's deadline; the link's threads stay within
// its bounds, and no write whose invocation was answered timed out ever reaches the
// slave, before or after it answers again.
TEST_F(LinkLoadTest, AWriteFloodToASilentSlaveStaysBoundedAndSendsNothingAfterItsTimeout) {
  auto slave = ModbusTestServer::StartTcp();
  auto run = Start(R"(, "invoke_timeout_ms": 1000)");
  SilentLine(*slave);
  const ProcessUse idle = UseOf(run->pid());
  UseSampler sampler(run->pid());
  WriteFlood flood(port, "/line/dev/p", 16);
  ASSERT_TRUE(poll_until([&] { return flood.Count(504) >= 16 && flood.Count(503) >= 64; }))
      << flood.Count(200) << " answered, " << flood.Count(503) << " busy, " << flood.Count(504) << " timed out";
  flood.Stop();
  const ProcessUse most = sampler.Stop();
  std::printf("idle: %s; under the flood at most: %s; %d answered, %d busy, %d timed out\n", Text(idle).c_str(),
              Text(most).c_str(), flood.Count(200), flood.Count(503), flood.Count(504));
  // Every invocation in progress holds a thread at most, and a completion it waits for
  // another one.
  EXPECT_LE(most.threads, idle.threads + 2 * static_cast<long>(zelko::oru_sdk::Link::kMaxInvocations)) << Text(most);
  // The address space is the threads': a stack and an allocator heap each at most (a
  // sanitizer's shadow memory aside).
  if (!kSanitized) {
    EXPECT_LE(most.vmKb, most.threads * 80 * 1024) << Text(most);
  }
  EXPECT_EQ(flood.Count(0), 0);
  for (const auto& [status, body] : flood.Bodies()) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(status == 200 || status == 503 || status == 504);
    if (status == 503) {
      EXPECT_EQ(body.rfind(R"({"error":"the link is busy: )", 0), 0u);
    }
  }

  slave->Silent(false);
  // The next write goes out at once: no write of the flood is left waiting for the line.
  const uint32_t after = 0x7FFFFFFF;
  EXPECT_EQ(Row("/line/dev/p/setvalue", R"({"value": 2147483647})"), kSuccessRow);
  EXPECT_EQ(slave->HoldingRegisters(0, 2), (std::vector<uint16_t>{0x7FFF, 0xFFFF}));
  const std::set<uint32_t> timedOut = flood.TimedOut();
  ASSERT_FALSE(timedOut.empty());
  int floodWrites = 0;
  for (const modbus_test::Request& r : slave->Requests()) {
    if (r.function != 16) continue;
    const uint32_t value = ValueOf(r);
    EXPECT_EQ(timedOut.count(value), 0u) << value << " was written after its timeout answer";
    if (r.silenced) ++floodWrites;
    if (!r.silenced) {
      EXPECT_TRUE(value == 1 || value == after) << value << " went out once the slave answered";
    }
  }
  std::printf("%d flood writes reached the slave while it was silent\n", floodWrites);
  Stop(*run);
}

// With its address space limited to little more than it uses at rest, the link meets
// a write flood with threads it cannot start: it refuses or waits, logs it, and keeps
// running; once the flood is over it answers as before and stops with status 0.
TEST_F(LinkLoadTest, KeepsRunningUnderAnAddressSpaceLimit) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
  auto slave = ModbusTestServer::StartTcp();
  auto run = Start(R"(, "invoke_timeout_ms": 1000)");
  SilentLine(*slave);
  const ProcessUse idle = UseOf(run->pid());
  const rlimit limit{static_cast<rlim_t>(idle.vmKb + 96 * 1024) * 1024, static_cast<rlim_t>(idle.vmKb + 96 * 1024) * 1024};
  ASSERT_EQ(::prlimit(run->pid(), RLIMIT_AS, &limit, nullptr), 0);
  {
    WriteFlood flood(port, "/line/dev/p", 16);
    ASSERT_TRUE(poll_until([&] { return !run->running() || (flood.Count(504) >= 16 && flood.Count(503) >= 64); }));
    EXPECT_TRUE(run->running()) << run->raw_status();
    flood.Stop();
    std::printf("under a limit of %ld MB: %s; %d answered, %d busy, %d timed out, %d unanswered\n",
                static_cast<long>(limit.rlim_cur >> 20), Text(UseOf(run->pid())).c_str(), flood.Count(200),
                flood.Count(503), flood.Count(504), flood.Count(0));
  }
  ASSERT_TRUE(run->running()) << run->raw_status();
  slave->Silent(false);
  EXPECT_TRUE(poll_until([&] {
    const Reply r = Post("/line/dev/p/setvalue", R"({"value": 2147483647})");
    return r.status == 200 && r.json().at("row") == kSuccessRow;
  }));
  EXPECT_EQ(Access(port, kToken).get("/api/node/line/dev/p").status, 200);
  Stop(*run);
  // The limit was felt: a thread could not be started, and the link said so.
  const std::string log = read_text(dir.file("link.log"));
  EXPECT_TRUE(log.find("cannot start") != std::string::npos || log.find("no thread can be started") != std::string::npos)
      << log.substr(log.size() > 4096 ? log.size() - 4096 : 0);
}

// At the connection bounds a real request takes the place of the oldest idle
// connection: 64 idle connections from four client addresses, or 16 from the request's
// own, keep no one out.
TEST_F(LinkLoadTest, ARealRequestIsAnsweredWhileTheConnectionBoundsAreTakenByIdleOnes) {
  auto run = Start("");
  struct Case {
    std::string what;
    std::vector<std::string> from;  // one address per 16 idle connections
  };
  const Case cases[] = {
      {"64 in all", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}},
      {"16 from the same address", {"127.0.0.1"}},
  };
  const std::string request = "GET /api/node/ HTTP/1.1\r\nHost: link\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (const std::string& from : c.from) {
      for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port, from));
        // Answered, so counted by the link; then idle between requests.
        ASSERT_TRUE(idle.back()->send(request));
        std::string answer;
        bool closed = false;
        ASSERT_TRUE(poll_until([&] {
          answer += idle.back()->read_to_close(closed, std::chrono::milliseconds(20));
          return answer.find("\"children\"") != std::string::npos || closed;
        }));
        ASSERT_EQ(status_of(answer), 200) << answer;
      }
    }
    const Reply real = Access(port, kToken).get("/api/node/");
    EXPECT_EQ(real.status, 200) << real.body;
  }
  Stop(*run);
}

// During a write flood from 16 clients of one address, an admin from that address
// deletes the flooded line at the first try. The writes racing the delete answer with
// the link's own texts, never an internal one.
TEST_F(LinkLoadTest, AnAdminDeleteGetsInDuringAWriteFlood) {
  auto slave = ModbusTestServer::StartTcp();
  auto run = Start(R"(, "invoke_timeout_ms": 5000)");
  SilentLine(*slave);
  WriteFlood flood(port, "/line/dev/p", 16);
  ASSERT_TRUE(poll_until([&] { return flood.Count(503) >= 64; }));
  const Reply deleted = Post("/line/delete", "{}");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  if (deleted.status == 200) {
    EXPECT_EQ(deleted.json().at("row"), kSuccessRow);
  }
  const int before = flood.Count(404);
  EXPECT_TRUE(poll_until([&] { return flood.Count(404) > before; }));
  flood.Stop();
  EXPECT_EQ(Access(port, kToken).get("/api/node/line").status, 404);
  for (const auto& [status, body] : flood.Bodies()) {
    EXPECT_EQ(body.find("map::at"), std::string::npos) << body;
    EXPECT_EQ(body.find("exception"), std::string::npos) << body;
  }
  Stop(*run);
}

}  // namespace
