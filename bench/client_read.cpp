// Request rate of Tavlox_modbus_readHolding for 125 registers against the test slave on
// loopback TCP, next to a plain libmodbus loop over the same slave in the same run.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <memory>
#include <string>

#include "model/lock_hold.h"
#include "model/modbus_client.h"
#include "model/modbus_connection.h"
#include "model/modbus_device.h"
#include "model/modbus_mgr.h"
#include "tests/support/link_records.h"
#include "tests/support/modbus_test_server.h"

namespace {

using modbus_test::ModbusTestServer;

// Started on the first call and kept until the process ends, so both benchmarks read from the same
// slave and neither pays for its start inside the timed loop.
ModbusTestServer& Slave() {
  static std::unique_ptr<ModbusTestServer> server = ModbusTestServer::StartTcp();
  return *server;
}

void BM_ReadHoldingThroughClient(benchmark::State& state) {
  auto connection = std::make_shared<Connection>(MODBUS_CONNECT_TYPE_IP, modbus_test::TcpLine(Slave().port()));
  connection->SetNodePath2Connection(zelko::oru_sdk::NodePath("/bench"));
  connection->SetConnCfg2Connection(modbus_test::ConnCfg(1000));
  std::string err;
  connection->SetModbusCtx2Connection(Tavlox_modbus_new_ctx(connection.get(), err));
  {
    GlobalMutex4ConnectionHold hold;
    InsertConnection2GlobalMap(connection, err);
  }
  auto device = std::make_shared<Device>();
  device->SetNodePath2Device(zelko::oru_sdk::NodePath("/bench/dev"));
  device->SetDeviceCfg2Device(modbus_test::DevCfg());
  {
    ConnectionMutexHold hold(connection);
    connection->InsertDevice2ChildrenMap(*device->GetNodePathFromDevice(), device, err);
  }
  if (Tavlox_modbus_connect(connection.get(), err) != 0) state.SkipWithError(err.c_str());
  connection->SetConnStatus2Connection(MODBUS_CONN_CONNECTED);
  Tavlox_modbus_set_slave(device.get(), err);

  unsigned short regs[125];
  for (auto _ : state) {
    if (Tavlox_modbus_readHolding(device.get(), 0, 125, regs) != 125) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());  // requests per second

  connection->DeleteDevice2ChildrenMap(zelko::oru_sdk::NodePath("/bench/dev"), err);
  DeleteConnection2GlobalMap(zelko::oru_sdk::NodePath("/bench"), err);
}
BENCHMARK(BM_ReadHoldingThroughClient)->UseRealTime();

// Matches the client run in slave, unit id, address, register count and timeout (1 s against 1000
// ms), so the two rates can be compared directly.
void BM_ReadHoldingPlainLibmodbus(benchmark::State& state) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", Slave().port());
  modbus_set_response_timeout(ctx, 1, 0);
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) != 0) state.SkipWithError(modbus_strerror(errno));
  uint16_t regs[125];
  for (auto _ : state) {
    if (modbus_read_registers(ctx, 0, 125, regs) != 125) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  modbus_close(ctx);
  modbus_free(ctx);
}
BENCHMARK(BM_ReadHoldingPlainLibmodbus)->UseRealTime();

}  // namespace
