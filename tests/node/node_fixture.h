#pragma once
// Fixture of the node-tree tests: an in-process link installed as the process' link,
// objects registered in the connection registry, and helpers to look at nodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <oru_sdk/oru_sdk.h>
#include <oru_sdk/testing/harness.h>

#include "model/lock_hold.h"
#include "model/modbus_connection.h"
#include "model/modbus_device.h"
#include "model/modbus_folder.h"
#include "model/modbus_mgr.h"
#include "model/modbus_point.h"
#include "node/modbus_node.h"
#include "tests/support/link_records.h"

namespace node_test {

namespace sdk = zelko::oru_sdk;
using sdk::NodePath;
using sdk::Variant;
using sdk::VariantArray;
using sdk::VariantMap;

using Attributes = std::vector<std::pair<std::string, Variant>>;

// "key=kind:json" per attribute, so a failing comparison shows kinds as well.
inline std::vector<std::string> Describe(const Attributes& attributes) {
  std::vector<std::string> out;
  for (const auto& kv : attributes) {
    // A string "1" and a number 1 may print the same JSON; the kind in front tells them apart.
    out.push_back(kv.first + "=" + sdk::to_string(kv.second.get_type()) + ":" + kv.second.to_string());
  }
  return out;
}

inline Attributes FromMap(const std::shared_ptr<const std::map<std::string, Variant>>& map) {
  Attributes out;
  // A null map gives an empty list. Otherwise the entries come out ordered by key, as std::map
  // keeps them, which matches the order that Sorted produces.
  if (map) out.assign(map->begin(), map->end());
  return out;
}

inline Attributes Sorted(Attributes a) {
  // Only the key is compared, so two lists can be matched whatever order their attributes were
  // added in. Entries with equal keys may end up in either order.
  std::sort(a.begin(), a.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return a;
}

class NodeTreeTest : public ::testing::Test {
 protected:
  // The pointer refers to a member of this fixture, so it is valid only until TearDown resets it.
  void SetUp() override { g_link_ptr = &h.link(); }

  void TearDown() override {
    // Requests still under way must finish while the link and the model objects they may refer to
    // are in place.
    h.wait_idle();
    std::string err;
    for (const auto& connection : connections_) {
      // The model is taken down from the inside out: folders, then devices, then the connection's
      // registry entry. The error texts are ignored, since a test may have removed some of these
      // objects itself.
      for (const auto& device : connection->GetChildrenMapFromConnection()) {
        for (const auto& folder : device.second->GetFolderChildrenMapFromDevice()) {
          device.second->DeleteFolder2ChildrenMap(folder.first, err);
        }
      }
      connection->ClearDeviceChildrenMap(err);
      // The path is copied, so the key stays usable whatever happens to the entry while it is
      // deleted.
      const NodePath path = *connection->GetNodePathFromConnection();
      DeleteConnection2GlobalMap(path, err);
    }
    g_link_ptr = nullptr;
  }

  static _MODBUS_LINK_CONN_CONFIG ConnCfg() {
    _MODBUS_LINK_CONN_CONFIG cfg = modbus_test::ConnCfg(500);
    cfg.useMultipleWritesOnly = MODBUS_MULTI_WRITE_ALWAYS;  // not the actions' default
    return cfg;
  }

  ConnectionPtr Register(const ConnectionPtr& connection, const std::string& name) {
    connection->SetNodePath2Connection(NodePath("/") / name);
    connection->SetConnCfg2Connection(ConnCfg());
    std::string err;
    int rc = -1;
    {
      GlobalMutex4ConnectionHold hold;
      rc = InsertConnection2GlobalMap(connection, err);
    }
    EXPECT_EQ(rc, 0) << err;
    connections_.push_back(connection);
    return connection;
  }

  ConnectionPtr IpConnection(const std::string& name, _MODBUS_IP_TRANSPORT_TYPE transport = MODBUS_IP_TRANSPORT_TCP) {
    _MODBUS_LINK_IP ip = modbus_test::TcpLine(1502, "10.0.0.7");
    ip.transport = transport;
    return Register(std::make_shared<Connection>(MODBUS_CONNECT_TYPE_IP, ip), name);
  }

  ConnectionPtr SerialConnection(const std::string& name, _MODBUS_SERIAL_PARITY parity = MODBUS_SERIAL_PARITY_EVEN) {
    _MODBUS_LINK_SERIAL serial = modbus_test::RtuSerial("/dev/ttyUSB0");
    serial.parity = parity;
    serial.baudRate = 921600;
    return Register(std::make_shared<Connection>(MODBUS_CONNECT_TYPE_SERIAL, serial), name);
  }

  DevicePtr AddDevice(const ConnectionPtr& connection, const std::string& name, bool autoPolling = false) {
    auto device = std::make_shared<Device>(autoPolling);
    const NodePath path = *connection->GetNodePathFromConnection() / name;
    device->SetNodePath2Device(path);
    modbus_test::DevOptions options;
    options.slaveId = 247;
    options.pollInterval = 1000;
    options.batch = true;
    _MODBUS_LINK_DEV_CONFIG cfg = modbus_test::DevCfg(options);
    cfg.sysDeviceType = "type-1";
    cfg.sysId = "id-1";
    device->SetDeviceCfg2Device(cfg);
    std::string err;
    EXPECT_EQ(connection->InsertDevice2ChildrenMap(path, device, err), 0) << err;
    return device;
  }

  FolderPtr AddFolder(const DevicePtr& device, const NodePath& path) {
    auto folder = std::make_shared<Folder>();
    // The channel type is taken from the last path segment, so a folder at "/line1/dev1/f" gets
    // "f".
    folder->SetSysChannelType2Folder(path.get_name());
    std::string err;
    EXPECT_EQ(device->InsertFolder2ChildrenMap(path, folder, err), 0) << err;
    return folder;
  }

  // The defaults describe a read-only INT16 holding register without a bit or scaling; a test
  // overrides just the fields it is about.
  struct PointSpec {
    _MODBUS_POINT_TYPE type = MODBUS_POINT_TYPE_HOLDING;
    _MODUBS_POINT_DATA_TYPE dataType = MODBUS_DATA_TYPE_INT16;
    bool writable = false;
    uint8_t bit = MODBUS_POINT_BIT_NONE;
    uint32_t offset = 300;
    double scaling = 1.0;
    double scalingOffset = 0.0;
  };

  PointPtr AddPoint(const DevicePtr& device, const NodePath& path, const PointSpec& spec) {
    auto point = std::make_shared<Point>();
    point->SetNodePath2Point(path);
    point->SetPointType2Point(spec.type);
    point->SetPointDataType2Point(spec.dataType);
    _MODBUS_LINK_POINT_CONFIG cfg = modbus_test::PointCfg(spec.type, spec.dataType, spec.offset);
    cfg.sysUnitName = "unit-1";
    cfg.scaling = spec.scaling;
    cfg.scalingOffset = spec.scalingOffset;
    cfg.bit = spec.bit;
    cfg.isWritable = spec.writable;
    point->SetPointCfg2Point(cfg);
    std::string err;
    EXPECT_EQ(device->InsertPoint2List(device->GetListFromDev(GetStrFromModbusPointType(spec.type)), point, err), 0)
        << err;
    EXPECT_EQ(device->InsertPoint2ChildrenMap(path, point, err), 0) << err;
    return point;
  }

  sdk::testing::NodeSnapshot Snap(const NodePath& path) {
    auto s = h.snapshot(path);
    EXPECT_TRUE(s.has_value()) << "no node " << path.to_string();
    // A missing node is recorded as a failure, but an empty snapshot is returned so the caller can
    // go on without a check.
    return s ? *s : sdk::testing::NodeSnapshot{};
  }

  // Children of a node with their display names.
  std::vector<std::pair<std::string, std::string>> ChildrenWithDisplayNames(const NodePath& path) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& child : Snap(path).children) out.emplace_back(child, Snap(path / child).display_name);
    return out;
  }

  bool LogHas(const std::string& line) const {
    const auto lines = h.log_lines();
    // The whole line has to match, unlike has_log_line_containing, which accepts a part of it.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool DebugHas(const std::string& line) const {
    const auto lines = h.debug_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Declared before connections_, the harness is destroyed after it and so outlives the fixture's
  // references to the connections.
  sdk::testing::LinkHarness h;

 private:
  std::vector<ConnectionPtr> connections_;
};

// Log line texts as the harness captures them.
inline std::string NodeLine(const std::string& text) { return "(3): Node - " + text; }
// The message is asked from the error category, so the expected line follows its wording.
// InjectedLine("Failed to delete node ") gives "(9010): ", that message, " - " and the text.
inline std::string InjectedLine(const std::string& text) { return "(9010): " + std::string(sdk::oru_error_category().message(9010)) + " - " + text; }
inline std::string DebugLine(const std::string& text) { return ": modbus_node - " + text; }

}  // namespace node_test
