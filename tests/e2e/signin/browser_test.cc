// The browser way: Chromium (through the driver in tests/peers/browser)
// signs in on the fake site, and the result pages are looked at as the user
// sees them; then the loopback server itself, spoken to with raw requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "fakesite.h"
#include "signin/signin.h"

namespace ombix::signin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Control;
using testing::FakeSite;
using testing::Peer;
using json = base::json::Value;
using namespace std::chrono_literals;

// Compared as a whole string, by the browser tests and the raw requests alike, so a reordered or
// reworded policy fails both.
const char kCSP[] =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Where the tests leave the screenshots of the result pages.
std::string screenshotDir() { return OMBIX_SCREENSHOTS; }

// The parameter of a query, decoded.
std::string queryValue(const std::string& url, const std::string& key) {
  // A string without a question mark is parsed from its start: npos + 1 wraps to 0.
  auto q = url.find('?');
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(q + 1), params);
  auto it = params.find(key);
  // A missing key and a key with an empty value both give the empty string, so callers that need
  // the difference must look at the address itself.
  return it == params.end() ? "" : it->second;
}

// Collects the client's log lines. Browser may log from its own thread while the test reads, hence
// the lock on both sides.
class Logs {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    // A copy made under the lock, so the caller can walk it while more lines are added.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class BrowserTest : public ::testing::Test {
 protected:
  // One driver serves the whole suite. A failed ASSERT only leaves this function, with driverCtl_
  // still null; the check at the start of SetUp then stops each test.
  static void SetUpTestSuite() {
    auto p = Peer::Node("browser/browser.mjs", {"--exit-with-parent"});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    driver_ = p->release();
    // The driver's first line is JSON with its control port; nothing can be posted to it before
    // that is read.
    auto line = driver_->ReadJSONLine(30s);
    ASSERT_TRUE(line.has_value()) << "the browser driver did not start: " << driver_->Stderr();
    driverCtl_ = new Control((*line)["control"].get<int>());
  }
  static void TearDownTestSuite() {
    // The control goes before the peer it talks to. Deleting null does nothing, so this also works
    // after a start that failed half-way.
    delete driverCtl_;
    delete driver_;
    driverCtl_ = nullptr;
    driver_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(driverCtl_, nullptr);
    auto s = FakeSite::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    site_ = std::move(*s);
    auto st = driverCtl_->Get("/state");
    ASSERT_TRUE(st.has_value());
    // The driver outlives a single test and its visit numbers run on. Starting from the present
    // count keeps a test from taking an earlier test's visit: with 3 here, nextVisit asks for
    // visits after 3.
    visits_ = (*st)["visits"].get<int>();
  }
  // The answer is dropped, so a failed close does not fail a test that has passed.
  void TearDown() override { (void)driverCtl_->Post("/close", json::object()); }

  // A client whose browser is the driver: the address opened with action,
  // the page it ends on photographed when shot is not empty.
  Client client(const std::string& action, const std::string& shot = "") {
    Client c;
    c.Base = site_->Base();
    c.Device = {"dev-1", "Test PC", "windows", "0.9.21"};
    c.Log = [this](const std::string& line) { logs_.Add(line); };
    // Runs inside Browser. The address is kept in opened_ so a test can read the state and
    // redirect_uri later, and a failed post comes back as the failure to open a browser.
    c.Open = [this, action, shot](const std::string& url) -> base::Status {
      opened_ = url;
      // The visit's report is not taken from this answer; the tests fetch it later through
      // nextVisit.
      json how = {{"url", url}, {"action", action}, {"wait", false}};
      if (!shot.empty()) how["screenshot"] = screenshotDir() + "/" + shot;
      TRY(driverCtl_->Post("/open", how));
      return base::Ok();
    };
    return c;
  }

  // The report of the next visit the driver finishes.
  json nextVisit() {
    // Asks for visits numbered above the last one taken, waiting up to 20 seconds, since Browser
    // can return before the driver has finished its report.
    auto r = driverCtl_->Get("/visits?after=" + std::to_string(visits_) + "&wait=20000");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!r || (*r)["visits"].empty()) {
      // ASSERT needs a void function, so the failure is added by hand and an empty object
      // returned.
      ADD_FAILURE() << "no visit finished";
      return json::object();
    }
    json v = (*r)["visits"][0];
    // Moves on by one visit even when the answer lists several, so the next call gets the
    // following one.
    visits_ = v["id"].get<int>();
    EXPECT_FALSE(v.contains("error")) << v.value("error", "");
    return v;
  }
  // Loads an address with no action and hands back the driver's report at once. It also moves
  // visits_ to this visit, so a later nextVisit does not return it again.
  json open(const std::string& url) {
    auto r = driverCtl_->Post("/open", {{"url", url}, {"action", "none"}});
    EXPECT_TRUE(r.has_value());
    visits_ = (*r)["id"].get<int>();
    return *r;
  }

  // What every result page shows, whatever its words.
  void expectResultPage(const json& v, int status, bool success) {
    // Status and success are separate: a denied sign-in or a repeated redirect is answered with
    // 200 and still shows the "not connected" title and mark.
    EXPECT_EQ(v["status"], status);
    const json& h = v["headers"];
    EXPECT_EQ(h["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(h["cache-control"], "no-store");
    EXPECT_EQ(h["content-security-policy"], kCSP);
    EXPECT_EQ(h["referrer-policy"], "no-referrer");
    EXPECT_EQ(h["x-content-type-options"], "nosniff");
    EXPECT_EQ(v["lang"], "fa");
    EXPECT_EQ(v["dir"], "rtl");
    EXPECT_EQ(v["documentDirection"], "rtl");
    EXPECT_EQ(v["englishDirection"], "ltr");
    EXPECT_EQ(v["title"], success ? "Ombix: connected · اومبیکس: وصل شد" : "Ombix: not connected · اومبیکس: وصل نشد");
    EXPECT_EQ(v["mark"], success ? "✓" : "✕");
    EXPECT_EQ(v["scripts"], 0);
    EXPECT_TRUE(v["cspViolations"].empty()) << v["cspViolations"].dump();
    // The page loads nothing beyond itself.
    std::string loopback = v["finalUrl"].get<std::string>().substr(0, v["finalUrl"].get<std::string>().find("/callback"));
    int fromLoopback = 0;
    for (const auto& r : v["requests"]) {
      if (r["url"].get<std::string>().rfind(loopback, 0) == 0) {
        ++fromLoopback;
        EXPECT_EQ(r["type"], "document") << r.dump();
      }
    }
    EXPECT_EQ(fromLoopback, 1) << v["requests"].dump();
  }
  // The Persian paragraph and the English one.
  static std::pair<std::string, std::string> texts(const json& v) {
    const json& p = v["paragraphs"];
    // Paragraph 0 is the name line. With another count the empty pair makes the caller's text
    // comparison fail instead of indexing past the end.
    if (p.size() != 3) return {"", ""};
    return {p[1].get<std::string>(), p[2].get<std::string>()};
  }

  base::ContextPtr ctx_ = base::Context::Background();
  std::unique_ptr<FakeSite> site_;
  Logs logs_;
  std::string opened_;
  // The number of the last visit a test has taken; nextVisit and open move it forward.
  int visits_ = 0;
  static Peer* driver_;
  static Control* driverCtl_;
};

// Null until SetUpTestSuite succeeds, which SetUp relies on.
Peer* BrowserTest::driver_ = nullptr;
Control* BrowserTest::driverCtl_ = nullptr;

TEST_F(BrowserTest, AllowSignsInAndTheSuccessPageSaysSo) {
  // The relay must run first, because its two ports, one for control and one for its clients, are
  // arguments of the site started below.
  auto relay = Peer::Node("relay/relay.mjs", {"--exit-with-parent"});
  ASSERT_TRUE(relay.has_value());
  auto relayPorts = (*relay)->ReadJSONLine();
  ASSERT_TRUE(relayPorts.has_value());
  Control relayCtl((*relayPorts)["control"].get<int>());
  std::string relayURL = "ws://127.0.0.1:" + std::to_string((*relayPorts)["listening"].get<int>()) + "/cad-relay/ws";
  // The site from SetUp knows no relay. It is ended and replaced before any client is made, since
  // client() copies the site's address when called.
  site_.reset();
  auto s = FakeSite::Start({"--relay-url", relayURL, "--relay-control",
                            std::to_string((*relayPorts)["control"].get<int>())});
  ASSERT_TRUE(s.has_value());
  site_ = std::move(*s);

  auto t = client("allow", "signin-success.png").Browser(ctx_);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Account.Email, "user@example.com");
  // The client was never given this address; it reaches the token from the site, which got it as a
  // start argument.
  EXPECT_EQ(t->RelayURL, relayURL);
  // The site checked the verifier against the challenge it was shown.
  auto pkce = site_->Ctl().Get("/events?kind=pkce");
  ASSERT_EQ((*pkce)["events"].size(), 1u);
  EXPECT_EQ((*pkce)["events"][0]["ok"], true);
  // The token is one the relay now takes.
  auto relayState = relayCtl.Get("/state");
  EXPECT_THAT((*relayState)["tokens"], Contains(json{{"token", t->AccessToken}, {"channel", nullptr}, {"revoked", false}}));
  // Withdrawn at the site, it is withdrawn at the relay too.
  ASSERT_TRUE(client("none").Revoke(ctx_, t->AccessToken).has_value());
  relayState = relayCtl.Get("/state");
  EXPECT_THAT((*relayState)["tokens"], Contains(json{{"token", t->AccessToken}, {"channel", nullptr}, {"revoked", true}}));

  json v = nextVisit();
  expectResultPage(v, 200, true);
  EXPECT_THAT(v["finalUrl"].get<std::string>(), StartsWith("http://127.0.0.1:"));
  auto [fa, en] = texts(v);
  EXPECT_EQ(en, "Connected (user@example.com). You can close this tab and go back to your CAD app.");
  EXPECT_EQ(fa, "وصل شد (user@example.com). میتوانید این زبانه را ببندید و به برنامهٔ طراحی برگردید.");
  EXPECT_EQ(v["paragraphs"][0], "اومبیکس · Ombix");
  EXPECT_THAT(logs_.Lines(), ElementsAre("opened the browser for sign-in at " + site_->Base()));

  // The connect address as the site took it: ten keys, sorted, all known.
  auto connect = site_->Ctl().Get("/events?kind=connect");
  EXPECT_TRUE((*connect)["events"][0]["problems"].empty()) << (*connect)["events"][0].dump();
  // The page stands at the redirect address itself, with only the query added.
  EXPECT_EQ(queryValue(opened_, "redirect_uri"), v["finalUrl"].get<std::string>().substr(0, v["finalUrl"].get<std::string>().find('?')));
}

TEST_F(BrowserTest, TheSameRedirectAgainIsAlreadyFinished) {
  // No e-mail in the token; an exchange slow enough that the redirect can be
  // loaded again while the first one is still handled.
  ASSERT_TRUE(site_->Settings({{"account", nullptr}}).has_value());
  ASSERT_TRUE(site_->Endpoint("token", {{"delayMs", 3000}}).has_value());
  // Declared before the thread, as is the client: if an ASSERT leaves the test early, the jthread
  // is destroyed first and joins while both still exist.
  std::optional<base::Result<Token>> t;
  Client c = client("allow");
  // Kept because open() moves visits_ past both visits. If this is 4, the first visit is 5 and the
  // repeat 6, and asking after 6 would miss the first.
  int before = visits_;
  std::jthread signin([&] { t = c.Browser(ctx_); });
  // The site's decision carries the full redirect address, code and state included. Loading it
  // while the exchange is held for 3 seconds makes the second request arrive during the first.
  auto decided = site_->Ctl().Get("/events?kind=decided&wait=20000");
  ASSERT_TRUE(decided.has_value());
  ASSERT_FALSE((*decided)["events"].empty());
  std::string callback = (*decided)["events"][0]["redirect"];
  json again = open(callback);
  signin.join();
  ASSERT_TRUE(t->has_value()) << t->error().Text();

  // Answered with 200, yet not as a success: the repeat does not say how the sign-in ended.
  expectResultPage(again, 200, false);
  EXPECT_EQ(texts(again).second, "This sign-in is already finished. You can close this tab.");
  EXPECT_EQ(texts(again).first, "این ورود پیشتر انجام شده است. میتوانید این زبانه را ببندید.");
  // The first visit may end after the second.
  json first;
  for (int tries = 0; tries < 20 && first.is_null(); ++tries) {
    auto r = driverCtl_->Get("/visits?after=" + std::to_string(before) + "&wait=20000");
    ASSERT_TRUE(r.has_value());
    for (const auto& v : (*r)["visits"]) {
      // Both visits are in the list. The repeat was opened with the action "none", so the action
      // tells them apart.
      if (v["action"] == "allow") first = v;
    }
    // A poll returns as soon as it has some visit, which may be only the repeat; without the pause
    // the 20 tries could be used up at once.
    if (first.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(first.is_null());
  expectResultPage(first, 200, true);
  EXPECT_EQ(texts(first).second, "Connected. You can close this tab and go back to your CAD app.");
  EXPECT_EQ(texts(first).first, "وصل شد. میتوانید این زبانه را ببندید و به برنامهٔ طراحی برگردید.");
  // One exchange at the site, however often the redirect came.
  EXPECT_EQ((*site_->State())["exchanges"], 1);
}

TEST_F(BrowserTest, DenyEndsWithCancelledAndItsPage) {
  auto t = client("deny", "signin-denied.png").Browser(ctx_);
  ASSERT_FALSE(t.has_value());
  // A denial is an error of its own, distinct from the base::ErrCancelled that a cancelled context
  // gives.
  EXPECT_TRUE(t.error().Is(ErrCancelled)) << t.error().Text();
  json v = nextVisit();
  expectResultPage(v, 200, false);
  EXPECT_EQ(texts(v).second, "Sign-in cancelled. You can close this tab.");
  EXPECT_EQ(texts(v).first, "ورود لغو شد. میتوانید این زبانه را ببندید.");
  // A denial brings no code, so the token endpoint is not called.
  EXPECT_EQ((*site_->State())["exchanges"], 0);
}

TEST_F(BrowserTest, AnErrorDescriptionWithMarkupShowsAsText) {
  // Holds angle brackets, an ampersand and both kinds of quotes, the characters with a meaning in
  // HTML.
  const std::string description = R"(<b id="injected">bad</b> & 'quoted' "x")";
  ASSERT_TRUE(site_->Settings({{"connect", {{"error", "server_error"}, {"errorDescription", description}}}}).has_value());
  auto t = client("allow", "signin-error.png").Browser(ctx_);
  ASSERT_FALSE(t.has_value());
  const Error* o = OAuthErrorOf(t.error());
  ASSERT_NE(o, nullptr) << t.error().Text();
  EXPECT_EQ(o->Code, "server_error");
  // The error keeps the description exactly as sent; escaping belongs to the page alone.
  EXPECT_EQ(o->Description, description);
  json v = nextVisit();
  expectResultPage(v, 200, false);
  EXPECT_EQ(texts(v).second, "Sign-in failed: server_error: " + description);
  // The Persian paragraph leaves out the site's code and description, which stand only in the
  // English one.
  EXPECT_EQ(texts(v).first, "ورود انجام نشد.");
  // Text in the document, no element made of it.
  EXPECT_THAT(v["html"].get<std::string>(), HasSubstr("&lt;b id=\"injected\"&gt;bad&lt;/b&gt;"));
  EXPECT_THAT(v["html"].get<std::string>(), Not(HasSubstr("<b id=")));
}

TEST_F(BrowserTest, AChangedStateIsRefusedAndTheRightRedirectCompletes) {
  ASSERT_TRUE(site_->Settings({{"connect", {{"changeState", true}}}}).has_value());
  std::optional<base::Result<Token>> t;
  Client c = client("allow", "signin-wrong-state.png");
  // Browser goes on waiting after a refused redirect, so it needs its own thread; called directly,
  // it would block the test before the right redirect is sent.
  std::jthread signin([&] { t = c.Browser(ctx_); });
  json v = nextVisit();
  expectResultPage(v, 400, false);
  EXPECT_EQ(texts(v).second, "This sign-in link is not the one this computer started. Start again from Ombix.");
  EXPECT_EQ(texts(v).first, "این پیوند ورود از این رایانه شروع نشده است. از اومبیکس دوباره شروع کنید.");
  EXPECT_THAT(logs_.Lines(), Contains("sign-in callback with a state that does not match; ignored"));
  EXPECT_FALSE(t.has_value());

  // The same code with the state this computer made: signed in.
  std::string wrong = v["finalUrl"];
  std::string state = queryValue(opened_, "state");
  // Different text of equal length: the refusal cannot come from a length check alone.
  ASSERT_NE(queryValue(wrong, "state"), state);
  ASSERT_EQ(queryValue(wrong, "state").size(), state.size());
  // Only the state is exchanged for the one in opened_; path and code stay as the site sent them.
  // That this completes shows the refused redirect did not use up the code.
  std::string right = wrong.substr(0, wrong.find('?')) + "?code=" + queryValue(wrong, "code") + "&state=" + state;
  json done = open(right);
  signin.join();
  ASSERT_TRUE(t->has_value()) << t->error().Text();
  expectResultPage(done, 200, true);
}

TEST_F(BrowserTest, AnExchangeTheSiteRefusesShowsTheFailurePage) {
  ASSERT_TRUE(site_->Endpoint("token", {{"status", 400},
                                        {"body", {{"error", "invalid_grant"}, {"error_description", "the code expired"}}}})
                  .has_value());
  // No thread is needed here: unlike a wrong state, a refused exchange ends Browser.
  auto t = client("allow", "signin-refused.png").Browser(ctx_);
  ASSERT_FALSE(t.has_value());
  ASSERT_NE(OAuthErrorOf(t.error()), nullptr);
  EXPECT_EQ(t.error().Text(), "invalid_grant: the code expired");
  json v = nextVisit();
  expectResultPage(v, 200, false);
  // The description is followed directly by the advice to start again, with no full stop put
  // between them.
  EXPECT_EQ(texts(v).second, "Sign-in failed: invalid_grant: the code expired Start again from Ombix.");
  EXPECT_EQ(texts(v).first, "ورود انجام نشد. از اومبیکس دوباره شروع کنید.");
}

// The loopback server spoken to directly, without a browser.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeSite::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    site_ = std::move(*s);
  }

  // Starts Browser in a task; gives the connect address it opened.
  std::string start(base::Duration wait = 20s) {
    c_.Base = site_->Base();
    // The empty version is deliberate input: HostsPathsAndStates expects the connect address to
    // end in "&v=", the parameter kept without a value.
    c_.Device = {"dev-1", "Test PC", "windows", ""};
    c_.Wait = wait;
    c_.Log = [this](const std::string& line) { logs_.Add(line); };
    // Shared with the Open callback, so the signal still exists if Open is called after this
    // function has given up waiting.
    auto opened = std::make_shared<base::Signal>();
    c_.Open = [this, opened](const std::string& url) -> base::Status {
      // Open runs on the task's thread while start reads opened_ on the test's. The value is set
      // before the signal fires, so a waiter that wakes finds it.
      std::lock_guard<std::mutex> l(mu_);
      opened_ = url;
      opened->Fire();
      return base::Ok();
    };
    // c_ is fully set before the thread starts. Starting again is fine once the task is joined,
    // and result_ is then overwritten.
    task_ = std::jthread([this] { result_ = c_.Browser(ctx_); });
    EXPECT_TRUE(opened->WaitFor(10s));
    std::lock_guard<std::mutex> l(mu_);
    return opened_;
  }

  static httplib::Result get(int port, const std::string& target, const std::string& host,
                             const std::string& method = "GET") {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(10, 0);
    httplib::Headers headers = {{"Host", host}};
    if (method == "POST") return http.Post(target.c_str(), headers, "", "text/plain");
    return http.Get(target.c_str(), headers);
  }

  base::ContextPtr ctx_ = base::Context::Background();
  std::unique_ptr<FakeSite> site_;
  Client c_;
  Logs logs_;
  std::mutex mu_;
  std::string opened_;
  // Written by the task when Browser returns; join task_ before reading the outcome.
  std::optional<base::Result<Token>> result_;
  // Must stay the last member. Members are destroyed in reverse order, so the thread is joined
  // before the client, mutex and result it uses are gone.
  std::jthread task_;
};

TEST_F(LoopbackTest, HostsPathsAndStates) {
  std::string url = start();
  std::string redirect = queryValue(url, "redirect_uri");
  std::string state = queryValue(url, "state");
  EXPECT_EQ(state.size(), 43u);
  // A SHA-256 hash is 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url needs 43.
  EXPECT_EQ(queryValue(url, "code_challenge").size(), 43u);
  EXPECT_TRUE(url.ends_with("&v=")) << url;
  // stoi stops at the slash: "5000/callback" gives 5000. The next line rebuilds the address to
  // show that nothing else stood in it.
  int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
  ASSERT_EQ(redirect, "http://127.0.0.1:" + std::to_string(port) + "/callback");
  std::string p = std::to_string(port);

  // The request carries the right state and a denial, which would end the sign-in if it were
  // accepted, so the host is judged before the query. Among the refused are the right name with no
  // port, the neighbouring port, the IPv6 loopback and "localhost" in capitals.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + p, "127.0.0.1:" + std::to_string(port + 1), "127.0.0.1",
                                  "localhost", "[::1]:" + p, "LOCALHOST:" + p}) {
    auto r = get(port, "/callback?error=access_denied&state=" + state, host);
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 421) << host;
    EXPECT_EQ(r->body, "wrong host") << host;
  }
  // Paths match exactly: a trailing slash or the right state on another path still gets 404.
  for (const std::string& target : std::vector<std::string>{"/", "/callback/", "/favicon.ico", "/other?state=" + state}) {
    for (const char* method : {"GET", "POST"}) {
      auto r = get(port, target, "127.0.0.1:" + p, method);
      ASSERT_TRUE(r) << target;
      EXPECT_EQ(r->status, 404) << method << " " << target;
      EXPECT_EQ(r->body, "404 page not found");
    }
  }
  // One character of the state changed, the length kept: refused and noted.
  std::string wrong = state;
  // An 'A' becomes 'B' and everything else becomes 'A', so the last character always changes.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  // The lengths are 43, 42, 44 and 0, covering a wrong state of the right length, a cut one, a
  // longer one and none.
  for (const std::string& s : std::vector<std::string>{wrong, state.substr(0, 42), state + "A", std::string()}) {
    auto r = get(port, "/callback?code=c&state=" + s, "localhost:" + p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << s;
    EXPECT_THAT(r->body, HasSubstr("This sign-in link is not the one this computer started."));
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kCSP);
  }
  // Refused hosts and paths are not logged, or the count would be higher.
  EXPECT_EQ(logs_.Lines().size(), 5u);  // the opened line and four refusals
  // The right state without a code or an error: the wait goes on.
  auto r = get(port, "/callback?state=" + state, "localhost:" + p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(r->body, HasSubstr("The answer has no code. Start again from Ombix."));
  EXPECT_FALSE(result_.has_value());
  // "localhost" with the right port is taken.
  r = get(port, "/callback?error=access_denied&state=" + state, "localhost:" + p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  task_.join();
  EXPECT_TRUE(result_->error().Is(ErrCancelled));
  // The refused requests did carry a code, and it was not sent to the site.
  EXPECT_EQ((*site_->State())["exchanges"], 0);
}

TEST_F(LoopbackTest, NoRedirectInTimeAndThePortCloses) {
  auto t0 = std::chrono::steady_clock::now();
  std::string url = start(400ms);
  std::string redirect = queryValue(url, "redirect_uri");
  int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
  task_.join();
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->error().Is(ErrTimeout)) << result_->error().Text();
  // A wide bound over the 400 ms wait, to allow for slow machines while still catching a wait that
  // ignores its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // By the time Browser has returned nothing listens on the port, so the request fails to connect.
  EXPECT_FALSE(get(port, "/callback", "127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(Retryable(result_->error()));

  // The caller's cancellation is the caller's error, not a time-out.
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  // The task reads ctx_ when it starts, so it is replaced after the first task has been joined and
  // before the next start.
  ctx_ = cancelled;
  start(20s);
  // start has returned, so the browser was already opened and the wait is under way; with 20
  // seconds allowed, the cancellation is what ends it.
  cancelled->Cancel();
  task_.join();
  EXPECT_TRUE(result_->error().Is(base::ErrCancelled)) << result_->error().Text();
}

TEST_F(LoopbackTest, WithoutABrowserWaySignInTakesTheDeviceCode) {
  // Each case breaks one part of an otherwise working client; reason is the full error text
  // expected.
  struct Case {
    const char* name;
    std::function<void(Client&)> spoil;
    std::string reason;
  };
  const Case cases[] = {
      {"no listener", [](Client& c) { c.Listen = [] { return base::Result<Listener>(base::Error("no sockets here")); }; },
       ErrBrowserUnavailable.Text() + ": no loopback port: no sockets here"},
      {"no browser", [](Client& c) { c.Open = nullptr; }, ErrBrowserUnavailable.Text() + ": no browser"},
      {"the browser fails", [](Client& c) { c.Open = [](const std::string&) { return base::Status(base::Error("xdg-open: not found")); }; },
       ErrBrowserUnavailable.Text() + ": xdg-open: not found"},
  };
  for (const auto& c : cases) {
    Logs logs;
    Client cl;
    cl.Base = site_->Base();
    cl.Device = {"dev-1", "Test PC", "windows", "0.9.21"};
    cl.Open = [](const std::string&) { return base::Ok(); };
    cl.Log = [&](const std::string& line) { logs.Add(line); };
    // Takes the place of the pause in the device code way: no time passes, and the device is
    // approved at the site, so polling can succeed.
    cl.Sleep = [&](const base::ContextPtr&, base::Duration) { (void)site_->Ctl().Post("/device/approve", json::object()); };
    // Comes after the working values are set, so that it overrides them.
    c.spoil(cl);
    auto direct = cl.Browser(ctx_);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().Text(), c.reason) << c.name;
    EXPECT_TRUE(direct.error().Is(ErrBrowserUnavailable));
    // The same client that just failed in Browser now succeeds, and the log carries the reason
    // word for word.
    auto t = cl.SignIn(ctx_);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Text();
    EXPECT_THAT(logs.Lines(), Contains("browser sign-in unavailable (" + c.reason + "); using a device code")) << c.name;
  }
  // A site that does not offer helper sign-in stops SignIn before any way.
  ASSERT_TRUE(site_->Endpoint("probe", {{"status", 404}, {"body", ""}}).has_value());
  // Has neither a browser nor device details, yet the error is ErrUnsupported, which shows that
  // the probe comes first.
  Client cl;
  cl.Base = site_->Base();
  EXPECT_TRUE(cl.SignIn(ctx_).error().Is(ErrUnsupported));
}

}  // namespace
}  // namespace ombix::signin
