// The relay link: the helper's one WebSocket connection to the platform's
// relay. It reads the pairing token from the secret store, connects with it,
// announces the CAD apps connected to the hub, takes the platform's tool
// calls and runs them once each through the call journal (journal.h), passes
// agent messages both ways, reconnects with jittered, growing waits, turns
// what the relay says about the token into a small set of states, and
// redeems six-digit pairing codes.
//
// Owned by the App through a shared pointer. Run is called once, on a task of
// its own, and returns when its context ends, after every task it started has
// ended. Every other method may be called from any task at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "link/journal.h"
#include "link/messages.h"
#include "link/tasks.h"
#include "store/secrets.h"
#include "wsclient/conn.h"
#include "wsclient/dial.h"

namespace ombix::link {

// The link's state, one of the texts below; the tray shows it.
using State = std::string;
inline constexpr char kStateOffline[] = "offline";        // not connected
inline constexpr char kStateConnecting[] = "connecting";  // an attempt is under way
inline constexpr char kStateOnline[] = "online";          // the relay said "paired" on this connection
inline constexpr char kStateNeedsPairing[] = "needs_pairing";  // no token, or the relay refused it
inline constexpr char kStateSecretsUnavailable[] = "secrets_unavailable";  // the store cannot be read
inline constexpr char kStateReplaced[] = "replaced";        // another connection took over the sign-in
inline constexpr char kStateUnavailable[] = "unavailable";  // close 1011: the account cannot be checked now
inline constexpr char kStateUnrecognized[] = "unrecognized";  // close 4401: the sign-in is not known

// Opens the WebSocket: (context, URL, upgrade headers).
using DialFunc = std::function<base::Result<std::shared_ptr<wsclient::Conn>>(
    const base::ContextPtr& ctx, const std::string& url, const wsclient::Headers& headers)>;
// Runs one relay request for an app: (context, app, request JSON) -> answer JSON.
using HandleFunc = std::function<protocol::Answer(const base::ContextPtr& ctx, const std::string& app,
                                                  const protocol::Message& request)>;
// Waits the duration, or less when the context ends.
using SleepFunc = std::function<void(const base::ContextPtr& ctx, base::Duration d)>;

// A zero timing means its default.
struct Config {
  std::string URL;                            // the relay's WebSocket address
  std::function<std::string()> URLFunc;       // asked before every connection; a non-empty answer wins
  std::shared_ptr<store::Secrets> Secrets;    // holds the token under "pairing-token"
  std::string Version;                        // the program's version
  std::string Platform;                       // the platform name ("windows")
  std::function<std::vector<AppInfo>()> Apps;  // the CAD apps connected to the hub
  HandleFunc Handle;                          // runs one relay request
  std::function<void(const State& state, const std::string& reason)> OnState;  // each change of state
  std::function<void(const base::json::Value& msg)> KX;       // each agent message from the relay
  std::function<void(const std::string& channel)> Channel;    // the release line "paired" names
  DialFunc Dial;                              // default: the WebSocket client's Dial
  SleepFunc Sleep;                            // default: Clock's Sleep
  base::Duration MinBackoff{};                // 1 s: first and smallest wait between attempts
  base::Duration MaxBackoff{};                // 60 s: largest ordinary wait
  base::Duration PairPoll{};                  // 3 s: how often a link without a token looks for one
  base::Duration PingEvery{};                 // 25 s: interval of WebSocket pings
  base::Duration IdleTimeout{};               // 70 s: longest silence while reading one frame
  base::Duration SlowRetry{};                 // 300 s: upper end of the slow waits, cap after 1011
  base::Duration ReconnectSpread{};           // 10 s: largest extra wait after an online session
  // The time of Since and of the journal's keeping, and the default Sleep;
  // nullptr means the real clock.
  base::Clock* Clock = nullptr;
  // The jitter and the instance id; nullptr means the cryptographic source.
  base::Random* Random = nullptr;
  // Relay requests taken at once (each runs its new calls on a worker, a
  // repeat of running calls only joins them) and waiting for a worker; a
  // request beyond them is answered at once as refused, not run. Zero means
  // 64 and 1024.
  std::size_t RequestWorkers = 0;
  std::size_t QueuedRequests = 0;
  // The call journal's bounds.
  JournalLimits Journal;
};

// The longest a dial and its handshake, or a whole pairing by code, may take.
inline constexpr std::chrono::seconds kDialTimeout{20};

class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The reconnect loop; returns when ctx ends.
  void Run(const base::ContextPtr& ctx);

  link::State State() const;
  // The reason of the latest report, with the time that state began; while
  // "unrecognized", the time the current spell of it began.
  std::pair<base::WallClock::time_point, std::string> Since() const;

  // Stores a new pairing token and reconnects at once.
  base::Status Store(const std::string& token);
  // The stored token; "" when none is stored (or only one that the relay
  // refused and the store could not remove).
  base::Result<std::string> StoredToken();
  // Removes the token, cancels running calls and reconnects (and so reaches
  // "needs_pairing").
  base::Status Forget();
  // Cuts a wait short and drops the live connection for an immediate reconnect.
  void Kick();
  // Ends a pending token poll or slow wait.
  void Resume();
  // Asks for the apps to be announced again; never blocks.
  void Notify();
  // Pairs this computer with a six-digit code shown by the platform.
  base::Status Redeem(const base::ContextPtr& ctx, const std::string& code);
  // Sends an agent message when connected; true when the frame was written.
  bool SendKX(const base::json::Value& message);
  // The same with the message's JSON bytes carried as they are.
  bool SendKXRaw(std::string_view message);
  // 32 lower-case hexadecimal characters, this process's own.
  const std::string& Instance() const { return instance_; }

 private:
  friend std::shared_ptr<Link> New(Config cfg);
  explicit Link(Config cfg);

  enum class Outcome { kUnreached, kEndedOnline, kRefused, kReplaced, kUnavailable, kUnrecognized };
  enum class WaitKind { kPoll, kSlow, kBackoff };

  void set(const link::State& state, const std::string& reason);
  base::Duration jitter(base::Duration d);
  std::string url();
  base::Result<std::string> readToken();    // for a round of the loop
  base::Result<std::string> storedToken() REQUIRES(tokenMu_);
  Outcome session(const base::ContextPtr& ctx, const std::string& token);
  void refused(const std::string& token);
  void sendApps(wsclient::Conn& conn);

  // The waits: each goes through cfg_.Sleep, ended early by the signals it
  // names; the index of the signal that ended it, or -1.
  int pause(const base::ContextPtr& ctx, base::Duration d, std::initializer_list<base::Waitable*> items);
  void backoff(const base::ContextPtr& ctx, base::Duration d);
  void slowWait(const base::ContextPtr& ctx, const link::State& state, const std::string& reason);
  std::shared_ptr<base::Signal> beginWait(WaitKind kind);
  void endWait();
  // Ends a pending wait; a back-off only for a sign-in (a token stored or
  // removed).
  void wake(bool signIn);
  // Sets closing and closes the live connection, if there is one.
  void dropConnection();

  Config cfg_;
  base::Clock* clock_;
  base::Random* random_;

  mutable base::Mutex mu_;
  std::shared_ptr<wsclient::Conn> conn_ GUARDED_BY(mu_);
  link::State state_ GUARDED_BY(mu_) = kStateOffline;
  base::WallClock::time_point since_ GUARDED_BY(mu_);
  std::optional<base::WallClock::time_point> unrec_ GUARDED_BY(mu_);
  std::string why_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  std::shared_ptr<base::Signal> waiting_ GUARDED_BY(mu_);
  WaitKind waitKind_ GUARDED_BY(mu_) = WaitKind::kPoll;

  base::Slot<bool> notify_;
  base::Slot<bool> kick_;
  std::string instance_;

  // Held around every read and change of the stored token, so that the
  // removal of a refused token never removes one stored meanwhile.
  base::Mutex tokenMu_;
  // A token the relay refused whose removal failed: it counts as none, so
  // the loop does not connect with it again and again.
  std::optional<std::string> refusedToken_ GUARDED_BY(tokenMu_);
  // Counts the tokens stored and removed by Store, Forget and Redeem; raised
  // under tokenMu_ with the change itself. A round of the loop that read the
  // token before the latest change ends its wait at once and drops a
  // connection it opened with the old token.
  std::atomic<std::uint64_t> tokenGen_{0};
  std::uint64_t readGen_ = 0;  // tokenGen_ as this round read the token; the loop's own
  bool tokenChanged() const { return tokenGen_.load() != readGen_; }

  std::string lastToken_;  // the token of the latest session; the loop's own
  Journal journal_;
  // The workers of the relay requests; one session at a time hands them
  // work, and it waits for them before it ends. Last: its jobs use the
  // journal.
  BoundedWork requests_;
};

// Fills the defaults, makes the signals, the empty journal and the instance
// id, and starts in "offline". Nothing is started.
std::shared_ptr<Link> New(Config cfg);

// Whether url may carry the sign-in: "wss", or "ws" to a loopback host.
base::Status CheckCredentialURL(const std::string& url);

}  // namespace ombix::link
