/*
 * Runs a Modbus slave on one background thread, which multiplexes its lines with poll and lets
 * libmodbus parse requests and build answers from a register map in memory. The start functions
 * open the endpoint first and launch the thread last; Run then loops over the wake pipe, the
 * listener and the lines, and hands readable ones to Serve. Test threads touch only the map, the
 * log, the counters and the fault flags, under mutex_, and Serve takes a copy of the flags for
 * each request. The condition variable reports progress back to waiting tests, while the pipe
 * interrupts a poll that would otherwise sleep on.
 */
#include "tests/support/modbus_test_server.h"

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace modbus_test {
namespace {

// Reads errno, so call it directly after the failing call, before anything else can overwrite it.
// Run has no handler, so a throw on the server thread ends the process.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("modbus test server: " + what + ": " + std::strerror(errno));
}

// Resetting to -1 makes a second call harmless: Run may already have closed the pseudo-terminal
// when the destructor gets to it.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int MakeTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  // Lets the same port be bound again while connections of an earlier listener still linger.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

// `address` is already in network byte order, `port` in host order; port 0 lets the kernel pick a
// free one.
void Bind(int fd, uint32_t address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind");
}

// Modbus sends words high byte first: the bytes 0x12 0x34 give 0x1234.
uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void PutWord(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The CRC of an RTU frame, low byte first on the line.
uint16_t Crc16(const uint8_t* p, int len) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < len; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// Decodes function code, address, count and written data of a request whose PDU
// starts at q[h]; `len` is the whole frame length.
Request ParseRequest(const uint8_t* q, int h, int len) {
  Request r;
  // The address byte sits just before the PDU on both transports: h is 1 for RTU and 7 for TCP.
  r.slave = q[h - 1];
  r.function = len > h ? q[h] : 0;
  if (len >= h + 3) r.address = Word(q + h + 1);
  // A frame too short for a second word keeps count 0 and no values, but is still logged.
  if (len < h + 5) return r;
  switch (r.function) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
      r.count = 1;
      r.values.push_back(q[h + 3] == 0xFF ? 1 : 0);
      break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
      r.count = 1;
      r.values.push_back(Word(q + h + 3));
      break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
      r.count = Word(q + h + 3);
      // The byte count is at h + 5 and the data starts at h + 6, lowest bit first: coil i = 9 is
      // bit 1 of the second data byte. The bound on len stops a count larger than the frame from
      // reading past it.
      for (int i = 0; i < r.count && h + 6 + i / 8 < len; ++i)
        r.values.push_back((q[h + 6 + i / 8] >> (i % 8)) & 1);
      break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
      r.count = Word(q + h + 3);
      // The bound tests the low byte of each register: with h = 7, value 0 occupies bytes 13 and
      // 14, so len must be at least 15.
      for (int i = 0; i < r.count && h + 7 + 2 * i < len; ++i)
        r.values.push_back(Word(q + h + 6 + 2 * i));
      break;
    default:
      // Read requests carry the quantity here and have no data to decode.
      r.count = Word(q + h + 3);
      break;
  }
  return r;
}

}  // namespace

ModbusTestServer::ModbusTestServer(Transport t) : transport_(t) {
  map_ = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
  if (!map_) Fail("modbus_mapping_new");
  // Non-blocking at both ends: Run drains the pipe until it is empty, and Wake must not stall its
  // caller when it is full.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe2");
}

std::unique_ptr<ModbusTestServer> ModbusTestServer::StartTcp() { return StartTcpOn("127.0.0.1"); }

std::unique_ptr<ModbusTestServer> ModbusTestServer::StartTcpOn(const std::string& address) {
  // Owned from the start, so a throw in a later step still closes what was opened; the destructor
  // copes with a thread that was not started.
  std::unique_ptr<ModbusTestServer> s(new ModbusTestServer(Transport::Tcp));
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) throw std::invalid_argument("no IPv4 address: " + address);
  s->address_ = parsed.s_addr;
  s->listen_fd_ = MakeTcpSocket();
  // Binds to port 0; getsockname then tells which port the kernel chose, and ApplyListenState
  // binds to that number again later.
  Bind(s->listen_fd_, s->address_, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  if (::listen(s->listen_fd_, 16) != 0) Fail("listen");
  s->listening_ = true;
  // This context is not connected or listening itself. It only frames and parses, on whichever
  // socket Serve gives it.
  s->ctx_ = modbus_new_tcp("127.0.0.1", s->port_);
  if (!s->ctx_) Fail("modbus_new_tcp");
  // Last step: the thread reads the fields set above without a lock. The raw pointer stays valid
  // because the destructor joins the thread.
  s->thread_ = std::thread([p = s.get()] { p->Run(); });
  return s;
}

std::unique_ptr<ModbusTestServer> ModbusTestServer::StartRtu(int slave_id) {
  std::unique_ptr<ModbusTestServer> s(new ModbusTestServer(Transport::Rtu));
  s->slave_id_ = slave_id;
  char name[256] = {0};
  if (::openpty(&s->pty_master_, &s->pty_slave_, name, nullptr, nullptr) != 0) Fail("openpty");
  ::fcntl(s->pty_master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(s->pty_slave_, F_SETFD, FD_CLOEXEC);
  // Raw line: no echo, no CR/LF or flow-control translation of register bytes.
  termios tio{};
  ::tcgetattr(s->pty_slave_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(s->pty_slave_, TCSANOW, &tio);
  s->device_path_ = name;
  s->ctx_ = modbus_new_rtu(name, 115200, 'N', 8, 1);
  if (!s->ctx_) Fail("modbus_new_rtu");
  // Makes libmodbus filter by address: modbus_receive returns 0 for a request to another slave,
  // which Serve relies on.
  modbus_set_slave(s->ctx_, slave_id);
  s->thread_ = std::thread([p = s.get()] { p->Run(); });
  return s;
}

ModbusTestServer::~ModbusTestServer() {
  // The thread must be joined before anything it uses is freed. Run closes the accepted TCP
  // connections itself on its way out.
  Stop();
  if (ctx_) modbus_free(ctx_);  // its socket was only borrowed
  modbus_mapping_free(map_);
  CloseFd(listen_fd_);
  CloseFd(pty_master_);
  CloseFd(pty_slave_);
  CloseFd(wake_pipe_[0]);
  CloseFd(wake_pipe_[1]);
}

// The thread may be asleep in two places, so both are woken: the condition variable ends an answer
// delay in Serve, the pipe ends poll.
void ModbusTestServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  Wake();
  if (thread_.joinable()) thread_.join();
}

void ModbusTestServer::Wake() {
  char c = 1;
  ssize_t n = ::write(wake_pipe_[1], &c, 1);
  (void)n;  // a full pipe already wakes the thread
}

// Run calls this with mutex_ held. Only the listener changes; connections accepted earlier stay
// open.
void ModbusTestServer::ApplyListenState(bool refuse) {
  if (refuse && listening_) {
    // A bound socket that does not listen keeps the port ours and makes the
    // kernel answer every connection attempt with a reset (ECONNREFUSED).
    CloseFd(listen_fd_);
    listen_fd_ = MakeTcpSocket();
    Bind(listen_fd_, address_, port_);
    listening_ = false;
  } else if (!refuse && !listening_) {
    // The socket is already bound to the port, so listening again is enough.
    if (::listen(listen_fd_, 16) != 0) Fail("listen");
    listening_ = true;
  }
}

void ModbusTestServer::Run() {
  // TCP: the accepted connections; RTU: the pseudo-terminal's master side.
  std::vector<int> lines;
  if (transport_ == Transport::Rtu) lines.push_back(pty_master_);
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextTrickle = Clock::now();
  for (;;) {
    std::chrono::milliseconds floodPause{0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      // Several changes between two passes collapse into one: the latest state is applied, and
      // each waiter is released because the applied generation is at least its own.
      if (listen_applied_ != listen_generation_) {
        ApplyListenState(faults_.refuse);
        listen_applied_ = listen_generation_;
        cv_.notify_all();
      }
      // Clearing the fault leaves flooding_ alone, since that list belongs to this thread; it is
      // emptied here.
      if (!faults_.flood) flooding_.clear();
      floodPause = faults_.flood_pause;
    }
    const auto floods = [this](int fd) { return std::find(flooding_.begin(), flooding_.end(), fd) != flooding_.end(); };
    std::vector<pollfd> fds;
    // The positions are fixed: 0 is the wake pipe, 1 the listener, and lines start at 2. While
    // connections are refused the listener's entry is -1, which poll skips, so the indexes hold.
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    fds.push_back({listening_ ? listen_fd_ : -1, POLLIN, 0});
    // POLLOUT is requested only for a flood without a pause. An idle line is nearly always
    // writable, so asking for it otherwise would turn the loop into a busy one.
    for (int fd : lines)
      fds.push_back({fd, static_cast<short>(POLLIN | (floods(fd) && floodPause.count() == 0 ? POLLOUT : 0)), 0});
    int timeoutMs = -1;
    // With a pause, poll sleeps until the next byte is due: 20 ms away gives a timeout of 20. A
    // due time already past is raised to 0, because a negative timeout would wait forever.
    if (!flooding_.empty() && floodPause.count() > 0)
      timeoutMs = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(nextTrickle - Clock::now()).count()));
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    if (!flooding_.empty()) {
      std::vector<int> writable;
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents & POLLOUT) writable.push_back(fds[i].fd);
      const bool due = floodPause.count() > 0 && Clock::now() >= nextTrickle;
      // Counted from now, not from the missed due time, so a late pass does not cause a burst of
      // bytes.
      if (due) nextTrickle = Clock::now() + floodPause;
      FloodLines(writable, due);
    }
    if (fds[0].revents) {
      char buf[64];
      // Emptied completely, or the next poll would return at once.
      while (::read(wake_pipe_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts connections that CloseOnAccept closes straight away too.
        ++accepted_;
        if (faults_.close_on_accept) {
          ::close(c);
        } else {
          // Not in this pass's fds, so the new line is first polled in the next pass.
          lines.push_back(c);
        }
        cv_.notify_all();
      }
    }
    // Walks the fds snapshot, so erasing from lines inside the loop is harmless.
    for (size_t i = 2; i < fds.size(); ++i) {
      const int fd = fds[i].fd;
      // Hang-ups and errors go to Serve as well as data, because its receive call is what detects
      // a lost peer. Serve returning false means the line is to be closed.
      if (!(fds[i].revents & ~POLLOUT) || Serve(fd)) continue;
      lines.erase(std::find(lines.begin(), lines.end(), fd));
      // Must go along with the line: the kernel may give the same descriptor number to a later
      // connection, which would then be flooded.
      flooding_.erase(std::remove(flooding_.begin(), flooding_.end(), fd), flooding_.end());
      if (transport_ == Transport::Tcp) {
        ::close(fd);
      } else {
        // Hang up the line: with both ends of the pair closed the client's reads
        // fail, as with an unplugged adapter.
        CloseFd(pty_master_);
        CloseFd(pty_slave_);
      }
    }
  }
  if (transport_ == Transport::Tcp)
    for (int fd : lines) ::close(fd);
}

bool ModbusTestServer::Serve(int fd) {
  uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
  // One context serves all lines, so it is pointed at the current one before each receive.
  modbus_set_socket(ctx_, fd);
  int len = modbus_receive(ctx_, q);
  if (len < 0) return transport_ == Transport::Rtu;  // TCP: peer gone or garbage
  if (len == 0) {  // RTU request for another slave: ignored, as on a bus
    // libmodbus then expects that slave's answer on the bus and would swallow our
    // next request as that answer; a fresh context forgets it.
    modbus_free(ctx_);
    ctx_ = modbus_new_rtu(device_path_.c_str(), 115200, 'N', 8, 1);
    if (!ctx_) Fail("modbus_new_rtu");
    modbus_set_slave(ctx_, slave_id_);
    std::lock_guard<std::mutex> lock(mutex_);
    // An ignored request counts as handled but does not enter the request log.
    ++handled_;
    cv_.notify_all();
    return true;
  }
  const int h = modbus_get_header_length(ctx_);
  Request req = ParseRequest(q, h, len);

  // Held until the answer is sent, except during a delay, so the map cannot change under
  // modbus_reply and a test that sees the new count knows the request is finished.
  std::unique_lock<std::mutex> lock(mutex_);
  // A copy, so a fault switched during the delay first affects the next request.
  const Faults f = faults_;
  req.silenced = f.silent;
  requests_.push_back(req);
  bool keep = true;
  // Flood takes precedence over the other faults, and Silent over delay, drop and altered answers.
  if (f.flood) {
    if (std::find(flooding_.begin(), flooding_.end(), fd) == flooding_.end()) flooding_.push_back(fd);
  } else if (!f.silent) {
    if (f.delay.count() > 0) {
      // Waiting releases mutex_, so tests can still read the log and set faults meanwhile; Stop
      // cuts the delay short.
      cv_.wait_for(lock, f.delay, [this] { return stop_; });
      if (stop_) return false;
    }
    if (f.drop) {  // after the delay when both are set: a line that dies mid-request
      if (transport_ == Transport::Tcp) {
        linger lg{1, 0};  // close with a reset, not an orderly shutdown
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      keep = false;
    } else {
      // libmodbus takes the answer's address from the request, so changing it there is enough. The
      // log entry was made earlier and keeps the address the client asked for.
      if (f.other_slave >= 0) q[h - 1] = static_cast<uint8_t>(f.other_slave);
      if (f.exception_code != 0)
        modbus_reply_exception(ctx_, q, static_cast<unsigned>(f.exception_code));
      else
        Reply(fd, q, len, f.echo);
    }
  }
  ++handled_;
  cv_.notify_all();
  return keep;
}

void ModbusTestServer::Reply(int fd, uint8_t* q, int len, Echo echo) {
  const int h = modbus_get_header_length(ctx_);
  const int function = q[h];
  const bool write = function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
                     function == MODBUS_FC_WRITE_MULTIPLE_COILS || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
  // Reads have no echo to falsify and take the ordinary path.
  if (echo == Echo::Right || !write) {
    modbus_reply(ctx_, q, len, map_);
    return;
  }
  // libmodbus answers into a socket pair; the answer is changed and then sent on the line.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
  modbus_set_socket(ctx_, pair[0]);
  // The write reaches map_ here as usual; only the bytes that come back are altered.
  const int n = modbus_reply(ctx_, q, len, map_);
  uint8_t a[MODBUS_TCP_MAX_ADU_LENGTH];
  // Read only if something was sent, as an empty pair would block.
  const ssize_t got = n > 0 ? ::read(pair[1], a, sizeof a) : 0;
  ::close(pair[0]);
  ::close(pair[1]);
  // The pair is closed, so the context must be returned to the real line.
  modbus_set_socket(ctx_, fd);
  // An echo is function, address and value or quantity, five bytes in all. A shorter answer, such
  // as an exception, has no such fields, and nothing is sent.
  if (got < h + 5) return;
  // The address is at h + 1, the value or quantity at h + 3. Adding 1 turns address 9 into 10; a
  // coil's value is flipped between 0xFF00 and 0 instead, as those are its two valid states.
  uint8_t* field = a + h + (echo == Echo::OtherAddress ? 1 : 3);
  if (echo == Echo::OtherValue && function == MODBUS_FC_WRITE_SINGLE_COIL)
    PutWord(field, Word(field) ^ 0xFF00);
  else
    PutWord(field, static_cast<uint16_t>(Word(field) + 1));
  if (transport_ == Transport::Rtu) {
    // The RTU checksum covers everything but its own last two bytes and must match the altered
    // field, or the client would reject the frame before looking at the echo.
    const uint16_t crc = Crc16(a, static_cast<int>(got) - 2);
    a[got - 2] = static_cast<uint8_t>(crc & 0xFF);
    a[got - 1] = static_cast<uint8_t>(crc >> 8);
  }
  ssize_t sent = ::send(fd, a, static_cast<size_t>(got), MSG_NOSIGNAL);
  // The pseudo-terminal is no socket, so send fails with ENOTSOCK and write takes over. For TCP,
  // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
  if (sent < 0 && errno == ENOTSOCK) sent = ::write(fd, a, static_cast<size_t>(got));
  (void)sent;  // a line that is gone shows at the next request
}

void ModbusTestServer::FloodLines(const std::vector<int>& writable, bool due) {
  static const std::vector<uint8_t> garbage(16384, 0xFF);
  bool trickle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again because the fault may have been cleared while poll was waiting.
    if (!faults_.flood) {
      flooding_.clear();
      return;
    }
    trickle = faults_.flood_pause.count() > 0;
  }
  if (trickle && !due) return;
  // A trickle goes to each flooding line; a full flood goes only to those poll reported writable.
  for (int fd : trickle ? flooding_ : writable) {
    const size_t n = trickle ? 1 : garbage.size();
    // Never blocks: a line that takes nothing now gets its bytes later.
    if (transport_ == Transport::Tcp) {
      ssize_t sent = ::send(fd, garbage.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)sent;
    } else {
      // Non-blocking just for this write: libmodbus reads from the same descriptor, so its flags
      // are put back afterwards.
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      ssize_t written = ::write(fd, garbage.data(), n);
      (void)written;
      ::fcntl(fd, F_SETFL, flags);
    }
  }
}

template <typename T>
void ModbusTestServer::CopyIn(T* table, int size, int address, const std::vector<T>& values) {
  // Checked before copying, so a rejected call leaves the table unchanged. With size 65536, two
  // values at address 65535 throw, one fits.
  if (address < 0 || address + static_cast<int>(values.size()) > size)
    throw std::out_of_range("modbus test server: address range");
  std::copy(values.begin(), values.end(), table + address);
}

template <typename T>
std::vector<T> ModbusTestServer::CopyOut(const T* table, int size, int address, int count) {
  // A count of 0 is allowed and gives an empty vector.
  if (address < 0 || count < 0 || address + count > size)
    throw std::out_of_range("modbus test server: address range");
  return std::vector<T>(table + address, table + address + count);
}

// Shares mutex_ with Serve's answer, so a client sees the values of one call either all or not at
// all; the other table accessors work the same way.
void ModbusTestServer::SetCoils(int address, const std::vector<uint8_t>& bits) {
  std::lock_guard<std::mutex> lock(mutex_);
  CopyIn(map_->tab_bits, map_->nb_bits, address, bits);
}
void ModbusTestServer::SetDiscreteInputs(int address, const std::vector<uint8_t>& bits) {
  std::lock_guard<std::mutex> lock(mutex_);
  CopyIn(map_->tab_input_bits, map_->nb_input_bits, address, bits);
}
void ModbusTestServer::SetHoldingRegisters(int address, const std::vector<uint16_t>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  CopyIn(map_->tab_registers, map_->nb_registers, address, values);
}
void ModbusTestServer::SetInputRegisters(int address, const std::vector<uint16_t>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  CopyIn(map_->tab_input_registers, map_->nb_input_registers, address, values);
}
std::vector<uint8_t> ModbusTestServer::Coils(int address, int count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CopyOut(map_->tab_bits, map_->nb_bits, address, count);
}
std::vector<uint8_t> ModbusTestServer::DiscreteInputs(int address, int count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CopyOut(map_->tab_input_bits, map_->nb_input_bits, address, count);
}
std::vector<uint16_t> ModbusTestServer::HoldingRegisters(int address, int count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CopyOut(map_->tab_registers, map_->nb_registers, address, count);
}
std::vector<uint16_t> ModbusTestServer::InputRegisters(int address, int count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CopyOut(map_->tab_input_registers, map_->nb_input_registers, address, count);
}

std::vector<Request> ModbusTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}
// Empties only the log; the handled count goes on, so WaitForHandled targets are unaffected.
void ModbusTestServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}
size_t ModbusTestServer::HandledCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handled_;
}
// `n` is a total since start: take HandledCount() before the request and wait for that plus 1.
// Serve's notification ends the wait early.
bool ModbusTestServer::WaitForHandled(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, deadline, [&] { return handled_ >= n; });
}
size_t ModbusTestServer::AcceptedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

// 0 switches the exception off. Like most fault setters this only stores a flag, with no wake-up,
// since Serve reads the flags when the next request arrives.
void ModbusTestServer::AnswerWithException(int exception_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.exception_code = exception_code;
}
void ModbusTestServer::AnswerLate(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.delay = delay;
}
void ModbusTestServer::DropConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.drop = true;
}
// A negative id restores the request's own address.
void ModbusTestServer::AnswerFromSlave(int other_slave_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.other_slave = other_slave_id;
}
void ModbusTestServer::CloseOnAccept(bool close) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.close_on_accept = close;
}
void ModbusTestServer::Silent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.silent = silent;
}
void ModbusTestServer::Flood(std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.flood = true;
  faults_.flood_pause = pause;
}
void ModbusTestServer::WrongEcho(Echo echo) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.echo = echo;
}
// Does nothing for RTU, which has no listener.
void ModbusTestServer::RefuseConnections(bool refuse) {
  if (transport_ != Transport::Tcp) return;
  std::unique_lock<std::mutex> lock(mutex_);
  faults_.refuse = refuse;
  // Each call waits for its own generation, so it cannot mistake an earlier change for its own. A
  // stopping server also ends the wait.
  const uint64_t gen = ++listen_generation_;
  Wake();
  // Return only once the listener is in the new state, so the test's next
  // connection attempt sees it.
  cv_.wait(lock, [&] { return stop_ || listen_applied_ >= gen; });
}
void ModbusTestServer::ClearFaults() {
  bool refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refused = faults_.refuse;
    faults_ = Faults{};
    // Refusal is kept for now, because lifting it needs the server thread. RefuseConnections does
    // that after the lock is released, as it takes the same non-recursive mutex.
    faults_.refuse = refused;
  }
  if (refused) RefuseConnections(false);
}

}  // namespace modbus_test
