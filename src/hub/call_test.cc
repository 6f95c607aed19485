// Call routing through real loopback sockets to the scripted add-in: the
// checks before a call leaves, one call at a time per connection, answer
// matching for single calls and batches, and every failure with what it
// says about whether the call ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <future>

#include "hub/addin_testutil.h"
#include "hub/hub.h"

namespace ombix::hub {
namespace {

using namespace std::chrono_literals;
using testing::Addin;
using testing::AddinOptions;
using testing::AnswerLine;
namespace json = base::json;
using base::Context;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

protocol::Validator validator() {
  static const protocol::Validator v = protocol::New().value();
  return v;
}

protocol::Request request(const std::string& text) {
  auto r = validator().ParseRequest(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r.has_value() ? "" : r.error().Text());
  return r.has_value() ? std::move(r).value() : protocol::Request{};
}

protocol::Request wall(const std::string& id, const std::string& app = "sketchup") {
  return request(R"({"v":1,"id":")" + id + R"(","app":")" + app +
                 R"(","tool":"create_wall","args":{"start":{"x":0,"y":0},"end":{"x":4000,"y":0},"height":2800,"thickness":200}})");
}

protocol::Request level(const std::string& id, const std::string& app = "sketchup") {
  return request(R"({"v":1,"id":")" + id + R"(","app":")" + app +
                 R"(","tool":"create_level","args":{"name":"Ground","elevation":0}})");
}

json::Value parse(const std::string& s) {
  auto v = json::Parse(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.has_value() ? std::move(v).value() : json::Value();
}

// The failure answer's error, checked for shape: "ok" false and the id.
json::Value errorOf(const json::Value& answer, const std::string& id) {
  EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
  EXPECT_EQ(answer.value("id", ""), id) << answer.dump();
  EXPECT_EQ(answer.value("v", 0), 1);
  return answer.value("error", json::Value::object());
}

void expectFailure(const std::string& answer, const std::string& id, const std::string& code,
                   const std::string& message, std::optional<bool> outcomeUnknown) {
  auto e = errorOf(parse(answer), id);
  EXPECT_EQ(e.value("code", ""), code) << answer;
  EXPECT_EQ(e.value("message", ""), message) << answer;
  if (outcomeUnknown) {
    EXPECT_EQ(e["details"], json::Value({{"outcomeUnknown", *outcomeUnknown}})) << answer;
  } else {
    EXPECT_FALSE(e.contains("details")) << answer;
  }
}

void expectBatchFailure(const std::string& answer, const std::vector<std::string>& ids, const std::string& code,
                        const std::string& message, std::optional<bool> outcomeUnknown) {
  auto v = parse(answer);
  ASSERT_TRUE(v.is_array()) << answer;
  ASSERT_EQ(v.size(), ids.size()) << answer;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    expectFailure(json::Write(v[i]), ids[i], code, message, outcomeUnknown);
  }
}

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = New(validator(), kToken);
    hub->Limits.Write = 300ms;
    port = hub->Listen(0).value();
  }
  // An add-in that said hello and is registered.
  std::unique_ptr<Addin> addin(AddinOptions opts = {}, Addin::Script script = nullptr) {
    auto a = Addin::Start(port, kToken, opts, std::move(script));
    EXPECT_TRUE(a);
    auto until = base::SteadyClock::now() + 5s;
    for (;;) {
      bool found = false;
      for (const auto& info : hub->Apps()) found = found || info.App == opts.app;
      if (found) break;
      if (base::SteadyClock::now() > until) {
        ADD_FAILURE() << "add-in " << opts.app << " did not register";
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    return a;
  }
  std::string call(const protocol::Request& r, base::ContextPtr ctx = Context::Background()) {
    return hub->Call(ctx, r);
  }

  std::unique_ptr<Hub> hub;
  int port = 0;
};

TEST_F(CallTest, AnswerComesBackAsItCame) {
  // Extra blanks and a member order of the add-in's own: passed on unchanged.
  auto a = addin({}, [](Addin& self, const std::string& line, int) {
    auto req = parse(line);
    self.Send(R"({ "ok":true, "tool":"create_level", "id":")" + req["id"].get<std::string>() +
              R"(", "v":1.0, "result":{"id":"L-1","name":"Ground"} })");
  });
  auto answer = call(level("a-1"));
  EXPECT_EQ(answer, R"({ "ok":true, "tool":"create_level", "id":"a-1", "v":1.0, "result":{"id":"L-1","name":"Ground"} })");
  ASSERT_TRUE(a->WaitReceived(1));
  EXPECT_EQ(a->Received()[0], level("a-1").Raw);
}

TEST_F(CallTest, ChecksBeforeAnythingIsSent) {
  auto a = addin({.app = "sketchup", .unsupported = {"create_level"}});
  expectFailure(call(level("r-1", "rhino")), "r-1", "app_unavailable", "rhino is not connected to the helper",
                std::nullopt);
  expectFailure(call(level("f-1")), "f-1", "unsupported_tool", "create_level is not available in this app",
                std::nullopt);
  auto undo = request(R"({"v":1,"id":"u-1","app":"sketchup","tool":"undo","args":{"steps":1}})");
  auto answer = parse(call(undo));
  auto e = errorOf(answer, "u-1");
  EXPECT_EQ(answer["tool"], "undo");
  EXPECT_EQ(e["code"], "confirmation_required");
  EXPECT_EQ(e["message"], "undo needs confirmation");
  EXPECT_EQ(e["details"], json::Value({{"action", "undo"}}));
  EXPECT_TRUE(a->Received().empty());

  auto confirmed = request(R"({"v":1,"id":"u-2","app":"sketchup","tool":"undo","args":{"steps":1},"confirmed":true})");
  EXPECT_EQ(parse(call(confirmed))["ok"], true);
  auto exportCall = request(R"({"v":1,"id":"e-1","app":"sketchup","tool":"export","args":{"format":"dwg"}})");
  EXPECT_EQ(parse(call(exportCall))["ok"], true);
  EXPECT_EQ(a->Received().size(), 2u);
}

TEST_F(CallTest, IndentedRequestTravelsAsOneCompactLine) {
  auto a = addin();
  auto r = request(
      "{\n  \"v\": 1,\n  \"id\": \"i-1\",\n  \"app\": \"sketchup\",\n  \"tool\": \"create_level\",\r\n"
      "  \"args\": { \"name\": \"Ground  floor \\\" {x}\", \"elevation\": 0 }\n}\n");
  EXPECT_EQ(parse(call(r))["ok"], true);
  ASSERT_TRUE(a->WaitReceived(1));
  EXPECT_EQ(a->Received()[0],
            R"({"v":1,"id":"i-1","app":"sketchup","tool":"create_level","args":{"name":"Ground  floor \" {x}","elevation":0}})");
}

TEST_F(CallTest, OneCallAtATimePerConnection) {
  std::atomic<bool> firstAnswered{false};
  std::atomic<bool> secondBeforeFirstAnswer{false};
  auto a = addin({}, [&](Addin& self, const std::string& line, int n) {
    if (n == 0) {
      // Hold the first call; the hub must not send another meanwhile. The
      // script runs on the reader, so a second line would be seen only now,
      // which is why the count is checked from another thread below.
      std::this_thread::sleep_for(300ms);
      firstAnswered = true;
    } else if (!firstAnswered) {
      secondBeforeFirstAnswer = true;
    }
    self.Send(AnswerLine(line));
  });
  auto f1 = std::async(std::launch::async, [&] { return call(level("c-1")); });
  ASSERT_TRUE(a->WaitReceived(1));
  auto f2 = std::async(std::launch::async, [&] { return call(level("c-2")); });
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(a->Received().size(), 1u) << "the second call went out while the first was in flight";
  EXPECT_EQ(parse(f1.get())["id"], "c-1");
  EXPECT_EQ(parse(f2.get())["id"], "c-2");
  EXPECT_FALSE(secondBeforeFirstAnswer);
  EXPECT_EQ(a->Received().size(), 2u);
}

// Callers racing for one connection, each reading its own answer while
// the add-in sends other lines too: every caller gets the answer with its
// own id, never another's.
TEST_F(CallTest, RacingCallersOnOneConnectionEachGetTheirOwnAnswer) {
  // One write for all the lines of a turn: they arrive together, and small
  // writes of their own would wait on the peer's delayed acknowledgements.
  auto a = addin({}, [](Addin& self, const std::string& line, int n) {
    std::string out;
    if (n % 3 == 0) out += R"({"v":1,"id":"stale","ok":true,"tool":"create_level","result":{"id":"L-0"}})" "\n";
    if (n % 5 == 0) out += "noise\n";
    self.SendRaw(out + AnswerLine(line) + (n % 7 == 0 ? "\nnoise\n" : "\n"));
  });
  constexpr int kCallers = 4, kEach = 150;
  std::vector<std::jthread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = fmt::format("r{}-{}", c, i);
        auto answer = parse(call(level(id)));
        ASSERT_EQ(answer["id"], id) << answer.dump();
        ASSERT_EQ(answer["ok"], true) << answer.dump();
      }
    });
  }
  callers.clear();
  EXPECT_EQ(a->Received().size(), static_cast<std::size_t>(kCallers * kEach));
}

// Answers that arrive just as a caller gives up and hands the connection's
// reading back: the caller has its answer or a time-out, the late answer
// never reaches the next call, and an add-in that leaves right after an
// answer is still seen to leave.
TEST_F(CallTest, AnswersAtTheMomentTheCallerGivesUp) {
  auto a = addin({}, [](Addin& self, const std::string& line, int n) {
    if (n % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(1500 + 200 * (n % 10)));
    self.Send(AnswerLine(line));
  });
  int answered = 0, timedOut = 0;
  for (int i = 0; i < 60; ++i) {
    std::string id = fmt::format("g-{}", i);
    auto ctx = i % 2 == 0 ? Context::WithTimeout(Context::Background(), 2ms) : Context::Background();
    auto answer = parse(call(level(id), ctx));
    ASSERT_EQ(answer["id"], id) << answer.dump();
    if (answer["ok"] == true) {
      ++answered;
    } else {
      EXPECT_EQ(answer["error"]["code"], "timeout") << answer.dump();
      ++timedOut;
    }
  }
  EXPECT_GE(answered, 30);  // every call without a deadline at least

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto leaving = Addin::Start(port, kToken, {.app = "rhino"}, [](Addin& self, const std::string& line, int) {
      self.Send(AnswerLine(line));
      self.Close();
    });
    ASSERT_TRUE(leaving);
    auto until = base::SteadyClock::now() + 5s;
    auto has = [&] {
      for (const auto& info : hub->Apps()) {
        if (info.App == "rhino") return true;
      }
      return false;
    };
    while (!has() && base::SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(parse(call(level("l-1", "rhino")))["ok"], true);
    while (has() && base::SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(has()) << "the add-in's leaving went unseen";
  }
}

TEST_F(CallTest, CallsToDifferentAppsRunSideBySide) {
  std::atomic<int> inFlight{0}, most{0};
  auto script = [&](Addin& self, const std::string& line, int) {
    int now = ++inFlight;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(200ms);
    --inFlight;
    self.Send(AnswerLine(line));
  };
  auto s = addin({.app = "sketchup"}, script);
  auto r = addin({.app = "rhino"}, script);
  auto f1 = std::async(std::launch::async, [&] { return call(level("s-1", "sketchup")); });
  auto f2 = std::async(std::launch::async, [&] { return call(level("r-1", "rhino")); });
  EXPECT_EQ(parse(f1.get())["ok"], true);
  EXPECT_EQ(parse(f2.get())["ok"], true);
  EXPECT_EQ(most, 2);
}

TEST_F(CallTest, ForeignAndInvalidLinesWhileACallIsPending) {
  auto a = addin({}, [](Addin& self, const std::string& line, int n) {
    auto id = parse(line)["id"].get<std::string>();
    if (n == 0) {
      // An answer to some earlier call, noise, and then the real answer.
      self.Send(R"({"v":1,"id":"someone-else","ok":true,"tool":"create_level","result":{"id":"L-9"}})");
      self.Send("noise");
      self.Send("[1,2]");
      self.Send(AnswerLine(line));
    } else {
      // The right id, but the answer names another tool.
      self.Send(R"({"v":1,"id":")" + id + R"(","ok":true,"tool":"create_wall","result":{"id":"W-1"}})");
    }
  });
  auto first = parse(call(level("m-1")));
  EXPECT_EQ(first["id"], "m-1");
  EXPECT_EQ(first["ok"], true);
  expectFailure(call(level("m-2")), "m-2", "internal",
                "the CAD app sent an invalid reply: response tool does not match the request", std::nullopt);
}

// An answer whose texts hold bytes that are not UTF-8 comes back at once,
// each such byte as U+FFFD; an answer that names the call but cannot be read
// at all fails the call at once instead of letting it time out.
TEST_F(CallTest, AnswersWithBadBytesAreAnsweredAtOnce) {
  hub->Limits.Call = 5s;
  const std::vector<std::string> answers = {
      R"({"v":1,"id":"@","ok":true,"tool":"create_level","result":{"id":"L-1","name":"Erdgescho)" "\xdf\xff\xfe" R"("}})",
      R"({"v":1,"id":"@","ok":true,"tool":"create_level","result":{"id":"\udc00"}})",
      R"({"v":1, "ID" : "@","ok":true,"tool":"create_level","result":{)",
  };
  auto a = addin({}, [&](Addin& self, const std::string& line, int n) {
    std::string out = answers[static_cast<std::size_t>(n)];
    out.replace(out.find('@'), 1, parse(line)["id"].get<std::string>());
    self.Send(out);
  });
  auto t0 = base::SteadyClock::now();
  EXPECT_EQ(call(level("u-1")),
            R"({"v":1,"id":"u-1","ok":true,"tool":"create_level","result":{"id":"L-1","name":"Erdgescho)"
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" R"("}})");
  for (const char* id : {"u-2", "u-3"}) {
    expectFailure(call(level(id)), id, "internal", "the CAD app sent an invalid reply: message is not valid JSON",
                  std::nullopt);
  }
  EXPECT_LT(base::SteadyClock::now() - t0, 2s);
}

TEST_F(CallTest, LateAnswerIsDroppedEvenWhileTheNextCallIsPending) {
  auto a = addin({}, [](Addin& self, const std::string& line, int n) {
    if (n == 0) return;  // hang
    // The answer to the first call arrives only now, before the second's.
    self.Send(R"({"v":1,"id":"t-1","ok":true,"tool":"create_level","result":{"id":"L-1"}})");
    std::this_thread::sleep_for(20ms);
    self.Send(AnswerLine(line));
  });
  auto t0 = base::SteadyClock::now();
  auto answer = call(level("t-1"), Context::WithTimeout(Context::Background(), 300ms));
  EXPECT_GE(base::SteadyClock::now() - t0, 300ms);
  expectFailure(answer, "t-1", "timeout", "the CAD app did not answer in time; whether the call ran is unknown", true);
  auto next = parse(call(level("t-2")));
  EXPECT_EQ(next["id"], "t-2");
  EXPECT_EQ(next["ok"], true);
}

TEST_F(CallTest, TheHubsOwnLimitEndsACallWithoutADeadline) {
  hub->Limits.Call = 200ms;
  auto a = addin({}, [](Addin&, const std::string&, int) {});
  auto t0 = base::SteadyClock::now();
  expectFailure(call(level("z-1")), "z-1", "timeout",
                "the CAD app did not answer in time; whether the call ran is unknown", true);
  EXPECT_GE(base::SteadyClock::now() - t0, 200ms);
  EXPECT_EQ(a->Received().size(), 1u);
}

TEST_F(CallTest, DisconnectMidCallIsAnsweredAtOnce) {
  auto a = addin({}, [](Addin& self, const std::string&, int) { self.Close(); });
  auto t0 = base::SteadyClock::now();
  expectFailure(call(level("d-1")), "d-1", "app_unavailable",
                "the CAD app disconnected before replying; whether the call ran is unknown", true);
  EXPECT_LT(base::SteadyClock::now() - t0, 2s);
  // The app is gone from the list, so the next call is told so.
  auto until = base::SteadyClock::now() + 2s;
  while (!hub->Apps().empty() && base::SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
  expectFailure(call(level("d-2")), "d-2", "app_unavailable", "sketchup is not connected to the helper",
                std::nullopt);
}

TEST_F(CallTest, CancelAndDeadlineBeforeAndAfterSending) {
  auto a = addin({}, [](Addin&, const std::string&, int) {});  // never answers

  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  expectFailure(call(level("k-1"), cancelled), "k-1", "cancelled", "the call was cancelled before it ran", false);
  auto expired = Context::WithTimeout(Context::Background(), -1s);
  expectFailure(call(level("k-2"), expired), "k-2", "timeout", "the call deadline expired and it was not run",
                false);
  EXPECT_TRUE(a->Received().empty());

  // Cancelled after sending.
  auto ctx = Context::WithCancel(Context::Background());
  auto inFlight = std::async(std::launch::async, [&] { return call(level("k-3"), ctx); });
  ASSERT_TRUE(a->WaitReceived(1));
  // A second call waits for the slot until its own deadline: never sent.
  auto waiting = call(level("k-4"), Context::WithTimeout(Context::Background(), 100ms));
  expectFailure(waiting, "k-4", "timeout", "the call deadline expired and it was not run", false);
  ctx->Cancel();
  expectFailure(inFlight.get(), "k-3", "cancelled", "the call was cancelled", true);
  EXPECT_EQ(a->Received().size(), 1u);
}

TEST_F(CallTest, WaitingCallsLearnAtOnceThatTheAddinLeft) {
  auto a = addin({}, [](Addin&, const std::string&, int) {});
  auto first = std::async(std::launch::async, [&] { return call(level("w-1")); });
  ASSERT_TRUE(a->WaitReceived(1));
  auto second = std::async(std::launch::async, [&] { return call(level("w-2")); });
  std::this_thread::sleep_for(50ms);
  a->Close();
  expectFailure(first.get(), "w-1", "app_unavailable",
                "the CAD app disconnected before replying; whether the call ran is unknown", true);
  expectFailure(second.get(), "w-2", "app_unavailable", "the CAD app disconnected before the call ran", false);
}

TEST_F(CallTest, CloseWithCallsWaiting) {
  auto a = addin({}, [](Addin&, const std::string&, int) {});
  auto first = std::async(std::launch::async, [&] { return call(level("x-1")); });
  ASSERT_TRUE(a->WaitReceived(1));
  auto second = std::async(std::launch::async, [&] { return call(level("x-2")); });
  std::this_thread::sleep_for(50ms);
  auto t0 = base::SteadyClock::now();
  hub->Close();
  EXPECT_LT(base::SteadyClock::now() - t0, 2s);
  expectFailure(first.get(), "x-1", "app_unavailable",
                "the CAD app disconnected before replying; whether the call ran is unknown", true);
  expectFailure(second.get(), "x-2", "app_unavailable", "the CAD app disconnected before the call ran", false);
  expectFailure(call(level("x-3")), "x-3", "app_unavailable", "sketchup is not connected to the helper",
                std::nullopt);
}

TEST_F(CallTest, AnswerLinesUpToTheLimit) {
  // An answer padded with blanks to exactly 2 MiB is read; one byte more
  // ends the connection.
  auto a = addin({}, [](Addin& self, const std::string& line, int n) {
    std::string answer = AnswerLine(line);
    answer.append(kMaxLine - answer.size() + (n == 0 ? 0 : 1), ' ');
    self.Send(answer);
  });
  auto ok = call(level("l-1"));
  EXPECT_EQ(ok.size(), kMaxLine);
  EXPECT_EQ(parse(ok)["ok"], true);
  expectFailure(call(level("l-2")), "l-2", "app_unavailable",
                "the CAD app disconnected before replying; whether the call ran is unknown", true);
  EXPECT_TRUE(a->WaitEnded());
}

TEST_F(CallTest, RequestThatCannotBeWritten) {
  // The add-in stops reading (its main thread is stuck in the first call),
  // and the next request is larger than the socket buffers.
  base::Signal release;
  auto a = addin({}, [&](Addin&, const std::string&, int) { release.WaitFor(10s); });
  expectFailure(call(level("s-1"), Context::WithTimeout(Context::Background(), 100ms)), "s-1", "timeout",
                "the CAD app did not answer in time; whether the call ran is unknown", true);
  auto r = level("big-1");
  r.Raw = R"({"v":1,"id":"big-1","app":"sketchup","tool":"create_level","args":{"name":")" +
          std::string(32 << 20, 'n') + R"(","elevation":0}})";
  expectFailure(call(r), "big-1", "app_unavailable", "could not reach the CAD app", true);
  // Half a line is on the wire: the connection cannot carry calls any more.
  release.Fire();
  EXPECT_TRUE(a->WaitEnded());
}

TEST_F(CallTest, BatchChecks) {
  auto r = addin({.app = "rhino", .bridgeVersion = "0.5.1"});
  auto s = addin({.app = "sketchup", .bridgeVersion = "0.5.1"});
  expectBatchFailure(hub->CallBatch(nullptr, {wall("b-1", "rhino"), wall("b-2", "rhino")}), {"b-1", "b-2"},
                     "unsupported_tool", "update and restart the CAD bridge before batching", std::nullopt);
  // A tool that must run on its own fails the whole batch before any lookup.
  expectBatchFailure(hub->CallBatch(nullptr, {wall("q-1", "revit"), level("q-2", "revit")}), {"q-1", "q-2"},
                     "invalid_request", "this tool must run sequentially", false);
  EXPECT_EQ(hub->CallBatch(nullptr, {}), "[]");
  std::vector<protocol::Request> many;
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) {
    many.push_back(wall("n-" + std::to_string(i)));
    ids.push_back("n-" + std::to_string(i));
  }
  expectBatchFailure(hub->CallBatch(nullptr, many), ids, "invalid_request", "batch must contain 1 to 16 requests",
                     false);
  expectBatchFailure(hub->CallBatch(nullptr, {wall("o-1"), wall("o-2", "rhino")}), {"o-1", "o-2"},
                     "unsupported_tool", "create_wall is not available in this app", std::nullopt);
  EXPECT_TRUE(r->Received().empty());
  EXPECT_TRUE(s->Received().empty());

  // Sixteen for SketchUp 0.5.1 go out as one array line.
  many.pop_back();
  ids.pop_back();
  auto answer = parse(hub->CallBatch(nullptr, many));
  ASSERT_TRUE(answer.is_array());
  ASSERT_EQ(answer.size(), 16u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(answer[i]["id"], ids[i]);
  ASSERT_TRUE(s->WaitReceived(1));
  auto sent = parse(s->Received()[0]);
  ASSERT_TRUE(sent.is_array());
  EXPECT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent[0], parse(many[0].Raw));
}

TEST_F(CallTest, BatchAnswers) {
  // Per request number: what the add-in sends for the batch it got.
  auto a = addin({}, [](Addin& self, const std::string& line, int n) {
    switch (n) {
      case 0:  // in order, after lines that are not for this batch
        self.Send(R"([{"v":1,"id":"old-1","ok":true,"tool":"create_wall","result":{"id":"W"}}])");
        self.Send(R"({"v":1,"id":"old-2","ok":true,"tool":"create_wall","result":{"id":"W"}})");
        self.Send(AnswerLine(line));
        break;
      case 1:  // the right ids in the wrong order
        self.Send(AnswerLine(line, true));
        break;
      case 2:  // one answer for a batch of two
        self.Send(R"({"v":1,"id":"g-1","ok":false,"error":{"code":"internal","message":"boom"}})");
        break;
      case 3:  // noise
        self.Send("garbage");
        break;
    }
  });
  auto ok = hub->CallBatch(nullptr, {wall("g-1"), wall("g-2")});
  auto v = parse(ok);
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ(v[0]["id"], "g-1");
  EXPECT_EQ(v[1]["id"], "g-2");
  const std::string invalid =
      "the CAD app sent an invalid batch reply; whether it ran is unknown, so check the model before running again";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expectBatchFailure(hub->CallBatch(nullptr, {wall("g-1"), wall("g-2")}), {"g-1", "g-2"}, "timeout", invalid, true);
  }
}

TEST_F(CallTest, LateBatchAnswerNeverReachesTheNextBatch) {
  auto a = addin({}, [](Addin& self, const std::string& line, int n) {
    if (n == 0) return;
    self.Send(R"([{"v":1,"id":"h-1","ok":true,"tool":"create_wall","result":{"id":"W"}},)"
              R"({"v":1,"id":"h-2","ok":true,"tool":"create_wall","result":{"id":"W"}}])");
    self.Send(AnswerLine(line));
  });
  expectBatchFailure(hub->CallBatch(Context::WithTimeout(Context::Background(), 200ms), {wall("h-1"), wall("h-2")}),
                     {"h-1", "h-2"}, "timeout", "the CAD app did not answer in time; whether the call ran is unknown",
                     true);
  auto v = parse(hub->CallBatch(nullptr, {wall("h-3"), wall("h-4")}));
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ(v[0]["id"], "h-3");
  EXPECT_EQ(v[1]["id"], "h-4");
}

TEST(SupportsBatch, VersionRule) {
  struct Case {
    std::string app, version;
    bool batches;
  } cases[] = {
      {"sketchup", "0.5.1", true},   {"rhino", "0.5.1", false},   {"rhino", "0.5.2", true},
      {"autocad", "0.5.2", true},    {"sketchup", "0.5.0", false}, {"rhino", "0.6.0", true},
      {"rhino", "1.0.0", true},      {"rhino", "0.4.9", false},    {"revit", "9.9.9", false},
      {"autocad", "helper 0.9.21", true}, {"autocad", "helper ", false}, {"autocad", "helper0.9.21", false},
      {"rhino", " 0. 6. 0", true},   {"rhino", "0.6.0-beta+7", true}, {"rhino", "0.6", false},
      {"rhino", "v0.6.0", false},    {"rhino", "0 .6.0", false},  {"rhino", "-1.6.0", true},
      {"rhino", "+1.0.0", true},     {"rhino", "0.-6.0", false},  {"sketchup", "0.5.-1", false},
      {"rhino", "99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) {
    protocol::Hello h;
    h.App = c.app;
    h.BridgeVersion = c.version;
    EXPECT_EQ(supportsBatch(h), c.batches) << c.app << " " << c.version;
  }
}

}  // namespace
}  // namespace ombix::hub
