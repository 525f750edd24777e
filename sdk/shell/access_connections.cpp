#include "sdk/shell/access_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include <oru_sdk/error.h>
#include <oru_sdk/logger.h>

#include "sdk/shell/node_json_writer.h"

namespace zelko {
namespace oru_sdk {
namespace shell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What one client, or all of them, can hold. Every open connection holds a worker, from
// its accept until it is closed, also while it is idle between requests; so the bound on
// open connections lies below the number of workers. A newcomer beyond a bound takes the
// place of the oldest connection (of its own client address, when that address is at
// its share) that has no request in progress: idle between requests, or still sending
// its request line and headers. A connection that has had no request yet is given the
// first-request grace to send its head before it can be replaced: otherwise, under a
// crowd of one address, each newcomer would replace the one before it while that one's
// head is still on its way in, and no new connection would ever get its request
// served. Only when every connection it could replace is inside a request (or within
// its grace), for as long as the room wait, is it refused. The spare workers run the
// newcomers that wait for room; a connection that finds no worker free is refused at
// once on the accepting thread.
constexpr std::size_t kMaxConnections = 64;           // open at once, in all
constexpr std::size_t kMaxConnectionsPerClient = 16;  // open at once from one client address
constexpr std::size_t kWorkers = kMaxConnections + 8;
constexpr milliseconds kRoomWait{2000};  // a newcomer's wait for a connection to replace
constexpr milliseconds kFirstRequestGrace{1000};  // a new connection's time to send its head
constexpr std::size_t kRequestsPerConnection = 100;
constexpr milliseconds kIdleTimeout{5000};   // for a request's first byte, also the first request's
constexpr milliseconds kHeadTimeout{5000};   // for the request line and headers, from the first byte
constexpr std::size_t kHeadLimit = 64 * 1024;  // bytes of the request line and headers
constexpr milliseconds kReadTimeout{5000};   // without a byte of the body
constexpr milliseconds kWriteTimeout{5000};  // without the client taking a byte of the answer
// After a refusal the body may still be arriving: the answer is sent, then what arrives
// is dropped for a short while before the close, so that the client reads the answer
// rather than a reset.
constexpr milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 256 * 1024;

// Waits until `fd` is ready for `events` (or failed); false at the timeout.
bool wait_ready(int fd, short events, milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool address_of(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

}  // namespace

// One accepted connection as the server reads and writes it. It buffers what arrives,
// and gives a request's line and headers a deadline and a size limit as a whole (a
// client that sends them a byte at a time gains nothing); a body only has to keep
// coming. Sends never block beyond the write timeout.
class GuardedStream : public httplib::Stream {
 public:
  explicit GuardedStream(int fd) : fd_(fd) {}

  // Waits for the first byte of the next request; false when the client closed the
  // connection, sent nothing within the idle timeout or the connection made room for a
  // newcomer.
  bool wait_for_request() {
    if (evicted() || (begin_ == end_ && fill(kIdleTimeout) <= 0) || evicted()) return false;
    in_head_ = true;
    head_deadline_ = Clock::now() + kHeadTimeout;
    head_bytes_ = 0;
    return true;
  }
  // The request's headers are in; what follows is its body.
  void end_head() { in_head_ = false; }
  // The request was refused before its body was read: the connection ends after the
  // answer.
  void close_after_answer() { refused_ = true; }
  bool refused() const { return refused_; }
  // Closed to make room for a newcomer (set by the server, which also shuts down the
  // reading side so that a wait for the client's bytes ends at once).
  void evict() { evicted_ = true; }
  bool evicted() const { return evicted_; }
  // A request that ended inside its head (timeout, limit, malformed) leaves nothing to
  // read the next one from.
  bool must_close() const { return refused_ || in_head_; }

  bool is_readable() const override { return begin_ != end_ || wait_ready(fd_, POLLIN, kReadTimeout); }
  bool is_writable() const override { return wait_ready(fd_, POLLOUT, kWriteTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      milliseconds timeout = kReadTimeout;
      if (in_head_) {
        timeout = std::chrono::duration_cast<milliseconds>(head_deadline_ - Clock::now());
        if (timeout.count() <= 0) return -1;
      }
      const ssize_t got = fill(timeout);
      if (got <= 0) return got;
    }
    const std::size_t n = std::min(size, end_ - begin_);
    if (in_head_) {
      if (head_bytes_ + n > kHeadLimit) return -1;
      head_bytes_ += n;
    }
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      if (!wait_ready(fd_, POLLOUT, kWriteTimeout)) return -1;
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || !address_of(a, ip, port)) {
      ip.clear();
      port = 0;
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || !address_of(a, ip, port)) {
      ip.clear();
      port = 0;
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  // Reads what has arrived into the empty buffer; -1 at the timeout or on an error,
  // 0 when the client closed.
  ssize_t fill(milliseconds timeout) {
    begin_ = end_ = 0;
    for (;;) {
      if (!wait_ready(fd_, POLLIN, timeout)) return -1;
      const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n > 0) end_ = static_cast<std::size_t>(n);
      return n;
    }
  }

  int fd_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool in_head_ = false;
  Clock::time_point head_deadline_{};
  std::size_t head_bytes_ = 0;
  bool refused_ = false;
  std::atomic<bool> evicted_{false};
};

namespace {

// The connection whose request the calling worker is handling.
thread_local GuardedStream* t_connection = nullptr;

// The refusal of a connection beyond a bound.
const std::string& busy_answer() {
  static const std::string text = [] {
    const std::string body = JsonObject().add("error", "too many connections; try again later").str();
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  return text;
}

// Set while a connection runs on the accepting thread because no worker was free: it
// is refused at once.
thread_local bool t_no_worker = false;

// The workers of the access interface: a fixed set of threads, made at the start. A
// thread that cannot be made is logged and tried again at the next connection; a
// connection that finds no worker free runs at once on the accepting thread, which
// refuses it (t_no_worker) instead of letting it wait.
class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(std::size_t size) : size_(size) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (threads_.size() < size_ && add_locked()) {
    }
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (threads_.size() < size_) add_locked();
    if (jobs_.size() >= idle_) {
      lock.unlock();
      t_no_worker = true;
      fn();
      t_no_worker = false;
      return;
    }
    jobs_.push_back(std::move(fn));
    lock.unlock();
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  bool add_locked() {
    try {
      threads_.emplace_back([this] { run(); });
      ++idle_;  // free from its start on
      return true;
    } catch (const std::exception& e) {  // std::system_error, std::bad_alloc
      const auto now = Clock::now();
      if (now - failure_logged_ >= std::chrono::seconds(10)) {
        failure_logged_ = now;
        log_message(LogLevel::Error, make_oru_error(errc::busy),
                    "access interface: cannot start a worker (" + std::to_string(threads_.size()) + " of " +
                        std::to_string(size_) + " run): " + e.what());
      }
      return false;
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      ++idle_;
    }
  }

  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;  // threads not running a job; each queued job has one
  bool stopping_ = false;
  Clock::time_point failure_logged_{};
};

// After the answer to a refused request: the client learns that nothing more is read,
// and what it still sends is dropped for a short while before the close.
void linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto end = Clock::now() + kLingerTime;
  std::array<char, 4096> scratch;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (left.count() <= 0 || !wait_ready(fd, POLLIN, left)) break;
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (n > 0) dropped += static_cast<std::size_t>(n);
  }
}

}  // namespace

GuardedServer::GuardedServer() {
  new_task_queue = [] { return new WorkerPool(kWorkers); };
  // Only for the Keep-Alive header of the answers: the connections are run below.
  set_keep_alive_max_count(kRequestsPerConnection);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count());
}

bool GuardedServer::on_loopback() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

void GuardedServer::widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

bool GuardedServer::bound_address(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  return ::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0 && address_of(a, ip, port);
}

void GuardedServer::close_connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = true;
  for (const auto& entry : open_) ::shutdown(entry.first, SHUT_RDWR);
  room_.notify_all();
}

bool GuardedServer::request_evicted() { return t_connection && t_connection->evicted(); }

void GuardedServer::close_after_answer() {
  if (t_connection) t_connection->close_after_answer();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // Answers are written in parts (headers, then body): without this, a kept-alive
  // connection's next answer waits for the client's delayed acknowledgement.
  const int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  GuardedStream stream(sock);
  std::string client;
  int port = 0;
  stream.get_remote_ip_and_port(client, port);
  if (t_no_worker || !enter(sock, client, stream)) {
    const std::string& busy = busy_answer();
    ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(sock);
    return false;
  }
  bool ok = true;
  for (std::size_t n = 1; ok && n <= kRequestsPerConnection && svr_sock_ != INVALID_SOCKET; ++n) {
    if (!stream.wait_for_request()) break;
    bool connection_closed = false;
    t_connection = &stream;
    ok = process_request(stream, n == kRequestsPerConnection, connection_closed, [&](httplib::Request& req) {
      stream.end_head();
      // Made room for a newcomer while its head came in: refused (see AccessServer::admit()).
      if (!in_request(sock, true)) stream.close_after_answer();
      // The connection's last request: it no longer counts, so that the client's next
      // connection, which may come as soon as the answer is out, finds its place free.
      if (n == kRequestsPerConnection || req.get_header_value("Connection") == "close") uncount(sock);
      // A request without either header has no body; left alone, httplib would
      // read one until the client closes the connection.
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
        req.set_header("Content-Length", "0");
    });
    in_request(sock, false);
    t_connection = nullptr;
    if (connection_closed || stream.must_close()) break;
  }
  uncount(sock);
  if (stream.refused()) linger(sock);
  leave(sock);
  ::close(sock);
  return ok;
}

bool GuardedServer::enter(int fd, const std::string& client, GuardedStream& stream) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto until = Clock::now() + kRoomWait;
  for (;;) {
    if (closing_) return false;
    const auto mine = per_client_.find(client);
    const bool share_full = mine != per_client_.end() && mine->second >= kMaxConnectionsPerClient;
    if (!share_full && counted_ < kMaxConnections) break;
    Open* oldest = nullptr;
    int oldest_fd = -1;
    const auto now = Clock::now();
    auto wake = until;  // the room wait's end, or the end of a grace that comes first
    for (auto& [other_fd, other] : open_) {
      if (!other.counted || other.in_request || (share_full && other.client != client)) continue;
      if (!other.served && now < other.opened + kFirstRequestGrace) {
        wake = std::min(wake, other.opened + kFirstRequestGrace);
        continue;
      }
      if (!oldest || other.order < oldest->order) {
        oldest = &other;
        oldest_fd = other_fd;
      }
    }
    if (oldest) {
      // Its reading side is shut so that a wait for its next request or the rest of
      // its head ends at once; its worker then closes it.
      oldest->stream->evict();
      uncount_locked(*oldest);
      ::shutdown(oldest_fd, SHUT_RD);
      continue;
    }
    if (now >= until) return false;
    room_.wait_until(lock, wake);
  }
  ++per_client_[client];
  ++counted_;
  open_.emplace(fd, Open{client, &stream, next_order_++, Clock::now()});
  return true;
}

bool GuardedServer::in_request(int fd, bool begins) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = open_.find(fd);
  if (it == open_.end() || it->second.stream->evicted()) return false;
  it->second.in_request = begins;
  if (begins) it->second.served = true;
  if (!begins) room_.notify_all();
  return true;
}

void GuardedServer::uncount(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = open_.find(fd);
  if (it != open_.end()) uncount_locked(it->second);
}

void GuardedServer::leave(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = open_.find(fd);
  if (it == open_.end()) return;
  uncount_locked(it->second);
  open_.erase(it);
}

void GuardedServer::uncount_locked(Open& open) {
  if (!open.counted) return;
  room_.notify_all();
  open.counted = false;
  --counted_;
  const auto mine = per_client_.find(open.client);
  if (--mine->second == 0) per_client_.erase(mine);
}

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
