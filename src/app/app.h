// The App: the helper core that the start-up builds once from Options and
// runs until shutdown. It owns the bridge hub on the loopback port, the relay
// link, the AutoCAD bridge (when one is given) and the hub token; it writes
// the bridge file through which add-ins and door clients find the hub,
// appends one audit line per carried call, and counts the calls in flight so
// that the updater can quiesce it before it replaces the program.
//
// Held by shared pointer: the start-up gives Run a few seconds to end and may
// let go of it earlier. Run is called once, on a task of its own. Every other
// method may be called from any thread at any time, except SetOnShow (before
// Run). The call handlers (handlePlatform, handleHarness, reportMaterials)
// are bound into the link, the hub and the material cache and run on their
// tasks, concurrently with each other; the package's tests reach them, and
// the gate, through testing::AppTestPeer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "app/audit.h"
#include "app/parts.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/tasks.h"
#include "confirm/confirm.h"
#include "hub/hub.h"
#include "link/link.h"
#include "protocol/message.h"
#include "protocol/protocol.h"
#include "protocol/validator.h"
#include "store/secrets.h"

namespace ombix::app {

namespace testing {
class AppTestPeer;
}  // namespace testing

// The port the hub tries first when Options.Port is 0.
inline constexpr int kDefaultPort = 47821;
// The name of the bridge file in the state folder (and the legacy folder).
inline constexpr const char kBridgeFileName[] = "bridge.json";
// The longest a library model's preparation may hold up a call.
inline constexpr std::chrono::seconds kPrefetchTimeout{20};
// What both sides are told while the updater has quiesced the App.
inline constexpr const char kRestartingMessage[] =
    "the helper is restarting to update itself; nothing was run, try again in a few seconds";

// What the start-up gives the App. The functions, the two caches, the
// AutoCAD bridge maker and Asker may be absent; Secrets must be set.
struct Options {
  std::string RelayURL;                      // used when RelayURLFunc is absent or gives ""
  std::function<std::string()> RelayURLFunc;  // asked before every relay connection
  std::string Version;                        // sent to the relay, given to the AutoCAD bridge
  std::string Platform;                       // "windows" from the start-up
  std::string StateDir;                       // bridge file, audit log, AutoCAD exchange folder
  std::shared_ptr<store::Secrets> Secrets;    // holds "pairing-token"
  std::shared_ptr<confirm::Asker> Asker;      // absent: the desktop dialogs
  int Port = 0;                               // tried first; 0 means kDefaultPort
  link::DialFunc Dial;                        // absent: the WebSocket client's Dial
  std::string ExportDir;                      // written into the bridge file
  std::function<void(const link::State& state, const std::string& reason)> OnState;
  bool NoAutoCAD = false;                           // no AutoCAD bridge
  std::function<std::string()> Origin;              // the site, into the bridge file when not ""
  std::function<std::string()> LegacyBridgeDir;     // a second folder for the bridge file; "" none
  std::function<void()> OnShow;                     // run on a task of its own for "show"
  std::function<void(const std::string& line)> Log;  // log lines; also given to the AutoCAD bridge
  std::shared_ptr<ModelCache> Models;               // optional
  std::shared_ptr<MaterialCache> Materials;         // optional
  std::function<void(const base::json::Value& msg)> KX;  // agent messages from the relay
  std::function<std::string()> KXState;             // the agent host's state; absent: "none"
  std::function<void(const std::string& channel)> Channel;  // the release line "paired" names

  // Makes the AutoCAD bridge; absent means the program has none to give.
  AutoCADFactory AutoCAD;
  // The clock of the gate, the audit log and the harness ids; absent: the
  // real one. Tests pass a FakeClock.
  base::Clock* Clock = nullptr;
};

// What Status reports.
struct Snapshot {
  link::State State;                 // the relay link's state
  std::vector<protocol::AppInfo> Apps;  // the connected apps, by name
  int Port = 0;                      // 0 until Run listened
  std::string AutoCAD;               // "waiting", "connected", "external", or "off"
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Listens (Port, else any free port), writes the bridge file, raises
  // Ready, starts the AutoCAD bridge and the material sync, and runs the
  // relay link until ctx ends. No error when ctx ends; errors only when no
  // loopback port can be opened or the bridge file cannot be written. The
  // hub is closed whenever Run returns.
  base::Status Run(const base::ContextPtr& ctx);

  // Raised once the hub listens and the bridge file is written.
  base::Signal& Ready() { return ready_; }

  Snapshot Status() const;

  // True when no call runs and none ended less than idle ago (or the App is
  // quiesced already); the App then refuses new calls until Reopen.
  bool Quiesce(base::Duration idle);
  void Reopen();

  // Writes the bridge file again once Run listens; before that it does
  // nothing and succeeds.
  base::Status RefreshBridgeFile();

  // The pass-throughs to the relay link.
  base::Status Pair(const base::ContextPtr& ctx, const std::string& code);
  base::Status SignedIn(const std::string& token);
  base::Result<std::string> StoredToken();
  base::Status Unpair();
  void Kick();
  void Resume();
  std::pair<base::WallClock::time_point, std::string> LinkSince() const;
  bool SendKX(const base::json::Value& message);
  // An agent message whose JSON bytes go to the relay as they are.
  bool SendKXRaw(std::string_view message);
  // Sets Options.OnShow; before Run.
  void SetOnShow(std::function<void()> fn);

  int Port() const { return port_.load(); }
  const std::string& Token() const { return token_; }

 private:
  friend base::Result<std::shared_ptr<App>> New(Options opts);
  // The package's tests reach the workings below through it.
  friend class testing::AppTestPeer;
  App() = default;

  // The package's own workings, bound into the link, the hub and the
  // material cache.
  base::Status writeBridgeFile();
  void audit(std::string_view source, std::string_view app, std::string_view tool, bool ok, std::string_view code,
             base::SteadyClock::time_point start);
  bool enter();
  void leave();
  base::SteadyClock::time_point now() const { return clock_->Steady(); }

  protocol::Answer handlePlatform(const base::ContextPtr& ctx, const std::string& app, const protocol::Message& request);
  protocol::Answer handlePlatformBatch(const base::ContextPtr& ctx, const std::string& app,
                                       const protocol::Message& request);
  std::string handleHarness(const base::ContextPtr& ctx, std::string_view line);
  std::string harnessCall(const base::ContextPtr& ctx, const std::string& app, const std::string& tool,
                          const base::json::Value* args);
  void reportMaterials(const MaterialResult& result, const std::optional<base::Error>& err);
  std::string nextID();

  // A call's request for the hub as the door's message gives it.
  protocol::Message buildHarnessRequest(const std::string& app, const std::string& tool,
                                        const base::json::Value& args, bool confirmed);
  void prefetchModel(const base::ContextPtr& ctx, const protocol::Request& request);
  void startTask(std::function<void()> fn);

  // Fields in the order of the record they come from.
  Options opts_;
  std::optional<protocol::Validator> v_;
  std::unique_ptr<hub::Hub> hub_;
  std::shared_ptr<link::Link> link_;
  std::string token_;
  std::atomic<int> port_{0};
  std::shared_ptr<AutoCADBridge> acad_;
  std::atomic<std::uint64_t> calls_{0};
  std::unique_ptr<AuditLog> log_;  // its own lock serialises the appends
  struct activity {
    mutable base::Mutex mu;
    int active GUARDED_BY(mu) = 0;
    std::optional<base::SteadyClock::time_point> last GUARDED_BY(mu);
    bool closed GUARDED_BY(mu) = false;
  } work_;
  base::Signal ready_;

  base::Clock* clock_ = nullptr;
  base::Mutex bridgeMu_;  // one bridge-file write at a time: they share one ".tmp"
  base::Mutex tasksMu_;  // guards opts_.OnShow
  // Tasks the App starts for others (OnShow): joined before it goes.
  base::Tasks tasks_;
};

// Builds the App: the protocol schema's validator, a fresh hub token, the
// hub, the relay link and (when one is to be had) the AutoCAD bridge.
// Nothing is started. Fails only when the schema cannot be compiled or no
// secret store is given.
base::Result<std::shared_ptr<App>> New(Options opts);

// The harness answer of an error.
std::string harnessError(std::string_view code, std::string_view message);

// The id of a request as the App reports it: its "id" when that is 1 to 64
// letters, digits, "_" or "-", else "unknown".
std::string idOf(const protocol::Message& raw);

// Whether an answer succeeded and, when not, its failure code.
std::pair<bool, std::string> failureCode(std::string_view answer);

// What the user is asked to allow for a request.
std::string describe(const protocol::Request& request);

// The refusal of a relay request while the App is quiesced.
protocol::Answer restarting(const protocol::Message& raw, bool batch);

}  // namespace ombix::app
