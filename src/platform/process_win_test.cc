/*
 * Tests Processes::Run, Stream and Successor with real processes by starting this same program
 * again as the child. child() builds a command whose filter selects ProcessWinChild.Run and whose
 * environment names a mode; the started copy acts that mode out and leaves through ExitProcess.
 * Its answer follows a marker on standard output, where answer() cuts it out of the captured text.
 * Modes that start a process of their own print its id, so that a test can check with alive()
 * whether that process ended too.
 */
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/wide.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/successor.h"
#include "platform/win_testutil.h"
#include "platform/winspawn.h"

namespace ombix::platform {
namespace {

using ::testing::HasSubstr;

// This test program is also the child that the tests start: with
// OMBIX_TEST_CHILD set it does what that names, writes its answer after a
// marker (GoogleTest prints its own lines first) and exits.
constexpr char kMarker = '\x01';

std::string selfPath() { return base::Narrow(TestProgramPath()); }

// Writes straight to the handle, so nothing waits in a C runtime buffer when ExitProcess ends the
// program, and "\n" is not turned into "\r\n", which the exact comparisons would notice.
void say(const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

// The child's arguments after "--", as the program's entry reads them
// (ProgramArguments: UTF-8 whatever the code page).
std::vector<std::string> childArgs() {
  std::vector<std::string> out;
  bool after = false;
  for (const std::string& a : ProgramArguments(__argc, __argv)) {
    // Adding before testing leaves out the first "--" but keeps a later one: {"x", "--", "a",
    // "--"} gives {"a", "--"}.
    if (after) out.push_back(a);
    if (a == "--") after = true;
  }
  return out;
}

// The mode is added on top of this process's environment and replaces an inherited one, so a child
// running as "tree" can start a grandchild as "sleep".
Command child(const std::string& mode, std::vector<std::string> args = {}) {
  Command c;
  c.Program = selfPath();
  c.Args = {"--gtest_filter=ProcessWinChild.Run", "--"};
  c.Args.insert(c.Args.end(), args.begin(), args.end());
  c.Env = WithEnv(Environ(), {"OMBIX_TEST_CHILD=" + mode});
  return c;
}

// Without a marker the whole output comes back in parentheses, so a failed comparison shows what
// the child did print. Read as a number that text gives 0, which the tests expecting a process id
// reject.
std::string answer(const std::string& out) {
  auto at = out.find(kMarker);
  return at == std::string::npos ? "(no answer: " + out + ")" : out.substr(at + 1);
}

// Opening the process is not proof enough, as an ended process can still be opened while somebody
// holds a handle to it. Its handle is signalled once it ends, so only a zero wait that times out
// means it still runs.
bool alive(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

// Starts this program as a grandchild that sleeps for ms, with this
// process's standard output, and gives its process id.
DWORD startSleeper(int ms) {
  Command c = child("sleep", {std::to_string(ms)});
  win::SpawnPlan plan;
  plan.Program = c.Program;
  plan.Args = c.Args;
  plan.Env = &c.Env;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  // The sleeper reads and writes nothing; what matters is that it holds the write end of the pipe
  // open after its parent has gone. A failed start gives 0 as the id.
  plan.In = plan.Out = plan.Err = out;
  auto s = win::Spawn(plan);
  return s.has_value() ? s->Pid : 0;
}

TEST(ProcessWinChild, Run) {
  const char* mode = std::getenv("OMBIX_TEST_CHILD");
  if (!mode) GTEST_SKIP() << "only as a child of the other tests";
  std::string m = mode;
  std::string out(1, kMarker);
  if (m == "args") {
    for (const auto& a : childArgs()) out += "[" + a + "]\n";
  } else if (m == "env") {
    for (const auto& e : Environ()) {
      // Windows keeps the current directory of each drive in entries such as "=C:=C:\dir"; they
      // are not variables anyone set.
      if (!e.starts_with("=")) out += e + "\n";
    }
  } else if (m == "cat") {
    std::string in;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) in.append(buf, n);
    // The size proves that all input arrived; 32 characters are enough to show its content without
    // sending it all back.
    out += "read " + std::to_string(in.size()) + ": " + in.substr(0, 32);
    DWORD w = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "to stderr", 9, &w, nullptr);
    say(out);
    ::ExitProcess(3);
  } else if (m == "tree") {
    // The id has to be written before the sleep, because the tests end this process while it
    // sleeps. The newline tells a reader that the number is complete.
    out += std::to_string(startSleeper(60000)) + "\n";
    say(out);
    ::Sleep(60000);
  } else if (m == "orphan") {
    // Must outlast the 6 s limit in AGrandchildHoldingTheOutputDoesNotHoldUpTheRun, or that test
    // would pass even if Run waited for the pipe to close.
    startSleeper(8000);
    out += "left one running";
  } else if (m == "envfile") {
    // A successor has no output to write to: the answer goes to a file.
    std::string text;
    for (const auto& e : Environ()) text += e + "\n";
    auto args = childArgs();
    HANDLE f = ::CreateFileW(base::Widen(args.at(0))->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD w = 0;
    ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &w, nullptr);
    ::CloseHandle(f);
    ::ExitProcess(5);
  } else if (m == "successor") {
    // The copy sleeps 20 s, well past the moment, some 2.3 s into the test, when it is checked for
    // being alive.
    auto s = Successor::Start(selfPath(), {"--gtest_filter=ProcessWinChild.Run", "--", "20000"},
                              {{"OMBIX_TEST_CHILD", "sleep"}});
    out += s.has_value() ? std::to_string(s->Pid()) + "\n" : "0\n";
    say(out);
    ::Sleep(60000);
  } else if (m == "sleep") {
    auto args = childArgs();
    ::Sleep(args.empty() ? 60000 : static_cast<DWORD>(std::stoi(args[0])));
  } else if (m == "echo") {
    // Lines in, lines out, with a word on standard error for each.
    say(out);
    char buf[4096];
    DWORD n = 0;
    // One "e" goes out for each read, not for each line: two lines written in quick succession
    // could arrive in one read and give a single "e".
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      say(std::string(buf, n));
      DWORD w = 0;
      ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "e", 1, &w, nullptr);
    }
    ::ExitProcess(0);
  }
  // Leaving through ExitProcess keeps GoogleTest's closing lines out of the output, so the answer
  // runs to its very end.
  say(out);
  ::ExitProcess(0);
}

TEST(ProcessWin, ArgumentsReachTheChildAsTheCRuntimeReadsThem) {
  // These are the cases where quoting goes wrong: an empty argument vanishes unless quoted, and
  // backslashes count as escapes only before a quote. For a\\"b the command line needs five
  // backslashes before the quote: four for the two, one for the quote itself.
  std::vector<std::string> args = {"plain",          "",           "two words",         "quote\"inside",
                                   "trailing\\",     "a\\\\\"b",   "tab\there",         "\"",
                                   "ends in two\\\\", "\\\\server\\share\\x y", "ünïcödé ✓", "--flag=a b",
                                   "back\\slash",    "new\nline"};
  auto o = Processes::Default().Run(nullptr, child("args", args));
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(answer(o->Stdout), want);
  EXPECT_EQ(o->ExitCode, 0);
}

TEST(ProcessWin, TheChildSeesExactlyTheGivenEnvironmentAndAddedNamesWinWithoutRegardToCase) {
  Command c = child("env");
  // The base list stands in for the inherited environment, so a PATH in the child could only have
  // leaked from this process. "old" must be gone altogether: a second entry differing only in case
  // would be a failure too.
  c.Env = WithEnv({"SYSTEMROOT=C:\\windows", "Ombix_Case=old", "OMBIX_TEST_CHILD=env", "KEPT=1"},
                  {"OMBIX_CASE=new", "WIDE=ä"});
  auto o = Processes::Default().Run(nullptr, c);
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  std::string got = answer(o->Stdout);
  EXPECT_THAT(got, HasSubstr("OMBIX_CASE=new\n"));
  EXPECT_THAT(got, HasSubstr("WIDE=ä\n"));
  EXPECT_THAT(got, HasSubstr("KEPT=1\n"));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("old")));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("PATH=")));
}

TEST(ProcessWin, InputIsFedBothStreamsAreReadAndTheStatusKept) {
  Command c = child("cat");
  // Run hands this over as one write, below its cap of 1 MiB, which stays pending until the child
  // has read enough; meanwhile Run goes on serving both outputs.
  c.Stdin = std::string(300000, 'x');  // more than a pipe holds
  auto o = Processes::Default().Run(nullptr, c);
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  EXPECT_EQ(answer(o->Stdout), "read 300000: " + std::string(32, 'x'));
  EXPECT_EQ(o->Stderr, "to stderr");
  EXPECT_EQ(o->ExitCode, 3);
  ASSERT_TRUE(o->Failure().has_value());
  EXPECT_EQ(o->Failure()->Text(), "exit status 3");

  Command none = child("cat");  // no input: the null device
  auto n = Processes::Default().Run(nullptr, none);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(answer(n->Stdout), "read 0: ");
}

TEST(ProcessWin, AProgramThatCannotStartIsAnError) {
  Command c;
  c.Program = "ombix-no-such-program";
  EXPECT_FALSE(Processes::Default().Run(nullptr, c).has_value());
  c.Program = "C:\\no\\such\\program.exe";
  EXPECT_FALSE(Processes::Default().Run(nullptr, c).has_value());
  // A bare name is looked up in PATH.
  Command sys;
  sys.Program = "cmd";
  sys.Args = {"/c", "exit 4"};
  sys.Env = Environ();
  sys.Hidden = true;
  auto o = Processes::Default().Run(nullptr, sys);
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  EXPECT_EQ(o->ExitCode, 4);
}

TEST(ProcessWin, TheContextsEndEndsTheWholeTreeThroughTheJob) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Two seconds let the child start the grandchild and print its id before the job is ended.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ctx->Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto o = Processes::Default().Run(ctx, child("tree"));
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  // The child would sleep for 60 s, so returning within 30 s shows that it was ended, not that it
  // finished.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_TRUE(o->Stopped.has_value());
  EXPECT_EQ(o->Signal, 9);
  EXPECT_THAT(o->Failure()->Text(), HasSubstr("stopped"));
  DWORD grandchild = static_cast<DWORD>(std::strtoul(answer(o->Stdout).c_str(), nullptr, 10));
  ASSERT_NE(grandchild, 0u) << o->Stdout;
  // Run waits for the child alone, so the grandchild gets up to 50 x 100 ms to disappear.
  for (int i = 0; i < 50 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(alive(grandchild));
}

TEST(ProcessWin, AGrandchildHoldingTheOutputDoesNotHoldUpTheRun) {
  auto started = std::chrono::steady_clock::now();
  auto o = Processes::Default().Run(nullptr, child("orphan"));
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  EXPECT_EQ(answer(o->Stdout), "left one running");
  EXPECT_EQ(o->ExitCode, 0);
  // The grandchild sleeps for 8 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
}

TEST(ProcessWin, AGraceLeavesTheChildItsTimeThenKills) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  Command c = child("sleep");
  c.Grace = std::chrono::milliseconds(500);
  std::atomic<std::chrono::steady_clock::rep> cancelledAt{0};
  std::jthread canceller([ctx, &cancelledAt] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // Taken before Cancel, so the measured span contains the whole grace. Taken afterwards, it
    // could start late and come out below 500 ms for a correct kill.
    cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
    ctx->Cancel();
  });
  auto o = Processes::Default().Run(ctx, c);
  ASSERT_TRUE(o.has_value());
  auto took = std::chrono::steady_clock::now() -
              std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelledAt.load()));
  // Killed no sooner than the grace after the end of the context.
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(o->Signal, 9);
}

TEST(StreamWin, LinesFlowBothWaysAndErrorsReachTheSink) {
  // The sink runs on the stream's copier thread, hence the lock. Both objects are declared before
  // the stream so that they outlive it: its destructor joins that thread.
  std::mutex mu;
  std::string errors;
  auto s = Stream::Start(child("echo"), [&](std::string_view chunk) {
    std::lock_guard<std::mutex> l(mu);
    errors += chunk;
  });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE((*s)->Write("one\n").has_value());
  std::string got;
  char buf[256];
  // Waiting for the echo before sending "two" makes the child read twice, which the count of "e"
  // at the end relies on.
  while (got.find("one\n") == std::string::npos) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  ASSERT_TRUE((*s)->Write("two\n").has_value());
  (*s)->CloseInput();
  EXPECT_FALSE((*s)->Write("late\n").has_value());
  // Read gives 0 once the pipe has ended. The output is emptied before Wait, which does not read
  // it: a child blocked on a full pipe would never exit.
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  Outcome o = (*s)->Wait();
  EXPECT_EQ(o.ExitCode, 0);
  EXPECT_THAT(answer(got), ::testing::EndsWith("one\ntwo\n"));
  std::lock_guard<std::mutex> l(mu);
  // Complete by now, because Wait joins the copier thread.
  EXPECT_EQ(errors, "ee");
}

TEST(StreamWin, KillEndsTheTreeAndAWriteBlockedOnAFullPipeEndsAtCloseInput) {
  auto s = Stream::Start(child("tree"), nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  std::string got;
  char buf[256];
  // The marker is tested first because answer() without one returns the raw output, where a
  // newline from GoogleTest's own lines would end the loop too early.
  while (got.find(kMarker) == std::string::npos || answer(got).find('\n') == std::string::npos) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    got.append(buf, *n);
  }
  DWORD grandchild = static_cast<DWORD>(std::strtoul(answer(got).c_str(), nullptr, 10));
  ASSERT_NE(grandchild, 0u) << got;
  // The child never reads: this write fills the pipe and blocks.
  std::jthread writer([&] { EXPECT_FALSE((*s)->Write(std::string(1 << 20, 'x')).has_value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (*s)->CloseInput();
  // Joined before Kill, so the write can only have failed through CloseInput, not through the
  // child's death.
  writer.join();
  (*s)->Kill();
  Outcome o = (*s)->Wait();
  EXPECT_EQ(o.Signal, 9);
  for (int i = 0; i < 50 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(alive(grandchild));
}

TEST(StreamWin, AMissingProgramIsAnErrorAtTheStart) {
  Command c;
  c.Program = "ombix-no-such-program";
  EXPECT_FALSE(Stream::Start(c, nullptr).has_value());
}

TEST(SuccessorWin, AddedEntriesReplaceInheritedOnesAndTheStatusIsKept) {
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  std::string out = base::Narrow(tmp) + "ombix-successor-" + std::to_string(::GetCurrentProcessId()) + ".txt";
  ::SetEnvironmentVariableW(L"Ombix_App_Handed_Off", L"0");
  auto s = Successor::Start(selfPath(), {"--gtest_filter=ProcessWinChild.Run", "--", out},
                            {{"OMBIX_TEST_CHILD", "envfile"}, {"OMBIX_APP_HANDED_OFF", "1"}});
  ::SetEnvironmentVariableW(L"Ombix_App_Handed_Off", nullptr);
  // The variable is already removed here, since a failing ASSERT leaves the test at once and would
  // pass it on to later tests.
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_GT(s->Pid(), 0);
  EXPECT_EQ(s->Wait(std::chrono::seconds(30)), std::optional<int>(5));
  EXPECT_EQ(s->WaitExit(), 5);
  EXPECT_FALSE(s->Kill());
  std::string env = ReadWholeFile(*base::Widen(out));
  ::DeleteFileW(base::Widen(out)->c_str());
  EXPECT_THAT(env, HasSubstr("OMBIX_APP_HANDED_OFF=1\n"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("Ombix_App_Handed_Off")));

  EXPECT_FALSE(Successor::Start("ombix-no-such-program", {}, {}).has_value());
}

TEST(SuccessorWin, KillEndsItOnceAndWaitGivesUpAtItsLimit) {
  auto s = Successor::Start(selfPath(), {"--gtest_filter=ProcessWinChild.Run", "--", "30000"},
                            {{"OMBIX_TEST_CHILD", "sleep"}});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_FALSE(s->Wait(std::chrono::milliseconds(50)).has_value());
  // Everything after this goes through the new object, showing that a move carries the running
  // process along.
  Successor moved = std::move(*s);
  EXPECT_TRUE(moved.Kill());
  // 137 is 128 + 9, the status a shell reports for a process ended by signal 9.
  EXPECT_EQ(moved.WaitExit(), 137);
  EXPECT_FALSE(moved.Kill());
}

TEST(SuccessorWin, ACopyOutlivesTheJobOfTheProcessThatStartedIt) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::string got;
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ctx->Cancel();
  });
  auto o = Processes::Default().Run(ctx, child("successor"));
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  ASSERT_TRUE(o->Stopped.has_value());
  DWORD copy = static_cast<DWORD>(std::strtoul(answer(o->Stdout).c_str(), nullptr, 10));
  ASSERT_NE(copy, 0u) << o->Stdout;
  // Gives a kill that wrongly reached the copy time to take effect before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(alive(copy));
  // The job no longer covers the copy, so the test has to end it itself.
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, copy);
  if (h) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
}

}  // namespace
}  // namespace ombix::platform
