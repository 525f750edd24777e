// A small link run by the shell's process tests, built the way a real link's main is:
// LinkInstance, FileConfigLoader, the one error line and status 1, Link::run().
//
// Root actions (created when the link is initialized):
//   build   {name}   a small tree below /<name>: serializable nodes of modes 2 and 1, a
//                    mode 0 node with a serializable child, and an action node
//   churn   {count}  a thread that creates /churn/n0, n1, ... one after another
//   spin    {}       threads that set a node value without pause until the process ends
//   echo    {...}    answers its parameters as JSON text in the column "echo"; its
//                    parameter "greeting" defaults to "hello"
//   secret  {}       needs Admin; counts its calls in the value of /secret_calls
//   slow    {}       answers after 3 s
//   hold_stop {}     makes the disconnected handler block for up to 60 s
// The node /restored holds, in arrival order, every node reported with a non-zero
// creation context: path, context, attributes and value.

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <oru_sdk/link_instance.h>
#include <oru_sdk/oru_sdk.h>

using namespace zelko::oru_sdk;

namespace {

using Stream = std::shared_ptr<IActionResultStream>;

void answer(const Stream& stream, bool success, const std::string& text) {
  std::unique_ptr<ActionResult> r = std::make_unique<ActionValuesResult>(success, std::vector<VariantBase>{text});
  stream->send_result(r);
}

class TestLink {
 public:
  explicit TestLink(Link& link) : responder_(link.responder()) {
    responder_->register_node_created_handler(
        "^/.+", [this](const NodeInfo& info, NodeCreationContext context, const std::error_code& ec) {
          if (context == 0 || ec) return;
          VariantMap report;
          report["path"] = info.path.to_string();
          report["context"] = context;
          report["attributes"] = info.attributes;
          report["value"] = info.value;
          std::lock_guard<std::mutex> lock(mutex_);
          restored_.push_back(std::move(report));
        });
  }

  void initialize(const std::string& text, const std::error_code& ec) {
    log_message_internal(LogLevel::Info, "TESTLINK initialized " + text + " ec=" + std::to_string(ec.value()));
    NodeBuilder b("/");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      b.make_node("restored", "report").value(VariantBase(restored_));
    }
    b.make_node("secret_calls", "counter").value(0);
    add_action(b, "build", PermissionLevel::Write, [this](const Stream& s, const VariantBase& p) {
      build(p.at("name").get_string());
      answer(s, true, "built");
    });
    add_action(b, "churn", PermissionLevel::Write, [this](const Stream& s, const VariantBase& p) {
      const int count = static_cast<int>(p.at("count").get_int());
      std::thread([r = responder_, count] { churn(*r, count); }).detach();
      answer(s, true, "started");
    });
    add_action(b, "spin", PermissionLevel::Write, [this](const Stream& s, const VariantBase&) {
      NodeBuilder nb("/");
      nb.make_node("spin", "value").serializable(SerializationMode::Attributes).value(0);
      responder_->build_nodes(nb, [](const std::vector<NodeInfo>&, const std::error_code&) {});
      // Like device threads: each writes through the responder, waits for the write's
      // completion and writes again, until the process ends.
      for (int t = 0; t < 4; ++t)
        std::thread([r = responder_] {
          for (unsigned long long i = 0;; ++i) {
            auto done = std::make_shared<std::promise<void>>();
            r->set_node_value("/spin", i, [done](const std::error_code&) { done->set_value(); });
            done->get_future().wait();
          }
        }).detach();
      answer(s, true, "spinning");
    });
    add_action(b, "echo", PermissionLevel::Write,
               [](const Stream& s, const VariantBase& p) { answer(s, true, json::to_json_string(p)); });
    add_action(b, "secret", PermissionLevel::Admin, [this](const Stream& s, const VariantBase&) {
      responder_->set_node_value("/secret_calls", ++secret_calls_, [](const std::error_code&) {});
      answer(s, true, "secret");
    });
    add_action(b, "slow", PermissionLevel::Write, [](const Stream& s, const VariantBase&) {
      std::thread([s] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        answer(s, true, "late");
      }).detach();
    });
    add_action(b, "hold_stop", PermissionLevel::Write, [this](const Stream& s, const VariantBase&) {
      hold_stop_ = true;
      answer(s, true, "holding");
    });
    responder_->build_nodes(b, [](const std::vector<NodeInfo>&, const std::error_code& e) {
      if (e) log_message_internal(LogLevel::Error, "TESTLINK root nodes failed: " + e.message());
    });
  }

  void connected(const std::error_code&) { log_message_internal(LogLevel::Info, "TESTLINK connected"); }

  void disconnected(const std::error_code&) {
    if (!hold_stop_) return log_message_internal(LogLevel::Info, "TESTLINK disconnected");
    log_message_internal(LogLevel::Info, "TESTLINK disconnected, holding");
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }

 private:
  using Body = std::function<void(const Stream&, const VariantBase&)>;

  static void add_action(NodeBuilder& b, const std::string& name, PermissionLevel level, Body body) {
    Action action(level, [body](const Stream& s, const NodePath&, const VariantBase& p, const std::error_code&) {
      body(s, p);
    });
    action.add_column(ActionColumn("echo", ValueType::String));
    if (name == "echo") action.add_param(ActionParameter("greeting", ValueType::String, "hello"));
    if (name == "build") action.add_param(ActionParameter("name", ValueType::String, "conn"));
    if (name == "churn") action.add_param(ActionParameter("count", ValueType::Number, 100, editor::MinMax{1, 100000}));
    b.make_node(name, "action").action(std::move(action));
  }

  void build(const std::string& name) {
    NodeBuilder b("/");
    b.make_node(name, "conn")
        .serializable(SerializationMode::AttributesAndValue)
        .display_name("Connection " + name)
        .type(ValueType::String)
        .value("CONNECTED")
        .config("$$$isit", "conn")
        .config("$port", 502);
    b.make_node(name + "/dev", "dev")
        .serializable(SerializationMode::AttributesAndValue)
        .type(ValueType::String)
        .value("READY")
        .config("$$$isit", "dev")
        .config("$slave", 3);
    b.make_node(name + "/dev/point", "point")
        .serializable(SerializationMode::Attributes)
        .type(ValueType::Number)
        .value(42)
        .config("$$$isit", "point");
    b.make_node(name + "/dev/plain", "plain").value(7);
    b.make_node(name + "/dev/plain/kid", "kid").serializable(SerializationMode::AttributesAndValue).value(8);
    Action del(PermissionLevel::Write, [](const Stream& s, const NodePath&, const VariantBase&,
                                          const std::error_code&) { answer(s, true, ""); });
    b.make_node(name + "/delete", "action").action(std::move(del));
    std::promise<void> done;
    responder_->build_nodes(b, [&done](const std::vector<NodeInfo>&, const std::error_code&) { done.set_value(); });
    done.get_future().wait();
  }

  static void churn(IResponder& responder, int count) {
    NodeBuilder root("/");
    root.make_node("churn", "folder").serializable(SerializationMode::AttributesAndValue);
    responder.build_nodes(root, [](const std::vector<NodeInfo>&, const std::error_code&) {});
    for (int i = 0; i < count; ++i) {
      NodeBuilder b("/churn");
      b.make_node("n" + std::to_string(i), "item").serializable(SerializationMode::AttributesAndValue).value(i).config(
          "seq", i);
      // One at a time, as the link's own creators wait for their completions.
      auto done = std::make_shared<std::promise<void>>();
      responder.build_nodes(b, [done](const std::vector<NodeInfo>&, const std::error_code&) { done->set_value(); });
      done->get_future().wait();
    }
  }

  IResponder* responder_;
  std::mutex mutex_;
  VariantArray restored_;
  std::atomic<int> secret_calls_{0};
  std::atomic<bool> hold_stop_{false};
};

}  // namespace

int main(int argc, char* argv[]) {
  LinkInstance<TestLink> instance;
  try {
    FileConfigLoader loader;
    instance.init(argc, argv, loader, std::cerr, "testlink", LinkType::Responder, "1.2.3");
    instance.init_link_impl();
  } catch (const std::exception& e) {
    std::cerr << "Error: link instance creation failed - " << e.what() << std::endl;
    return 1;
  }
  Link& link = *instance.link();
  TestLink& impl = *instance.link_impl();
  link.set_on_initialized_handler([&impl](const std::string& t, const std::error_code& ec) { impl.initialize(t, ec); });
  link.set_on_connected_handler([&impl](const std::error_code& ec) { impl.connected(ec); });
  link.set_on_disconnected_handler([&impl](const std::error_code& ec) { impl.disconnected(ec); });
  try {
    link.run();
  } catch (const std::exception& e) {  // a store that cannot be used
    std::cerr << "Error: link instance creation failed - " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
