/*
 * Turns requests on a Connection or Device into libmodbus calls, and failed calls into return
 * codes and error text. A new context is built from the line record and handed to the caller, who
 * has to store it in the connection; connect, close and slave selection fetch it from there. Reads
 * and writes share one path, Transfer, which finds the connection by the device's path, runs the
 * call and sorts the result. Transfer selects no slave, so Tavlox_modbus_set_slave has to come
 * first, under the same hold of the polling mutex.
 */
#include "model/modbus_client.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <oru_sdk/logger.h>

#include "model/modbus_connection.h"
#include "model/modbus_const.h"
#include "model/modbus_device.h"
#include "model/modbus_error_code.h"
#include "model/modbus_mgr.h"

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

// One read or write on the device's line. `call` runs the libmodbus function on the
// context. `lookupErr` receives the connection lookup's text (writes); reads pass null.
// `zeroFill` (reads only) is the destination to clear when the read fails.
template <typename Elem, typename Call>
int Transfer(Device* device, const std::string& failText, std::string* lookupErr, Elem* zeroFill,
             unsigned int count, Call call) {
  // The early returns skip the status, the log and the zero fill; only a failed libmodbus call
  // reaches those.
  if (!device) return -1;
  const _MODBUS_LINK_DEV_CONFIG cfg = device->GetDevCfgFromDevice();
  std::string scratch;
  const auto connection = FindConnectionFromPath(*device->GetNodePathFromDevice(),
                                                  lookupErr ? *lookupErr : scratch);
  if (!connection) return -1;
  // A plain pointer, valid for the whole call only because TearDown frees the context under the
  // polling mutex, which the caller holds.
  modbus_t* ctx = connection->GetModbusCtxFromConnection();
  if (!ctx) {  // a connection being torn down: nothing to talk to, nothing to report
    if (lookupErr) *lookupErr = MODBUS_ERRMSG_UNEXPECTED;
    return -1;
  }
  // Drops bytes received but not yet read. A late answer to a request that timed out could
  // otherwise be taken for the answer to this one.
  modbus_flush(ctx);
  errno = 0;
  const int rc = call(ctx);
  if (rc >= 0) {
    device->reset_device_status_error();
    return rc;
  }
  // Saved at once: building the text and logging can change errno, and IsLineLost needs the value
  // left by the failed call.
  const int e = errno;
  const std::string text = failText + modbus_strerror(e);
  device->set_device_status_error(Component(modbus::MODBUS_COMPONENT_CLIENT), text);
  Log(2, modbus::MODBUS_COMPONENT_CLIENT, text);
  // Clears the full requested range, not just a part: a failed read of 10 registers sets all 10 to
  // 0. Without the flag the buffer is not cleared here.
  if (zeroFill && cfg.zeroOnFailedPoll) std::fill(zeroFill, zeroFill + count, Elem{0});
  return IsLineLost(e) ? -2 : rc;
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
    // The transport field (TCP or UDP) is not consulted: always Modbus TCP.
    ctx = modbus_new_tcp(ip.host.c_str(), ip.port);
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
  // Null for an unknown type as well as for a refused parameter; errno then holds the EINVAL set
  // above or the library's own value.
  if (!ctx) return NewCtxFailed(connection, errno, "Unable to allocate libmodbus context: ", err);

  const unsigned timeout = connection->GetConnCfgFromConnection().timeout;
  // Splits milliseconds into whole seconds and a rest in microseconds: 2500 gives sec 2 and usec
  // 2500000 % 1000000 = 500000. A timeout of 0 gives 0 and 0, which libmodbus refuses with EINVAL.
  const uint32_t sec = timeout / 1000;
  const uint32_t usec = (timeout * 1000) % 1000000;
  if (zelko::oru_sdk::will_log(4))
    Log(4, modbus::MODBUS_COMPONENT_CLIENT,
        std::string(kNewCtx) + " sec : " + std::to_string(sec) + " usec : " + std::to_string(usec));
  errno = 0;
  if (modbus_set_response_timeout(ctx, sec, usec) == -1) {
    const int e = errno;
    // Until it is returned the context belongs to this function, so it is freed here, after errno
    // has been saved.
    modbus_free(ctx);
    return NewCtxFailed(connection, e, "Can not set modbus response timeout: ", err);
  }
  return ctx;
}

int Tavlox_modbus_connect(Connection* connection, std::string& err) {
  modbus_t* ctx = connection ? connection->GetModbusCtxFromConnection() : nullptr;
  if (!ctx) {
    err = MODBUS_ERRMSG_UNEXPECTED;
    return -1;
  }
  errno = 0;
  // A failed attempt leaves the context in place for another try. Success does not set the
  // connection's status, which Tavlox_modbus_set_slave checks.
  const int rc = modbus_connect(ctx);
  if (rc == -1) {
    err = MODBUS_ERRMSG_CLIENT_FAILED_TO_CONNECT_CTX + ": " + modbus_strerror(errno);
    connection->set_device_status_error(Component(modbus::MODBUS_COMPONENT_CONNECTION), err);
    Log(2, modbus::MODBUS_COMPONENT_CONNECTION, err);
  }
  return rc;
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
  // The lookup's own text is dropped: a missing connection and a missing context both report
  // MODBUS_ERRMSG_UNEXPECTED. Failures in this function reach only `err`, not the status or the
  // log.
  const auto connection = FindConnectionFromPath(*device->GetNodePathFromDevice(), scratch);
  modbus_t* ctx = connection ? connection->GetModbusCtxFromConnection() : nullptr;
  if (!ctx) {
    err = MODBUS_ERRMSG_UNEXPECTED;
    return -1;
  }
  if (connection->GetConnStatusFromConnection() != MODBUS_CONN_CONNECTED) {
    err = MODBUS_ERRMSG_CLIENT_IS_NOT_CONNECTED;
    return -1;
  }
  modbus_flush(ctx);
  errno = 0;
  // Sends nothing: libmodbus stores the id in the context and puts it into each later request.
  // Devices that share a line therefore overwrite each other's choice, and each has to select its
  // id again before its own transfers.
  if (modbus_set_slave(ctx, device->GetDevCfgFromDevice().slaveId) < 0) {
    err = MODBUS_ERRMSG_CLIENT_FAILED_TO_SET_SLAVE + modbus_strerror(errno);
    return -1;
  }
  return 0;
}

// `dest` needs room for `count` bytes. libmodbus refuses more than 2000 bits in one request
// without sending it, which comes back as -1.
int Tavlox_modbus_readCoil(Device* device, unsigned int start, unsigned int count, unsigned char* dest) {
  return Transfer(device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_COIL, nullptr, dest, count,
                  [&](modbus_t* ctx) { return modbus_read_bits(ctx, start, count, dest); });
}

int Tavlox_modbus_readDiscrete(Device* device, unsigned int start, unsigned int count, unsigned char* dest) {
  return Transfer(device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_DISCRETE, nullptr, dest, count,
                  [&](modbus_t* ctx) { return modbus_read_input_bits(ctx, start, count, dest); });
}

// As for coils, but the limit of one request is 125 registers.
int Tavlox_modbus_readHolding(Device* device, unsigned int start, unsigned int count, unsigned short* dest) {
  return Transfer(device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_HOLDING, nullptr, dest, count,
                  [&](modbus_t* ctx) { return modbus_read_registers(ctx, start, count, dest); });
}

int Tavlox_modbus_readInput(Device* device, unsigned int start, unsigned int count, unsigned short* dest) {
  return Transfer(device, MODBUS_ERRMSG_CLIENT_FAILED_TO_READ_INPUT, nullptr, dest, count,
                  [&](modbus_t* ctx) { return modbus_read_input_registers(ctx, start, count, dest); });
}

int Tavlox_modbus_writeCoil(Device* device, unsigned int start, unsigned int count, unsigned char* src,
                            std::string& err) {
  return Transfer(device, MODBUS_ERRMSG_CLIENT_FAILED_TO_WRITE_BIT, &err,
                  static_cast<unsigned char*>(nullptr), count, [&](modbus_t* ctx) {
                    // modbus_write_bit gives 1 on success, so the result equals `count` on both
                    // paths.
                    if (count == 1) return modbus_write_bit(ctx, start, src[0] != 0);
                    return modbus_write_bits(ctx, start, count, src);
                  });
}

int Tavlox_modbus_writeHolding(Device* device, unsigned int start, unsigned int count, unsigned short* src,
                               std::string& err) {
  // Function code 16 even for one register; the link never sends function code 06.
  return Transfer(device, MODBUS_ERRMSG_CLIENT_FAILED_TO_WRITE_REG, &err,
                  static_cast<unsigned short*>(nullptr), count,
                  [&](modbus_t* ctx) { return modbus_write_registers(ctx, start, count, src); });
}
