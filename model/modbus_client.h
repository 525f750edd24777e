#pragma once
// Modbus client: the only layer that calls libmodbus. It keeps no state of its own:
// the context lives in the Connection, the slave id and the zero-on-failed-poll flag
// come from the Device's configuration.
//
// Reads and writes give the number of coils or registers transferred, -1 on failure,
// or -2 when the line is lost and the connection must be restarted. Failures are
// reported to the health status and the log; where a function takes `err` it replaces
// the caller's text with its own. An answer that does not answer its request (another
// unit id or transaction id, a write's echo naming another address, quantity or value)
// is a failure (-1); a line that does not fall silent when it is drained after a failure
// is lost (-2).
//
// The client takes no lock; callers make sure no two threads use one connection's
// context at once (the connection's polling mutex).

#include <modbus/modbus.h>

#include <functional>
#include <string>

#include "model/modbus_line.h"

class Connection;
class Device;

// Creates the connection's context from its line record and response timeout: the
// context, or null with `err` set.
modbus_t* Tavlox_modbus_new_ctx(Connection* connection, std::string& err);
// Opens the connection's line: 0, or -1 with `err` set.
int Tavlox_modbus_connect(Connection* connection, std::string& err);
// The same; an attempt to a TCP peer that does not answer ends soon after `cancelled`
// gives true (a stop), with -1 and nothing reported.
int Tavlox_modbus_connect(Connection* connection, std::string& err, const std::function<bool()>& cancelled);
// The settings with which the kernel gives up a dead TCP flow (model/modbus_line.h),
// as the next connects apply them: kDeadFlowTimeouts unless a test set others.
modbus_line::DeadFlowTimeouts Tavlox_modbus_dead_flow_timeouts();
void Tavlox_modbus_set_dead_flow_timeouts(const modbus_line::DeadFlowTimeouts& timeouts);
// Closes the line; the context stays for the next connect.
void Tavlox_modbus_close(Connection* connection);
// Selects the device's slave id on its connection's line: 0, or -1 with `err` set.
int Tavlox_modbus_set_slave(Device* device, std::string& err);
// The same on a connection the caller already holds (its polling mutex held).
int Tavlox_modbus_set_slave_on(Connection* connection, int slaveId, std::string& err);

// One read of the poll cycle on the line whose polling mutex the caller holds, without a
// lookup: `function` is the Modbus read function code (01 to 04), `dest` one byte per bit
// or one 16-bit value per register. Results as the reads below.
struct LineRead {
  Connection* connection = nullptr;
  Device* device = nullptr;
  bool zeroOnFailedPoll = false;
  bool timedOut = false;  // set when a request got no answer at all
};
int Tavlox_modbus_readOn(LineRead& read, int function, unsigned int start, unsigned int count, void* dest);

// One byte (0 or 1) per coil or discrete input.
int Tavlox_modbus_readCoil(Device* device, unsigned int start, unsigned int count, unsigned char* dest);
int Tavlox_modbus_readDiscrete(Device* device, unsigned int start, unsigned int count, unsigned char* dest);
// One 16-bit value per register, in host byte order.
int Tavlox_modbus_readHolding(Device* device, unsigned int start, unsigned int count, unsigned short* dest);
int Tavlox_modbus_readInput(Device* device, unsigned int start, unsigned int count, unsigned short* dest);

// Function code 05 for one coil (any non-zero byte switches it on), 15 for more.
int Tavlox_modbus_writeCoil(Device* device, unsigned int start, unsigned int count, unsigned char* src,
                            std::string& err);
// Always function code 16, also for a single register.
int Tavlox_modbus_writeHolding(Device* device, unsigned int start, unsigned int count, unsigned short* src,
                               std::string& err);
// The same on a connection the caller holds (its polling mutex held), without a lookup:
// a write goes out on the line it was begun for.
int Tavlox_modbus_writeCoilOn(Connection* connection, Device* device, unsigned int start, unsigned int count,
                              unsigned char* src, std::string& err);
int Tavlox_modbus_writeHoldingOn(Connection* connection, Device* device, unsigned int start, unsigned int count,
                                 unsigned short* src, std::string& err);
