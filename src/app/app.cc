// Construction and run of the App, its status, the gate of calls with the
// quiesce that the updater asks for, the bridge file and the pass-throughs
// to the relay link.
#include "app/app.h"

#include <cstring>
#include <filesystem>

#include "base/mutex.h"
#include "base/files.h"
#include "base/net.h"
#include "base/text.h"
#include "env/env.h"
#include "store/folders.h"

namespace ombix::app {

namespace json = base::json;

namespace {

// How long the AutoCAD bridge may take to reach the hub.
constexpr auto kBridgeDial = std::chrono::seconds(5);

// Opens a TCP connection to 127.0.0.1:port within limit.
base::Result<base::net::Socket> dialLoopback(int port, base::Duration limit) {
  namespace net = base::net;
  net::Socket fd = net::OpenStream(net::Family::kIPv4, true);
  if (fd == net::kNoSocket) return base::Errorf("dial tcp 127.0.0.1:{}: {}", port, net::ErrorText(net::LastError()));
  int rc = net::Connect(fd, net::Address::Loopback4(port));
  if (rc != 0 && !net::IsInProgress(net::LastError())) {
    int err = net::LastError();
    net::Close(fd);
    return base::Errorf("dial tcp 127.0.0.1:{}: {}", port, net::ErrorText(err));
  }
  if (rc != 0) {
    net::PollItem p{fd, net::kWritable, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    int n;
    do {
      n = net::Poll(&p, 1, ms);
    } while (n < 0 && net::IsInterrupted(net::LastError()));
    if (n == 0) {
      net::Close(fd);
      return base::Errorf("dial tcp 127.0.0.1:{}: i/o timeout", port);
    }
    int soErr = n < 0 ? -1 : net::PendingError(fd);
    if (soErr != 0) {
      int err = soErr < 0 ? net::LastError() : soErr;
      net::Close(fd);
      return base::Errorf("dial tcp 127.0.0.1:{}: {}", port, net::ErrorText(err));
    }
  }
  // The bridge reads and writes with blocking calls and deadlines of its own.
  net::SetNonBlocking(fd, false);
  return fd;
}

}  // namespace

base::Result<std::shared_ptr<App>> New(Options opts) {
  if (!opts.Secrets) return base::Error("the helper core needs a secret store");
  auto v = protocol::New();
  if (!v.has_value()) return v.error();

  std::shared_ptr<App> a(new App());
  App* self = a.get();
  a->opts_ = std::move(opts);
  Options& o = a->opts_;
  a->v_ = v.value();
  if (!o.Asker) o.Asker = confirm::ForOS();
  if (o.Port == 0) o.Port = kDefaultPort;
  a->clock_ = o.Clock ? o.Clock : &base::Clock::Real();
  a->token_ = base::Random::Secure().Hex(32);
  a->log_ = std::make_unique<AuditLog>(o.StateDir, *a->clock_);

  a->hub_ = hub::New(*a->v_, a->token_);

  link::Config cfg;
  cfg.URL = o.RelayURL;
  cfg.URLFunc = o.RelayURLFunc;
  cfg.Secrets = o.Secrets;
  cfg.Version = o.Version;
  cfg.Platform = o.Platform;
  cfg.Apps = [self] { return self->hub_->Apps(); };
  cfg.Handle = [self](const base::ContextPtr& ctx, const std::string& app, const protocol::Message& request) {
    return self->handlePlatform(ctx, app, request);
  };
  cfg.OnState = o.OnState;
  cfg.KX = o.KX;
  cfg.Channel = o.Channel;
  cfg.Dial = o.Dial;
  cfg.Clock = o.Clock;
  a->link_ = link::New(std::move(cfg));

  // Every change of the connected apps is announced to the relay again.
  a->hub_->OnChange = [l = std::weak_ptr<link::Link>(a->link_)] {
    if (auto p = l.lock()) p->Notify();
  };
  a->hub_->Harness = [self](const base::ContextPtr& ctx, std::string_view line) {
    return self->handleHarness(ctx, line);
  };

  const bool acadPlatform = o.Platform == "windows" || o.Platform == "macos";
  if (o.AutoCAD && !o.NoAutoCAD && !env::Off("AUTOCAD") && acadPlatform) {
    AutoCADConfig c;
    c.StateDir = o.StateDir;
    c.ExportDir = o.ExportDir;
    c.Platform = o.Platform;
    c.Version = o.Version;
    c.Log = o.Log;
    c.Dial = [self]() -> base::Result<HubConnection> {
      const int port = self->port_.load();
      if (port == 0) return base::Error("the local bridge port is not open yet");
      base::net::Socket fd = TRY(dialLoopback(port, kBridgeDial));
      return HubConnection{fd, self->token_};
    };
    c.Other = [self] {
      if (self->acad_ && self->acad_->State() == "connected") return false;
      for (const auto& info : self->hub_->Apps())
        if (info.App == "autocad") return true;
      return false;
    };
    a->acad_ = o.AutoCAD(std::move(c));
  }
  return a;
}

App::~App() {
  // The hub first, so that none of its callbacks runs any more; then the
  // link, whose calls end at once against the closed hub.
  if (hub_) hub_->Close();
  link_.reset();
  tasks_.Wait();
  hub_.reset();
}

base::Status App::Run(const base::ContextPtr& ctx) {
  auto bound = hub_->Listen(opts_.Port);
  if (!bound.has_value()) {
    // The usual port is taken (by an older copy, say): any free one serves,
    // since everyone finds the hub through the bridge file.
    bound = hub_->Listen(0);
    if (!bound.has_value()) return base::Error::Wrap("cannot open the local bridge port", bound.error());
  }
  port_.store(bound.value());
  if (auto st = writeBridgeFile(); !st.has_value()) {
    hub_->Close();
    return base::Error::Wrap("cannot write bridge.json for the add-ons", st.error());
  }
  ready_.Fire();

  std::vector<std::jthread> side;
  if (acad_) side.emplace_back([this, ctx] { acad_->Run(ctx); });
  if (opts_.Materials) {
    side.emplace_back([this, ctx] {
      opts_.Materials->Run(ctx, [this](const MaterialResult& r, const std::optional<base::Error>& e) {
        reportMaterials(r, e);
      });
    });
  }
  link_->Run(ctx);
  hub_->Close();
  side.clear();  // joins: both end with ctx
  return base::Ok();
}

Snapshot App::Status() const {
  Snapshot s;
  s.State = link_->State();
  s.Apps = hub_->Apps();
  s.Port = port_.load();
  s.AutoCAD = acad_ ? acad_->State() : "off";
  return s;
}

bool App::Quiesce(base::Duration idle) {
  base::MutexLock l(work_.mu);
  if (work_.closed) return true;
  const bool busy = work_.active > 0 || (work_.last && clock_->Steady() - *work_.last < idle);
  if (busy) return false;
  work_.closed = true;
  return true;
}

void App::Reopen() {
  base::MutexLock l(work_.mu);
  work_.closed = false;
}

bool App::enter() {
  base::MutexLock l(work_.mu);
  if (work_.closed) return false;
  ++work_.active;
  return true;
}

void App::leave() {
  base::MutexLock l(work_.mu);
  --work_.active;
  work_.last = clock_->Steady();
}

void App::audit(std::string_view source, std::string_view app, std::string_view tool, bool ok, std::string_view code,
                base::SteadyClock::time_point start) {
  log_->Append(source, app, tool, ok, code, start);
}

base::Status App::writeBridgeFile() {
  base::MutexLock l(bridgeMu_);
  const std::string& dir = opts_.StateDir;
  if (auto made = store::Dir(dir); !made.has_value()) return made.error();

  json::Writer w;
  w.BeginObject();
  w.Member("exportDir", opts_.ExportDir);
  w.Member("host", "127.0.0.1");
  if (opts_.Materials) w.Member("materials", opts_.Materials->IndexPath());
  if (opts_.Models) w.Member("models", opts_.Models->IndexPath());
  if (opts_.Origin) {
    std::string origin = opts_.Origin();
    if (!origin.empty()) w.Member("origin", origin);
  }
  w.Key("port").Int(port_.load());
  w.Member("token", token_);
  w.Key("version").Int(1);
  w.EndObject();
  const std::string bytes = w.Take();

  TRY(base::WritePrivate(base::JoinPath(dir, kBridgeFileName), bytes));

  if (!opts_.LegacyBridgeDir) return base::Ok();
  const std::string legacy = opts_.LegacyBridgeDir();
  if (legacy.empty() || base::CleanPath(legacy) == base::CleanPath(dir)) return base::Ok();
  // Older add-ons still look for the file in the folder they knew; a copy
  // that cannot be written there is worth a note, not a failed start.
  if (!store::Dir(legacy).has_value()) return base::Ok();
  if (auto st = base::WritePrivate(base::JoinPath(legacy, kBridgeFileName), bytes); !st.has_value()) {
    if (opts_.Log) opts_.Log("could not write bridge.json for older add-ons: " + st.error().Text());
  }
  return base::Ok();
}

base::Status App::RefreshBridgeFile() {
  if (port_.load() == 0) return base::Ok();
  return writeBridgeFile();
}

base::Status App::Pair(const base::ContextPtr& ctx, const std::string& code) { return link_->Redeem(ctx, code); }
base::Status App::SignedIn(const std::string& token) { return link_->Store(token); }
base::Result<std::string> App::StoredToken() { return link_->StoredToken(); }
base::Status App::Unpair() { return link_->Forget(); }
void App::Kick() { link_->Kick(); }
void App::Resume() { link_->Resume(); }
std::pair<base::WallClock::time_point, std::string> App::LinkSince() const { return link_->Since(); }
bool App::SendKX(const json::Value& message) { return link_->SendKX(message); }

bool App::SendKXRaw(std::string_view message) { return link_->SendKXRaw(message); }

void App::SetOnShow(std::function<void()> fn) {
  base::MutexLock l(tasksMu_);
  opts_.OnShow = std::move(fn);
}

void App::startTask(std::function<void()> fn) {
  // Without a thread the task for others is not run: the call it came with
  // is answered all the same.
  (void)tasks_.Start(std::move(fn));
}

}  // namespace ombix::app
