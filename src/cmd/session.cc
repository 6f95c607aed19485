/*
 * Signs this computer in and out, and keeps the saved settings, the token and the login item in
 * step with that. A sign-in resolves the site, runs the browser or device-code flow, checks the
 * relay, saves the settings and last hands over the token. Auto runs this on a background thread
 * and ChooseSite after signing out any earlier account; both end up in signIn, where a generation
 * number lets the newest request win. The mutex mu guards the state these calls share and is not
 * held during network calls, while the task list and the login item have mutexes of their own.
 */
#include "cmd/session.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <iostream>

#include "base/text.h"
#include "base/url.h"
#include "cmd/cli.h"
#include "cmd/loginitem.h"
#include "env/env.h"
#include "ombix/version.h"
#include "platform/desktop.h"
#include "platform/hostname.h"
#include "platform/selfpath.h"
#include "store/defaultsecrets.h"
#include "store/folders.h"

namespace ombix::cmd {
namespace {

// The messages in describe promise a new try "in two minutes", so the two must change together.
constexpr auto kRetryPause = std::chrono::seconds(120);
// Bounds how long an unreachable site can delay a sign-out, since the local data is cleared only
// after this attempt.
constexpr auto kRevokeLimit = std::chrono::seconds(10);
constexpr auto kWatchTick = std::chrono::seconds(15);
// Three ticks long, so that a tick that merely runs late is not taken for a sleep.
constexpr auto kSleptAfter = std::chrono::seconds(45);
constexpr auto kUnrecognizedFor = std::chrono::minutes(30);
constexpr char kDisconnect[] = "To be sure, disconnect this computer in Arvel Studio \u203a Connected computers.";

std::string programPath() {
  auto p = platform::ProgramPath();
  return p ? *p : "";
}

// A missing folder and unreadable settings both look like a fresh install: no site, no email, not
// signed out.
prefs::Prefs loadOrEmpty(const std::string& dir) {
  if (dir.empty()) return {};
  auto p = prefs::Load(dir);
  return p ? *p : prefs::Prefs{};
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Yields "" for an address that does not parse, which trustedDeviceURL then turns down because it
// is neither https nor http.
std::string schemeOf(const std::string& address) {
  auto parts = base::SplitURL(address, base::kURLAnyScheme | base::kURLPathAsIs | base::kURLAllowSpace);
  return parts ? parts->scheme : "";
}

}  // namespace

// The tasks use this object, so they must end before its members go. Cancelling first keeps the
// join from waiting out a sign-in in progress, and the list is swapped out so that the join runs
// without the mutex.
session::~session() {
  Cancel();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void session::log(const std::string& text) {
  if (logTo) {
    logTo(text);
    return;
  }
  std::cerr << "ombix-app: " << text << "\n" << std::flush;
}

// Settings that cannot be read leave the saved site empty, and the flag, the environment and the
// program's path still take part.
origin::Resolution resolveOrigin() {
  std::string saved;
  if (auto dir = store::DefaultDir()) {
    if (auto p = prefs::Load(*dir)) saved = p->Origin;
  }
  return origin::Resolve(originFlag(), env::Get("ORIGIN"), programPath(), saved);
}

// A blank variable counts as unset. The host name loses a trailing ".local", which is six
// characters: "studio.local" becomes "studio".
std::string computerName(const Lookup& lookup) {
  std::string name = base::TrimSpace(lookup("COMPUTERNAME").value_or(""));
  if (!name.empty()) return name;
  name = platform::HostName();
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

base::Status openURL(const std::string& address) { return platform::Desktop::Default().OpenURL(address); }

void copyText(const std::string& text) { (void)platform::Desktop::Default().CopyText(text); }

base::Status session::SignIn(const base::ContextPtr& ctx) { return signIn(ctx, ""); }

// An empty choice means the resolved site. Nothing is stored until the flow has succeeded, the
// relay has passed its check and this is still the newest sign-in, so an earlier failure leaves
// the previous settings as they were.
base::Status session::signIn(const base::ContextPtr& parent, const std::string& chosen) {
  base::ContextPtr ctx;
  std::uint64_t gen = 0;
  {
    // Cancelling the predecessor, installing the new cancel function and taking a generation
    // number form one step, so that two sign-ins starting together agree on which is the newer.
    std::lock_guard<std::mutex> l(mu);
    if (cancel) cancel();
    ctx = base::Context::WithCancel(parent);
    cancel = [ctx] { ctx->Cancel(); };
    gen = ++generation_;
  }
  busy.store(true);
  // Only the latest sign-in clears the flags: one that was superseded ends
  // while its successor still runs, and the updater must keep waiting.
  struct Finish {
    session* s;
    std::uint64_t gen;
    base::ContextPtr ctx;
    ~Finish() {
      {
        std::lock_guard<std::mutex> l(s->mu);
        if (s->generation_ == gen) {
          s->loginBase.clear();
          s->busy.store(false);
        }
      }
      ctx->Cancel();
    }
  } finish{this, gen, ctx};

  origin::Resolution r = resolveOrigin();
  if (!chosen.empty()) {
    auto n = origin::Normalize(chosen);
    if (!n || !origin::IsSite(*n)) return base::Error(kNotASite);
    r = origin::Resolution{*n, "the site you chose", {}};
  }
  for (const std::string& note : r.Notes) log(note);
  log("signing in on " + r.Site + " (" + r.From + ")");
  {
    std::lock_guard<std::mutex> l(mu);
    loginBase = r.Site;
  }
  std::string id = TRY(prefs::DeviceID(dir));

  signin::Client c;
  c.Base = r.Site;
  c.Device = signin::Device{id, computerName(lookup), "windows", ombix::kVersion};
  c.Open = open ? open : openURL;
  c.Log = [this](const std::string& line) { log(line); };
  if (onDevice) {
    bool isDefault = r.From == origin::kSourceDefault;
    std::string site = r.Site;
    c.OnDeviceCode = [this, site, isDefault](const signin::DeviceCode& code) {
      signin::DeviceCode shown = code;
      // The code comes from the site and may end up on a terminal, so control characters are taken
      // out of the displayed copy. The flow's own code is left unchanged.
      shown.UserCode = printableCode(code.UserCode);
      onDevice(site, isDefault, shown);
    };
  }

  base::Result<signin::Token> token = base::Error("no sign-in ran");
  // The device flow first asks whether the site supports it, so an unsuitable site ends the
  // sign-in before a code is shown.
  if (forceDevice || preferDevice(lookup)) {
    TRY(c.Supported(ctx));
    token = c.DeviceFlow(ctx);
  } else {
    token = c.SignIn(ctx);
  }
  if (!token) return token.error();

  // A relay named by the site takes precedence over the one derived from its address. Either must
  // pass CheckRelay for this site before it is saved.
  std::string relay = token->RelayURL.empty() ? origin::RelayFor(r.Site) : token->RelayURL;
  auto checked = origin::CheckRelay(r.Site, relay);
  if (!checked) return base::Error::WithCause("signed in, but " + checked.error().Text(), checked.error());

  // A sign-in that a newer one replaced, or that was cancelled, stores
  // nothing: the user's latest request wins.
  {
    std::lock_guard<std::mutex> l(mu);
    if (generation_ != gen || ctx->IsDone()) return signin::ErrCancelled;
  }
  // The settings go first because the relay address is read from them before each dial: by the
  // time the app gets the token, the new relay is already on disk. Clearing SignedOut lets Auto
  // sign in again in later runs.
  TRY(prefs::Update(dir, [&](prefs::Prefs& p) {
    p.Origin = r.Site;
    p.RelayURL = *checked;
    p.Email = token->Account.Email;
    p.Name = token->Account.Name;
    p.SignedOut = false;
  }));
  if (app) {
    TRY(app->SignedIn(token->AccessToken));
    TRY(app->RefreshBridgeFile());
    noteChoice(std::nullopt);
    if (signedIn) signedIn();
    return base::Ok();
  }
  TRY(keepTokenNoApp(token->AccessToken));
  noteChoice(std::nullopt);
  return base::Ok();
}

base::Status session::keepTokenNoApp(const std::string& token) {
  return store::secretsIn(dir)->Set("pairing-token", token);
}

// After a sign-in has ended, the function still refers to its context, which Finish has already
// cancelled.
void session::Cancel() {
  std::lock_guard<std::mutex> l(mu);
  if (cancel) cancel();
}

SignOutResult session::SignOut(const base::ContextPtr& ctx) {
  {
    // The flag stops automatic sign-ins for this run and the saved SignedOut stops them after a
    // restart. Both come before the network call, so they hold even if that is slow or fails.
    std::lock_guard<std::mutex> l(mu);
    autoDone = true;
  }
  (void)prefs::Update(dir, [](prefs::Prefs& p) { p.SignedOut = true; });
  std::string token;
  bool unreadable = false;
  // The token must be read before forget runs, as it is needed to withdraw the sign-in. A read
  // error is remembered apart from "no token", because the closing message differs.
  if (app) {
    auto t = app->StoredToken();
    if (t) {
      token = *t;
    } else {
      log("could not read the stored token: " + t.error().Text());
      unreadable = true;
    }
  }
  std::string site = loadOrEmpty(dir).Origin;
  if (site.empty()) site = resolveOrigin().Site;
  signin::Client c;
  c.Base = site;
  // The settings are cleared even when Unpair fails, and Unpair's error is the one reported.
  // Origin is kept, so the next sign-in can still find the same site.
  auto forget = [this]() -> base::Status {
    base::Status fromApp = app ? app->Unpair() : base::Ok();
    auto cleared = prefs::Update(dir, [](prefs::Prefs& p) {
      p.RelayURL.clear();
      p.Email.clear();
      p.Name.clear();
    });
    if (!fromApp) return fromApp;
    if (!cleared) return cleared.error();
    return base::Ok();
  };
  return signOutWith(ctx, c, token, forget, [this](const std::string& line) { log(line); }, unreadable);
}

// Withdraws the token at the site first, then clears the local data whatever the site answered.
// Only a failed forget yields an error; a failed withdrawal yields a message that asks the user to
// disconnect by hand. With no token and no read error, the sign-out counts as complete.
SignOutResult signOutWith(const base::ContextPtr& ctx, const signin::Client& client, const std::string& token,
                          const std::function<base::Status()>& forget, const std::function<void(const std::string&)>& log,
                          bool unreadable) {
  std::optional<base::Error> revoked;
  if (!token.empty()) {
    auto limited = base::Context::WithTimeout(ctx, kRevokeLimit);
    base::Status st = client.Revoke(limited, token);
    limited->Cancel();
    if (!st) {
      revoked = st.error();
      log("sign-out: " + st.error().Text());
    }
  }
  if (base::Status st = forget(); !st) {
    return {"Could not sign this computer out: " + st.error().Text(), false, st.error()};
  }
  std::string host = origin::Host(client.Base);
  // This has to come before the test of revoked: an unreadable token was never sent, so revoked is
  // empty and the sign-out would otherwise be reported as complete.
  if (unreadable) {
    return {"Signed out on this computer, but its saved sign-in could not be read to withdraw it at " + host + ". " +
                kDisconnect,
            false, std::nullopt};
  }
  if (!revoked) return {kSignedOutComplete, true, std::nullopt};
  if (revoked->Is(signin::ErrUnsupported)) {
    return {"Signed out on this computer. " + host + " cannot withdraw the sign-in by itself: to be sure, disconnect "
                "this computer in Arvel Studio \u203a Connected computers.",
            false, std::nullopt};
  }
  return {"Signed out on this computer, but " + host + " could not be reached to withdraw its sign-in. " + kDisconnect,
          false, std::nullopt};
}

std::pair<std::string, std::string> session::Account() {
  prefs::Prefs p = loadOrEmpty(dir);
  return {p.Email, p.Origin.empty() ? "" : origin::Host(p.Origin)};
}

std::pair<std::string, std::string> session::SiteInfo() {
  prefs::Prefs p = loadOrEmpty(dir);
  return {p.Origin, p.Email};
}

// Detects sleep by the gap between two ticks. Normally 15 seconds pass; a gap of 60 exceeds the
// limit of 45 and makes the app reconnect, while exactly 45 does not. The loop ends once the
// clock's Sleep returns false.
void session::WatchSleep(const base::ContextPtr& ctx) {
  base::WallClock::time_point last = clock->Now();
  while (clock->Sleep(ctx, kWatchTick)) {
    base::WallClock::time_point now = clock->Now();
    if (now - last > kSleptAfter) {
      log("woke from sleep; reconnecting");
      if (app) app->Kick();
    }
    last = now;
  }
}

// The automatic flag changes only the advice added for an unreachable or busy site, the cases
// worded as passing. An expired, cancelled or unsupported sign-in has its own fixed advice.
std::string describe(const base::Error& err, bool automatic) {
  std::string again = automatic ? " Ombix tries again in two minutes, or choose Sign in." : " Choose Sign in to try again.";
  if (err.Is(signin::ErrCancelled)) return "Sign-in was cancelled in the browser. Choose Sign in to try again.";
  if (err.Is(signin::ErrTimeout)) return "The sign-in was not finished in time. Choose Sign in to try again.";
  if (err.Is(signin::ErrUnsupported)) {
    return "This site does not offer sign-in from Ombix yet: use a pairing code from Arvel Studio.";
  }
  if (err.Is(signin::ErrUnreachable)) return "The site could not be reached properly right now (" + err.Text() + ")." + again;
  if (const signin::Error* o = signin::OAuthErrorOf(err)) {
    if (o->Code == "invalid_grant") return "The sign-in link had expired. Choose Sign in to try again.";
    if (o->Code == "temporarily_unavailable" || o->Code == "slow_down") return "The site is busy right now." + again;
  }
  return "Could not sign in: " + err.Text();
}

// The automatic sign-in, the chooser and the site change.

bool NeedsSignIn(const std::string& state, base::WallClock::time_point since, base::WallClock::time_point now) {
  if (state == "needs_pairing") return true;
  // Only a state that lasts counts: at exactly 30 minutes the answer is still no, so a short
  // refusal does not start a sign-in.
  return state == "unrecognized" && now - since > kUnrecognizedFor;
}

// In an SSH session a browser opened on this computer would not appear in front of the user.
// Either variable being non-empty is enough.
bool preferDevice(const Lookup& lookup) {
  return !lookup("SSH_CONNECTION").value_or("").empty() || !lookup("SSH_TTY").value_or("").empty();
}

// True when nothing tells which site the user belongs to: the site is merely the default, no
// account was saved and the user did not sign out. Auto then asks instead of guessing. An SSH
// session is excluded.
bool noHint(const std::string& dir, const Lookup& lookup) {
  prefs::Prefs p = loadOrEmpty(dir);
  origin::Resolution r = origin::Resolve(originFlag(), env::Get("ORIGIN"), programPath(), p.Origin);
  return r.From == origin::kSourceDefault && p.Email.empty() && !p.SignedOut && !preferDevice(lookup);
}

bool session::signInOpensPage() {
  {
    std::lock_guard<std::mutex> l(mu);
    // After a failed choice the page opens again even if a site has been saved by then. The mutex
    // is released before noHint reads the settings from disk.
    if (choiceFailed) return true;
  }
  return noHint(dir, lookup);
}

std::string session::signingBase() {
  {
    std::lock_guard<std::mutex> l(mu);
    // The site is empty between the start of a sign-in and its resolution; the answer then comes
    // from resolving it here.
    if (busy.load() && !loginBase.empty()) return loginBase;
  }
  return resolveOrigin().Site;
}

// A token that cannot be read counts as absent.
bool session::hasStoredToken() {
  if (!app) return false;
  auto t = app->StoredToken();
  return t && !t->empty();
}

void session::noteChoice(const std::optional<base::Error>& err) {
  std::lock_guard<std::mutex> l(mu);
  choiceFailed = err.has_value();
}

// Meant to be called again and again with the current link state: each test below returns quietly
// when there is nothing to do. At most one automatic attempt is under way, and a new one follows
// only after a retryable failure.
void session::Auto(const base::ContextPtr& ctx, const std::string& state, base::WallClock::time_point since,
                   std::function<void(const std::optional<base::Error>&)> report) {
  if (!NeedsSignIn(state, since, clock->Now()) || busy.load()) return;
  if (noHint(dir, lookup)) {
    bool shownBefore = false;
    {
      // The chooser opens once per session object. Setting autoDone too means that no automatic
      // sign-in follows in this session, even once a site is known.
      std::lock_guard<std::mutex> l(mu);
      shownBefore = chooserShown;
      chooserShown = true;
      autoDone = true;
    }
    if (!shownBefore && askSite) askSite();
    return;
  }
  if (loadOrEmpty(dir).SignedOut) return;
  {
    std::lock_guard<std::mutex> l(mu);
    if (autoDone || clock->Now() < autoNext) return;
  }
  // A stored token holds back the sign-in only in this state; a long "unrecognized" state goes on
  // to a new sign-in despite it.
  if (state == "needs_pairing" && hasStoredToken()) return;
  {
    std::lock_guard<std::mutex> l(mu);
    autoDone = true;
  }
  // Set here as well as in signIn, so that callers see a sign-in under way before the new thread
  // gets to run.
  busy.store(true);
  std::lock_guard<std::mutex> l(tasksMu_);
  tasks_.emplace_back([this, ctx, report = std::move(report)] {
    base::Status st = SignIn(ctx);
    std::optional<base::Error> err;
    if (!st) err = st.error();
    // A passing failure reopens the way after the pause: one at 10:00:00 lets Auto try again from
    // 10:02:00. After success, or a failure that is not retryable, autoDone stays set.
    if (err && signin::Retryable(err) && !ctx->IsDone()) {
      std::lock_guard<std::mutex> l(mu);
      autoDone = false;
      autoNext = clock->Now() + kRetryPause;
    }
    if (report) report(err);
  });
}

base::Status session::ChooseSite(const base::ContextPtr& ctx, const std::string& site) {
  // A saved email marks an earlier account, which is signed out before the new sign-in. Its
  // outcome is only logged, so a failed sign-out does not block the change of site.
  if (!loadOrEmpty(dir).Email.empty()) log(SignOut(ctx).Message);
  base::Status st = signIn(ctx, site);
  std::optional<base::Error> err;
  if (!st) err = st.error();
  noteChoice(err);
  if (err) return base::Error::WithCause(describe(*err), *err);
  return base::Ok();
}

// Builds one line with a full command per known site, parted by bars: "p --origin A signin   |   p
// --origin B signin" for a program p and two sites.
std::string chooserLineFor(const std::string& program, bool device) {
  std::string out = "Where is your account? Run one of:  ";
  bool first = true;
  for (const std::string& site : origin::Sites()) {
    if (!first) out += "   |   ";
    first = false;
    out += program + " --origin " + site + " signin";
    if (device) out += " --device";
  }
  return out;
}

std::string printableCode(const std::string& text) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the whole character, so start to i spans its original bytes. Malformed
    // UTF-8 gives a negative value and is skipped. The letters AB, a tab and CD come out as
    // "ABCD".
    U8_NEXT(s, i, n, c);
    if (c < 0) continue;
    // Letters, marks, numbers, punctuation, symbols and the plain blank;
    // control and format characters (a zero-width joiner) and other spaces
    // are dropped.
    bool keep = c == 0x20 ||
                (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
    if (keep) out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return base::TrimSpace(out);
}

// Accepts an address only on the site's own host, compared without regard to case. Plain http
// passes only if the site itself uses http, so an https site cannot send the user to an
// unencrypted page.
bool trustedDeviceURL(const std::string& site, const std::string& address) {
  if (address.empty()) return false;
  std::string host = origin::Host(address);
  if (host.empty() || base::ToLowerASCII(host) != base::ToLowerASCII(origin::Host(site))) return false;
  std::string scheme = schemeOf(address);
  if (scheme == "https") return true;
  return scheme == "http" && schemeOf(site) == "http";
}

// Gives the first listed site that differs from this one, ignoring trailing slashes, or "" when
// there is none.
std::string otherSite(const std::string& site) {
  std::string mine = trimSlashes(site);
  for (const std::string& s : origin::Sites()) {
    if (trimSlashes(s) != mine) return s;
  }
  return "";
}

std::string deviceSignInBlock(const std::string& site, bool defaultSite, const signin::DeviceCode& code) {
  std::string out = fmt::format("Sign in to Ombix on {}:\n", origin::Host(site));
  // Addresses from the server are printed only if they pass the check against the site. The plain
  // address is preferred, then the complete one; if neither passes, the address is built from the
  // site itself, so the user still gets somewhere to enter the code.
  if (trustedDeviceURL(site, code.VerificationURI)) {
    out += fmt::format("  Open   {}\n  Enter  {}\n", code.VerificationURI, code.UserCode);
    if (trustedDeviceURL(site, code.VerificationURIComplete)) {
      out += fmt::format("  (or open {})\n", code.VerificationURIComplete);
    }
  } else if (trustedDeviceURL(site, code.VerificationURIComplete)) {
    out += fmt::format("  Open   {}\n  Enter  {}\n", code.VerificationURIComplete, code.UserCode);
  } else {
    out += fmt::format("  Open   {}/cad/device\n  Enter  {}\n", trimSlashes(site), code.UserCode);
  }
  if (defaultSite) {
    if (std::string other = otherSite(site); !other.empty()) {
      out += fmt::format("Account on another site? Run: {} --origin {} signin --device\n", kCliProgram, other);
    }
  }
  // Rounds up to whole minutes: 600 seconds give 10 and 61 give 2. A missing or negative lifetime
  // is shown as 10.
  long long minutes = code.ExpiresIn < 1 ? 10 : (code.ExpiresIn + 59) / 60;
  out += fmt::format("Waiting for you to finish. The code works for {} minutes.", minutes);
  return out;
}

// The login item.

void session::Autostart() {
  // Shared with SetAutostart, and taken before the setting is read, so that this check cannot
  // switch the item back on over a choice made at the same moment.
  std::lock_guard<std::mutex> l(autostartMu_);
  if (env::Off("AUTOSTART") || loadOrEmpty(dir).Autostart == "off") return;
  auto path = target ? target() : loginTarget();
  if (!path) {
    log("not setting the login item: " + path.error().Text());
    return;
  }
  if (base::Status st = loginItems.On(*path); !st) {
    log("could not set Ombix to start at login: " + st.error().Text());
    return;
  }
  (void)prefs::Update(dir, [](prefs::Prefs& p) {
    // Fills in only an unset choice, so an existing one is left as it is.
    if (p.Autostart.empty()) p.Autostart = "on";
  });
}

// The login item changes first and the choice is saved only if that worked, so a failure does not
// leave a setting that was never applied. The saved "off" is what keeps Autostart and the
// updater's rename from setting the item again.
base::Status session::SetAutostart(bool on) {
  std::lock_guard<std::mutex> l(autostartMu_);
  if (on) {
    std::string path = TRY(target ? target() : loginTarget());
    TRY(loginItems.On(path));
  } else {
    TRY(loginItems.Off());
  }
  auto written = prefs::Update(dir, [on](prefs::Prefs& p) { p.Autostart = on ? "on" : "off"; });
  if (!written) return written.error();
  return base::Ok();
}

// Asks the login item itself, not the saved choice, so a change made outside this program can show
// here.
bool session::AutostartOn() { return loginItems.Enabled(); }

}  // namespace ombix::cmd
