#include "bench/poll_support.h"

#include <ctime>
#include <thread>

#include "engine/modbus_proc.h"
#include "model/device_status.h"
#include "model/modbus_mgr.h"
#include "tests/support/link_records.h"

namespace bench_poll {

using zelko::oru_sdk::NodePath;

modbus_test::ModbusTestServer& Slave() {
  static std::unique_ptr<modbus_test::ModbusTestServer> server = modbus_test::ModbusTestServer::StartTcp();
  return *server;
}

const NodePath& LinkWithDevice::device() {
  static const NodePath path("/bench/dev");
  return path;
}

LinkWithDevice::LinkWithDevice(uint32_t pollIntervalMs, unsigned char mode)
    : link_(std::make_unique<zelko::oru_sdk::Link>()) {
  zelko::oru_sdk::set_log_level(zelko::oru_sdk::LogLevel::Error);
  g_link_ptr = link_.get();
  DeviceStatus::set_responder(link_->responder());
  std::string err;
  if (AddIPConnectionProc(NodePath("/"), "bench", modbus_test::TcpLine(Slave().port()), modbus_test::ConnCfg(1000), err,
                          kAddByAction, kNoHealthStatus) != 0) {
    error_ = "connection: " + err;
    return;
  }
  const bool connected = WaitFor([] {
    std::string e;
    auto connection = FindConnectionFromPath(NodePath("/bench"), e);
    return connection && connection->GetConnStatusFromConnection() == MODBUS_CONN_CONNECTED;
  });
  if (!connected) {
    error_ = "the connection did not connect";
    return;
  }
  modbus_test::DevOptions options;
  options.pollInterval = pollIntervalMs;
  options.batch = true;
  if (AddDeviceProc(NodePath("/bench"), "dev", modbus_test::DevCfg(options), err, mode, kNoAutoPolling) != 0)
    error_ = "device: " + err;
}

LinkWithDevice::~LinkWithDevice() {
  std::string err;
  DeleteConnectionProc(NodePath("/bench"), err);
  // Work still queued on the link may use the globals, so they are cleared only when it is idle,
  // and the link itself goes last.
  link_->wait_until_idle();
  DeviceStatus::set_responder(nullptr);
  g_link_ptr = nullptr;
  link_.reset();
}

// The condition is tested before the clock, so it gets one more try after the last sleep.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts all threads of the process, the slave's included: 2 s and 500000000 ns give 2.5.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace bench_poll
