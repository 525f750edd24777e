#include "sdk/shell/access_server.h"

#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <oru_sdk/error.h>
#include <oru_sdk/json.h>
#include <oru_sdk/logger.h>

namespace zelko {
namespace oru_sdk {
namespace shell {
namespace {

const char* const kJson = "application/json";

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

std::string json_array(const std::vector<std::string>& json_texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < json_texts.size(); ++i) {
    if (i) out += ',';
    out += json_texts[i];
  }
  return out + "]";
}

VariantBase time_of(const Timestamp& ts) {
  if (ts == Timestamp{}) return {};
  return format_utc(ts);
}

std::string parameter_json(const ActionParameter& p) {
  JsonObject o;
  o.add("name", p.get_name()).add("type", to_string(p.get_type())).add("default", p.get_default_value());
  if (!p.get_enum_values().empty()) {
    VariantArray choices;
    const std::string& all = p.get_enum_values();
    std::size_t start = 0;
    for (;;) {
      const auto comma = all.find(',', start);
      choices.emplace_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    o.add("choices", VariantBase(std::move(choices)));
  }
  if (p.get_editor_kind() == EditorKind::MinMax) {
    o.add("editor", "min_max").add("min", p.get_min_max().min).add("max", p.get_min_max().max);
  } else if (p.get_editor_kind() == EditorKind::TextArea) {
    o.add("editor", "text_area");
  }
  return o.str();
}

std::string action_json(const Action& action) {
  std::vector<std::string> params;
  for (const auto& p : action.get_params()) params.push_back(parameter_json(p));
  std::vector<std::string> columns;
  for (const auto& c : action.get_columns())
    columns.push_back(JsonObject().add("name", c.get_name()).add("type", to_string(c.get_type())).str());
  return JsonObject()
      .add("permission", static_cast<int>(action.get_permission_level()))
      .raw("params", json_array(params))
      .raw("columns", json_array(columns))
      .str();
}

// One node; `nested` replaces the list of child names by the children's own objects.
JsonObject node_object(const NodeInfo& info) {
  JsonObject attributes;
  for (const auto& key : info.attribute_order) {
    const auto it = info.attributes.find(key);
    if (it != info.attributes.end()) attributes.add(key, it->second);
  }
  VariantArray children(info.children.begin(), info.children.end());
  JsonObject o;
  o.add("path", info.path.to_string())
      .add("name", info.path.is_root() ? std::string() : info.path.get_name())
      .add("profile", info.profile)
      .add("display_name", info.display_name)
      .add("type", to_string(info.value_type))
      .add("value", info.value)
      .add("ts", time_of(info.ts))
      .add("serializable", static_cast<int>(info.serializable))
      .add("hidden", info.hidden)
      .raw("attributes", attributes.str())
      .add("children", VariantBase(std::move(children)));
  if (info.action) o.raw("action", action_json(*info.action));
  return o;
}

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kJson);
}

void answer_error(httplib::Response& res, int status, const std::string& text) {
  answer(res, status, JsonObject().add("error", text).str());
}

NodePath path_of(const httplib::Request& req) {
  const std::string tail = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
  const std::string clean = NodePath::cleanup_path(tail.empty() ? "/" : tail);
  return NodePath(clean.empty() ? "/" : clean);
}

// `info` and the subtree below it in parents-first order; a node removed meanwhile is
// left out.
template <class Visit>
void walk(const Link& link, const NodeInfo& info, Visit&& visit) {
  visit(info);
  for (const auto& child : info.children)
    if (const auto sub = link.snapshot(info.path / child)) walk(link, *sub, visit);
}

std::string tree_json(const Link& link, const NodeInfo& info) {
  std::vector<std::string> nodes;
  for (const auto& child : info.children)
    if (const auto sub = link.snapshot(info.path / child)) nodes.push_back(tree_json(link, *sub));
  return node_object(info).raw("nodes", json_array(nodes)).str();
}

}  // namespace

// Shared by an invocation and its answer callback, which may come after the timeout.
struct PendingAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool aborted = false;  // the access interface is closing
  ActionAnswer answer;
};

AccessServer::AccessServer(Link& link, std::chrono::milliseconds invoke_timeout)
    : link_(link), invoke_timeout_(invoke_timeout), server_(new httplib::Server) {
  using httplib::Request;
  using httplib::Response;
  server_->Get(R"(/api/node(/.*)?)", [this](const Request& q, Response& r) { get_node(q, r); });
  server_->Get(R"(/api/tree(/.*)?)", [this](const Request& q, Response& r) { get_tree(q, r); });
  server_->Get(R"(/api/values(/.*)?)", [this](const Request& q, Response& r) { get_values(q, r); });
  server_->Post(R"(/api/invoke(/.*)?)", [this](const Request& q, Response& r) { invoke(q, r); });
  server_->set_error_handler([](const Request& q, Response& r) {
    if (r.body.empty()) {
      std::string text = "request refused with status " + std::to_string(r.status);
      if (r.status == 404) text = "no such resource '" + q.path + "'";
      if (r.status == 400) text = "bad request (an invocation needs a body, at least {})";
      r.set_content(JsonObject().add("error", text).str(), kJson);
    }
  });
}

AccessServer::~AccessServer() { stop(); }

void AccessServer::bind(const std::string& host, std::uint16_t port) {
  errno = 0;
  if (!server_->bind_to_port(host, port)) {
    const std::string reason = errno ? std::strerror(errno) : "address not available";
    throw std::runtime_error("cannot open the access interface on " + host + ":" + std::to_string(port) + ": " +
                             reason);
  }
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
  thread_.join();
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
  if (const auto info = target(req, res, level)) answer(res, 200, node_object(*info).str());
}

void AccessServer::get_tree(const httplib::Request& req, httplib::Response& res) const {
  PermissionLevel level;
  if (const auto info = target(req, res, level)) answer(res, 200, tree_json(link_, *info));
}

void AccessServer::get_values(const httplib::Request& req, httplib::Response& res) const {
  PermissionLevel level;
  const auto info = target(req, res, level);
  if (!info) return;
  std::vector<std::string> values;
  walk(link_, *info, [&](const NodeInfo& node) {
    values.push_back(
        JsonObject().add("path", node.path.to_string()).add("value", node.value).add("ts", time_of(node.ts)).str());
  });
  answer(res, 200, JsonObject().raw("values", json_array(values)).str());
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
  // Like a form that shows each parameter with its default, a parameter the body leaves
  // out takes the action's declared default; parameters without a default stay absent.
  for (const auto& param : info->action->get_params()) {
    if (!param.get_default_value().is_null() && !params.has(param.get_name()))
      params.get_map().emplace(param.get_name(), param.get_default_value());
  }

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
  link_.invoke_action(path, params, level, {}, [pending](const ActionAnswer& a) {
    {
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->answer = a;
      pending->done = true;
    }
    pending->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(pending->mutex);
  const bool in_time = pending->cv.wait_for(lock, invoke_timeout_, [&] { return pending->done || pending->aborted; });
  if (!pending->done && pending->aborted) return answer_error(res, 503, "the link is stopping");
  if (!in_time)
    return answer_error(res, 504, "the action at '" + path.to_string() + "' did not answer within " +
                                      std::to_string(invoke_timeout_.count()) + " ms");
  const ActionAnswer a = pending->answer;
  lock.unlock();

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
