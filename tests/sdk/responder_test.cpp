/*
 * Checks the responder's requests on a link's node tree: building, updating, removing, setting and
 * reading nodes, the errors they give, and how their completions are run. A request returns before
 * its completion has run; the completion comes later on another thread, where Calls records it so
 * that the test can wait for it and inspect it. Completions for one sending thread run in the
 * order sent, and a blocked one must not stop those of other senders. Tests that count completions
 * wait until the link is idle, so that a second call would be noticed. Trees are compared through
 * the harness's snapshots.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include <oru_sdk/testing/harness.h>

#include "tests/support/deadline.h"

using namespace zelko::oru_sdk;
using namespace zelko::oru_sdk::testing;

namespace {

// Records every call of a completion: how often, on which thread, with what.
template <typename... Args>
struct Calls {
  // Guards the record, which the completing thread writes while the test thread waits or reads.
  std::mutex m;
  std::condition_variable cv;
  // A count and not a flag, so that a completion run twice can be told from one run once.
  int count = 0;
  std::thread::id thread;
  // Holds decayed copies, since the references handed to a completion need not outlive the call.
  std::tuple<std::decay_t<Args>...> last;

  // The returned function keeps a pointer to this object, so the object must outlive the
  // completion. Local records meet this by waiting in ec() or for the idle link before they go out
  // of scope.
  std::function<void(const Args&...)> fn() {
    return [this](const Args&... a) {
      std::lock_guard<std::mutex> lock(m);
      ++count;
      thread = std::this_thread::get_id();
      last = std::make_tuple(a...);
      cv.notify_all();
    };
  }
  // The predicate covers a completion that ran before the wait began. Returns false when the
  // deadline passes without a call.
  bool wait() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, modbus_test::kDeadline, [this] { return count > 0; });
  }
  // Relies on the error code being the last argument of the completion: index 0 for ErrCalls,
  // index 1 for Calls<Variant, std::error_code>. It waits first, so a test may read last once this
  // has returned.
  std::error_code ec() {
    wait();
    std::lock_guard<std::mutex> lock(m);
    return std::get<sizeof...(Args) - 1>(last);
  }
};
using ErrCalls = Calls<std::error_code>;

class ResponderTest : public ::testing::Test {
 protected:
  LinkHarness h;
  // Declared after h because its initializer uses h; members are initialized in order of
  // declaration.
  IResponder& r = h.responder();

  // Turns the asynchronous build into a blocking call, which keeps the local record alive until
  // its completion has run.
  std::error_code build(const NodeBuilder& b) {
    Calls<std::vector<NodeInfo>, std::error_code> c;
    r.build_nodes(b, c.fn());
    return c.ec();
  }
  std::error_code build(const std::string& base, const std::string& name, SerializationMode mode = SerializationMode::None) {
    return build(NodeBuilder(base).make_node(name, "node").serializable(mode));
  }
};

}  // namespace

TEST_F(ResponderTest, DefinedOutcomes) {
  ASSERT_FALSE(build("/", "dev"));
  // A missing parent is an error and is not created along the way, as the check after it confirms.
  EXPECT_EQ(build("/missing", "x"), make_oru_error(errc::parent_not_found));
  EXPECT_FALSE(h.has("/missing/x"));
  EXPECT_EQ(build(NodeBuilder("/").make_node("", "node")), make_oru_error(errc::invalid_path));

  // Gives each request a record of its own and returns its code. It takes a generic callable
  // because the three requests differ in their arguments but share the completion's form.
  auto on_missing = [&](auto call) {
    ErrCalls c;
    call(c.fn());
    return c.ec();
  };
  const auto nf = make_oru_error(errc::not_found);
  EXPECT_EQ(on_missing([&](auto f) { r.update_node(NodeUpdater("/nope").config("$a", 1), f); }), nf);
  EXPECT_EQ(on_missing([&](auto f) { r.remove_node("/nope", f); }), nf);
  EXPECT_EQ(on_missing([&](auto f) { r.set_node_value("/nope", 1, f); }), nf);

  Calls<NodeInfo, std::error_code> info;
  r.read_node_info("/nope", info.fn());
  EXPECT_EQ(info.ec(), nf);
  Calls<Variant, std::error_code> missing_node;
  r.read_config_value("/nope", "$a", missing_node.fn());
  EXPECT_EQ(missing_node.ec(), nf);

  // A missing attribute of an existing node reads as null.
  Calls<Variant, std::error_code> missing_attr;
  r.read_config_value("/dev", "$absent", missing_attr.fn());
  EXPECT_FALSE(missing_attr.ec());
  EXPECT_TRUE(std::get<0>(missing_attr.last).is_null());
}

// A hint finds its node again after any change of the tree: a node removed since is
// not found (and nothing else is set), a node made again at the path is set, and a hint
// handed another path sets that path's node.
TEST_F(ResponderTest, AValueHintSetsTheNodeOfItsPathThroughRemovalsAndRecreation) {
  NodeBuilder b("/");
  b.make_node("a", "node").make_node("a/p", "node").make_node("b", "node").make_node("c", "node");
  ASSERT_FALSE(build(b));
  // One hint serves every set in this test, so each set meets whatever the previous one left in
  // it.
  ValueHint hint;
  auto set = [&](const char* path, int value) {
    ErrCalls c;
    r.set_node_value(path, value, hint, c.fn());
    return c.ec();
  };
  // Dereferences the snapshot unchecked, so it may be used only for paths that exist at that
  // moment.
  auto value = [&](const char* path) { return h.snapshot(path)->value; };

  EXPECT_FALSE(set("/a/p", 1));
  EXPECT_FALSE(set("/a/p", 2));
  EXPECT_EQ(value("/a/p"), Variant(2));
  EXPECT_FALSE(set("/b", 3));  // another path with the same hint
  EXPECT_EQ(value("/b"), Variant(3));
  EXPECT_EQ(value("/a/p"), Variant(2));

  // Brings the hint back to /a/p after its use for /b, so that the removal of /c falls between two
  // sets of the same path.
  EXPECT_FALSE(set("/a/p", 4));
  ErrCalls removed;
  r.remove_node("/c", removed.fn());  // another node goes: the hint is checked anew
  ASSERT_FALSE(removed.ec());
  EXPECT_FALSE(set("/a/p", 5));
  EXPECT_EQ(value("/a/p"), Variant(5));

  ErrCalls gone;
  // Removes /a/p along with its parent, while the hint was last used for that very path.
  r.remove_node("/a", gone.fn());
  ASSERT_FALSE(gone.ec());
  EXPECT_EQ(set("/a/p", 6), make_oru_error(errc::not_found));
  ASSERT_FALSE(build(NodeBuilder("/").make_node("a", "node").make_node("a/p", "node")));
  // The node made again starts without a value: neither the old 5 nor the refused 6 shows up.
  EXPECT_TRUE(value("/a/p").is_null());
  EXPECT_FALSE(set("/a/p", 7));
  EXPECT_EQ(value("/a/p"), Variant(7));
  // The value of /b is still 3, so no set meant for /a/p landed on the other node the hint had
  // been used for.
  EXPECT_EQ(value("/b"), Variant(3));
}

// The second build names a node that exists. It merges: $b changes from "x" to "y" in its place,
// $c is appended, and $a, the display name and the child, which it doesn't mention, stay as they
// were.
TEST_F(ResponderTest, CreatingAnExistingNodeUpdatesItInPlace) {
  NodeBuilder first("/");
  first.make_node("conn", "node").display_name("Conn").config("$a", 1).config("$b", "x");
  first.make_node("conn/stop", "node").display_name("Disconnect");
  ASSERT_FALSE(build(first));
  NodeBuilder again("/");
  again.make_node("conn", "node").config("$b", "y").config("$c", true);
  ASSERT_FALSE(build(again));

  auto s = h.snapshot("/conn");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->display_name, "Conn");
  EXPECT_EQ(s->children, std::vector<std::string>{"stop"});
  // A vector and not a map, because the order of the attributes is checked as well.
  std::vector<std::pair<std::string, Variant>> expected{{"$a", 1}, {"$b", "y"}, {"$c", true}};
  EXPECT_EQ(s->attributes, expected);
}

TEST_F(ResponderTest, BuildIsAllOrNothingAndReportsEveryNode) {
  NodeBuilder b("/");
  // The first two nodes would be valid alone; zz does not exist, so the third fails and /a must
  // not be left behind.
  b.make_node("a", "node").make_node("a/b", "node").make_node("zz/c", "node");
  EXPECT_EQ(build(b), make_oru_error(errc::parent_not_found));
  EXPECT_FALSE(h.has("/a"));

  NodeBuilder ok("/");
  // Each setter applies to the node made last: the value and type go to a, and hidden to a/b.
  ok.make_node("a", "node").value(3).type(ValueType::Number).make_node("a/b", "p2").hidden();
  Calls<std::vector<NodeInfo>, std::error_code> c;
  r.build_nodes(ok, c.fn());
  ASSERT_FALSE(c.ec());
  // Refers into the record, which is no longer written once ec() has returned. The infos come in
  // the order the nodes were made.
  const auto& infos = std::get<0>(c.last);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].path.to_string(), "/a");
  EXPECT_EQ(infos[0].value, Variant(3));
  EXPECT_EQ(infos[1].path.to_string(), "/a/b");
  EXPECT_TRUE(infos[1].hidden);
  EXPECT_EQ(infos[1].profile, "p2");
}

TEST_F(ResponderTest, RemoveTakesTheSubtree) {
  NodeBuilder b("/");
  // The node ab begins with the same letter as a but is its sibling, so a removal that compared
  // bare text prefixes would wrongly take it too.
  b.make_node("a", "node").make_node("a/b", "node").make_node("a/b/c", "node").make_node("ab", "node");
  ASSERT_FALSE(build(b));
  ErrCalls c;
  r.remove_node("/a", c.fn());
  ASSERT_FALSE(c.ec());
  EXPECT_FALSE(h.has("/a/b/c"));
  EXPECT_FALSE(h.has("/a"));
  EXPECT_TRUE(h.has("/ab"));
  EXPECT_EQ(h.snapshot("/")->children, std::vector<std::string>{"ab"});
  // Re-creating takes a fresh node, not the old children.
  ASSERT_FALSE(build("/", "a"));
  EXPECT_TRUE(h.snapshot("/a")->children.empty());
}

// Many nodes of the same names under many parents, removed and made again in a mixed
// order: every node left is found by its path, and none that is gone.
TEST_F(ResponderTest, NodesAreFoundByPathThroughRemovalsAndRecreation) {
  // 40 parents with 30 kids each give 1240 nodes, with each kid's name occurring under every
  // parent.
  constexpr int kParents = 40;
  constexpr int kKids = 30;
  auto kid = [](int p, int k) { return "/p" + std::to_string(p) + "/k" + std::to_string(k); };
  NodeBuilder b("/");
  for (int p = 0; p < kParents; ++p) {
    b.make_node("p" + std::to_string(p), "node");
    for (int k = 0; k < kKids; ++k) b.make_node("p" + std::to_string(p) + "/k" + std::to_string(k), "node");
  }
  ASSERT_FALSE(build(b));
  // A plain model of the tree, changed in step with the requests and compared with the link at the
  // end.
  std::set<std::string> present;
  for (int p = 0; p < kParents; ++p) {
    present.insert("/p" + std::to_string(p));
    for (int k = 0; k < kKids; ++k) present.insert(kid(p, k));
  }
  // Removes from the link and then from the model, the node together with all below it.
  auto remove = [&](const std::string& path) {
    ErrCalls c;
    r.remove_node(path, c.fn());
    ASSERT_FALSE(c.ec()) << path;
    for (auto it = present.begin(); it != present.end();) {
      // The added slash keeps /p1 from also matching /p10. erase returns the next iterator, so the
      // loop goes on without touching the erased one.
      it = (*it == path || it->rfind(path + "/", 0) == 0) ? present.erase(it) : std::next(it);
    }
  };
  // Takes the parents 0, 3, ..., 39 whole, 14 of them.
  for (int p = 0; p < kParents; p += 3) remove("/p" + std::to_string(p));
  // Works on parents that still exist, 1, 4, ..., 37. From each it takes every fourth kid,
  // starting at p % 4: for p = 1 these are k1, k5, ..., k29.
  for (int p = 1; p < kParents; p += 3) {
    for (int k = p % 4; k < kKids; k += 4) remove(kid(p, k));
  }
  // Made again: the parent, then half its kids.
  for (int p = 0; p < kParents; p += 6) {
    // The parents 0, 6, ..., 36 were all removed above, so this build creates them and does not
    // update them. Only the even kids return, and the odd ones must stay gone.
    NodeBuilder again("/");
    again.make_node("p" + std::to_string(p), "node");
    present.insert("/p" + std::to_string(p));
    for (int k = 0; k < kKids; k += 2) {
      again.make_node("p" + std::to_string(p) + "/k" + std::to_string(k), "node");
      present.insert(kid(p, k));
    }
    ASSERT_FALSE(build(again));
  }
  for (int p = 0; p < kParents; ++p) {
    const std::string parent = "/p" + std::to_string(p);
    EXPECT_EQ(h.has(parent), present.count(parent) == 1) << parent;
    // Collected by rising k, the order in which both builds made the kids, so the comparison below
    // also checks that removals keep the order of the remaining children.
    std::vector<std::string> kids;
    for (int k = 0; k < kKids; ++k) {
      EXPECT_EQ(h.has(kid(p, k)), present.count(kid(p, k)) == 1) << kid(p, k);
      if (present.count(kid(p, k))) kids.push_back("k" + std::to_string(k));
    }
    if (present.count(parent)) {
      EXPECT_EQ(h.snapshot(parent)->children, kids) << parent;
    }
  }
  // Paths that only look like a node's are not it.
  EXPECT_FALSE(h.has("p1/k0"));
  EXPECT_FALSE(h.has("/p1/k"));
}

TEST_F(ResponderTest, CreateOrSetValueCreatesThenSets) {
  ASSERT_FALSE(build("/", "conn"));
  // The parent /conn exists but this node does not, so the first call creates it with all the
  // fields given here.
  NodeCreateOrSetValueDescription d{"/conn/PipelineHealthStatus", "node", "Pipeline Health Status", ValueType::Map,
                                    VariantMap{{"x", 1}}, {}, "", PermissionLevel::Write,
                                    SerializationMode::None, false};
  Calls<NodePath, std::error_code> c1;
  r.create_or_set_value(d, c1.fn());
  ASSERT_FALSE(c1.ec());
  EXPECT_EQ(std::get<0>(c1.last).to_string(), "/conn/PipelineHealthStatus");
  // On the second call only the value takes effect; the changed display name is sent to show that
  // it is ignored for an existing node.
  d.value = VariantMap{{"x", 2}};
  d.display_name = "ignored on set";
  Calls<NodePath, std::error_code> c2;
  r.create_or_set_value(d, c2.fn());
  ASSERT_FALSE(c2.ec());
  auto s = h.snapshot("/conn/PipelineHealthStatus");
  EXPECT_EQ(s->value, Variant(VariantMap{{"x", 2}}));
  EXPECT_EQ(s->display_name, "Pipeline Health Status");
  EXPECT_EQ(s->value_type, ValueType::Map);

  // As with a build, a missing parent is not created.
  d.path = "/gone/x";
  Calls<NodePath, std::error_code> c3;
  r.create_or_set_value(d, c3.fn());
  EXPECT_EQ(c3.ec(), make_oru_error(errc::parent_not_found));
}

TEST_F(ResponderTest, EveryCompletionRunsOnceOnAnotherThread) {
  ASSERT_FALSE(build("/", "n"));
  const auto me = std::this_thread::get_id();
  // One record for each kind of request, so that a completion lost or doubled can be told apart by
  // kind.
  ErrCalls set, update, remove;
  Calls<Variant, std::error_code> cfg;
  Calls<NodeInfo, std::error_code> info;
  Calls<std::vector<NodeInfo>, std::error_code> built;
  Calls<NodePath, std::error_code> cosv;
  // The requests are sent one after the other without waiting for any completion, so their order
  // of sending is all that puts the update of $k before its read.
  r.build_nodes(NodeBuilder("/n").make_node("c", "node"), built.fn());
  r.set_node_value("/n", 1, set.fn());
  r.update_node(NodeUpdater("/n").config("$k", 2), update.fn());
  r.read_config_value("/n", "$k", cfg.fn());
  r.read_node_info("/n", info.fn());
  r.create_or_set_value({"/n/v", "node", "v", ValueType::Number, 5, {}, "", PermissionLevel::Write,
                         SerializationMode::None, false},
                        cosv.fn());
  r.remove_node("/n/c", remove.fn());
  // Waiting for idle, and not just for a first call, gives a wrong second call the time to be
  // counted.
  ASSERT_TRUE(h.wait_idle());
  // Generic because the records have different argument types. It locks each record since it reads
  // the fields directly.
  auto check = [&](auto& c) {
    std::lock_guard<std::mutex> lock(c.m);
    EXPECT_EQ(c.count, 1);
    EXPECT_NE(c.thread, me);
  };
  check(set), check(update), check(remove), check(cfg), check(info), check(built), check(cosv);
  EXPECT_EQ(std::get<0>(cfg.last), Variant(2));  // applied in the order sent
}

TEST_F(ResponderTest, RequestsFromOneThreadApplyAndCompleteInOrder) {
  ASSERT_FALSE(build("/", "p"));
  std::mutex m;
  std::vector<int> order;
  for (int i = 0; i < 500; ++i) {
    // i is captured by value because the completion may run after the loop has moved on.
    r.set_node_value("/p", i, [&, i](const std::error_code&) {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
    });
  }
  // Also keeps m and order alive long enough: the completions refer to them, and none is left once
  // the link is idle.
  ASSERT_TRUE(h.wait_idle());
  // The values 0 to 499 were set in turn, so the last one must stand.
  EXPECT_EQ(h.snapshot("/p")->value, Variant(499));
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(order.size(), 500u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(ResponderTest, SixteenNestedBlockingCompletionsFinish) {
  ASSERT_FALSE(build("/", "n"));
  // Each completion sends the next request and blocks until that one has completed.
  std::function<void(int)> level = [&](int depth) {
    if (depth == 16) return;
    std::promise<void> done;
    r.read_config_value("/n", "$x", [&](const Variant&, const std::error_code&) {
      level(depth + 1);
      done.set_value();
    });
    // Blocks the thread running the completion, so another thread must run the next one. It also
    // keeps done alive while the inner completion refers to it.
    done.get_future().wait();
  };
  std::atomic<bool> finished{false};
  // Starts the chain from inside a completion, so that even the first wait blocks one of the
  // dispatcher's threads and not the test's.
  r.set_node_value("/n", 0, [&](const std::error_code&) {
    level(0);
    finished = true;
  });
  EXPECT_TRUE(h.wait_for([&] { return finished.load(); }, modbus_test::kDeadline));
  EXPECT_GT(h.link().dispatcher_threads(), 1u);
  // Once idle the dispatcher gives its extra threads back.
  EXPECT_TRUE(h.wait_for([&] { return h.link().dispatcher_threads() == 1; }, modbus_test::kDeadline));
}

TEST_F(ResponderTest, BlockedCompletionDoesNotHoldBackOthersFromOtherThreads) {
  ASSERT_FALSE(build("/", "n"));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds its own copy of the shared future and blocks until the test releases it further down.
  r.set_node_value("/n", 1, [released](const std::error_code&) { released.wait(); });
  ErrCalls later;
  // Sent from another thread because order is kept for each sender: a second request from this
  // thread would rightly wait behind the blocked one.
  std::thread other([&] { r.set_node_value("/n", 2, later.fn()); });
  other.join();
  // Checked before the release, so the later completion has overtaken one that is still blocked.
  EXPECT_TRUE(later.wait());
  // Lets the first completion return, without which the link could not become idle.
  release.set_value();
}

TEST_F(ResponderTest, NodeCreatedHandlersMatchTheirPatternWithContextZero) {
  std::mutex m;
  std::vector<std::pair<std::string, NodeCreationContext>> seen;
  // Registered before the build, so that it sees all three nodes being created.
  r.register_node_created_handler("^/.+", [&](const NodeInfo& i, NodeCreationContext ctx, const std::error_code& ec) {
    EXPECT_FALSE(ec);
    std::lock_guard<std::mutex> lock(m);
    seen.emplace_back(i.path.to_string(), ctx);
  });
  std::atomic<int> points{0};
  // The pattern has to match the whole path: /c/pt1 fits, while /c has no second part and /c/ptx
  // no digit, so the count ends at 1.
  r.register_node_created_handler("/[^/]+/pt\\d", [&](const NodeInfo&, NodeCreationContext, const std::error_code&) {
    ++points;
  });
  NodeBuilder b("/");
  b.make_node("c", "node").make_node("c/pt1", "node").make_node("c/ptx", "node");
  ASSERT_FALSE(build(b));
  ASSERT_FALSE(build("/", "c"));  // exists: an update, not a creation
  ASSERT_TRUE(h.wait_idle());
  std::lock_guard<std::mutex> lock(m);
  // Creations are reported in the order the nodes were made, and the second build of c adds no
  // entry.
  std::vector<std::pair<std::string, NodeCreationContext>> expected{{"/c", 0}, {"/c/pt1", 0}, {"/c/ptx", 0}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(points.load(), 1);
  // The pattern is checked at registration, so an invalid one throws to the caller at once.
  EXPECT_THROW(r.register_node_created_handler("([", nullptr), exception);
}

TEST_F(ResponderTest, EventsReachTheirHandlersWithTheirCodes) {
  ErrCalls connected, disconnected;
  Calls<std::string, std::error_code> initialized;
  // All three handlers are set before the first event is delivered.
  h.link().set_on_initialized_handler(initialized.fn());
  h.link().set_on_connected_handler(connected.fn());
  h.link().set_on_disconnected_handler(disconnected.fn());
  h.deliver_initialized({}, "ready");
  // The connected event carries an error code too, here one from the standard's generic category,
  // which must arrive unchanged.
  h.deliver_connected(std::make_error_code(std::errc::timed_out));
  h.deliver_disconnected(make_oru_error(5));
  EXPECT_EQ(std::get<0>(initialized.last), "ready");
  EXPECT_FALSE(initialized.ec());
  EXPECT_EQ(connected.ec(), std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(disconnected.ec(), make_oru_error(5));
}

// Each thread has its own copy. A sender sets its number, and other threads keep -1, so a
// completion can tell whether it runs on the thread that sent it.
thread_local int t_sender = -1;

TEST_F(ResponderTest, ManySendersGetEveryCompletionOnceInTheirOrderOnAnotherThread) {
  constexpr int kSenders = 8;
  constexpr int kEach = 2000;
  NodeBuilder b("/");
  for (int s = 0; s < kSenders; ++s) b.make_node("p" + std::to_string(s), "node");
  ASSERT_FALSE(build(b));
  // One record for each sender with its own mutex, so that the completions of different senders
  // don't contend for a single lock.
  struct Seen {
    std::mutex m;
    std::vector<int> order;
    bool inline_run = false;
  };
  // Created at its final size: a mutex cannot be moved, so the vector could not grow later.
  std::vector<Seen> seen(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // s is captured by value because the loop changes it while the threads are starting.
    senders.emplace_back([&, s] {
      // Marks this thread (thread ids are reused once a thread has ended).
      t_sender = s;
      const NodePath path("/p" + std::to_string(s));
      for (int i = 0; i < kEach; ++i) {
        r.set_node_value(path, i, [&, s, i](const std::error_code& ec) {
          EXPECT_FALSE(ec);
          std::lock_guard<std::mutex> lock(seen[s].m);
          seen[s].order.push_back(i);
          // True only when the completion was run directly by its sender, within the request.
          if (t_sender == s) seen[s].inline_run = true;
        });
      }
    });
  }
  // All senders must have finished before the wait for idle, or the link might be idle for a
  // moment with requests still to come.
  for (auto& t : senders) t.join();
  ASSERT_TRUE(h.wait_idle());
  for (int s = 0; s < kSenders; ++s) {
    std::lock_guard<std::mutex> lock(seen[s].m);
    ASSERT_EQ(seen[s].order.size(), static_cast<std::size_t>(kEach)) << s;
    EXPECT_TRUE(std::is_sorted(seen[s].order.begin(), seen[s].order.end())) << s;
    EXPECT_FALSE(seen[s].inline_run) << s;
    // Each sender writes only its own node, so the last value must be 1999 whatever the other
    // threads do.
    EXPECT_EQ(h.snapshot("/p" + std::to_string(s))->value, Variant(kEach - 1));
  }
}

TEST_F(ResponderTest, AFailureCompletionRunsOnlyOnFailureOnceOnAnotherThread) {
  ASSERT_FALSE(build("/", "p"));
  std::atomic<int> calls{0};
  std::mutex m;
  std::thread::id where;
  std::error_code got;
  // One completion object is passed to many requests, so it has to be copied or shared and not
  // used up by the first.
  auto completion = on_failure([&](const std::error_code& ec) {
    std::lock_guard<std::mutex> lock(m);
    ++calls;
    where = std::this_thread::get_id();
    got = ec;
  });
  // A function without captures takes the other, allocation-free form.
  static std::atomic<int> plain_calls{0};
  // A static outlives the test, so it is reset in case the test is repeated in the same process.
  plain_calls = 0;
  auto plain = on_failure([](const std::error_code&) { ++plain_calls; });
  for (int i = 0; i < 100; ++i) {
    r.set_node_value("/p", i, completion);
    r.set_node_value("/p", i, plain);
  }
  r.update_node(NodeUpdater("/p").config("$a", 1), completion);
  // Only once the link is idle does a count of zero prove that none of the 201 successful requests
  // called its completion.
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(plain_calls.load(), 0);
  EXPECT_EQ(h.snapshot("/p")->value, Variant(99));

  // Each form now meets one failing request, one a set and the other a removal.
  r.set_node_value("/missing", 1, completion);
  r.remove_node("/missing", plain);
  ASSERT_TRUE(h.wait_for([&] { return calls.load() == 1 && plain_calls.load() == 1; }));
  // A second wait after both counts have reached 1, so that a repeated call would still be seen.
  ASSERT_TRUE(h.wait_idle());
  EXPECT_EQ(plain_calls.load(), 1);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(got, make_oru_error(errc::not_found));
}

TEST_F(ResponderTest, RequestsAfterShutdownCompleteOnAnotherThreadNotUnderTheSendersLock) {
  ASSERT_FALSE(build("/", "p"));
  // Everything below is sent to a link that has been shut down; the completions must run all the
  // same.
  h.link().shutdown();
  // The sender holds a lock its completions take, as a poll thread holds its device's.
  std::mutex device;
  std::promise<std::thread::id> set_done;
  std::promise<std::thread::id> chained_done;
  {
    // Held while the request is sent. If the completion ran inside set_node_value, it would lock
    // the same mutex again on this thread.
    std::lock_guard<std::mutex> lock(device);
    r.set_node_value("/p", 1, [&](const std::error_code&) {
      std::lock_guard<std::mutex> inner(device);
      // A completion that sends the next request, as a creation chain does.
      r.read_config_value("/p", "$a", [&](const Variant&, const std::error_code&) {
        chained_done.set_value(std::this_thread::get_id());
      });
      // Set after the chained read has been sent; the two promises are separate because either
      // thread id is checked on its own.
      set_done.set_value(std::this_thread::get_id());
    });
  }
  auto first = set_done.get_future();
  auto second = chained_done.get_future();
  // Waits with a deadline before get, so that a completion that never runs fails the test and does
  // not block it for good.
  ASSERT_EQ(first.wait_for(modbus_test::kDeadline), std::future_status::ready);
  ASSERT_EQ(second.wait_for(modbus_test::kDeadline), std::future_status::ready);
  EXPECT_NE(first.get(), std::this_thread::get_id());
  EXPECT_NE(second.get(), std::this_thread::get_id());
}

// A subtree read gives what snapshots of each node give, parents first with their
// depth, also across the chunks it copies in (a tree of several hundred nodes), and
// nothing for a missing node.
TEST_F(ResponderTest, SubtreeReadGivesEveryNodeParentsFirstWithItsDepth) {
  NodeBuilder b("/");
  for (int d = 0; d < 3; ++d) {
    const std::string dev = "d" + std::to_string(d);
    b.make_node(dev, "node").config("$k", d);
    for (int p = 0; p < 150; ++p)
      b.make_node(dev + "/p" + std::to_string(p), "node").config("$a", p).config("$b", "x");
  }
  // Adds a third level below a node in the middle of d1, so the reader must go down and come back
  // up with the right depth. The tree now has 455 nodes including the root.
  b.make_node("d1/p3/deep", "node").config("$other", true);
  ASSERT_FALSE(build(b));
  ErrCalls set;
  // Gives one node in the last subtree a value, so that the values compared below are not all
  // null.
  r.set_node_value("/d2/p149", 7, set.fn());
  ASSERT_FALSE(set.ec());

  const Link& link = h.link();
  // The reference order, built from single snapshots: each node before its children, and children
  // in the order their parent lists them.
  std::vector<std::pair<std::string, std::size_t>> expected;
  std::function<void(const NodePath&, std::size_t)> walk = [&](const NodePath& path, std::size_t depth) {
    expected.emplace_back(path.to_string(), depth);
    const auto node = link.snapshot(path);
    for (const auto& child : node->children) walk(path / child, depth + 1);
  };
  // /d1 comes last on purpose, as the count checked after the loop uses what this pass leaves in
  // expected. Depth starts at 0 for the node asked for, not for the root.
  for (const char* top : {"/", "/d1"}) {
    expected.clear();
    walk(NodePath(top), 0);
    std::vector<std::pair<std::string, std::size_t>> read;
    ASSERT_TRUE(link.read_subtree(NodePath(top), [&](const NodeInfo& info, std::size_t depth) {
      read.emplace_back(info.path.to_string(), depth);
      // Calls back into the link from within the read, so a visitor must be able to do this
      // without blocking.
      const auto s = link.snapshot(info.path);
      ASSERT_TRUE(s);
      EXPECT_EQ(info.value, s->value);
      EXPECT_EQ(info.ts, s->ts);
      EXPECT_EQ(info.attributes, s->attributes);
      EXPECT_EQ(info.attribute_order, s->attribute_order);
      EXPECT_EQ(info.children, s->children);
    }));
    EXPECT_EQ(read, expected) << top;
  }
  // The count is d1 itself, its 150 children and the one deep node.
  EXPECT_EQ(expected.size(), 152u);  // of /d1; the whole tree holds three times as many
  bool visited = false;
  // A missing node is reported by the return value alone; the visitor is not called.
  EXPECT_FALSE(link.read_subtree(NodePath("/none"), [&](const NodeInfo&, std::size_t) { visited = true; }));
  EXPECT_FALSE(visited);
}
