#pragma once
// Fixture of the engine tests: an in-process link installed as the process' link (the
// health status writes through its responder), a real Modbus slave on loopback TCP, and
// helpers that build connections, devices and points and look at their nodes. Every
// connection left in the registry is deleted (threads joined) after each test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <oru_sdk/oru_sdk.h>
#include <oru_sdk/testing/harness.h>

#include "engine/modbus_proc.h"
#include "engine/value_codec.h"
#include "model/device_status.h"
#include "model/lock_hold.h"
#include "model/modbus_connection.h"
#include "model/modbus_device.h"
#include "model/modbus_mgr.h"
#include "model/modbus_point.h"
#include "node/modbus_node.h"
#include "tests/support/deadline.h"
#include "tests/support/link_records.h"
#include "tests/support/modbus_test_server.h"

namespace engine_test {

namespace sdk = zelko::oru_sdk;
using modbus_test::ModbusTestServer;
using modbus_test::Request;
using sdk::NodePath;
using sdk::Variant;
using namespace std::chrono_literals;
// The records, and the deadline of every wait, are those of all the suites.
using modbus_test::ConnCfg;
using modbus_test::DevCfg;
using modbus_test::DevOptions;
using modbus_test::kDeadline;
using modbus_test::RtuSerial;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_link_ptr = &h.link();
    DeviceStatus::set_responder(&h.responder());
    server = ModbusTestServer::StartTcp();
  }

  void TearDown() override {
    std::string err;
    for (const auto& entry : GetConnectionMapFromGlobalMap()) DeleteConnectionProc(NodePath(entry.first), err);
    h.wait_idle();
    DeviceStatus::set_responder(nullptr);
    g_link_ptr = nullptr;
  }

  _MODBUS_LINK_IP Ip() const { return modbus_test::TcpLine(server->port()); }

  // Adds an IP connection to the test slave below the root; 0 or the add's result.
  int AddIp(const std::string& name, unsigned char mode = kAddByAction, const _MODBUS_LINK_CONN_CONFIG& cfg = ConnCfg(),
            HealthStatusFlag deviceStatus = kNoHealthStatus) {
    std::string err;
    const int rc = AddIPConnectionProc(NodePath("/"), name, Ip(), cfg, err, mode, deviceStatus);
    EXPECT_EQ(rc, 0) << err;
    return rc;
  }

  // Adds a connection and waits for it to be CONNECTED.
  void AddConnected(const std::string& name, const _MODBUS_LINK_CONN_CONFIG& cfg = ConnCfg(),
                    HealthStatusFlag deviceStatus = kNoHealthStatus) {
    ASSERT_EQ(AddIp(name, kAddByAction, cfg, deviceStatus), 0);
    ASSERT_TRUE(WaitConn("/" + name, MODBUS_CONN_CONNECTED));
  }

  int AddDev(const std::string& connection, const std::string& name, const DevOptions& o = {},
             unsigned char mode = kAddByAction, AutoPollingFlag autoPolling = kNoAutoPolling) {
    std::string err;
    const int rc = AddDeviceProc(NodePath(connection), name, DevCfg(o), err, mode, autoPolling);
    EXPECT_EQ(rc, 0) << err;
    return rc;
  }

  // Inserts a point into a device as the point add does and creates its node.
  void AddPoint(const std::string& devicePath, const std::string& name, _MODBUS_POINT_TYPE type,
                _MODUBS_POINT_DATA_TYPE dataType, uint32_t offset) {
    std::string err;
    auto device = FindDeviceFromPath(NodePath(devicePath), err);
    ASSERT_NE(device, nullptr) << err;
    auto point = std::make_shared<Point>();
    const NodePath path = NodePath(devicePath) / name;
    point->SetNodePath2Point(path);
    point->SetPointType2Point(type);
    point->SetPointDataType2Point(dataType);
    const _MODBUS_LINK_POINT_CONFIG cfg = modbus_test::PointCfg(type, dataType, offset);
    point->SetPointCfg2Point(cfg);
    point->SetConverter2Point(GetConverter(point.get()));
    {
      DeviceMutexHold hold(device);
      EXPECT_EQ(device->InsertPoint2List(device->GetListFromDev(GetStrFromModbusPointType(type)), point, err), 0)
          << err;
      EXPECT_EQ(device->InsertPoint2ChildrenMap(path, point, err), 0) << err;
    }
    EXPECT_EQ(CreatePointNode(point, NodePath(devicePath), name, GetValueTypeFromPointDataType(dataType, type, cfg)), 0);
  }

  ConnectionPtr Conn(const std::string& path) {
    std::string err;
    return FindConnectionFromPath(NodePath(path), err);
  }
  DevicePtr Dev(const std::string& path) {
    std::string err;
    return FindDeviceFromPath(NodePath(path), err);
  }

  bool WaitConn(const std::string& path, _MODBUS_CONNECT_STATUS status) {
    return h.wait_for(
        [&] {
          auto c = Conn(path);
          return c && c->GetConnStatusFromConnection() == status;
        },
        kDeadline);
  }
  bool WaitDev(const std::string& path, _MODBUS_DEVICE_STATUS status) {
    return h.wait_for(
        [&] {
          auto d = Dev(path);
          return d && d->GetDevStatusFromDevice() == status;
        },
        kDeadline);
  }

  // The value of a node as text ("<none>" while it does not exist).
  std::string Value(const std::string& path) const {
    auto node = h.snapshot(NodePath(path));
    if (!node) return "<none>";
    return node->value.is_string() ? node->value.get_string() : node->value.to_string();
  }
  bool WaitValue(const std::string& path, const std::string& value) {
    return h.wait_for([&] { return Value(path) == value; }, kDeadline);
  }
  bool WaitLog(const std::string& part) {
    return h.wait_for([&] { return h.has_log_line_containing(part); }, kDeadline);
  }
  // The connection's health error text ("<none>" without one).
  std::string Health(const std::string& connectionPath) const {
    auto node = h.snapshot(DeviceStatus::get_health_status_path(NodePath(connectionPath)));
    if (!node || !node->value.has("error")) return "<none>";
    return node->value.at("error").at("v").get_string();
  }

  sdk::testing::LinkHarness h;
  std::unique_ptr<ModbusTestServer> server;
};

}  // namespace engine_test
