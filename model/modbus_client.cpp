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
  return std::error_code(component, modbus::modbus_error_category());
}

void Log(int level, int component, const std::string& text) {
  if (zelko::oru_sdk::will_log(level)) zelko::oru_sdk::log_message(level, Component(component), text);
}

// errno values after which the line is gone and the connection must be restarted.
// Everything else (a timeout, a Modbus exception, a bad CRC or a malformed answer)
// leaves a line that still stands.
bool IsLineLost(int e) {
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
  const std::string detail = modbus_strerror(e);
  err = MODBUS_ERRMSG_CLIENT_FAILED_TO_CREATE_MODBUS_CTX + detail;
  const std::string text = what + detail;
  connection->set_device_status_error(Component(modbus::MODBUS_COMPONENT_CONNECTION), text);
  Log(2, modbus::MODBUS_COMPONENT_CONNECTION, text);
  return nullptr;
}

// True for the errno of a Modbus exception answer: the slave answered, the line is in step.
bool IsExceptionAnswer(int e) { return e >= EMBXILFUN && e < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX; }

// After a failure that may leave bytes in flight (a timeout, a garbled or foreign answer),
// an RTU line is given time to fall silent and then flushed: an answer that comes after
// the response timeout is dropped instead of being taken as the answer to the next
// request (RTU answers carry no transaction id).
void LetSerialLineFallSilent(modbus_t* ctx, uint32_t quietMs) {
  const int fd = modbus_get_socket(ctx);
  if (fd >= 0) {
    quietMs = std::max<uint32_t>(quietMs, 1);
    // A line that never falls silent (another master, noise) is given up after a while.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 * quietMs);
    while (std::chrono::steady_clock::now() < giveUp) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(quietMs));
      if (n <= 0 || (p.revents & POLLIN) == 0) break;
      char discard[256];
      if (::read(fd, discard, sizeof discard) <= 0) break;
    }
  }
  modbus_flush(ctx);
}

// One read or write on a line whose polling mutex the caller holds. `call` runs the
// libmodbus function on the context. `read` (reads only) tells whether to clear
// `zeroFill` when the read fails and learns whether the request got no answer at all.
template <typename Elem, typename Call>
int TransferOn(Connection* connection, Device* device, const std::string& failText, LineRead* read,
               Elem* zeroFill, unsigned int count, std::string* err, Call call) {
  modbus_t* ctx = connection->GetModbusCtxFromConnection();
  if (!ctx) {  // a connection being torn down: nothing to talk to, nothing to report
    if (err) *err = MODBUS_ERRMSG_UNEXPECTED;
    return -1;
  }
  modbus_line::LineState& line = connection->GetLineState();
  const bool serial = connection->GetConnectTypeFromConnection() == MODBUS_CONNECT_TYPE_SERIAL;
  // A TCP answer carries the request's transaction id, so a healthy line needs no flush;
  // after a failure what is left in the buffer is stale. A serial line is flushed before
  // every request (noise between requests would otherwise open the next answer).
  if (serial || line.flushBeforeNext) modbus_flush(ctx);
  line.flushBeforeNext = false;
  errno = 0;
  const int rc = call(ctx);
  const int e = errno;
  if (read && (rc >= 0 || IsExceptionAnswer(e))) read->answered = true;
  if (rc >= 0) {
    device->reset_device_status_error();
    return rc;
  }
  if (read && e == ETIMEDOUT) read->timedOut = true;
  if (!IsExceptionAnswer(e)) {
    if (serial && !IsLineLost(e)) {
      LetSerialLineFallSilent(ctx, connection->GetConnCfgFromConnection().timeout);
    } else {
      line.flushBeforeNext = true;
    }
  }
  const std::string text = failText + modbus_strerror(e);
  device->set_device_status_error(Component(modbus::MODBUS_COMPONENT_CLIENT), text);
  Log(2, modbus::MODBUS_COMPONENT_CLIENT, text);
  if (zeroFill && read && read->zeroOnFailedPoll) std::fill(zeroFill, zeroFill + count, Elem{0});
  return IsLineLost(e) ? -2 : rc;
}

// The same for a device whose connection is looked up first. `lookupErr` receives the
// lookup's text (writes); reads pass null.
template <typename Elem, typename Call>
int Transfer(Device* device, const std::string& failText, std::string* lookupErr, Elem* zeroFill,
             unsigned int count, Call call) {
  if (!device) return -1;
  std::string scratch;
  auto connection = FindConnectionFromPath(*device->GetNodePathFromDevice(), lookupErr ? *lookupErr : scratch);
  if (!connection) return -1;
  LineRead read;
  read.zeroOnFailedPoll = device->GetDevCfgFromDevice().zeroOnFailedPoll;
  return TransferOn(&*connection, device, failText, zeroFill ? &read : nullptr, zeroFill, count, lookupErr, call);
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
  modbus_line::LineState& line = connection->GetLineState();
  line.flushBeforeNext = false;
  line.silentCycles = 0;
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
  errno = 0;
  if (modbus_set_slave(ctx, slaveId) < 0) {
    err = MODBUS_ERRMSG_CLIENT_FAILED_TO_SET_SLAVE + modbus_strerror(errno);
    return -1;
  }
  return 0;
}

int Tavlox_modbus_readCoil(Device* device, unsigned int start, unsigned int count, unsigned char* dest) {
  return Transfer(device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_COIL, nullptr, dest, count,
                  [&](modbus_t* ctx) { return modbus_read_bits(ctx, start, count, dest); });
}

int Tavlox_modbus_readDiscrete(Device* device, unsigned int start, unsigned int count, unsigned char* dest) {
  return Transfer(device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_DISCRETE, nullptr, dest, count,
                  [&](modbus_t* ctx) { return modbus_read_input_bits(ctx, start, count, dest); });
}

int Tavlox_modbus_readHolding(Device* device, unsigned int start, unsigned int count, unsigned short* dest) {
  return Transfer(device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_HOLDING, nullptr, dest, count,
                  [&](modbus_t* ctx) { return modbus_read_registers(ctx, start, count, dest); });
}

int Tavlox_modbus_readInput(Device* device, unsigned int start, unsigned int count, unsigned short* dest) {
  return Transfer(device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_INPUT, nullptr, dest, count,
                  [&](modbus_t* ctx) { return modbus_read_input_registers(ctx, start, count, dest); });
}

int Tavlox_modbus_readOn(LineRead& read, int function, unsigned int start, unsigned int count, void* dest) {
  auto bits = static_cast<unsigned char*>(dest);
  auto registers = static_cast<unsigned short*>(dest);
  switch (function) {
    case MODBUS_FC_READ_COILS:
      return TransferOn(read.connection, read.device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_COIL, &read, bits, count, nullptr,
                        [&](modbus_t* ctx) { return modbus_read_bits(ctx, start, count, bits); });
    case MODBUS_FC_READ_DISCRETE_INPUTS:
      return TransferOn(read.connection, read.device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_DISCRETE,
                        &read, bits, count, nullptr,
                        [&](modbus_t* ctx) { return modbus_read_input_bits(ctx, start, count, bits); });
    case MODBUS_FC_READ_HOLDING_REGISTERS:
      return TransferOn(read.connection, read.device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_HOLDING,
                        &read, registers, count, nullptr,
                        [&](modbus_t* ctx) { return modbus_read_registers(ctx, start, count, registers); });
    default:
      return TransferOn(read.connection, read.device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_INPUT,
                        &read, registers, count, nullptr,
                        [&](modbus_t* ctx) { return modbus_read_input_registers(ctx, start, count, registers); });
  }
}

int Tavlox_modbus_writeCoil(Device* device, unsigned int start, unsigned int count, unsigned char* src,
                            std::string& err) {
  if (!device) return -1;
  auto connection = FindConnectionFromPath(*device->GetNodePathFromDevice(), err);
  if (!connection) return -1;
  return Tavlox_modbus_writeCoilOn(&*connection, device, start, count, src, err);
}

int Tavlox_modbus_writeHolding(Device* device, unsigned int start, unsigned int count, unsigned short* src,
                               std::string& err) {
  if (!device) return -1;
  auto connection = FindConnectionFromPath(*device->GetNodePathFromDevice(), err);
  if (!connection) return -1;
  return Tavlox_modbus_writeHoldingOn(&*connection, device, start, count, src, err);
}

int Tavlox_modbus_writeCoilOn(Connection* connection, Device* device, unsigned int start, unsigned int count,
                              unsigned char* src, std::string& err) {
  return TransferOn(connection, device, MODBUS_ERRMSG_CLIENT_FAILED_TO_WRITE_BIT, nullptr,
                    static_cast<unsigned char*>(nullptr), count, &err, [&](modbus_t* ctx) {
                      if (count == 1) return modbus_write_bit(ctx, start, src[0] != 0);
                      return modbus_write_bits(ctx, start, count, src);
                    });
}

int Tavlox_modbus_writeHoldingOn(Connection* connection, Device* device, unsigned int start, unsigned int count,
                                 unsigned short* src, std::string& err) {
  // Function code 16 even for one register; the link never sends function code 06.
  return TransferOn(connection, device, MODBUS_ERRMSG_CLIENT_FAILED_TO_WRITE_REG, nullptr,
                    static_cast<unsigned short*>(nullptr), count, &err,
                    [&](modbus_t* ctx) { return modbus_write_registers(ctx, start, count, src); });
}
