// The coding set-up that the helper does without being asked: the "kx"
// launcher, the one-time offer of the Coding tools page, the agent "kx" set
// up with the user's coding key (and the key put back when it went missing
// from the agent), and the daily refresh of the setup tool. Each step that
// cannot go on stops and leaves the preferences as they were, so that the
// next component pass or sign-in tries again.
#include <fmt/format.h>

#include <thread>

#include "cmd/updater.h"
#include "coding/key.h"
#include "coding/launcher.h"
#include "coding/probes.h"
#include "coding/runner.h"
#include "platform/knownfolders.h"
#include "prefs/prefs.h"
#include "store/defaultsecrets.h"

namespace ombix::cmd {
namespace {

using namespace std::chrono_literals;

// Used twice for the key request: as the limit of its context and as that of the HTTP client.
constexpr base::Duration kKeyLimit = 30s;
// Compared with "more than", so a refresh exactly 24 hours old is not yet due.
constexpr base::Duration kRefreshEvery = 24h;
constexpr base::Duration kFirstEvery = 1h;

// Releases a component taken with Use when it goes.
struct held {
  components::InUse in;
  ~held() {
    // The callback may be empty, and calling an empty std::function throws, which in a destructor
    // would end the program.
    if (in.Release) in.Release();
  }
};

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// A store set on the updater wins; otherwise the one belonging to its state folder is used.
std::shared_ptr<store::Secrets> updater::secretStore() {
  return secrets ? secrets : store::secretsIn(dir);
}

// Installs the launcher on each call, then sets up the agent or restores its key as the
// preferences require. firstMu keeps this from overlapping with setUpCodingFirst or a second call,
// since both the component pass and CodingFirst come here.
void updater::setUpKx(const base::ContextPtr& ctx, const std::string& comps) {
  std::lock_guard<std::mutex> first(firstMu);
  const std::string home = platform::HomeDir();
  if (home.empty()) return;
  components::Store st{comps, {}, {}};
  auto kxUse = st.Use("kx");
  if (!kxUse) return;
  // Keeps the kx folder in use until the function returns, whichever return is taken.
  held kxHeld{std::move(*kxUse)};

  coding::LauncherResult l = coding::InstallLauncherTakeover(home, comps, kxHeld.in.Folder);
  if (l.Err) {
    // Having no agent is an expected state and is not logged, but it ends the step like other
    // errors.
    if (!base::Is(*l.Err, coding::ErrNoAgent)) log("kx: " + l.Err->Text());
    return;
  }
  if (l.TookOver) {
    log("kx: took over the kx command at " + l.Path + " from the kx.sh installer; it now runs the app's copy");
  }

  auto p = prefs::Load(dir);
  if (!p || p->Origin.empty()) return;
  const bool setUp = coding::ToolSetUp(home, "kx");
  // A key counts as missing when the set-up was finished once, the agent is still set up and its
  // key is gone. If the agent itself was removed, missing is false and the next line returns, so
  // it is not set up again.
  const bool missing = p->KxFirstDone && setUp && !coding::KxKeyPresent(home);
  if (p->KxFirstDone && !missing) return;
  if (!p->KxFirstDone) {
    // The first set-up waits until the offer was made or some coding tool is already set up.
    if (!p->CodingFirstDone && !coding::SetUpAlready(home)) return;
    // An agent that is already set up is just recorded as done; no key is fetched and its settings
    // stay as they are.
    if (setUp) {
      (void)prefs::Update(dir, [](prefs::Prefs& q) { q.KxFirstDone = true; });
      return;
    }
  }

  auto token = secretStore()->Get("pairing-token");
  if (!token || token->empty()) return;
  auto setupUse = st.Use("ombix-setup");
  if (!setupUse) return;
  held setupHeld{std::move(*setupUse)};

  // Limits just the key request. The set-up below runs on the caller's context and is not cut off
  // after 30 seconds.
  auto keyCtx = base::Context::WithTimeout(ctx, kKeyLimit);
  auto key = coding::FetchKey(keyCtx, signin::HTTPClient{kKeyLimit, ""}, p->Origin, *token);
  keyCtx->Cancel();
  if (!key) {
    log("kx: could not get the coding key: " + key.error().Text());
    return;
  }
  auto done = coding::SetUp(ctx, setupHeld.in.Folder, coding::ExecRunner, *key, {"kx"});
  if (!done) {
    log("kx: " + done.error().Text());
    return;
  }
  // The tool's success is not enough: KxFirstDone is recorded once the agent is really found set
  // up, otherwise a later pass tries again.
  if (!coding::ToolSetUp(home, "kx")) {
    log("kx: ombix-setup did not set it up; trying again later");
    return;
  }
  log((missing ? "kx key restored: " : "kx set up: ") + *done);
  (void)prefs::Update(dir, [](prefs::Prefs& q) { q.KxFirstDone = true; });
}

// Returns true when this call made the offer. CodingFirstDone is written on the two paths that
// settle the matter, an existing set-up and a made offer, so an earlier return leaves the offer
// open for another try.
bool updater::setUpCodingFirst(const base::ContextPtr&, const std::string& comps) {
  std::lock_guard<std::mutex> first(firstMu);
  auto p = prefs::Load(dir);
  if (!p || p->CodingFirstDone || p->Origin.empty()) return false;
  const std::string home = platform::HomeDir();
  if (home.empty()) return false;
  if (coding::SetUpAlready(home)) {
    (void)prefs::Update(dir, [](prefs::Prefs& q) { q.CodingFirstDone = true; });
    return false;
  }
  auto token = secretStore()->Get("pairing-token");
  if (!token || token->empty()) return false;
  {
    components::Store st{comps, {}, {}};
    // Taken and released at once: this just tests that the setup tool is installed before a choice
    // that needs it is offered.
    auto setup = st.Use("ombix-setup");
    if (!setup) return false;
    setup->Release();
  }
  std::function<void()> open;
  {
    // The callback is copied under the lock and called after it, so it may itself call into the
    // updater. Without a callback the offer is remembered for onChooseCoding.
    std::lock_guard<std::mutex> g(mu);
    open = chooseCoding;
    if (!open) choosePending = true;
  }
  if (open) {
    open();
    log("coding tools: nothing is set up by itself; opened the Coding tools page to choose");
  } else {
    log("coding tools: nothing is set up by itself; choose in Coding tools, or run: curl -fsSL " +
        trimSlash(p->Origin) + "/install/setup.sh | sh");
  }
  (void)prefs::Update(dir, [](prefs::Prefs& q) { q.CodingFirstDone = true; });
  return true;
}

// Stores the callback and takes over an offer that came before it. The pending mark is read and
// cleared under one lock, so a single missed offer opens the page once, on a task of its own and
// without holding up the caller.
void updater::onChooseCoding(std::function<void()> open) {
  bool pending = false;
  {
    std::lock_guard<std::mutex> g(mu);
    chooseCoding = open;
    pending = choosePending;
    choosePending = false;
  }
  if (pending && open) {
    std::lock_guard<std::mutex> g(tasksMu_);
    tasks_.emplace_back([open] { open(); });
  }
}

// Records the time after a successful run; a failed refresh stays due for the next pass.
void updater::refreshCoding(const base::ContextPtr& ctx, const std::string& comps) {
  components::Store st{comps, {}, {}};
  auto setup = st.Use("ombix-setup");
  if (!setup) return;
  held setupHeld{std::move(*setup)};
  auto done = coding::Refresh(ctx, setupHeld.in.Folder, coding::ExecRunner);
  if (!done) {
    log("coding tools: " + done.error().Text());
    return;
  }
  log("coding tools refreshed: " + *done);
  const auto now = clock->Now();
  (void)prefs::Update(dir, [now](prefs::Prefs& q) { q.CodingRefreshed = now; });
}

bool updater::codingDue() {
  auto p = prefs::Load(dir);
  // Preferences that cannot be read, or hold no time yet, count as due.
  if (!p || !p->CodingRefreshed) return true;
  return clock->Now() - *p->CodingRefreshed > kRefreshEvery;
}

// Works in two phases: it repeats both set-up steps until both done marks are saved, then waits
// for sign-ins and runs the kx step after them, which can restore a lost key.
void updater::CodingFirst(const base::ContextPtr& ctx, const std::shared_ptr<base::Slot<bool>>& signIn) {
  const std::string comps = componentStore().Dir;
  for (;;) {
    setUpCodingFirst(ctx, comps);
    setUpKx(ctx, comps);
    // Loaded afresh because the steps report their outcome through the preferences, not through a
    // result used here.
    auto p = prefs::Load(dir);
    if (p && p->CodingFirstDone && p->KxFirstDone) break;
    // The first of: an hour, a sign-in, the end of the run.
    sleepOrWake(ctx, *signIn, kFirstEvery);
    if (ctx->IsDone()) return;
  }
  while (signIn->Take(ctx)) {
    if (ctx->IsDone()) return;
    setUpKx(ctx, comps);
  }
}

}  // namespace ombix::cmd
