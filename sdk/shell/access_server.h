#pragma once
// AccessServer: the HTTP/JSON interface through which users and programs reach the
// node tree. Every request carries "Authorization: Bearer <token>".
//
//   GET  /api/node/<path>    one node: value, time stamp, type, display name,
//                            attributes, child names and, for an action node, its
//                            permission level, parameters and result columns
//   GET  /api/tree/<path>    the node and everything below it ("nodes": subtrees)
//   GET  /api/values/<path>  path, value and time stamp of the node and every node below
//   POST /api/invoke/<path>  invoke the action node at <path> with a JSON object of
//                            parameters as the body; answers success, text, columns, row
//
// Errors answer {"error": text}: 401 without a valid token, 403 when the token's level
// is below what the request needs, 404 for a path that names no node, 400 for a body
// that is not a JSON object or a node that is not an action, 503 when the link is too
// busy to take the invocation (it did not run, or refused at once), 504 when an
// invocation has not answered in time (its handler may still finish later, but what it
// cannot take back, a value sent to a device, it never begins after the 504).
//
// Hostile or broken clients are held off before they cost more than a header: the token
// and the body's declared size are checked as soon as the headers are in, and a refused
// request (401, 403, 411, 413) is answered without reading its body and ends its
// connection. Request line and headers must arrive within a few seconds, an idle
// connection is closed after a few seconds, and the connections open at once are bounded
// per client address and in all, below the number of workers, so an accepted connection
// never waits for a worker; at a bound a newcomer takes the place of the oldest
// connection that has no request in progress (the figures are in access_connections.cpp
// and the README).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <oru_sdk/link.h>

#include "sdk/shell/access_tokens.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zelko {
namespace oru_sdk {
namespace shell {

struct PendingAnswer;

class GuardedServer;

class AccessServer {
 public:
  // `body_limit`: the largest request body taken, in bytes; a larger one is refused
  // with 413 before it is read.
  AccessServer(Link& link, std::chrono::milliseconds invoke_timeout, std::size_t body_limit);
  ~AccessServer();
  AccessServer(const AccessServer&) = delete;
  AccessServer& operator=(const AccessServer&) = delete;

  // Takes the address; requests wait in the backlog until start(). Port 0 lets the
  // system pick a free port. Throws std::runtime_error when the address cannot be used,
  // also when another socket listens on it.
  void bind(const std::string& host, std::uint16_t port);
  // The address bound, as the system has it (with the port it picked for port 0);
  // after bind().
  const std::string& bound_host() const { return bound_host_; }
  std::uint16_t bound_port() const { return bound_port_; }
  // The tokens requests are checked against; set before start().
  void set_tokens(AccessTokens tokens);
  // Serves on a thread of its own.
  void start();
  // Stops serving and joins the server's threads; idempotent.
  void stop();
  // Whether the bound address is a loopback address; after bind().
  bool on_loopback() const;

 private:
  bool authorize(const httplib::Request& req, httplib::Response& res, PermissionLevel& level) const;
  // Run once the headers are in, before any body is read: the token, and the body's
  // framing and declared size. False when it answered a refusal itself.
  bool admit(const httplib::Request& req, httplib::Response& res) const;
  // The node the request names, after the token check; answers 401/403/404 itself.
  std::optional<NodeInfo> target(const httplib::Request& req, httplib::Response& res, PermissionLevel& level) const;
  void get_node(const httplib::Request& req, httplib::Response& res) const;
  void get_tree(const httplib::Request& req, httplib::Response& res) const;
  void get_values(const httplib::Request& req, httplib::Response& res) const;
  void invoke(const httplib::Request& req, httplib::Response& res) const;

  Link& link_;
  AccessTokens tokens_;
  std::chrono::milliseconds invoke_timeout_;
  std::size_t body_limit_;
  std::unique_ptr<GuardedServer> server_;
  std::string bound_host_;
  std::uint16_t bound_port_ = 0;
  mutable std::mutex pending_mutex_;
  mutable std::set<std::shared_ptr<PendingAnswer>> pending_;
  mutable bool closing_ = false;
  std::thread thread_;
  std::atomic<bool> listen_returned_{false};
};

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
