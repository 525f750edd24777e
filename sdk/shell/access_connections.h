#pragma once
// The connections of the access interface: httplib's server running its accepted
// connections itself, so that each is read with deadlines and limits and the
// connections open at once are bounded (the figures are in access_connections.cpp).

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zelko {
namespace oru_sdk {
namespace shell {

class GuardedStream;

// httplib's server with connections of its own: accepted connections are counted per
// client address and in all, read through GuardedStream, and closed after a refusal.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer();

  bool on_loopback() const;

  // Lets a burst of connections wait in the kernel's queue rather than retry their
  // connect; httplib listens with a queue of 5.
  void widen_backlog();

  // The address of the listening socket, with the port the system picked for port 0.
  bool bound_address(std::string& ip, int& port) const;

  // Ends every open connection and refuses those still to come; for the stop, after
  // the listening socket is closed.
  void close_connections();

  // For the request that the calling worker is handling (nothing elsewhere): whether its
  // connection was closed to make room for a newcomer, and that its connection ends
  // after the answer, its body left unread.
  static bool request_evicted();
  static void close_after_answer();

 private:
  bool process_and_close_socket(socket_t sock) override;

  struct Open {
    std::string client;
    GuardedStream* stream;
    std::uint64_t order;      // of arrival: the lowest is the oldest
    std::chrono::steady_clock::time_point opened;
    bool in_request = false;  // from its headers until its answer is written
    bool served = false;      // a request of it has begun
    bool counted = true;      // false once it made room for a newcomer or is closing
  };

  // Counts a new connection; at a bound it takes the place of the oldest connection it
  // may replace, waiting up to the room wait for one. False: refused.
  bool enter(int fd, const std::string& client, GuardedStream& stream);
  // A request of `fd` begins (its headers are in) or ends. False when it begins on a
  // connection that made room for a newcomer meanwhile.
  bool in_request(int fd, bool begins);
  // The connection closes after its current answer: it no longer counts.
  void uncount(int fd);
  // After this the stop no longer touches `fd`, which the caller then closes.
  void leave(int fd);
  void uncount_locked(Open& open);

  std::mutex mutex_;
  std::condition_variable room_;  // a connection left, or ended a request
  std::map<int, Open> open_;      // socket -> connection, until its worker closes it
  std::map<std::string, std::size_t> per_client_;  // counted connections by client address
  std::size_t counted_ = 0;
  std::uint64_t next_order_ = 0;
  bool closing_ = false;
};

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
