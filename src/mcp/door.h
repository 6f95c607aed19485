// The door client: how other processes of the program reach the running tray
// helper through its hub in the "harness" role. TCPDoor keeps two lanes, the
// query lane for the quick questions ("apps", "kx_status", "show") and the run
// lane for tool calls, so a long CAD call never holds up a status question;
// it follows a helper that restarted elsewhere through Reload, and it never
// sends a tool call twice. A TCPDoor is shared by any number of tasks:
// exchanges on one lane run one at a time, the two lanes side by side, and
// Close may be called at any moment from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace ombix::base {
class LineConn;
}

namespace ombix::mcp {

// The answer of Apps: the connected app names in the helper's order.
struct Apps {
  std::vector<std::string> Apps;
};

// The answer of KXStatus: the relay link's state and the agent host's.
struct KXState {
  std::string Link;
  std::string Host;
};

// What a door needs of the running helper, as the MCP server uses it.
class Door {
 public:
  virtual ~Door() = default;
  // The names of the connected CAD apps.
  virtual base::Result<mcp::Apps> Apps(const base::ContextPtr& ctx) = 0;
  // One tool call through the helper: the helper's answer (the tool's answer
  // or failure answer) as raw JSON bytes.
  virtual base::Result<std::string> Call(const base::ContextPtr& ctx, std::string_view app, std::string_view tool,
                                         const base::json::Value& args) = 0;
};

// Where the helper listens and its hub token.
struct Target {
  std::string Host;
  int Port = 0;
  std::string Token;
};

// The door's time limits and its clock. The defaults are the program's; tests
// shorten them or pass a fake clock, which drives only the idle rule.
struct DoorTiming {
  base::Duration Auth = std::chrono::seconds(5);         // the whole auth exchange
  base::Duration RoundTrip = std::chrono::seconds(300);  // one op line and its answer
  base::Duration Probe = std::chrono::seconds(3);        // the idle probe's round trip
  base::Duration Idle = std::chrono::seconds(3);         // younger run-lane connections skip the probe
  base::Clock* Clock = &base::Clock::Real();
};

class TCPDoor : public mcp::Door {
 public:
  // Re-reads where the helper listens (the command line reads the bridge
  // file again); an error when that cannot be known.
  using ReloadFunc = std::function<base::Result<mcp::Target>()>;

  explicit TCPDoor(mcp::Target target, ReloadFunc reload = nullptr, DoorTiming timing = {});
  ~TCPDoor() override;
  TCPDoor(const TCPDoor&) = delete;
  TCPDoor& operator=(const TCPDoor&) = delete;

  // Op "apps" on the query lane.
  base::Result<mcp::Apps> Apps(const base::ContextPtr& ctx) override;
  // Op "kx_status" on the query lane.
  base::Result<KXState> KXStatus(const base::ContextPtr& ctx);
  // Op "show" on the query lane: asks the running helper to show itself.
  base::Status Show(const base::ContextPtr& ctx);
  // Op "call" on the run lane. "ok" true gives the raw "response"; "ok"
  // false an error whose text is the answer's error message as it stands.
  base::Result<std::string> Call(const base::ContextPtr& ctx, std::string_view app, std::string_view tool,
                                 const base::json::Value& args) override;
  // Drops both lanes; every later exchange fails with "the door is closed".
  void Close();

  // The current target (after any Reload).
  mcp::Target CurrentTarget() const;

 private:
  struct Lane {
    base::Mutex mu;   // held for one whole exchange
    base::Mutex cmu;
    std::shared_ptr<base::LineConn> conn GUARDED_BY(cmu);
    base::SteadyClock::time_point last GUARDED_BY(cmu){};
  };
  struct Trip {
    base::Result<std::string> line;
    bool written = false;
  };

  base::Result<std::string> exchange(const base::ContextPtr& ctx, Lane& lane, bool runLane, const std::string& line);
  base::Status connect(const base::ContextPtr& ctx, Lane& lane);
  Trip roundTrip(const base::ContextPtr& ctx, Lane& lane, const std::string& line, base::Duration limit);
  void vetIdle(Lane& lane);
  // Calls Reload; on success takes its target and tells whether it changed.
  base::Result<bool> reload();
  static void drop(Lane& lane);

  const ReloadFunc reload_;
  const DoorTiming timing_;
  std::atomic<bool> closed_{false};
  mutable base::Mutex cfgMu_;
  mcp::Target target_ GUARDED_BY(cfgMu_);
  Lane query_, run_;
};

}  // namespace ombix::mcp
