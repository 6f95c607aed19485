/*
 * Starts real children through Processes::Default() and Stream and checks what comes back, so it
 * relies on /bin/sh, /proc and common command-line tools. The run-to-completion tests hand a
 * Command to Run and judge the Outcome; the stream tests talk to a live child and call Wait after
 * their reads, because Wait reaps it and joins the thread that delivers its standard error.
 * Several scripts would block or sleep for a minute if a pipe or signal were mishandled, so a
 * regression can show as a hang or a long delay.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"

namespace ombix::platform {
namespace {

using base::Context;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Command sh(std::string script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  Command c;
  c.Program = "/bin/sh";
  // The last "sh" becomes $0 of the script, so arguments a test appends afterwards start at $1 and
  // appear in "$@".
  c.Args = {"-c", std::move(script), "sh"};
  c.Env = std::move(env);
  return c;
}

Outcome run(const Command& c, const base::ContextPtr& ctx = Context::Background()) {
  auto r = Processes::Default().Run(ctx, c);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().Text());
  // After a failed start the default Outcome has ExitCode -1, so a later check for success fails
  // too instead of reading a missing value.
  return r.has_value() ? *r : Outcome{};
}

// Running, as opposed to gone or a zombie that waits for its reaper.
bool alive(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.has_value()) return false;
  // The command name in parentheses may itself contain ")", so the last one counts: in "42 (sleep)
  // S 1" it is at index 9 and the state letter at 11.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST(ProcessTest, ArgumentsReachTheProgramAsTheyAre) {
  Command c = sh("printf '[%s]\\n' \"$@\"");
  // A shell parsing these would run the substitution and the ls, and would lose the empty
  // argument; printf repeats its format, giving one bracketed line for each.
  for (std::string a : {"two words", "a'quote\"", "$(touch /tmp/never)", "; ls", ""}) c.Args.push_back(a);
  Outcome o = run(c);
  EXPECT_EQ(o.Stdout, "[two words]\n[a'quote\"]\n[$(touch /tmp/never)]\n[; ls]\n[]\n");
  EXPECT_FALSE(o.Failure());
}

TEST(ProcessTest, TheChildSeesExactlyTheGivenEnvironment) {
  ::setenv("OMBIX_PROCESS_TEST_LEAK", "1", 1);
  // Sorting puts A before B although they are given the other way round, so both can be matched as
  // one piece of text.
  Outcome o = run(sh("env | sort", {"B=2", "A=1 with blanks"}));
  ::unsetenv("OMBIX_PROCESS_TEST_LEAK");
  // The shell adds PWD (and may add SHLVL or _); nothing of ours leaks in.
  EXPECT_THAT(o.Stdout, HasSubstr("A=1 with blanks\nB=2\n"));
  EXPECT_THAT(o.Stdout, ::testing::Not(HasSubstr("OMBIX_PROCESS_TEST_LEAK")));
}

TEST(ProcessTest, WithEnvReplacesEntriesOfTheSameName) {
  // An entry without "=" counts as a name in full and is kept. The replacement goes to the end,
  // not to the place of the entry it displaces.
  EXPECT_THAT(WithEnv({"A=1", "CAD_TITLE=inherited", "B=2", "NOEQUALS"}, {"CAD_TITLE=mine", "C=3"}),
              ElementsAre("A=1", "B=2", "NOEQUALS", "CAD_TITLE=mine", "C=3"));
}

TEST(ProcessTest, BothStreamsAreReadAtOnce) {
  // Each stream gets far more than a pipe holds; reading one after the
  // other would leave the child blocked on the second.
  Outcome o = run(sh("i=0; while [ $i -lt 2000 ]; do "
                     "echo 0123456789012345678901234567890123456789012345678901234567890123; "
                     "echo abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcd >&2; "
                     "i=$((i+1)); done; exit 3"));
  // Each line is 64 characters and a newline, so each stream carries 130000 bytes.
  EXPECT_EQ(o.Stdout.size(), 2000u * 65);
  EXPECT_EQ(o.Stderr.size(), 2000u * 65);
  EXPECT_EQ(o.ExitCode, 3);
  ASSERT_TRUE(o.Failure());
  EXPECT_EQ(o.Failure()->Text(), "exit status 3");
}

TEST(ProcessTest, OutputBeyondTheLimitIsDroppedWithoutBlockingTheChild) {
  Command c = sh("head -c 1000000 /dev/zero; echo done >&2");
  c.OutputLimit = 100;
  Outcome o = run(c);
  EXPECT_EQ(o.Stdout.size(), 100u);
  // The limit applies to each stream separately, and this line is written only after head has got
  // rid of all its 1000000 bytes.
  EXPECT_EQ(o.Stderr, "done\n");
}

TEST(ProcessTest, StandardInputIsFedThenClosed) {
  Command c = sh("wc -c; cat >/dev/null");
  // wc prints its count only at the end of its input, so a pipe left open after the last byte
  // would hang this run.
  c.Stdin = std::string(300000, 'x');
  EXPECT_EQ(base::TrimSpace(run(c).Stdout), "300000");

  // A child that never reads its input does not hang the run.
  Command ignores = sh("exit 0");
  ignores.Stdin = std::string(1 << 20, 'x');
  EXPECT_FALSE(run(ignores).Failure());

  // Without input the child reads an empty stream.
  EXPECT_EQ(base::TrimSpace(run(sh("wc -c")).Stdout), "0");
}

TEST(ProcessTest, AProgramThatCannotStartIsAnError) {
  Command c;
  c.Program = "ombix-no-such-program";
  auto r = Processes::Default().Run(Context::Background(), c);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("start ombix-no-such-program"));

  auto ended = Context::WithCancel(Context::Background());
  // Run checks the context before it starts anything, so even a command that would succeed is
  // refused.
  ended->Cancel();
  EXPECT_FALSE(Processes::Default().Run(ended, sh("exit 0")).has_value());
}

TEST(ProcessTest, TheContextsEndKillsTheWholeGroup) {
  auto dir = base::MakeTempDir("ombix-process-");
  ASSERT_TRUE(dir.has_value());
  std::string pidFile = *dir + "/grandchild";
  // The grandchild holds the output pipe and ignores SIGINT; only the
  // group kill ends it.
  Command c = sh("trap '' INT; sleep 60 & echo $! > " + pidFile + "; wait");
  // The shell must have written the process id within these 300 ms. Grace stays zero, so the first
  // signal is already SIGKILL.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  Outcome o = run(c, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(o.Signal, SIGKILL);
  ASSERT_TRUE(o.Stopped);
  // Failure looks at Stopped before Signal, so the deadline is reported here and not "signal:
  // killed".
  EXPECT_TRUE(base::Is(*o.Failure(), base::ErrDeadlineExceeded));
  auto text = base::ReadFile(pidFile);
  ASSERT_TRUE(text.has_value());
  pid_t grandchild = std::stoi(*text);
  // Run waits only for the shell itself, so the grandchild gets up to 100 times 20 ms to
  // disappear.
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(grandchild));
  std::filesystem::remove_all(*dir);
}

TEST(ProcessTest, AGraceSendsAnInterruptBeforeTheKill) {
  auto politely = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  // The shell runs its trap between foreground commands, so short sleeps let it answer well within
  // the grace.
  Command stops = sh("trap 'echo interrupted; exit 7' INT; while :; do sleep 0.05; done");
  stops.Grace = std::chrono::seconds(10);
  Outcome o = run(stops, politely);
  EXPECT_EQ(o.Stdout, "interrupted\n");
  EXPECT_EQ(o.ExitCode, 7);

  auto deaf = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  Command ignores = sh("trap '' INT; while :; do sleep 0.05; done");
  // SIGINT comes at about 200 ms and is ignored; the grace timer then kills the group at about 500
  // ms.
  ignores.Grace = std::chrono::milliseconds(300);
  EXPECT_EQ(run(ignores, deaf).Signal, SIGKILL);
}

TEST(ProcessTest, NoDescriptorOfThisProcessReachesTheChild) {
  // Opened without close-on-exec on purpose: the runner must still keep it.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Outcome o = run(sh("ls /proc/self/fd"));
  ::close(leaky);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  std::vector<std::string> fds;
  std::string cur;
  for (char ch : o.Stdout) {
    if (ch == '\n') {
      fds.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // This must stop the test on a wrong count, because the next line takes three elements from the
  // list.
  ASSERT_EQ(fds.size(), 4u) << o.Stdout;
  EXPECT_THAT(std::vector<std::string>(fds.begin(), fds.begin() + 3), ElementsAre("0", "1", "2"));
}

TEST(ProcessTest, TheWorkingFolderIsTheOneGiven) {
  Command c = sh("pwd");
  c.Dir = "/usr";
  EXPECT_EQ(run(c).Stdout, "/usr\n");
}

// Everything the stream's child prints until its output ends.
std::string readAll(Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    // A read error ends the loop just as the end of output does, so callers see only the text
    // gathered so far.
    if (!n.has_value() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(StreamTest, InputOutputAndErrorsFlowWhileTheChildRuns) {
  std::mutex mu;
  std::string errors;
  auto s = Stream::Start(sh("read a; echo \"got $a\"; echo oops >&2; read b; echo \"then $b\"; env"),
                         [&](std::string_view chunk) {
                           std::lock_guard<std::mutex> l(mu);
                           errors.append(chunk);
                         });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE((*s)->Write("one\n").has_value());
  char buf[64];
  // The child is now waiting in its second read, so nothing beyond the first line can arrive yet.
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "got one\n");
  ASSERT_TRUE((*s)->Write("two\n").has_value());
  (*s)->CloseInput();
  // The environment is exactly the one given: sh adds PWD and its own.
  EXPECT_THAT(readAll(**s), ::testing::StartsWith("then two\nPATH=/usr/bin:/bin\n"));
  Outcome o = (*s)->Wait();
  EXPECT_EQ(o.ExitCode, 0);
  // Read without the lock, which is sound because Wait has joined the thread that runs the
  // callback.
  EXPECT_EQ(errors, "oops\n");
  EXPECT_FALSE((*s)->Write("late\n").has_value());
}

TEST(StreamTest, ClosingTheInputEndsAWriteBlockedOnAChildThatDoesNotRead) {
  auto s = Stream::Start(sh("sleep 30"), nullptr);
  ASSERT_TRUE(s.has_value());
  std::thread closer([&] {
    // The delay gives Write time to fill the pipe and block; closing earlier would only test the
    // refusal of a closed input.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*s)->CloseInput();
  });
  // Far more than a pipe holds.
  auto w = (*s)->Write(std::string(std::size_t{8} << 20, 'x'));
  closer.join();
  EXPECT_FALSE(w.has_value());
  (*s)->Kill();
  Outcome o = (*s)->Wait();
  EXPECT_EQ(o.Signal, SIGKILL);
}

TEST(StreamTest, KillEndsTheGroupAndAGrandchildDoesNotHoldUpTheWait) {
  auto s = Stream::Start(sh("sleep 60 & echo $!; exec sleep 60"), nullptr);
  ASSERT_TRUE(s.has_value());
  char buf[64];
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  pid_t grandchild = std::stoi(std::string(buf, *n));
  (*s)->Kill();
  // The grandchild inherited the output pipe, so its end is reached only when both sleeps are
  // gone.
  EXPECT_EQ(readAll(**s), "");
  EXPECT_EQ((*s)->Wait().Signal, SIGKILL);
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(grandchild));
}

TEST(StreamTest, AMissingProgramIsAnErrorAtTheStart) {
  Command c;
  // The slash rules out a PATH search, and the failed spawn is reported by Start itself, before
  // any thread for standard error exists.
  c.Program = "/nonexistent/kx";
  auto s = Stream::Start(c, nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Text(), HasSubstr("/nonexistent/kx"));
}

}  // namespace
}  // namespace ombix::platform
