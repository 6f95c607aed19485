// The bridge hub: the helper's side of the bridge protocol on loopback TCP.
// CAD add-ins (and the helper's own AutoCAD bridge) connect in the "bridge"
// role, say hello and then serve the tool calls that Call and CallBatch route
// to them, one call or batch at a time per connection; door clients connect
// in the "harness" role and have their lines answered by Harness.
//
// Owned by the App. The owner sets OnChange, Harness, Logf (and Limits) before
// Listen and then leaves them; Listen and Close are called from the owner's
// task; Apps, Call and CallBatch from any number of threads at once. Close
// waits for every task of the hub, so none of the callbacks runs after it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/context.h"
#include "base/net.h"
#include "base/json.h"
#include "base/lineconn.h"
#include "base/pool.h"
#include "base/result.h"
#include "base/tasks.h"
#include "protocol/message.h"
#include "protocol/protocol.h"
#include "protocol/validator.h"

namespace ombix::hub {

// The longest one call or batch may take inside the hub, from the moment it
// enters; an earlier deadline of the caller's own wins.
inline constexpr std::chrono::seconds CallTimeout{90};
// The longest line read: 2,097,152 bytes, not counting its line end.
inline constexpr std::size_t kMaxLine = protocol::kMaxLine;
static_assert(kMaxLine == base::kMaxLine);
// The longest auth line and hello: both are small in every real exchange
// (about a hundred bytes and a few KiB), and a client that has not proved
// the token must not make the helper hold megabytes.
inline constexpr std::size_t kMaxAuthLine = 4096;
inline constexpr std::size_t kMaxHelloLine = 262144;
// The most requests one batch may hold.
inline constexpr std::size_t kMaxBatch = 16;
// The most connections that may be waiting for their auth line or hello at
// once: plenty for four CAD programs and a few door clients. One more is
// closed before a byte of it is read.
inline constexpr std::size_t kMaxGreeting = 64;

// One connected app as Apps reports it.
using protocol::AppInfo;
using protocol::ToJSON;

// Whether the add-in that said hello can take batches: never "revit";
// otherwise by its bridge version (a leading "helper " dropped): 1.0.0 and
// later, 0.6.0 and later, 0.5.1 and later for "sketchup", 0.5.2 and later
// for every other app.
bool supportsBatch(const protocol::Hello& hello);

// How long the hub waits on a connection. The owner keeps the defaults;
// tests shorten them.
struct TimeLimits {
  base::Duration Auth = std::chrono::seconds(5);    // for the auth line
  base::Duration Hello = std::chrono::seconds(5);   // for the hello
  base::Duration Write = std::chrono::seconds(10);  // for each line the hub writes
  base::Duration Evict = std::chrono::seconds(1);   // for the line to a replaced add-in
  base::Duration Call = CallTimeout;                 // for one call or batch
};

struct bridge;
struct pendingCall;

class Hub {
 public:
  // A hub with no connections and its own cancellable context; nothing
  // listens yet.
  Hub(protocol::Validator v, std::string token);
  // Closes the hub when its owner has not.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Called, each time on a worker of the hub's own (a few at most, the
  // rest waiting their turn), whenever the set of connected apps may have
  // changed. Must not call Close.
  std::function<void()> OnChange;
  // Answers one harness line (without its line feed) under the hub's
  // context, which ends with Close; the answer is written as one line.
  std::function<std::string(const base::ContextPtr& ctx, std::string_view line)> Harness;
  // Takes the hub's one note; without it the note goes to standard error.
  std::function<void(const std::string& note)> Logf;
  TimeLimits Limits;

  // Listens with TCP over IPv4 on 127.0.0.1 at port (0: any free port),
  // starts accepting and gives the bound port. Called once.
  base::Result<int> Listen(int port);

  // Stops accepting, closes every connection and waits until every task of
  // the hub has ended. Calls in flight end with their failures. Safe to call
  // again.
  void Close();

  // The registered add-ins, sorted by app name in byte order.
  std::vector<AppInfo> Apps() const;

  // Routes one request to its app's add-in and gives the answer line as it
  // came, or a failure answer; never fails otherwise. With it, what the hub
  // read of the answer, so that nobody after it reads it again.
  protocol::Answer Route(const base::ContextPtr& ctx, const protocol::Request& request);
  // Routes 1 to 16 batchable requests for one app as one batch; gives a JSON
  // array of one answer per request, in order.
  protocol::Answer RouteBatch(const base::ContextPtr& ctx, const std::vector<protocol::Request>& requests);
  // The bytes of Route's and RouteBatch's answers.
  std::string Call(const base::ContextPtr& ctx, const protocol::Request& request);
  std::string CallBatch(const base::ContextPtr& ctx, const std::vector<protocol::Request>& requests);

 private:
  void acceptLoop();
  struct greeting;
  void serve(std::shared_ptr<base::LineConn> conn);
  void serveBridge(const std::shared_ptr<base::LineConn>& conn, greeting& greet);
  void serveHarness(const std::shared_ptr<base::LineConn>& conn);
  void evict(const std::shared_ptr<bridge>& old);
  void noteDropped(const protocol::Hello& hello);
  void changed();
  void deliver(bridge& b, std::string_view line);
  void readOwnAnswer(const base::ContextPtr& ctx, bridge& b, pendingCall& p, base::SteadyClock::time_point deadline);
  base::Status write(base::LineConn& conn, std::string_view line);
  protocol::Answer call(const base::ContextPtr& ctx, const std::vector<const protocol::Request*>& requests, bool batch);

  const protocol::Validator v_;
  const std::string token_;
  base::ContextPtr ctx_;

  mutable base::Mutex mu_;
  std::set<std::vector<std::string>> noted_ GUARDED_BY(mu_);
  base::net::Socket ln_ GUARDED_BY(mu_) = base::net::kNoSocket;
  // Woken by Close: the accept loop waits on it beside the listener.
  std::unique_ptr<base::net::Waker> wake_;
  std::map<std::string, std::shared_ptr<bridge>> bridges_ GUARDED_BY(mu_);
  // Every connection whose task runs (bridges, harness sessions, and those
  // still authenticating or saying hello), so that Close ends them all.
  std::set<std::shared_ptr<base::LineConn>> open_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
  bool listening_ GUARDED_BY(mu_) = false;
  // Connections waiting for their auth line or hello (at most kMaxGreeting),
  // and connections ended since the allocator last gave memory back.
  std::size_t greeting_ GUARDED_BY(mu_) = 0;
  std::size_t endedSinceTrim_ GUARDED_BY(mu_) = 0;

  std::jthread accept_;
  base::Tasks conns_;  // one per connection
  // Change signals: short, and run in order of arrival; a signal refused
  // because many wait is covered by those waiting, which run after it.
  base::Pool changes_{2, 64};
};

// New(v, token): the hub of one run.
std::unique_ptr<Hub> New(protocol::Validator v, std::string token);

}  // namespace ombix::hub
