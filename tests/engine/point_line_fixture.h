#pragma once
// Fixture of the point and value-write tests: the engine fixture's link and Modbus
// slave, with the connection /line (connected) holding the device /line/dev (slave 7,
// reporting into the line's health status), both with their nodes. Points and
// folders are added through the operations under test.

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/modbus_proc.h"
#include "model/device_status.h"
#include "model/modbus_device.h"
#include "tests/engine/engine_fixture.h"

namespace point_test {

namespace sdk = zelko::oru_sdk;
using modbus_test::Request;
using sdk::NodePath;
using sdk::Variant;

constexpr int kSlave = 7;
const NodePath kLine("/line");
const NodePath kDev("/line/dev");

struct PointSpec {
  _MODBUS_POINT_TYPE type = MODBUS_POINT_TYPE_HOLDING;
  _MODUBS_POINT_DATA_TYPE dataType = MODBUS_DATA_TYPE_INT16;
  uint32_t offset = 0;
  uint32_t numberOfRegisters = 1;
  double scaling = 1.0;
  double scalingOffset = 0.0;
  bool writable = true;
  std::string unitName = "unit-1";
};

inline _MODBUS_LINK_POINT_CONFIG PointCfg(const PointSpec& s) {
  _MODBUS_LINK_POINT_CONFIG cfg = modbus_test::PointCfg(s.type, s.dataType, s.offset, s.numberOfRegisters);
  cfg.sysUnitName = s.unitName;
  cfg.scaling = s.scaling;
  cfg.scalingOffset = s.scalingOffset;
  cfg.isWritable = s.writable;
  return cfg;
}

class PointLineTest : public engine_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    AddConnected(kLine.get_name(), engine_test::ConnCfg(1000));
    engine_test::DevOptions options;
    options.slaveId = kSlave;
    // kAddByImport: the node, but no start; the device never polls, so the slave sees only
    // the requests of the test.
    ASSERT_EQ(AddDev(kLine.to_string(), kDev.get_name(), options, kAddByImport), 0);
    connection = Conn(kLine.to_string());
    device = Dev(kDev.to_string());
    ASSERT_NE(device, nullptr);
    // The health status the device's write errors go to.
    health = DeviceStatus::get_or_create(kLine);
    device->set_device_status(health);
    h.wait_idle();
    h.clear_logs();
    server->ClearRequests();
  }

  // Adds the point `name` below `parent` with its node (kAddByAction).
  int AddPoint(const NodePath& parent, const std::string& name, const PointSpec& spec, std::string& err) {
    return AddPointProc(parent, name, PointCfg(spec), spec.type, spec.dataType, err, kAddByAction);
  }
  void AddPoint(const NodePath& parent, const std::string& name, const PointSpec& spec) {
    std::string err;
    ASSERT_EQ(AddPoint(parent, name, spec, err), 0) << err;
  }

  // The point at `path`, or null.
  PointPtr FindPoint(const NodePath& path) {
    std::string err;
    return device->FindPoint2ChildrenMap(path, err);
  }
  // Whether the point sits in the list of `type`, or in any of the four.
  bool InList(const PointPtr& point, _MODBUS_POINT_TYPE type) {
    DeviceMutexHold hold(device);
    const std::list<PointPtr>& list = device->GetListFromDev(GetStrFromModbusPointType(type));
    return std::find(list.begin(), list.end(), point) != list.end();
  }
  bool InAnyList(const PointPtr& point) {
    for (auto type : {MODBUS_POINT_TYPE_COIL, MODBUS_POINT_TYPE_DISCRETE, MODBUS_POINT_TYPE_HOLDING,
                      MODBUS_POINT_TYPE_INPUT}) {
      if (InList(point, type)) return true;
    }
    return false;
  }

  size_t CountLog(const std::string& line) const {
    const auto lines = h.log_lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::shared_ptr<DeviceStatus> health;
  ConnectionPtr connection;
  DevicePtr device;
};

// Log lines as the harness captures them (component 2, "Process").
inline std::string ProcessLine(const std::string& text) { return "(2): Process - " + text; }

}  // namespace point_test
