// The relay link against the test relay: a node process that plays the
// platform's side (tests/peers/relay), driven through its control port. Real
// WebSockets on loopback; the link's waits run on a test clock, so back-offs
// of minutes pass at once and their lengths are checked exactly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "base/json.h"
#include "link/link.h"
#include "link/link_testutil.h"
#include "support.h"

namespace ombix::link {
namespace {

using base::Context;
using base::ContextPtr;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Pair;
namespace json = base::json;

// Long enough never to run out unless a test says so; the clock does not
// count the pinger's waits.
constexpr base::Duration kPing = hours(1000);

std::string wallCall(const std::string& id, const std::string& app = "sketchup") {
  return json::Write(json::Value{{"v", 1}, {"id", id}, {"app", app}, {"tool", "create_wall"}, {"args", json::Value::object()}});
}

// The answer the handler gives by default: a success for the call's id.
std::string okFor(const std::string& body) {
  auto v = json::Parse(body);
  std::string id = "unknown";
  if (v.has_value() && v->is_object() && v->contains("id") && (*v)["id"].is_string()) id = (*v)["id"];
  return json::Write(json::Value{{"v", 1}, {"id", id}, {"ok", true}, {"tool", "create_wall"}, {"result", json::Value::object()}});
}

// JSON values compared as the platform would: members in any order.
std::string canon(const json::Value& v) { return json::Write(v); }

class LinkE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = ombix::testing::Peer::Node("relay/relay.mjs", {"--exit-with-parent"});
    ASSERT_TRUE(peer.has_value()) << peer.error().Text();
    relay_ = std::move(*peer).release();
    auto ports = relay_->ReadJSONLine();
    ASSERT_TRUE(ports) << relay_->Stderr();
    port_ = (*ports)["listening"].get<int>();
    control_ = (*ports)["control"].get<int>();
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  void TearDown() override {
    ctx_->Cancel();
    if (runner_.joinable()) runner_.join();
  }

  json::Value Post(const std::string& path, const json::Value& body, seconds timeout = seconds(30)) {
    auto r = ombix::testing::Control(control_).Post(path, body, timeout);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r.has_value() ? "" : r.error().Text());
    return r.has_value() ? *r : json::Value();
  }
  json::Value Get(const std::string& path) {
    auto r = ombix::testing::Control(control_).Get(path);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r.has_value() ? "" : r.error().Text());
    return r.has_value() ? *r : json::Value();
  }
  // A token the relay accepts (or refuses, as extra says).
  std::string Token(json::Value extra = json::Value::object()) { return Post("/tokens", extra)["token"]; }
  // The first relay event of kind after the event number after that pred
  // accepts, waiting up to 10 s.
  json::Value WaitEvent(const std::string& kind, int after = 0,
                        std::function<bool(const json::Value&)> pred = nullptr) {
    auto until = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      auto got = Get("/events?after=" + std::to_string(after) + "&kind=" + kind + "&wait=2000");
      for (const auto& e : got["events"]) {
        if (!pred || pred(e)) return e;
        after = e["seq"].get<int>();
      }
    }
    ADD_FAILURE() << "no relay event " << kind;
    return json::Value();
  }
  int LastEvent() { return Get("/state")["events"].get<int>(); }
  // The relay's record of the helper's connections of kind (with that
  // token or code, when one is given).
  std::vector<json::Value> Connections(const std::string& kind, const std::string& credential = "") {
    std::vector<json::Value> out;
    json::Value all = Get("/connections");
    for (auto& c : all["connections"]) {
      if (c["kind"] != kind) continue;
      if (!credential.empty() && c.value("token", "") != credential && c.value("code", "") != credential) continue;
      out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<Link> Make(std::function<void(Config&)> adjust = nullptr) {
    Config c;
    c.URL = "ws://127.0.0.1:" + std::to_string(port_) + "/cad-relay/ws";
    c.Secrets = secrets_;
    c.Version = "0.9.21";
    c.Platform = "windows";
    c.Apps = [this] {
      std::lock_guard<std::mutex> l(mu_);
      return apps_;
    };
    c.Handle = [this](const ContextPtr& ctx, const std::string& app, const std::string& body) {
      {
        std::unique_lock<std::mutex> l(mu_);
        calls_.emplace_back(app, body);
        cv_.notify_all();
        cv_.wait(l, [&] { return !hold_ || released_ >= calls_.size() || ctx->IsDone(); });
      }
      return okFor(body);
    };
    c.OnState = [this](const State& s, const std::string& why) { states_.Add(s, why); };
    c.KX = [this](const json::Value& msg) {
      std::lock_guard<std::mutex> l(mu_);
      kx_.push_back(msg);
      cv_.notify_all();
    };
    c.Channel = [this](const std::string& ch) {
      std::lock_guard<std::mutex> l(mu_);
      channels_.push_back(ch);
    };
    c.Clock = &clock_;
    c.Random = &random_;
    c.PingEvery = kPing;
    if (adjust) adjust(c);
    link_ = New(std::move(c));
    return link_;
  }
  void Start() {
    if (!link_) Make();
    runner_ = std::thread([this] { link_->Run(ctx_); });
  }
  // Starts the link with a fresh accepted token and waits until it is online.
  std::string StartOnline(json::Value extra = json::Value::object()) {
    std::string tok = Token(std::move(extra));
    secrets_->Put(store::kPairingToken, tok);
    Start();
    EXPECT_TRUE(states_.Wait("online"));
    return tok;
  }
  void ExpectSleep(std::size_t n, milliseconds lo, milliseconds hi) {
    auto d = clock_.WaitSleep(n);
    ASSERT_TRUE(d) << "no wait " << n;
    EXPECT_GE(*d, lo) << "wait " << n;
    EXPECT_LE(*d, hi) << "wait " << n;
  }
  void Finish(std::size_t n) { clock_.Advance(*clock_.WaitSleep(n)); }

  bool WaitCalls(std::size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, seconds(10), [&] { return calls_.size() >= n; });
  }
  std::size_t Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_.size();
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    ++released_;
    cv_.notify_all();
  }

  static inline ombix::testing::Peer* relay_ = nullptr;
  static inline int port_ = 0;
  static inline int control_ = 0;

  std::shared_ptr<testing::MemSecrets> secrets_ = std::make_shared<testing::MemSecrets>();
  base::FakeClock clock_{kPing};
  base::SeededRandom random_{11};
  testing::StateLog states_;
  std::shared_ptr<Link> link_;
  ContextPtr ctx_ = Context::WithCancel(Context::Background());
  std::thread runner_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AppInfo> apps_;
  std::vector<std::pair<std::string, std::string>> calls_;  // (app, body)
  bool hold_ = false;  // calls wait for Release
  std::size_t released_ = 0;
  std::vector<json::Value> kx_;
  std::vector<std::string> channels_;
};

TEST_F(LinkE2E, FirstPairingByCode) {
  Start();
  ASSERT_TRUE(states_.Wait("needs_pairing"));
  auto issued = Post("/pairing-codes", json::Value::object());
  // The poll ends as soon as the code is redeemed; the clock never moves.
  ASSERT_TRUE(link_->Redeem(ctx_, issued["code"]).has_value());
  EXPECT_EQ(secrets_->Peek(store::kPairingToken), issued["token"].get<std::string>());
  ASSERT_TRUE(states_.Wait("online"));
  EXPECT_THAT(states_.All(), ElementsAre(Pair("needs_pairing", "not signed in yet"), Pair("connecting", "connecting"),
                                         Pair("online", "connected")));

  auto pairing = Connections("pairing", issued["code"]);
  ASSERT_EQ(pairing.size(), 1u);
  EXPECT_EQ(pairing[0]["headers"]["authorization"], "Pairing " + issued["code"].get<std::string>());
  EXPECT_FALSE(pairing[0]["headers"].contains("x-ombix-helper-version"));
  EXPECT_FALSE(pairing[0]["headers"].contains("x-ombix-helper-instance"));
  auto sessions = Connections("session", issued["token"]);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["path"], "/cad-relay/ws");
  EXPECT_EQ(sessions[0]["headers"]["authorization"], "Bearer " + issued["token"].get<std::string>());
  EXPECT_EQ(sessions[0]["headers"]["x-ombix-helper-version"], "0.9.21");
  EXPECT_EQ(sessions[0]["headers"]["x-ombix-helper-instance"], link_->Instance());

  auto used = link_->Redeem(ctx_, issued["code"]);
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().Text(), "the code was not accepted: the pairing code is not valid or has expired");
  auto other = Post("/pairing-codes", json::Value{{"close", {{"code", 1011}, {"reason", "try later"}}}});
  auto closed = link_->Redeem(ctx_, other["code"]);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "connection closed (1011): try later");
  ASSERT_NE(base::As<wsclient::CloseError>(closed.error()), nullptr);
  EXPECT_EQ(base::As<wsclient::CloseError>(closed.error())->Code, 1011);
}

TEST_F(LinkE2E, AppsAnnouncedAtPairedAndWhenTheHubChanges) {
  {
    std::lock_guard<std::mutex> l(mu_);
    apps_ = {{"sketchup", "24.0", json::Value{{"undo", {{"supported", true}}}}, 16}};
  }
  int before = LastEvent();
  StartOnline(json::Value{{"channel", "beta"}});
  auto first = WaitEvent("apps", before);
  EXPECT_EQ(canon(first["apps"]), canon(json::Parse(R"([{"app":"sketchup","appVersion":"24.0","batchSize":16,"capabilities":{"undo":{"supported":true}}}])").value()));
  auto state = Get("/state");
  EXPECT_EQ(state["helperVersion"], "0.9.21");
  EXPECT_EQ(state["platform"], "windows");

  {
    std::lock_guard<std::mutex> l(mu_);
    apps_.push_back({"revit", "", json::Value::object(), 0});
  }
  link_->Notify();
  auto second = WaitEvent("apps", first["seq"].get<int>());
  EXPECT_EQ(canon(second["apps"]), canon(json::Parse(R"([{"app":"sketchup","appVersion":"24.0","batchSize":16,"capabilities":{"undo":{"supported":true}}},)"
                                        R"({"app":"revit","appVersion":"","capabilities":{}}])").value()));

  // A "paired" without a release line does not reach Channel.
  std::size_t at = states_.Size();
  ASSERT_TRUE(link_->Store(Token(json::Value{{"channel", ""}})).has_value());
  ASSERT_TRUE(states_.Wait("online", at));
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_THAT(channels_, ElementsAre("beta"));
}

TEST_F(LinkE2E, RequestsAndAgentMessages) {
  StartOnline();
  std::string request = wallCall("w-1");
  auto answered = Post("/send", json::Value{{"id", "m-1"}, {"app", "sketchup"}, {"request", json::Parse(request).value()}});
  EXPECT_EQ(canon(answered["response"]), canon(json::Parse(okFor(request)).value()));
  // Any type but the link's own, with an id and a request, is a call.
  Post("/send", json::Value{{"type", "apps"}, {"id", "m-2"}, {"app", "sketchup"}, {"request", json::Value::object()}});
  // Ignored: an id without a request, an agent message without "msg".
  Post("/message", json::Value{{"message", {{"id", "m-3"}}}});
  Post("/message", json::Value{{"message", {{"type", "kx"}}}});
  Post("/send", json::Value{{"id", "m-4"}, {"app", "rhino"}, {"request", json::Parse(wallCall("w-4", "rhino")).value()}});
  {
    std::lock_guard<std::mutex> l(mu_);
    ASSERT_EQ(calls_.size(), 3u);
    EXPECT_EQ(calls_[0].first, "sketchup");
    EXPECT_EQ(canon(json::Parse(calls_[0].second).value()), canon(json::Parse(request).value()));
    EXPECT_THAT(calls_[1], Pair("sketchup", "{}"));
    EXPECT_EQ(calls_[2].first, "rhino");
    EXPECT_TRUE(kx_.empty());
  }

  Post("/kx", json::Value{{"msg", {{"op", "start"}, {"id", "k-1"}}}});
  {
    std::unique_lock<std::mutex> l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, seconds(10), [&] { return !kx_.empty(); }));
    EXPECT_EQ(canon(kx_[0]), canon(json::Value{{"op", "start"}, {"id", "k-1"}}));
  }
  int before = LastEvent();
  EXPECT_TRUE(link_->SendKX(json::Value{{"op", "output"}, {"line", "<done>"}}));
  auto sent = WaitEvent("kx", before);
  EXPECT_EQ(canon(sent["msg"]), canon(json::Value{{"op", "output"}, {"line", "<done>"}}));
}

TEST_F(LinkE2E, RefusedTokenIsRemoved) {
  std::string tok = StartOnline();
  std::size_t at = states_.Size();
  Post("/tokens/revoke", json::Value{{"token", tok}});
  ASSERT_TRUE(states_.Wait("needs_pairing", at));
  EXPECT_THAT(states_.All().back(), Pair("needs_pairing", "this computer was signed out; sign in again"));
  EXPECT_FALSE(secrets_->Peek(store::kPairingToken));
  // The next round polls for a token without a second report.
  ASSERT_TRUE(clock_.WaitSleep(1));
  EXPECT_EQ(link_->Since().second, "not signed in yet");
  EXPECT_EQ(states_.Size(), at + 1);
}

// A refused token that the store cannot remove is not tried again: the link
// waits for a new sign-in as if none were stored.
TEST_F(LinkE2E, RefusedTokenThatCannotBeRemoved) {
  std::string tok = StartOnline();
  secrets_->FailDelete(base::Error("Credential Manager: access denied"));
  std::size_t at = states_.Size();
  Post("/tokens/revoke", json::Value{{"token", tok}});
  ASSERT_TRUE(states_.Wait("needs_pairing", at));
  ExpectSleep(1, seconds(3), seconds(3));
  Finish(1);
  ExpectSleep(2, seconds(3), seconds(3));
  EXPECT_EQ(Connections("session", tok).size(), 1u);
  EXPECT_EQ(*link_->StoredToken(), "");
  EXPECT_EQ(secrets_->Peek(store::kPairingToken), tok);
  ASSERT_TRUE(link_->Store(Token()).has_value());
  ASSERT_TRUE(states_.Wait("online", at));
}

TEST_F(LinkE2E, RefusedTokenLeavesANewerOne) {
  std::string old = StartOnline();
  // Stored by another process (the "signin" command) while the link is online.
  std::string newer = Token();
  secrets_->Put(store::kPairingToken, newer);
  std::size_t at = states_.Size();
  Post("/tokens/revoke", json::Value{{"token", old}});
  ASSERT_TRUE(states_.Wait("online", at));
  auto all = states_.All();
  EXPECT_THAT(std::vector(all.begin() + static_cast<long>(at), all.end()),
              ElementsAre(Pair("connecting", "connecting"), Pair("online", "connected")));
  EXPECT_EQ(secrets_->Peek(store::kPairingToken), newer);
  EXPECT_EQ(Connections("session", newer).size(), 1u);
  EXPECT_EQ(clock_.Count(), 0u);
}

// A sign-in that lands while the link removes a refused token is kept.
TEST_F(LinkE2E, SignInDuringTheRemovalOfARefusedToken) {
  std::string old = StartOnline();
  std::string fresh = Token();
  std::thread signIn;
  std::optional<base::Status> stored;
  secrets_->OnDelete([&] {
    signIn = std::thread([&] { stored = link_->Store(fresh); });
    // Give the sign-in every chance to land between the check and the removal.
    std::this_thread::sleep_for(milliseconds(200));
  });
  std::size_t at = states_.Size();
  Post("/tokens/revoke", json::Value{{"token", old}});
  ASSERT_TRUE(states_.Wait("online", at));
  signIn.join();
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(secrets_->Peek(store::kPairingToken), fresh);
  EXPECT_EQ(Connections("session", fresh).size(), 1u);
}

TEST_F(LinkE2E, Unavailable1011WaitsGrowFourfold) {
  secrets_->Put(store::kPairingToken, Token(json::Value{{"close", {{"code", 1011}, {"reason", "accounts are busy"}}}}));
  Start();
  const std::pair<milliseconds, milliseconds> waits[] = {
      {milliseconds(500), milliseconds(1000)}, {seconds(2), seconds(4)},    {seconds(8), seconds(16)},
      {seconds(32), seconds(64)},              {seconds(128), seconds(256)}, {seconds(150), seconds(300)},
      {seconds(150), seconds(300)}};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    ExpectSleep(i + 1, waits[i].first, waits[i].second);
    EXPECT_EQ(link_->State(), "unavailable");
    Finish(i + 1);
  }
  auto all = states_.All();
  EXPECT_THAT(std::vector(all.begin(), all.begin() + 3),
              ElementsAre(Pair("connecting", "connecting"),
                          Pair("unavailable", "the platform cannot check this account right now; retrying"),
                          Pair("connecting", "connecting")));
}

TEST_F(LinkE2E, Unrecognized4401WaitsSlowlyAndKeepsItsStart) {
  secrets_->Put(store::kPairingToken, "a-token-the-relay-never-issued");
  Start();
  ExpectSleep(1, seconds(150), seconds(300));
  auto [began, why] = link_->Since();
  EXPECT_EQ(why, "the platform does not recognise this computer's sign-in; sign in again");
  Finish(1);
  ExpectSleep(2, seconds(150), seconds(300));
  EXPECT_EQ(link_->State(), "unrecognized");
  EXPECT_EQ(link_->Since().first, began);
  EXPECT_GT(clock_.Now(), began);
  EXPECT_THAT(states_.States(), ElementsAre("connecting", "unrecognized", "connecting", "unrecognized"));
  // A kick ends the slow wait at once.
  link_->Kick();
  ASSERT_TRUE(clock_.WaitSleep(3));
}

TEST_F(LinkE2E, ReplacedWaitsSlowlyThenReconnects) {
  StartOnline();
  std::size_t at = states_.Size();
  Post("/close", json::Value{{"code", "replaced"}});
  ASSERT_TRUE(states_.Wait("replaced", at));
  EXPECT_EQ(states_.All().back().second,
            "this computer's sign-in connected again from another copy of the helper; trying again in a few minutes");
  ExpectSleep(1, seconds(150), seconds(300));
  Finish(1);
  ASSERT_TRUE(states_.Wait("online", at));
}

// A sign-in that lands while the link dials with the previous token is used
// as soon as that dial is through.
TEST_F(LinkE2E, SignInDuringADial) {
  base::Signal dialled, go;
  std::atomic<int> dials{0};
  Make([&](Config& c) {
    c.Dial = [&](const ContextPtr& ctx, const std::string& url, const wsclient::Headers& h) {
      if (dials++ == 0) {
        dialled.Fire();
        go.Wait(ctx);
      }
      return wsclient::Dial(ctx, url, h);
    };
  });
  std::string old = Token(), fresh = Token();
  secrets_->Put(store::kPairingToken, old);
  Start();
  ASSERT_TRUE(dialled.Wait(ctx_));
  ASSERT_TRUE(link_->Store(fresh).has_value());
  go.Fire();
  ASSERT_TRUE(states_.Wait("online"));
  EXPECT_EQ(Connections("session", fresh).size(), 1u);
  EXPECT_THAT(states_.States(), ElementsAre("connecting", "online"));
  EXPECT_EQ(clock_.Count(), 0u);
}

TEST_F(LinkE2E, KickDuringALiveSessionReconnectsAtOnce) {
  StartOnline();
  std::size_t at = states_.Size();
  link_->Kick();
  ASSERT_TRUE(states_.Wait("online", at));
  auto all = states_.All();
  EXPECT_THAT(std::vector(all.begin() + static_cast<long>(at), all.end()),
              ElementsAre(Pair("offline", "disconnected; reconnecting"), Pair("connecting", "connecting"),
                          Pair("online", "connected")));
  EXPECT_EQ(clock_.Count(), 0u);
}

TEST_F(LinkE2E, PingsAndTheIdleLimit) {
  Make([](Config& c) { c.IdleTimeout = seconds(1); });
  std::string tok = StartOnline();
  // The pinger: one ping each time its interval passes.
  ASSERT_TRUE(clock_.WaitIgnored(1));
  clock_.Advance(kPing);
  auto until = std::chrono::steady_clock::now() + seconds(10);
  int pings = 0;
  while (pings == 0 && std::chrono::steady_clock::now() < until) {
    auto sessions = Connections("session", tok);
    pings = sessions.back()["pings"].get<int>();
    if (!pings) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(pings, 1);
  // Nothing comes from the relay: the read gives up after the idle limit,
  // and the next attempt comes 1 to 11 s after the online session ended.
  ASSERT_TRUE(states_.Wait("offline", 0, seconds(5)));
  EXPECT_THAT(states_.All().back(), Pair("offline", "disconnected; reconnecting"));
  ExpectSleep(1, seconds(1), seconds(11));
  Finish(1);
  ASSERT_TRUE(states_.Wait("online", 3));
}

// The relay drops the connection while a call runs and sends the same call
// again after the reconnect: the call runs once, and the relay gets its
// answer on the new connection.
TEST_F(LinkE2E, CallRunsOnceAcrossAReconnect) {
  hold_ = true;
  StartOnline();
  std::string request = wallCall("w-7");
  Post("/send", json::Value{{"id", "m-7"}, {"app", "sketchup"}, {"request", json::Parse(request).value()},
                            {"resend", true}, {"wait", false}});
  ASSERT_TRUE(WaitCalls(1));
  int before = LastEvent();
  Post("/drop", json::Value::object());
  ExpectSleep(1, seconds(1), seconds(11));
  Finish(1);
  auto repeat = WaitEvent("send", before, [](const json::Value& e) { return e.value("repeat", false); });
  int second = repeat["conn"].get<int>();
  Release();
  auto answer = WaitEvent("answer", before);
  EXPECT_EQ(answer["id"], "m-7");
  auto answers = Get("/answers?id=m-7")["answers"];
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["conn"], second);
  EXPECT_EQ(canon(answers[0]["response"]), canon(json::Parse(okFor(request)).value()));
  EXPECT_EQ(Calls(), 1u);

  // Later repeats get the kept answer without a run.
  auto again = Post("/resend", json::Value{{"id", "m-7"}, {"anySession", true}});
  EXPECT_EQ(canon(again["response"]), canon(json::Parse(okFor(request)).value()));
  EXPECT_EQ(Calls(), 1u);
}

TEST_F(LinkE2E, KeptAnswersStayWithTheirSignIn) {
  StartOnline();
  Post("/send", json::Value{{"id", "m-1"}, {"app", "sketchup"}, {"request", json::Parse(wallCall("w-1")).value()}});
  Post("/resend", json::Value{{"id", "m-1"}, {"anySession", true}});
  EXPECT_EQ(Calls(), 1u);
  std::size_t at = states_.Size();
  ASSERT_TRUE(link_->Store(Token()).has_value());
  ASSERT_TRUE(states_.Wait("online", at));
  // Under the new sign-in the same call id is a new call.
  Post("/resend", json::Value{{"id", "m-1"}});
  EXPECT_EQ(Calls(), 2u);
}

// A thousand calls at once for eight apps, each app's calls one at a time
// as the hub runs them: every call runs once and is answered once.
// Requests beyond the workers and their queue are refused at once, as not
// run, while the reader goes on; those taken are answered when they end.
TEST_F(LinkE2E, RequestsOverTheBoundAreRefusedAtOnce) {
  hold_ = true;
  Make([](Config& c) {
    c.RequestWorkers = 2;
    c.QueuedRequests = 1;
  });
  StartOnline();
  int answered = Get("/state")["answers"].get<int>();
  json::Value calls = json::Value::array();
  for (int i = 0; i < 6; ++i) {
    calls.push_back({{"id", "m-" + std::to_string(i)}, {"app", "sketchup"},
                     {"request", json::Parse(wallCall("c-" + std::to_string(i))).value()}});
  }
  auto sent = std::async(std::launch::async, [&] {
    return Post("/send-many", json::Value{{"calls", calls}, {"timeoutMs", 20000}}, seconds(30));
  });
  ASSERT_TRUE(WaitCalls(2));
  // Three are taken (two run, one waits); the other three come back while
  // those still run.
  auto until = std::chrono::steady_clock::now() + seconds(10);
  while (Get("/state")["answers"].get<int>() < answered + 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(Get("/state")["answers"].get<int>(), answered + 3);
  EXPECT_EQ(Calls(), 2u);
  for (int i = 0; i < 3; ++i) Release();
  auto got = sent.get();
  ASSERT_EQ(got["answers"].size(), 6u) << got.dump();
  int refused = 0;
  for (const auto& a : got["answers"]) {
    const auto& r = a["response"];
    EXPECT_EQ(r["id"], "c-" + a["id"].get<std::string>().substr(2));
    if (r["ok"] == false) {
      ++refused;
      EXPECT_EQ(r["error"]["code"], "app_unavailable");
      EXPECT_EQ(r["error"]["details"]["outcomeUnknown"], false);
    }
  }
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(Calls(), 3u);
}

TEST_F(LinkE2E, ThousandCallsAtOnce) {
  // The handler holds what it counts in: the last answer reaches the test
  // while its handler may still be leaving its locks, and the link runs on
  // until the tear-down.
  struct Counts {
    std::mutex appMu[8];
    std::map<std::string, int> runs;
    std::mutex runsMu;
  };
  auto counts = std::make_shared<Counts>();
  Make([counts](Config& c) {
    c.Handle = [counts](const ContextPtr&, const std::string& app, const std::string& body) {
      int k = app.back() - '0';
      std::lock_guard<std::mutex> one(counts->appMu[k]);
      {
        std::lock_guard<std::mutex> l(counts->runsMu);
        ++counts->runs[json::Parse(body).value()["id"].get<std::string>()];
      }
      return okFor(body);
    };
  });
  StartOnline();
  int answered = Get("/state")["answers"].get<int>();
  json::Value calls = json::Value::array();
  for (int i = 0; i < 1000; ++i) {
    std::string app = "app-" + std::to_string(i % 8);
    calls.push_back({{"id", "m-" + std::to_string(i)}, {"app", app},
                     {"request", json::Parse(wallCall("c-" + std::to_string(i), app)).value()}});
  }
  auto got = Post("/send-many", json::Value{{"calls", calls}, {"timeoutMs", 25000}}, seconds(40));
  EXPECT_TRUE(got["missing"].empty()) << got["missing"].dump();
  ASSERT_EQ(got["answers"].size(), 1000u);
  for (const auto& a : got["answers"]) {
    std::string n = a["id"].get<std::string>().substr(2);
    EXPECT_EQ(a["response"]["id"], "c-" + n);
  }
  EXPECT_EQ(Get("/state")["answers"].get<int>(), answered + 1000);
  std::lock_guard<std::mutex> l(counts->runsMu);
  EXPECT_EQ(counts->runs.size(), 1000u);
  for (auto& [id, count] : counts->runs) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace ombix::link
