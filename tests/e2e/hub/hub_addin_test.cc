// The hub with the stand-in CAD add-in (tests/peers/addin) as its peer: it
// joins as the add-ins do, and its scripted answers (late, with another id,
// out of order, closing, over-long) meet the hub's matching and failures.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "base/lineconn.h"
#include "hub/hub.h"
#include "support.h"

namespace ombix::hub {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using ombix::testing::Control;
using ombix::testing::Peer;

const std::string kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// The validator is built once, on the first call, and each call returns a copy of it.
protocol::Validator validator() {
  static const protocol::Validator v = protocol::New().value();
  return v;
}

// Builds the request by parsing JSON with the validator, so the hub gets what a real caller's text
// would give. id and app are pasted in unescaped and must hold no quotes or backslashes. A refused
// text fails the test and yields an empty request.
protocol::Request wall(const std::string& id, const std::string& app) {
  auto r = validator().ParseRequest(
      R"({"v":1,"id":")" + id + R"(","app":")" + app +
      R"(","tool":"create_wall","args":{"start":{"x":0,"y":0},"end":{"x":3000,"y":0},"height":2700,"thickness":150}})");
  EXPECT_TRUE(r.has_value());
  return r.has_value() ? std::move(r).value() : protocol::Request{};
}

json::Value parse(const std::string& s) {
  auto v = json::Parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.has_value() ? std::move(v).value() : json::Value();
}

// control stays null when the process did not start or printed no first line, so each test asserts
// it before sending a script.
struct StandIn {
  std::unique_ptr<Peer> peer;
  std::unique_ptr<Control> control;
};

class HubWithStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = New(validator(), kToken);
    port = hub->Listen(0).value();
  }

  StandIn start(const std::string& app, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--port", std::to_string(port), "--token", kToken, "--app", app,
                                     "--schema", ombix::testing::SourceDir() + "/src/protocol/protocol.schema.json",
                                     "--no-reconnect", "--exit-with-parent"};
    args.insert(args.end(), more.begin(), more.end());
    auto peer = Peer::Node("addin/addin.mjs", args);
    EXPECT_TRUE(peer.has_value()) << (peer.has_value() ? "" : peer.error().Text());
    StandIn s;
    if (!peer.has_value()) return s;
    s.peer = std::move(peer).value();
    auto first = s.peer->ReadJSONLine();
    EXPECT_TRUE(first && first->contains("control")) << s.peer->Stderr();
    if (first) s.control = std::make_unique<Control>((*first)["control"].get<int>());
    return s;
  }

  // Polls the hub's own list every 5 ms and gives up with false at the limit. It cannot tell two
  // add-ins of the same app apart.
  bool registered(const std::string& app, std::chrono::milliseconds limit = 10s) {
    auto until = base::SteadyClock::now() + limit;
    while (base::SteadyClock::now() < until) {
      for (const auto& a : hub->Apps())
        if (a.App == app) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // A failed assertion here leaves only this helper, not the test that called it.
  void script(StandIn& s, const std::string& rules) {
    auto r = s.control->Post("/script", parse(rules));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // A failed control request gives an empty state, which a polling loop takes as "not there yet".
  std::string stateOf(StandIn& s) {
    auto st = s.control->Get("/state");
    return st.has_value() ? st->value("state", "") : "";
  }

  std::unique_ptr<Hub> hub;
  int port = 0;
};

TEST_F(HubWithStandIn, CallsAndBatchesWithScriptedAnswers) {
  auto s = start("sketchup");
  ASSERT_TRUE(s.control);
  ASSERT_TRUE(registered("sketchup"));
  auto apps = hub->Apps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].BatchSize, 16);

  // An answer with another id first, then the right one.
  script(s, R"({"rules":[{"id":"w-1","reply":"wrong-id","then":{"reply":"ok"}}]})");
  // The hub has to pass over the wrong-id line and keep waiting; taking it would show up here as
  // another id.
  auto one = parse(hub->Call(nullptr, wall("w-1", "sketchup")));
  EXPECT_EQ(one["id"], "w-1");
  EXPECT_EQ(one["ok"], true);

  // A batch answered in order, then one answered out of order.
  script(s, R"({"rules":[]})");
  auto batch = parse(hub->CallBatch(nullptr, {wall("b-1", "sketchup"), wall("b-2", "sketchup")}));
  ASSERT_TRUE(batch.is_array());
  EXPECT_EQ(batch[1]["id"], "b-2");
  EXPECT_EQ(batch[1]["ok"], true);
  script(s, R"({"rules":[{"batch":true,"reply":"out-of-order"}]})");
  auto reversed = parse(hub->CallBatch(nullptr, {wall("b-3", "sketchup"), wall("b-4", "sketchup")}));
  ASSERT_TRUE(reversed.is_array());
  // The hub does not sort a misordered batch answer back into place. Both calls fail, and
  // outcomeUnknown warns the caller that the add-in had already been given them.
  for (const auto& e : reversed) {
    EXPECT_EQ(e["error"]["code"], "timeout");
    EXPECT_EQ(e["error"]["details"], json::Value({{"outcomeUnknown", true}}));
  }

  // A line of exactly 2 MiB is an answer; the stand-in saw the calls as
  // compact lines, one at a time.
  script(s, R"({"rules":[{"reply":"long-line","bytes":2097152}]})");
  // 2097152 is 2 * 1024 * 1024, the same as kMaxLine, so the limit itself is still allowed. The
  // raw text is kept because its length is what is checked.
  auto longOk = hub->Call(nullptr, wall("l-1", "sketchup"));
  EXPECT_EQ(longOk.size(), kMaxLine);
  EXPECT_EQ(parse(longOk)["ok"], true);
  auto lines = s.control->Get("/lines");
  ASSERT_TRUE(lines.has_value());
  // The four are w-1, the batch b-1 and b-2, the batch b-3 and b-4, and l-1.
  ASSERT_EQ((*lines)["lines"].size(), 4u) << "one line per call or batch";
  for (const auto& l : (*lines)["lines"]) {
    std::string text = l.value("text", "");
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }

  // One byte more ends the connection; the call says it may have run.
  script(s, R"({"rules":[{"reply":"long-line","bytes":2097153}]})");
  auto tooLong = parse(hub->Call(nullptr, wall("l-2", "sketchup")));
  EXPECT_EQ(tooLong["error"]["code"], "app_unavailable");
  EXPECT_EQ(tooLong["error"]["message"], "the CAD app disconnected before replying; whether the call ran is unknown");
}

TEST_F(HubWithStandIn, LateAnswerAfterATimeoutAndACloseMidCall) {
  auto s = start("rhino");
  ASSERT_TRUE(s.control);
  ASSERT_TRUE(registered("rhino"));
  // The first call's answer comes 600 ms late, after the caller gave up; it
  // must not be taken for the second call's.
  script(s, R"({"rules":[{"id":"t-1","delay":600},{"id":"t-2","delay":50}]})");
  // The caller leaves at 200 ms and the answer is due at 600 ms, so it reaches the hub about 400
  // ms after nobody waits for it.
  auto late = parse(hub->Call(base::Context::WithTimeout(base::Context::Background(), 200ms), wall("t-1", "rhino")));
  EXPECT_EQ(late["error"]["code"], "timeout");
  EXPECT_EQ(late["error"]["details"], json::Value({{"outcomeUnknown", true}}));
  auto next = parse(hub->Call(nullptr, wall("t-2", "rhino")));
  EXPECT_EQ(next["id"], "t-2");
  EXPECT_EQ(next["ok"], true);

  script(s, R"({"rules":[{"reply":"close"}]})");
  auto t0 = base::SteadyClock::now();
  auto closed = parse(hub->Call(nullptr, wall("c-1", "rhino")));
  // The closed connection itself must end the call; the bound fails a hub that sits waiting for an
  // answer that cannot come.
  EXPECT_LT(base::SteadyClock::now() - t0, 3s);
  EXPECT_EQ(closed["error"]["message"], "the CAD app disconnected before replying; whether the call ran is unknown");
}

TEST_F(HubWithStandIn, SecondAddinReplacesTheFirst) {
  auto first = start("rhino", {"--app-version", "8.0"});
  ASSERT_TRUE(first.control);
  // The first add-in must be in place before the second starts, or either of them could end up as
  // the one replaced.
  ASSERT_TRUE(registered("rhino"));
  auto second = start("rhino", {"--app-version", "8.1"});
  ASSERT_TRUE(second.control);
  auto until = base::SteadyClock::now() + 10s;
  while (stateOf(first) != "replaced" && base::SteadyClock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stateOf(first), "replaced");
  EXPECT_EQ(stateOf(second), "connected");
  auto apps = hub->Apps();
  ASSERT_EQ(apps.size(), 1u);
  // The two differ only in their version, so this tells which of them the single entry stands for.
  EXPECT_EQ(apps[0].AppVersion, "8.1");
}

}  // namespace
}  // namespace ombix::hub
