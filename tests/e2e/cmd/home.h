// What the program's end-to-end tests share: a temporary home in which every
// folder the program reads from the environment lies (no session bus, no
// display, no markers from the test's own environment), the program run as a
// process in it, and the peers around it: the test relay, the stand-in CAD
// add-in and a stand-in helper that only answers the door.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support.h"

namespace ombix::cmd::e2e {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using Env = std::map<std::string, std::string>;
using ombix::testing::Peer;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// A started peer with the ports it announced.
struct Started {
  std::unique_ptr<Peer> peer;
  int port = 0;     // the relay's WebSocket port, the stub helper's hub port
  int control = 0;  // the control port of the relay or the add-in
};

class Home : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string local() const { return tmp_ / "Local"; }
  std::string current() const { return local() + "/Ombix App"; }
  std::string legacy() const { return local() + "/Ombix Arvel"; }
  std::string oldest() const { return local() + "/Ombix CAD"; }

  // The environment of every process the test starts, with extra on top.
  Env env(const Env& extra = {}) const;
  // The program's own command line and environment: the program with env(),
  // or, in a build of these tests against the Windows program
  // (OMBIX_E2E_WINE), the program under Wine with env() in its Windows
  // form (tests/support/wine.h).
  static Words command(const std::string& program);
  Env programEnv(const Env& extra = {}) const;

  // Runs the program to its end (at most limit) and gives what it did.
  Outcome run(const std::string& program, const Words& args, const Env& extra = {},
              std::chrono::milliseconds limit = 15s);
  Outcome app(const Words& args, const Env& extra = {}, std::chrono::milliseconds limit = 15s);
  // Starts the program and leaves it running.
  std::unique_ptr<Peer> start(const Words& args, const Env& extra = {});
  // A running program of that executable name (a copy of sleep), once the
  // process list shows it; nullptr when it cannot start.
  std::unique_ptr<Peer> program(const std::string& exe);
  // Starts "run" and waits until its bridge file is in folder; nullptr (and a
  // failure) when it is not there within limit.
  std::unique_ptr<Peer> startHelper(const std::string& folder, const Env& extra = {},
                                    std::chrono::milliseconds limit = 15s);

  // The test relay with its arguments; the helper reaches it at relayURL.
  Started relay(const Words& args = {});
  static std::string relayURL(int port);
  // The stand-in add-in for app, finding the hub through the state folders
  // of this home and answering by the protocol schema.
  Started addin(const std::string& app, const Words& args = {});
  // Waits until the add-in has joined a hub (its state is "connected").
  static bool addinConnected(int control, std::chrono::milliseconds limit = 15s);
  // The stand-in AutoLISP listener on the IPC folder ipc, answering by the
  // protocol schema.
  Started listener(const std::string& ipc, const Words& args = {});
  // A stand-in helper whose bridge file is written into folder.
  Started stubHelper(const std::string& folder, const std::string& apps);

  // The update log of the current state folder, and whether text comes
  // into it within limit.
  std::string updateLog() const;
  bool logHas(const std::string& text, std::chrono::milliseconds limit = 60s) const;
  // The version the helper's session on the test relay (its control port)
  // announced, "" before one did.
  static std::string relayHelperVersion(int control);

  static bool waitForFile(const std::string& path, std::chrono::milliseconds limit);
  // Waits until the file at path holds something other than was.
  static bool waitForChange(const std::string& path, const std::string& was, std::chrono::milliseconds limit);
  // Waits until "status" ends with this line (the running helper's apps).
  bool waitForApps(const std::string& line, std::chrono::milliseconds limit = 15s);
  // Ends a running program as a service manager does (SIGTERM), or as
  // Ctrl-C does (SIGINT); its exit status, or nothing when it still runs
  // after limit.
  static std::optional<int> stop(Peer& p, std::chrono::milliseconds limit = 5s, int sig = SIGTERM);

  ombix::testing::TempDir tmp_;
};

// The output that was left when p ended: the rest of standard output.
std::string restOfOutput(Peer& p);

}  // namespace ombix::cmd::e2e
