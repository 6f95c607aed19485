// The agent host as the helper runs it: the stand-in "kx-host.exe" in the
// kx component of the state folder, the studio's agent messages from the
// test relay, the host's lines back on the relay as it printed them, the
// refusals, and the host's end at shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "home.h"

namespace ombix::cmd::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class KX : public Home {
 protected:
  // Installs the stand-in host as the kx component's current version.
  void installHost(const base::json::Value& settings = base::json::Value::object()) {
    std::string comp = current() + "/components/kx";
    fs::create_directories(comp + "/1.0.0/bin");
    fs::copy_file(KX_HOST_STANDIN, comp + "/1.0.0/bin/kx-host.exe");
    ASSERT_TRUE(base::WritePrivate(comp + "/1.0.0/bin/kx-host.settings.json", base::json::Write(settings)));
    ASSERT_TRUE(base::WritePrivate(comp + "/current", "1.0.0\n"));
  }
  // A paired helper online at the test relay.
  std::unique_ptr<Peer> pairedHelper(const Env& extra = {}) {
    relay_ = relay({"--pairing-code", "135790=kx-token"});
    if (!relay_.peer) return nullptr;
    Env e = extra;
    e["OMBIX_APP_RELAY"] = relayURL(relay_.port);
    Outcome paired = app({"pair", "135790"}, e);
    EXPECT_EQ(paired.status, 0) << paired.err;
    auto helper = startHelper(current(), e);
    if (!helper) return nullptr;
    ombix::testing::Control ctl(relay_.control);
    for (int i = 0; i < 300; ++i) {
      auto st = ctl.Get("/state");
      if (st && (*st)["online"] == true) return helper;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the helper did not come online: " << helper->Stderr();
    return helper;
  }
  void post(const base::json::Value& msg) {
    ombix::testing::Control ctl(relay_.control);
    auto r = ctl.Post("/kx", {{"msg", msg}});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The text of the next kx frame the helper sent, as it came.
  std::string nextFrame() {
    ombix::testing::Control ctl(relay_.control);
    for (int i = 0; i < 20; ++i) {
      auto got = ctl.Get("/events?after=" + std::to_string(seen_) + "&kind=message&wait=10000");
      if (!got) return "";
      for (const auto& ev : (*got)["events"]) {
        seen_ = ev["seq"].get<long long>();
        std::string text = ev.value("text", "");
        if (text.find("\"type\":\"kx\"") != std::string::npos) return text;
      }
    }
    return "";
  }
  std::string input() { return base::ReadFile(current() + "/kx/input.log").value_or(""); }
  bool inputHolds(const std::string& part) {
    for (int i = 0; i < 300; ++i) {
      if (input().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }
  // The process id of the host's last start.
  int hostPid() {
    auto text = base::ReadFile(current() + "/kx/starts.jsonl").value_or("");
    auto nl = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    auto v = base::json::Parse(nl == std::string::npos ? text : text.substr(nl + 1));
    return v ? (*v)["pid"].get<int>() : 0;
  }
  static bool alive(int pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
  }

  Started relay_;
  long long seen_ = 0;
};

const std::string kWatch = "{\"id\":\"kxhost-supervisor:watch\",\"op\":\"host/watch_busy\"}\n";

TEST_F(KX, RequestsReachTheHostAndItsLinesTheRelayAsPrinted) {
  installHost();
  auto helper = pairedHelper();
  ASSERT_TRUE(helper);
  ASSERT_TRUE(inputHolds(kWatch)) << helper->Stderr();
  EXPECT_EQ(input().substr(0, 56), kWatch);

  post({{"op", "session/list"}, {"id", "a"}, {"b", 1.0}});
  ASSERT_TRUE(inputHolds(R"({"b":1,"id":"a","op":"session/list"})" "\n"));
  EXPECT_EQ(nextFrame(), R"({"msg":{"b":1,"id":"a","op":"session/list"},"type":"kx"})");
  // A line that a re-encoding would change reaches the studio as it was.
  post({{"op", "session/list"}, {"id", "p"}, {"do", "print"}, {"line", R"({"z":1.50, "a":"\u00e9"})"}});
  EXPECT_EQ(nextFrame(), R"({"msg":{"z":1.50, "a":"\u00e9"},"type":"kx"})");

  // Refusals come back inside an agent message, with the request's id.
  const std::pair<base::json::Value, std::string> refused[] = {
      {{{"op", "host/watch_busy"}, {"id", "r1"}}, R"({"error":"not a kx request","id":"r1","ok":false})"},
      {{{"op", "session/list"}, {"id", 5}, {"x", 1}}, ""},  // not refused: answered by the host
      {base::json::Value::array({1}), R"({"error":"not a kx request","id":"","ok":false})"},
      {"session/list", R"({"error":"not a kx request","id":"","ok":false})"},
  };
  for (const auto& [msg, answer] : refused) {
    post(msg);
    std::string frame = nextFrame();
    if (answer.empty()) {
      EXPECT_EQ(frame, R"({"msg":{"id":5,"op":"session/list","x":1},"type":"kx"})");
    } else {
      EXPECT_EQ(frame, R"({"msg":)" + answer + R"(,"type":"kx"})") << msg.dump();
    }
  }
  EXPECT_THAT(helper->Stderr(), HasSubstr("ombix-app: kx: not a kx request\n"));

  // Another spelling of "op" does not take a refused operation to the host.
  // (As frame text: the control client would write the members sorted.)
  ombix::testing::Control ctl(relay_.control);
  ASSERT_TRUE(ctl.Post("/message", {{"text", R"({"type":"kx","msg":{"op":"host/watch_busy","OP":"session/list","id":"s"}})"}}));
  ASSERT_TRUE(inputHolds(R"({"id":"s","op":"session/list"})" "\n")) << input() << helper->Stderr();

  // SIGTERM: the host gets the end of its input and goes with the helper.
  int pid = hostPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(stop(*helper, 5s), 0) << helper->Stderr();
  EXPECT_FALSE(alive(pid));
}

TEST_F(KX, AHostThatIgnoresTheEndOfItsInputIsKilledWithinTheShutdown) {
  installHost({{"ignore_eof", true}});
  auto helper = pairedHelper();
  ASSERT_TRUE(helper);
  ASSERT_TRUE(inputHolds(kWatch)) << helper->Stderr();
  int pid = hostPid();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(*helper, 25s), 0) << helper->Stderr();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 21s);
  EXPECT_FALSE(alive(pid));
  // The lock went with it: a new start runs.
  fs::remove(current() + "/bridge.json");
  auto next = startHelper(current(), {{"OMBIX_APP_KX", "off"}});
  ASSERT_TRUE(next);
  EXPECT_EQ(stop(*next), 0);
}

TEST_F(KX, NoHostRunsWithKXOffOrOnATrialStart) {
  installHost();
  for (const Env& e : {Env{{"OMBIX_APP_KX", "off"}}, Env{{"OMBIX_APP_UPDATE_TRIAL", "1"}}}) {
    SCOPED_TRACE(e.begin()->first);
    auto helper = pairedHelper(e);
    ASSERT_TRUE(helper);
    post({{"op", "session/list"}, {"id", "n"}});
    EXPECT_EQ(nextFrame(), R"({"msg":{"error":"the kx host is not running","id":"n","ok":false},"type":"kx"})");
    EXPECT_FALSE(fs::exists(current() + "/kx/starts.jsonl"));
    EXPECT_EQ(stop(*helper, 5s), 0) << helper->Stderr();
    relay_.peer.reset();
    seen_ = 0;
    fs::remove(current() + "/bridge.json");
  }
}

}  // namespace
}  // namespace ombix::cmd::e2e
