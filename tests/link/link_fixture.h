#pragma once
// Fixture of the link tests: the link object installed on an in-process link as main
// installs it, and every connection that a test made deleted again at the end.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <oru_sdk/oru_sdk.h>
#include <oru_sdk/testing/harness.h>

#include "engine/modbus_proc.h"
#include "link/modbus_link.h"
#include "model/device_status.h"
#include "model/modbus_mgr.h"

namespace link_test {

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override { Install(h.link()); }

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
  }

  // What main does once the SDK has built the link.
  void Install(zelko::oru_sdk::Link& link) {
    impl = std::make_unique<ResponderLink>(link);
    DeviceStatus::set_responder(link.responder());
    BindLinkHandlers(link, *impl);
  }

  static Connection* FindConnection(const std::string& path) {
    std::string err;
    return FindConnectionFromPath(zelko::oru_sdk::NodePath(path), err);
  }
  static Device* FindDevice(const std::string& path) {
    std::string err;
    return FindDeviceFromPath(zelko::oru_sdk::NodePath(path), err);
  }

  zelko::oru_sdk::testing::LinkHarness h;
  std::unique_ptr<ResponderLink> impl;
};

}  // namespace link_test
