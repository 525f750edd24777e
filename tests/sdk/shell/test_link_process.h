#pragma once
// Runs the link under test (TEST_LINK_PATH: test_link_main.cpp, or modbus-link) as a
// real process in a fresh folder, and talks to its access interface with httplib's
// client. A link started here takes a port the system picks (port 0) and is reached on
// the port its start's log line names, so that no two tests can meet on one port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <oru_sdk/json.h>
#include <oru_sdk/variant.h>

#include "tests/support/deadline.h"

namespace shell_test {

using namespace std::chrono_literals;
using zelko::oru_sdk::VariantBase;

using modbus_test::kDeadline;

inline bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A socket bound to a free loopback port, which it gives in `port`. Held bound, it keeps
// the port from every other socket: a port where nothing answers.
inline int bound_loopback_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A fresh folder, removed again at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "shell_test_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The port in the start's log line ("access interface on http://<host>:<port>/api/") in
// `log`; 0 when the line is not there (yet).
inline int logged_port(const std::string& log) {
  static const std::string kLine = "access interface on http://";
  const auto at = log.find(kLine);
  if (at == std::string::npos) return 0;
  const auto end = log.find("/api/", at);
  const auto colon = log.rfind(':', end);
  if (end == std::string::npos || colon == std::string::npos || colon < at + kLine.size()) return 0;
  return std::atoi(log.substr(colon + 1, end - colon - 1).c_str());
}

// One run of the link. Its working directory is `folder`; standard output and error go
// to files there. `log_file` is where its settings make it log (relative to `folder`),
// empty for standard error; only what this run adds to it counts.
class LinkRun {
 public:
  LinkRun(const std::string& folder, std::vector<std::string> args, const std::string& name = "run",
          const std::string& log_file = {})
      : folder_(folder),
        out_(folder + "/" + name + ".out"),
        err_(folder + "/" + name + ".err"),
        log_(log_file.empty() ? err_ : log_file[0] == '/' ? log_file : folder + "/" + log_file),
        log_start_(log_file.empty() ? 0 : read_text(log_).size()) {
    std::vector<std::string> argv_text{TEST_LINK_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The link ends its process without joining the threads still running (a forced
    // stop, or threads that end with the process): a thread-sanitizer build would call
    // that a thread leak, which here is the intended ending.
    std::vector<std::string> env_text;
    bool tsan_set = false;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("TSAN_OPTIONS=", 0) == 0) {
        entry += ":report_thread_leaks=0";
        tsan_set = true;
      }
      env_text.push_back(std::move(entry));
    }
    if (!tsan_set) env_text.push_back("TSAN_OPTIONS=report_thread_leaks=0");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Emptied here already, so that nothing of an earlier run of the same name is read.
    write_text(out_, "");
    write_text(err_, "");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec. The link dies with the
      // test, also when the test crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(125);
      if (::chdir(folder_.c_str()) != 0) ::_exit(126);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~LinkRun() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
  }
  LinkRun(const LinkRun&) = delete;
  LinkRun& operator=(const LinkRun&) = delete;

  bool running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    return !exited_;
  }
  void send(int sig) { ::kill(pid_, sig); }
  // Waits for the end of the process; false when it still runs at the deadline.
  bool wait_exit(std::chrono::milliseconds timeout = kDeadline) {
    return poll_until([this] { return !running(); }, timeout);
  }
  bool exited_normally() const { return exited_ && WIFEXITED(status_); }
  int exit_status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  int raw_status() const { return status_; }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }
  // What this run logged so far.
  std::string log() const {
    const std::string text = read_text(log_);
    return text.size() > log_start_ ? text.substr(log_start_) : std::string();
  }
  // Waits until the start's log line names the port the link serves on, and gives it; 0
  // when the process ended first or at the deadline.
  int wait_port(std::chrono::milliseconds timeout = kDeadline) {
    int port = 0;
    poll_until([&] { return (port = logged_port(log())) != 0 || !running(); }, timeout);
    return port;
  }

 private:
  std::string folder_;
  std::string out_;
  std::string err_;
  std::string log_;
  std::size_t log_start_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Starts the link in `folder` with `args` (see LinkRun) and waits until it serves; `port`
// gets the port its start's log line names. The link's settings give it port 0, so that
// the system picks a free one. When it does not start, the test fails and `port` is 0.
inline std::unique_ptr<LinkRun> start_link(const std::string& folder, const std::vector<std::string>& args,
                                           const std::string& name, const std::string& log_file, int& port) {
  auto run = std::make_unique<LinkRun>(folder, args, name, log_file);
  port = run->wait_port();
  if (port == 0) ADD_FAILURE() << "the link does not serve: " << run->err();
  return run;
}

struct Reply {
  int status = 0;  // 0: no answer (connection failed)
  std::string body;
  VariantBase json() const { return zelko::oru_sdk::json::from_json_string(body); }
};

// httplib client of one access interface; `token` empty sends no Authorization.
class Access {
 public:
  explicit Access(int port, std::string token = {}) : client_("127.0.0.1", port), token_(std::move(token)) {
    client_.set_connection_timeout(5s);
    client_.set_read_timeout(60s);
  }
  void set_token(std::string token) { token_ = std::move(token); }

  Reply get(const std::string& path) { return reply(client_.Get(path.c_str(), headers())); }
  Reply post(const std::string& path, const std::string& body) {
    return reply(client_.Post(path.c_str(), headers(), body, "application/json"));
  }
  // Waits until the interface answers; false when `run` ended first or at the deadline.
  bool wait_ready(LinkRun& run) {
    return poll_until([&] { return !run.running() || get("/api/node/").status != 0; }) && run.running();
  }

 private:
  httplib::Headers headers() const {
    if (token_.empty()) return {};
    return {{"Authorization", "Bearer " + token_}};
  }
  static Reply reply(const httplib::Result& r) {
    if (!r) return {};
    return {r->status, r->body};
  }
  httplib::Client client_;
  std::string token_;
};

// A plain TCP connection to the access interface, for what no HTTP client sends: half
// requests, bodies that are refused, many connections at once. `from` is the loopback
// address it comes from (all of 127.0.0.0/8 is loopback), so that tests can act as
// several clients.
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& from = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Sends all of `text`; false when the peer closed or reset the connection first.
  bool send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // What the server sends until it closes the connection; `closed` tells whether it
  // did before the deadline.
  std::string read_to_close(bool& closed, std::chrono::milliseconds timeout = kDeadline) {
    std::string text;
    closed = false;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;  // the end, or a reset after the answer
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The status code of an HTTP answer's first line; 0 for none.
inline int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

}  // namespace shell_test
