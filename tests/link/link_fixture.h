#pragma once
// Fixture of the link tests: the link object installed on an in-process link as main
// installs it, every connection that a test made deleted again at the end, and the
// serial-port scans pointed at a folder of the test's own instead of the machine's /dev.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <oru_sdk/oru_sdk.h>
#include <oru_sdk/testing/harness.h>

#include "engine/modbus_proc.h"
#include "link/modbus_link.h"
#include "model/device_status.h"
#include "model/modbus_mgr.h"
#include "model/modbus_util.h"

namespace link_test {

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/link_test_ports_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    scanFolder_ = dir;
    modbus_util_internal::SetSerialScanFolder(scanFolder_);
    Install(h.link());
  }

  void TearDown() override {
    h.wait_idle();
    std::string err;
    for (const auto& entry : GetConnectionMapFromGlobalMap()) {
      DeleteConnectionProc(zelko::oru_sdk::NodePath(entry.first), err);
    }
    h.wait_idle();
    DeviceStatus::set_responder(nullptr);
    impl.reset();
    g_link_ptr = nullptr;
    modbus_util_internal::SetSerialScanFolder("/dev");
    for (const std::string& name : scanPorts_) unlink((scanFolder_ + "/" + name).c_str());
    rmdir(scanFolder_.c_str());
  }

  // What main does once the SDK has built the link.
  void Install(zelko::oru_sdk::Link& link) {
    impl = std::make_unique<ResponderLink>(link);
    DeviceStatus::set_responder(link.responder());
    BindLinkHandlers(link, *impl);
  }

  // A file in the scanned folder that takes the probe byte; gives its path.
  std::string AddScanPort(const std::string& name) {
    std::ofstream(scanFolder_ + "/" + name).flush();
    scanPorts_.push_back(name);
    return scanFolder_ + "/" + name;
  }
  const std::string& ScanFolder() const { return scanFolder_; }

  static ConnectionPtr FindConnection(const std::string& path) {
    std::string err;
    return FindConnectionFromPath(zelko::oru_sdk::NodePath(path), err);
  }
  static DevicePtr FindDevice(const std::string& path) {
    std::string err;
    return FindDeviceFromPath(zelko::oru_sdk::NodePath(path), err);
  }

  zelko::oru_sdk::testing::LinkHarness h;
  std::unique_ptr<ResponderLink> impl;

 private:
  std::string scanFolder_;
  std::vector<std::string> scanPorts_;
};

}  // namespace link_test
