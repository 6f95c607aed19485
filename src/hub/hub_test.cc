// The hub's connection layer through real loopback sockets: auth line and
// roles, hello, replacement, notes on unknown capabilities, the app list,
// harness lines, time limits and shutdown.
#include "hub/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "hub/addin_testutil.h"
#include "hub/lines.h"
#include "support.h"

namespace ombix::hub {
namespace {

using namespace std::chrono_literals;
using testing::Addin;
using testing::AddinOptions;
using testing::Client;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = base::json;

// Sixty-four characters whose last one differs from the rest, so a test can alter just the end and
// keep the length.
const std::string kToken = std::string(63, 'a') + "f";

// The validator is built once, on first use, and each caller gets its own copy, since every Hub
// takes one by value.
protocol::Validator validator() {
  static const protocol::Validator v = protocol::New().value();
  return v;
}

// Polls until pred holds, because the hub does its work on other threads. pred is tried before the
// clock is looked at, so a state already reached passes at once. It may run many times and has to
// bear repetition.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto until = base::SteadyClock::now() + limit;
  while (!pred()) {
    if (base::SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// line with blanks after it up to n bytes.
std::string padded(std::string line, std::size_t n) {
  // Blanks after a JSON value leave it valid, so only the length decides whether the hub takes the
  // line. A line longer than n would be cut, so n must be at least its length.
  line.resize(n, ' ');
  return line;
}

// Each test gets a fresh hub whose callbacks count change signals and collect notes. The hub does
// not listen until the test calls listen(), which leaves room to set Limits, Harness or another
// OnChange first, as the hub requires.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { start(kToken); }
  void start(const std::string& token) {
    // Assigning here destroys any earlier hub, and its destructor closes it, so a test may call
    // start again with another token.
    hub = New(validator(), token);
    // The signal runs on the hub's workers while the test reads the count, hence the atomic.
    hub->OnChange = [this] { changes++; };
    hub->Logf = [this](const std::string& note) {
      // Logf is called from the thread of the connection that said hello, so notes is shared with
      // the test's thread.
      std::lock_guard<std::mutex> l(notesMu);
      notes.push_back(note);
    };
  }
  int listen() {
    // Port 0 lets the system choose a free port, so tests do not collide with each other or with a
    // running helper.
    auto port = hub->Listen(0);
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  }
  std::vector<std::string> appNames() {
    std::vector<std::string> out;
    for (const auto& a : hub->Apps()) out.push_back(a.App);
    return out;
  }
  std::vector<std::string> notesSoFar() {
    std::lock_guard<std::mutex> l(notesMu);
    return notes;
  }

  std::unique_ptr<Hub> hub;
  std::atomic<int> changes{0};
  std::mutex notesMu;
  std::vector<std::string> notes;
};

// Every case dials its own connection. An accepted line must leave the connection open and quiet
// after the ok; a refused one must end it, after an error line or without a word.
TEST_F(HubTest, AuthLines) {
  int port = listen();
  // The first 63 characters match and only the 64th differs, so a comparison that stops early
  // would let this token in.
  std::string wrongLast = kToken.substr(0, 63) + "e";
  struct Case {
    std::string name, line;
    std::optional<std::string> answer;  // nothing: closed without a word
    bool staysOpen;
  } cases[] = {
      {"no role", R"({"type":"auth","token":")" + kToken + R"("})", R"({"type":"ok"})", true},
      {"bridge", R"({"type":"auth","token":")" + kToken + R"(","role":"bridge"})", R"({"type":"ok"})", true},
      {"empty role", R"({"type":"auth","token":")" + kToken + R"(","role":""})", R"({"type":"ok"})", true},
      {"harness", R"({"type":"auth","token":")" + kToken + R"(","role":"harness"})", R"({"type":"ok"})", true},
      {"other case in names", R"({"Type":"auth","TOKEN":")" + kToken + R"(","Role":"harness","x":1})",
       R"({"type":"ok"})", true},
      {"unknown role", R"({"type":"auth","token":")" + kToken + R"(","role":"admin"})",
       R"({"code":"unknown_role","type":"error"})", false},
      {"wrong last character", R"({"type":"auth","token":")" + wrongLast + R"("})",
       R"({"code":"unauthorized","type":"error"})", false},
      {"short token", R"({"type":"auth","token":")" + kToken.substr(1) + R"("})",
       R"({"code":"unauthorized","type":"error"})", false},
      {"type in other case", R"({"type":"Auth","token":")" + kToken + R"("})",
       R"({"code":"unauthorized","type":"error"})", false},
      {"token not a text", R"({"type":"auth","token":12})", R"({"code":"unauthorized","type":"error"})", false},
      {"role not a text", R"({"type":"auth","token":")" + kToken + R"(","role":1})",
       R"({"code":"unauthorized","type":"error"})", false},
      {"not JSON", "auth " + kToken, R"({"code":"unauthorized","type":"error"})", false},
      {"not an object", R"(["auth"])", R"({"code":"unauthorized","type":"error"})", false},
      {"line too long", std::string(kMaxLine + 1, ' '), std::nullopt, false},
      // Before the token is proved, a line may hold 4 KiB.
      {"auth line at its limit", padded(R"({"type":"auth","token":")" + kToken + R"("})", kMaxAuthLine),
       R"({"type":"ok"})", true},
      {"auth line a byte over", padded(R"({"type":"auth","token":")" + kToken + R"("})", kMaxAuthLine + 1),
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = Client::Dial(port);
    ASSERT_TRUE(cl);
    // The hub may close a long line's connection before all of it is sent.
    bool sent = cl->Send(c.line);
    std::vector<std::string> lines;
    if (c.staysOpen) {
      ASSERT_TRUE(sent);
      EXPECT_EQ(cl->Read(), c.answer);
      // The silence is checked for 100 ms, well inside the 5 s a bridge has for its hello, so the
      // time limit cannot end the connection here.
      EXPECT_FALSE(cl->Read(100ms));
      EXPECT_FALSE(cl->Ended());
    } else {
      EXPECT_TRUE(cl->WaitEnded(5s, &lines));
      // A line that was read but refused gets an error line. One that is over the limit makes
      // ReadLine fail, and serve then returns without writing.
      if (c.answer) {
        EXPECT_THAT(lines, ::testing::ElementsAre(*c.answer));
      } else {
        EXPECT_THAT(lines, ::testing::IsEmpty());
      }
    }
  }
}

TEST_F(HubTest, EmptyHubTokenAdmitsNobody) {
  // Takes the place of the hub from SetUp, which has not listened yet.
  start("");
  int port = listen();
  for (std::string token : {std::string(), kToken}) {
    auto cl = Client::Dial(port);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->Auth(token), R"({"code":"unauthorized","type":"error"})");
    EXPECT_TRUE(cl->WaitEnded(2s));
  }
}

TEST_F(HubTest, SilentClientsAreClosedAfterFiveSeconds) {
  // The real limits: 5 s for the auth line, 5 s for the hello after it.
  int port = listen();
  auto beforeAuth = Client::Dial(port);
  auto beforeHello = Client::Dial(port);
  ASSERT_TRUE(beforeAuth && beforeHello);
  // The ok moves this connection on to the wait for its hello, so the two clients run into
  // different limits, Auth and Hello.
  ASSERT_EQ(beforeHello->Auth(kToken), R"({"type":"ok"})");
  auto t0 = base::SteadyClock::now();
  std::vector<std::string> a, b;
  EXPECT_TRUE(beforeAuth->WaitEnded(8s, &a));
  EXPECT_TRUE(beforeHello->WaitEnded(8s, &b));
  auto took = base::SteadyClock::now() - t0;
  // The clock starts after both dials and the auth exchange, when the first client's 5 s are
  // already running, so the bound is a little under 5 s. The waits follow one another, so the time
  // measured is that of the later end.
  EXPECT_GE(took, 4500ms);
  EXPECT_THAT(a, ::testing::IsEmpty());
  EXPECT_THAT(b, ::testing::IsEmpty());
  EXPECT_TRUE(hub->Apps().empty());
}

// The first two lines fail before ParseHello, as no JSON or no object, and get the bare code. The
// third is an object that ParseHello refuses, so its message goes out too.
TEST_F(HubTest, RefusedHellos) {
  int port = listen();
  struct Case {
    std::string hello;
    std::string code;
    std::string messageStart;  // empty: no message member
  } cases[] = {
      {"not json", "invalid_request", ""},
      {"[1,2]", "invalid_request", ""},
      {R"({"type":"hello"})", "invalid_request", "malformed hello: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello);
    auto cl = Client::Dial(port);
    ASSERT_TRUE(cl);
    ASSERT_EQ(cl->Auth(kToken), R"({"type":"ok"})");
    ASSERT_TRUE(cl->Send(c.hello));
    std::vector<std::string> lines;
    EXPECT_TRUE(cl->WaitEnded(5s, &lines));
    ASSERT_EQ(lines.size(), 1u);
    auto v = json::Parse(lines[0]).value();
    EXPECT_EQ(v["code"], c.code);
    EXPECT_EQ(v["type"], "error");
    if (c.messageStart.empty()) {
      EXPECT_FALSE(v.contains("message"));
    } else {
      EXPECT_THAT(v["message"].get<std::string>(), StartsWith(c.messageStart));
    }
  }
  // Without "export" the breach is named.
  auto cl = Client::Dial(port);
  ASSERT_EQ(cl->Auth(kToken), R"({"type":"ok"})");
  auto hello = json::Parse(testing::HelloLine({})).value();
  // The hello is valid but for this one missing member, so the message can only be about it.
  hello["capabilities"].erase("export");
  ASSERT_TRUE(cl->Send(json::Write(hello)));
  EXPECT_EQ(cl->Read(),
            R"({"code":"invalid_request","message":"malformed hello: capabilities.export: is required","type":"error"})");
  // A bridge is registered only after its hello has parsed, so none of the refused ones shows up.
  EXPECT_TRUE(hub->Apps().empty());
}

TEST_F(HubTest, HelloLineLimit) {
  int port = listen();
  auto atLimit = Client::Dial(port);
  auto over = Client::Dial(port);
  ASSERT_TRUE(atLimit && over);
  ASSERT_EQ(atLimit->Auth(kToken), R"({"type":"ok"})");
  ASSERT_EQ(over->Auth(kToken), R"({"type":"ok"})");
  // Exactly 262,144 bytes here and 262,145 for the other. The two use different apps, so a hello
  // wrongly let through would show as a second name instead of replacing the first.
  ASSERT_TRUE(atLimit->Send(padded(testing::HelloLine({.app = "rhino"}), kMaxHelloLine)));
  ASSERT_TRUE(over->Send(padded(testing::HelloLine({.app = "sketchup"}), kMaxHelloLine + 1)));
  std::vector<std::string> lines;
  EXPECT_TRUE(over->WaitEnded(5s, &lines));
  EXPECT_THAT(lines, ::testing::IsEmpty());
  // Send returns before the hub has handled the hello, so the registration has to be waited for.
  EXPECT_TRUE(eventually([&] { return appNames() == std::vector<std::string>{"rhino"}; }));
}

// Connections that have not yet authenticated and said hello hold a place
// each, 64 at most; one more is closed before anything is read, however long
// the auth time limit. Places come free as connections end or get through.
TEST_F(HubTest, ConnectionsStillGreetingAreCapped) {
  // With the default 5 s a waiting client could time out and free its place in the middle of the
  // test. These must be set before listen().
  hub->Limits.Auth = 60s;
  hub->Limits.Hello = 60s;
  int port = listen();
  std::vector<std::unique_ptr<Client>> waiting;
  for (std::size_t i = 0; i < kMaxGreeting; ++i) {
    waiting.push_back(Client::Dial(port));
    ASSERT_TRUE(waiting.back());
  }
  // Half of them are past the auth line and wait for their hello.
  for (std::size_t i = 0; i < kMaxGreeting / 2; ++i) ASSERT_EQ(waiting[i]->Auth(kToken), R"({"type":"ok"})");
  auto t0 = base::SteadyClock::now();
  auto extra = Client::Dial(port);
  ASSERT_TRUE(extra);
  (void)extra->Send(R"({"type":"auth","token":")" + kToken + R"("})");
  std::vector<std::string> lines;
  EXPECT_TRUE(extra->WaitEnded(5s, &lines));
  // Far below the 60 s auth limit, so it was the cap that closed this connection and not the
  // clock.
  EXPECT_LT(base::SteadyClock::now() - t0, 2s);
  EXPECT_THAT(lines, ::testing::IsEmpty());

  // One leaves, one says its hello: two places come free.
  waiting.back()->Close();
  // waiting[0] is in the half that has authenticated, so the hub reads this line as its hello.
  ASSERT_TRUE(waiting[0]->Send(testing::HelloLine({.app = "rhino"})));
  ASSERT_TRUE(eventually([&] { return appNames().size() == 1; }));
  std::unique_ptr<Client> next[2];
  for (auto& n : next) {
    // The places may not be free yet: the hub has to notice the closed client, and it lists an app
    // just before it gives up that app's place. A dial that comes too early is closed by the hub,
    // so each try uses a new connection.
    bool admitted = eventually([&] {
      n = Client::Dial(port);
      return n && n->Auth(kToken) == R"({"type":"ok"})";
    });
    EXPECT_TRUE(admitted);
  }
  // Both newcomers are still held in next and have not said hello, so the count is back at 64 - 2
  // + 2 = 64 and this one finds no place.
  auto third = Client::Dial(port);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->WaitEnded(5s));
}

TEST_F(HubTest, SecondAddinOfAnAppReplacesTheFirst) {
  int port = listen();
  auto first = Addin::Start(port, kToken, {.app = "rhino", .appVersion = "8.1"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return hub->Apps().size() == 1; }));
  // The first signal is waited for before the second add-in starts, so that the later count is
  // exact.
  ASSERT_TRUE(eventually([&] { return changes == 1; }));
  auto second = Addin::Start(port, kToken, {.app = "rhino", .appVersion = "8.2"});
  ASSERT_TRUE(second);
  ASSERT_TRUE(first->WaitEnded());
  EXPECT_THAT(first->Notices(),
              ::testing::ElementsAre(
                  R"({"code":"replaced","message":"another add-on for this app connected to the helper; this one stops","type":"error"})"));
  // Registration of the second, and the end of the first's session.
  EXPECT_TRUE(eventually([&] { return changes == 3; }));
  auto apps = hub->Apps();
  // The first session ends after the second has registered. It removes the app's entry only if
  // that entry is still its own, so the second stays listed.
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].AppVersion, "8.2");
  // The newer one serves.
  auto req = validator().ParseRequest(
      R"({"v":1,"id":"r1","app":"rhino","tool":"create_level","args":{"name":"L","elevation":0}})");
  ASSERT_TRUE(req.has_value());
  auto answer = json::Parse(hub->Call(base::Context::Background(), *req)).value();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_TRUE(second->WaitReceived(1));
  EXPECT_TRUE(first->Received().empty());
  // Gives a surplus signal time to arrive; the count must stay at 3.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(changes, 3);
}

TEST_F(HubTest, AppsAreSortedAndTellBatchSupport) {
  int port = listen();
  // The add-ins start in an order that is not the sorted one. The versions sit around the batch
  // thresholds: 0.5.1 is enough for sketchup but below the 0.5.2 rhino needs, "helper 0.9.21"
  // counts as 0.9.21, and revit gets no batches even at 9.0.0.
  auto s = Addin::Start(port, kToken, {.app = "sketchup", .bridgeVersion = "0.5.1"});
  auto r = Addin::Start(port, kToken, {.app = "rhino", .bridgeVersion = "0.5.1", .platform = "macos"});
  auto a = Addin::Start(port, kToken,
                        {.app = "autocad", .bridgeVersion = "helper 0.9.21", .unsupported = {"render_scenes"}});
  auto v = Addin::Start(port, kToken, {.app = "revit", .bridgeVersion = "9.0.0"});
  ASSERT_TRUE(s && r && a && v);
  ASSERT_TRUE(eventually([&] { return hub->Apps().size() == 4; }));
  EXPECT_THAT(appNames(), ::testing::ElementsAre("autocad", "revit", "rhino", "sketchup"));
  auto apps = hub->Apps();
  EXPECT_EQ(apps[0].BatchSize, 16);
  EXPECT_EQ(apps[1].BatchSize, 0);
  EXPECT_EQ(apps[2].BatchSize, 0);
  EXPECT_EQ(apps[3].BatchSize, 16);
  EXPECT_EQ(apps[2].Platform, "macos");
  EXPECT_EQ(apps[0].Capabilities["render_scenes"]["supported"], false);
  // A tool the add-in does not support stays in the list with supported false, so the size still
  // equals the number of tools the protocol knows.
  EXPECT_EQ(apps[0].Capabilities.size(), protocol::ToolNames.size());
}

TEST_F(HubTest, UnknownCapabilitiesAreIgnoredAndNotedOncePerNameList) {
  int port = listen();
  auto connect = [&](std::vector<std::string> extra) {
    auto a = Addin::Start(port, kToken, {.app = "rhino", .bridgeVersion = "1.2.0", .extra = extra});
    EXPECT_TRUE(a);
    return a;
  };
  // Given in the reverse of byte order; the note below lists them sorted, so the order an add-in
  // uses does not make a new list.
  auto a1 = connect({"make_coffee", "fly"});
  ASSERT_TRUE(eventually([&] { return notesSoFar().size() == 1; }));
  EXPECT_EQ(notesSoFar()[0],
            "hub: rhino bridge 1.2.0 names tools this helper does not know (fly, make_coffee); they are ignored "
            "until the helper updates");
  ASSERT_TRUE(eventually([&] {
    auto apps = hub->Apps();
    return apps.size() == 1 && !apps[0].Capabilities.contains("fly") &&
           apps[0].Capabilities.contains("create_wall");
  }));
  auto a2 = connect({"fly", "make_coffee"});  // the same names again
  // The hub checks for a note before it evicts the older add-in, on the same thread. Once a1 has
  // ended, a note for a2 would already have been made.
  ASSERT_TRUE(a1->WaitEnded());
  auto a3 = connect({"fly"});  // another list
  ASSERT_TRUE(a2->WaitEnded());
  // Only the list with fly alone adds a note. Had a2 been noted as well, the count would go on to
  // 3.
  ASSERT_TRUE(eventually([&] { return notesSoFar().size() == 2; }));
  EXPECT_THAT(notesSoFar()[1], HasSubstr("(fly)"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notesSoFar().size(), 2u);
}

TEST_F(HubTest, AppInfoJSON) {
  // The expected text fixes the member order, which differs from the order of the fields here. An
  // empty version and a batch size of 0 are left out, while empty capabilities are still written.
  AppInfo full{"rhino", "8.1", json::Value{{"undo", json::Value{{"supported", true}}}}, 16, "windows"};
  EXPECT_EQ(ToJSON(full),
            R"({"app":"rhino","appVersion":"8.1","platform":"windows","capabilities":{"undo":{"supported":true}},"batchSize":16})");
  AppInfo bare{"revit", "", json::Value::object(), 0, "windows"};
  EXPECT_EQ(ToJSON(std::vector<AppInfo>{bare}), R"([{"app":"revit","platform":"windows","capabilities":{}}])");
  EXPECT_EQ(ToJSON(std::vector<AppInfo>{}), "[]");
}

TEST_F(HubTest, HarnessLinesAreAnsweredInOrder) {
  std::vector<std::string> seen;
  std::mutex seenMu;
  hub->Harness = [&](const base::ContextPtr& ctx, std::string_view line) {
    EXPECT_FALSE(ctx->IsDone());
    std::lock_guard<std::mutex> l(seenMu);
    seen.emplace_back(line);
    // The number is the count of lines seen so far, so each answer shows which line it belongs to.
    return R"({"ok":true,"n":)" + std::to_string(seen.size()) + "}";
  };
  int port = listen();
  auto cl = Client::Dial(port);
  ASSERT_EQ(cl->Auth(kToken, "harness"), R"({"type":"ok"})");
  // Two lines in one write, the second with a carriage return.
  ASSERT_TRUE(cl->SendRaw("{\"op\":\"apps\"}\n{\"op\":\"show\"}\r\n"));
  // serveHarness writes one answer before it reads the next line, so answers keep the order of the
  // lines even when both arrive together.
  EXPECT_EQ(cl->Read(), R"({"ok":true,"n":1})");
  EXPECT_EQ(cl->Read(), R"({"ok":true,"n":2})");
  std::lock_guard<std::mutex> l(seenMu);
  EXPECT_THAT(seen, ::testing::ElementsAre(R"({"op":"apps"})", R"({"op":"show"})"));
}

TEST_F(HubTest, HarnessWithoutHandler) {
  int port = listen();
  auto cl = Client::Dial(port);
  ASSERT_EQ(cl->Auth(kToken, "harness"), R"({"type":"ok"})");
  ASSERT_TRUE(cl->Send(R"({"op":"apps"})"));
  ASSERT_TRUE(cl->Send("not even json"));
  // Without a handler the content of a line is not looked at, and the connection stays open for
  // the next one.
  EXPECT_EQ(cl->Read(), R"({"code":"harness_off","type":"error"})");
  EXPECT_EQ(cl->Read(), R"({"code":"harness_off","type":"error"})");
}

TEST_F(HubTest, CloseEndsEverythingAndCancelsHarnessLines) {
  std::atomic<bool> harnessWaiting{false};
  hub->Harness = [&](const base::ContextPtr& ctx, std::string_view) {
    harnessWaiting = true;
    // Close has to cancel the context before it waits for the connection threads; in the other
    // order this wait and Close would block each other.
    ctx->Wait();  // as a harness call waits on the hub's context
    return std::string(R"({"ok":false})");
  };
  int port = listen();
  auto addin = Addin::Start(port, kToken, {.app = "sketchup"});
  auto harness = Client::Dial(port);
  auto authenticating = Client::Dial(port);
  ASSERT_TRUE(addin && harness && authenticating);
  ASSERT_EQ(harness->Auth(kToken, "harness"), R"({"type":"ok"})");
  ASSERT_TRUE(harness->Send(R"({"op":"call"})"));
  // Close should meet a harness call in progress and a registered add-in, so both states are
  // awaited first.
  ASSERT_TRUE(eventually([&] { return harnessWaiting.load() && hub->Apps().size() == 1; }));

  auto t0 = base::SteadyClock::now();
  hub->Close();
  // Nobody waits out a time limit: not the one still authenticating either.
  EXPECT_LT(base::SteadyClock::now() - t0, 2s);
  // Each bridge session removes its own entry as it ends, and Close waits for those sessions, so
  // the list is empty without polling.
  EXPECT_TRUE(hub->Apps().empty());
  EXPECT_TRUE(addin->WaitEnded(2s));
  EXPECT_TRUE(harness->WaitEnded(2s));
  EXPECT_TRUE(authenticating->WaitEnded(2s));
  EXPECT_FALSE(Client::Dial(port)) << "the listener is closed";
  // A closed hub stays closed: the shutdown flag is not reset, and Listen refuses while it is set.
  EXPECT_FALSE(hub->Listen(0).has_value());
  hub->Close();  // again: nothing left to do
}

TEST_F(HubTest, ChangeSignalsNeverOutliveTheHub) {
  // A slow change signal, still running when the hub closes: Close returns
  // only after it, so it never touches an owner that is gone.
  auto entered = std::make_shared<std::atomic<int>>(0);
  // The callback holds its own references to both counters, so they can be read after the hub is
  // gone.
  auto left = std::make_shared<std::atomic<int>>(0);
  hub->OnChange = [entered, left] {
    ++*entered;
    std::this_thread::sleep_for(100ms);
    ++*left;
  };
  int port = listen();
  auto a = Addin::Start(port, kToken, {.app = "sketchup"});
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return *entered >= 1; }));
  hub->Close();
  // The session's end signalled too, during Close.
  EXPECT_EQ(*entered, 2);
  EXPECT_EQ(*left, *entered);
  hub.reset();
  // Longer than the 100 ms a signal takes, so one started late would show in the count.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(*entered, 2);
}

TEST_F(HubTest, ListenTwiceOrOnATakenPort) {
  int port = listen();
  EXPECT_FALSE(hub->Listen(0).has_value());
  auto other = New(validator(), kToken);
  // A second hub is needed to reach the bind, since the first refuses a second Listen before it
  // opens a socket.
  auto taken = other->Listen(port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().Text(), HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(taken.error().Text(), HasSubstr("in use"));
}

TEST_F(HubTest, PeerFromOutsideLoopbackIsClosedUnread) {
  std::string from = ombix::testing::OutsideIPv4Address();
  if (from.empty()) GTEST_SKIP() << "this machine has no address outside loopback";
  int port = listen();
  // Dials the loopback port from an outside source address, so the hub sees a peer that is not
  // loopback.
  auto cl = Client::Dial(port, from);
  if (!cl) GTEST_SKIP() << "cannot reach 127.0.0.1 from " << from;
  cl->Send(R"({"type":"auth","token":")" + kToken + R"("})");
  std::vector<std::string> lines;
  EXPECT_TRUE(cl->WaitEnded(2s, &lines));
  // Even a valid token gets no ok, because the peer's address is checked before any thread serves
  // the connection.
  EXPECT_THAT(lines, ::testing::IsEmpty());
}

}  // namespace
}  // namespace ombix::hub
