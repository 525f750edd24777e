// The write of coils and holding registers: the line's share of writes, the attempts
// with their locks and deadline, and the restart of a line a write found lost.

#include "engine/modbus_proc_write.h"

#include <atomic>
#include <memory>
#include <string>

#include <oru_sdk/invocation.h>

#include "engine/modbus_proc_common.h"
#include "engine/modbus_proc_conn_internal.h"
#include "model/lock_hold.h"
#include "model/modbus_client.h"
#include "model/modbus_const.h"
#include "model/modbus_mgr.h"

using modbus_proc_internal::ProcessCode;
using modbus_proc_internal::ProcLog;
using zelko::oru_sdk::NodePath;

namespace {

// The connection a write to `device` goes out on: the one whose device map holds this
// very device. Null with `err` set when the device is no longer on a registered line.
ConnectionPtr LineOfDevice(Device* device, std::string& err) {
  const NodePath& path = *device->GetNodePathFromDevice();
  std::string lookupErr;
  ConnectionPtr connection = FindConnectionFromPath(path, lookupErr);
  if (connection && connection->FindDevice2ChildrenMap(path, lookupErr).get() != device) connection = nullptr;
  if (!connection) err = MODBUS_ERRMSG_MGR_NOT_EXISTS + path.to_string();
  return connection;
}

// True, with `err` set, once the write's device or its line is being deleted or gone:
// the write ends there, and never goes out on a line added since under the same name.
bool WriteTargetGone(const ConnectionPtr& connection, Device* device, std::string& err) {
  if (device->GetStopFlagFromDevice() || device->IsTornDown()) {
    err = MODBUS_ERRMSG_MGR_NOT_EXISTS + device->GetNodePathFromDevice()->to_string();
    return true;
  }
  if (connection->IsTornDown() || connection->IsBeingDeleted()) {
    err = MODBUS_ERRMSG_MGR_NOT_EXISTS + connection->GetNodePathFromConnection()->to_string();
    return true;
  }
  return false;
}

// A write's place among the writes of its line (kMaxWritesPerLine at once, waiting or
// on the line); one beyond is refused at once as the link being busy.
class LineWriteTurn {
 public:
  explicit LineWriteTurn(Connection& connection) : writes_(connection.GetLineState().writes) {
    taken_ = writes_.fetch_add(1) < modbus_line::kMaxWritesPerLine;
    if (!taken_) --writes_;
  }
  ~LineWriteTurn() {
    if (taken_) --writes_;
  }
  LineWriteTurn(const LineWriteTurn&) = delete;
  LineWriteTurn& operator=(const LineWriteTurn&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& writes_;
  bool taken_ = false;
};

// WriteCoilProc and WriteHoldingProc: up to three attempts in a row, each under the
// polling and device mutexes after selecting the device's slave, all on the line the
// write began on. A lost line restarts that connection, if still connected, once the
// locks are released.
//
// A write made for an invocation waits for its line until the invocation's deadline at
// most, and goes out only while the invoker still waits for it (Invocation); once the
// invoker has answered it timed out, nothing of it is sent.
template <typename Elem, typename LineWrite>
int WriteWithRetries(const char* name, Device* device, uint32_t address, uint32_t count, Elem* values,
                     std::string& err, LineWrite lineWrite) {
  ProcLog(4, name);
  if (!device || !values || count == 0) {
    err = MODBUS_ERRMSG_PARAMETER_INVALID;
    return -1;
  }
  const ConnectionPtr connection = LineOfDevice(device, err);
  if (!connection) return -1;
  const std::string connectionPath = connection->GetNodePathFromConnection()->to_string();
  const std::shared_ptr<zelko::oru_sdk::Invocation>& invocation = zelko::oru_sdk::Invocation::current();
  const LineWriteTurn turn(*connection);
  if (!turn.taken()) {
    const std::string reason = "the link is busy: " + std::to_string(modbus_line::kMaxWritesPerLine) +
                               " writes wait for the line " + connectionPath + "; try again later";
    if (invocation) invocation->refuse_busy(reason);
    err = MODBUS_ERRMSG_PROC_FAILED_TO_WRITE + "(" + reason + ")";
    return -1;
  }
  const auto notSent = [&](const char* why) {
    err = MODBUS_ERRMSG_PROC_FAILED_TO_WRITE + "(not sent: " + why + ")";
    ProcLog(4, err, " path : ", connectionPath, " offset : ", address);
    return -1;
  };
  // The line may be busy with polls and other writes for a while: the SDK's thread that
  // runs this write holds back nothing else meanwhile.
  zelko::oru_sdk::about_to_block();
  constexpr int kAttempts = 3;
  bool restartFailed = false;
  int rc = -1;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (WriteTargetGone(connection, device, err)) return -1;
    {
      PollingMutexHold polling(connection, std::defer_lock);
      if (!invocation || invocation->deadline() == zelko::oru_sdk::Invocation::Clock::time_point::max()) {
        polling.lock();
      } else if (!polling.try_lock_until(invocation->deadline())) {
        return notSent("the line was not free before the invocation's deadline");
      }
      // The delete of the line or device may have come while the write waited for it.
      const bool gone = WriteTargetGone(connection, device, err);
      if (gone || (invocation && !invocation->begin_irrevocable())) {
        polling.unlock();
        return gone ? -1 : notSent("its invocation timed out");
      }
      {
        DeviceMutexHold hold(device);
        rc = Tavlox_modbus_set_slave_on(&*connection, device->GetDevCfgFromDevice().slaveId, err) == 0
                 ? lineWrite(&*connection, device, address, count, values, err)
                 : -1;
      }
      if (invocation) invocation->end_irrevocable();
    }

    if (rc > 0) return rc;
    if (rc == -2) {
      ProcLog(4, "Failed to write -> start reconnect process");
      // Restarts only a line that still stands: a stop that came meanwhile holds.
      if (modbus_proc_internal::RestartLostConnectionProc(NodePath(connectionPath), false, err, connection.get()) <
          0) {
        restartFailed = true;
      }
    }
    if (restartFailed) {
      const std::string text = MODBUS_ERRMSG_PROC_FAILED_TO_RESTART + connectionPath;
      ProcLog(2, text);
      device->set_device_status_error(ProcessCode(), text);
      return rc;
    }
    ProcLog(4, "write retires : " + std::to_string(attempt));
  }
  const std::string text = MODBUS_ERRMSG_PROC_FAILED_TO_WRITE + " path : " + connectionPath +
                           " offset : " + std::to_string(address) + " size : " + std::to_string(count);
  ProcLog(2, text);
  device->set_device_status_error(ProcessCode(), text);
  err = MODBUS_ERRMSG_PROC_FAILED_TO_WRITE;
  return rc;
}

}  // namespace

int WriteCoilProc(Device* device, uint32_t address, uint32_t count, unsigned char* coils, std::string& err) {
  return WriteWithRetries("WriteCoilProc", device, address, count, coils, err, Tavlox_modbus_writeCoilOn);
}

int WriteHoldingProc(Device* device, uint32_t address, uint32_t count, unsigned short* registers,
                     std::string& err) {
  return WriteWithRetries("WriteHoldingProc", device, address, count, registers, err,
                          Tavlox_modbus_writeHoldingOn);
}
