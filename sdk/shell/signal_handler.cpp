// SIGINT/SIGTERM -> stop request, through a self-pipe so that the waiting thread never
// depends on which thread the kernel picks to run the handler.

#include <oru_sdk/signal_handler.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zelko {
namespace oru_sdk {
namespace {

std::atomic<bool> g_installed{false};
std::atomic<int> g_stop_count{0};
std::atomic<int> g_stop_signal{0};
std::atomic<bool> g_stop_requested{false};
std::atomic<int> g_write_fd{-1};
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};
struct sigaction g_previous_pipe {};

extern "C" void on_stop_signal(int sig) {
  // Only async-signal-safe calls here.
  if (g_stop_count.fetch_add(1) > 0) _exit(128 + sig);
  g_stop_signal.store(sig);
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    errno = saved;
  }
}

}  // namespace

SignalHandler::SignalHandler() {
  if (g_installed.exchange(true)) throw std::runtime_error("a signal handler is installed already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_installed = false;
    throw std::runtime_error(std::string("cannot create the signal pipe: ") + std::strerror(errno));
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  g_stop_count = 0;
  g_stop_signal = 0;
  g_stop_requested = false;
  g_write_fd = write_fd_;

  ::sigaction(SIGINT, nullptr, &g_previous_int);
  ::sigaction(SIGTERM, nullptr, &g_previous_term);
  ::sigaction(SIGPIPE, nullptr, &g_previous_pipe);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0 ||
      ::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    const std::string reason = std::strerror(errno);
    uninstall();
    throw std::runtime_error("cannot install the signal handlers: " + reason);
  }
}

SignalHandler::~SignalHandler() { uninstall(); }

void SignalHandler::uninstall() {
  // The previous dispositions were read before any was replaced.
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::sigaction(SIGPIPE, &g_previous_pipe, nullptr);
  g_write_fd = -1;
  ::close(read_fd_);
  ::close(write_fd_);
  g_installed = false;
}

int SignalHandler::wait_for_stop() {
  for (;;) {
    // The handler stores the signal number before it writes to the pipe.
    if (const int sig = g_stop_signal.load()) return sig;
    if (g_stop_requested.load()) return 0;
    pollfd p{read_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    if (r > 0) {
      char buf[16];
      while (::read(read_fd_, buf, sizeof buf) > 0) {
      }
    }
  }
}

bool SignalHandler::stop_requested() const { return g_stop_count.load() > 0; }

void SignalHandler::request_stop() {
  // Counts as the first stop request only; a later signal then ends the process at once.
  int expected = 0;
  g_stop_count.compare_exchange_strong(expected, 1);
  g_stop_requested = true;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(write_fd_, &byte, 1);
}

}  // namespace oru_sdk
}  // namespace zelko
