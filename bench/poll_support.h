#pragma once
// Shared by the poll-path and point-cost benchmarks: a link installed as the process'
// link, the test slave, and one connection with one device, built through the engine's
// operations as the actions do.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <oru_sdk/oru_sdk.h>

#include "tests/support/deadline.h"
#include "tests/support/modbus_test_server.h"

namespace bench_poll {

modbus_test::ModbusTestServer& Slave();

class LinkWithDevice {
 public:
  // `mode` as the add operations take it: kAddByAction starts what was added, kAddByImport
  // only builds nodes.
  LinkWithDevice(uint32_t pollIntervalMs, unsigned char mode);
  ~LinkWithDevice();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  zelko::oru_sdk::Link& link() { return *link_; }
  static const zelko::oru_sdk::NodePath& device();

 private:
  std::unique_ptr<zelko::oru_sdk::Link> link_;
  std::string error_;
};

// Polls `done` every millisecond until it holds or `deadline` passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = modbus_test::kDeadline);

// Process CPU time in seconds.
double ProcessCpuSeconds();

}  // namespace bench_poll
