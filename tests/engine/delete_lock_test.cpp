// A delete that waits for a hanging connect attempt of its connection holds up no add of
// another connection, and refuses a new connection of the same name until it is over.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/modbus_proc.h"
#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

// A loopback port whose accept queue is full: the kernel drops every further SYN, so a
// connect to it hangs until its own time-out.
class FullListener {
 public:
  FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the queue (a backlog of 0 holds one connection; two make sure).
    for (int i = 0; i < 2; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      fcntl(fd, F_SETFL, O_NONBLOCK);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    Close();
    for (int fd : fillers_) close(fd);
  }
  uint16_t port() const { return port_; }
  // Unbinds the port: the hanging attempt fails at its next SYN.
  void Close() {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }
  // Sockets waiting in SYN_SENT for the port (a filler beyond the queue is one of them).
  int HangingAttempts() const {
    int n = 0;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", port_);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, rem, state;
      fields >> slot >> local >> rem >> state;
      if (state == "02" && rem.size() > 5 && rem.compare(rem.size() - 5, 5, remote) == 0) ++n;
    }
    return n;
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

class DeleteLockTest : public EngineTest {};

TEST_F(DeleteLockTest, DeleteWaitingForAHangingConnectBlocksNoOtherAdd) {
  FullListener line;
  _MODBUS_LINK_IP ip = Ip();
  ip.port = line.port();
  // By name: a connect to a numeric address gives up as soon as the delete is seen, one
  // to a host name runs in libmodbus's own connect and cannot be cut short, so the
  // delete has to wait for it.
  ip.host = "localhost";
  std::string err;
  const int fillersHanging = line.HangingAttempts();
  // The connect attempt waits up to 60 s for an answer that never comes.
  ASSERT_EQ(AddIPConnectionProc(NodePath("/"), "slow", ip, ConnCfg(60000), err, kAddByAction, kNoHealthStatus), 0)
      << err;
  ASSERT_TRUE(h.wait_for([&] { return line.HangingAttempts() > fillersHanging; }, kDeadline));

  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    std::string deleteErr;
    EXPECT_EQ(DeleteConnectionProc(NodePath("/slow"), deleteErr), 0) << deleteErr;
    deleted.store(true);
  });
  // Once the delete has taken the connection out of the registry it joins the connect
  // thread, which hangs in its attempt.
  ASSERT_TRUE(h.wait_for([&] { return Conn("/slow") == nullptr; }, kDeadline));

  // Another connection is added meanwhile; the same name is refused while the old one
  // is still being torn down.
  EXPECT_EQ(AddIPConnectionProc(NodePath("/"), "other", Ip(), ConnCfg(), err, kAddByAction, kNoHealthStatus), 0) << err;
  std::string sameErr;
  EXPECT_EQ(AddIPConnectionProc(NodePath("/"), "slow", Ip(), ConnCfg(), sameErr, kAddByAction, kNoHealthStatus), -1);
  EXPECT_EQ(sameErr, "Failed to insert connection : /slow Already exists ");
  EXPECT_FALSE(deleted.load());  // the add above did not wait for the delete

  line.Close();
  deleter.join();
  EXPECT_TRUE(deleted.load());
  // Once the teardown is over the name is free again.
  EXPECT_EQ(AddIPConnectionProc(NodePath("/"), "slow", Ip(), ConnCfg(), err, kAddByAction, kNoHealthStatus), 0) << err;
  EXPECT_TRUE(WaitConn("/other", MODBUS_CONN_CONNECTED));
  EXPECT_TRUE(WaitConn("/slow", MODBUS_CONN_CONNECTED));
}

}  // namespace
}  // namespace engine_test
