/*
 * Hosts one Link inside a test, records what is logged and makes chosen requests fail. Logging is
 * redirected before the link is built and restored after it is destroyed. Requests reach
 * check_fault through the injector, which consults the rules added by fail_next, and invoke turns
 * the answer callback into a blocking call. mutex_ guards the rules and captured lines but not
 * link_, so no other thread may use the harness while restart replaces the link.
 */
#include <oru_sdk/testing/harness.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

namespace zelko {
namespace oru_sdk {
namespace testing {

const ParameterSnapshot* ActionSnapshot::param(const std::string& name) const {
  for (const auto& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// An absent key and a stored null both come back as Null; has_attribute tells them apart.
VariantBase NodeSnapshot::attribute(const std::string& key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return v;
  }
  return VariantBase();
}

bool NodeSnapshot::has_attribute(const std::string& key) const {
  return std::any_of(attributes.begin(), attributes.end(), [&](const auto& a) { return a.first == key; });
}

std::vector<std::string> InvokeResult::column_names() const {
  std::vector<std::string> names;
  for (const auto& c : answer.columns) names.push_back(c.get_name());
  return names;
}

LinkHarness::LinkHarness() : previous_log_level_(get_log_level()), previous_debug_level_(get_debug_level()) {
  // Capture everything: tests look at lines the levels would otherwise hide.
  set_log_level(LogLevel::Debug);
  set_debug_level(DebugLevel::L5);
  // The sink captures this, so it must not outlive the harness; the sink it replaces is kept for
  // the destructor to put back.
  previous_sink_ = set_log_sink([this](const LogRecord& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    (r.debug ? debug_lines_ : log_lines_).push_back(r.text);
  });
  install_link();
}

LinkHarness::~LinkHarness() {
  link_.reset();  // runs what is still queued while lines are still captured
  set_log_sink(std::move(previous_sink_));
  set_log_level(previous_log_level_);
  set_debug_level(previous_debug_level_);
}

void LinkHarness::install_link() {
  link_ = std::make_unique<Link>("harness", LinkType::Responder, "0");
  // Set on each new link, so fault rules not yet used up before a restart still apply after it.
  link_->set_fault_injector(
      [this](RequestKind kind, const std::vector<NodePath>& paths) { return check_fault(kind, paths); });
}

std::error_code LinkHarness::check_fault(RequestKind kind, const std::vector<NodePath>& paths) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Rules are tried in the order they were added and the first live match wins; a spent rule stays
  // in the list but is skipped. With a count of 2, two matching requests take remaining from 2 to
  // 1 to 0 and get ec; the third goes on to later rules or the empty code, meaning no fault.
  for (auto& rule : faults_) {
    if (rule.kind != kind || rule.remaining <= 0) continue;
    bool hit = std::any_of(paths.begin(), paths.end(),
                           [&](const NodePath& p) { return rule.pattern.matches(p.to_string()); });
    if (hit) {
      // One request uses up one count, however many of its paths match.
      --rule.remaining;
      return rule.ec;
    }
  }
  return {};
}

void LinkHarness::fail_next(RequestKind kind, const std::string& path_regex, int count, std::error_code ec) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A malformed expression makes PathPattern throw here, at registration, and no rule is added.
  faults_.push_back(FaultRule{kind, PathPattern(path_regex), count, ec});
}

void LinkHarness::clear_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void LinkHarness::deliver_initialized(const std::error_code& ec, const std::string& text) {
  link_->notify_initialized(text, ec);
  wait_idle();
}
void LinkHarness::deliver_connected(const std::error_code& ec) {
  link_->notify_connected(ec);
  wait_idle();
}
void LinkHarness::deliver_disconnected(const std::error_code& ec) {
  link_->notify_disconnected(ec);
  wait_idle();
}

InvokeResult LinkHarness::invoke(const NodePath& path, const VariantBase& params, PermissionLevel invoker,
                                 const std::error_code& ec, std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    ActionAnswer answer;
  };
  // Shared with the callback because invoke can time out before the answer comes; a late answer
  // then writes to a slot that is still alive, not to a dead stack frame.
  auto slot = std::make_shared<Slot>();
  link_->invoke_action(path, params, invoker, ec, [slot](const ActionAnswer& a) {
    std::lock_guard<std::mutex> lock(slot->m);
    // Only the first answer counts; a repeated callback must not change what the waiter reads.
    if (slot->done) return;
    slot->answer = a;
    slot->done = true;
    slot->cv.notify_all();
  });
  InvokeResult result;
  std::unique_lock<std::mutex> lock(slot->m);
  // The predicate is tested before sleeping, so an answer that came before this line is not
  // missed, and spurious wake-ups do not end the wait. On timeout answered stays false.
  if (slot->cv.wait_for(lock, timeout, [&] { return slot->done; })) {
    result.answered = true;
    result.answer = slot->answer;
  }
  return result;
}

std::optional<NodeSnapshot> LinkHarness::snapshot(const NodePath& path) const {
  auto info = link_->snapshot(path);
  if (!info) return std::nullopt;
  NodeSnapshot s;
  s.path = info->path;
  s.profile = info->profile;
  s.display_name = info->display_name;
  s.value_type = info->value_type;
  s.value = info->value;
  s.ts = info->ts;
  s.serializable = info->serializable;
  s.hidden = info->hidden;
  for (const auto& key : info->attribute_order) s.attributes.emplace_back(key, info->attributes.at(key));
  s.children = info->children;
  if (info->action) {
    ActionSnapshot a;
    a.permission = info->action->get_permission_level();
    for (const auto& p : info->action->get_params()) {
      ParameterSnapshot ps;
      ps.name = p.get_name();
      ps.type = p.get_type();
      ps.default_value = p.get_default_value();
      ps.enum_values = p.get_enum_values();
      ps.editor = p.get_editor_kind();
      if (ps.editor == EditorKind::MinMax) {
        ps.min = p.get_min_max().min;
        ps.max = p.get_min_max().max;
      }
      a.params.push_back(std::move(ps));
    }
    for (const auto& c : info->action->get_columns()) a.columns.emplace_back(c.get_name(), c.get_type());
    s.action = std::move(a);
  }
  return s;
}

bool LinkHarness::has(const NodePath& path) const { return link_->responder()->has_node(path); }

bool LinkHarness::wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    // A last look catches a condition that came true between the test above and the clock check,
    // so predicate may run twice even with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool LinkHarness::wait_idle(std::chrono::milliseconds timeout) { return link_->wait_until_idle(timeout); }

std::vector<std::string> LinkHarness::log_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_lines_;
}
std::vector<std::string> LinkHarness::debug_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return debug_lines_;
}
bool LinkHarness::has_log_line_containing(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(log_lines_.begin(), log_lines_.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}
void LinkHarness::clear_logs() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_lines_.clear();
  debug_lines_.clear();
}

std::string LinkHarness::store_text() const { return json::to_json_string(link_->export_image()); }

void LinkHarness::restart(const std::function<void(Link&)>& setup) {
  // Lets queued work finish first, so that its changes can reach the image taken below.
  wait_idle();
  // The store keeps JSON text; going through it shows what a real restart keeps.
  std::string kept = store_text();
  // The text must be taken before this, as store_text reads the link. The old link is gone before
  // the new one is built, so the two do not overlap.
  link_.reset();
  install_link();
  if (setup) setup(*link_);
  link_->import_image(json::from_json_string(kept));
  wait_idle();
}

}  // namespace testing
}  // namespace oru_sdk
}  // namespace zelko
