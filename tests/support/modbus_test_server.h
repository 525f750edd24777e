#pragma once
// A real Modbus slave for the tests: a libmodbus server running in a thread of the
// test process, reachable over Modbus TCP on a free loopback port or over Modbus RTU
// through a pseudo-terminal pair (the client opens device_path() as its serial port).
//
// The test owns the register map (set it before a read, read it back after a write),
// can look at every request the server received, and can switch faults on and off.
// Faults stay on until cleared.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deadline.h"

struct _modbus;
struct _modbus_mapping_t;

namespace modbus_test {

// One request as the server read it off the line.
struct Request {
  int slave = 0;     // unit id / slave address of the request
  int function = 0;  // Modbus function code
  int address = 0;   // first coil or register
  int count = 0;     // number of coils or registers (1 for function codes 05 and 06)
  std::vector<uint16_t> values;  // written registers (16), coil states 0/1 (05, 15)
  bool silenced = false;         // read while Silent(true): logged, never answered

  bool operator==(const Request& o) const {
    return slave == o.slave && function == o.function && address == o.address &&
           count == o.count;
  }
};

class ModbusTestServer {
 public:
  enum class Transport { Tcp, Rtu };

  // Every table holds the whole 16-bit address space.
  static constexpr int kTableSize = 65536;

  // TCP: a listener on 127.0.0.1 with a free port; answers any unit id.
  static std::unique_ptr<ModbusTestServer> StartTcp();
  // The same on the local IPv4 address `address` (dotted).
  static std::unique_ptr<ModbusTestServer> StartTcpOn(const std::string& address);
  // RTU: a pseudo-terminal pair in raw mode; answers only `slave_id`, ignores other
  // addresses as a slave on a shared bus does.
  static std::unique_ptr<ModbusTestServer> StartRtu(int slave_id = 1);

  ~ModbusTestServer();  // stops the thread and closes every descriptor
  ModbusTestServer(const ModbusTestServer&) = delete;
  ModbusTestServer& operator=(const ModbusTestServer&) = delete;

  Transport transport() const { return transport_; }
  int port() const { return port_; }                             // TCP only
  const std::string& device_path() const { return device_path_; }  // RTU only
  int slave_id() const { return slave_id_; }                      // RTU only

  // Register map.
  void SetCoils(int address, const std::vector<uint8_t>& bits);
  void SetDiscreteInputs(int address, const std::vector<uint8_t>& bits);
  void SetHoldingRegisters(int address, const std::vector<uint16_t>& values);
  void SetInputRegisters(int address, const std::vector<uint16_t>& values);
  std::vector<uint8_t> Coils(int address, int count) const;
  std::vector<uint8_t> DiscreteInputs(int address, int count) const;
  std::vector<uint16_t> HoldingRegisters(int address, int count) const;
  std::vector<uint16_t> InputRegisters(int address, int count) const;

  // Request log, in arrival order.
  std::vector<Request> Requests() const;
  void ClearRequests();
  // Requests fully handled (answered, refused by a fault, or ignored) since start.
  size_t HandledCount() const;
  // Polls until HandledCount() >= n or the deadline passes; true when reached.
  bool WaitForHandled(size_t n, std::chrono::milliseconds deadline = kDeadline) const;
  // TCP connections accepted since start.
  size_t AcceptedCount() const;

  // Faults.
  void AnswerWithException(int exception_code);  // e.g. MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS
  void AnswerLate(std::chrono::milliseconds delay);  // answer after `delay`
  // TCP: reset the connection on the next request; RTU: hang up the line. With AnswerLate
  // the reset comes after the delay.
  void DropConnection();
  void RefuseConnections(bool refuse);  // TCP: new connections are refused (port stays ours)
  void AnswerFromSlave(int other_slave_id);  // answer with another unit id / slave address
  // TCP: every new connection is accepted and closed at once (a gateway whose serial
  // device is gone, a slave at its connection limit).
  void CloseOnAccept(bool close);
  // Requests are read (and logged) but never answered; the line stays open (a half-open
  // line, a slave that is away).
  void Silent(bool silent);
  // The next request of a line is not answered: from then on the line gets garbage bytes
  // (0xFF), as fast as the client takes them, or one byte per `pause` (a peer that floods
  // or trickles without end). Requests are still logged. Ends when the faults are cleared
  // or the line is closed.
  void Flood(std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // A write is done as asked, but its echo names another address (the coil or register
  // after the one written) or another value (05: the coil's other state, 06: the value
  // plus 1, 15 and 16: the quantity plus 1).
  enum class Echo { Right, OtherAddress, OtherValue };
  void WrongEcho(Echo echo);
  void ClearFaults();  // everything back to normal (a hung-up RTU line stays hung up)

 private:
  struct Faults {
    int exception_code = 0;
    std::chrono::milliseconds delay{0};
    bool drop = false;
    bool refuse = false;
    int other_slave = -1;
    bool close_on_accept = false;
    bool silent = false;
    bool flood = false;
    std::chrono::milliseconds flood_pause{0};
    Echo echo = Echo::Right;
  };

  explicit ModbusTestServer(Transport t);
  void Run();
  // Reads and answers one indication on `fd`; false when the descriptor must be closed.
  bool Serve(int fd);
  // Sends libmodbus's answer to the request `q` on `fd`, its echo changed as `echo` says.
  void Reply(int fd, uint8_t* q, int len, Echo echo);
  // Writes garbage to the lines that flood: a chunk to each line in `writable`, or, with a
  // pause, one byte to each once `due` (server thread only).
  void FloodLines(const std::vector<int>& writable, bool due);
  void ApplyListenState(bool refuse);  // server thread only
  void Wake();
  void Stop();

  template <typename T>
  static void CopyIn(T* table, int size, int address, const std::vector<T>& values);
  template <typename T>
  static std::vector<T> CopyOut(const T* table, int size, int address, int count);

  const Transport transport_;
  int port_ = 0;
  std::string device_path_;
  int slave_id_ = 1;

  _modbus* ctx_ = nullptr;
  _modbus_mapping_t* map_ = nullptr;
  int wake_pipe_[2] = {-1, -1};
  uint32_t address_ = 0;  // TCP: the listener's address, network byte order
  int listen_fd_ = -1;  // TCP: bound; listening unless connections are refused
  bool listening_ = false;  // server thread only
  int pty_master_ = -1;
  int pty_slave_ = -1;  // kept open so the line survives the client closing it

  mutable std::mutex mutex_;  // guards everything below and the map contents
  mutable std::condition_variable cv_;
  bool stop_ = false;
  Faults faults_;
  uint64_t listen_generation_ = 0;  // bumped by RefuseConnections
  uint64_t listen_applied_ = 0;     // generation the server thread has applied
  std::vector<int> flooding_;  // lines that get garbage (server thread only)
  std::vector<Request> requests_;
  size_t handled_ = 0;
  size_t accepted_ = 0;

  std::thread thread_;
};

}  // namespace modbus_test
