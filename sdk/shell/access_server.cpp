#include "sdk/shell/access_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <oru_sdk/error.h>
#include <oru_sdk/invocation.h>
#include <oru_sdk/json.h>

#include "sdk/shell/access_connections.h"
#include "sdk/shell/node_json_writer.h"

namespace zelko {
namespace oru_sdk {
namespace shell {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kJson = "application/json";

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

// The answer of a request whose connection was closed to make room for a newcomer
// before its head was in.
const char* const kMadeRoom = "the connection was closed to make room for another; try again";

}  // namespace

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
      if (GuardedServer::request_evicted()) {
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
  bool ok = !GuardedServer::request_evicted();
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
    GuardedServer::close_after_answer();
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
  if (const auto info = target(req, res, level)) answer(res, 200, node_text(*info));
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
