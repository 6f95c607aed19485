#include "cmd/helper.h"

#include <atomic>
#include <iostream>
#include <thread>

#include "autocad/bridge.h"
#include "base/context.h"
#include "base/files.h"
#include "cmd/addonpass.h"
#include "cmd/bridgefile.h"
#include "cmd/exitcode.h"
#include "cmd/handover.h"
#include "cmd/interrupts.h"
#include "cmd/linkstate.h"
#include "cmd/printable.h"
#include "cmd/relay.h"
#include "cmd/session.h"
#include "cmd/updatejoin.h"
#include "cmd/tray.h"
#include "cmd/updatelog.h"
#include "cmd/versioncommand.h"
#include "coding/key.h"
#include "coding/page.h"
#include "origin/origin.h"
#include "selfupdate/log.h"
#include "selfupdate/markers.h"
#include "selfupdate/state.h"
#include "confirm/confirm.h"
#include "env/env.h"
#include "instance/instance.h"
#include "kxhost/supervisor.h"
#include "components/store.h"
#include "platform/process.h"
#include "materials/materials.h"
#include "models/models.h"
#include "ombix/version.h"
#include "platform/knownfolders.h"
#include "prefs/prefs.h"
#include "store/defaultsecrets.h"
#include "store/folders.h"
#include "update/http_fetcher.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace ombix::cmd {
namespace {

std::atomic<bool> abandoned{false};

void say(std::string_view line) { std::cerr << "ombix-app: " << line << "\n" << std::flush; }

}  // namespace

bool abandonedTasks() { return abandoned.load(); }

base::Status lockHeldExit(const Lookup& lookup) {
  std::optional<std::string> v = lookup(kLockExitMarker);
  if (v && *v == "3") return ExitCode(3);
  return base::Ok();
}

void showRunning(std::ostream& err) {
  auto d = door();
  if (!d) {
    err << "ombix-app: Ombix is already running, but did not answer: " << d.error().Text() << "\n"
        << std::flush;
    return;
  }
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  base::Status st = (*d)->Show(ctx);
  (*d)->Close();
  if (!st) {
    err << "ombix-app: Ombix is already running, but did not answer: " << st.error().Text() << "\n"
        << std::flush;
    return;
  }
  err << "ombix-app: Ombix is already running; it shows itself now\n" << std::flush;
}

app::Options optionsIn(const std::string& folder) {
  app::Options o;
  o.RelayURL = builtInRelayURL();
  o.RelayURLFunc = relayURL;
  o.Version = ombix::kVersion;
  o.Platform = "windows";
  o.StateDir = folder;
  o.Secrets = store::secretsIn(folder);
  o.ExportDir = store::ExportDir(platform::HomeDir());
  o.LegacyBridgeDir = [folder]() -> std::string {
    auto p = prefs::Load(folder);
    if (p && p->LegacyBridge) return store::LegacyDir();
    return "";
  };
  o.AutoCAD = autocad::Factory();
  o.Models = modelCache(folder, update::updateKey());
  o.Materials = materialCache(folder, update::updateKey());
  o.Origin = [] { return resolveOrigin().Site; };
  return o;
}

std::shared_ptr<app::ModelCache> modelCache(const std::string& folder, std::string_view key) {
  if (env::Off("MODELS")) return nullptr;
  return models::New(relayBase() + "/models/", base::JoinPath(folder, "models"), key, update::HTTPFetcher());
}

std::shared_ptr<app::MaterialCache> materialCache(const std::string& folder, std::string_view key) {
  if (env::Off("MATERIALS")) return nullptr;
  return materials::New(relayBase() + "/materials/", base::JoinPath(folder, "materials"), key, update::HTTPFetcher());
}

base::Result<app::Options> options() {
  std::string dir = TRY(store::DefaultDir());
  return optionsIn(dir);
}

std::function<void(const std::string&)> releaseLine(const std::string& dir) {
  return [dir](const std::string& channel) {
    std::string line = channel == "beta" ? "beta" : "";
    if (line == update::CurrentChannel()) return;
    update::SetChannel(line);
    (void)prefs::Update(dir, [&line](prefs::Prefs& p) { p.Channel = line; });
    selfupdate::AppendLog(dir, updateLogLine("release line: " + (line.empty() ? std::string("stable") : line)));
  };
}

std::shared_ptr<kxhost::Supervisor> agentHost(const std::string& dir,
                                              const std::shared_ptr<std::weak_ptr<app::App>>& appRef) {
  auto kx = std::make_shared<kxhost::Supervisor>();
  kx->Dir = [dir] { return components::In(dir).Use("kx"); };
  kx->StateDir = kxhost::StateDirIn(dir);
  kx->Env = platform::Environ();
  kx->Out = [appRef](std::string_view raw) {
    // Dropped while the relay link is down.
    if (auto a = appRef->lock()) (void)a->SendKXRaw(raw);
  };
  kx->Log = [](const std::string& line) { say(line); };
  kx->MinPause = std::chrono::seconds(2);
  kx->MaxPause = std::chrono::seconds(300);
  return kx;
}

void agentMessage(kxhost::Supervisor& kx, const std::weak_ptr<app::App>& appRef, const base::json::Value& msg) {
  auto sent = kx.SendParsed(msg);
  if (sent.has_value()) return;
  say("kx: " + sent.error().Text());
  base::json::Writer w;
  w.BeginObject();
  w.Member("error", sent.error().Text());
  w.Member("id", base::json::StringField(msg, "id").value_or(""));
  w.Member("ok", false);
  w.EndObject();
  if (auto a = appRef.lock()) (void)a->SendKXRaw(w.str());
}

void joinTray(const std::shared_ptr<ui>& tray, const std::shared_ptr<app::App>& core,
              const std::shared_ptr<session>& signins, const std::shared_ptr<updater>& up) {
  // The tray holds the App and the session, so what they call on the tray
  // holds it weakly (and the App's "show" holds neither strongly).
  std::weak_ptr<ui> weakTray = tray;
  signins->onDevice = [weakTray](const std::string& site, bool defaultSite, const signin::DeviceCode& code) {
    if (auto t = weakTray.lock()) t->ShowDeviceCode(site, defaultSite, code);
  };
  std::weak_ptr<app::App> weakApp = core;
  std::weak_ptr<session> weakSession = signins;
  core->SetOnShow([weakTray, weakApp, weakSession] {
    auto t = weakTray.lock();
    auto a = weakApp.lock();
    auto s = weakSession.lock();
    if (t && a) t->Show(trayAppOf(a), s.get());
  });
  // The update line; shown once the menu exists.
  up->show = [weakTray](const std::string& text) {
    if (auto t = weakTray.lock()) t->ShowUpdate(text);
  };
}

base::Status runHelper() {
  // Signals are taken on one thread: the mask is set before any other starts.
  Interrupts interrupts;

  store::StatePaths paths = TRY(store::Paths());
  std::string lockPath = TRY(store::LockPath());

  // The single-copy lock. A second start asks the running copy to show
  // itself and ends; a lock that cannot be made at all is no reason not to
  // run. From here on the lock goes whenever the run ends.
  instance::Lock lock;
  if (auto acquired = instance::Acquire(lockPath)) {
    lock = std::move(*acquired);
  } else if (acquired.error().Is(instance::ErrAlreadyRunning)) {
    showRunning(std::cerr);
    return lockHeldExit(processLookup);
  } else {
    say("could not take the single-copy lock: " + acquired.error().Text());
  }

  // A copy that an older process started (an update, a roll-back, a restart)
  // was handed over; the hand-off markers are for this copy, not its children.
  bool handedOver = handedOverTo(ombix::kVersion, processLookup, paths);
  for (const char* m : selfupdate::kHandOffNames) unsetEnv(m);

  // An older copy that still runs from a legacy folder would fight this one
  // over the add-ins: the user quits it first.
  if (!handedOver) {
    for (const std::string& other : {paths.Legacy, store::OlderDir()}) {
      if (other.empty() || !olderHelperRunning(paths.Current, other)) continue;
      say(kOlderCopyRuns);
      lock.Release();
      auto asker = confirm::ForOS();
      confirm::Tell(asker.get(), base::Context::Background(), "Ombix", kOlderCopyRuns);
      return lockHeldExit(processLookup);
    }
  }

  // The legacy state folder moves to the current name; a failed move leaves
  // this run in the legacy folder and is tried again at the next start.
  store::Migration moved = store::MigrateDir(paths.Current, paths.Legacy, holdOldFolder);
  if (moved.Err) {
    say(moved.Err->Text());
    if (moved.Dir.empty()) return *moved.Err;
  }
  const std::string dir = moved.Dir;
  if (moved.Moved) {
    // Older add-ins still read the bridge file from the old folder.
    (void)prefs::Update(dir, [](prefs::Prefs& p) { p.LegacyBridge = true; });
    selfupdate::AppendLog(dir, updateLogLine("moved the state folder from " + paths.Legacy));
  }

  // The program that started this copy under the current name, if one did;
  // it waits for this copy's acknowledgement.
  std::string renamedFrom = processLookup(kRenameMarker).value_or("");
  unsetEnv(kRenameMarker);

  app::Options opts = optionsIn(dir);

  // The run ends on an interrupt or a termination signal, or when stop is
  // called (by the tray's quit or the updater once they join).
  base::ContextPtr runCtx = base::Context::WithCancel(interrupts.Context());
  auto stop = [runCtx] { runCtx->Cancel(); };
  // Whatever way the run ends, every task it started sees the end.
  struct stopAtReturn {
    base::ContextPtr ctx;
    ~stopAtReturn() { ctx->Cancel(); }
  } stopAtEnd{runCtx};

  // The tray, with the desktop's dialogs. Link states go to it; the
  // session's sign-in callback, when one is set, hears of a sign-in that the
  // link noticed.
  std::shared_ptr<ui> tray = newUI(dir);
  auto signedIn = std::make_shared<std::function<void()>>();
  // (The App holds its callbacks and the tray holds the session, which holds
  // the App: the callbacks hold the tray weakly.)
  std::weak_ptr<ui> weakTray = tray;
  opts.OnState = linkStateHook(
      [weakTray](const std::string& state, const std::string& reason) {
        if (auto t = weakTray.lock()) t->OnState(state, reason);
      },
      [signedIn] {
        if (*signedIn) (*signedIn)();
      });
  opts.Log = [](const std::string& line) { say(line); };

  // The agent host: the studio's kx requests go to it, its lines back to
  // the relay as it printed them. The App is reached through a weak
  // reference, since the App's options hold the supervisor.
  auto appRef = std::make_shared<std::weak_ptr<app::App>>();
  std::shared_ptr<kxhost::Supervisor> kx = agentHost(dir, appRef);
  opts.KX = [kx, appRef](const base::json::Value& msg) { agentMessage(*kx, *appRef, msg); };
  opts.KXState = [kx] { return kx->State(); };

  // The release line that the last "paired" named, and every change of it.
  if (auto saved = prefs::Load(dir)) update::SetChannel(saved->Channel == "beta" ? "beta" : "");
  opts.Channel = releaseLine(dir);

  std::shared_ptr<app::App> core = TRY(app::New(std::move(opts)));
  *appRef = core;

  // The App's run. Its result crosses to the shutdown through a one-slot
  // queue, so that the task never blocks on it; the task holds the App, which
  // may outlive the shutdown's wait.
  auto result = std::make_shared<base::Slot<base::Status>>();
  // The session of this run: sign-in and sign-out through the App, the
  // sleep watch, and the login item written again after the add-on pass.
  auto signins = std::make_shared<session>(core, dir);

  // The updater. Its start-time checks may roll this version back; the
  // restored one then starts at once in place of this run.
  std::shared_ptr<updater> up = joinUpdater(core, signins, dir, stop, kx, signedIn);
  joinTray(tray, core, signins, up);
  if (up->Startup()) {
    lock.Release();
    return up->Restart();
  }
  // A program under an older name moves to the current one: a copy that
  // took over ends this run here.
  auto [endNow, kept] = up->rename(std::move(lock), lockPath, paths.Current, !renamedFrom.empty());
  lock = std::move(kept);
  if (endNow) return base::Ok();

  // The older program waits for this copy to listen before it ends.
  std::jthread renameAck;
  if (!renamedFrom.empty()) {
    renameAck = std::jthread([core, up, runCtx, dir, renamedFrom] {
      if (base::WaitFirst(runCtx, {&core->Ready()}) != 0) return;
      (void)selfupdate::WriteRenameAck(dir, processID());
      up->log("started under the new name (was " + renamedFrom + ")");
    });
  }

  // The add-on pass at start and its recheck while add-ins are pending.
  // After the first pass, the login item is written again at every start
  // but a trial start, which must not point it at a program still on trial.
  AddonPass addonPass(dir, ombix::kVersion);
  const bool trial = isTrialStart(processLookup);
  // The proof of a new version, then (unless on trial) the update loop and
  // the coding tools' first set-up.
  updaterTasks updates(up, runCtx, trial);
  selfupdate::State updateState = selfupdate::LoadState(dir);
  // Once the login item is written, the tray's "Start at login" mark is
  // read again: the menu was built before this ran.
  auto loginItem = [signins, up, updateState, tray] {
    loginItemAtStart(ombix::kVersion, updateState, up->loginSet, [signins] { signins->Autostart(); },
                     [up](const std::string& line) { up->log(line); });
    tray->AutostartRegistered();
  };
  std::jthread addonsTask([runCtx, trial, &addonPass, loginItem, tray] {
    addonTask(runCtx, addonPass, trial, kAddonRecheck,
              [tray](const std::vector<prefs::Addon>& lines) { tray->ShowAddons(lines); }, loginItem);
  });

  std::jthread sleepWatch([signins, runCtx] { signins->WatchSleep(runCtx); });

  // No agent host on a trial start or with "KX" off.
  std::jthread kxTask;
  if (!trial && !env::Off("KX")) {
    kx->Done = std::make_shared<base::Signal>();
    kxTask = std::jthread([kx, runCtx] { kx->Run(runCtx); });
  }

  std::jthread appTask([core, runCtx, result, dir, weakTray] {
    base::Status st = core->Run(runCtx);
    if (!st && !runCtx->IsDone()) {
      say(st.error().Text());
      selfupdate::AppendLog(dir, updateLogLine("could not start: " + st.error().Text()));
      if (auto t = weakTray.lock()) t->ShowError("Ombix could not start: " + st.error().Text());
    }
    result->Offer(std::move(st));
  });

  // The tray's loop owns the main thread until the user quits or the run
  // ends; it stays up after the App failed to start, showing why.
  tray->addonPass = &addonPass;
  // The Coding tools page of this run; the tray opens it and closes it at
  // "Quit", the site chooser and the first coding set-up open it too.
  auto codingTools = std::make_shared<coding::Page>(coding::codingPage(dir));
  codingTools->Update = [up](const base::ContextPtr& ctx) -> base::Status {
    if (auto err = up->pageUpdate(ctx)) return *err;
    return base::Ok();
  };
  codingTools->Log = [up](const std::string& line) { up->log(line); };
  codingTools->Sites = [] { return origin::Sites(); };
  codingTools->Site = [signins] { return signins->SiteInfo(); };
  codingTools->ChooseSite = [signins](const base::ContextPtr& ctx, const std::string& site) {
    return signins->ChooseSite(ctx, site);
  };
  codingTools->Versions = [dir] {
    auto [program, kx, setup] = appVersions(dir);
    return coding::VersionSet{program, kx, setup};
  };
  tray->page.Open = [codingTools] { return codingTools->Open(); };
  tray->page.Close = [codingTools] { codingTools->Close(); };
  // Without a notification area the menu's items are typed on the
  // helper's terminal ("Quit", "Reconnect", ...).
  tray->tray().ClicksFrom(0, [](const std::string& line) {
    say("tray: no menu item \"" + Printable(line) + "\"; type an item's title, such as Quit");
  });
  tray->Run(runCtx, trayAppOf(core), signins, trayUpdaterOf(up), stop);

  // The bounded shutdown: the App gets 3 s, and one that takes longer is left
  // behind so that the lock is given back all the same.
  stop();
  std::optional<base::Status> ended =
      result->Take(base::Context::WithTimeout(base::Context::Background(), kAppStopLimit));
  if (ended) {
    appTask.join();
  } else {
    abandoned.store(true);
    appTask.detach();
  }
  addonsTask.join();
  // The agent host gets the end of its input and up to 20 s to go (one
  // that ignores it is killed after 15 s).
  if (kx->Done) {
    if (kx->Done->WaitFor(kKXStopLimit)) {
      kxTask.join();
    } else {
      kxTask.detach();
    }
  }
  updates.Stop();
  lock.Release();
  // The end of the run may start another version; its result comes first.
  if (base::Status restarted = up->Restart(); !restarted) return restarted;
  if (ended && !*ended) return *ended;
  return base::Ok();
}

}  // namespace ombix::cmd
