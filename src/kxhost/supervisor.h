// The agent host supervisor: keeps one "kx-host.exe" of the kx component
// running while the helper runs, restarts it with growing pauses, carries
// the studio's kx requests to its input one line each and its output lines
// back, and swaps it for a newly installed version once remote sessions are
// idle (or after a limit). The start-up fills the public fields and runs Run
// on a task of its own; Send, Poke, State, Busy and NotifyUpdatePending may
// be called from any thread and never wait on the host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "components/store.h"

namespace ombix::kxhost {

// The run errors the loop tells apart.
extern const base::Error ErrNotInstalled;     // "not installed"
extern const base::Error ErrComponentUpdated;  // "component updated"

class LineQueue;

struct Supervisor {
  // The kx component's current folder under the store's use lock, held
  // until Release; an error means no agent is installed.
  std::function<base::Result<components::InUse>()> Dir;
  // The kx state folder, handed to the host as KX_HOST_STATE.
  std::string StateDir;
  // The helper's own environment, filtered by HostEnv before each start.
  std::vector<std::string> Env;
  // Each host line that goes to the studio, as the host printed it.
  std::function<void(std::string_view raw)> Out;
  std::function<void(const std::string& line)> Log;
  base::Duration MinPause{std::chrono::seconds(2)};
  base::Duration MaxPause{std::chrono::seconds(300)};
  // Fired when Run returns, when there is one.
  std::shared_ptr<base::Signal> Done;
  // Longest wait for busy sessions before a swap; zero or less: 30 min.
  base::Duration SwapMaxWait{0};
  // Pauses, the version watch and the 15 s limits run on this clock (the
  // machine's when null).
  base::Clock* Clock = nullptr;

  Supervisor();
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void Run(const base::ContextPtr& ctx);
  base::Status Send(std::string_view message);
  // Send for a message the relay link already read.
  base::Status SendParsed(const base::json::Value& message);
  void Poke();
  std::string State();
  bool Busy();
  void NotifyUpdatePending(int minutes);

 private:
  struct RunState;
  base::Error once(const base::ContextPtr& ctx);
  void watch(const base::ContextPtr& ctx, RunState& run, const std::string& folder, base::Duration limit);
  int busyCount();
  base::Clock& clock();
  std::shared_ptr<base::Slot<bool>> pokeSlot();
  void log(const std::string& line);
  // Sleeps d on the clock; 1 when a poke came first, 0 when d passed, -1
  // when ctx ended.
  int pauseOrPoke(const base::ContextPtr& ctx, base::Duration d);

  std::mutex mu;
  std::shared_ptr<LineQueue> queue;
  std::shared_ptr<base::Slot<bool>> poke;
  bool notInstalled = false;
  long long busy = 0;
  bool pendingNoticeSent = false;
};

// The 30 min wait for busy sessions when SwapMaxWait is not set.
inline constexpr base::Duration swapMaxWait = std::chrono::minutes(30);

// "kx-host.exe" in the folder "bin" of folder.
std::string Binary(const std::string& folder);
// The entries of environment whose name is one the host may see, in order.
std::vector<std::string> HostEnv(const std::vector<std::string>& environment);
// "kx" inside the state folder.
std::string StateDirIn(const std::string& stateFolder);
// A duration as hours, minutes and seconds with unit letters: 4s, 5m0s, 1h0m0s.
std::string FormatDuration(base::Duration d);
// Splits a chunk of the host's standard error into lines ("\r" before "\n"
// dropped) and logs each one that is not empty as "kx host: " + line.
void logWriter(const std::function<void(const std::string&)>& log, std::string_view chunk);
// The line a kx request reaches the host as (without its "\n"), or why it
// is refused.
base::Result<std::string> RequestLine(std::string_view message);

// What one line of the host's output is ("\r" at its end dropped first).
struct HostLine {
  enum Kind { kNotObject, kBusy, kOwnAnswer, kForStudio } kind = kNotObject;
  long long busy = 0;  // of a busy event
  bool ok = false;     // of an answer to the supervisor: "ok" is true
};
HostLine ReadHostLine(std::string_view line);
base::Result<std::string> RequestLineOf(base::json::Value message);

}  // namespace ombix::kxhost
