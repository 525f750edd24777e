#include "sdk/shell/access_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <oru_sdk/error.h>
#include <oru_sdk/invocation.h>
#include <oru_sdk/json.h>
#include <oru_sdk/logger.h>

namespace zelko {
namespace oru_sdk {
namespace shell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const kJson = "application/json";
// Bytes of a tree answer written before they are sent.
constexpr std::size_t kTreePiece = std::size_t(256) << 10;

// What one client, or all of them, can hold. Every open connection holds a worker, from
// its accept until it is closed, also while it is idle between requests; so the bound on
// open connections lies below the number of workers. A newcomer beyond a bound takes the
// place of the oldest connection (of its own client address, when that address is at
// its share) that has no request in progress: idle between requests, or still sending
// its request line and headers. Only when every connection it could replace is inside a
// request, for as long as the room wait, is it refused. The spare workers run the
// newcomers that wait for room; a connection that finds no worker free is refused at
// once on the accepting thread.
constexpr std::size_t kMaxConnections = 64;           // open at once, in all
constexpr std::size_t kMaxConnectionsPerClient = 16;  // open at once from one client address
constexpr std::size_t kWorkers = kMaxConnections + 8;
constexpr milliseconds kRoomWait{2000};  // a newcomer's wait for a connection to replace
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

// The connection whose request the calling worker is handling.
thread_local GuardedStream* t_connection = nullptr;

// Builds JSON object text member by member, keeping the order given; leaf values are
// written by the SDK's Variant writer.
class JsonObject {
 public:
  JsonObject& add(const std::string& key, const VariantBase& value) { return raw(key, json::to_json_string(value)); }
  JsonObject& raw(const std::string& key, const std::string& json_text) {
    if (!text_.empty()) text_ += ',';
    text_ += json::to_json_string(VariantBase(key));
    text_ += ':';
    text_ += json_text;
    return *this;
  }
  std::string str() const { return "{" + text_ + "}"; }

 private:
  std::string text_;
};


// The JSON text of leaf values, appended to `out` as the SDK's Variant writer writes
// them. Plain text, integers, booleans and null are written here (most of a tree);
// doubles, containers and text that needs escapes or may hold UTF-8 are left to the
// Variant writer, so every byte stays as it writes it.
void put_text(std::string& out, const std::string& text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      out += json::to_json_string(VariantBase(text));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

template <class Number>
void put_number(std::string& out, Number n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void put_value(std::string& out, const VariantBase& value) {
  switch (value.get_type()) {
    case VariantType::Null: out += "null"; return;
    case VariantType::Bool: out += value.get_bool() ? "true" : "false"; return;
    case VariantType::Int: put_number(out, value.get_int()); return;
    case VariantType::UInt: put_number(out, value.get_uint()); return;
    case VariantType::String: put_text(out, value.get_string()); return;
    default: out += json::to_json_string(value); return;
  }
}

void put_time(std::string& out, const Timestamp& ts) {
  if (ts == Timestamp{}) {
    out += "null";
  } else {
    put_text(out, format_utc(ts));
  }
}

// The text of a parameter around its default: the same for every parameter of one shape.
void put_parameter_head(std::string& out, const ActionParameter& p) {
  out += "{\"name\":";
  put_text(out, p.get_name());
  out += ",\"type\":";
  put_text(out, to_string(p.get_type()));
  out += ",\"default\":";
}

void put_parameter_tail(std::string& out, const ActionParameter& p) {
  if (!p.get_enum_values().empty()) {
    out += ",\"choices\":[";
    const std::string& all = p.get_enum_values();
    std::size_t start = 0;
    for (;;) {
      const auto comma = all.find(',', start);
      put_text(out, all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      out += ',';
      start = comma + 1;
    }
    out += ']';
  }
  if (p.get_editor_kind() == EditorKind::MinMax) {
    out += ",\"editor\":\"min_max\",\"min\":";
    put_value(out, p.get_min_max().min);
    out += ",\"max\":";
    put_value(out, p.get_min_max().max);
  } else if (p.get_editor_kind() == EditorKind::TextArea) {
    out += ",\"editor\":\"text_area\"";
  }
  out += '}';
}

// The texts of the parameter shapes met in one read of many nodes: most actions of a
// tree offer the same parameters (with their own defaults), written once here.
class ShapeTexts {
 public:
  void put(std::string& out, const ActionParameter& p) {
    auto it = texts_.find(p.get_shape().get());
    if (it == texts_.end()) {
      if (texts_.size() >= kMaxShapes) return put_uncached(out, p);
      Texts t;
      t.shape = p.get_shape();  // held: the address stays this shape's while cached
      put_parameter_head(t.head, p);
      put_parameter_tail(t.tail, p);
      it = texts_.emplace(t.shape.get(), std::move(t)).first;
    }
    out += it->second.head;
    put_value(out, p.get_default_value());
    out += it->second.tail;
  }

  static void put_uncached(std::string& out, const ActionParameter& p) {
    put_parameter_head(out, p);
    put_value(out, p.get_default_value());
    put_parameter_tail(out, p);
  }

 private:
  static constexpr std::size_t kMaxShapes = 4096;
  struct Texts {
    std::shared_ptr<const ActionParameter::Shape> shape;
    std::string head;
    std::string tail;
  };
  std::unordered_map<const ActionParameter::Shape*, Texts> texts_;
};

void put_action(std::string& out, const Action& action, ShapeTexts* shapes) {
  out += "{\"permission\":";
  put_number(out, static_cast<int>(action.get_permission_level()));
  out += ",\"params\":[";
  bool first = true;
  for (const auto& p : action.get_params()) {
    if (!first) out += ',';
    first = false;
    if (shapes) {
      shapes->put(out, p);
    } else {
      ShapeTexts::put_uncached(out, p);
    }
  }
  out += "],\"columns\":[";
  first = true;
  for (const auto& c : action.get_columns()) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    put_text(out, c.get_name());
    out += ",\"type\":";
    put_text(out, to_string(c.get_type()));
    out += '}';
  }
  out += "]}";
}

// One node's object without its closing brace: the tree answer adds its "nodes".
void put_node(std::string& out, const NodeInfo& info, ShapeTexts* shapes = nullptr) {
  out += "{\"path\":";
  put_text(out, info.path.to_string());
  out += ",\"name\":";
  put_text(out, info.path.is_root() ? std::string() : info.path.get_name());
  out += ",\"profile\":";
  put_text(out, info.profile);
  out += ",\"display_name\":";
  put_text(out, info.display_name);
  out += ",\"type\":";
  put_text(out, to_string(info.value_type));
  out += ",\"value\":";
  put_value(out, info.value);
  out += ",\"ts\":";
  put_time(out, info.ts);
  out += ",\"serializable\":";
  put_number(out, static_cast<int>(info.serializable));
  out += info.hidden ? ",\"hidden\":true,\"attributes\":{" : ",\"hidden\":false,\"attributes\":{";
  bool first = true;
  for (const auto& key : info.attribute_order) {
    const auto it = info.attributes.find(key);
    if (it == info.attributes.end()) continue;
    if (!first) out += ',';
    first = false;
    put_text(out, key);
    out += ':';
    put_value(out, it->second);
  }
  out += "},\"children\":[";
  for (std::size_t i = 0; i < info.children.size(); ++i) {
    if (i) out += ',';
    put_text(out, info.children[i]);
  }
  out += ']';
  if (info.action) {
    out += ",\"action\":";
    put_action(out, *info.action, shapes);
  }
}

void answer(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.body = std::move(body);
  res.set_header("Content-Type", kJson);
}

void answer_error(httplib::Response& res, int status, const std::string& text) {
  answer(res, status, JsonObject().add("error", text).str());
}

// The answer of a read of the node at `path`; no text: there is no node.
void answer_read(httplib::Response& res, const NodePath& path, std::optional<std::string> text) {
  if (!text) return answer_error(res, 404, "no node at '" + path.to_string() + "'");
  answer(res, 200, std::move(*text));
}

NodePath path_of(const httplib::Request& req) {
  const std::string tail = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
  const std::string clean = NodePath::cleanup_path(tail.empty() ? "/" : tail);
  return NodePath(clean.empty() ? "/" : clean);
}

// The refusal of a connection beyond a bound.
const std::string& busy_answer() {
  static const std::string text = [] {
    const std::string body = JsonObject().add("error", "too many connections; try again later").str();
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  return text;
}

// The answer of a request whose connection was closed to make room for a newcomer
// before its head was in.
const char* const kMadeRoom = "the connection was closed to make room for another; try again";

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

// httplib's server with connections of its own: accepted connections are counted per
// client address and in all, read through GuardedStream, and closed after a refusal.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer() {
    new_task_queue = [] { return new WorkerPool(kWorkers); };
    // Only for the Keep-Alive header of the answers: the connections are run below.
    set_keep_alive_max_count(kRequestsPerConnection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count());
  }

  bool on_loopback() const {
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

  // Lets a burst of connections wait in the kernel's queue rather than retry their
  // connect; httplib listens with a queue of 5.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  // The address of the listening socket, with the port the system picked for port 0.
  bool bound_address(std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    return ::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0 && address_of(a, ip, port);
  }

  // Ends every open connection and refuses those still to come; for the stop, after
  // the listening socket is closed.
  void close_connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (const auto& entry : open_) ::shutdown(entry.first, SHUT_RDWR);
    room_.notify_all();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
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
        // Made room for a newcomer while its head came in: refused (see admit()).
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

  struct Open {
    std::string client;
    GuardedStream* stream;
    std::uint64_t order;      // of arrival: the lowest is the oldest
    bool in_request = false;  // from its headers until its answer is written
    bool counted = true;      // false once it made room for a newcomer or is closing
  };

  // Counts a new connection; at a bound it takes the place of the oldest connection it
  // may replace, waiting up to the room wait for one. False: refused.
  bool enter(int fd, const std::string& client, GuardedStream& stream) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto until = Clock::now() + kRoomWait;
    for (;;) {
      if (closing_) return false;
      const auto mine = per_client_.find(client);
      const bool share_full = mine != per_client_.end() && mine->second >= kMaxConnectionsPerClient;
      if (!share_full && counted_ < kMaxConnections) break;
      Open* oldest = nullptr;
      int oldest_fd = -1;
      for (auto& [other_fd, other] : open_) {
        if (!other.counted || other.in_request || (share_full && other.client != client)) continue;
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
      if (room_.wait_until(lock, until) == std::cv_status::timeout) return false;
    }
    ++per_client_[client];
    ++counted_;
    open_.emplace(fd, Open{client, &stream, next_order_++});
    return true;
  }

  // A request of `fd` begins (its headers are in) or ends. False when it begins on a
  // connection that made room for a newcomer meanwhile.
  bool in_request(int fd, bool begins) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(fd);
    if (it == open_.end() || it->second.stream->evicted()) return false;
    it->second.in_request = begins;
    if (!begins) room_.notify_all();
    return true;
  }

  // The connection closes after its current answer: it no longer counts.
  void uncount(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(fd);
    if (it != open_.end()) uncount_locked(it->second);
  }

  // After this the stop no longer touches `fd`, which the caller then closes.
  void leave(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(fd);
    if (it == open_.end()) return;
    uncount_locked(it->second);
    open_.erase(it);
  }

  void uncount_locked(Open& open) {
    if (!open.counted) return;
    room_.notify_all();
    open.counted = false;
    --counted_;
    const auto mine = per_client_.find(open.client);
    if (--mine->second == 0) per_client_.erase(mine);
  }

  std::mutex mutex_;
  std::condition_variable room_;  // a connection left, or ended a request
  std::map<int, Open> open_;      // socket -> connection, until its worker closes it
  std::map<std::string, std::size_t> per_client_;  // counted connections by client address
  std::size_t counted_ = 0;
  std::uint64_t next_order_ = 0;
  bool closing_ = false;
};

bool write_tree(const Link& link, const NodePath& path, std::size_t piece,
                const std::function<bool(const std::string&)>& put) {
  // Each node's object stays open for its subtree ("nodes"), which follows it in the
  // read; it closes once the read comes back to its depth or ends.
  std::string out;
  out.reserve(piece + piece / 4);
  std::size_t open = 0;
  bool taking = true;  // `put` still takes pieces
  ShapeTexts shapes;
  const bool found = link.read_subtree(path, [&](const NodeInfo& info, std::size_t depth) {
    if (!taking) return;
    for (; open > depth; --open) out += "]}";
    if (depth > 0 && out.back() != '[') out += ',';
    put_node(out, info, &shapes);
    out += ",\"nodes\":[";
    ++open;
    if (out.size() < piece) return;
    // The last byte stays: the next node looks at it to place its comma.
    const char last = out.back();
    out.pop_back();
    taking = put(out);
    out.assign(1, last);
  });
  if (!found) return false;
  for (; open > 0; --open) out += "]}";
  if (taking) put(out);
  return true;
}

std::optional<std::string> tree_text(const Link& link, const NodePath& path) {
  std::string text;
  const bool found = write_tree(link, path, std::size_t(1) << 20, [&](const std::string& piece) {
    text += piece;
    return true;
  });
  if (!found) return std::nullopt;
  return text;
}

std::optional<std::string> values_text(const Link& link, const NodePath& path) {
  std::string out = "{\"values\":[";
  const bool found = link.read_subtree(path, [&](const NodeInfo& info, std::size_t depth) {
    if (depth > 0) out += ',';
    out += "{\"path\":";
    put_text(out, info.path.to_string());
    out += ",\"value\":";
    put_value(out, info.value);
    out += ",\"ts\":";
    put_time(out, info.ts);
    out += '}';
  });
  if (!found) return std::nullopt;
  return out + "]}";
}

// Shared by an invocation and its answer callback, which may come after the timeout.
struct PendingAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool aborted = false;  // the access interface is closing
  ActionAnswer answer;
};

AccessServer::AccessServer(Link& link, std::chrono::milliseconds invoke_timeout, std::size_t body_limit)
    : link_(link), invoke_timeout_(invoke_timeout), body_limit_(body_limit), server_(new GuardedServer) {
  using httplib::Request;
  using httplib::Response;
  // Both run once the headers are in: a client sending "Expect: 100-continue" learns of
  // a refusal before it sends its body, any other before its body is read.
  server_->set_expect_100_continue_handler(
      [this](const Request& q, Response& r) { return admit(q, r) ? 100 : r.status; });
  server_->set_pre_routing_handler([this](const Request& q, Response& r) {
    return admit(q, r) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  server_->Get(R"(/api/node(/.*)?)", [this](const Request& q, Response& r) { get_node(q, r); });
  server_->Get(R"(/api/tree(/.*)?)", [this](const Request& q, Response& r) { get_tree(q, r); });
  server_->Get(R"(/api/values(/.*)?)", [this](const Request& q, Response& r) { get_values(q, r); });
  server_->Post(R"(/api/invoke(/.*)?)", [this](const Request& q, Response& r) { invoke(q, r); });
  server_->set_error_handler([](const Request& q, Response& r) {
    if (r.body.empty()) {
      std::string text = "request refused with status " + std::to_string(r.status);
      if (r.status == 404) text = "no such resource '" + q.path + "'";
      if (r.status == 400) text = "malformed request";
      // A head cut short because its connection made room for a newcomer.
      if (t_connection && t_connection->evicted()) {
        r.status = 503;
        text = kMadeRoom;
      }
      r.set_content(JsonObject().add("error", text).str(), kJson);
    }
  });
}

AccessServer::~AccessServer() { stop(); }

void AccessServer::bind(const std::string& host, std::uint16_t port) {
  // SO_REUSEADDR only. httplib's default adds SO_REUSEPORT, with which a second link
  // would bind the port that a running link listens on, and the kernel would share the
  // connections between the two; without it that bind fails. SO_REUSEADDR still lets a
  // restarted link take its port while connections of its last run are in TIME_WAIT.
  server_->set_socket_options([](socket_t sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  errno = 0;
  if (!server_->bind_to_port(host, port)) {
    const std::string reason = errno ? std::strerror(errno) : "address not available";
    throw std::runtime_error("cannot open the access interface on " + host + ":" + std::to_string(port) + ": " +
                             reason);
  }
  server_->widen_backlog();
  int bound = port;
  if (!server_->bound_address(bound_host_, bound)) bound_host_ = host;
  bound_port_ = static_cast<std::uint16_t>(bound);
}

void AccessServer::set_tokens(AccessTokens tokens) { tokens_ = std::move(tokens); }

void AccessServer::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_returned_ = true;
  });
}

void AccessServer::stop() {
  {
    // Invocations still waiting for their answer give up, so stopping never waits for
    // a slow action handler.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    closing_ = true;
    for (const auto& p : pending_) {
      std::lock_guard<std::mutex> plock(p->mutex);
      p->aborted = true;
      p->cv.notify_all();
    }
  }
  if (!thread_.joinable()) return;
  // A stop before the server thread is listening would be lost, and the thread would
  // then serve for ever: wait until it listens.
  while (!server_->is_running() && !listen_returned_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  // The workers end with their connections; idle ones would otherwise hold the join
  // for their timeout.
  server_->close_connections();
  thread_.join();
}

bool AccessServer::on_loopback() const { return server_->on_loopback(); }

bool AccessServer::admit(const httplib::Request& req, httplib::Response& res) const {
  PermissionLevel level;
  bool ok = !(t_connection && t_connection->evicted());
  if (!ok) answer_error(res, 503, kMadeRoom);
  if (ok) ok = authorize(req, res, level);
  if (ok) {
    const std::string length = req.get_header_value("Content-Length");
    if (req.has_header("Transfer-Encoding")) {
      ok = false;
      answer_error(res, 411, "a request body must come with a Content-Length");
    } else if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos) {
      ok = false;
      answer_error(res, 400, "the Content-Length is not a number");
    } else if (std::stoull(length) > body_limit_) {
      ok = false;
      answer_error(res, 413, "the request body of " + length + " bytes is larger than the limit of " +
                                 std::to_string(body_limit_) + " bytes");
    }
  }
  if (!ok) {
    // The body, if any, stays unread: nothing more can be read from this connection.
    res.set_header("Connection", "close");
    if (t_connection) t_connection->close_after_answer();
  }
  return ok;
}

bool AccessServer::authorize(const httplib::Request& req, httplib::Response& res, PermissionLevel& level) const {
  static const std::string scheme = "Bearer ";
  const std::string header = req.get_header_value("Authorization");
  std::optional<PermissionLevel> found;
  if (header.size() > scheme.size() && header.compare(0, scheme.size(), scheme) == 0)
    found = tokens_.level_of(header.substr(scheme.size()));
  if (!found) {
    res.set_header("WWW-Authenticate", "Bearer");
    answer_error(res, 401, "a valid bearer token is required");
    return false;
  }
  level = *found;
  if (level < PermissionLevel::Read) {
    answer_error(res, 403, "the token does not grant reading");
    return false;
  }
  return true;
}

std::optional<NodeInfo> AccessServer::target(const httplib::Request& req, httplib::Response& res,
                                             PermissionLevel& level) const {
  if (!authorize(req, res, level)) return std::nullopt;
  const NodePath path = path_of(req);
  auto info = link_.snapshot(path);
  if (!info) answer_error(res, 404, "no node at '" + path.to_string() + "'");
  return info;
}

void AccessServer::get_node(const httplib::Request& req, httplib::Response& res) const {
  PermissionLevel level;
  if (const auto info = target(req, res, level)) {
    std::string text;
    put_node(text, *info);
    answer(res, 200, text + '}');
  }
}

void AccessServer::get_tree(const httplib::Request& req, httplib::Response& res) const {
  PermissionLevel level;
  if (!authorize(req, res, level)) return;
  const NodePath path = path_of(req);
  if (!link_.snapshot(path)) return answer_read(res, path, std::nullopt);
  // Written while it is read, in pieces sent as they are made: the answer of a large
  // tree is never held whole. A node removed before the read begins gives an empty
  // answer (the status is sent by then).
  res.status = 200;
  res.set_chunked_content_provider(kJson, [this, path](std::size_t, httplib::DataSink& sink) {
    write_tree(link_, path, kTreePiece, [&sink](const std::string& piece) { return sink.write(piece.data(), piece.size()); });
    sink.done();
    return true;
  });
}

void AccessServer::get_values(const httplib::Request& req, httplib::Response& res) const {
  PermissionLevel level;
  if (!authorize(req, res, level)) return;
  const NodePath path = path_of(req);
  answer_read(res, path, values_text(link_, path));
}

void AccessServer::invoke(const httplib::Request& req, httplib::Response& res) const {
  PermissionLevel level;
  const auto info = target(req, res, level);
  if (!info) return;
  const NodePath& path = info->path;
  VariantBase params = VariantMap{};
  if (req.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    try {
      params = json::from_json_string(req.body);
    } catch (const std::exception& e) {
      return answer_error(res, 400, std::string("the request body is not JSON: ") + e.what());
    }
    if (!params.is_map()) return answer_error(res, 400, "the request body must be a JSON object of parameters");
  }
  if (!info->action) return answer_error(res, 400, "the node at '" + path.to_string() + "' is not an action");
  // The parameters go to the action as sent: the declared defaults are what a form
  // would offer, not values a program meant to send.

  auto pending = std::make_shared<PendingAnswer>();
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    if (closing_) return answer_error(res, 503, "the link is stopping");
    pending_.insert(pending);
  }
  struct Unregister {
    const AccessServer& server;
    std::shared_ptr<PendingAnswer> pending;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(server.pending_mutex_);
      server.pending_.erase(pending);
    }
  } unregister{*this, pending};
  // The work learns the deadline: what it has not begun by then that cannot be taken
  // back (a value sent to a device) it never begins.
  const auto deadline = Clock::now() + invoke_timeout_;
  auto invocation = std::make_shared<Invocation>(deadline);
  link_.invoke_action(path, params, level, {}, invocation, [pending](const ActionAnswer& a) {
    {
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->answer = a;
      pending->done = true;
    }
    pending->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(pending->mutex);
  const auto answered = [&] { return pending->done || pending->aborted; };
  bool in_time = pending->cv.wait_until(lock, deadline, answered);
  bool began = false;
  if (!in_time) {
    // Given up now, unless such work has begun: then its outcome is the answer, waited
    // for a while longer. A plain timeout answer means that none of it ever begins.
    lock.unlock();
    began = invocation->give_up();
    lock.lock();
    in_time = began ? pending->cv.wait_for(lock, invoke_timeout_, answered) : answered();
  }
  if (!pending->done && pending->aborted) return answer_error(res, 503, "the link is stopping");
  if (!in_time)
    return answer_error(res, 504, "the action at '" + path.to_string() + "' did not answer within " +
                                      std::to_string(invoke_timeout_.count()) + " ms" +
                                      (began ? "; what it began to send to a device may have gone out" : ""));
  const ActionAnswer a = pending->answer;
  lock.unlock();

  if (a.error == errc::busy) return answer_error(res, 503, a.text);

  if (a.refused || a.error == errc::permission_denied)
    return answer_error(res, 403, "the action at '" + path.to_string() + "' needs permission level " +
                                      std::to_string(static_cast<int>(info->action->get_permission_level())) +
                                      ", the token grants " + std::to_string(static_cast<int>(level)));
  if (a.error == errc::not_found) return answer_error(res, 404, "no node at '" + path.to_string() + "'");
  if (a.error == errc::not_an_action)
    return answer_error(res, 400, "the node at '" + path.to_string() + "' is not an action");
  VariantArray columns;
  for (const auto& c : a.columns) columns.emplace_back(c.get_name());
  answer(res, 200,
         JsonObject()
             .add("success", a.success)
             .add("text", a.text)
             .add("columns", VariantBase(std::move(columns)))
             .add("row", VariantBase(VariantArray(a.row)))
             .str());
}

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
