/*
 * Runs an App on a thread of its own and drives it through its two private entry points, one for
 * relay requests and one for harness messages. Each fixture test then compares some of what comes
 * out: the answer, the lines a joined add-in received and the audit lines in the state folder. A
 * fake clock that is not advanced makes ids and timestamps exact. A test sets its options or asker
 * first, then calls start, then joins an add-in if it needs one, and only then sends. The tests
 * ahead of the fixture check helpers that need no running App.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/app_testutil.h"
#include "base/rawjson.h"
#include "base/files.h"
#include "base/rfc3339.h"

namespace ombix::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using base::json::SplitArray;
namespace json = base::json;

// Invalid text marks the test as failed but does not stop it; the caller gets a
// default-constructed value and carries on.
json::Value parse(const std::string& s) {
  auto v = json::Parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.has_value() ? std::move(v).value() : json::Value();
}

// Builds a create_wall request on one line. Both arguments are spliced in unescaped, so they must
// not need JSON escaping. Tests compare these bytes with what the add-in received, so a change in
// spacing or key order changes what they check.
std::string wall(const std::string& id, const std::string& app = "sketchup") {
  return R"({"v":1,"id":")" + id + R"(","app":")" + app +
         R"(","tool":"create_wall","args":{"start":{"x":0,"y":0},"end":{"x":3000,"y":0},"height":2700,"thickness":150}})";
}

TEST(IdOf, OnlyShortPlainIdsAreReported) {
  // The longest id that is still reported. One more character, 65 in all, makes it "unknown".
  const std::string sixtyFour(64, 'a');
  struct Case {
    std::string raw, want;
  };
  // The key is matched without regard to case. An id that is empty, not a string, holds a space or
  // decodes to a non-ASCII letter is not echoed, nor is one inside an array.
  for (const Case& c : {Case{R"({"id":"w-17"})", "w-17"}, Case{R"({"ID":"A_b-9"})", "A_b-9"},
                        Case{R"({"id":")" + sixtyFour + R"("})", sixtyFour},
                        Case{R"({"id":")" + sixtyFour + R"(a"})", "unknown"}, Case{R"({"id":"w 17"})", "unknown"},
                        Case{R"({"id":""})", "unknown"}, Case{R"({"id":17})", "unknown"}, Case{"not json", "unknown"},
                        Case{R"(["w-1"])", "unknown"}, Case{R"({"id":"w\u00e9"})", "unknown"}}) {
    EXPECT_EQ(idOf(c.raw), c.want) << c.raw;
  }
}

// The pair is success and error code. An answer that cannot be read counts as a failure with an
// empty code, so a caller can tell it from a failure that names its reason.
TEST(FailureCode, SuccessFailureAndUnreadableAnswers) {
  using P = std::pair<bool, std::string>;
  EXPECT_EQ(failureCode(R"({"ok":true,"id":"a"})"), P(true, ""));
  EXPECT_EQ(failureCode(R"({"ok":false,"error":{"code":"timeout","message":"m"}})"), P(false, "timeout"));
  EXPECT_EQ(failureCode(R"({"OK":false,"Error":{"Code":"cancelled"}})"), P(false, "cancelled"));
  EXPECT_EQ(failureCode("[]"), P(false, ""));
  EXPECT_EQ(failureCode("{"), P(false, ""));
  EXPECT_EQ(failureCode(R"({"ok":"yes"})"), P(false, ""));
  // A code that is not a string is dropped, but the answer is still a failure.
  EXPECT_EQ(failureCode(R"({"ok":false,"error":{"code":7}})"), P(false, ""));
}

TEST(Describe, WhatTheUserIsAskedToAllow) {
  auto v = protocol::New().value();
  // The text goes through the real request parser, and value() needs it to succeed, so the
  // arguments given here must be valid for their tool.
  auto req = [&](const std::string& tool, const std::string& args) {
    return v.ParseRequest(R"({"v":1,"id":"a","app":"rhino","tool":")" + tool + R"(","args":)" + args + "}").value();
  };
  EXPECT_EQ(describe(req("undo", R"({"steps":3})")), "undo 3 step(s)");
  // Without "steps" the question names one step, so the user still sees how much will be undone.
  EXPECT_EQ(describe(req("undo", "{}")), "undo 1 step(s)");
  EXPECT_EQ(describe(req("export", R"({"format":"dwg"})")), "export the model, replacing a file that already exists");
  EXPECT_EQ(describe(req("delete_entities", R"({"ids":["w1"]})")), "run delete_entities");
}

TEST(SplitArray, ElementsKeepTheirBytes) {
  // The string element holds a comma, a bracket and an escaped quote, none of which may end it.
  // 3.50 must keep its last zero, which parsing and writing the number again would lose.
  auto e = SplitArray(" [ {\"a\" : [1, 2]} ,\"x,]\\\"y\" , 3.50 ,null]\n");
  ASSERT_TRUE(e);
  EXPECT_THAT(*e, ElementsAre("{\"a\" : [1, 2]}", "\"x,]\\\"y\"", "3.50", "null"));
  EXPECT_THAT(*SplitArray("[]"), ElementsAre());
  EXPECT_FALSE(SplitArray("[1,]"));
  EXPECT_FALSE(SplitArray("{}"));
  EXPECT_FALSE(SplitArray("[1] 2"));
}

// Refuses every model and records what it was asked, so a test can check both the calls and that a
// refusal does not stop them.
class ModelsThatFail : public ModelCache {
 public:
  std::string IndexPath() const override { return "/models/index.json"; }
  base::Status Prefetch(const base::ContextPtr&, std::string_view app, std::string_view raw, base::Duration t) override {
    std::lock_guard<std::mutex> l(mu);
    asked.emplace_back(std::string(app), std::string(raw));
    timeout = t;
    return base::Error("the model library has no such model");
  }
  // Guards asked and timeout, since Prefetch may run on several tasks at once. It is public so
  // that a test can hold it while reading them.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;
  base::Duration timeout{};
};

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = base::MakeTempDir("handlers").value();
  }
  // Takes the options a test cares about and overwrites the ones the fixture relies on. A failed
  // ASSERT in here returns from start only, not from the test that called it.
  void start(Options extra = {}) {
    Options o = std::move(extra);
    o.Version = "0.9.21";
    o.Platform = "windows";
    o.StateDir = dir;
    o.Secrets = std::make_shared<testing::MemorySecrets>();
    // The member is read here, so a test that wants another asker must replace it before calling
    // start.
    if (!o.Asker) o.Asker = asker;
    o.Clock = &clock;
    o.Port = -1;  // no such port: the hub takes a free one
    app = New(std::move(o)).value();
    runner = std::jthread([this] { (void)app->Run(ctx); });
    ASSERT_TRUE(app->Ready().WaitFor(10s));
    // No token is stored: the link settles in "needs_pairing" at once.
    for (int i = 0; i < 1000 && app->Status().State != "needs_pairing"; ++i) std::this_thread::sleep_for(2ms);
    // The loop above gives up after 1000 sleeps of 2 ms, about two seconds, and this line then
    // reports the state it was stuck in.
    ASSERT_EQ(app->Status().State, "needs_pairing");
  }
  // Returns once the App's status lists the add-in, because a call sent earlier could be answered
  // with app_unavailable. The script receives each request line and returns the answer; without
  // one the add-in answers with success.
  std::unique_ptr<testing::Addin> join(const std::string& name, testing::Addin::Script script = nullptr) {
    auto a = testing::Addin::Start(app->Port(), app->Token(), name, std::move(script));
    EXPECT_NE(a, nullptr);
    for (int i = 0; i < 1000; ++i) {
      for (const auto& info : app->Status().Apps)
        if (info.App == name) return a;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << name << " did not join";
    return a;
  }
  void TearDown() override {
    // The order matters: cancelling lets Run end, assigning an empty thread joins the old one, and
    // only then may the App and its folder go. Joining before the cancel could wait forever.
    ctx->Cancel();
    runner = {};
    app.reset();
    std::filesystem::remove_all(dir);
  }
  // Reads all audit lines since the start of the test, as each test has its own folder.
  std::vector<json::Value> audits() { return testing::AuditLines(dir); }
  // Compares by value, not by bytes; tests that care about the exact text call the peer directly.
  json::Value harness(const std::string& line) { return parse(testing::AppTestPeer(app).TEST_handleHarness(ctx, line)); }

  std::string dir;
  base::FakeClock clock;
  std::shared_ptr<testing::TestAsker> asker = std::make_shared<testing::TestAsker>(true);
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<App> app;
  // Declared last so that it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread runner;
};

TEST_F(Handlers, ARelayCallReachesTheAddinAndItsAnswerComesBackUnchanged) {
  start();
  std::string sent;
  auto addin = join("sketchup", [&](const std::string& line) -> std::optional<std::string> {
    sent = R"({"v":1,"id":"w-1","ok":true,"tool":"create_wall","result":{"id":"W1"}})";
    return sent;
  });
  const std::string req = wall("w-1");
  // Compared as text, so an answer that was parsed and written again with other spacing or key
  // order would fail here.
  EXPECT_EQ(testing::AppTestPeer(app).TEST_handlePlatform(ctx, "sketchup", req), sent);
  EXPECT_THAT(addin->Received(), ElementsAre(req)) << "the request travels as it came";
  auto lines = audits();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], parse(R"({"app":"sketchup","code":"","ms":0,"ok":true,"source":"platform","tool":"create_wall","ts":")" +
                            base::FormatRFC3339Seconds(clock.Now()) + "\"}"));
}

TEST_F(Handlers, RelayRequestsThatNeverReachTheHub) {
  start();
  auto addin = join("sketchup");
  struct Case {
    // An empty wantCode accepts any code. An empty wantMessage also means that the answer must not
    // carry a tool; a message that is set means it must name create_wall.
    std::string request, wantID, wantCode, wantMessage, auditTool;
  };
  // One character over the limit for a reported id, so the answer says "unknown" instead of
  // repeating it.
  const std::string longID(65, 'w');
  for (const Case& c : {
           Case{wall("w-2", "rhino"), "w-2", "invalid_request", "the request names a different app than the call",
                "create_wall"},
           Case{"not json", "unknown", "invalid_request", "", ""},
           Case{R"({"v":1,"id":")" + longID + R"(","app":"sketchup","tool":"nope","args":{}})", "unknown", "", "", ""},
           Case{R"({"v":1,"id":"w 3","app":"sketchup","tool":"nope","args":{}})", "unknown", "", "", ""},
       }) {
    SCOPED_TRACE(c.request);
    auto answer = parse(testing::AppTestPeer(app).TEST_handlePlatform(ctx, "sketchup", c.request));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["id"], c.wantID);
    if (!c.wantCode.empty()) {
      EXPECT_EQ(answer["error"]["code"], c.wantCode);
    }
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(answer["error"]["message"], c.wantMessage);
      EXPECT_EQ(answer["tool"], "create_wall");
    } else {
      EXPECT_FALSE(answer.contains("tool")) << "the validator's failure names no tool";
    }
  }
  EXPECT_TRUE(addin->Received().empty());
  auto lines = audits();
  // A single request that is refused still leaves one audit line, unlike a refused batch.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["app"], "sketchup") << "audited for the relay's app";
    EXPECT_EQ(l["ok"], false);
    EXPECT_NE(l["code"], "");
  }
  EXPECT_EQ(lines[0]["tool"], "create_wall");
  EXPECT_EQ(lines[0]["code"], "invalid_request");
  EXPECT_EQ(lines[1]["tool"], "");
}

TEST_F(Handlers, TheHubsFailuresArePassedOnAndAudited) {
  start();
  // The request is valid and matches the call's app, so it gets as far as the hub, which has no
  // rhino add-in because none was joined.
  auto answer = parse(testing::AppTestPeer(app).TEST_handlePlatform(ctx, "rhino", wall("w-4", "rhino")));
  EXPECT_EQ(answer["error"]["code"], "app_unavailable");
  EXPECT_EQ(answer["error"]["message"], "rhino is not connected to the helper");
  auto lines = audits();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["code"], "app_unavailable");
  EXPECT_EQ(lines[0]["tool"], "create_wall");
}

TEST_F(Handlers, BatchesAreAllOrNothing) {
  start();
  auto addin = join("sketchup");

  // One request more than the 16 a batch may hold.
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + wall("b" + std::to_string(i));
  seventeen += "]";
  // None of these gives a usable list of elements to answer one by one, so the reply is a single
  // object with an unknown id. The leading space in the last one shows that a batch is recognised
  // past white space.
  for (const std::string& shapeless : {seventeen, std::string("[]"), std::string(" [1,")}) {
    auto one = parse(testing::AppTestPeer(app).TEST_handlePlatform(ctx, "sketchup", shapeless));
    ASSERT_TRUE(one.is_object()) << one.dump();
    EXPECT_EQ(one["id"], "unknown");
    EXPECT_EQ(one["error"]["message"], "batch must contain 1 to 16 requests");
  }

  // Three ways to spoil a batch whose first request is good: an element for another app, a
  // repeated id, and an element that is no request. The good one is refused along with the bad.
  for (const std::string& bad : {"[" + wall("a1") + "," + wall("a2", "rhino") + "]",
                                 "[" + wall("a1") + "," + wall("a1") + "]", "[" + wall("a1") + ",{}]"}) {
    SCOPED_TRACE(bad);
    auto all = parse(testing::AppTestPeer(app).TEST_handlePlatform(ctx, "sketchup", bad));
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 2u);
    for (const auto& f : all) {
      EXPECT_EQ(f["error"]["code"], "invalid_request");
      EXPECT_EQ(f["error"]["message"], "a request in the batch is invalid; none were run");
      EXPECT_EQ(f["error"]["details"]["outcomeUnknown"], false);
    }
    // Only the first id is the same in all three batches; the second differs.
    EXPECT_EQ(all[0]["id"], "a1");
  }
  EXPECT_TRUE(addin->Received().empty()) << "nothing of a bad batch runs";
  EXPECT_TRUE(audits().empty());

  // The line feed between the elements must not travel on: the add-in gets the batch as one line,
  // with each element's bytes kept and bare commas between them.
  const std::string good = "[" + wall("g1") + ",\n " + wall("g2") + "]";
  auto answers = parse(testing::AppTestPeer(app).TEST_handlePlatform(ctx, "sketchup", good));
  ASSERT_TRUE(answers.is_array()) << answers.dump();
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_THAT(addin->Received(), ElementsAre("[" + wall("g1") + "," + wall("g2") + "]"));
  auto lines = audits();
  // The batch went out as one line but is audited per call.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["tool"], "create_wall");
    EXPECT_EQ(l["ok"], true);
  }
}

// While quiesced: relay calls are refused with what they carried, harness
// calls with "unavailable", the other harness ops still answer, nothing is
// audited and nothing reaches the add-in.
TEST_F(Handlers, WhileQuiescedCallsAreRefusedAndQuestionsAnswered) {
  int shown = 0;
  std::mutex mu;
  std::condition_variable cv;
  Options o;
  o.OnShow = [&] {
    std::lock_guard<std::mutex> l(mu);
    ++shown;
    cv.notify_all();
  };
  o.KXState = [] { return std::string("running"); };
  start(std::move(o));
  auto addin = join("sketchup");
  // No call is running, so the quiesce succeeds without waiting.
  ASSERT_TRUE(app->Quiesce(0s));

  auto one = parse(testing::AppTestPeer(app).TEST_handlePlatform(ctx, "sketchup", wall("q-1")));
  EXPECT_EQ(one, parse(R"({"error":{"code":"app_unavailable","details":{"outcomeUnknown":false},"message":")" +
                       std::string(kRestartingMessage) + R"("},"id":"q-1","ok":false,"v":1})"));
  // The 7 would spoil the batch in normal running. Here it gets the same refusal as its
  // neighbours, under an unknown id, and the reply keeps one answer per element.
  auto three = parse(testing::AppTestPeer(app).TEST_handlePlatform(ctx, "sketchup", "[" + wall("q-2") + "," + wall("q-3") + ",7]"));
  ASSERT_TRUE(three.is_array());
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["id"], "q-2");
  EXPECT_EQ(three[1]["id"], "q-3");
  EXPECT_EQ(three[2]["id"], "unknown");
  for (const auto& f : three) EXPECT_EQ(f["error"]["code"], "app_unavailable");

  // A refused harness call has the error at the top level, with no "response", since no call was
  // made.
  EXPECT_EQ(testing::AppTestPeer(app).TEST_handleHarness(ctx, R"({"op":"call","app":"sketchup","tool":"get_geometry_summary"})"),
            R"({"error":{"code":"unavailable","message":")" + std::string(kRestartingMessage) + R"("},"ok":false})");
  EXPECT_EQ(harness(R"({"op":"show"})"), parse(R"({"ok":true})"));
  EXPECT_EQ(harness(R"({"op":"kx_status"})"), parse(R"({"host":"running","link":"needs_pairing","ok":true})"));
  EXPECT_EQ(harness(R"({"op":"apps"})")["apps"][0]["app"], "sketchup");
  {
    // Waits for the callback instead of reading the count at once, so the test does not depend on
    // OnShow having finished when the answer came back.
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return shown == 1; }));
  }
  EXPECT_TRUE(addin->Received().empty());
  EXPECT_TRUE(audits().empty());

  app->Reopen();
  EXPECT_EQ(parse(testing::AppTestPeer(app).TEST_handlePlatform(ctx, "sketchup", wall("q-4")))["ok"], true);
}

TEST_F(Handlers, HarnessOpsAndTheirErrors) {
  start();
  EXPECT_EQ(testing::AppTestPeer(app).TEST_handleHarness(ctx, R"({"op":"foo"})"),
            R"({"error":{"code":"invalid_request","message":"unknown op"},"ok":false})");
  // Cut-off text, a message that is not an object, an op that is not a string and args that are
  // not an object all get the same answer.
  for (const char* bad : {"{", "[]", R"({"op":7})", R"({"op":"call","args":[1]})"}) {
    EXPECT_EQ(testing::AppTestPeer(app).TEST_handleHarness(ctx, bad),
              R"({"error":{"code":"invalid_request","message":"message is not valid JSON"},"ok":false})")
        << bad;
  }
  EXPECT_EQ(testing::AppTestPeer(app).TEST_handleHarness(ctx, R"({"op":"apps"})"), R"({"apps":[],"ok":true})");
  // Without a KXState option the host reads "none".
  EXPECT_EQ(testing::AppTestPeer(app).TEST_handleHarness(ctx, R"({"op":"kx_status"})"), R"({"host":"none","link":"needs_pairing","ok":true})");
  EXPECT_EQ(testing::AppTestPeer(app).TEST_handleHarness(ctx, R"({"op":"show"})"), R"({"ok":true})") << "without OnShow";
}

TEST_F(Handlers, AHarnessCallIsBuiltHereWithAFreshIdAndEmptyArgs) {
  start();
  auto addin = join("rhino");
  auto answer = harness(R"({"op":"call","app":"rhino","tool":"get_geometry_summary"})");
  // The outer "ok" says that the op was carried out; the add-in's own verdict is the one inside
  // "response".
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["response"]["ok"], true);
  ASSERT_TRUE(addin->WaitReceived(1));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  // The id is "h-", the clock in milliseconds and a running count: at 5000 ms the first call would
  // be h-5000-1. The missing args became an empty object.
  EXPECT_EQ(addin->Received()[0], R"({"app":"rhino","args":{},"id":"h-)" + std::to_string(ms) +
                                      R"(-1","tool":"get_geometry_summary","v":1})");
  EXPECT_EQ(answer["response"]["id"], "h-" + std::to_string(ms) + "-1");
  // Same millisecond (the clock stands still): the count tells them apart.
  EXPECT_EQ(testing::AppTestPeer(app).TEST_nextID(), "h-" + std::to_string(ms) + "-2");
  auto lines = audits();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["source"], "harness");
  EXPECT_EQ(lines[0]["app"], "rhino");
  EXPECT_EQ(lines[0]["tool"], "get_geometry_summary");
}

TEST_F(Handlers, AHarnessCallThatDoesNotValidateIsAnsweredHInvalid) {
  start();
  auto answer = harness(R"({"op":"call","app":"rhino","tool":"create_wall","args":{"height":-1}})");
  // The op itself succeeds even though the call inside it fails. No add-in is joined, so the
  // failure comes from validation and not from the hub.
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["response"]["id"], "h-invalid");
  EXPECT_EQ(answer["response"]["tool"], "create_wall");
  EXPECT_EQ(answer["response"]["ok"], false);
  auto lines = audits();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["code"], answer["response"]["error"]["code"]);
}

// "undo" must be confirmed: the user is asked, and on yes the add-in gets the
// call once, confirmed, under a new id; on no it gets nothing.
class Confirming : public Handlers, public ::testing::WithParamInterface<bool> {};

TEST_P(Confirming, ADestructiveHarnessCallAsksTheUserFirst) {
  const bool yes = GetParam();
  // Must come before start, which hands the pointer to the App.
  asker = std::make_shared<testing::TestAsker>(yes);
  start();
  auto addin = join("sketchup");
  auto answer = harness(R"({"op":"call","app":"sketchup","tool":"undo","args":{"steps":3}})");
  EXPECT_THAT(asker->Questions(),
              ElementsAre(std::pair<std::string, std::string>(
                  "Ombix", "Your coding assistant wants to undo 3 step(s) in sketchup. Allow it?")));
  if (yes) {
    ASSERT_TRUE(addin->WaitReceived(1));
    auto got = addin->Received();
    ASSERT_EQ(got.size(), 1u);
    auto call = parse(got[0]);
    EXPECT_EQ(call["confirmed"], true);
    EXPECT_EQ(call["args"], parse(R"({"steps":3})"));
    EXPECT_THAT(call["id"].get<std::string>(), ::testing::EndsWith("-2")) << "the refused call had -1";
    EXPECT_EQ(answer["response"]["ok"], true);
    EXPECT_EQ(answer["response"]["id"], call["id"]);
  } else {
    EXPECT_EQ(answer["response"]["error"]["code"], "confirmation_required");
    // That nothing arrives cannot be waited for, so a stray call gets 50 ms to show up before the
    // check.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(addin->Received().empty());
  }
  auto lines = audits();
  // One line with the final outcome, even on yes, where a first attempt under another id was
  // refused before the confirmed one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ok"], yes);
  EXPECT_EQ(lines[0]["code"], yes ? "" : "confirmation_required");
}

// Runs the test once with false and once with true.
INSTANTIATE_TEST_SUITE_P(YesAndNo, Confirming, ::testing::Bool());

TEST_F(Handlers, AModelThatCannotBePreparedIsAuditedAndTheCallGoesOn) {
  auto models = std::make_shared<ModelsThatFail>();
  Options o;
  o.Models = models;
  start(std::move(o));
  auto addin = join("sketchup");
  EXPECT_EQ(parse(testing::AppTestPeer(app).TEST_handlePlatform(ctx, "sketchup", wall("m-1")))["ok"], true);
  EXPECT_EQ(parse(testing::AppTestPeer(app).TEST_handlePlatform(ctx, "sketchup", "[" + wall("m-2") + "," + wall("m-3") + "]")).size(), 2u);
  {
    std::lock_guard<std::mutex> l(models->mu);
    ASSERT_EQ(models->asked.size(), 3u) << "each call of a batch too";
    // The cache is given the call's own bytes, not a rewritten form.
    EXPECT_EQ(models->asked[0], std::make_pair(std::string("sketchup"), wall("m-1")));
    EXPECT_EQ(models->timeout, kPrefetchTimeout);
  }
  auto lines = audits();
  // Three calls, one single and two in the batch, with two lines each.
  ASSERT_EQ(lines.size(), 6u) << "a models line before each call's own";
  EXPECT_EQ(lines[0]["source"], "models");
  EXPECT_EQ(lines[0]["code"], "model_unavailable");
  EXPECT_EQ(lines[0]["tool"], "create_wall");
  EXPECT_EQ(lines[1]["source"], "platform");
  EXPECT_EQ(lines[1]["ok"], true);
}

TEST_F(Handlers, MaterialReportsWriteALineOnlyForAFailure) {
  start();
  struct Case {
    // An error with no manifest version means the materials are missing as a whole. With a
    // version, either an error or a failed id counts as missing textures, and neither means no
    // line.
    MaterialResult result;
    bool err;
    std::string want;  // "" for no line
  };
  for (const Case& c : {Case{{}, true, "materials_unavailable"}, Case{{"1.2.0", 3, 3, {}}, true, "textures_unavailable"},
                        Case{{"1.2.0", 3, 2, {"oak"}}, false, "textures_unavailable"},
                        Case{{"1.2.0", 3, 3, {}}, false, ""}}) {
    // The lines of earlier cases stay in the folder, so each case counts from here.
    const auto before = audits().size();
    testing::AppTestPeer(app).TEST_reportMaterials(c.result, c.err ? std::optional<base::Error>(base::Error("offline")) : std::nullopt);
    auto lines = audits();
    ASSERT_EQ(lines.size(), before + (c.want.empty() ? 0 : 1));
    if (!c.want.empty()) {
      EXPECT_EQ(lines.back(), parse(R"({"app":"","code":")" + c.want +
                                    R"(","ms":0,"ok":false,"source":"materials","tool":"","ts":")" +
                                    base::FormatRFC3339Seconds(clock.Now()) + "\"}"));
    }
  }
}

// Every relay request and harness call holds the gate while it runs, so a
// quiesce waits for it.
TEST_F(Handlers, ACallInFlightKeepsQuiesceOff) {
  start();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto addin = join("sketchup", [&](const std::string& line) -> std::optional<std::string> {
    std::unique_lock<std::mutex> l(mu);
    // Holds back the answer so that the relay call stays in flight until the test lets it go.
    cv.wait(l, [&] { return release; });
    return testing::AnswerLine(line);
  });
  // On its own thread, because the call does not return before the add-in answers.
  std::jthread call([&] { (void)testing::AppTestPeer(app).TEST_handlePlatform(ctx, "sketchup", wall("g-1")); });
  // Once the add-in has the request, the call surely holds the gate. Without this wait the quiesce
  // could come first and succeed.
  ASSERT_TRUE(addin->WaitReceived(1));
  EXPECT_FALSE(app->Quiesce(0s));
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  // Joins the thread, so the call has returned and let go of the gate before the second quiesce,
  // which does not wait either.
  call = {};
  EXPECT_TRUE(app->Quiesce(0s));
}

}  // namespace
}  // namespace ombix::app
