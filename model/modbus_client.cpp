#include "model/modbus_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include <oru_sdk/logger.h>

#include "model/modbus_connection.h"
#include "model/modbus_const.h"
#include "model/modbus_device.h"
#include "model/modbus_error_code.h"
#include "model/modbus_mgr.h"
#include "model/modbus_util.h"

namespace {

std::error_code Component(int component) {
  // The component number becomes the code's value, so an entry tells which layer failed; the errno
  // shows up only in the text.
  return std::error_code(component, modbus::modbus_error_category());
}

void Log(int level, int component, const std::string& text) {
  if (zelko::oru_sdk::will_log(level)) zelko::oru_sdk::log_message(level, Component(component), text);
}

// errno values after which the line is gone and the connection must be restarted.
// Everything else (a timeout, a Modbus exception, a bad CRC or a malformed answer)
// leaves a line that still stands.
bool IsLineLost(int e) {
  // ECONNRESET gives true, so Transfer returns -2; ETIMEDOUT is not listed, so a slow device gives
  // -1 and the line is kept.
  switch (e) {
    case EIO:
    case EPIPE:
    case ECOMM:
    case EREMCHG:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EREMOTEIO:
      return true;
    default:
      return false;
  }
}

char ParityLetter(_MODBUS_SERIAL_PARITY parity) {
  switch (parity) {
    case MODBUS_SERIAL_PARITY_ODD:
      return 'O';
    case MODBUS_SERIAL_PARITY_EVEN:
      return 'E';
    default:  // NONE, MARK, SPACE and anything else
      return 'N';
  }
}

const char* const kNewCtx = "Create a new modbus context";

// A host text that is not a dotted IPv4 address.
bool IsHostName(const std::string& host) {
  in_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) != 1;
}

// Reports a failed context creation with the libmodbus text of `e`.
modbus_t* NewCtxFailed(Connection* connection, int e, const char* what, std::string& err) {
  // `e` is passed in because cleanup before this call may have changed errno. `err` gets the
  // table's prefix, while the status and the log get `what`.
  const std::string detail = modbus_strerror(e);
  err = MODBUS_ERRMSG_CLIENT_FAILED_TO_CREATE_MODBUS_CTX + detail;
  const std::string text = what + detail;
  connection->set_device_status_error(Component(modbus::MODBUS_COMPONENT_CONNECTION), text);
  Log(2, modbus::MODBUS_COMPONENT_CONNECTION, text);
  return nullptr;
}

// True for the errno of a Modbus exception answer: the slave answered, the line is in step.
bool IsExceptionAnswer(int e) { return e >= EMBXILFUN && e < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX; }

// Whether the kernel has ended the TCP flow of `ctx`: its user timeout or keep-alive gave
// up on a peer that acknowledged nothing, or the peer closed or reset it. libmodbus
// reports ETIMEDOUT both for a response that did not come in time (the flow stands) and
// for a flow the kernel ended for want of acknowledgements; only the socket tells them
// apart.
bool TcpFlowEnded(modbus_t* ctx) {
  const int fd = modbus_get_socket(ctx);
  if (fd < 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state != TCP_ESTABLISHED;
}

// Whether a failed transfer with errno `e` leaves the line lost (the connection must be
// restarted): by the errno, or, on a TCP line, by the kernel's view of the flow.
bool LineLostAfter(modbus_t* ctx, bool serial, int e) {
  if (IsLineLost(e)) return true;
  return !serial && !IsExceptionAnswer(e) && TcpFlowEnded(ctx);
}

std::mutex g_deadFlowMutex;
modbus_line::DeadFlowTimeouts g_deadFlowTimeouts = modbus_line::kDeadFlowTimeouts;

// Gives a connected TCP socket the settings with which the kernel ends a dead flow
// (model/modbus_line.h). An option the kernel refuses leaves that way of ending it out.
void GiveUpDeadFlows(int fd) {
  if (fd < 0) return;
  const modbus_line::DeadFlowTimeouts t = Tavlox_modbus_dead_flow_timeouts();
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &t.userTimeoutMs, sizeof t.userTimeoutMs);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &t.keepIdleS, sizeof t.keepIdleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &t.keepIntervalS, sizeof t.keepIntervalS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &t.keepCount, sizeof t.keepCount);
}

// ---- Draining the line ----

enum class Drain { Silent, Flooded, Cancelled };

// Bytes a drain reads at most: far more than the answers that failed requests leave
// behind, far less than a peer that sends without end delivers in a moment.
constexpr size_t kDrainBytes = 64 * 1024;
// Longest wait for a byte between two looks at a stop.
constexpr int kDrainSliceMs = 20;

// Reads and drops what the line brings until it falls silent: with `quietMs` (a serial
// line) once no byte came for that long, without (TCP) once nothing is left to read. A
// line still not silent after `boundMs` or kDrainBytes floods; a stop or delete of the
// line (`cancelled`) ends the drain at once. A failing read ends it as well: the next
// request finds the fault.
template <typename Cancelled>
Drain DrainLine(int fd, uint32_t quietMs, uint32_t boundMs, const Cancelled& cancelled) {
  using Clock = std::chrono::steady_clock;
  if (fd < 0) return Drain::Silent;
  const auto quiet = std::chrono::milliseconds(quietMs);
  Clock::time_point lastByte = Clock::now();
  const Clock::time_point giveUp = lastByte + std::chrono::milliseconds(boundMs);
  size_t drained = 0;
  while (true) {
    if (cancelled()) return Drain::Cancelled;
    const Clock::time_point now = Clock::now();
    if (now >= giveUp) return Drain::Flooded;
    int waitMs = 0;
    if (quietMs > 0) {
      if (now - lastByte >= quiet) return Drain::Silent;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(lastByte + quiet, giveUp) - now);
      waitMs = static_cast<int>(std::min<int64_t>(kDrainSliceMs, left.count() + 1));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, waitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && quietMs > 0) continue;
    if (n <= 0 || (p.revents & POLLIN) == 0) return Drain::Silent;
    char discard[4096];
    const ssize_t r = ::read(fd, discard, sizeof discard);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return Drain::Silent;
    drained += static_cast<size_t>(r);
    if (drained > kDrainBytes) return Drain::Flooded;
    lastByte = Clock::now();
  }
}

// ---- One request and its answer ----

// Bytes before the PDU: the MBAP header of TCP, the slave address of RTU; and the CRC
// after an RTU frame.
constexpr int kTcpHeader = 7;
constexpr int kRtuHeader = 1;
constexpr int kRtuChecksum = 2;

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutWord(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

int Failed(int e) {
  errno = e;
  return -1;
}

bool ReadsBits(int function) {
  return function == MODBUS_FC_READ_COILS || function == MODBUS_FC_READ_DISCRETE_INPUTS;
}
bool ReadsRegisters(int function) {
  return function == MODBUS_FC_READ_HOLDING_REGISTERS || function == MODBUS_FC_READ_INPUT_REGISTERS;
}

// Writes the PDU of a request at `pdu` (function code, address, quantity or value, the
// data of a write): its length, or -1 with EMBMDATA for more values than one request
// carries, as libmodbus refuses them. Addresses keep their low 16 bits.
int BuildPdu(uint8_t* pdu, int function, unsigned start, unsigned count, const void* data) {
  pdu[0] = static_cast<uint8_t>(function);
  PutWord(pdu + 1, start);
  PutWord(pdu + 3, count);
  switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
      return count > MODBUS_MAX_READ_BITS ? Failed(EMBMDATA) : 5;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
      return count > MODBUS_MAX_READ_REGISTERS ? Failed(EMBMDATA) : 5;
    case MODBUS_FC_WRITE_SINGLE_COIL:
      PutWord(pdu + 3, static_cast<const uint8_t*>(data)[0] != 0 ? 0xFF00 : 0);
      return 5;
    case MODBUS_FC_WRITE_MULTIPLE_COILS: {
      if (count > MODBUS_MAX_WRITE_BITS) return Failed(EMBMDATA);
      const auto* bits = static_cast<const uint8_t*>(data);
      const unsigned bytes = (count + 7) / 8;
      pdu[5] = static_cast<uint8_t>(bytes);
      std::fill(pdu + 6, pdu + 6 + bytes, uint8_t{0});
      for (unsigned i = 0; i < count; ++i)
        if (bits[i]) pdu[6 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      return static_cast<int>(6 + bytes);
    }
    default: {  // MODBUS_FC_WRITE_MULTIPLE_REGISTERS
      if (count > MODBUS_MAX_WRITE_REGISTERS) return Failed(EMBMDATA);
      const auto* registers = static_cast<const uint16_t*>(data);
      pdu[5] = static_cast<uint8_t>(2 * count);
      for (unsigned i = 0; i < count; ++i) PutWord(pdu + 6 + 2 * i, registers[i]);
      return static_cast<int>(6 + 2 * count);
    }
  }
}

// Checks an answer against its request: what libmodbus checks (an exception answer, the
// function code, the length, the byte count or the echoed quantity) and what it leaves
// out: the unit id (TCP; for RTU libmodbus drops an answer from another slave and leaves
// a length of 0), and the address and the value that a write's echo repeats. The TCP
// transaction and protocol id are compared too. The number of values, or -1 with errno set.
int CheckAnswer(const uint8_t* req, const uint8_t* rsp, int length, int header, int checksum) {
  if (length == 0 || rsp[header - 1] != req[header - 1]) return Failed(EMBBADSLAVE);
  if (header == kTcpHeader && (Word(rsp) != Word(req) || Word(rsp + 2) != 0)) return Failed(EMBBADDATA);
  if (length < header + 2 + checksum) return Failed(EMBBADDATA);
  const int function = req[header];
  const unsigned quantity = Word(req + header + 3);  // the value of a single coil
  if (rsp[header] >= 0x80) {
    const int code = rsp[header + 1];
    const bool valid = length == header + 2 + checksum && rsp[header] - 0x80 == function;
    return Failed(valid && code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC);
  }
  const bool reads = ReadsBits(function) || ReadsRegisters(function);
  const unsigned bytes = ReadsBits(function) ? (quantity + 7) / 8 : 2 * quantity;
  // A read answers with its byte count and the values, a write with a 4-byte echo.
  const int expected = header + checksum + (reads ? 2 + static_cast<int>(bytes) : 5);
  if (rsp[header] != function || length != expected) return Failed(EMBBADDATA);
  if (reads) return rsp[header + 1] == bytes ? static_cast<int>(quantity) : Failed(EMBBADDATA);
  // A write's echo: its address, and its quantity (15, 16) or value (05).
  if (Word(rsp + header + 1) != Word(req + header + 1) || Word(rsp + header + 3) != quantity) return Failed(EMBBADDATA);
  return function == MODBUS_FC_WRITE_SINGLE_COIL ? 1 : static_cast<int>(quantity);
}

// Sends one request on the line and takes its answer: the number of values read or
// written, the values of a read in `data`; or -1 with errno set. TCP requests carry
// `transactionId`, which the answer must repeat.
int Exchange(modbus_t* ctx, bool tcp, uint8_t unitId, uint16_t transactionId, int function, unsigned start,
             unsigned count, void* data) {
  const int header = tcp ? kTcpHeader : kRtuHeader;
  uint8_t req[MODBUS_MAX_ADU_LENGTH];
  const int pduLength = BuildPdu(req + header, function, start, count, data);
  if (pduLength < 0) return -1;
  req[header - 1] = unitId;
  if (tcp) {
    // Written here rather than by libmodbus, whose raw requests all carry transaction id 0.
    PutWord(req, transactionId);
    PutWord(req + 2, 0);
    PutWord(req + 4, static_cast<unsigned>(pduLength + 1));
    const int length = header + pduLength;
    const ssize_t sent = ::send(modbus_get_socket(ctx), req, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent < 0) return -1;
    if (sent != length) return Failed(EMBBADDATA);
  } else if (modbus_send_raw_request(ctx, req, 1 + pduLength) < 0) {
    return -1;
  }
  uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  const int length = modbus_receive_confirmation(ctx, rsp);
  if (length < 0) return -1;
  const int values = CheckAnswer(req, rsp, length, header, tcp ? 0 : kRtuChecksum);
  if (values < 0) return -1;
  const uint8_t* p = rsp + header + 2;
  if (ReadsBits(function)) {
    auto* bits = static_cast<uint8_t*>(data);
    for (unsigned i = 0; i < count; ++i) bits[i] = (p[i / 8] >> (i % 8)) & 1;
  } else if (ReadsRegisters(function)) {
    auto* registers = static_cast<uint16_t*>(data);
    for (unsigned i = 0; i < count; ++i) registers[i] = Word(p + 2 * i);
  }
  return values;
}

const std::string& FailText(int function) {
  switch (function) {
    case MODBUS_FC_READ_COILS:
      return MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_COIL;
    case MODBUS_FC_READ_DISCRETE_INPUTS:
      return MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_DISCRETE;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
      return MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_HOLDING;
    case MODBUS_FC_READ_INPUT_REGISTERS:
      return MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_INPUT;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
      return MODBUS_ERRMSG_CLIENT_FAILED_TO_WRITE_REG;
    default:  // 05 and 15
      return MODBUS_ERRMSG_CLIENT_FAILED_TO_WRITE_BIT;
  }
}

// One read or write on a line whose polling mutex the caller holds: `function` from
// `start` for `count` values; `data` is the destination of a read or the source of a
// write. `read` (reads only) tells whether to zero the destination when the read fails
// and learns whether the request got an answer.
int TransferOn(Connection* connection, Device* device, LineRead* read, std::string* err, int function,
               unsigned start, unsigned count, void* data) {
  modbus_t* ctx = connection->GetModbusCtxFromConnection();
  if (!ctx) {  // a connection being torn down: nothing to talk to, nothing to report
    if (err) *err = MODBUS_ERRMSG_UNEXPECTED;
    return -1;
  }
  modbus_line::LineState& line = connection->GetLineState();
  const bool serial = connection->GetConnectTypeFromConnection() == MODBUS_CONNECT_TYPE_SERIAL;
  // A stop or delete of the line ends a drain at once.
  const auto stopped = [connection] { return connection->GetConnStatusFromConnection() != MODBUS_CONN_CONNECTED; };
  // A drain (serial: until the line has been quiet for a response timeout) gives up
  // after ten response timeouts, as a serial line that never falls silent always has.
  const auto drain = [&](bool quietForTimeout) {
    const uint32_t timeoutMs = std::max<uint32_t>(connection->GetConnCfgFromConnection().timeout, 1);
    return DrainLine(modbus_get_socket(ctx), quietForTimeout ? timeoutMs : 0, 10 * timeoutMs, stopped);
  };
  const auto zeroFill = [&] {
    if (read && read->zeroOnFailedPoll)
      std::memset(data, 0, static_cast<size_t>(count) * (ReadsBits(function) ? 1 : sizeof(uint16_t)));
  };
  const auto failed = [&](int e, bool lost) {
    const std::string text = FailText(function) + modbus_strerror(e);
    device->set_device_status_error(Component(modbus::MODBUS_COMPONENT_CLIENT), text);
    Log(2, modbus::MODBUS_COMPONENT_CLIENT, text);
    zeroFill();
    return lost ? -2 : -1;
  };
  if (serial) {
    // Flushed before every request: noise between requests would otherwise open the next answer.
    modbus_flush(ctx);
  } else if (line.flushBeforeNext) {
    // A TCP answer carries the request's transaction id, so a healthy line needs no
    // drain; after a failure what is left on the line is stale. A line that does not
    // fall silent (a peer that sends without end) counts as lost.
    const Drain d = drain(false);
    if (d == Drain::Cancelled) {  // the line is being stopped: nothing sent, nothing to report
      zeroFill();
      return -2;
    }
    if (d == Drain::Flooded) return failed(EREMOTEIO, true);
  }
  line.flushBeforeNext = false;
  errno = 0;
  const int rc = Exchange(ctx, !serial, line.unitId, ++line.transactionId, function, start, count, data);
  int e = errno;
  if (rc >= 0) {
    device->reset_device_status_error();
    return rc;
  }
  if (read && e == ETIMEDOUT) read->timedOut = true;
  bool lost = LineLostAfter(ctx, serial, e);
  if (!IsExceptionAnswer(e)) {
    if (serial && !lost) {
      // An answer that comes after the response timeout is dropped instead of being taken
      // as the answer to the next request (RTU answers carry no transaction id).
      const Drain d = drain(true);
      if (d == Drain::Silent) modbus_flush(ctx);
      if (d == Drain::Flooded) e = EREMOTEIO;
      lost = d != Drain::Silent;
    } else {
      line.flushBeforeNext = true;
    }
  }
  return failed(e, lost);
}

// The same for a device whose connection is looked up first. `lookupErr` receives the
// lookup's text (writes); reads pass null.
int Transfer(Device* device, std::string* lookupErr, bool isRead, int function, unsigned start, unsigned count,
             void* data) {
  if (!device) return -1;
  std::string scratch;
  auto connection = FindConnectionFromPath(*device->GetNodePathFromDevice(), lookupErr ? *lookupErr : scratch);
  if (!connection) return -1;
  LineRead read;
  if (isRead) read.zeroOnFailedPoll = device->GetDevCfgFromDevice().zeroOnFailedPoll;
  return TransferOn(&*connection, device, isRead ? &read : nullptr, lookupErr, function, start, count, data);
}

// Opens a TCP line to a numeric IPv4 address as libmodbus does (non-blocking socket,
// no Nagle delay, low-delay type of service), but waits for the connect in short slices
// so that a stop ends an attempt to a peer that never answers at once. -1 with errno set;
// ECANCELED when `cancelled` said so.
int ConnectTcp(modbus_t* ctx, const in_addr& address, uint16_t port, uint32_t timeoutMs,
               const std::function<bool()>& cancelled) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int tos = IPTOS_LOWDELAY;
  ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr = address;
  int e = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    e = errno;
    if (e == EINPROGRESS) {
      e = ETIMEDOUT;
      constexpr uint32_t kSliceMs = 20;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<uint32_t>(timeoutMs, 1));
      while (true) {
        if (cancelled && cancelled()) {
          e = ECANCELED;
          break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kSliceMs)));
        if (n < 0 && errno != EINTR) {
          e = errno;
          break;
        }
        if (n <= 0) continue;
        int soError = 0;
        socklen_t len = sizeof soError;
        e = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 ? errno : soError;
        break;
      }
    }
  }
  if (e != 0) {
    ::close(fd);
    errno = e;
    return -1;
  }
  modbus_set_socket(ctx, fd);
  return 0;
}

}  // namespace

modbus_line::DeadFlowTimeouts Tavlox_modbus_dead_flow_timeouts() {
  std::lock_guard<std::mutex> lock(g_deadFlowMutex);
  return g_deadFlowTimeouts;
}

void Tavlox_modbus_set_dead_flow_timeouts(const modbus_line::DeadFlowTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_deadFlowMutex);
  g_deadFlowTimeouts = timeouts;
}

modbus_t* Tavlox_modbus_new_ctx(Connection* connection, std::string& err) {
  if (!connection) {
    err = MODBUS_ERRMSG_PARAMETER_INVALID;
    return nullptr;
  }
  modbus_t* ctx = nullptr;
  errno = EINVAL;  // what an unknown connect type reports
  const int type = connection->GetConnectTypeFromConnection();
  if (type == MODBUS_CONNECT_TYPE_IP) {
    const _MODBUS_LINK_IP ip = *connection->GetIpConnInfoFromConnection();
    if (zelko::oru_sdk::will_log(4))
      Log(4, modbus::MODBUS_COMPONENT_CLIENT,
          std::string(kNewCtx) + " ip : " + ip.host + " port : " + std::to_string(ip.port));
    // The transport field (TCP or UDP) is not consulted: always Modbus TCP. libmodbus
    // takes a dotted IPv4 address only; a host name is looked up whenever a context is
    // made for it (at the add, and again at every connect).
    std::string address = ip.host;
    if (IsHostName(address)) {
      try {
        address = get_ipv4_by_name(ip.host);
      } catch (const std::exception& e) {
        err = MODBUS_ERRMSG_CLIENT_FAILED_TO_CREATE_MODBUS_CTX + e.what();
        connection->set_device_status_error(Component(modbus::MODBUS_COMPONENT_CONNECTION), err);
        Log(2, modbus::MODBUS_COMPONENT_CONNECTION, err);
        return nullptr;
      }
    }
    ctx = modbus_new_tcp(address.c_str(), ip.port);
  } else if (type == MODBUS_CONNECT_TYPE_SERIAL) {
    const _MODBUS_LINK_SERIAL serial = *connection->GetSerialConnInfoFromConnection();
    const char parity = ParityLetter(serial.parity);
    if (zelko::oru_sdk::will_log(4))
      Log(4, modbus::MODBUS_COMPONENT_CLIENT,
          std::string(kNewCtx) + " device : " + serial.commPortId + ", parity : " + parity +
              ", baudRate : " + std::to_string(serial.baudRate) + ", dataBits : " +
              std::to_string(serial.dataBits) + " stopBits : " + std::to_string(serial.stopBits));
    // The transport field (RTU or ASCII) is not consulted: always Modbus RTU. libmodbus
    // takes the baud rate as an int; every rate a serial line offers fits.
    ctx = modbus_new_rtu(serial.commPortId.c_str(), static_cast<int>(serial.baudRate), parity,
                         serial.dataBits, serial.stopBits);
  }
  if (!ctx) return NewCtxFailed(connection, errno, "Unable to allocate libmodbus context: ", err);

  const unsigned timeout = connection->GetConnCfgFromConnection().timeout;
  const uint32_t sec = timeout / 1000;
  const uint32_t usec = (timeout * 1000) % 1000000;
  if (zelko::oru_sdk::will_log(4))
    Log(4, modbus::MODBUS_COMPONENT_CLIENT,
        std::string(kNewCtx) + " sec : " + std::to_string(sec) + " usec : " + std::to_string(usec));
  errno = 0;
  if (modbus_set_response_timeout(ctx, sec, usec) == -1) {
    const int e = errno;
    modbus_free(ctx);
    return NewCtxFailed(connection, e, "Can not set modbus response timeout: ", err);
  }
  return ctx;
}

int Tavlox_modbus_connect(Connection* connection, std::string& err) {
  return Tavlox_modbus_connect(connection, err, std::function<bool()>());
}

int Tavlox_modbus_connect(Connection* connection, std::string& err, const std::function<bool()>& cancelled) {
  if (connection && connection->GetConnectTypeFromConnection() == MODBUS_CONNECT_TYPE_IP &&
      IsHostName(connection->GetIpConnInfoFromConnection()->host)) {
    // A fresh context from the name's current address; the caller holds the polling
    // mutex, under which every other user of the context works.
    modbus_t* fresh = Tavlox_modbus_new_ctx(connection, err);
    if (!fresh) return -1;
    modbus_t* old = connection->GetModbusCtxFromConnection();
    connection->SetModbusCtx2Connection(fresh);
    if (old) {
      modbus_close(old);
      modbus_free(old);
    }
  }
  modbus_t* ctx = connection ? connection->GetModbusCtxFromConnection() : nullptr;
  if (!ctx) {
    err = MODBUS_ERRMSG_UNEXPECTED;
    return -1;
  }
  errno = 0;
  int rc;
  in_addr address{};
  if (connection->GetConnectTypeFromConnection() == MODBUS_CONNECT_TYPE_IP &&
      ::inet_pton(AF_INET, connection->GetIpConnInfoFromConnection()->host.c_str(), &address) == 1) {
    rc = ConnectTcp(ctx, address, connection->GetIpConnInfoFromConnection()->port,
                    connection->GetConnCfgFromConnection().timeout, cancelled);
  } else {
    rc = modbus_connect(ctx);
  }
  if (rc == -1) {
    if (errno == ECANCELED) {  // a stop ended the attempt: nothing to report
      err = MODBUS_ERRMSG_CLIENT_FAILED_TO_CONNECT_CTX + ": " + modbus_strerror(errno);
      return -1;
    }
    err = MODBUS_ERRMSG_CLIENT_FAILED_TO_CONNECT_CTX + ": " + modbus_strerror(errno);
    connection->set_device_status_error(Component(modbus::MODBUS_COMPONENT_CONNECTION), err);
    Log(2, modbus::MODBUS_COMPONENT_CONNECTION, err);
    return -1;
  }
  if (connection->GetConnectTypeFromConnection() == MODBUS_CONNECT_TYPE_IP) GiveUpDeadFlows(modbus_get_socket(ctx));
  connection->GetLineState().flushBeforeNext = false;
  return 0;
}

void Tavlox_modbus_close(Connection* connection) {
  modbus_t* ctx = connection ? connection->GetModbusCtxFromConnection() : nullptr;
  if (ctx) modbus_close(ctx);
}

int Tavlox_modbus_set_slave(Device* device, std::string& err) {
  if (!device) {
    err = MODBUS_ERRMSG_UNEXPECTED;
    return -1;
  }
  std::string scratch;
  auto connection = FindConnectionFromPath(*device->GetNodePathFromDevice(), scratch);
  if (!connection) {
    err = MODBUS_ERRMSG_UNEXPECTED;
    return -1;
  }
  return Tavlox_modbus_set_slave_on(&*connection, device->GetDevCfgFromDevice().slaveId, err);
}

int Tavlox_modbus_set_slave_on(Connection* connection, int slaveId, std::string& err) {
  modbus_t* ctx = connection->GetModbusCtxFromConnection();
  if (!ctx) {
    err = MODBUS_ERRMSG_UNEXPECTED;
    return -1;
  }
  if (connection->GetConnStatusFromConnection() != MODBUS_CONN_CONNECTED) {
    err = MODBUS_ERRMSG_CLIENT_IS_NOT_CONNECTED;
    return -1;
  }
  // Only the id is set here; what a request finds on the line is the request's business.
  // The client writes the id into each request itself, so a TCP line carries any one-byte
  // unit id (255 addresses a TCP device itself, 248 to 254 devices behind gateways); a
  // serial line's context is told the slave address as well, since libmodbus drops an
  // answer from any other (and takes 0 to 247 only, as Modbus RTU addresses go).
  errno = EINVAL;
  const bool tcp = connection->GetConnectTypeFromConnection() == MODBUS_CONNECT_TYPE_IP;
  if (slaveId < 0 || slaveId > 255 || (!tcp && modbus_set_slave(ctx, slaveId) < 0)) {
    err = MODBUS_ERRMSG_CLIENT_FAILED_TO_SET_SLAVE + modbus_strerror(errno);
    return -1;
  }
  connection->GetLineState().unitId = static_cast<uint8_t>(slaveId);
  return 0;
}

int Tavlox_modbus_readCoil(Device* device, unsigned int start, unsigned int count, unsigned char* dest) {
  return Transfer(device, nullptr, true, MODBUS_FC_READ_COILS, start, count, dest);
}

int Tavlox_modbus_readDiscrete(Device* device, unsigned int start, unsigned int count, unsigned char* dest) {
  return Transfer(device, nullptr, true, MODBUS_FC_READ_DISCRETE_INPUTS, start, count, dest);
}

int Tavlox_modbus_readHolding(Device* device, unsigned int start, unsigned int count, unsigned short* dest) {
  return Transfer(device, nullptr, true, MODBUS_FC_READ_HOLDING_REGISTERS, start, count, dest);
}

int Tavlox_modbus_readInput(Device* device, unsigned int start, unsigned int count, unsigned short* dest) {
  return Transfer(device, nullptr, true, MODBUS_FC_READ_INPUT_REGISTERS, start, count, dest);
}

int Tavlox_modbus_readOn(LineRead& read, int function, unsigned int start, unsigned int count, void* dest) {
  if (!ReadsBits(function) && !ReadsRegisters(function)) function = MODBUS_FC_READ_INPUT_REGISTERS;
  return TransferOn(read.connection, read.device, &read, nullptr, function, start, count, dest);
}

int Tavlox_modbus_writeCoil(Device* device, unsigned int start, unsigned int count, unsigned char* src,
                            std::string& err) {
  const int function = count == 1 ? MODBUS_FC_WRITE_SINGLE_COIL : MODBUS_FC_WRITE_MULTIPLE_COILS;
  return Transfer(device, &err, false, function, start, count, src);
}

int Tavlox_modbus_writeHolding(Device* device, unsigned int start, unsigned int count, unsigned short* src,
                               std::string& err) {
  // Function code 16 even for one register; the link never sends function code 06.
  return Transfer(device, &err, false, MODBUS_FC_WRITE_MULTIPLE_REGISTERS, start, count, src);
}

int Tavlox_modbus_writeCoilOn(Connection* connection, Device* device, unsigned int start, unsigned int count,
                              unsigned char* src, std::string& err) {
  const int function = count == 1 ? MODBUS_FC_WRITE_SINGLE_COIL : MODBUS_FC_WRITE_MULTIPLE_COILS;
  return TransferOn(connection, device, nullptr, &err, function, start, count, src);
}

int Tavlox_modbus_writeHoldingOn(Connection* connection, Device* device, unsigned int start, unsigned int count,
                                 unsigned short* src, std::string& err) {
  // Function code 16 even for one register; the link never sends function code 06.
  return TransferOn(connection, device, nullptr, &err, MODBUS_FC_WRITE_MULTIPLE_REGISTERS, start, count, src);
}
