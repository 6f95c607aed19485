// The AutoCAD bridge inside the helper. AutoLISP has no sockets, so the
// helper joins its own hub as AutoCAD's add-in and trades files with the
// listener that runs inside AutoCAD: one request file per call in the IPC
// folder's inbox, one answer file per call in its outbox, and a heartbeat
// file (alive.txt) that the listener rewrites on every turn of its loop.
//
// Owned by the App (shared pointer), which fills the public fields before Run
// and then leaves them. Run is called once, on a task of its own, and runs
// every connection, line and exchange on that task; a watcher task per
// connection closes it when the listener stops. State may be called from any
// task. Alive needs only IPCDir and may be called on a bridge that holds
// nothing else (the start-up does so for the legacy folder).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/parts.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace ombix::base {
class LineConn;
}

namespace ombix::autocad {

// The bridge's state: "waiting", "connected" or "external"; empty reads as
// "waiting".
using State = std::string;
inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateExternal = "external";

// One call's failure, turned into the protocol's failure answer by the
// session. Carried inside a base::Error (see fail) and found again with
// base::As<opError>.
struct opError {
  std::string code;  // a protocol error code
  std::string message;
  std::optional<base::json::Value> details;  // an object, or none
  const std::string& Error() const { return message; }
};

// The error that carries opError{code, message, details}; its text is the
// message.
base::Error fail(std::string_view code, std::string message,
                 std::optional<base::json::Value> details = std::nullopt);

// An export that goes through the IPC folder because the listener cannot
// spell the export folder in ASCII.
struct staged {
  std::string name;   // "export-" and the request id
  std::string final;  // the path in the export folder that the user asked for
  std::string stage;  // the path inside the IPC folder that the listener writes
};

// One call as the bridge decodes it.
struct request {
  int v = 0;
  std::string id, app, tool;
  base::json::Value args = base::json::Value::object();
  bool confirmed = false;
};

// The 17 tools whose success adds one undo step (the listener runs each in
// one UNDO group).
extern const std::set<std::string_view> undoableTools;

// The capability entry of one of the listener's five newer tools, given the
// words of the heartbeat's third line.
base::json::Value listenerToolOf(const std::vector<std::string>& words, std::string_view name);

// The IPC folder of a state folder: the switch IPC when set, else
// "autocad-ipc" inside stateDir.
std::string DefaultIPCDir(const std::string& stateDir);

// False when the switch AUTOCAD is "off".
bool Enabled();

class Bridge : public app::AutoCADBridge {
 public:
  std::string IPCDir;
  std::string ExportDir;
  std::string Platform;  // "windows" or "macos"
  std::string Version;   // the helper's version
  base::Duration Timeout{0};  // the call time-out; zero or less is 60 s
  // Opens a connection to the hub and gives the hub token.
  std::function<base::Result<app::HubConnection>()> Dial;
  // Whether another AutoCAD add-in holds the hub's AutoCAD slot; may be
  // absent. Called with no lock of the bridge held (it calls State).
  std::function<bool()> Other;
  // Where log lines go; may be absent.
  std::function<void(const std::string& line)> Log;

  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void Run(const base::ContextPtr& ctx) override;
  std::string State() const override;
  // The reply (without line feed) to one request line or batch line.
  std::string Handle(std::string_view line);
  // True when alive.txt was written less than 5 s before the bridge's clock
  // (a time in the future counts as alive).
  bool Alive() const;

 protected:
  // The exchange with the listener.
  base::Duration timeout() const;
  base::WallClock::time_point clock() const;
  std::string appVersion() const;
  std::vector<std::string> listenerTools() const;
  base::json::Value listenerTool(std::string_view name) const;
  bool staleListener() const;
  int sweep() const;
  base::Result<base::json::Value> exchange(const base::json::Value& body, base::WallClock::time_point deadline);
  base::Result<std::string> lispJSON(const base::json::Value& value) const;
  base::Result<std::optional<staged>> prepareExport(const request& req, const std::string& format) const;
  base::Result<base::json::Value> finishExport(const staged& s, const base::json::Value& result) const;
  static base::Status move(const std::string& from, const std::string& to);

  // The session with the hub.
  base::Status serve(const base::ContextPtr& ctx, base::Duration period);
  std::string handle(std::string_view line, base::WallClock::time_point deadline);
  base::Result<base::json::Value> call(const request& req, base::WallClock::time_point deadline);
  base::json::Value capabilities() const;
  void setState(std::string_view state);
  static base::Result<std::string> readLine(base::LineConn& reader);

  // The listener counts as alive for the session: its heartbeat is fresh, or
  // an answer came less than 5 s ago and the heartbeat file is still there
  // (the listener writes no heartbeat while a call runs, and needs a turn to
  // write one after it; it deletes the file when its loop ends).
  bool heartbeat() const;
  void log(const std::string& message) const;

  base::Duration poll{0};  // the loop's and the watcher's period; zero is 1 s
  std::function<base::WallClock::time_point()> now;  // the heartbeat's clock; absent: the time of day
  // Between two reads of a heartbeat caught half-written.
  base::Duration rereadGap = std::chrono::milliseconds(25);

 private:
  mutable std::mutex mu_;
  autocad::State state_;
  int undoable_ = 0;
  double count_ = 0;
  std::optional<base::json::Value> bounds_;

  // While an exchange runs the watcher leaves the connection open.
  std::atomic<bool> exchanging_{false};
  // When the last answer was read, on the heartbeat's clock (nanoseconds
  // since the epoch; 0: none).
  std::atomic<std::int64_t> answeredAt_{0};
};

// The maker that the start-up gives the App.
app::AutoCADFactory Factory();

}  // namespace ombix::autocad
