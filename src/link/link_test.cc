/*
 * Drives the link's loop, token handling and pairing from the test thread, with the network, the
 * clock, the random source and the secret store all replaced. The fixture builds a link whose
 * dialler records each attempt and fails it, and runs the loop on a thread of its own. A test then
 * waits for the n-th sleep or dial, which fixes where the loop stands, and either advances the
 * fake clock or calls the link to end the wait. Where the clock is not advanced, a further sleep
 * or dial proves that the call itself ended the wait.
 */
#include "link/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "link/link_testutil.h"

namespace ombix::link {
namespace {

using base::Context;
using base::ContextPtr;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The link's loop against a dialler that never connects: the waits, the
// states and what each attempt would send, without a network.
class LinkLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { secrets_->Put(store::kPairingToken, "tok-1"); }
  // A std::thread destroyed while joinable ends the program, so the loop is joined here, before
  // the members it uses go away.
  void TearDown() override { Stop(); }

  std::shared_ptr<Link> Make(std::function<void(Config&)> adjust = nullptr) {
    Config c;
    // Plain ws passes CheckCredentialURL only because the host is loopback; with another host no
    // attempt would reach the dialler below.
    c.URL = "ws://127.0.0.1:9/cad-relay/ws";
    c.Secrets = secrets_;
    c.Version = "0.9.21";
    c.Platform = "windows";
    c.Handle = [](const ContextPtr&, const std::string&, const std::string&) { return std::string("{}"); };
    c.OnState = [this](const State& s, const std::string& why) { states_.Add(s, why); };
    c.Dial = [this](const ContextPtr&, const std::string& url, const wsclient::Headers& h)
        -> base::Result<std::shared_ptr<wsclient::Conn>> {
      std::lock_guard<std::mutex> l(mu_);
      dials_.push_back({url, h});
      cv_.notify_all();
      return base::Error("connection refused");
    };
    c.Clock = &clock_;
    c.Random = &random_;
    // Runs after the defaults are set, so a test can replace any of them.
    if (adjust) adjust(c);
    link_ = New(std::move(c));
    return link_;
  }
  void Start() {
    // A test that needs its own Config calls Make first; that link is then kept.
    if (!link_) Make();
    runner_ = std::thread([this] { link_->Run(ctx_); });
  }
  void Stop() {
    ctx_->Cancel();
    // Tests that never call Start have no thread to join.
    if (runner_.joinable()) runner_.join();
  }
  // Counts the dials since the fixture began, not since the call. The limit is real time,
  // independent of the fake clock.
  bool WaitDials(std::size_t n, milliseconds limit = milliseconds(10000)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return dials_.size() >= n; });
  }
  std::size_t Dials() {
    std::lock_guard<std::mutex> l(mu_);
    return dials_.size();
  }
  wsclient::Headers Headers(std::size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    // Returns a copy, so a test can index it without holding mu_ while the loop adds dials. An
    // attempt not yet made throws, so wait for it first.
    return dials_.at(i).second;
  }
  // The n-th wait (from 1) lies within [lo, hi].
  void ExpectSleep(std::size_t n, milliseconds lo, milliseconds hi) {
    auto d = clock_.WaitSleep(n);
    // ASSERT leaves only this helper; the calling test goes on after a failure.
    ASSERT_TRUE(d) << "no wait " << n;
    EXPECT_GE(*d, lo) << "wait " << n;
    EXPECT_LE(*d, hi) << "wait " << n;
  }
  // Lets the n-th wait run out.
  void Finish(std::size_t n) { clock_.Advance(*clock_.WaitSleep(n)); }

  std::shared_ptr<testing::MemSecrets> secrets_ = std::make_shared<testing::MemSecrets>();
  base::FakeClock clock_;
  // The fixed seed makes the jitter repeatable; the tests still check ranges, not exact values.
  base::SeededRandom random_{7};
  testing::StateLog states_;
  std::shared_ptr<Link> link_;
  ContextPtr ctx_ = Context::WithCancel(Context::Background());
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, wsclient::Headers>> dials_;
};

TEST_F(LinkLoopTest, FailedDialsWaitLongerEachTime) {
  Start();
  // The first wait is based on the default MinBackoff of 1 s, and the jitter keeps between half
  // and all of it.
  ExpectSleep(1, milliseconds(500), milliseconds(1000));
  Finish(1);
  ExpectSleep(2, milliseconds(1000), milliseconds(2000));
  Finish(2);
  ExpectSleep(3, milliseconds(2000), milliseconds(4000));
  // Waits 3 to 7 are based on 4, 8, 16, 32 and 60 s, the last being 64 s cut to the maximum, so
  // wait 8 stays at 60 s.
  for (std::size_t n = 3; n <= 7; ++n) Finish(n);
  // 8, 16, 32, then the largest ordinary wait: 60 s, waited as 30 to 60 s.
  ExpectSleep(8, seconds(30), seconds(60));
  // One dial precedes each wait, and the loop is held in wait 8, so the count cannot move on.
  EXPECT_EQ(Dials(), 8u);
  auto all = states_.All();
  ASSERT_GE(all.size(), 4u);
  EXPECT_THAT(std::vector(all.begin(), all.begin() + 4),
              ElementsAre(Pair("connecting", "connecting"), Pair("offline", "cannot reach the platform; retrying"),
                          Pair("connecting", "connecting"), Pair("offline", "cannot reach the platform; retrying")));
  EXPECT_EQ(link_->State(), "offline");
}

TEST_F(LinkLoopTest, SessionHeadersCarryTheTokenVersionAndInstance) {
  Start();
  ASSERT_TRUE(WaitDials(1));
  auto h = Headers(0);
  EXPECT_EQ(h["Authorization"], std::vector<std::string>{"Bearer tok-1"});
  EXPECT_EQ(h["X-Ombix-Helper-Version"], std::vector<std::string>{"0.9.21"});
  ASSERT_EQ(h["X-Ombix-Helper-Instance"].size(), 1u);
  EXPECT_EQ(h["X-Ombix-Helper-Instance"][0], link_->Instance());
  EXPECT_EQ(link_->Instance().size(), 32u);
  EXPECT_EQ(link_->Instance().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Checked as an exact count, so that a header added to the session's upgrade request shows up
  // here.
  EXPECT_EQ(h.size(), 3u);
}

TEST_F(LinkLoopTest, WithoutATokenItPollsUntilOneIsStored) {
  (void)secrets_->Delete(store::kPairingToken);
  Start();
  // The token poll has no jitter: both bounds are the default PairPoll.
  ExpectSleep(1, seconds(3), seconds(3));
  EXPECT_THAT(states_.All(), ElementsAre(Pair("needs_pairing", "not signed in yet")));
  Finish(1);
  ExpectSleep(2, seconds(3), seconds(3));
  // Resume ends the poll at once.
  link_->Resume();
  // The clock has not moved since wait 2 began, so a third wait shows that Resume ended it.
  ExpectSleep(3, seconds(3), seconds(3));
  EXPECT_EQ(Dials(), 0u);
  // So does Store, and the new token is used.
  ASSERT_TRUE(link_->Store("tok-2").has_value());
  ASSERT_TRUE(WaitDials(1));
  EXPECT_EQ(Headers(0)["Authorization"], std::vector<std::string>{"Bearer tok-2"});
  EXPECT_EQ(secrets_->Peek(store::kPairingToken), "tok-2");
  // An empty value counts as no token.
  ASSERT_TRUE(clock_.WaitSleep(4));
  secrets_->Put(store::kPairingToken, "");
  // Put writes behind the link's back and wakes nothing, so the loop has to be kicked to read the
  // store again.
  link_->Kick();
  // Searches from position 1, as position 0 holds the "needs_pairing" of the start.
  ASSERT_TRUE(states_.Wait("needs_pairing", 1));
}

TEST_F(LinkLoopTest, UnreadableSecretsAreRetriedWithGrowingWaits) {
  secrets_->FailGet(base::Error("Credential Manager: the keychain is locked"));
  Start();
  ExpectSleep(1, milliseconds(500), milliseconds(1000));
  EXPECT_THAT(states_.All(), ElementsAre(Pair("secrets_unavailable",
                                              "the saved sign-in cannot be read right now: Credential Manager: "
                                              "the keychain is locked")));
  Finish(1);
  ExpectSleep(2, milliseconds(1000), milliseconds(2000));
  // Without a readable token no connection is tried, yet the waits grow as they do after failed
  // dials.
  EXPECT_EQ(Dials(), 0u);
  auto err = link_->StoredToken();
  ASSERT_FALSE(err.has_value());
  // StoredToken passes on the store's own error, without the prefix that the state's reason
  // carries.
  EXPECT_EQ(err.error().Text(), "Credential Manager: the keychain is locked");
}

// A new sign-in is used at once, also while the loop waits between attempts.
TEST_F(LinkLoopTest, StoreAndForgetEndABackoff) {
  Start();
  // The clock is never advanced in this test, so every later dial comes from a call that ended a
  // wait.
  ASSERT_TRUE(clock_.WaitSleep(1));
  ASSERT_TRUE(link_->Store("tok-2").has_value());
  ASSERT_TRUE(WaitDials(2));
  EXPECT_EQ(Headers(1)["Authorization"], std::vector<std::string>{"Bearer tok-2"});
  ASSERT_TRUE(clock_.WaitSleep(2));
  ASSERT_TRUE(link_->Forget().has_value());
  ASSERT_TRUE(states_.Wait("needs_pairing"));
  EXPECT_FALSE(secrets_->Peek(store::kPairingToken));
  // A kick ends a back-off too.
  std::size_t waits = clock_.Count();
  secrets_->Put(store::kPairingToken, "tok-3");
  link_->Resume();
  ASSERT_TRUE(WaitDials(3));
  // The token poll of "needs_pairing" may have begun its sleep after waits
  // was read; the back-off after the failed dial is the first sleep that is
  // not the 3 s poll.
  std::size_t n = waits + 1;
  // Sleeps 1 and 2 were back-offs. If Count gave 2 and sleep 3 is the poll, n moves on to 4; if
  // the poll was already counted, n is 4 from the start.
  auto d = clock_.WaitSleep(n);
  ASSERT_TRUE(d);
  if (*d == std::chrono::seconds(3)) {
    ++n;
    ASSERT_TRUE(clock_.WaitSleep(n));
  }
  link_->Kick();
  ASSERT_TRUE(WaitDials(4));
}

TEST_F(LinkLoopTest, StoreAndForgetErrors) {
  // The loop is not started: these calls work without Run.
  Make();
  EXPECT_EQ(link_->Store("").error().Text(), "empty token");
  secrets_->FailSet(base::Error("disk full"));
  EXPECT_EQ(link_->Store("tok-2").error().Text(), "signed in, but could not store the token: disk full");
  secrets_->FailDelete(base::Error("cannot delete"));
  EXPECT_EQ(link_->Forget().error().Text(), "cannot delete");
  // Clears the failure, so the next Forget removes the token from SetUp, which the failed one had
  // left.
  secrets_->FailDelete(std::nullopt);
  ASSERT_TRUE(link_->Forget().has_value());
  EXPECT_EQ(*link_->StoredToken(), "");
  EXPECT_FALSE(link_->SendKX(base::json::Value{{"op", "x"}}));
}

TEST(CredentialURL, OnlyTLSOrLoopback) {
  // The scheme is matched without regard to case, and loopback covers the name, IPv4 and bracketed
  // IPv6.
  for (const char* ok : {"wss://relay.ombix.example/cad-relay/ws", "WSS://Relay.Example", "ws://127.0.0.1:41235/cad-relay/ws",
                         "ws://localhost:8080/x", "ws://[::1]:80/"}) {
    EXPECT_TRUE(CheckCredentialURL(ok).has_value()) << ok;
  }
  // A private address is not loopback, and http or https fails whatever the host.
  for (const char* bad : {"ws://relay.ombix.example/cad-relay/ws", "ws://10.0.0.1/", "http://127.0.0.1/", "https://relay.example/",
                          "relay.example", ""}) {
    EXPECT_FALSE(CheckCredentialURL(bad).has_value()) << bad;
  }
}

TEST_F(LinkLoopTest, NoCredentialGoesOutWithoutTLS) {
  // The answer of URLFunc wins over the loopback URL that Make sets.
  Make([](Config& c) { c.URLFunc = [] { return std::string("ws://relay.ombix.example/cad-relay/ws"); }; });
  auto err = link_->Redeem(ctx_, "123456");
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().Text(), HasSubstr("could not reach the platform: refusing to send the sign-in to"));
  Start();
  ExpectSleep(1, milliseconds(500), milliseconds(1000));
  EXPECT_EQ(link_->State(), "offline");
  // The address is checked before the dialler is called, for the loop as for Redeem.
  EXPECT_EQ(Dials(), 0u);
}

TEST_F(LinkLoopTest, RedeemThatCannotDial) {
  Make();
  auto err = link_->Redeem(ctx_, "123456");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "could not reach the platform: connection refused");
  ASSERT_EQ(Dials(), 1u);
  // A pairing request carries the code alone: no stored token, version or instance header.
  EXPECT_EQ(Headers(0), (wsclient::Headers{{"Authorization", {"Pairing 123456"}}}));
}

}  // namespace
}  // namespace ombix::link
