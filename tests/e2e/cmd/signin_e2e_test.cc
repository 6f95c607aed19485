// This computer's sign-in as processes: "signin" in Chromium (through the
// driver and xdg-open) and with a device code, "signout" with the token
// withdrawn at the fake site and at the test relay, and "origin".
#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "fakesite.h"
#include "browserhome.h"
#include "home.h"
#include "prefs/prefs.h"

namespace ombix::cmd::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = base::json::Value;
using ombix::testing::Control;
using ombix::testing::FakeSite;

class SignIn : public BrowserHome {
 protected:
  // The relay starts before the site because the site is given its address and its control port:
  // it names the relay in a sign-in and reaches it when a token is withdrawn. The browser allows
  // by default, and tests that need another answer post their own plan.
  void SetUp() override {
    Home::SetUp();
    ASSERT_NE(driver_, nullptr);
    relay_ = relay();
    ASSERT_TRUE(relay_.peer);
    auto s = FakeSite::Start({"--relay-url", relayURL(relay_.port), "--relay-control", std::to_string(relay_.control)});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    site_ = std::move(*s);
    ASSERT_TRUE(browser().Post("/plan", {{"action", "allow"}}));
  }
  void TearDown() override { (void)browser().Post("/close", json::object()); }

  Control relayCtl() { return Control(relay_.control); }

  // No RELAY override: the helper dials what the sign-in saved.
  Env signinEnv() {
    // The script in BROWSER is what xdg-open runs, and it finds the driver through the control
    // port. Without these two variables the sign-in page would not reach the test's Chromium.
    return {{"OMBIX_APP_RELAY", ""},
            {"BROWSER", ombix::testing::PeersDir() + "/browser/browser.sh"},
            {"OMBIX_TEST_BROWSER_CONTROL", std::to_string(driverPort_)}};
  }

  // A failed load reads as default preferences, so the checks for an empty Email rely on the other
  // checks beside them.
  prefs::Prefs saved() {
    auto p = prefs::Load(current());
    return p ? *p : prefs::Prefs{};
  }
  // Without a session bus the token lives in the protected file alone.
  bool tokenStored() { return base::FileExists(current() + "/pairing-token.secret"); }

  // The tokens the site issued.
  std::vector<json> tokens() {
    // An unreachable site gives an empty list, which then fails the caller's check on the number
    // of tokens.
    auto st = site_->State();
    if (!st) return {};
    return (*st)["tokens"].get<std::vector<json>>();
  }

  // A failed request to the relay counts as not online yet, so the loop goes on until the limit.
  bool relayOnline(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto st = relayCtl().Get("/state");
      if (st && (*st)["online"] == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The helper in a session with the Secret Service (gnome-keyring in a
  // private session bus), where a computer without a token is simply not
  // signed in; once its bridge file is written.
  std::unique_ptr<Peer> startInSession(const Env& extra) {
    // The keyring is unlocked with the password from the pipe, and the helper starts only if that
    // worked. Through exec it takes the shell's place, and the quotes keep a program path with a
    // blank in one piece.
    std::string script = "printf e2e-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec '" +
                         std::string(OMBIX_APP_PROGRAM) + "' run";
    // The process held here is dbus-run-session and not the helper, so its exit status says
    // nothing about the helper. Tests that use it check only that it ended.
    auto p = Peer::Start({"dbus-run-session", "--", "sh", "-c", script}, env(extra));
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return nullptr;
    }
    if (!waitForFile(current() + "/bridge.json", 20s)) {
      ADD_FAILURE() << "the helper did not start: " << (*p)->Stderr();
      return nullptr;
    }
    return std::move(*p);
  }

  // Members are destroyed in reverse order, so the site, which was given the relay's ports, goes
  // before the relay.
  Started relay_;
  std::unique_ptr<FakeSite> site_;
};

TEST_F(SignIn, TheBrowserWayReachesTheWaitingHelperAndSignOutWithdrawsIt) {
  Env e = signinEnv();
  // The helper runs before there is any token. Coming online later therefore shows that it picks
  // up what another process saved, without a restart.
  auto helper = startHelper(current(), e);
  ASSERT_TRUE(helper);

  Outcome in = app({"--origin", site_->Base(), "signin"}, e, 60s);
  ASSERT_EQ(in.status, 0) << in.err;
  std::string host = "127.0.0.1:" + std::to_string(site_->Port());
  EXPECT_EQ(in.out, "Signed in as user@example.com on " + host + ". A running helper connects within seconds.\n");
  EXPECT_THAT(in.err, HasSubstr("ombix-app: signing in on " + site_->Base() + " (flag)"));
  prefs::Prefs p = saved();
  EXPECT_EQ(p.Origin, site_->Base());
  EXPECT_EQ(p.RelayURL, relayURL(relay_.port));
  EXPECT_EQ(p.Email, "user@example.com");
  EXPECT_FALSE(p.SignedOut);
  EXPECT_TRUE(relayOnline(15s)) << helper->Stderr();

  // A third process signs out while the helper is still connected, so the close at the relay comes
  // from the withdrawn token and not from the helper ending.
  Outcome out = app({"signout"}, {{"OMBIX_APP_RELAY", ""}});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Signed out. This computer is no longer connected to your account.\n");
  auto issued = tokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0]["revoked"], true);
  // Holds the request for up to 10 s until a close is recorded. 1008 is WebSocket's close code for
  // a policy violation, so the relay ended the session and it did not simply drop.
  auto closed = relayCtl().Get("/events?after=0&kind=close&wait=10000");
  ASSERT_TRUE(closed);
  EXPECT_THAT(closed->dump(), HasSubstr("1008"));
  p = saved();
  EXPECT_TRUE(p.SignedOut);
  EXPECT_EQ(p.Email, "");
  EXPECT_EQ(p.RelayURL, "");
  EXPECT_FALSE(tokenStored());

  // The token is in no output and no log.
  std::string token = issued[0]["token"].get<std::string>();
  // An empty token would be found in every text and make the checks below fail for the wrong
  // reason.
  ASSERT_FALSE(token.empty());
  // The helper is stopped before its log is read, so lines written while it shuts down are
  // searched too.
  EXPECT_EQ(stop(*helper), 0);
  for (const std::string& text : {in.out, in.err, out.out, out.err, helper->Stderr()}) {
    EXPECT_THAT(text, Not(HasSubstr(token)));
  }
}

TEST_F(SignIn, TheDeviceWayPrintsTheSitesOwnPageAndTheCleanCode) {
  // The site names a page on another host and a life of 61 s. The program must print the page of
  // the site it was given, and it rounds the time up: 61 s becomes 2 minutes.
  ASSERT_TRUE(site_->Settings({{"device", {{"otherHost", true}, {"expires_in", 61}}}}));
  auto p = start({"--origin", site_->Base(), "signin", "--device"}, signinEnv());
  ASSERT_TRUE(p);
  std::vector<std::string> block;
  // The program keeps running while it waits for the person, so the test stops at the last line of
  // the block instead of reading to the end. A read that gives nothing within 20 s ends the loop
  // too, and the size check then fails.
  while (auto line = p->ReadLine(20s)) {
    block.push_back(*line);
    if (std::string_view(*line).starts_with("Waiting for you")) break;
  }
  std::string host = "127.0.0.1:" + std::to_string(site_->Port());
  ASSERT_EQ(block.size(), 4u) << p->Stderr();
  EXPECT_EQ(block[0], "Sign in to Ombix on " + host + ":");
  EXPECT_EQ(block[1], "  Open   " + site_->Base() + "/cad/device");
  // Cuts the 9 characters of the label, so "  Enter  ABCD" gives "ABCD". The rest is typed exactly
  // as printed, so a stray character in the line would make the sign-in fail.
  std::string code = block[2].substr(std::string("  Enter  ").size());
  EXPECT_EQ(block[3], "Waiting for you to finish. The code works for 2 minutes.");
  auto typed = browser().Post("/open", {{"url", site_->Base() + "/cad/device"}, {"action", "type"}, {"code", code}});
  ASSERT_TRUE(typed) << typed.error().Text();
  ASSERT_EQ(p->Wait(30s), 0) << p->Stderr();
  EXPECT_EQ(restOfOutput(*p), "Signed in as user@example.com on " + host + ". A running helper connects within seconds.\n");
  EXPECT_TRUE(tokenStored());
}

// The denial is posted only after the waiting line, because before it the site may not have issued
// a code to deny.
TEST_F(SignIn, ADeniedDeviceCodeIsCancelled) {
  auto p = start({"--origin", site_->Base(), "signin", "--device"}, signinEnv());
  ASSERT_TRUE(p);
  while (auto line = p->ReadLine(20s)) {
    if (std::string_view(*line).starts_with("Waiting for you")) break;
  }
  ASSERT_TRUE(site_->Ctl().Post("/device/deny", json::object()));
  ASSERT_EQ(p->Wait(30s), 1);
  EXPECT_THAT(p->Stderr(), HasSubstr("ombix-app: Sign-in was cancelled in the browser. Choose Sign in to try again.\n"));
  EXPECT_FALSE(tokenStored());
}

// Neither a flag nor a variable names a site, so the command ends with the two commands to choose
// from. The empty request list shows that it did not try one of them first.
TEST_F(SignIn, WithoutAHintTheChooserLineAndNoRequest) {
  Outcome o = app({"signin", "--device"}, signinEnv());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "ombix-app: Where is your account? Run one of:  ombix-app-cli.exe --origin https://ombix.com signin --device   "
            "|   ombix-app-cli.exe --origin https://chat.delvoran.com signin --device\n");
  auto reqs = site_->Requests();
  ASSERT_TRUE(reqs);
  EXPECT_TRUE(reqs->empty());
}

// Each round signs in afresh, as the round before removed the token. The case with the site down
// has to stay last because it destroys the site for good.
TEST_F(SignIn, ASignOutTheSiteCannotTakeIsIncompleteAndForgetsAllTheSame) {
  struct Case {
    json how;  // the revoke endpoint's answer; null: the site is down
    std::string sentence;
  } cases[] = {
      {{{"status", 404}}, "Signed out on this computer. 127.0.0.1:PORT cannot withdraw the sign-in by itself: to be "
                          "sure, disconnect this computer in Arvel Studio \u203a Connected computers."},
      {nullptr, "Signed out on this computer, but 127.0.0.1:PORT could not be reached to withdraw its sign-in. To be "
                "sure, disconnect this computer in Arvel Studio \u203a Connected computers."},
  };
  for (const Case& c : cases) {
    Outcome in = app({"--origin", site_->Base(), "signin"}, signinEnv(), 60s);
    ASSERT_EQ(in.status, 0) << in.err;
    std::string sentence = c.sentence;
    // The port is known only at run time. It is filled in before the site may be reset below,
    // since the port is read from the site object.
    sentence.replace(sentence.find("PORT"), 4, std::to_string(site_->Port()));
    if (c.how.is_null()) {
      site_.reset();
    } else {
      ASSERT_TRUE(site_->Endpoint("revoke", c.how));
    }
    Outcome out = app({"signout"}, {{"OMBIX_APP_RELAY", ""}});
    // The status is 0 in both cases: the computer has forgotten its sign-in, and only the printed
    // sentence tells that the site may still hold it.
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, sentence + "\n");
    EXPECT_FALSE(tokenStored());
    EXPECT_EQ(saved().Email, "");
  }
}

TEST_F(SignIn, OriginNamesTheSiteAndWhy) {
  // The flag's address has a scheme that is not accepted, so it is passed over with a note and the
  // variable below it in rank decides. The newline in the next check keeps the note off the
  // answer's line.
  Outcome o = app({"--origin", "ftp://x", "origin"}, {{"OMBIX_APP_ORIGIN", site_->Base()}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("note: "));
  EXPECT_TRUE(o.out.ends_with("\n" + site_->Base() + " (env)\n")) << o.out;

  // A copied program with "origin.txt" beside it, then one with a download
  // name with a copy mark.
  fs::create_directories(tmp_ / "copy");
  // The program looks beside its own file, so it is copied into a folder of its own where the text
  // file cannot affect other runs. The line break at the end of the file is not part of the
  // answer.
  fs::copy_file(OMBIX_APP_PROGRAM, tmp_ / "copy/ombix-app.exe");
  ASSERT_TRUE(base::WritePrivate(tmp_ / "copy/origin.txt", "https://chat.delvoran.com\n"));
  o = run(tmp_ / "copy/ombix-app.exe", {"origin"});
  EXPECT_EQ(o.out, "https://chat.delvoran.com (origin.txt)\n");
  fs::create_directories(tmp_ / "dl");
  // The site is the part of the file name after the two dashes, without the " (1)" that a browser
  // adds to a second download.
  fs::copy_file(OMBIX_APP_PROGRAM, tmp_ / "dl/ombix-app--chat.delvoran.com (1).exe");
  o = run(tmp_ / "dl/ombix-app--chat.delvoran.com (1).exe", {"origin"});
  EXPECT_EQ(o.out, "https://chat.delvoran.com (download name)\n");
  o = app({"origin"});
  EXPECT_EQ(o.out, "https://ombix.com (default)\n");
}


TEST_F(SignIn, WithoutASiteHintTheHelperOpensItsCodingToolsPageToChooseOne) {
  // Skips instead of failing where a tool is missing, before any process is started. GTEST_SKIP
  // returns from the test, so it has to stand in the test body itself.
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!ombix::testing::OnPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  // The page opened here is the helper's own and has no sign-in to allow, so the default plan is
  // switched off. The visit count is taken next, so only pages opened after this point are looked
  // at.
  ASSERT_TRUE(browser().Post("/plan", {{"action", "none"}}));
  auto before = browser().Get("/state");
  ASSERT_TRUE(before.has_value());
  Env e = signinEnv();
  e["OMBIX_APP_KX"] = "off";
  auto helper = startInSession(e);
  ASSERT_TRUE(helper);
  // The first tick asks for the site: the page opens with its secret.
  auto visited = browser().Get("/visits?after=" + std::to_string((*before)["visits"].get<int>()) + "&wait=20000");
  ASSERT_TRUE(visited.has_value());
  ASSERT_FALSE((*visited)["visits"].empty()) << helper->Stderr();
  json v = (*visited)["visits"][0];
  std::string url = v["url"];
  EXPECT_THAT(url, ::testing::StartsWith("http://127.0.0.1:"));
  ASSERT_NE(url.find("/#"), std::string::npos) << url;
  // The 2 is the length of "/#". With port 4000 the mark stands at 21, so an address of 55
  // characters leaves 55 - 21 - 2 = 32 for the secret.
  EXPECT_EQ(url.size() - url.find("/#") - 2, 32u) << url;
  EXPECT_EQ(v["status"], 200) << v.dump();
  EXPECT_EQ(v["title"], "Ombix · Coding tools");
  // The page takes the part from "#" on out of its address once it has loaded, so the secret does
  // not stay in the address bar.
  EXPECT_EQ(v["finalUrl"], url.substr(0, url.find('#')));
  EXPECT_TRUE(stop(*helper).has_value());
}

TEST_F(SignIn, TheTraysAutomaticSignInRunsThroughTheBrowserAndASecondStartIsTold) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!ombix::testing::OnPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  Env e = signinEnv();
  e["OMBIX_APP_ORIGIN"] = site_->Base();
  e["OMBIX_APP_KX"] = "off";
  auto helper = startInSession(e);
  ASSERT_TRUE(helper);
  // No token: the tray's first tick signs in by itself, in Chromium.
  ASSERT_TRUE(relayOnline(30s)) << helper->Stderr();
  std::string status = "Signed in as user@example.com on 127.0.0.1:" + std::to_string(site_->Port());
  // Looks for the text together with its line end, so a longer line that merely starts the same
  // does not count. The log is searched once more before the time limit is checked.
  auto said = [&](const std::string& line) {
    auto until = std::chrono::steady_clock::now() + 15s;
    while (helper->Stderr().find(line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  EXPECT_TRUE(said("ombix-app: tray: " + status)) << helper->Stderr();

  // The second start uses the same home, finds the first helper there and ends with 0. What the
  // person is told comes from the first one, so the next check reads that helper's log.
  Outcome second = app({"run"}, e);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "ombix-app: Ombix is already running; it shows itself now\n");
  EXPECT_TRUE(said("ombix-app: Ombix: Ombix is already running: its icon is in the notification area. " + status))
      << helper->Stderr();
  // (The exit status is the session bus's, which the signal ends too.)
  EXPECT_TRUE(stop(*helper).has_value());
}

TEST_F(SignIn, OverSSHOnADisplayTheCodeIsCopiedOfferedAndTypedInTheBrowser) {
  for (const char* tool : {"Xvfb", "xdotool", "zenity", "xclip", "dbus-run-session", "gnome-keyring-daemon"}) {
    if (!ombix::testing::OnPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  // Declared before the helper, so the display is still there while the helper and its dialogs are
  // ended.
  ombix::testing::VirtualDisplay x;
  ASSERT_FALSE(x.display().empty()) << "no virtual display came up";
  Env e = signinEnv();
  e["OMBIX_APP_ORIGIN"] = site_->Base();
  e["OMBIX_APP_KX"] = "off";
  e["DISPLAY"] = x.display();
  // This variable marks a login over SSH, which makes the helper use a device code although a
  // display is there. The values only need the usual form: client address and port, server address
  // and port.
  e["SSH_CONNECTION"] = "192.0.2.7 50022 192.0.2.1 22";
  // No accessibility bus for the dialogs.
  e["NO_AT_BRIDGE"] = "1";
  // On a display xdg-open asks the desktop for the web browser: the driver's
  // script is this home's handler of web addresses.
  e["XDG_CONFIG_HOME"] = tmp_ / "xdg-config";
  e["XDG_DATA_HOME"] = tmp_ / "xdg-data";
  fs::create_directories(tmp_ / "xdg-data/applications");
  fs::create_directories(tmp_ / "xdg-config");
  // The file's name is what mimeapps.list refers to below, so the two must stay the same. %u is
  // replaced by the address to open.
  ASSERT_TRUE(base::WritePrivate(tmp_ / "xdg-data/applications/ombix-test-browser.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Browser driver\nExec=" +
                                     ombix::testing::PeersDir() +
                                     "/browser/browser.sh %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"));
  ASSERT_TRUE(base::WritePrivate(tmp_ / "xdg-config/mimeapps.list",
                                 "[Default Applications]\nx-scheme-handler/http=ombix-test-browser.desktop\n"
                                 "x-scheme-handler/https=ombix-test-browser.desktop\n"));
  auto helper = startInSession(e);
  ASSERT_TRUE(helper);

  // The code is on the clipboard before the question asks to open the page.
  std::string code;
  auto until = std::chrono::steady_clock::now() + 30s;
  // The clipboard is empty until the helper has asked the site for a code, and xclip then gives
  // nothing, so this tries again for up to 30 s.
  while (code.empty() && std::chrono::steady_clock::now() < until) {
    auto clip = ombix::testing::RunProgram({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", x.display()}}, 5s);
    code = base::TrimSpace(clip.out);
    if (code.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(code.empty()) << helper->Stderr();
  // The plan has to be in place before the dialog is answered, because the answer opens the page
  // at once. It also replaces the default "allow", which would not type the code.
  ASSERT_TRUE(browser().Post("/plan", {{"action", "type"}, {"code", code}}));
  ASSERT_TRUE(ombix::testing::AnswerDialog(x.display(), "Ombix", "", {"Tab", "Return"})) << helper->Stderr();
  ASSERT_TRUE(relayOnline(30s)) << helper->Stderr() << "the browser's visits: "
                                << browser().Get("/visits?after=0").value_or(base::json::Value()).dump();
  // The page the question offered is the one Chromium opened and typed in.
  auto visited = browser().Get("/visits?after=0");
  ASSERT_TRUE(visited);
  // Counted from the start of the browser, so one visit means that the page was not opened before
  // the person agreed, nor twice.
  ASSERT_EQ((*visited)["visits"].size(), 1u) << visited->dump();
  EXPECT_THAT((*visited)["visits"][0]["url"].get<std::string>(), StartsWith(site_->Base() + "/cad/device"));
  // Signed in, the helper still ends within 3 s of SIGTERM.
  EXPECT_TRUE(stop(*helper, 3s).has_value());
}

}  // namespace
}  // namespace ombix::cmd::e2e
