// The agent host as the helper runs it: the stand-in "kx-host.exe" in the
// kx component of the state folder, the studio's agent messages from the
// test relay, the host's lines back on the relay as it printed them, the
// refusals, and the host's end at shutdown; and the "kx" command beside it,
// with the stand-in's folder check and the files it shares with the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "home.h"

namespace ombix::cmd::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class KX : public Home {
 protected:
  // Installs the stand-in host as the kx component's current version.
  void installHost(const base::json::Value& settings = base::json::Value::object()) {
    std::string comp = current() + "/components/kx";
    fs::create_directories(comp + "/1.0.0/bin");
    // copy_file without options throws when the target exists, so a test can install the host
    // once. To change its behaviour later, a test rewrites the settings file beside it.
    fs::copy_file(KX_HOST_STANDIN, comp + "/1.0.0/bin/kx-host.exe");
    ASSERT_TRUE(base::WritePrivate(comp + "/1.0.0/bin/kx-host.settings.json", base::json::Write(settings)));
    ASSERT_TRUE(base::WritePrivate(comp + "/current", "1.0.0\n"));
  }
  // A paired helper online at the test relay.
  std::unique_ptr<Peer> pairedHelper(const Env& extra = {}) {
    relay_ = relay({"--pairing-code", "135790=kx-token"});
    if (!relay_.peer) return nullptr;
    Env e = extra;
    // Set after the copy of extra, so the relay just started is used whatever extra holds. Pairing
    // and the later "run" share this environment and so talk to the same relay.
    e["OMBIX_APP_RELAY"] = relayURL(relay_.port);
    Outcome paired = app({"pair", "135790"}, e);
    EXPECT_EQ(paired.status, 0) << paired.err;
    auto helper = startHelper(current(), e);
    if (!helper) return nullptr;
    ombix::testing::Control ctl(relay_.control);
    // The bridge file only shows that the helper is up locally, so this waits for the relay to see
    // it, up to 300 x 50 ms = 15 s. On a timeout the failure is recorded and the helper is still
    // returned.
    for (int i = 0; i < 300; ++i) {
      auto st = ctl.Get("/state");
      if (st && (*st)["online"] == true) return helper;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the helper did not come online: " << helper->Stderr();
    return helper;
  }
  // The ASSERT leaves only this function. The test goes on after a failed post, and its next check
  // then fails too.
  void post(const base::json::Value& msg) {
    ombix::testing::Control ctl(relay_.control);
    auto r = ctl.Post("/kx", {{"msg", msg}});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The text of the next kx frame the helper sent, as it came.
  std::string nextFrame() {
    ombix::testing::Control ctl(relay_.control);
    for (int i = 0; i < 20; ++i) {
      // seen_ moves past each event examined, kx or not, and stops at the one returned. With
      // events 4 (other), 5 (kx) and 6 (kx), the first call returns 5 and the next asks for what
      // comes after 5, so no frame is skipped or given twice.
      auto got = ctl.Get("/events?after=" + std::to_string(seen_) + "&kind=message&wait=10000");
      if (!got) return "";
      for (const auto& ev : (*got)["events"]) {
        seen_ = ev["seq"].get<long long>();
        std::string text = ev.value("text", "");
        if (text.find("\"type\":\"kx\"") != std::string::npos) return text;
      }
    }
    return "";
  }
  std::string input() { return base::ReadFile(current() + "/kx/input.log").value_or(""); }
  // Polls for up to 300 x 30 ms = 9 s. The log is searched from its start, so a test needs a text
  // that no earlier request has produced, such as a new id.
  bool inputHolds(const std::string& part) {
    for (int i = 0; i < 300; ++i) {
      if (input().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }
  // The process id of the host's last start.
  int hostPid() {
    auto text = base::ReadFile(current() + "/kx/starts.jsonl").value_or("");
    // The search starts before the final newline, so it finds the end of the line before the last.
    // In "{a}\n{b}\n", 8 bytes, it starts at 6, finds the newline at 3 and parses from 4. With a
    // single line nothing is found and the whole text is parsed; a missing file gives 0.
    auto nl = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    auto v = base::json::Parse(nl == std::string::npos ? text : text.substr(nl + 1));
    return v ? (*v)["pid"].get<int>() : 0;
  }
  static bool alive(int pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The program name stands in parentheses and may itself hold a ")" or spaces, so the last ")"
    // is the reliable mark. In "42 (kx-host.exe) S 1" it is at 15 and the state letter at 17. A
    // zombie, "Z", has already ended and counts as not alive.
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
  }

  Started relay_;
  // The sequence number of the last relay event read. It belongs to one relay, so it goes back to
  // 0 when a new one is started.
  long long seen_ = 0;
};

// The line the helper itself sends to a host it has started. Seeing it in the input log is how the
// tests know that the host is up and reading.
const std::string kWatch = "{\"id\":\"kxhost-supervisor:watch\",\"op\":\"host/watch_busy\"}\n";

TEST_F(KX, RequestsReachTheHostAndItsLinesTheRelayAsPrinted) {
  installHost();
  auto helper = pairedHelper();
  ASSERT_TRUE(helper);
  ASSERT_TRUE(inputHolds(kWatch)) << helper->Stderr();
  // kWatch is 56 bytes long with its newline, so this checks that nothing reached the host before
  // it.
  EXPECT_EQ(input().substr(0, 56), kWatch);

  // The number sent as 1.0 arrives as 1, which shows that a request is written anew on its way to
  // the host. The host's answers, checked further down, are not.
  post({{"op", "session/list"}, {"id", "a"}, {"b", 1.0}});
  ASSERT_TRUE(inputHolds(R"({"b":1,"id":"a","op":"session/list"})" "\n"));
  EXPECT_EQ(nextFrame(), R"({"msg":{"b":1,"id":"a","op":"session/list"},"type":"kx"})");
  // A line that a re-encoding would change reaches the studio as it was.
  post({{"op", "session/list"}, {"id", "p"}, {"do", "print"}, {"line", R"({"z":1.50, "a":"\u00e9"})"}});
  EXPECT_EQ(nextFrame(), R"({"msg":{"z":1.50, "a":"\u00e9"},"type":"kx"})");

  // Refusals come back inside an agent message, with the request's id.
  const std::pair<base::json::Value, std::string> refused[] = {
      {{{"op", "host/watch_busy"}, {"id", "r1"}}, R"({"error":"not a kx request","id":"r1","ok":false})"},
      {{{"op", "session/list"}, {"id", 5}, {"x", 1}}, ""},  // not refused: answered by the host
      {base::json::Value::array({1}), R"({"error":"not a kx request","id":"","ok":false})"},
      {"session/list", R"({"error":"not a kx request","id":"","ok":false})"},
  };
  // An empty answer marks the row that is let through. Its id is the number 5 and must come back
  // as a number, while a message that is not an object has no id to give back and is refused with
  // "".
  for (const auto& [msg, answer] : refused) {
    post(msg);
    std::string frame = nextFrame();
    if (answer.empty()) {
      EXPECT_EQ(frame, R"({"msg":{"id":5,"op":"session/list","x":1},"type":"kx"})");
    } else {
      EXPECT_EQ(frame, R"({"msg":)" + answer + R"(,"type":"kx"})") << msg.dump();
    }
  }
  EXPECT_THAT(helper->Stderr(), HasSubstr("ombix-app: kx: not a kx request\n"));

  // Another spelling of "op" does not take a refused operation to the host.
  // (As frame text: the control client would write the members sorted.)
  ombix::testing::Control ctl(relay_.control);
  // The two spellings count as one member and the later value wins, so "session/list" is both what
  // is judged and what is passed on. The host never gets a line that it could read as the refused
  // operation.
  ASSERT_TRUE(ctl.Post("/message", {{"text", R"({"type":"kx","msg":{"op":"host/watch_busy","OP":"session/list","id":"s"}})"}}));
  ASSERT_TRUE(inputHolds(R"({"id":"s","op":"session/list"})" "\n")) << input() << helper->Stderr();

  // SIGTERM: the host gets the end of its input and goes with the helper.
  int pid = hostPid();
  // Without a real process id the last check would prove nothing, as alive(0) is false too.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(stop(*helper, 5s), 0) << helper->Stderr();
  EXPECT_FALSE(alive(pid));
}

TEST_F(KX, AHostThatIgnoresTheEndOfItsInputIsKilledWithinTheShutdown) {
  installHost({{"ignore_eof", true}});
  auto helper = pairedHelper();
  ASSERT_TRUE(helper);
  ASSERT_TRUE(inputHolds(kWatch)) << helper->Stderr();
  int pid = hostPid();
  auto begin = std::chrono::steady_clock::now();
  // The 25 s allowed here lie above the upper bound checked below, so a slow shutdown shows up as
  // a wrong duration and not as a helper that is still running.
  EXPECT_EQ(stop(*helper, 25s), 0) << helper->Stderr();
  auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that the host was given time to end by itself before it was killed; the
  // upper one shows that the helper does not wait for it without end.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 21s);
  EXPECT_FALSE(alive(pid));
  // The lock went with it: a new start runs.
  fs::remove(current() + "/bridge.json");
  // With the old bridge.json gone, startHelper() can only be satisfied by the new helper's file.
  // KX is off, so this helper has no host that ignores its end of input and stops within the
  // default 5 s.
  auto next = startHelper(current(), {{"OMBIX_APP_KX", "off"}});
  ASSERT_TRUE(next);
  EXPECT_EQ(stop(*next), 0);
}

TEST_F(KX, NoHostRunsWithKXOffOrOnATrialStart) {
  installHost();
  // Both rounds run in the same home, since SetUp() runs once per test. What the first leaves
  // behind is therefore cleared at the end of the loop body.
  for (const Env& e : {Env{{"OMBIX_APP_KX", "off"}}, Env{{"OMBIX_APP_UPDATE_TRIAL", "1"}}}) {
    SCOPED_TRACE(e.begin()->first);
    auto helper = pairedHelper(e);
    ASSERT_TRUE(helper);
    post({{"op", "session/list"}, {"id", "n"}});
    EXPECT_EQ(nextFrame(), R"({"msg":{"error":"the kx host is not running","id":"n","ok":false},"type":"kx"})");
    EXPECT_FALSE(fs::exists(current() + "/kx/starts.jsonl"));
    EXPECT_EQ(stop(*helper, 5s), 0) << helper->Stderr();
    relay_.peer.reset();
    // The next round's relay counts its events afresh; with the old value, nextFrame() would pass
    // over its first frames.
    seen_ = 0;
    fs::remove(current() + "/bridge.json");
  }
}


const std::string kUsage =
    "usage: ombix-app kx folders list|add <folder>|remove <folder> | pending | approve <call> | deny <call> | "
    "remote-approvals on|off|status | status";

TEST_F(KX, TheCommandsWordsOutsideItsFormsGiveItsUsage) {
  const std::string folders = "usage: ombix-app kx folders add|remove <folder>";
  const std::string remote = "usage: ombix-app kx remote-approvals on|off|status";
  // The narrower usage appears only when the number of words fits that form: "remote-approvals
  // maybe" gets the remote one, but "remote-approvals on now" has a word too many and gets the
  // general one. Words are matched by case, so "Status" is unknown.
  const std::pair<Words, std::string> cases[] = {
      {{}, kUsage},
      {{"status", "now"}, kUsage},
      {{"approve"}, kUsage},
      {{"approve", ""}, kUsage},
      {{"deny", "a", "b"}, kUsage},
      {{"remote-approvals"}, kUsage},
      {{"remote-approvals", "on", "now"}, kUsage},
      {{"Status"}, kUsage},
      {{"list"}, kUsage},
      {{"folders", "add"}, folders},
      {{"folders", "remove", "a", "b"}, folders},
      {{"folders", "clear"}, folders},
      {{"remote-approvals", "maybe"}, remote},
  };
  for (const auto& [words, usage] : cases) {
    Words args = {"kx"};
    args.insert(args.end(), words.begin(), words.end());
    Outcome o = app(args);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(words);
    EXPECT_EQ(o.err, "ombix-app: " + usage + "\n") << ::testing::PrintToString(words);
    EXPECT_EQ(o.out, "");
  }
  // Further words after "pending" and "folders list" do not matter; the kx
  // state folder is made owner-only at the first use.
  EXPECT_EQ(app({"kx", "pending", "now"}).out, "Nothing is waiting.\n");
  EXPECT_EQ(app({"kx", "folders", "list", "all"}).out,
            "No coding folders yet. Add one with: ombix-app kx folders add <folder>\n");
  // owner_all is mode 0700, and the comparison is exact: any bit for group or others fails it.
  EXPECT_EQ(fs::status(current() + "/kx").permissions(), fs::perms::owner_all);
}

TEST_F(KX, AFolderIsAllowedAsTheHostResolvesItOrRefusedAsItSays) {
  std::string home = tmp_ / "home";
  fs::create_directories(home + "/Projects/Tower");
  fs::create_directory_symlink(home + "/Projects/Tower", home + "/tower");
  auto add = [&](const std::string& folder) {
    // env -C changes the working folder before it starts the program, so the relative "tower" is
    // resolved against home, where the link lies.
    return run("/usr/bin/env", {"-C", home, OMBIX_APP_PROGRAM, "kx", "folders", "add", folder});
  };

  // This must come before installHost(): the folder is checked by the host, so without the
  // component nothing can be added.
  Outcome none = add("tower");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "ombix-app: remote coding is not installed on this computer yet (the Ombix app installs it with its next "
            "update)\n");

  installHost();
  Outcome added = add("tower");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Added. Remote sessions may now work in " + home +
                           "/Projects/Tower (commands still wait for a yes).\n");
  // The list holds the folder that the link points to, not the link, so pointing the link
  // elsewhere later does not change what is allowed.
  EXPECT_EQ(base::ReadFile(current() + "/kx/folders.json").value_or(""), "[\n  \"" + home + "/Projects/Tower\"\n]\n");
  // The host was asked with the absolute folder, its state folder and the
  // filtered environment.
  auto start = base::json::Parse(base::ReadFile(current() + "/kx/starts.jsonl").value_or(""));
  // Parsing the whole file as one value works only because the host has been started exactly once
  // so far.
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["args"], base::json::Value::array({"check-folder", home + "/tower"}));
  EXPECT_THAT((*start)["env"], ::testing::Contains("KX_HOST_STATE=" + current() + "/kx"));
  EXPECT_THAT((*start)["env"].dump(), ::testing::Not(HasSubstr("OMBIX_APP_RELAY")));

  // Another spelling of the same folder resolves to the stored path, so it is recognised and not
  // added twice.
  Outcome again = add(home + "/Projects/../Projects/Tower");
  EXPECT_EQ(again.out, "Already a coding folder: " + home + "/Projects/Tower\n");
  Outcome listed = app({"kx", "folders"});
  EXPECT_EQ(listed.out, home + "/Projects/Tower\n");

  // Refusals and failures of the check; the list stays as it was.
  auto answer = [&](const base::json::Value& settings) {
    ASSERT_TRUE(base::WritePrivate(current() + "/components/kx/1.0.0/bin/kx-host.settings.json",
                                   base::json::Write(settings)));
  };
  answer({{"check_folder", "refuse"}, {"check_text", "  Tower is inside a synced folder; pick another.\n"}});
  Outcome refused = add("tower");
  EXPECT_EQ(refused.status, 1);
  // The host's text is shown without the spaces and the newline around it.
  EXPECT_EQ(refused.err, "ombix-app: Tower is inside a synced folder; pick another.\n");

  answer({{"check_folder", "fail"}});
  EXPECT_EQ(add("tower").err, "ombix-app: could not check the folder: exit status 2\n");

  // The host ends normally here but prints a relative path, which is not accepted as the resolved
  // folder.
  answer({{"check_folder", "print"}, {"check_text", "Projects/Tower"}});
  EXPECT_EQ(add("tower").err, "ombix-app: the remote coding host gave no path for this folder\n");

  answer({{"check_folder", "silent"}, {"check_stderr", "\nkx-host: \x1b[1mno access\x1b[0m\n\nto it\nmore\n"}});
  Outcome silent = add("tower");
  EXPECT_EQ(silent.status, 1);
  // The host's error output is shortened to one line: blank lines are dropped, the escape bytes
  // are removed while "[1m" stays, and the first two remaining lines are joined by " / ". The
  // third, "more", is left out.
  const std::string head = "ombix-app: kx-host exited 1 with no answer: kx-host: [1mno access[0m / to it. To see why, run: ";
  ASSERT_THAT(silent.err, StartsWith(head));
  // Takes what follows head, less the final newline, so that it can be compared and then run as it
  // stands.
  std::string command = silent.err.substr(head.size(), silent.err.size() - head.size() - 1);
  // The state folder's path has a space in "Ombix App", so the shell needs the quotes around both
  // paths built from it.
  EXPECT_EQ(command, "KX_HOST_STATE='" + current() + "/kx' '" + current() +
                         "/components/kx/1.0.0/bin/kx-host.exe' check-folder " + home + "/tower");
  // The command runs as printed, in a shell, and shows the host's output.
  Outcome why = run("/bin/sh", {"-c", command});
  EXPECT_EQ(why.status, 1);
  EXPECT_THAT(why.err, HasSubstr("no access"));

  // None of the four failed checks may have touched the list.
  EXPECT_EQ(base::ReadFile(current() + "/kx/folders.json").value_or(""), "[\n  \"" + home + "/Projects/Tower\"\n]\n");

  // Removal through the link; the last one leaves an empty list.
  Outcome removed = app({"kx", "folders", "remove", home + "/tower"});
  EXPECT_EQ(removed.out, "Removed " + home + "/Projects/Tower - its sessions stop at their next step.\n");
  EXPECT_EQ(base::ReadFile(current() + "/kx/folders.json").value_or(""), "[]\n");
  // Nothing in the list matches any more, so the message names the folder as it was typed, not as
  // it resolves.
  Outcome gone = app({"kx", "folders", "remove", home + "/tower"});
  EXPECT_EQ(gone.err, "ombix-app: " + home + "/tower is not one of this computer's coding folders (ombix-app kx "
                      "folders list)\n");
}

TEST_F(KX, QuestionsWaitUntilAnsweredAndRemoteApprovalsSwitch) {
  // No kx command has run yet in this home, so the folder for the prepared file has to be made
  // here.
  ASSERT_TRUE(base::MakePrivateDirs(current() + "/kx"));
  ASSERT_TRUE(base::WritePrivate(current() + "/kx/approvals.json", base::json::Write({
      {"questions",
       {{"q-1", {{"call", "q-1"}, {"tool", "bash"}, {"cwd", "/w/tower"}, {"command", "echo \x1b[2Jhi \xe2\x80\x8fmv a b"},
                 {"deadline", 1767000000}}},
        {"q-2", {{"call", "q-2"}, {"tool", "bash"}, {"cwd", "/w"}, {"command", "ls"}}}}},
      {"answers", {{"q-2", {{"allow", true}}}}},
  })));
  Outcome pending = app({"kx", "pending"});
  EXPECT_EQ(pending.status, 0) << pending.err;
  EXPECT_EQ(pending.out,
            "q-1\n  bash in /w/tower\n  echo \\u{1b}[2Jhi \\u{200f}mv a b\n\n"
            "Answer with: ombix-app kx approve <call>   or   ombix-app kx deny <call>\n");

  Outcome yes = app({"kx", "approve", "q-1"});
  EXPECT_EQ(yes.out, "Approved q-1. The running Ombix app picks it up within a second.\n");
  // q-9 is not among the questions, and the answer is accepted all the same: the command only
  // leaves a file for the running app to pick up.
  Outcome no = app({"kx", "deny", "q-9"});
  EXPECT_EQ(no.out, "Denied q-9. The running Ombix app picks it up within a second.\n");
  std::vector<std::string> answers;
  for (const auto& e : fs::directory_iterator(current() + "/kx/answers")) {
    EXPECT_THAT(e.path().filename().string(), ::testing::MatchesRegex("[0-9a-f]{16}\\.json"));
    answers.push_back(base::ReadFile(e.path()).value_or(""));
  }
  // A directory is listed in no fixed order, so the two answers are compared without regard to it.
  EXPECT_THAT(answers, ::testing::UnorderedElementsAre(R"({"allow":true,"call":"q-1"})",
                                                       R"({"allow":false,"call":"q-9"})"));

  // The JSON breaks off in the middle. The command must report that as an error and not as an
  // empty list of questions.
  ASSERT_TRUE(base::WritePrivate(current() + "/kx/approvals.json", "{\"questions\":"));
  Outcome broken = app({"kx", "pending"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, StartsWith("ombix-app: approvals.json: "));

  const std::string on = "Remote approvals are on: a yes from your phone or Telegram runs commands on this computer.\n";
  const std::string off =
      "Remote approvals are off: commands wait for a yes given here (ombix-app kx pending, then approve or deny).\n";
  // The order matters: the first "status" shows the state before anything was set, each later one
  // shows that the switch before it was kept, and the second "off" shows that repeating it is no
  // error.
  const std::pair<std::string, std::string> steps[] = {
      {"status", "off\n"}, {"on", on}, {"status", "on\n"}, {"off", off}, {"off", off}, {"status", "off\n"}};
  for (const auto& [word, said] : steps) {
    Outcome o = app({"kx", "remote-approvals", word});
    EXPECT_EQ(o.status, 0) << word << o.err;
    EXPECT_EQ(o.out, said) << word;
  }
}

TEST_F(KX, StatusTellsWhetherTheHelperAndItsHostRun) {
  // env() blanks COMPUTERNAME, so the name has to be given. It ends in a right-to-left mark to
  // show that status escapes it.
  const Env named = {{"COMPUTERNAME", "DESK-7\xe2\x80\x8f"}};
  Outcome alone = app({"kx", "status"}, named);
  EXPECT_EQ(alone.status, 0) << alone.err;
  // With no helper running there is nobody to ask about the link or the host, so both are
  // "unknown" rather than down.
  EXPECT_EQ(alone.out,
            "app: not running\nlink: unknown\nhost: unknown\ncomputer: DESK-7\\u{200f}\nremote-approvals: off\n"
            "folders: 0\n");

  installHost();
  auto helper = pairedHelper();
  ASSERT_TRUE(helper);
  // Being online does not mean that the host has started, so status is asked only after the host
  // has read its first line.
  ASSERT_TRUE(inputHolds(kWatch)) << helper->Stderr();
  ASSERT_EQ(app({"kx", "remote-approvals", "on"}).status, 0);
  Outcome running = app({"kx", "status"}, named);
  EXPECT_EQ(running.status, 0) << running.err;
  EXPECT_EQ(running.out,
            "app: running\nlink: online\nhost: running\ncomputer: DESK-7\\u{200f}\nremote-approvals: on\n"
            "folders: 0\n");
  EXPECT_EQ(stop(*helper, 5s), 0) << helper->Stderr();
}

}  // namespace
}  // namespace ombix::cmd::e2e
