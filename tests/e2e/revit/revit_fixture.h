// What the Revit add-in's end-to-end tests share: the test host that plays
// Revit around the shipped OmbixArvel.Revit.dll, a paired helper with its
// relay to call the add-in through, and a hub of the test's own for what
// the helper never sends.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "home.h"
#include "base/lineconn.h"

namespace ombix::cmd::e2e {

namespace fs = std::filesystem;
using Json = base::json::Value;

class RevitAddin : public Home {
 protected:
  // The test host with the add-in; its control port.
  Started revit() {
    auto p = ombix::testing::Peer::Start({MONO, REVIT_HOST, REVIT_DLL, "2024"}, env({{"MONO_PATH", MONO_PATH_DIRS}}));
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return {};
    }
    auto line = (*p)->ReadJSONLine(20s);
    if (!line) {
      ADD_FAILURE() << "the host did not start: " << (*p)->Stderr();
      return {};
    }
    EXPECT_EQ((*line)["startup"], "Succeeded");
    return {std::move(*p), 0, (*line)["control"].get<int>()};
  }

  static Json state(int control) {
    auto s = ombix::testing::Control(control).Get("/state");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : Json::object();
  }

  // A bridge file that points the add-in at hub, and the test host.
  Started revitAt(const class ScriptedHub& hub);

  // The elements the stand-in document holds (see ModelView in the stand-in).
  static Json model(int control) {
    auto m = ombix::testing::Control(control).Get("/model");
    EXPECT_TRUE(m) << m.error().Text();
    return m ? (*m)["elements"] : Json::array();
  }

  static Json element(const Json& elements, const std::string& id) {
    for (const auto& e : elements)
      if (e["id"] == id) return e;
    return Json();
  }

  // Clicks a ribbon button; the dialog it showed, if any.
  static std::string click(int control, const std::string& button) {
    auto r = ombix::testing::Control(control).Post("/click", {{"button", button}});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? (*r)["dialog"].get<std::string>() : "";
  }

  // Waits until the Status button says text.
  static bool statusSays(int control, const std::string& text, std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string d = click(control, "OmbixArvel.Status");
      if (d.find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "Status still says " << d;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // A paired helper with its relay.
  void startPaired() {
    relay_ = relay({"--pairing-code", "135790=revit-token"});
    ASSERT_TRUE(relay_.peer);
    relayEnv_ = {{"OMBIX_APP_RELAY", relayURL(relay_.port)}};
    ASSERT_EQ(app({"pair", "135790"}, relayEnv_).status, 0);
    helper_ = startHelper(current(), relayEnv_);
    ASSERT_TRUE(helper_);
  }

  Json call(const std::string& id, const std::string& tool, const Json& args, bool confirmed = false) {
    Json request = {{"v", 1}, {"id", id}, {"app", "revit"}, {"tool", tool}, {"args", args}};
    if (confirmed) request["confirmed"] = true;
    auto sent = ombix::testing::Control(relay_.control)
                    .Post("/send", {{"app", "revit"}, {"request", request}, {"timeoutMs", 20000}});
    EXPECT_TRUE(sent) << sent.error().Text();
    return sent ? (*sent)["response"] : Json::object();
  }

  Started relay_;
  Env relayEnv_;
  std::unique_ptr<ombix::testing::Peer> helper_;
};

// A hub of the test's own on loopback: one connection at a time, lines in
// and out through the hub's own framing.
class ScriptedHub {
 public:
  ScriptedHub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~ScriptedHub() { ::close(fd_); }
  int port() const { return port_; }

  std::unique_ptr<base::LineConn> accept(std::chrono::milliseconds limit = 15s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return nullptr;
    return std::make_unique<base::LineConn>(::accept(fd_, nullptr, nullptr));
  }

 private:
  int fd_ = -1, port_ = 0;
};

inline Started RevitAddin::revitAt(const ScriptedHub& hub) {
  fs::create_directories(current());
  EXPECT_TRUE(base::WritePrivate(current() + "/bridge.json",
                                 Json({{"host", "127.0.0.1"}, {"port", hub.port()}, {"token", "t0ken"}, {"version", 1}}).dump()));
  return revit();
}

inline std::string readLine(base::LineConn& c) {
  auto l = c.ReadLine(base::SteadyClock::now() + 15s);
  EXPECT_TRUE(l) << l.error().Text();
  return l ? *l : "";
}

inline Json exchangeLine(base::LineConn& c, const std::string& line) {
  EXPECT_TRUE(c.Write(line + "\n", 10s));
  return base::json::Parse(readLine(c)).value_or(Json());
}

}  // namespace ombix::cmd::e2e
