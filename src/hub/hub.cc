// The connection layer of the hub: listener, auth line and roles, hello and
// replacement of an older add-in of the same app, harness lines, the list of
// apps, the change signal and shutdown.
#include "hub/hub.h"

#include <cstdio>
#include <cstring>

#include "base/mutex.h"
#include "base/loopback.h"
#include "hub/bridge.h"
#include "base/lineconn.h"
#include "hub/lines.h"
#include "platform/memory.h"

namespace ombix::hub {

namespace json = base::json;
namespace net = base::net;
using base::SteadyClock;

namespace {

constexpr std::string_view kReplaced = "another add-on for this app connected to the helper; this one stops";

// After this many connections have ended, the end of the last connection
// still greeting gives freed memory back to the system.
constexpr std::size_t kTrimAfter = 8;

base::Error listenError(int port, std::string_view step, int err) {
  return base::Errorf("listen tcp 127.0.0.1:{}: {}: {}", port, step, net::ErrorText(err));
}

}  // namespace

std::unique_ptr<Hub> New(protocol::Validator v, std::string token) {
  return std::make_unique<Hub>(std::move(v), std::move(token));
}

Hub::Hub(protocol::Validator v, std::string token)
    : v_(std::move(v)), token_(std::move(token)), ctx_(base::Context::WithCancel(base::Context::Background())) {}

Hub::~Hub() { Close(); }

base::Result<int> Hub::Listen(int port) {
  {
    base::MutexLock l(mu_);
    if (shutdown_) return base::Error("hub is closed");
    if (listening_) return base::Error("hub is listening already");
  }
  // Non-blocking: the accept loop waits for the listener and the hub's
  // waker together, and a connection gone before its accept never blocks it.
  net::Socket fd = net::OpenStream(net::Family::kIPv4, true);
  if (fd == net::kNoSocket) return listenError(port, "socket", net::LastError());
  net::SetReuseAddress(fd);
  if (port < 0 || port > 65535) {
    net::Close(fd);
    return base::Errorf("listen tcp 127.0.0.1:{}: invalid port", port);
  }
  net::Address addr = net::Address::Loopback4(port);
  if (net::Bind(fd, addr) != 0) {
    int err = net::LastError();
    net::Close(fd);
    return listenError(port, "bind", err);
  }
  if (net::Listen(fd, -1) != 0) {
    int err = net::LastError();
    net::Close(fd);
    return listenError(port, "listen", err);
  }
  if (net::LocalAddress(fd, &addr) != 0) {
    int err = net::LastError();
    net::Close(fd);
    return listenError(port, "getsockname", err);
  }
  auto wake = net::Waker::New();
  if (!wake.has_value()) {
    net::Close(fd);
    return base::Wrapf(wake.error(), "listen tcp 127.0.0.1:{}", port);
  }
  base::MutexLock l(mu_);
  if (shutdown_ || listening_) {
    net::Close(fd);
    return base::Error(shutdown_ ? "hub is closed" : "hub is listening already");
  }
  ln_ = fd;
  wake_ = std::move(*wake);
  listening_ = true;
  accept_ = std::jthread([this] { acceptLoop(); });
  return addr.Port();
}

void Hub::acceptLoop() {
  net::Socket ln;      // set before this task started; closed only after it ended
  net::Waker* wake;    // likewise
  {
    base::MutexLock l(mu_);
    ln = ln_;
    wake = wake_.get();
  }
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    net::PollItem ready[2] = {{ln, net::kReadable, 0}, {wake->Handle(), net::kReadable, 0}};
    int n = net::Poll(ready, 2, -1);
    if (ctx_->IsDone()) return;
    if (n < 0 && !net::IsInterrupted(net::LastError())) return;
    if (n <= 0 || !ready[0].revents) continue;
    net::Address peer;
    net::Socket fd = net::Accept(ln, &peer);
    if (fd == net::kNoSocket) {
      int err = net::LastError();
      if (ctx_->IsDone()) return;
      if (net::IsWouldBlock(err)) continue;  // that connection went away before its accept
      switch (net::ClassifyAccept(err)) {
        case net::AcceptFailure::kRetry:
          continue;  // that one connection failed, not the listener
        case net::AcceptFailure::kBackOff:
          // Out of descriptors or memory for now: wait a little, longer each
          // time, instead of giving up on every later add-in.
          if (ctx_->WaitFor(pause)) return;
          pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
          continue;
        case net::AcceptFailure::kClosed:
          return;  // the listener is closed
      }
    }
    pause = std::chrono::milliseconds(5);
    auto conn = std::make_shared<base::LineConn>(fd);
    // Only this computer may talk to the hub; anyone else is closed before a
    // byte is read.
    if (!peer.IsLoopback()) continue;
    {
      base::MutexLock l(mu_);
      if (shutdown_) continue;
      // Whoever has not proved the token yet gets a thread only while few
      // others are at it; past that the connection is closed unread.
      if (greeting_ >= kMaxGreeting) continue;
      ++greeting_;
      open_.insert(conn);
    }
    if (!conns_.Start([this, conn] { serve(conn); })) {
      // No thread for it: this connection is closed, the hub goes on.
      conn->Shutdown();
      base::MutexLock l(mu_);
      open_.erase(conn);
      --greeting_;
    }
  }
}

base::Status Hub::write(base::LineConn& conn, std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  return conn.Write(out, Limits.Write);
}

// One connection's place among those still greeting, given up once it has
// authenticated as a harness or said its hello, or when it ends.
struct Hub::greeting {
  Hub* hub;
  bool held = true;
  void Leave() {
    if (!held) return;
    held = false;
    base::MutexLock l(hub->mu_);
    --hub->greeting_;
  }
};

void Hub::serve(std::shared_ptr<base::LineConn> conn) {
  greeting greet{this};
  struct ending {
    Hub* hub;
    std::shared_ptr<base::LineConn>& conn;
    greeting& greet;
    ~ending() {
      conn->Shutdown();
      bool trim = false;
      {
        base::MutexLock l(hub->mu_);
        hub->open_.erase(conn);
        if (greet.held) {
          greet.held = false;
          --hub->greeting_;
        }
        // The end of a burst of connections (many closed, none greeting
        // any more) gives what they used back to the system.
        trim = ++hub->endedSinceTrim_ >= kTrimAfter && hub->greeting_ == 0;
        if (trim) hub->endedSinceTrim_ = 0;
      }
      conn.reset();
      if (trim) platform::ReturnFreeMemory();
    }
  } end{this, conn, greet};

  auto line = conn->ReadLine(SteadyClock::now() + Limits.Auth, kMaxAuthLine);
  if (!line.has_value()) return;
  switch (readAuth(*line, token_)) {
    case Auth::kUnauthorized:
      (void)write(*conn, errorLine("unauthorized"));
      return;
    case Auth::kUnknownRole:
      (void)write(*conn, errorLine("unknown_role"));
      return;
    case Auth::kBridge:
      if (!write(*conn, okLine())) return;
      serveBridge(conn, greet);
      return;
    case Auth::kHarness:
      if (!write(*conn, okLine())) return;
      {
        base::MutexLock l(mu_);
        if (shutdown_) return;
      }
      greet.Leave();
      serveHarness(conn);
      return;
  }
}

void Hub::serveBridge(const std::shared_ptr<base::LineConn>& conn, greeting& greet) {
  auto line = conn->ReadLine(SteadyClock::now() + Limits.Hello, kMaxHelloLine);
  if (!line.has_value()) return;
  auto value = json::Parse(*line);
  if (!value.has_value() || !value->is_object()) {
    (void)write(*conn, errorLine(protocol::kCodeInvalidRequest));
    return;
  }
  auto hello = v_.ParseHello(*value);
  if (!hello.has_value()) {
    (void)write(*conn, errorLine(hello.error().Code, hello.error().Message));
    return;
  }
  noteDropped(*hello);

  auto b = std::make_shared<bridge>();
  b->hello = std::move(hello).value();
  b->conn = conn;
  b->send.Offer(true);
  const std::string app = b->hello.App;
  std::shared_ptr<bridge> old;
  {
    base::MutexLock l(mu_);
    if (shutdown_) return;
    auto& slot = bridges_[app];
    old = std::move(slot);
    slot = b;
  }
  greet.Leave();
  if (old) evict(old);
  changed();

  for (;;) {
    auto next = conn->ReadLine(std::nullopt);
    if (!next.has_value()) break;
    deliver(*b, *next);
  }

  b->closed.Fire();
  {
    base::MutexLock l(mu_);
    auto it = bridges_.find(app);
    if (it != bridges_.end() && it->second == b) bridges_.erase(it);
  }
  changed();
}

void Hub::evict(const std::shared_ptr<bridge>& old) {
  // The connection's write lock keeps this line whole even when a call is
  // being written at the same moment.
  (void)old->conn->Write(errorLine("replaced", kReplaced) + "\n", Limits.Evict);
  old->conn->Shutdown();
}

void Hub::deliver(bridge& b, std::string_view line) {
  std::shared_ptr<pendingCall> p;
  {
    base::MutexLock l(b.mu);
    p = b.pending;
  }
  if (!p) return;
  auto out = matchAnswer(v_, *p, line);
  if (!out) return;
  {
    base::MutexLock l(b.mu);
    if (b.pending != p) return;  // the call gave up meanwhile
    b.pending.reset();
  }
  // Once claimed, the answer is always delivered; a call that gives up at
  // this moment finds the claim and waits for it (see call).
  p->done.Offer(std::move(*out));
}

void Hub::serveHarness(const std::shared_ptr<base::LineConn>& conn) {
  for (;;) {
    auto line = conn->ReadLine(std::nullopt);
    if (!line.has_value()) return;
    if (Harness) {
      std::string answer = Harness(ctx_, *line);
      if (!write(*conn, answer)) return;
    } else {
      (void)write(*conn, errorLine("harness_off"));
    }
  }
}

void Hub::noteDropped(const protocol::Hello& hello) {
  if (hello.Dropped.empty()) return;
  std::vector<std::string> key;
  key.reserve(hello.Dropped.size() + 1);
  key.push_back(hello.App);
  key.insert(key.end(), hello.Dropped.begin(), hello.Dropped.end());
  {
    base::MutexLock l(mu_);
    if (!noted_.insert(std::move(key)).second) return;
  }
  std::string names;
  for (const auto& n : hello.Dropped) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  std::string note = fmt::format(
      "hub: {} bridge {} names tools this helper does not know ({}); they are ignored until the helper updates",
      hello.App, hello.BridgeVersion, names);
  if (Logf) {
    Logf(note);
  } else {
    std::fprintf(stderr, "ombix-app: %s\n", note.c_str());
  }
}

void Hub::changed() {
  if (!OnChange) return;
  (void)changes_.Submit([fn = OnChange] { fn(); });
}

std::vector<AppInfo> Hub::Apps() const {
  std::vector<AppInfo> out;
  base::MutexLock l(mu_);
  out.reserve(bridges_.size());
  for (const auto& [app, b] : bridges_) {  // the map keeps byte order of names
    AppInfo info;
    info.App = b->hello.App;
    info.AppVersion = b->hello.AppVersion;
    info.Platform = b->hello.Platform;
    info.Capabilities = b->hello.Capabilities;
    info.BatchSize = supportsBatch(b->hello) ? static_cast<int>(kMaxBatch) : 0;
    out.push_back(std::move(info));
  }
  return out;
}

void Hub::Close() {
  ctx_->Cancel();
  {
    base::MutexLock l(mu_);
    shutdown_ = true;
    if (wake_) wake_->Wake();  // wakes the accept loop
    for (const auto& c : open_) c->Shutdown();
  }
  if (accept_.joinable()) accept_.join();
  conns_.Wait();
  // Change signals are short; waiting for them here means none of them runs
  // on a hub, or an owner, that is gone.
  changes_.Close();
  base::MutexLock l(mu_);
  if (ln_ != net::kNoSocket) {
    net::Close(ln_);
    ln_ = net::kNoSocket;
  }
}

}  // namespace ombix::hub
