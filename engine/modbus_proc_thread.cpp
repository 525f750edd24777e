// The connect, device and poll threads, and the decode of a polled block.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <oru_sdk/logger.h>

#include "engine/modbus_proc.h"
#include "engine/modbus_proc_common.h"
#include "engine/modbus_proc_conn_internal.h"
#include "model/lock_hold.h"
#include "model/modbus_client.h"
#include "model/modbus_mgr.h"
#include "model/modbus_util.h"
#include "node/modbus_node.h"

using zelko::oru_sdk::NodePath;
using zelko::oru_sdk::Variant;
using namespace modbus_proc_internal;

namespace {

using Clock = std::chrono::steady_clock;

void JoinReplaced(std::thread* replaced) {
  if (replaced == nullptr) return;
  if (replaced->joinable()) replaced->join();
  delete replaced;
}

// Closes the line under the polling mutex (no poll cycle or write uses it meanwhile).
void CloseLine(Connection* connection) {
  PollingMutexHold polling(connection);
  Tavlox_modbus_close(connection);
}

// A connect thread ends once its connection was stopped or another start replaced it.
bool ConnectThreadStopped(Connection* connection) {
  return connection->GetConnStatusFromConnection() == MODBUS_CONN_DISCONNECTED ||
         !IsCurrentConnectThread(connection);
}

// The connect thread's wait between attempts; a stop, start or delete ends it early.
void BackOff(Connection* connection, uint32_t waitMs) {
  std::unique_lock<std::mutex> wait(connection->m_waitMutex);
  connection->m_condVar.wait_until(wait, Clock::now() + std::chrono::milliseconds(waitMs),
                                   [connection] { return ConnectThreadStopped(connection); });
}

std::string ConnectTarget(Connection* connection) {
  if (connection->GetConnectTypeFromConnection() != MODBUS_CONNECT_TYPE_IP) return "serial device";
  const _MODBUS_LINK_IP ip = *connection->GetIpConnInfoFromConnection();
  return "IP device " + ip.host + ":" + std::to_string(ip.port);
}

// ---- Poll sections ----

// Element count of a point in its section; a point without a usable size takes one
// element (its decode then fails, as for any point that cannot be decoded).
uint32_t PointSize(const Point* point) {
  const int32_t size = point->GetPointCfgFromPoint().size;
  return size > 0 ? static_cast<uint32_t>(size) : 1u;
}

// Walks a few points ahead of a loop over a point list and has their memory fetched
// meanwhile: the points of a list lie apart in memory, and a loop that touches each in
// turn would otherwise wait for each in turn. With `nodes`, the tree nodes of the points
// a little less far ahead are fetched as well (for the publication of their values).
class PointPrefetch {
 public:
  using Iter = std::list<PointPtr>::iterator;
  PointPrefetch(Iter from, Iter stop, bool nodes) : far_(from), near_(from), stop_(stop), nodes_(nodes) {
    for (int i = 0; i < kPointsAhead; ++i) StepFar();
    if (nodes_)
      for (int i = 0; i < kNodesAhead; ++i) StepNear();
  }
  // Once per step of the loop.
  void Step() {
    StepFar();
    if (nodes_) StepNear();
  }

 private:
  static constexpr int kPointsAhead = 8;
  static constexpr int kNodesAhead = 4;  // nearer: the node's address is in the point
  void StepFar() {
    if (far_ == stop_) return;
    const char* point = reinterpret_cast<const char*>(far_->get());
    for (size_t line = 0; line < sizeof(Point); line += 64) __builtin_prefetch(point + line);
    ++far_;
  }
  void StepNear() {
    if (near_ == stop_) return;
    (*near_)->GetValueHintFromPoint().prefetch();
    ++near_;
  }
  Iter far_;
  Iter near_;
  Iter stop_;
  bool nodes_;
};

// What one poll cycle works with: its line, the device's flags and read limits copied
// once, and the section buffers kept by the poll loop from cycle to cycle.
struct Cycle {
  Connection* connection = nullptr;
  _MODBUS_LINK_DEV_CONFIG cfg;
  _MODBUS_LINK_CONN_CONFIG connCfg;
  LineRead read;
  int requests = 0;  // requests sent in this cycle
  std::vector<unsigned char> bits;
  std::vector<unsigned short> registers;
};

// One register kind of one cycle: 0, -1 when a read or a decode failed, -2 when the
// line is lost (the section ends at once). Runs with the polling and device mutexes held.
// Once a request of the cycle got no answer at all, the slave is not asked again in this
// cycle: its further batches count as failed reads (zeroed when the device zeroes on
// failed polls), so a slave that is away holds its line for one timeout per cycle.
template <typename Elem>
int PollSection(Device* device, Cycle& cycle, const char* kind, int function, std::vector<Elem>& buffer) {
  std::list<PointPtr>& points = device->GetListFromDev(kind);
  if (points.empty()) return 0;
  const bool bits = function == MODBUS_FC_READ_COILS || function == MODBUS_FC_READ_DISCRETE_INPUTS;
  const _MODBUS_LINK_DEV_CONFIG& cfg = cycle.cfg;
  const uint32_t limit = bits ? cycle.connCfg.maxReadBits : cycle.connCfg.maxReadRegisterCount;

  // Zeroed at the start of each section; a point larger than the read limit is read
  // alone, and the buffer grows (with zeros) before its read.
  buffer.assign(static_cast<size_t>(limit) + 1, Elem{0});

  int result = 0;
  using Iter = std::list<PointPtr>::iterator;
  Iter first = points.end();
  Iter last = points.end();
  uint32_t start = 0;
  uint32_t length = 0;

  // Reads the batch, decodes it and empties it; false when the line is lost.
  auto flush = [&]() -> bool {
    if (buffer.size() < static_cast<size_t>(length) + 1) buffer.resize(static_cast<size_t>(length) + 1, Elem{0});
    int rc = -1;
    if (!cycle.read.timedOut) {
      ++cycle.requests;
      rc = Tavlox_modbus_readOn(cycle.read, function, start, length, buffer.data());
    } else if (cfg.zeroOnFailedPoll) {
      std::fill(buffer.begin(), buffer.begin() + length, Elem{0});
    }
    if (rc == -2) {
      result = -2;
      return false;
    }
    bool decode = true;
    if (rc < 0) {
      result = -1;
      decode = cfg.zeroOnFailedPoll;  // the elements are zeros then
    }
    if (decode && SetValue2PointsProc(points, first, last, start, buffer.data()) < 0) result = -1;
    first = last = points.end();
    start = length = 0;
    return true;
  };

  PointPrefetch ahead(points.begin(), points.end(), false);
  for (Iter it = points.begin(); it != points.end();) {
    ahead.Step();
    const uint32_t offset = (*it)->GetPointCfgFromPoint().offset;
    const uint32_t size = PointSize(it->get());
    if (!cfg.useBatchPolling || (first == points.end() && size > limit)) {
      first = last = it;
      start = offset;
      length = size;
      if (!flush()) return result;
      ++it;
      continue;
    }
    if (first == points.end()) {
      first = it;
      start = offset;
    }
    const uint32_t span = offset + size - start;
    if (span > limit || (cfg.contiguousBatchRequestsOnly && start + length < offset)) {
      if (!flush()) return result;  // the point opens the next batch
      continue;
    }
    last = it;
    length = std::max(length, span);
    if (++it == points.end() && !flush()) return result;
  }
  return result;
}

// One cycle with the polling and device mutexes held: 0 when every section succeeded,
// -1 when one failed (or the cycle read nothing: the slave could not be selected or the
// device no longer polls), -2 for a lost line.
int PollCycle(Device* device, Cycle& cycle) {
  cycle.requests = 0;
  if (device->GetStopFlagFromDevice() || device->GetDevStatusFromDevice() != MODBUS_DEV_POLLING) return -1;
  Connection* connection = cycle.connection;
  cycle.cfg = device->GetDevCfgFromDevice();
  cycle.connCfg = connection->GetConnCfgFromConnection();
  std::string err;
  // Without its own slave id selected a read would ask whatever slave the line last
  // served, and publish that slave's answer as this device's values.
  if (Tavlox_modbus_set_slave_on(connection, cycle.cfg.slaveId, err) < 0) {
    ProcLog(4, err);
    return -1;
  }
  cycle.read = LineRead();
  cycle.read.connection = connection;
  cycle.read.device = device;
  cycle.read.zeroOnFailedPoll = cycle.cfg.zeroOnFailedPoll;

  int result = 0;
  const auto section = [&](int r) {
    if (r == -2 || result == -2) {
      result = -2;
    } else if (r != 0) {
      result = -1;
    }
  };
  section(PollSection(device, cycle, "COIL", MODBUS_FC_READ_COILS, cycle.bits));
  if (result != -2) section(PollSection(device, cycle, "DISCRETE", MODBUS_FC_READ_DISCRETE_INPUTS, cycle.bits));
  if (result != -2) section(PollSection(device, cycle, "HOLDING", MODBUS_FC_READ_HOLDING_REGISTERS, cycle.registers));
  if (result != -2) section(PollSection(device, cycle, "INPUT", MODBUS_FC_READ_INPUT_REGISTERS, cycle.registers));
  return result;
}

void PublishLastSuccessfulPoll(const NodePath& node, zelko::oru_sdk::ValueHint& hint, long long elapsedMs) {
  char text[64] = {0};
  if (GetUtcTimeStr(text, sizeof(text)) != 0) return;
  ProcDebug(3, "modbus_proc", "UTC time : ", text, ", elapseTime : ", elapsedMs);
  zelko::oru_sdk::IResponder* responder = ProcResponder();
  if (!responder) return;
  // Once per cycle of every device: a success queues nothing.
  responder->set_node_value(node, Variant(std::string(text)), hint, zelko::oru_sdk::on_failure([](const std::error_code& ec) {
    if (zelko::oru_sdk::will_log(2)) zelko::oru_sdk::log_message(2, ec, "Failed to set utc time ");
  }));
}

// The shortest wait between two cycles that asked the line nothing (a device without
// points, a slave that cannot be selected): the shortest interval the device action
// offers. A cycle that waits for its answers sets its own pace, also at an interval of
// 0; one that asks nothing would otherwise go round without pause.
constexpr uint32_t kIdleCycleIntervalMs = 30;

// The poll loop of a device that is POLLING, until it is no longer.
void PollLoop(Device* device, Connection* connection, const NodePath& path, uint32_t intervalMs) {
  const NodePath lastPoll = path / kLastSuccessfulPollNodeName;
  zelko::oru_sdk::ValueHint lastPollHint;
  std::string text;
  bool lost = false;
  Cycle cycle;
  cycle.connection = connection;
  modbus_line::LineState& line = connection->GetLineState();
  std::unique_lock<std::mutex> wait(device->m_waitMutex);
  while (true) {
    const Clock::time_point t0 = Clock::now();
    if (device->GetStopFlagFromDevice() || device->GetDevStatusFromDevice() != MODBUS_DEV_POLLING) {
      text = "Info : terminate thread : onTimePolling";
      break;
    }
    int result = 0;
    {
      PollingMutexHold polling(connection);
      DeviceMutexHold hold(device);
      result = PollCycle(device, cycle);
    }
    if (result == -2) {
      lost = true;
      break;
    }
    if (result == 0) {
      line.connectFailures = 0;
      line.uncleanSinceConnect = false;
    }
    const Clock::time_point done = Clock::now();
    const long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(done - t0).count();
    // A cycle that took its whole interval (or an interval of 0) goes on at once: a wait
    // that has already timed out would only cost system calls.
    const uint32_t cycleMs = cycle.requests > 0 ? intervalMs : std::max(intervalMs, kIdleCycleIntervalMs);
    const Clock::time_point next = t0 + std::chrono::milliseconds(cycleMs);
    if (done < next)
      device->m_condVar.wait_until(wait, next, [device] { return device->GetStopFlagFromDevice(); });
    if (result == 0 && !device->GetStopFlagFromDevice()) PublishLastSuccessfulPoll(lastPoll, lastPollHint, elapsed);
    ProcDebug(1, "PERF", "End polling");
  }
  if (!text.empty()) ProcLog(4, text);
  wait.unlock();
  if (!lost) return;
  std::string err;
  const NodePath connectionPath = MakeConnectionPath(path, err);
  ProcLog(4, "need Reconnect");
  RestartLostConnectionProc(connectionPath, line.uncleanSinceConnect.load(), err, connection);
}

// Device thread: selects the slave and makes the device READY; `continuePolling` lets a
// device with the auto-polling flag go on as the poll loop.
void RunDeviceThread(Device* device, std::thread* replaced, bool continuePolling) {
  JoinReplaced(replaced);
  if (device->GetStopFlagFromDevice()) return;
  const NodePath path = *device->GetNodePathFromDevice();
  std::string err;
  auto connection = FindConnectionFromPath(path, err);
  if (!connection) {
    ProcLog(4, err);
    return;
  }
  ProcLog(4, "OnTime4DeviceProc for ", path);
  // On the line just found and locked: a lookup by path again could give another one.
  int selected = -1;
  {
    PollingMutexHold polling(connection);
    selected = Tavlox_modbus_set_slave_on(&*connection, device->GetDevCfgFromDevice().slaveId, err);
  }
  if (selected < 0) {
    ProcLog(4, err);
    return;
  }
  // Under the device mutex, so a stop of the device or its line either comes first and
  // is seen here, or comes after and swaps the new states back.
  bool ready = false;
  bool poll = false;
  {
    DeviceMutexHold hold(device);
    ready = device->GetDevStatusNextFromDevice() != MODBUS_DEV_UNREACHABLE &&
            connection->GetConnStatusFromConnection() == MODBUS_CONN_CONNECTED && !device->GetStopFlagFromDevice();
    poll = ready && continuePolling && device->GetAutoPollingFromDevice();
    if (ready) {
      // The node first: whoever sees the state READY finds the node showing it.
      SetDeviceStatus2Node(path, MODBUS_DEV_READY);
      device->SetDevStatus2Device(MODBUS_DEV_READY);
      device->SetDevStatusNext2Device(MODBUS_DEV_POLLING);
      if (poll) {
        ProcLog(4, "Continuing with polling on ", path);
        MakeToggle2StartStopNode(path, kToggleDevice, kToggleRunning);
        SetDeviceStatus2Node(path, MODBUS_DEV_POLLING);
      }
    }
  }
  if (!ready) {
    ProcLog(4, "Info : terminate thread : onTime4Device");
    return;
  }
  if (poll) OnTime4PollingProc(device, nullptr);
}

}  // namespace

namespace modbus_proc_internal {

void OnTime4DeviceReadyOnlyProc(Device* device, std::thread* replaced) { RunDeviceThread(device, replaced, false); }

}  // namespace modbus_proc_internal

void OnTime4ConnectProc(Connection* connection) {
  const NodePath path = *connection->GetNodePathFromConnection();
  const uint32_t timeoutMs = connection->GetConnCfgFromConnection().timeout;

  // Join and free the thread this one replaced. A start that came before this thread ran
  // may have put this very thread into the slot; its successor reaps it then.
  bool stopped = false;
  {
    ConnectionMutexHold hold(connection);
    std::thread* previous = connection->GetThreadPtr4DeletePreviousThread();
    if (previous != nullptr && previous->get_id() != std::this_thread::get_id()) {
      connection->SetThreadPtr4DeletePreviousThread(nullptr);
      hold.unlock();  // the join waits for a thread that may want this mutex
      JoinReplaced(previous);
      hold.lock();
    }
    stopped = ConnectThreadStopped(connection);
  }
  if (stopped) {
    CloseLine(connection);
    return;
  }

  modbus_line::LineState& line = connection->GetLineState();
  // A line lost before its first clean cycle since the last connect counts as one more
  // failed attempt: the wait comes before the next attempt, and the count goes on.
  const bool lostBeforeClean = line.lostBeforeClean.exchange(false);
  uint8_t failures = lostBeforeClean ? line.connectFailures.load() : 0;
  if (lostBeforeClean) {
    const uint32_t waitMs = (failures / 10 + 1) * timeoutMs;
    ProcLog(4, "OnTime4ConnectProc. Line to ", ConnectTarget(connection), " lost before a clean poll. Waiting for ",
            waitMs, "ms");
    BackOff(connection, waitMs);
    if (failures < 100) ++failures;
  }
  while (true) {
    ProcLog(4, "OnTime4ConnectProc");
    // The state test and its publication under the connection mutex, so a stop's
    // "DISCONNECTED" is never followed by a stale "CONNECTING".
    bool end = false;
    {
      ConnectionMutexHold hold(connection);
      end = ConnectThreadStopped(connection);
      if (!end) SetConnectionStatus2Node(path, connection->GetConnStatusFromConnection());
    }
    if (end) {
      ProcLog(4, "Terminate thread : onTime4Connect");
      return;
    }

    std::string err;
    int rc = -1;
    {
      PollingMutexHold polling(connection);
      if (!ConnectThreadStopped(connection)) {
        Tavlox_modbus_close(connection);  // a line left open by an earlier thread
        // A stop or delete ends an attempt that hangs (a peer that never answers) at once.
        rc = Tavlox_modbus_connect(connection, err, [connection] { return ConnectThreadStopped(connection); });
      }
    }

    if (rc == 0) {
      // A stop or a new start during the attempt wins: the line is closed again.
      // CONNECTED and the start of the devices share one hold of the connection mutex:
      // a device start elsewhere that sees CONNECTED comes after this loop, and one that
      // came before it saw the line down and left its device to this loop.
      bool mine = false;
      std::string startErr;
      {
        ConnectionMutexHold hold(connection);
        mine =
            connection->GetConnStatusFromConnection() == MODBUS_CONN_CONNECTING && IsCurrentConnectThread(connection);
        if (mine) {
          line.connectFailures = failures;
          line.uncleanSinceConnect = true;
          // The node first: whoever sees the state CONNECTED finds the node showing it.
          SetConnectionStatus2Node(path, MODBUS_CONN_CONNECTED);
          connection->SetConnStatus2Connection(MODBUS_CONN_CONNECTED);
          connection->reset_device_status_error();
          StartDevice(path, kPathIsConnection, startErr, kConnectionMutexHeld);
        }
      }
      if (!mine) {
        CloseLine(connection);
        ProcLog(4, "Terminate thread : onTime4Connect");
        return;
      }
      if (!startErr.empty()) ProcLog(4, startErr);
      return;
    }

    const uint32_t waitMs = (failures / 10 + 1) * timeoutMs;
    if (zelko::oru_sdk::will_log(4))
      ProcLog(4, "OnTime4ConnectProc. Can not connect to ", ConnectTarget(connection), ". Waiting for ", waitMs, "ms");
    BackOff(connection, waitMs);
    if (failures < 100) ++failures;
  }
}

void OnTime4DeviceProc(Device* device, std::thread* replaced) { RunDeviceThread(device, replaced, true); }

void OnTime4PollingProc(Device* device, std::thread* replaced) {
  const _MODBUS_LINK_DEV_CONFIG cfg = device->GetDevCfgFromDevice();
  const NodePath path = *device->GetNodePathFromDevice();
  // A poll thread that replaces a polling one waits until that one has seen the end of
  // POLLING after its wait.
  JoinReplaced(replaced);
  if (device->GetStopFlagFromDevice()) return;
  ProcLog(4, "OnTime4PollingProc for ", path);
  std::string err;
  auto connection = FindConnectionFromPath(path, err);
  if (!connection) {
    device->SetDevStatus2Device(MODBUS_DEV_UNREACHABLE);
    device->SetDevStatusNext2Device(MODBUS_DEV_UNREACHABLE);
    return;
  }
  // Only a device still meant to poll on a standing line starts polling: a stop that came
  // since this thread was started has left another next state or the line down.
  bool poll = false;
  {
    DeviceMutexHold hold(device);
    poll = !device->GetStopFlagFromDevice() && device->GetDevStatusNextFromDevice() == MODBUS_DEV_POLLING &&
           connection->GetConnStatusFromConnection() == MODBUS_CONN_CONNECTED;
    if (poll) {
      SetDeviceStatus2Node(path, MODBUS_DEV_POLLING);  // the node first, as for READY
      device->SetDevStatus2Device(MODBUS_DEV_POLLING);
    }
  }
  if (!poll) {
    ProcLog(4, "Info : terminate thread : onTimePolling");
    return;
  }
  PollLoop(device, connection.get(), path, cfg.pollInterval);
}

int SetValue2PointsProc(std::list<PointPtr>& points, std::list<PointPtr>::iterator& first,
                        std::list<PointPtr>::iterator& last, unsigned startAddress, const void* block) {
  if (first == points.end()) return 0;
  int result = 0;
  PointPrefetch ahead(first, last == points.end() ? last : std::next(last), true);
  for (auto it = first; it != points.end(); ++it) {
    ahead.Step();
    Point* point = it->get();
    const NodePath& pointPath = *point->GetNodePathFromPoint();
    ProcDebug(3, "SetValue2PointProc", pointPath.to_string());
    const ConverterFunc convert = point->GetConverterFromPoint();
    Variant value = convert ? convert(point, block, startAddress) : Variant();
    if (value.is_null()) {
      value = Variant("0");
      result = -1;
    }
    // The point's hint finds its node without a lookup of the path; the caller holds
    // the device mutex, under which the hint is used.
    SetValue2PointNode(pointPath, std::move(value), point->GetValueHintFromPoint());
    if (it == last) break;
  }
  return result;
}
