#pragma once
// SignalHandler: turns SIGINT and SIGTERM into a stop request for the link's main loop.
//
// The first signal asks the link to stop (it reports disconnected, closes the access
// interface and writes the store); one that comes while the link is still starting is
// kept, and the start stops at its next step. A second signal ends the process at once, with
// status 128 + the signal number. SIGPIPE is ignored, so a peer that closes its
// connection early never ends the process. One handler may exist at a time; the
// destructor restores the previous dispositions.

#include <atomic>

namespace zelko {
namespace oru_sdk {

class SignalHandler {
 public:
  // Throws std::runtime_error when another SignalHandler exists or the handlers cannot
  // be installed.
  SignalHandler();
  ~SignalHandler();
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

  // Blocks until a stop was requested; gives the signal number, 0 for request_stop().
  int wait_for_stop();
  bool stop_requested() const;
  // Asks for a stop as a first signal would.
  void request_stop();

 private:
  void uninstall();

  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace oru_sdk
}  // namespace zelko
