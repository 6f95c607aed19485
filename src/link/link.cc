#include "link/link.h"

#include <algorithm>
#include <atomic>

#include "base/mutex.h"
#include "base/text.h"
#include "wsclient/url.h"

namespace ombix::link {

using base::Context;
using base::ContextPtr;
using base::Duration;
using std::chrono::seconds;

namespace {

constexpr char kReasonConnected[] = "connected";
constexpr char kReasonConnecting[] = "connecting";
constexpr char kReasonNotSignedIn[] = "not signed in yet";
constexpr char kReasonSignedOut[] = "this computer was signed out; sign in again";
constexpr char kReasonSecrets[] = "the saved sign-in cannot be read right now: ";
constexpr char kReasonDisconnected[] = "disconnected; reconnecting";
constexpr char kReasonUnreachable[] = "cannot reach the platform; retrying";
constexpr char kReasonReplaced[] =
    "this computer's sign-in connected again from another copy of the helper; trying again in a few minutes";
constexpr char kReasonUnavailable[] = "the platform cannot check this account right now; retrying";
constexpr char kReasonUnrecognized[] = "the platform does not recognise this computer's sign-in; sign in again";

constexpr int kCloseRefused = 1008;
constexpr int kCloseUnavailable = 1011;
constexpr int kCloseUnrecognized = 4401;

void orDefault(Duration& d, Duration def) {
  if (d <= Duration::zero()) d = def;
}

}  // namespace

base::Status CheckCredentialURL(const std::string& url) {
  auto u = wsclient::ParseURL(url);
  if (!u.has_value()) return u.error();
  if (u->scheme == "wss") return base::Ok();
  if (u->scheme == "ws") {
    if (wsclient::IsLoopbackHost(u->hostname)) return base::Ok();
    return base::Errorf("refusing to send the sign-in to {} without TLS: \"ws\" is only for loopback hosts",
                        base::Quote(u->host));
  }
  return base::Errorf("unsupported scheme {}", base::Quote(u->scheme));
}

std::shared_ptr<Link> New(Config cfg) { return std::shared_ptr<Link>(new Link(std::move(cfg))); }

Link::Link(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Clock ? cfg_.Clock : &base::Clock::Real()),
      random_(cfg_.Random ? cfg_.Random : &base::Random::Secure()),
      journal_(*clock_, cfg_.Journal),
      requests_(cfg_.RequestWorkers ? cfg_.RequestWorkers : 64, cfg_.QueuedRequests ? cfg_.QueuedRequests : 1024) {
  if (!cfg_.Dial) {
    cfg_.Dial = [](const ContextPtr& ctx, const std::string& url, const wsclient::Headers& headers) {
      return wsclient::Dial(ctx, url, headers);
    };
  }
  if (!cfg_.Sleep) {
    base::Clock* clock = clock_;
    cfg_.Sleep = [clock](const ContextPtr& ctx, Duration d) { clock->Sleep(ctx, d); };
  }
  orDefault(cfg_.MinBackoff, seconds(1));
  orDefault(cfg_.MaxBackoff, seconds(60));
  orDefault(cfg_.PairPoll, seconds(3));
  orDefault(cfg_.PingEvery, seconds(25));
  orDefault(cfg_.IdleTimeout, seconds(70));
  orDefault(cfg_.SlowRetry, seconds(300));
  orDefault(cfg_.ReconnectSpread, seconds(10));
  instance_ = random_->Hex(16);
  since_ = clock_->Now();
}

Link::~Link() { journal_.Wait(); }

// ---- state ----

void Link::set(const link::State& state, const std::string& reason) {
  bool changed;
  {
    base::MutexLock l(mu_);
    changed = state != state_;
    state_ = state;
    why_ = reason;
    if (changed) since_ = clock_->Now();
    if (state == kStateConnecting) {
      // A spell of "unrecognized" survives the attempts in between.
    } else if (state == kStateUnrecognized) {
      if (!unrec_) unrec_ = since_;
    } else {
      unrec_.reset();
    }
  }
  if (changed && cfg_.OnState) cfg_.OnState(state, reason);
}

link::State Link::State() const {
  base::MutexLock l(mu_);
  return state_;
}

std::pair<base::WallClock::time_point, std::string> Link::Since() const {
  base::MutexLock l(mu_);
  if (state_ == kStateUnrecognized && unrec_) return {*unrec_, why_};
  return {since_, why_};
}

// ---- waits ----

Duration Link::jitter(Duration d) {
  if (d <= Duration::zero()) return Duration::zero();
  auto half = d.count() / 2;
  return Duration(half + static_cast<Duration::rep>(random_->Below(static_cast<std::uint64_t>(half) + 1)));
}

int Link::pause(const ContextPtr& ctx, Duration d, std::initializer_list<base::Waitable*> items) {
  auto child = Context::WithCancel(ctx);
  std::atomic<int> fired{-1};
  auto end = [&fired, child](int i) {
    int none = -1;
    fired.compare_exchange_strong(none, i);
    child->Cancel();
  };
  std::vector<std::pair<base::Waitable*, base::Waitable::ListenerId>> hooks;
  int i = 0;
  for (base::Waitable* w : items) {
    hooks.emplace_back(w, w->AddListener([end, i] { end(i); }));
    ++i;
  }
  // A signal raised before its listener was in place.
  i = 0;
  for (base::Waitable* w : items) {
    if (w->Ready()) {
      end(i);
      break;
    }
    ++i;
  }
  if (!child->IsDone()) cfg_.Sleep(child, d);
  for (auto& [w, id] : hooks) w->RemoveListener(id);
  child->Cancel();
  return fired.load();
}

std::shared_ptr<base::Signal> Link::beginWait(WaitKind kind) {
  base::MutexLock l(mu_);
  waiting_ = std::make_shared<base::Signal>();
  waitKind_ = kind;
  if (tokenChanged()) waiting_->Fire();
  return waiting_;
}

void Link::endWait() {
  base::MutexLock l(mu_);
  waiting_.reset();
}

void Link::wake(bool signIn) {
  base::MutexLock l(mu_);
  if (waiting_ && !waiting_->Fired() && (waitKind_ != WaitKind::kBackoff || signIn)) waiting_->Fire();
}

void Link::backoff(const ContextPtr& ctx, Duration d) {
  (void)kick_.TryTake();
  // Beside a kick, a token stored or removed ends the wait: a new sign-in
  // is used at once, not after a wait of up to five minutes.
  auto w = beginWait(WaitKind::kBackoff);
  int r = pause(ctx, d, {&kick_, w.get()});
  endWait();
  if (r == 0) (void)kick_.TryTake();
}

void Link::slowWait(const ContextPtr& ctx, const link::State& state, const std::string& reason) {
  auto w = beginWait(WaitKind::kSlow);
  set(state, reason);
  int r = pause(ctx, jitter(cfg_.SlowRetry), {&kick_, w.get()});
  endWait();
  if (r == 0) (void)kick_.TryTake();
}

// ---- the loop ----

std::string Link::url() {
  if (cfg_.URLFunc) {
    std::string u = cfg_.URLFunc();
    if (!u.empty()) return u;
  }
  return cfg_.URL;
}

base::Result<std::string> Link::readToken() {
  base::MutexLock l(tokenMu_);
  readGen_ = tokenGen_.load();
  return storedToken();
}

void Link::Run(const ContextPtr& ctx) {
  Duration d = cfg_.MinBackoff;
  while (!ctx->IsDone()) {
    auto token = readToken();
    if (!token.has_value()) {
      set(kStateSecretsUnavailable, kReasonSecrets + token.error().Text());
      backoff(ctx, jitter(d));
      d = std::min(2 * d, cfg_.MaxBackoff);
      continue;
    }
    if (token->empty()) {
      auto w = beginWait(WaitKind::kPoll);
      set(kStateNeedsPairing, kReasonNotSignedIn);
      pause(ctx, cfg_.PairPoll, {w.get()});
      endWait();
      continue;
    }
    if (*token != lastToken_) {
      // Another sign-in: answers kept for the previous one must not reach it.
      journal_.clearFinished();
      lastToken_ = *token;
    }

    set(kStateConnecting, kReasonConnecting);
    Outcome out = session(ctx, *token);
    bool closing;
    {
      base::MutexLock l(mu_);
      closing = closing_;
      closing_ = false;
    }
    if (ctx->IsDone()) break;
    switch (out) {
      case Outcome::kEndedOnline:
        set(kStateOffline, kReasonDisconnected);
        if (!closing) {
          auto spread = random_->Below(static_cast<std::uint64_t>(cfg_.ReconnectSpread.count()) + 1);
          backoff(ctx, cfg_.MinBackoff + Duration(static_cast<Duration::rep>(spread)));
        }
        d = cfg_.MinBackoff;
        break;
      case Outcome::kRefused:
        journal_.cancelCalls();
        refused(*token);
        d = cfg_.MinBackoff;
        break;
      case Outcome::kReplaced:
        slowWait(ctx, kStateReplaced, kReasonReplaced);
        break;
      case Outcome::kUnavailable:
        set(kStateUnavailable, kReasonUnavailable);
        backoff(ctx, jitter(d));
        d = std::min(4 * d, cfg_.SlowRetry);
        break;
      case Outcome::kUnrecognized:
        slowWait(ctx, kStateUnrecognized, kReasonUnrecognized);
        break;
      case Outcome::kUnreached:
        if (!closing) {
          set(kStateOffline, kReasonUnreachable);
          backoff(ctx, jitter(d));
          d = std::min(2 * d, cfg_.MaxBackoff);
        }
        break;
    }
  }
  requests_.Wait();
  journal_.Wait();
}

// The relay refused the token (close 1008). The check and the removal hold
// the lock that Store takes, so a token stored meanwhile is never removed.
void Link::refused(const std::string& token) {
  {
    base::MutexLock l(tokenMu_);
    auto now = cfg_.Secrets->Get(store::kPairingToken);
    if (now.has_value() && !now->empty() && *now != token) return;  // a newer sign-in: connect with it at once
    if (now.has_value() && !cfg_.Secrets->Delete(store::kPairingToken).has_value()) {
      refusedToken_ = token;
    }
  }
  journal_.clearFinished();
  set(kStateNeedsPairing, kReasonSignedOut);
}

void Link::sendApps(wsclient::Conn& conn) {
  std::vector<AppInfo> apps;
  if (cfg_.Apps) apps = cfg_.Apps();
  (void)conn.WriteText(AppsMessage(apps, cfg_.Version, cfg_.Platform));
}

Link::Outcome Link::session(const ContextPtr& ctx, const std::string& token) {
  std::string target = url();
  if (!CheckCredentialURL(target).has_value()) return Outcome::kUnreached;
  wsclient::Headers headers;
  headers["Authorization"] = {"Bearer " + token};
  if (!cfg_.Version.empty()) headers["X-Ombix-Helper-Version"] = {cfg_.Version};
  if (!instance_.empty()) headers["X-Ombix-Helper-Instance"] = {instance_};
  std::shared_ptr<wsclient::Conn> conn;
  // Set when the session must end before it reads anything: its helpers
  // have no threads.
  bool endNow = false;
  {
    auto dctx = Context::WithTimeout(ctx, kDialTimeout);
    auto c = cfg_.Dial(dctx, target, headers);
    dctx->Cancel();
    if (!c.has_value()) return Outcome::kUnreached;
    conn = std::move(*c);
  }
  {
    base::MutexLock l(mu_);
    conn_ = conn;
    // A sign-in stored or removed while this one dialled: the connection
    // carries a token that is no longer the stored one, so it goes at once
    // and the loop comes round with the new one.
    if (tokenChanged()) {
      // Nothing of this connection may be read: the relay's first message
      // can already sit in the buffer that the dial read ahead, and taking
      // it would announce the old sign-in as online.
      closing_ = true;
      conn_.reset();
      (void)conn->Close();
      return Outcome::kUnreached;
    }
  }

  auto sctx = Context::WithCancel(ctx);
  // The closer: the session's end (and so the loop's) closes the connection,
  // which wakes the reader.
  auto closer = sctx->OnDone([conn] { (void)conn->Close(); });
  base::Tasks tasks;
  bool helpers = tasks.Start([this, conn, sctx] {  // the pinger
    for (;;) {
      cfg_.Sleep(sctx, cfg_.PingEvery);
      if (sctx->IsDone()) return;
      if (!conn->Ping().has_value()) {
        (void)conn->Close();
        return;
      }
    }
  });
  helpers = helpers && tasks.Start([this, conn, sctx] {  // the announcer
    for (;;) {
      if (base::WaitFirst(sctx, {&notify_}) != 0 || sctx->IsDone()) return;
      if (notify_.TryTake()) sendApps(*conn);
    }
  });
  // Without threads for its helpers the session cannot keep its
  // connection alive: it ends at once, and the loop tries again later.
  if (!helpers) endNow = true;
  conn->SetIdleTimeout(cfg_.IdleTimeout);

  bool online = false;
  bool replaced = false;
  std::optional<base::Error> readErr;
  while (!replaced && !endNow) {
    auto text = conn->ReadText(sctx);
    if (!text.has_value()) {
      readErr = text.error();
      break;
    }
    Incoming in = ReadMessage(*text);
    switch (in.kind) {
      case Kind::kPaired:
        if (cfg_.Channel && !in.Channel.empty()) cfg_.Channel(in.Channel);
        set(kStateOnline, kReasonConnected);
        sendApps(*conn);
        online = true;
        break;
      case Kind::kReplaced:
        replaced = true;
        break;
      case Kind::kKX:
        if (cfg_.KX && in.Msg) cfg_.KX(*in.Msg);
        break;
      case Kind::kRequest: {
        auto req = std::make_shared<Incoming>(std::move(in));
        // The worker runs the request's new calls itself and sends the
        // answer; a repeat of calls running elsewhere leaves it at once,
        // and the run that answers them last sends.
        bool taken = requests_.Submit([this, conn, ctx, sctx, req] {
          const std::string& app = req->App;
          journal_.serve(
              ctx, sctx, req->ID, app, req->Request,
              [this, &app](const ContextPtr& run, const protocol::Message& body) { return cfg_.Handle(run, app, body); },
              [conn, req](Journal::Answer a) {
                if (a.send) (void)conn->WriteText(AnswerMessage(req->ID, a.response));
              });
        });
        // Over the bound (or without a thread for it) only this request is
        // refused, at once and as not run, so that the platform may send it
        // again; the reader goes on.
        if (!taken) (void)conn->WriteText(AnswerMessage(req->ID, refusedAnswer(req->ID, req->Request)));
        break;
      }
      case Kind::kIgnored:
        break;
    }
  }

  {
    base::MutexLock l(mu_);
    if (conn_ == conn) conn_.reset();
  }
  sctx->Cancel();
  tasks.Wait();
  // The workers are not waited for: their calls run on the loop's context
  // and end as the calls do, sending nothing once this session is gone, and
  // a repeat on the next session joins them.
  sctx->RemoveOnDone(closer);
  (void)conn->Close();

  if (replaced) return Outcome::kReplaced;
  if (readErr) {
    if (const auto* ce = base::As<wsclient::CloseError>(*readErr)) {
      if (ce->Code == kCloseRefused) return Outcome::kRefused;
      if (ce->Code == kCloseUnavailable) return Outcome::kUnavailable;
      if (ce->Code == kCloseUnrecognized) return Outcome::kUnrecognized;
    }
  }
  return online ? Outcome::kEndedOnline : Outcome::kUnreached;
}

// ---- operations for other tasks ----

void Link::dropConnection() {
  base::MutexLock l(mu_);
  if (conn_) {
    closing_ = true;
    (void)conn_->Close();
  }
}

base::Status Link::Store(const std::string& token) {
  if (token.empty()) return base::Error("empty token");
  {
    base::MutexLock l(tokenMu_);
    auto st = cfg_.Secrets->Set(store::kPairingToken, token);
    if (!st.has_value()) return base::Error::Wrap("signed in, but could not store the token", st.error());
    refusedToken_.reset();
    ++tokenGen_;
  }
  dropConnection();
  wake(true);
  return base::Ok();
}

base::Result<std::string> Link::StoredToken() {
  base::MutexLock l(tokenMu_);
  return storedToken();
}

base::Result<std::string> Link::storedToken() {
  auto v = cfg_.Secrets->Get(store::kPairingToken);
  if (!v.has_value()) {
    if (base::Is(v.error(), store::ErrNotFound)) return std::string();
    return v.error();
  }
  if (refusedToken_ && *v == *refusedToken_) return std::string();
  return *v;
}

base::Status Link::Forget() {
  base::Status st;
  {
    base::MutexLock l(tokenMu_);
    st = cfg_.Secrets->Delete(store::kPairingToken);
    ++tokenGen_;
  }
  journal_.cancelCalls();
  journal_.clearFinished();
  dropConnection();
  wake(true);
  return st;
}

void Link::Kick() {
  kick_.Offer(true);
  dropConnection();
  wake(false);
}

void Link::Resume() { wake(false); }

void Link::Notify() { notify_.Offer(true); }

base::Status Link::Redeem(const ContextPtr& ctx, const std::string& code) {
  auto rctx = Context::WithTimeout(ctx, kDialTimeout);
  std::string target = url();
  if (auto st = CheckCredentialURL(target); !st.has_value()) {
    return base::Error::Wrap("could not reach the platform", st.error());
  }
  wsclient::Headers headers;
  headers["Authorization"] = {"Pairing " + code};
  auto c = cfg_.Dial(rctx, target, headers);
  if (!c.has_value()) {
    rctx->Cancel();
    return base::Error::Wrap("could not reach the platform", c.error());
  }
  std::shared_ptr<wsclient::Conn> conn = std::move(*c);
  auto closer = rctx->OnDone([conn] { (void)conn->Close(); });
  auto finish = [&](base::Status st) {
    rctx->Cancel();
    rctx->RemoveOnDone(closer);
    (void)conn->Close();
    return st;
  };
  for (;;) {
    auto text = conn->ReadText(rctx);
    if (!text.has_value()) {
      if (const auto* ce = base::As<wsclient::CloseError>(text.error()); ce && ce->Code == kCloseRefused) {
        return finish(base::Errorf("the code was not accepted: {}", ce->Reason));
      }
      return finish(text.error());
    }
    Incoming in = ReadMessage(*text);
    if (in.kind != Kind::kPaired || in.Token.empty()) continue;
    {
      base::MutexLock l(tokenMu_);
      auto st = cfg_.Secrets->Set(store::kPairingToken, in.Token);
      if (!st.has_value()) return finish(base::Error::Wrap("paired, but could not store the token", st.error()));
      refusedToken_.reset();
      ++tokenGen_;
    }
    wake(true);
    return finish(base::Ok());
  }
}

bool Link::SendKX(const base::json::Value& message) {
  std::shared_ptr<wsclient::Conn> conn;
  {
    base::MutexLock l(mu_);
    conn = conn_;
  }
  if (!conn) return false;
  auto text = KXMessage(message);
  if (!text) return false;
  return conn->WriteText(*text).has_value();
}

bool Link::SendKXRaw(std::string_view message) {
  std::shared_ptr<wsclient::Conn> conn;
  {
    base::MutexLock l(mu_);
    conn = conn_;
  }
  if (!conn) return false;
  return conn->WriteText(KXMessageRaw(message)).has_value();
}

}  // namespace ombix::link
