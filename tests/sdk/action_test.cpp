/*
 * Drives actions through a link harness: a test registers a handler on a node below /dev, invokes
 * it and checks the answer, which holds either the row the handler sent or an error with a text.
 * The fixture creates /dev first, and add_action wraps each handler so that its executions are
 * counted. A handler runs on a thread other than the test's, so what it shares with the test is
 * guarded by an atomic or a mutex, or is read only after the answer has come. A handler may keep
 * its stream and answer after returning; a stream let go without an answer is answered as a
 * failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <oru_sdk/testing/harness.h>

using namespace zelko::oru_sdk;
using namespace zelko::oru_sdk::testing;

namespace {

// Returns the base-class pointer because send_result takes its argument by reference and leaves it
// null. Values follow the column order of add_action: success, then message.
std::unique_ptr<ActionResult> row(bool ok, std::vector<Variant> values) {
  return std::make_unique<ActionValuesResult>(ok, std::move(values));
}

class ActionTest : public ::testing::Test {
 protected:
  LinkHarness h;
  // Atomic because handlers increment it on the link's threads while the test reads it. gtest
  // builds a new fixture for each test, so counting starts at zero.
  std::atomic<int> runs{0};

  // Returns only after the link has completed the build, so the caller can invoke /dev/<name> at
  // once. A failed assertion here leaves this helper only, not the calling test.
  void add_action(const std::string& name, PermissionLevel level, ActionHandler handler) {
    // The handler is copied into the action, which lives on in the link after this call has
    // returned.
    Action action(level, [this, handler](const std::shared_ptr<IActionResultStream>& s, const NodePath& owner,
                                         const Variant& params, const std::error_code& ec) {
      // Counted before the handler is called, so a handler that throws is counted as well.
      ++runs;
      handler(s, owner, params, ec);
    });
    // One parameter for each kind of editor or default that the first test reads back from the
    // snapshot; "name" is given no default and must read as null.
    action.add_param(ActionParameter("name", ValueType::String))
        .add_param(ActionParameter("port", ValueType::Number, 502, editor::MinMax{0, 65535}))
        .add_param(ActionParameter("mode", ValueType::Enum, "TCP").set_enum_values("TCP,UDP"))
        .add_param(ActionParameter("json", ValueType::String, {}, editor::TextArea{}))
        .add_column(ActionColumn("success", ValueType::Bool))
        .add_column(ActionColumn("message", ValueType::String));
    std::promise<std::error_code> done;
    NodeBuilder b("/dev");
    b.make_node(name, "node").display_name(name).config("$$$isit", "action").action(std::move(action));
    // Capturing the promise by reference is sound because the next line blocks until the
    // completion has set it.
    h.responder().build_nodes(b, [&](const std::vector<NodeInfo>&, const std::error_code& ec) { done.set_value(ec); });
    ASSERT_FALSE(done.get_future().get());
  }

  // The parent must exist before add_action runs: a build under a missing node is refused with
  // parent_not_found.
  void SetUp() override {
    std::promise<void> done;
    h.responder().build_nodes(NodeBuilder("/").make_node("dev", "node"),
                              [&](const std::vector<NodeInfo>&, const std::error_code&) { done.set_value(); });
    done.get_future().wait();
  }
};

}  // namespace

TEST_F(ActionTest, HandlerGetsOwnerParamsAndCodeAndItsRowComesBack) {
  NodePath seen_owner;
  Variant seen_params;
  std::error_code seen_ec;
  std::thread::id handler_thread;
  add_action("act", PermissionLevel::Write,
             [&](const std::shared_ptr<IActionResultStream>& s, const NodePath& owner, const Variant& p,
                 const std::error_code& ec) {
               // Stored before the row is sent, since the answer lets the test thread go on and
               // read these variables.
               seen_owner = owner, seen_params = p, seen_ec = ec, handler_thread = std::this_thread::get_id();
               auto r = row(true, {true, "done"});
               s->send_result(r);
               EXPECT_EQ(r, nullptr);  // taken over
             });
  Variant params(VariantMap{{"name", "x"}});
  // The code 42 is passed by the invoker and has to reach the handler unchanged; it does not turn
  // the answer into a failure.
  auto res = h.invoke("/dev/act", params, PermissionLevel::Write, make_oru_error(42));
  ASSERT_TRUE(res.answered);
  EXPECT_TRUE(res.success());
  EXPECT_EQ(res.row(), (std::vector<Variant>{true, "done"}));
  EXPECT_EQ(res.column_names(), (std::vector<std::string>{"success", "message"}));
  EXPECT_EQ(seen_owner.to_string(), "/dev");
  EXPECT_EQ(seen_params, params);
  EXPECT_EQ(seen_ec, make_oru_error(42));
  EXPECT_NE(handler_thread, std::this_thread::get_id());

  // The declaration is checked through the node's snapshot, so this covers what the link stored
  // and not the local Action object.
  auto snap = h.snapshot("/dev/act");
  ASSERT_TRUE(snap && snap->action);
  EXPECT_EQ(snap->action->permission, PermissionLevel::Write);
  const auto* port = snap->action->param("port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->default_value, Variant(502));
  EXPECT_EQ(port->editor, EditorKind::MinMax);
  EXPECT_EQ(port->max, Variant(65535));
  EXPECT_EQ(snap->action->param("mode")->enum_values, "TCP,UDP");
  EXPECT_EQ(snap->action->param("json")->editor, EditorKind::TextArea);
  EXPECT_TRUE(snap->action->param("name")->default_value.is_null());
}

TEST_F(ActionTest, InvokerBelowTheLevelIsRefusedAndTheHandlerNeverRuns) {
  add_action("pipeline", PermissionLevel::Admin,
             [](const std::shared_ptr<IActionResultStream>& s, const NodePath&, const Variant&, const std::error_code&) {
               // The handler would succeed if it ran, so the failure below can only come from the
               // permission check.
               auto r = row(true, {});
               s->send_result(r);
             });
  auto res = h.invoke("/dev/pipeline", VariantMap{}, PermissionLevel::Write);
  ASSERT_TRUE(res.answered);
  EXPECT_FALSE(res.success());
  EXPECT_TRUE(res.answer.refused);
  EXPECT_EQ(res.answer.error, make_oru_error(errc::permission_denied));
  // Lets anything still queued run first; a handler started in spite of the refusal would then
  // show in the counter.
  h.wait_idle();
  EXPECT_EQ(runs.load(), 0);
  // The same action at the required level succeeds, which ties the refusal to the level alone. A
  // row without values still counts as success.
  EXPECT_TRUE(h.invoke("/dev/pipeline", VariantMap{}, PermissionLevel::Admin).success());
}

// The SDK's own exception is answered with its text; a thread or memory that cannot be
// had is the link being busy; any other exception is an internal fault whose text stays
// in the log.
TEST_F(ActionTest, ThrowingHandlerIsAnsweredByWhatItThrew) {
  // One throwing handler with the answer expected for it. The name serves as the node name too, so
  // it must be unique and valid in a path.
  struct Case {
    std::string name;
    std::function<void(const Variant&)> body;
    errc error;
    std::string text;
  };
  // Shared by two cases: std::out_of_range has a text that must not reach the invoker, and a
  // thrown int has no text at all.
  const std::string internal = "the action failed with an internal error; the link's log has the details";
  const Case cases[] = {
      {"not_a_map", [](const Variant& p) { p.get_map(); }, errc::action_failed, "Variant type error: not a map"},
      {"out_of_range", [](const Variant&) { std::map<int, int>().at(1); }, errc::action_failed, internal},
      {"unknown", [](const Variant&) { throw 7; }, errc::action_failed, internal},
      {"no_thread",
       [](const Variant&) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       errc::busy, "the link is busy: no thread can be started; try again later"},
      {"no_memory", [](const Variant&) { throw std::bad_alloc(); }, errc::busy,
       "the link is busy: out of memory; try again later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is copied into the handler, so the registered action does not refer to the loop's
    // case.
    add_action(c.name, PermissionLevel::Write,
               [body = c.body](const std::shared_ptr<IActionResultStream>&, const NodePath&, const Variant& p,
                               const std::error_code&) { body(p); });
    // The parameters are a string on purpose: get_map throws on it in the first case, and the
    // other bodies ignore it.
    auto res = h.invoke("/dev/" + c.name, Variant("not a map"), PermissionLevel::Write);
    ASSERT_TRUE(res.answered);
    EXPECT_FALSE(res.success());
    EXPECT_EQ(res.answer.text, c.text);
    EXPECT_EQ(res.answer.error, make_oru_error(c.error));
  }
  // "map::at" is from the text of the standard library's exception in the out_of_range case; the
  // answer held only the general text.
  EXPECT_TRUE(h.has_log_line_containing("failed with an exception: map::at"));
  // The link goes on.
  EXPECT_FALSE(h.invoke("/dev/not_a_map", Variant(1), PermissionLevel::Write).success());
}

// The handler runs with its invocation current: the invoker's deadline reaches the
// work, and work that refuses as busy has the invocation answered busy, whatever row the
// handler sends then.
TEST_F(ActionTest, TheInvocationReachesTheWorkAndItsBusyRefusalIsTheAnswer) {
  // Written by the handler before it sends its row and read here only after the answer has
  // arrived.
  Invocation::Clock::time_point seen{};
  add_action("work", PermissionLevel::Write,
             [&](const std::shared_ptr<IActionResultStream>& s, const NodePath&, const Variant& p,
                 const std::error_code&) {
               const auto& current = Invocation::current();
               seen = current->deadline();
               // The refusal comes before the row, and the row is still sent. With "busy" the
               // refusal is the answer; without it the same row is.
               if (p.has("busy")) current->refuse_busy("the link is busy: try the work again later");
               auto r = row(false, {false, "not done"});
               s->send_result(r);
             });
  // Far enough ahead not to pass during the test; it is compared for equality, so the handler must
  // see this very time point.
  const auto deadline = Invocation::Clock::now() + std::chrono::minutes(3);
  std::promise<ActionAnswer> answered;
  // Goes to the link directly because the test supplies its own Invocation, which carries the
  // deadline.
  h.link().invoke_action("/dev/work", VariantMap{{"busy", true}}, PermissionLevel::Write, {},
                         std::make_shared<Invocation>(deadline),
                         [&](const ActionAnswer& a) { answered.set_value(a); });
  const ActionAnswer busy = answered.get_future().get();
  EXPECT_EQ(seen, deadline);
  EXPECT_EQ(busy.error, make_oru_error(errc::busy));
  EXPECT_EQ(busy.text, "the link is busy: try the work again later");
  // Without an invoker's deadline the work has none; outside a handler there is no
  // invocation.
  EXPECT_EQ(h.invoke("/dev/work", VariantMap{}, PermissionLevel::Write).row(), (std::vector<Variant>{false, "not done"}));
  // The largest time point stands for no deadline.
  EXPECT_EQ(seen, Invocation::Clock::time_point::max());
  EXPECT_EQ(Invocation::current(), nullptr);
}

// Invocations in progress are bounded: one beyond is answered busy at once, without
// its handler; once answers come, invocations are taken again.
TEST_F(ActionTest, InvocationsInProgressAreBounded) {
  // Guards held, which handlers fill on the link's threads while the test inspects it.
  std::mutex mutex;
  std::vector<std::shared_ptr<IActionResultStream>> held;
  add_action("hold", PermissionLevel::Write,
             [&](const std::shared_ptr<IActionResultStream>& s, const NodePath&, const Variant&, const std::error_code&) {
               std::lock_guard<std::mutex> lock(mutex);
               held.push_back(s);  // answered later, as a delete answers from a completion
             });
  // Counts only the answers to the invocations of the loop below; those made through h.invoke have
  // their own result.
  std::atomic<int> answers{0};
  for (std::size_t i = 0; i < Link::kMaxInvocations; ++i)
    h.link().invoke_action("/dev/hold", VariantMap{}, PermissionLevel::Write, {}, [&](const ActionAnswer&) { ++answers; });
  // Waits until each handler has stored its stream, so that every place is taken before one more
  // is tried.
  ASSERT_TRUE(h.wait_for([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size() == Link::kMaxInvocations;
  }));
  auto refused = h.invoke("/dev/hold", VariantMap{}, PermissionLevel::Write);
  EXPECT_EQ(refused.answer.error, make_oru_error(errc::busy));
  EXPECT_EQ(refused.answer.text, "the link is busy: 32 invocations are in progress; try again later");
  // Still 32, not 33: the refused invocation did not reach its handler.
  EXPECT_EQ(runs.load(), static_cast<int>(Link::kMaxInvocations));
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto r = row(true, {true, ""});
    // Answering one invocation frees one place. Its stream stays in held, which is why the size
    // waited for later is 33 and not 32.
    held.front()->send_result(r);
  }
  // The next invocation must not be sent before this answer is out, or it could still be refused
  // as busy.
  ASSERT_TRUE(h.wait_for([&] { return answers.load() == 1; }));
  // Needs its own thread: invoke waits for an answer, and this handler also just keeps its stream
  // until the test releases it.
  std::thread taken([&] { EXPECT_TRUE(h.invoke("/dev/hold", VariantMap{}, PermissionLevel::Write).answered); });
  ASSERT_TRUE(h.wait_for([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size() == Link::kMaxInvocations + 1;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    held.clear();  // released unanswered: each answers failure
  }
  // Joined only after held is cleared, since the thread waits for the answer which that release
  // brings.
  taken.join();
  // One answer came from the row and 31 from released streams, together 32; the invocation on the
  // extra thread is not counted here.
  EXPECT_TRUE(h.wait_for([&] { return answers.load() == static_cast<int>(Link::kMaxInvocations); }));
}

TEST_F(ActionTest, FirstAnswerCountsAndLateAnswersFromCompletionsWork) {
  add_action("twice", PermissionLevel::Write,
             [](const std::shared_ptr<IActionResultStream>& s, const NodePath&, const Variant&, const std::error_code&) {
               // The two rows differ in both flag and text, so the result shows which of them was
               // taken.
               auto first = row(false, {false, "first"});
               auto second = row(true, {true, "second"});
               s->send_result(first);
               s->send_result(second);
             });
  auto twice = h.invoke("/dev/twice", VariantMap{}, PermissionLevel::Write);
  EXPECT_EQ(twice.row(), (std::vector<Variant>{false, "first"}));

  // Delete/export/clone answer from a completion: the stream is kept past the handler.
  add_action("later", PermissionLevel::Write,
             [this](const std::shared_ptr<IActionResultStream>& s, const NodePath& owner, const Variant&,
                    const std::error_code&) {
               // The lambda's copy of s keeps the stream alive after the handler returns; without
               // it the invocation would end as a failure. The attribute is absent from an
               // existing node, so v is null without an error and the row becomes {true, "from
               // completion"}.
               h.responder().read_config_value(owner, "$missing", [s](const Variant& v, const std::error_code& ec) {
                 auto r = row(!ec, {v.is_null(), "from completion"});
                 s->send_result(r);
               });
             });
  auto later = h.invoke("/dev/later", VariantMap{}, PermissionLevel::Write);
  EXPECT_TRUE(later.success());
  EXPECT_EQ(later.row(), (std::vector<Variant>{true, "from completion"}));
}

TEST_F(ActionTest, HandlerThatNeverAnswersAndMissingNodesGetErrors) {
  // The handler returns without sending or keeping its stream, so the link itself must answer or
  // the invoker would wait on.
  add_action("silent", PermissionLevel::Write,
             [](const std::shared_ptr<IActionResultStream>&, const NodePath&, const Variant&, const std::error_code&) {});
  auto silent = h.invoke("/dev/silent", VariantMap{}, PermissionLevel::Write);
  ASSERT_TRUE(silent.answered);
  EXPECT_EQ(silent.answer.error, make_oru_error(errc::action_failed));

  // Two different errors: /dev/none does not exist, while /dev exists but has no action.
  EXPECT_EQ(h.invoke("/dev/none").answer.error, make_oru_error(errc::not_found));
  EXPECT_EQ(h.invoke("/dev").answer.error, make_oru_error(errc::not_an_action));
}

// Uses the result classes alone, without a link.
TEST(ActionResultTypes, FlagsAndTexts) {
  ActionResult ok(ActionSuccess);
  EXPECT_EQ(ok.get_result_type(), ActionResult::SuccessType);
  EXPECT_TRUE(ok.is_success());
  ActionValuesResult err(ActionResult::ErrorType, "why");
  EXPECT_FALSE(err.is_success());
  EXPECT_EQ(err.get_text(), "why");
  // A result made from a type and a text starts with no values, so this one makes the count 1.
  err.add_value("x");
  EXPECT_EQ(err.get_values().size(), 1u);
}
