/*
 * Drives a TCPDoor against a FakeHelper over loopback sockets and judges it mostly by what the
 * helper recorded: its auth lines, its op lines and the number of sessions. Those records show
 * what was sent, on which connection and how often, which the returned values alone could not.
 * Reload is a lambda that a test can count, repoint or make fail, and a Gate holds an answer back
 * so that the test can act while an exchange is in flight. The fake clock serves the idle rule
 * alone; socket time limits run in real time.
 */
#include "mcp/door.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "base/net.h"
#include "base/clock.h"
#include "mcp/harness_testutil.h"
#include "protocol/protocol.h"

namespace ombix::mcp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeHelper;
namespace json = base::json;

// Has no deadline and is never cancelled, so only the door's own limits apply.
base::ContextPtr bg() { return base::Context::Background(); }

Target targetOf(const FakeHelper& h) { return Target{"127.0.0.1", h.Port(), h.Token()}; }

// A line that is no object or has no "op" text gives an empty name, which then shows up as a
// mismatch in the lists of ops.
std::string opOf(const std::string& line) {
  auto v = json::Parse(line);
  return v && v->is_object() ? json::StringField(*v, "op").value_or("") : "";
}

std::vector<std::string> opsOf(FakeHelper& h) {
  std::vector<std::string> ops;
  for (const auto& l : h.Lines()) ops.push_back(opOf(l));
  return ops;
}

// A handler that answers every line with the same text.
FakeHelper::Handler always(std::string answer) {
  // The answer is captured by copy, because the handler is called long after this function has
  // returned.
  return [answer](const json::Value&) { return std::optional<std::string>(answer); };
}

// Lets a test hold the helper's answer to a call until it says so.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Never set back to false: a Wait that comes after Open returns at once, so the order of the two
  // does not matter.
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    // The condition is checked under the mutex, so an Open that came before this wait is seen, and
    // a spurious wake-up goes back to waiting.
    cv.wait(l, [&] { return open; });
  }
};

TEST(TCPDoor, OpsGoAsCompactLinesOnTwoLanes) {
  FakeHelper helper("tok", FakeHelper::Standard({"rhino", "sketchup"}));
  TCPDoor door(targetOf(helper));

  auto apps = door.Apps(bg());
  ASSERT_TRUE(apps) << apps.error().Text();
  EXPECT_THAT(apps->Apps, ElementsAre("rhino", "sketchup"));
  auto kx = door.KXStatus(bg());
  ASSERT_TRUE(kx) << kx.error().Text();
  EXPECT_EQ(kx->Link, "connected");
  EXPECT_EQ(kx->Host, "none");
  EXPECT_TRUE(door.Show(bg()));
  json::Value args = {{"start", {0, 0}}, {"end", {1000, 0}}, {"height", 2500}};
  auto answer = door.Call(bg(), "rhino", "create_wall", args);
  ASSERT_TRUE(answer) << answer.error().Text();
  auto parsed = json::Parse(*answer);
  ASSERT_TRUE(parsed);
  // Both sides are written out again before comparing, so spacing in the raw answer plays no part.
  EXPECT_EQ(json::Write((*parsed)["result"]["echo"]), json::Write(args));

  EXPECT_THAT(helper.AuthLines(), ElementsAre(R"({"role":"harness","token":"tok","type":"auth"})",
                                              R"({"role":"harness","token":"tok","type":"auth"})"));
  // Members come out sorted by name: args was built as start, end, height and is sent as end,
  // height, start. The three quick ops and the call appear in the order they were made, since each
  // waits for its answer.
  EXPECT_THAT(helper.Lines(),
              ElementsAre(R"({"op":"apps"})", R"({"op":"kx_status"})", R"({"op":"show"})",
                          R"({"app":"rhino","args":{"end":[1000,0],"height":2500,"start":[0,0]},"op":"call","tool":"create_wall"})"));
  // One connection per lane, kept between exchanges.
  EXPECT_EQ(helper.Sessions(), 2);
}

// The response must come back byte for byte, with its odd spaces and 1.50, and member names match
// in any letter case. A refusal without an "error" is still a refusal and gives an empty text,
// while a member of the wrong kind makes the whole answer unreadable.
TEST(TCPDoor, CallAnswers) {
  struct Case {
    std::string answer;
    bool ok;
    std::string want;  // the raw response, or the error text
  } cases[] = {
      {R"({"ok":true,"response":{"z":1, "a" : [1.50]},"extra":0})", true, R"({"z":1, "a" : [1.50]})"},
      {R"({"OK":true,"Response":"kept"})", true, R"("kept")"},
      {R"({"ok":false,"error":{"code":"unavailable","message":"the helper is restarting to update itself; nothing was run, try again in a few seconds"}})",
       false, "the helper is restarting to update itself; nothing was run, try again in a few seconds"},
      {R"({"ok":false})", false, ""},
      {"not json", false, "the helper sent an unreadable answer"},
      {R"({"ok":"yes","response":{}})", false, "the helper sent an unreadable answer"},
      {R"({"ok":false,"error":{"message":7}})", false, "the helper sent an unreadable answer"},
      {"[true]", false, "the helper sent an unreadable answer"},
  };
  for (const auto& c : cases) {
    // Each case gets its own helper and door, so no lane or handler carries over to the next.
    FakeHelper helper("tok", always(c.answer));
    TCPDoor door(targetOf(helper));
    auto got = door.Call(bg(), "rhino", "undo", json::Value::object());
    ASSERT_EQ(got.has_value(), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want) << c.answer;
  }
}

// Each quick op has one fixed error text. The helper's own message, "y" in the first case, is not
// passed on as Call would do, and "true" as a string does not count as true.
TEST(TCPDoor, QuickOpsRefuseAnswersWithoutOkTrue) {
  const std::string bad[] = {R"({"ok":false,"error":{"code":"x","message":"y"}})", "garbage", R"({"ok":"true"})"};
  for (const auto& answer : bad) {
    FakeHelper helper("tok", always(answer));
    TCPDoor door(targetOf(helper));
    auto apps = door.Apps(bg());
    ASSERT_FALSE(apps);
    EXPECT_EQ(apps.error().Text(), "the helper did not answer");
    auto kx = door.KXStatus(bg());
    ASSERT_FALSE(kx);
    EXPECT_EQ(kx.error().Text(), "the running Ombix app does not report kx status");
    auto show = door.Show(bg());
    ASSERT_FALSE(show);
    EXPECT_EQ(show.error().Text(), "the running helper did not take the request");
  }
  // The second item is a bare string instead of an object. One bad item spoils the whole answer;
  // the door does not return a list with only rhino in it.
  FakeHelper helper("tok", always(R"({"ok":true,"apps":[{"app":"rhino"},"revit"]})"));
  TCPDoor door(targetOf(helper));
  auto apps = door.Apps(bg());
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().Text(), "the helper did not answer");
}

TEST(TCPDoor, WrongTokenIsRefused) {
  FakeHelper helper("right", FakeHelper::Standard({"rhino"}));
  int reloads = 0;
  TCPDoor door(Target{"127.0.0.1", helper.Port(), "wrong"}, [&]() -> base::Result<Target> {
    ++reloads;
    return Target{"127.0.0.1", helper.Port(), "wrong"};
  });
  auto apps = door.Apps(bg());
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().Text(), "the helper refused this client (unauthorized)");
  // The refused auth left no connection on either lane, so vetIdle returns before it would reload.
  // That keeps the count below at 2 instead of 3.
  auto call = door.Call(bg(), "rhino", "undo", json::Value::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Text(), "the helper refused this client (unauthorized)");
  // Auth lines are recorded apart, so an empty list shows that no op was sent after the refusal.
  EXPECT_TRUE(helper.Lines().empty());
  EXPECT_EQ(reloads, 2);  // one second try per exchange
}

TEST(TCPDoor, CallBrokenAfterWritingIsNeverSentAgain) {
  struct Case {
    const char* name;
    bool closeConnection;  // else the answer never comes before the context's deadline
  } cases[] = {{"connection closed", true}, {"deadline passed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    FakeHelper helper("tok", [&](const json::Value& msg) -> std::optional<std::string> {
      // opOf takes text, hence the dump of a message that was already parsed.
      if (opOf(msg.dump()) != "call") return FakeHelper::Standard({"rhino"})(msg);
      if (c.closeConnection) return std::nullopt;
      gate.Wait();
      return std::nullopt;
    });
    int reloads = 0;
    TCPDoor door(targetOf(helper), [&]() -> base::Result<Target> {
      ++reloads;
      return targetOf(helper);
    });
    // The door's own round trip limit is 300 s; the nearer 300 ms deadline of the context decides.
    auto ctx = c.closeConnection ? bg() : base::Context::WithTimeout(bg(), 300ms);
    auto got = door.Call(ctx, "rhino", "undo", json::Value::object());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr(c.closeConnection ? "EOF" : "i/o timeout"));
    // In the deadline case the handler is still held in Wait and must be let go before the helper
    // can serve the next call.
    gate.Open();
    EXPECT_THAT(opsOf(helper), ElementsAre("call"));
    // The line had been written, so exchange returned on its first attempt. Reload belongs to the
    // second attempt, and vetIdle had no connection to ask about.
    EXPECT_EQ(reloads, 0);

    // The door stays usable: the next call connects afresh.
    helper.SetHandler(FakeHelper::Standard({"rhino"}));
    // The failed read dropped the run lane, so this call makes the second session and, with no
    // idle connection to vet, sends no probe.
    EXPECT_TRUE(door.Call(bg(), "rhino", "undo", json::Value::object()));
    EXPECT_EQ(helper.Sessions(), 2);
  }
}

TEST(TCPDoor, QuestionBrokenAfterWritingIsAskedOnceMore) {
  // Atomic because the helper's handler counts on its own thread while the test resets the value
  // further down.
  std::atomic<int> asked{0};
  FakeHelper helper("tok", [&](const json::Value& msg) -> std::optional<std::string> {
    if (asked++ == 0) return std::nullopt;
    return FakeHelper::Standard({"revit"})(msg);
  });
  // Returns the same target each time. The second try depends only on Reload succeeding, not on
  // the target having changed.
  TCPDoor door(targetOf(helper), [&]() -> base::Result<Target> { return targetOf(helper); });
  auto apps = door.Apps(bg());
  ASSERT_TRUE(apps) << apps.error().Text();
  EXPECT_THAT(apps->Apps, ElementsAre("revit"));
  EXPECT_THAT(opsOf(helper), ElementsAre("apps", "apps"));
  // The first session ended with the unanswered question; the repeat went out on a second one.
  EXPECT_EQ(helper.Sessions(), 2);

  // Without Reload there is no second try.
  asked = 0;
  TCPDoor lone(targetOf(helper));
  auto once = lone.Apps(bg());
  ASSERT_FALSE(once);
  // With no Reload set, exchange returns its first error in place of a second attempt.
  EXPECT_THAT(once.error().Text(), HasSubstr("EOF"));
}

TEST(TCPDoor, HelperRestartedOnAnotherPortIsFoundThroughReload) {
  auto oldHelper = std::make_unique<FakeHelper>("old", FakeHelper::Standard({"rhino"}));
  Target oldTarget = targetOf(*oldHelper);
  std::mutex mu;
  std::optional<Target> current = oldTarget;
  auto reload = [&]() -> base::Result<Target> {
    std::lock_guard<std::mutex> l(mu);
    if (!current) return base::Error("Ombix is not running (start it first): no bridge file");
    return *current;
  };

  // A door whose lanes are connected to the old helper.
  TCPDoor door(oldTarget, reload);
  // Connects the query lane, and the call on the next line the run lane, so that both hold a
  // connection when the old helper stops.
  ASSERT_TRUE(door.Apps(bg()));
  ASSERT_TRUE(door.Call(bg(), "rhino", "undo", json::Value::object()));
  oldHelper->Stop();

  FakeHelper newHelper("new", FakeHelper::Standard({"rhino"}));
  {
    // The lock must be released before the next call: the door runs reload on this same thread,
    // and it takes mu itself.
    std::lock_guard<std::mutex> l(mu);
    current = targetOf(newHelper);
  }
  // vetIdle reloads, sees another port and token, and drops the old connection before anything is
  // written. That is why the new helper sees the call without a probe ahead of it.
  auto call = door.Call(bg(), "rhino", "undo", json::Value::object());
  EXPECT_TRUE(call) << call.error().Text();
  // The query lane is not vetted, so it still holds the dead connection. The first round trip
  // fails on it, and the second attempt dials the new helper.
  auto apps = door.Apps(bg());
  EXPECT_TRUE(apps) << apps.error().Text();
  EXPECT_THAT(opsOf(newHelper), ElementsAre("call", "apps"));
  EXPECT_EQ(door.CurrentTarget().Port, newHelper.Port());
  EXPECT_EQ(door.CurrentTarget().Token, "new");

  // A fresh door aimed at the old port fails to connect, reloads and tries
  // once more.
  TCPDoor fresh(oldTarget, reload);
  // A call may be tried again here because the dial failed and its line was never written.
  auto again = fresh.Call(bg(), "rhino", "undo", json::Value::object());
  EXPECT_TRUE(again) << again.error().Text();
  EXPECT_EQ(opsOf(newHelper).size(), 3u);

  // Without Reload, or when it fails, the first dial error stands.
  TCPDoor lone(oldTarget);
  auto refused = lone.Call(bg(), "rhino", "undo", json::Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", oldTarget.Port));
  {
    std::lock_guard<std::mutex> l(mu);
    current.reset();
  }
  // Reload now fails with a text of its own, but the caller gets the dial error that came first.
  TCPDoor gone(oldTarget, reload);
  auto stillRefused = gone.Apps(bg());
  ASSERT_FALSE(stillRefused);
  EXPECT_THAT(stillRefused.error().Text(), HasSubstr("Connection refused"));

  // Only the start of the text is compared, because the reason that follows depends on whether the
  // machine has IPv6.
  TCPDoor v6(Target{"::1", oldTarget.Port, "x"});
  auto bracketed = v6.Show(bg());
  ASSERT_FALSE(bracketed);
  EXPECT_THAT(bracketed.error().Text(), HasSubstr(fmt::format("dial tcp [::1]:{}: ", oldTarget.Port)));
}

TEST(TCPDoor, TokenGoesOnlyToLoopbackAddresses) {
  // A documentation address: nothing is dialled, so nothing waits.
  TCPDoor door(Target{"192.0.2.1", 47821, "secret"});
  // The address is numeric, so no name lookup is involved, and the exact text shows that the
  // address was turned down instead of timing out.
  auto got = door.Apps(bg());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "dial tcp 192.0.2.1:47821: not a loopback address");

  FakeHelper helper("tok", FakeHelper::Standard({"rhino"}));
  TCPDoor byName(Target{"localhost", helper.Port(), "tok"});
  EXPECT_TRUE(byName.Apps(bg()));
}

TEST(TCPDoor, IdleRunLaneIsProbedFirst) {
  base::FakeClock clock;
  DoorTiming timing;
  // Only the age of the run lane is measured with this clock, so advancing it cannot make a socket
  // wait expire.
  timing.Clock = &clock;
  FakeHelper helper("tok", FakeHelper::Standard({"rhino"}));
  TCPDoor door(targetOf(helper), nullptr, timing);
  auto call = [&] { return door.Call(bg(), "rhino", "undo", json::Value::object()).has_value(); };

  ASSERT_TRUE(call());
  // 2 s is under the default idle limit of 3 s, so the second call goes out without a probe.
  clock.Advance(2s);
  ASSERT_TRUE(call());
  EXPECT_THAT(opsOf(helper), ElementsAre("call", "call"));

  // 10 s is over the limit. The probe is the "apps" question sent on the run lane itself, so the
  // count of sessions stays at 1.
  clock.Advance(10s);
  ASSERT_TRUE(call());
  EXPECT_THAT(opsOf(helper), ElementsAre("call", "call", "apps", "call"));
  EXPECT_EQ(helper.Sessions(), 1);

  // A probe that fails drops the connection; the call goes on a new one.
  helper.SetHandler([](const json::Value& msg) -> std::optional<std::string> {
    // Leaves only the probe unanswered. Its failure does not count as an attempt of the call,
    // which therefore succeeds even though this door has no Reload.
    if (opOf(msg.dump()) == "apps") return std::nullopt;
    return FakeHelper::Standard({"rhino"})(msg);
  });
  clock.Advance(10s);
  ASSERT_TRUE(call());
  EXPECT_THAT(opsOf(helper), ElementsAre("call", "call", "apps", "call", "apps", "call"));
  EXPECT_EQ(helper.Sessions(), 2);
}

TEST(TCPDoor, SlowCallDoesNotHoldUpQuestions) {
  Gate gate;
  FakeHelper helper("tok", [&](const json::Value& msg) -> std::optional<std::string> {
    if (opOf(msg.dump()) == "call") gate.Wait();
    return FakeHelper::Standard({"rhino"})(msg);
  });
  TCPDoor door(targetOf(helper));
  // The async policy forces a thread; a deferred call would start only at get, and the wait below
  // would see no line.
  auto call = std::async(std::launch::async, [&] { return door.Call(bg(), "rhino", "undo", json::Value::object()); });
  // Once the helper has the call line, the run lane's mutex is held and stays so until the gate
  // opens.
  ASSERT_TRUE(helper.WaitLines(1));
  // On a shared lane this would block for good, as the gate is opened by this same thread two
  // lines further on.
  auto apps = door.Apps(bg());
  EXPECT_TRUE(apps) << apps.error().Text();
  gate.Open();
  auto answer = call.get();
  EXPECT_TRUE(answer) << answer.error().Text();
}

TEST(TCPDoor, CloseEndsExchangesInFlightAndAfter) {
  Gate gate;
  FakeHelper helper("tok", [&](const json::Value& msg) -> std::optional<std::string> {
    if (opOf(msg.dump()) == "call") gate.Wait();
    return FakeHelper::Standard({"rhino"})(msg);
  });
  TCPDoor door(targetOf(helper));
  auto call = std::async(std::launch::async, [&] { return door.Call(bg(), "rhino", "undo", json::Value::object()); });
  ASSERT_TRUE(helper.WaitLines(1));
  // Close takes only the lock around the connection, not the one the call holds for its whole
  // exchange, so it can shut the socket down under the blocked read, which then ends with EOF.
  door.Close();
  auto inFlight = call.get();
  ASSERT_FALSE(inFlight);
  EXPECT_THAT(inFlight.error().Text(), HasSubstr("EOF"));
  // Lets the helper's handler finish; the call itself has already returned.
  gate.Open();

  EXPECT_EQ(door.Apps(bg()).error().Text(), "the door is closed");
  EXPECT_EQ(door.KXStatus(bg()).error().Text(), "the door is closed");
  EXPECT_EQ(door.Show(bg()).error().Text(), "the door is closed");
  EXPECT_EQ(door.Call(bg(), "rhino", "undo", json::Value::object()).error().Text(), "the door is closed");
  // Just the call that was in flight: after Close the door refuses before it dials.
  EXPECT_EQ(helper.Lines().size(), 1u);
}

// A helper that never answers the auth line: the exchange ends at its own
// limit or at the caller's deadline, whichever comes first.
TEST(TCPDoor, SilentHelperFailsTheAuthAtTheNearerDeadline) {
  // A listener that takes connections (in its backlog) but never answers.
  namespace net = base::net;
  net::Socket fd = net::OpenStream(net::Family::kIPv4, false);
  // Port 0 lets the system pick a free one; LocalAddress reads the choice back into sa after the
  // bind.
  net::Address sa = net::Address::Loopback4(0);
  ASSERT_EQ(net::Bind(fd, sa), 0);
  // The kernel completes connections into the backlog without an accept, so the dial succeeds and
  // the time is spent waiting for the auth answer.
  ASSERT_EQ(net::Listen(fd, 16), 0);
  net::LocalAddress(fd, &sa);
  struct Case {
    base::Duration auth;
    std::optional<base::Duration> deadline;  // the caller's
    // The smaller of the two limits: 300 ms against 5 s ends at 300 ms, and 5 s against 250 ms
    // ends at 250 ms.
    base::Duration ends;
  } cases[] = {
      {200ms, std::nullopt, 200ms},
      {300ms, 5s, 300ms},
      {5s, 250ms, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.ends).count());
    DoorTiming timing;
    timing.Auth = c.auth;
    // No Reload, so there is one attempt; a second would wait through the auth limit again and
    // spoil the timing.
    TCPDoor door(Target{"127.0.0.1", sa.Port(), "tok"}, nullptr, timing);
    auto ctx = c.deadline ? base::Context::WithTimeout(bg(), *c.deadline) : bg();
    auto start = std::chrono::steady_clock::now();
    auto got = door.Show(ctx);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr("i/o timeout"));
    // 20 ms of slack below allows for clock rounding, and a whole second above for a busy machine.
    EXPECT_GE(took, c.ends - 20ms);
    EXPECT_LT(took, c.ends + 1s);
  }
  net::Close(fd);
}

// The helper's answer lines keep the 2 MiB limit (with room for the few
// bytes around an add-in answer of that size); a longer one fails the call.
TEST(TCPDoor, AnswerLinesAreBounded) {
  // Two less than the limit, because the quotes around the text belong to the raw response, which
  // then measures exactly kMaxLine.
  std::string full(protocol::kMaxLine - 2, 'x');
  // The wrapping brings the line to kMaxLine + 23, within the 1024 bytes of extra room the door
  // allows.
  std::string fits = R"({"ok":true,"response":")" + full + R"("})";
  FakeHelper helper("tok", always(fits));
  TCPDoor door(targetOf(helper));
  auto got = door.Call(bg(), "rhino", "undo", json::Value::object());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), protocol::kMaxLine);
  // 2048 more bytes make the line kMaxLine + 2071, which is past that room.
  helper.SetHandler(always(R"({"ok":true,"response":")" + full + std::string(2048, 'x') + R"("})"));
  got = door.Call(bg(), "rhino", "undo", json::Value::object());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("line too long"));
}

TEST(TCPDoor, CancelledContextStopsTheDial) {
  auto ctx = base::Context::WithCancel(bg());
  ctx->Cancel();
  FakeHelper helper("tok", FakeHelper::Standard({}));
  TCPDoor door(targetOf(helper));
  auto got = door.Apps(ctx);
  ASSERT_FALSE(got);
  // The error is wrapped on its way up, so the test asks for its cause instead of comparing the
  // text.
  EXPECT_TRUE(base::Is(got.error(), base::ErrCancelled)) << got.error().Text();
  EXPECT_EQ(helper.Sessions(), 0);
}

}  // namespace
}  // namespace ombix::mcp
