#include "link/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/json.h"
#include "link/link_testutil.h"

namespace ombix::link {
namespace {

using base::Context;
using base::ContextPtr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace json = base::json;

std::string call(const std::string& id, const std::string& tool) {
  return R"({"v":1,"id":")" + id + R"(","app":"sketchup","tool":")" + tool + R"(","args":{}})";
}
std::string ok(const std::string& id, const std::string& tool) {
  return R"({"v":1,"id":")" + id + R"(","ok":true,"tool":")" + tool + R"(","result":{}})";
}
std::string failed(const std::string& id, bool outcomeUnknown) {
  return R"({"error":{"code":"app_unavailable","details":{"outcomeUnknown":)" +
         std::string(outcomeUnknown ? "true" : "false") + R"(},"message":"no"},"id":")" + id + R"(","ok":false,"v":1})";
}

// A handler whose calls the test sees and, when held, lets go one by one.
class Handler {
 public:
  explicit Handler(bool hold = false) : hold_(hold) {}

  // Answers each call of the body in order, or with answer when set.
  CallFunc Func(std::function<std::string(const std::string& body)> answer = nullptr) {
    return [this, answer](const ContextPtr& ctx, const std::string& body) {
      std::unique_lock<std::mutex> l(mu_);
      bodies_.push_back(body);
      contexts_.push_back(ctx);
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_ || released_ >= bodies_.size(); });
      l.unlock();
      if (answer) return answer(body);
      return echo(body);
    };
  }

  // Lets the next held call answer.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    ++released_;
    cv_.notify_all();
  }
  bool WaitCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return bodies_.size() >= n; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> l(mu_);
    return bodies_;
  }
  ContextPtr Context(std::size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return contexts_.at(i);
  }

  // A success for every call of the body, in the same shape.
  static std::string echo(const std::string& body) {
    auto v = json::Parse(body);
    if (!v.has_value()) return ok("unknown", "");
    auto one = [](const json::Value& c) {
      return ok(c.is_object() && c.contains("id") && c["id"].is_string() ? c["id"].get<std::string>() : "unknown",
                c.is_object() && c.contains("tool") && c["tool"].is_string() ? c["tool"].get<std::string>() : "");
    };
    if (!v->is_array()) return one(*v);
    std::string out = "[";
    for (std::size_t i = 0; i < v->size(); ++i) out += (i ? "," : "") + one((*v)[i]);
    return out + "]";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
  std::size_t released_ = 0;
  std::vector<std::string> bodies_;
  std::vector<ContextPtr> contexts_;
};

class JournalTest : public ::testing::Test {
 protected:
  Journal::Answer Ask(const std::string& msgID, const std::string& body, CallFunc fn,
                      ContextPtr wait = Context::Background()) {
    return journal_.answer(loop_, wait, msgID, "sketchup", body, std::move(fn));
  }
  std::future<Journal::Answer> AskAsync(const std::string& msgID, const std::string& body, CallFunc fn,
                                        ContextPtr wait = Context::Background()) {
    return std::async(std::launch::async, [=, this] { return Ask(msgID, body, fn, wait); });
  }

  base::FakeClock clock_;
  ContextPtr loop_ = Context::WithCancel(Context::Background());
  Journal journal_{clock_};
};

TEST_F(JournalTest, RepeatWhileRunningJoinsTheRun) {
  Handler h(/*hold=*/true);
  auto first = AskAsync("m1", call("w-1", "create_wall"), h.Func());
  ASSERT_TRUE(h.WaitCalls(1));
  auto second = AskAsync("m2", call("w-1", "create_wall"), h.Func());
  // The repeat waits for the run of the first sending.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  h.Release();
  auto a = first.get(), b = second.get();
  EXPECT_TRUE(a.send);
  EXPECT_TRUE(b.send);
  EXPECT_EQ(a.response, ok("w-1", "create_wall"));
  EXPECT_EQ(b.response, a.response);
  EXPECT_EQ(h.Bodies().size(), 1u);
}

// serve runs new calls on the calling task and answers there; a repeat of
// calls that run elsewhere returns at once and is answered by the task that
// stores the last of its answers; one whose connection ended gets no answer
// to send, while the run goes on.
TEST_F(JournalTest, ServeRunsHereAndRepeatsAreAnsweredByTheRun) {
  Handler h(/*hold=*/true);
  struct Got {
    std::promise<Journal::Answer> answer;
    std::thread::id on;
  };
  auto get = [](Got& g) {
    auto f = g.answer.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? f.get() : Journal::Answer{};
  };
  auto serve = [&](const std::string& msgID, const std::string& body, Got& got, ContextPtr wait) {
    journal_.serve(loop_, wait, msgID, "sketchup", body, h.Func(), [&got](Journal::Answer a) {
      got.on = std::this_thread::get_id();
      got.answer.set_value(std::move(a));
    });
  };
  Got first, repeat, gone, batch;
  std::thread::id runner;
  std::thread t([&] {
    runner = std::this_thread::get_id();
    serve("m1", call("w-1", "create_wall"), first, Context::Background());
  });
  ASSERT_TRUE(h.WaitCalls(1));
  // Joining the running call: these return at once, with nothing yet.
  serve("m2", call("w-1", "create_wall"), repeat, Context::Background());
  auto ended = Context::WithCancel(Context::Background());
  serve("m3", call("w-1", "create_wall"), gone, ended);
  ended->Cancel();
  std::thread b([&] { serve("m4", "[" + call("w-1", "create_wall") + "," + call("w-2", "create_wall") + "]", batch,
                            Context::Background()); });
  h.Release();
  t.join();
  auto a = get(first);
  EXPECT_TRUE(a.send);
  EXPECT_EQ(a.response, ok("w-1", "create_wall"));
  EXPECT_EQ(first.on, runner) << "the new call ran and was answered on the serving task";
  auto r = get(repeat);
  EXPECT_EQ(r.response, a.response);
  EXPECT_EQ(repeat.on, runner) << "the run that stored the answer sends the repeat's";
  EXPECT_FALSE(get(gone).send) << "its connection ended first";
  ASSERT_TRUE(h.WaitCalls(2));
  EXPECT_EQ(h.Bodies()[1], "[" + call("w-2", "create_wall") + "]") << "only the new call of the batch runs";
  h.Release();
  b.join();
  auto all = get(batch);
  EXPECT_EQ(all.response, "[" + ok("w-1", "create_wall") + "," + ok("w-2", "create_wall") + "]");
  EXPECT_EQ(h.Bodies().size(), 2u);
}

TEST_F(JournalTest, FinishedAnswerIsKeptFiveMinutes) {
  Handler h;
  EXPECT_EQ(Ask("m1", call("w-1", "create_wall"), h.Func()).response, ok("w-1", "create_wall"));
  clock_.Advance(std::chrono::seconds(300));
  EXPECT_EQ(Ask("m2", call("w-1", "create_wall"), h.Func()).response, ok("w-1", "create_wall"));
  EXPECT_EQ(h.Bodies().size(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Ask("m3", call("w-1", "create_wall"), h.Func()).send);
  EXPECT_EQ(h.Bodies().size(), 2u);
}

// Which single answers a repeat receives again, and which run again.
TEST_F(JournalTest, WhichSingleAnswersAreKept) {
  struct Case {
    std::string tool;
    std::string answer;
    bool kept;
  } cases[] = {
      {"create_wall", ok("c", "create_wall"), true},
      {"create_wall", failed("c", /*outcomeUnknown=*/true), true},
      {"create_wall", R"({"error":{"code":"timeout","message":"late"},"id":"c","ok":false,"v":1})", true},
      // Nothing ran (quiesced, app not connected): a repeat after the
      // condition cleared must run.
      {"create_wall", failed("c", /*outcomeUnknown=*/false), false},
      {"list_entities", ok("c", "list_entities"), false},
      {"get_geometry_summary", ok("c", "get_geometry_summary"), false},
      {"query_drawing", ok("c", "query_drawing"), false},
      {"takeoff", ok("c", "takeoff"), false},
      {"render_scenes", ok("c", "render_scenes"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.answer);
    std::string id = "c" + std::to_string(++n);
    Handler h;
    auto fn = h.Func([&](const std::string&) { return c.answer; });
    EXPECT_EQ(Ask("m", call(id, c.tool), fn).response, c.answer);
    EXPECT_EQ(Ask("m", call(id, c.tool), fn).response, c.answer);
    EXPECT_EQ(h.Bodies().size(), c.kept ? 1u : 2u);
  }
}

// The kept answers are bounded by count and by size: beyond a bound the
// oldest finished go first, and a repeat of one of them runs as new.
TEST_F(JournalTest, KeptAnswersAreBoundedOldestFirst) {
  struct Case {
    const char* name;
    JournalLimits limits;
    std::vector<std::string> calls;  // in order, each a create_wall (or list_entities when prefixed "r:")
    std::vector<std::string> again;  // repeats that run again
    std::vector<std::string> kept;   // repeats that get the stored answer
  };
  const std::size_t one = ok("a", "create_wall").size();  // the size of every answer here
  const Case cases[] = {
      {"within both bounds", {3, 1 << 20}, {"a", "b", "c"}, {}, {"a", "b", "c"}},
      {"a fourth answer drops the first", {3, 1 << 20}, {"a", "b", "c", "d"}, {"a"}, {"b", "c", "d"}},
      {"read-only answers take no room", {2, 1 << 20}, {"a", "r:x", "b", "r:y"}, {"r:x", "r:y"}, {"a", "b"}},
      {"the byte bound drops the oldest", {100, 2 * one}, {"a", "b", "c"}, {"a"}, {"b", "c"}},
      {"an answer larger than the bound is not kept", {100, one - 1}, {"a", "b"}, {"a", "b"}, {}},
      {"no room at all", {0, 1 << 20}, {"a"}, {"a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal(clock_, c.limits);
    Handler h;
    auto body = [](const std::string& name) {
      return name.rfind("r:", 0) == 0 ? call(name.substr(2), "list_entities") : call(name, "create_wall");
    };
    for (const auto& name : c.calls) journal.answer(loop_, Context::Background(), "m", "sketchup", body(name), h.Func());
    std::size_t ran = h.Bodies().size();
    // The kept ones first: asking again for a dropped one runs it and may
    // push another out.
    for (const auto& name : c.kept) {
      auto a = journal.answer(loop_, Context::Background(), "m", "sketchup", body(name), h.Func());
      EXPECT_EQ(h.Bodies().size(), ran) << name << " ran again";
      EXPECT_EQ(a.response, ok(name, "create_wall"));
    }
    for (const auto& name : c.again) {
      journal.answer(loop_, Context::Background(), "m", "sketchup", body(name), h.Func());
      EXPECT_EQ(h.Bodies().size(), ++ran) << name << " was still kept";
    }
  }
}

// When the runs are at their bound, a new call is refused at once as not
// run (and so not kept); the calls under way are not disturbed.
TEST_F(JournalTest, ACallOverTheRunBoundIsRefusedAsNotRun) {
  JournalLimits limits;
  limits.runs = 1;
  limits.queuedRuns = 1;
  Journal journal(clock_, limits);
  Handler h(/*hold=*/true);
  auto ask = [&](const std::string& id) {
    return std::async(std::launch::async, [&, id] {
      return journal.answer(loop_, Context::Background(), "m-" + id, "sketchup", call(id, "create_wall"), h.Func());
    });
  };
  auto running = ask("a");
  ASSERT_TRUE(h.WaitCalls(1));
  // One run goes on and one may wait: of b and c, one waits and the other
  // is refused at once.
  auto b = ask("b");
  auto c = ask("c");
  Journal::Answer refused;
  std::string waiting;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    if (b.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
      refused = b.get(), waiting = "c";
      break;
    }
    if (c.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
      refused = c.get(), waiting = "b";
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither was refused";
  }
  std::string other = waiting == "b" ? "c" : "b";
  EXPECT_TRUE(refused.send);
  EXPECT_TRUE(nothingRan(refused.response)) << refused.response;
  EXPECT_THAT(refused.response, ::testing::HasSubstr(kBusy));
  EXPECT_THAT(refused.response, ::testing::HasSubstr(R"("id":")" + other + R"(")"));
  EXPECT_THAT(journal.keys(), UnorderedElementsAre("sketchup|a", "sketchup|" + waiting));
  h.Release();
  h.Release();
  EXPECT_EQ(running.get().response, ok("a", "create_wall"));
  EXPECT_EQ((waiting == "b" ? b : c).get().response, ok(waiting, "create_wall"));
  // A repeat of the refused call runs.
  h.Release();
  EXPECT_EQ(journal.answer(loop_, Context::Background(), "m", "sketchup", call(other, "create_wall"), h.Func()).response,
            ok(other, "create_wall"));
}

// A request refused before the journal took it: one failure per call, in
// the request's shape, each saying that nothing ran.
TEST(RefusedAnswer, OneFailurePerCallInTheRequestsShape) {
  std::string single = refusedAnswer("m1", call("a", "create_wall"));
  EXPECT_TRUE(nothingRan(single)) << single;
  EXPECT_EQ(json::Parse(single)->at("id"), "a");
  std::string batch = refusedAnswer("m2", "[" + call("a", "create_wall") + "," + call("b", "undo") + "]");
  auto v = json::Parse(batch);
  ASSERT_TRUE(v.has_value() && v->is_array() && v->size() == 2) << batch;
  EXPECT_EQ((*v)[1]["id"], "b");
  EXPECT_EQ((*v)[1]["tool"], "undo");
  EXPECT_TRUE(nothingRan(batch));
  std::string whole = refusedAnswer("m3", "[1,2]");
  EXPECT_TRUE(nothingRan(whole)) << whole;
  EXPECT_TRUE(json::Parse(whole)->is_object());
}

TEST_F(JournalTest, RepeatedBatchWaitsForTheCallsStillRunning) {
  Handler h(/*hold=*/true);
  std::string a = call("a", "create_wall"), b = call("b", "create_wall"), c = call("c", "create_wall");
  auto first = AskAsync("m1", "[" + a + "," + b + "]", h.Func());
  ASSERT_TRUE(h.WaitCalls(1));
  auto joined = AskAsync("m2", " [" + a + ",\n" + b + "] ", h.Func());
  auto second = AskAsync("m3", "[" + b + "," + c + "]", h.Func());
  // c runs only once b has finished.
  EXPECT_FALSE(h.WaitCalls(2, std::chrono::milliseconds(150)));
  h.Release();
  ASSERT_TRUE(h.WaitCalls(2));
  h.Release();
  EXPECT_THAT(h.Bodies(), ElementsAre("[" + a + "," + b + "]", "[" + c + "]"));
  std::string ab = "[" + ok("a", "create_wall") + "," + ok("b", "create_wall") + "]";
  EXPECT_EQ(first.get().response, ab);
  EXPECT_EQ(joined.get().response, ab);
  EXPECT_EQ(second.get().response, "[" + ok("b", "create_wall") + "," + ok("c", "create_wall") + "]");
}

// Requests whose calls cannot be told apart are one call, keyed by the
// relay message, and go to the handler as they came.
TEST_F(JournalTest, UnsplittableRequestsAreOneCall) {
  const std::string bodies[] = {
      "[" + call("x", "undo") + "," + call("x", "undo") + "]",  // an id twice
      "[" + call("x", "undo") + R"(,{"v":1,"tool":"undo"}])",   // no id
      R"([{"id":""}])",                                        // an empty id
      R"([{"id":5}])",                                         // not a text
      "[1,2]",                                                 // not objects
      "[]",
      R"({"v":1,"app":"sketchup","tool":"undo"})",
      R"("undo")",
      "{not json",
  };
  int n = 0;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    std::string msg = "m" + std::to_string(++n);
    Handler h;
    const std::string answer = R"([{"not":"split"}])";
    auto a = Ask(msg, body, h.Func([&](const std::string&) { return answer; }));
    EXPECT_TRUE(a.send);
    EXPECT_EQ(a.response, answer);
    EXPECT_THAT(h.Bodies(), ElementsAre(body));
    auto keys = journal_.keys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), "sketchup|relay:" + msg), keys.end());
  }
}

TEST_F(JournalTest, BatchAnswersAreSplitOverTheCalls) {
  std::string a = call("a", "create_wall"), b = call("b", "delete_entities");
  std::string batch = "[" + a + "," + b + "]";
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
    bool kept;
  } cases[] = {
      {"call by call", "[" + ok("a", "create_wall") + " , " + failed("b", false) + "]",
       "[" + ok("a", "create_wall") + "," + failed("b", false) + "]", true},
      {"one failure that ran nothing",
       R"({"ok":false,"error":{"code":"invalid_request","message":"bad","details":{"outcomeUnknown":false}}})",
       R"([{"error":{"code":"invalid_request","details":{"outcomeUnknown":false},"message":"bad"},"id":"a","ok":false,"tool":"create_wall","v":1},)"
       R"({"error":{"code":"invalid_request","details":{"outcomeUnknown":false},"message":"bad"},"id":"b","ok":false,"tool":"delete_entities","v":1}])",
       false},
      {"one failure that may have run", R"({"ok":false,"error":{"code":"timeout","message":"late"}})",
       R"([{"error":{"code":"timeout","message":"late"},"id":"a","ok":false,"tool":"create_wall","v":1},)"
       R"({"error":{"code":"timeout","message":"late"},"id":"b","ok":false,"tool":"delete_entities","v":1}])",
       true},
      {"not JSON", "garbage",
       R"([{"error":{"code":"app_unavailable","details":{"outcomeUnknown":true},"message":"the helper could not read the app's answer to this request; whether it ran is unknown"},"id":"a","ok":false,"tool":"create_wall","v":1},)"
       R"({"error":{"code":"app_unavailable","details":{"outcomeUnknown":true},"message":"the helper could not read the app's answer to this request; whether it ran is unknown"},"id":"b","ok":false,"tool":"delete_entities","v":1}])",
       true},
      {"too few answers", "[" + ok("a", "create_wall") + "]",
       R"([{"error":{"code":"app_unavailable","details":{"outcomeUnknown":true},"message":"the helper could not read the app's answer to this request; whether it ran is unknown"},"id":"a","ok":false,"tool":"create_wall","v":1},)"
       R"({"error":{"code":"app_unavailable","details":{"outcomeUnknown":true},"message":"the helper could not read the app's answer to this request; whether it ran is unknown"},"id":"b","ok":false,"tool":"delete_entities","v":1}])",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal(clock_);
    Handler h;
    auto fn = h.Func([&](const std::string&) { return c.answer; });
    auto first = journal.answer(loop_, Context::Background(), "m1", "sketchup", batch, fn);
    EXPECT_EQ(first.response, c.want);
    // Within one answer, b said that nothing ran: b is dropped, a is kept.
    std::vector<std::string> keys = journal.keys();
    if (c.name == "call by call") {
      EXPECT_THAT(keys, ElementsAre("sketchup|a"));
    } else if (c.kept) {
      EXPECT_THAT(keys, UnorderedElementsAre("sketchup|a", "sketchup|b"));
    } else {
      EXPECT_THAT(keys, IsEmpty());
    }
  }
}

TEST_F(JournalTest, CancelledCallStillAnswers) {
  std::atomic<bool> cancelled{false};
  CallFunc fn = [&](const ContextPtr& ctx, const std::string&) {
    ctx->Wait();
    cancelled = true;
    return R"({"error":{"code":"cancelled","message":"the call was cancelled"},"id":"w","ok":false,"v":1})";
  };
  auto pending = AskAsync("m1", call("w", "create_wall"), fn);
  // The run is in the journal before it is cancelled.
  while (journal_.keys().empty()) std::this_thread::yield();
  journal_.cancelCalls();
  auto a = pending.get();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(a.send);
  EXPECT_EQ(a.response, R"({"error":{"code":"cancelled","message":"the call was cancelled"},"id":"w","ok":false,"v":1})");
}

// The connection that brought a call goes: its worker gives up, the run goes
// on, and the repeat after the reconnect gets the answer without a second run.
TEST_F(JournalTest, RunOutlivesTheConnection) {
  Handler h(/*hold=*/true);
  auto conn = Context::WithCancel(Context::Background());
  auto first = AskAsync("m1", call("w", "create_wall"), h.Func(), conn);
  ASSERT_TRUE(h.WaitCalls(1));
  conn->Cancel();
  EXPECT_FALSE(first.get().send);
  EXPECT_FALSE(h.Context(0)->IsDone());
  auto repeat = AskAsync("m1", call("w", "create_wall"), h.Func());
  h.Release();
  EXPECT_EQ(repeat.get().response, ok("w", "create_wall"));
  EXPECT_EQ(h.Bodies().size(), 1u);
}

TEST_F(JournalTest, ClearFinishedKeepsRunningCalls) {
  Handler quick;
  Ask("m1", call("done", "create_wall"), quick.Func());
  Handler slow(/*hold=*/true);
  auto running = AskAsync("m2", call("busy", "create_wall"), slow.Func());
  ASSERT_TRUE(slow.WaitCalls(1));
  journal_.clearFinished();
  EXPECT_THAT(journal_.keys(), ElementsAre("sketchup|busy"));
  // A repeat of the running call still joins it.
  auto joined = AskAsync("m3", call("busy", "create_wall"), slow.Func());
  slow.Release();
  EXPECT_EQ(joined.get().response, running.get().response);
  EXPECT_EQ(slow.Bodies().size(), 1u);
  Ask("m4", call("done", "create_wall"), quick.Func());
  EXPECT_EQ(quick.Bodies().size(), 2u);
}

TEST_F(JournalTest, LoopEndCancelsTheRuns) {
  CallFunc fn = [](const ContextPtr& ctx, const std::string&) {
    ctx->Wait();
    return std::string(R"({"ok":false})");
  };
  auto pending = AskAsync("m1", call("w", "create_wall"), fn);
  while (journal_.keys().empty()) std::this_thread::yield();
  loop_->Cancel();
  EXPECT_TRUE(pending.get().send);
  journal_.Wait();
}

}  // namespace
}  // namespace ombix::link
