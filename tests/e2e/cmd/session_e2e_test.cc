// The session in this process against the fake site and Chromium: a sign-in
// superseded by a second, an untrusted relay, a chosen site that is not
// known, and the automatic sign-in's decisions on a fake clock. Against the
// test relay, with an App of this process: the sleep watch's reconnection,
// and a sign-out whose secret store cannot be read.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "base/files.h"
#include "base/text.h"
#include "cmd/session.h"
#include "env/env.h"
#include "fakesite.h"
#include "browserhome.h"
#include "home.h"
#include "signin/errors.h"
#include "store/folders.h"
#include "store/secrets.h"

namespace ombix::cmd::e2e {
namespace {

using ::testing::HasSubstr;
using json = base::json::Value;
using ombix::testing::Control;
using ombix::testing::FakeSite;

// The lines a session logs, kept for the test; the sink may be called from
// any thread.
class LogLines {
 public:
  // The returned function holds this object by pointer, so the LogLines must outlive every session
  // or thread that still logs through it.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(l);
    };
  }
  // Gives a copy taken under the lock, so a test can walk the lines while the session goes on
  // logging.
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SessionSignIn : public BrowserHome {
 protected:
  // Points this process at the test's home and fake site before the session exists. The session
  // has no App (nullptr), so these tests cover the sign-in and what it saves, not a relay
  // connection.
  void SetUp() override {
    Home::SetUp();
    ASSERT_NE(driver_, nullptr);
    auto st = FakeSite::Start();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    site_ = std::move(*st);
    // This process reads its folders as the program does, from this home.
    for (const auto& [k, v] : env()) {
      // The program's own variables stay out of this process, and the site comes from lookup_
      // below. The last argument 1 overwrites, so values left by an earlier test in this process
      // are replaced by this home's.
      if (k.starts_with("OMBIX_")) continue;
      ::setenv(k.c_str(), v.c_str(), 1);
    }
    origin_ = site_->Base();
    // The lambda reads origin_ at each call, so a test moves the session to another site just by
    // assigning origin_, without building a new session.
    lookup_ = std::make_unique<env::ScopedLookup>([this](const std::string& n) -> std::optional<std::string> {
      if (n == "OMBIX_APP_ORIGIN") return origin_;
      return std::nullopt;
    });
    auto dir = store::DefaultDir();
    ASSERT_TRUE(dir);
    s_ = std::make_unique<session>(nullptr, *dir);
    s_->lookup = [](const std::string&) { return std::nullopt; };
    s_->logTo = logs_.Sink();
  }
  // The session goes first because its log sink points at logs_, which is declared after s_ and
  // would otherwise be destroyed before it. The result of closing the browser is dropped, so a
  // failure there does not fail the test.
  void TearDown() override {
    s_.reset();
    lookup_.reset();
    (void)Control(driverPort_).Post("/close", json::object());
  }

  // Has Chromium act on an address the sign-in opened.
  base::Status act(const std::string& url, const std::string& action) {
    TRY(Control(driverPort_).Post("/open", {{"url", url}, {"action", action}, {"wait", false}}));
    return base::Ok();
  }
  // Counts sign-ins by their first log line, each match adding 1. The prefix has to stay equal to
  // the session's wording, or the tests that expect 0 would pass without proving anything.
  int attempts() {
    int n = 0;
    for (const auto& l : logs_.All()) n += l.starts_with("signing in on ");
    return n;
  }
  // A failed load comes back as default preferences, so a test that must tell an unreadable file
  // from an empty one has to call prefs::Load itself.
  prefs::Prefs saved() {
    auto p = prefs::Load(current());
    return p ? *p : prefs::Prefs{};
  }
  bool tokenStored() { return base::FileExists(current() + "/pairing-token.secret"); }

  std::unique_ptr<FakeSite> site_;
  std::string origin_;
  std::unique_ptr<env::ScopedLookup> lookup_;
  std::unique_ptr<session> s_;
  LogLines logs_;
};

TEST_F(SessionSignIn, ASupersededSignInStoresNothingAndBusyLastsUntilTheSecondEnds) {
  std::mutex mu;
  std::vector<std::string> opened;
  base::Signal secondOpened;
  // Runs on the sign-in threads, hence the lock. It only records the address and never acts on it,
  // so the first sign-in stays pending until the second one supersedes it.
  s_->open = [&](const std::string& url) -> base::Status {
    std::lock_guard<std::mutex> g(mu);
    opened.push_back(url);
    if (opened.size() == 2) secondOpened.Fire();
    return base::Ok();
  };
  auto ctx = base::Context::Background();
  base::Status first = base::Ok(), second = base::Ok();
  std::jthread t1([&] { first = s_->SignIn(ctx); });
  // Waits up to 500 x 10 ms = 5 s for the first sign-in to open its page. Without this the two
  // threads could start in either order, and opened[1] might belong to the first.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!opened.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::jthread t2([&] { second = s_->SignIn(ctx); });
  ASSERT_TRUE(secondOpened.WaitFor(20s));
  // The thread writes its result into first, so the value may be read only after the join. The
  // first sign-in ends here although nobody answered its page.
  t1.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "context canceled");
  // The second sign-in has opened its page but has no answer yet. The end of the first must not
  // clear the busy state or the site that the second one is using.
  EXPECT_TRUE(s_->Busy());
  EXPECT_EQ(s_->signingBase(), site_->Base());
  EXPECT_EQ(saved().Email, "");

  ASSERT_TRUE(act(opened[1], "allow"));
  t2.join();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(s_->Busy());
  EXPECT_EQ(saved().Email, "user@example.com");
  EXPECT_EQ(saved().RelayURL, "ws://127.0.0.1:" + std::to_string(site_->Port()) + "/cad-relay/ws");
  EXPECT_TRUE(tokenStored());
  EXPECT_EQ(s_->Account(), std::make_pair(std::string("user@example.com"), "127.0.0.1:" + std::to_string(site_->Port())));
}

TEST_F(SessionSignIn, AnUntrustedRelayOrAnUnknownChosenSiteStoresNothing) {
  // The site itself accepts the sign-in and only the relay it names is refused. The test therefore
  // shows that the relay is checked before the account or the token is stored.
  ASSERT_TRUE(site_->Settings({{"untrustedRelay", true}}));
  s_->open = [this](const std::string& url) { return act(url, "allow"); };
  base::Status st = s_->SignIn(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "signed in, but the relay relay.untrusted.example is neither the sign-in site nor a trusted host");
  EXPECT_EQ(saved().Email, "");
  EXPECT_FALSE(tokenStored());

  // The equal request counts show that the chosen site is turned down before anything is sent to
  // it. Being the site the lookup names, as in the sign-in above, does not make it one that can be
  // chosen.
  auto before = site_->Requests();
  ASSERT_TRUE(before);
  st = s_->ChooseSite(base::Context::Background(), site_->Base());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Could not sign in: that is not a site Ombix can sign in on");
  EXPECT_TRUE(s_->signInOpensPage());
  auto after = site_->Requests();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
}

// The clock is fake while the sign-ins run for real, so each step first waits for a report and
// only then moves the time. The attempt count separates a started sign-in from a call that Auto
// ignored.
TEST_F(SessionSignIn, AutoRetriesAnUnreachableSiteAfterTwoMinutesButNotACancelledOne) {
  base::FakeClock clock;
  s_->clock = &clock;
  std::mutex mu;
  std::vector<std::optional<base::Error>> reports;
  auto report = [&](const std::optional<base::Error>& e) {
    std::lock_guard<std::mutex> g(mu);
    reports.push_back(e);
  };
  // Waits in real time, up to 2000 x 10 ms = 20 s, until n reports have arrived. Auto returns
  // before its sign-in is over, so the result cannot be checked straight after the call.
  auto reported = [&](std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (reports.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto ctx = base::Context::Background();

  // In "unrecognized" for 29 minutes: nothing.
  s_->Auto(ctx, "unrecognized", clock.Now() - 29min, report);
  EXPECT_EQ(attempts(), 0);

  // Nothing listens here: the site cannot be reached.
  origin_ = "http://127.0.0.1:" + std::to_string(ombix::testing::FreePort());
  // Two minutes more than the call above is enough for a sign-in: 29 minutes in this state gives
  // no attempt and 31 minutes gives one.
  s_->Auto(ctx, "unrecognized", clock.Now() - 31min, report);
  ASSERT_TRUE(reported(1));
  ASSERT_TRUE(reports[0]);
  EXPECT_TRUE(signin::Retryable(reports[0])) << reports[0]->Text();
  // Neither this call nor the one 119 s later may start an attempt. The 2 s added after them make
  // 121 s since the failure, just past the two minutes, and the next call then makes attempt
  // number 2.
  s_->Auto(ctx, "needs_pairing", clock.Now(), report);
  clock.Advance(119s);
  s_->Auto(ctx, "needs_pairing", clock.Now(), report);
  EXPECT_EQ(attempts(), 1);
  clock.Advance(2s);

  // Now the site answers, and the user denies it in the browser.
  origin_ = site_->Base();
  s_->open = [this](const std::string& url) { return act(url, "deny"); };
  s_->Auto(ctx, "needs_pairing", clock.Now(), report);
  ASSERT_TRUE(reported(2));
  EXPECT_TRUE(reports[1] && reports[1]->Is(signin::ErrCancelled));
  EXPECT_EQ(attempts(), 2);
  // Ten minutes is well past the two-minute wait, so the unchanged count shows that a cancelled
  // sign-in is not merely delayed.
  clock.Advance(10min);
  s_->Auto(ctx, "needs_pairing", clock.Now(), report);
  EXPECT_EQ(attempts(), 2);
}

TEST_F(SessionSignIn, AutoOpensTheChooserOnceAndRespectsASignOut) {
  // With no site named, Auto asks for one instead of signing in. The second call under the same
  // conditions must not ask again, so asked stays at 1.
  origin_.clear();
  int asked = 0;
  s_->askSite = [&] { ++asked; };
  s_->Auto(base::Context::Background(), "needs_pairing", {}, nullptr);
  s_->Auto(base::Context::Background(), "needs_pairing", {}, nullptr);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(attempts(), 0);

  // A sign-out of an earlier run holds across a restart: a new session with
  // a hint does not sign in by itself.
  ASSERT_TRUE(prefs::Update(current(), [](prefs::Prefs& p) { p.SignedOut = true; }));
  origin_ = site_->Base();
  // A second session on the same folder shares no memory with s_, so it can know of the sign-out
  // only from the saved preferences. The origin is set again beforehand, which leaves SignedOut as
  // the reason not to sign in.
  session fresh(nullptr, current());
  fresh.logTo = s_->logTo;
  fresh.Auto(base::Context::Background(), "needs_pairing", {}, nullptr);
  EXPECT_FALSE(fresh.Busy());
  EXPECT_EQ(attempts(), 0);
}

// The pairing token in memory; reading it fails while broken is set, as a
// credential store that refuses to answer.
class BreakableSecrets : public store::Secrets {
 public:
  std::atomic<bool> broken{false};
  // Works even while broken is set, so a sign-out can delete a token that it could not read. The
  // counter goes up for an absent name too.
  base::Status Delete(std::string_view name) override {
    std::lock_guard<std::mutex> g(mu_);
    values_.erase(std::string(name));
    ++deletes;
    return base::Ok();
  }
  // The two failures stay distinct: a missing name gives ErrNotFound, meaning there is no token,
  // while broken gives another error, meaning that nobody knows.
  base::Result<std::string> Get(std::string_view name) override {
    if (broken) return base::Error("the credential store did not answer");
    std::lock_guard<std::mutex> g(mu_);
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return store::ErrNotFound;
    return it->second;
  }
  base::Status Set(std::string_view name, std::string_view value) override {
    std::lock_guard<std::mutex> g(mu_);
    values_[std::string(name)] = std::string(value);
    return base::Ok();
  }
  std::atomic<int> deletes{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

const std::string kRelayToken = "relay-token-of-the-session-tests";

// An App of this process online at the test relay, and a session on it
// whose clock is fake.
class SessionAtTheRelay : public Home {
 protected:
  // The token has to be in the store before the App runs, and it is the one the relay was started
  // with. Waiting for the first session means that the tests count from one connection already
  // seen.
  void SetUp() override {
    Home::SetUp();
    relay_ = relay({"--token", kRelayToken});
    ASSERT_TRUE(relay_.peer);
    ctl_ = std::make_unique<Control>(relay_.control);
    secrets_ = std::make_shared<BreakableSecrets>();
    ASSERT_TRUE(secrets_->Set(store::kPairingToken, kRelayToken));
    app::Options o;
    o.RelayURL = relayURL(relay_.port);
    o.Version = "0.9.21";
    o.Platform = "windows";
    o.StateDir = current();
    o.ExportDir = tmp_ / "exports";
    o.Secrets = secrets_;
    o.Port = -1;  // any free port
    o.NoAutoCAD = true;
    auto a = app::New(std::move(o));
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    app_ = *a;
    ctx_ = base::Context::WithCancel(base::Context::Background());
    runner_ = std::jthread([this] { (void)app_->Run(ctx_); });
    ASSERT_TRUE(waitSessions(1));
    s_ = std::make_unique<session>(app_, current());
    s_->clock = &clock_;
    s_->lookup = [](const std::string&) { return std::nullopt; };
    s_->logTo = logs_.Sink();
  }
  // Run ends through ctx_ and not through the thread's stop token, so Cancel has to come before
  // the assignment to runner_, which joins the thread and would otherwise wait forever. ctx_ is
  // null when SetUp stopped early.
  void TearDown() override {
    s_.reset();
    if (ctx_) ctx_->Cancel();
    runner_ = {};
  }

  // The relay's sessions so far: (upgrades, the ones still open).
  std::pair<int, int> sessions() {
    auto r = ctl_->Get("/connections");
    if (!r) return {-1, -1};
    int seen = 0, open = 0;
    for (const auto& c : (*r)["connections"]) {
      if (c["kind"] != "session") continue;
      ++seen;
      open += c["open"].get<bool>() && c["paired"].get<bool>();
    }
    return {seen, open};
  }
  // Waits until the relay has seen n sessions and one of them is open.
  bool waitSessions(int n, std::chrono::milliseconds limit = 15s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      auto [seen, open] = sessions();
      if (seen == n && open == 1) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "sessions at the relay: " << sessions().first << " seen, " << sessions().second << " open";
    return false;
  }
  std::vector<std::string> logs() { return logs_.All(); }

  Started relay_;
  std::unique_ptr<Control> ctl_;
  std::shared_ptr<BreakableSecrets> secrets_;
  std::shared_ptr<app::App> app_;
  base::ContextPtr ctx_;
  std::jthread runner_;
  base::FakeClock clock_;
  std::unique_ptr<session> s_;
  LogLines logs_;
};

TEST_F(SessionAtTheRelay, AWakeFromSleepIsOneNewConnectionAndTicksAreNone) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread watch([&] { s_->WatchSleep(ctx); });
  std::size_t sleeps = 1;
  // One round of the watch: wait until it sleeps, move the clock 15 s, then wait until its next
  // sleep is recorded. Only then has it finished looking at the clocks, so the caller can check
  // the result or jump the time.
  auto tick = [&] {
    ASSERT_EQ(clock_.WaitForSleepers(1), 1);
    clock_.Advance(15s);
    ++sleeps;
    for (int i = 0; i < 1000 && clock_.Sleeps().size() < sleeps; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(clock_.Sleeps().size(), sleeps);
  };
  for (int i = 0; i < 4; ++i) tick();
  // A wrong reconnection would take a moment to show at the relay, so the test gives it 300 ms
  // before counting.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sessions(), std::make_pair(1, 1)) << "a plain tick reconnected";
  // Only the wall clock jumps here, as after a computer's sleep. The four ticks before also add up
  // to 60 s, but in plain steps of 15 s, and must not count as a sleep.
  clock_.JumpWall(60s);
  tick();
  EXPECT_TRUE(waitSessions(2));
  // Two more ticks show that the jump is used up by one reconnection and not seen again on every
  // round.
  tick();
  tick();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sessions(), std::make_pair(2, 1));
  ctx->Cancel();
  watch.join();
  EXPECT_EQ(logs(), std::vector<std::string>{"woke from sleep; reconnecting"});
}

TEST_F(SessionAtTheRelay, ASignOutWhoseStoreCannotBeReadWithdrawsNothingAndSaysSo) {
  auto st = FakeSite::Start();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  std::unique_ptr<FakeSite> site = std::move(*st);
  ASSERT_TRUE(prefs::Update(current(), [&](prefs::Prefs& p) {
    p.Origin = site->Base();
    p.Email = "ada@example.com";
  }));
  // Set only now because the App needed the token to come online in SetUp. From here each read
  // fails while deletes still work.
  secrets_->broken = true;
  SignOutResult r = s_->SignOut(base::Context::Background());
  // Not complete and yet no error: the computer did sign out, and the message carries what is left
  // for the person to do.
  EXPECT_FALSE(r.Complete);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Message, "Signed out on this computer, but its saved sign-in could not be read to withdraw it at 127.0.0.1:" +
                           std::to_string(site->Port()) +
                           ". To be sure, disconnect this computer in Arvel Studio \u203a Connected computers.");
  // Nothing went to the site, the token was deleted all the same, the
  // relay's session closed, and the account is gone.
  auto asked = site->Requests();
  ASSERT_TRUE(asked.has_value());
  for (const auto& q : *asked) EXPECT_THAT(q.dump(), ::testing::Not(HasSubstr("revoke")));
  EXPECT_EQ(secrets_->deletes, 1);
  // The relay learns of the close a little later, so this polls for up to 200 x 25 ms = 5 s.
  for (int i = 0; i < 200 && sessions().second != 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(sessions().second, 0);
  auto p = prefs::Load(current());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->SignedOut);
  EXPECT_EQ(p->Email, "");
  EXPECT_THAT(logs(), ::testing::Contains(HasSubstr("the credential store did not answer")));
  for (const auto& l : logs()) EXPECT_THAT(l, ::testing::Not(HasSubstr(kRelayToken)));
}

// Calls the function directly, with a counter in place of the deletion. The last argument, true,
// says that the token could not be read, so the empty token is not taken for "nothing to
// withdraw".
TEST(SignOutWith, AnUnreadableTokenIsNotAComplete) {
  signin::Client c;
  c.Base = "https://ombix.com";
  int forgot = 0;
  SignOutResult r = signOutWith(
      base::Context::Background(), c, "", [&] { ++forgot; return base::Ok(); }, [](const std::string&) {}, true);
  EXPECT_EQ(forgot, 1);
  EXPECT_FALSE(r.Complete);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Message,
            "Signed out on this computer, but its saved sign-in could not be read to withdraw it at ombix.com. To be "
            "sure, disconnect this computer in Arvel Studio \u203a Connected computers.");
  // The same empty token without that argument means there was none. Nothing needs withdrawing,
  // and the sign-out is complete once the deletion succeeds.
  r = signOutWith(base::Context::Background(), c, "", [] { return base::Ok(); }, [](const std::string&) {});
  EXPECT_TRUE(r.Complete);
  EXPECT_EQ(r.Message, "Signed out. This computer is no longer connected to your account.");
  // When the deletion itself fails the computer is not signed out at all, and the message gives
  // the cause instead of advice about the site.
  r = signOutWith(base::Context::Background(), c, "", [] { return base::Status(base::Error("disk")); },
                  [](const std::string&) {});
  EXPECT_FALSE(r.Complete);
  EXPECT_EQ(r.Message, "Could not sign this computer out: disk");
}

}  // namespace
}  // namespace ombix::cmd::e2e
