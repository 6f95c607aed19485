// Swaps and roll-backs cut off at every step: by SIGKILL on a real folder
// (the test program runs itself as the driver that dies) and by a power cut
// on the fake file system, which keeps only what was flushed. After each cut
// the folder must hold a program that starts, a record that matches it, and
// what runs next must finish without an error.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "base/files.h"
#include "platform/selfpath.h"
#include "platform/successor.h"
#include "selfupdate/fakefs_testutil.h"
#include "selfupdate/swap.h"
#include "support.h"

namespace ombix::selfupdate {
namespace {

// The paths of one test installation: program files under prog, the update record under state. No
// plan names notes.txt, so it must come through every swap and roll-back unchanged.
struct Layout {
  std::string root;
  std::string prog() const { return root + "/prog"; }
  std::string state() const { return root + "/state"; }
  std::string app() const { return prog() + "/ombix-app.exe"; }
  std::string cli() const { return prog() + "/ombix-app-cli.exe"; }
  std::string notes() const { return prog() + "/notes.txt"; }
};

// The digest is written straight into f.Sum, which must have room for the 32 bytes of a SHA-256.
File fileOf(const std::string& target, const std::string& data) {
  File f{target, data, {}};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), f.Sum.data(), &len, EVP_sha256(), nullptr);
  return f;
}

Plan planB(const Layout& l) { return Plan{"2", {fileOf(l.app(), "B-app"), fileOf(l.cli(), "B-cli")}}; }

// Makes the callback that Apply uses to save its record. The point hook runs before and after the
// save, so that a kill can also fall on either side of it. The file system is captured by
// reference and must outlive the callback.
Recorder recorder(FS& fs, const Layout& l, const std::function<void()>& point) {
  return [&fs, l, point](const std::vector<Swapped>& files) {
    if (point) point();
    State s;
    s.Status = "trial";
    s.From = "1";
    s.To = "2";
    s.Files = files;
    auto r = SaveStateWith(fs, l.state(), s);
    if (point) point();
    return r;
  };
}

// A record that is missing or cannot be decoded comes back as an empty State, whose To then fails
// the comparison with "2".
State recordOn(FS& fs, const Layout& l) {
  auto text = fs.ReadFile(l.state() + "/update.json");
  if (!text) return {};
  return DecodeState(*text).value_or(State{});
}

enum class Mode { kApply, kRollback };

// The rules at a cut, then the step that comes next, then the rules again.
void checkAndFinish(FS& fs, const Layout& l, Mode mode) {
  auto app = fs.ReadFile(l.app());
  auto cli = fs.ReadFile(l.cli());
  ASSERT_TRUE(app && cli) << "a program file is missing";
  EXPECT_TRUE(*app == "A-app" || *app == "B-app") << *app;
  EXPECT_TRUE(*cli == "A-cli" || *cli == "B-cli") << *cli;
  State rec = recordOn(fs, l);
  // One new file is enough to demand the record, so the record must be on disk before the first
  // file is swapped.
  if (*app == "B-app" || *cli == "B-cli") {
    EXPECT_EQ(rec.To, "2") << "new files without a record naming them";
  }
  EXPECT_EQ(*fs.ReadFile(l.notes()), "keep");
  // After a cut, A-app with B-cli is allowed in a roll-back, but B-app with A-cli is not.
  if (mode == Mode::kRollback && *cli == "A-cli") {
    EXPECT_EQ(*app, "A-app") << "a roll-back puts the program itself back first";
  }

  // An update cut off before the app was swapped is simply applied again. With the new app in
  // place, even after a complete update, the record is used to go back, so the end state is A.
  bool forward = mode == Mode::kApply && *app == "A-app";
  if (forward) {
    Plan plan = planB(l);
    auto done = Apply(fs, &plan, recorder(fs, l, nullptr));
    ASSERT_TRUE(done) << done.error().Text();
  } else {
    ASSERT_TRUE(rec.Files.has_value());
    auto r = Rollback(fs, *rec.Files);
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::string want = forward ? "B" : "A";
  EXPECT_EQ(*fs.ReadFile(l.app()), want + "-app");
  EXPECT_EQ(*fs.ReadFile(l.cli()), want + "-cli");
  EXPECT_EQ(*fs.ReadFile(l.notes()), "keep");
}

using testing::KillingFS;

void setUp(FS& fs, const Layout& l, Mode mode) {
  ASSERT_TRUE(fs.WriteFile(l.app(), "A-app", 0755));
  ASSERT_TRUE(fs.WriteFile(l.cli(), "A-cli", 0755));
  ASSERT_TRUE(fs.WriteFile(l.notes(), "keep", 0644));
  // Flushes the folder, so that the starting files are there after a power cut.
  ASSERT_TRUE(fs.SyncDir(l.prog()));
  if (mode == Mode::kRollback) {
    // A roll-back needs something to undo, so a whole update runs first, without any cut.
    Plan plan = planB(l);
    ASSERT_TRUE(Apply(fs, &plan, recorder(fs, l, nullptr)));
  }
}

// The driver: run by the test below as a process of its own.
TEST(SwapCrashDriver, Run) {
  const char* root = std::getenv("OMBIX_CRASH_DIR");
  // In an ordinary run of the test program the variable is not set and the driver does nothing.
  if (!root) GTEST_SKIP() << "run by SwapCrash";
  Layout l{root};
  OSFS os;
  KillingFS fs(os, std::atoi(std::getenv("OMBIX_CRASH_AT")));
  if (std::string(std::getenv("OMBIX_CRASH_MODE")) == "apply") {
    Plan plan = planB(l);
    ASSERT_TRUE(Apply(fs, &plan, recorder(fs, l, [&] { fs.Point(); })));
  } else {
    // The record is read through the plain file system, so this read cannot be the step at which
    // the process dies.
    ASSERT_TRUE(Rollback(fs, *recordOn(os, l).Files));
  }
}

TEST(SwapCrash, KilledAtEveryStep) {
  auto self = platform::ProgramPath();
  ASSERT_TRUE(self);
  for (Mode mode : {Mode::kApply, Mode::kRollback}) {
    bool completed = false;
    // Each round starts from a fresh folder and dies one step later, until the driver gets
    // through. The limit of 200 only stops an endless loop; reaching it fails the check on
    // completed.
    for (int at = 0; at < 200 && !completed; ++at) {
      SCOPED_TRACE((mode == Mode::kApply ? "apply, killed before step " : "roll-back, killed before step ") +
                   std::to_string(at));
      ombix::testing::TempDir tmp;
      Layout l{tmp.path()};
      ASSERT_TRUE(base::MakePrivateDirs(l.prog()) && base::MakePrivateDirs(l.state()));
      OSFS fs;
      setUp(fs, l, mode);
      auto child = platform::Successor::Start(*self, {"--gtest_filter=SwapCrashDriver.Run"},
                                              {{"OMBIX_CRASH_DIR", l.root},
                                               {"OMBIX_CRASH_AT", std::to_string(at)},
                                               {"OMBIX_CRASH_MODE", mode == Mode::kApply ? "apply" : "rollback"}});
      ASSERT_TRUE(child) << child.error().Text();
      auto status = child->Wait(std::chrono::seconds(30));
      ASSERT_TRUE(status.has_value());
      if (*status == 0) {
        completed = true;
      } else {
        // Any other status means an assertion failed in the driver, which would say nothing about
        // the cut.
        ASSERT_EQ(*status, testing::kKilledStatus) << "the driver failed rather than died";
      }
      checkAndFinish(fs, l, mode);
    }
    EXPECT_TRUE(completed);
  }
}

TEST(SwapCrash, PowerCutAtEveryStep) {
  for (Mode mode : {Mode::kApply, Mode::kRollback}) {
    bool completed = false;
    for (int at = 0; at < 200 && !completed; ++at) {
      SCOPED_TRACE((mode == Mode::kApply ? "apply, power cut before step " : "roll-back, power cut before step ") +
                   std::to_string(at));
      Layout l{"/r"};
      testing::FakeFS fs;
      fs.AddDir(l.prog());
      fs.AddDir(l.state());
      setUp(fs, l, mode);
      fs.SetRunning(l.app(), true);
      // Counting starts after setUp, so its own writes are not among the steps cut off.
      int n = 0;
      fs.Before = [&](const std::string&, const std::string&) -> base::Status {
        // Only the step numbered at fails; later ones are let through, so the code's reaction to
        // the error runs as well.
        if (n++ == at) {
          fs.Cut();
          return base::Error("the power went");
        }
        return {};
      };
      if (mode == Mode::kApply) {
        Plan plan = planB(l);
        completed = Apply(fs, &plan, recorder(fs, l, nullptr)).has_value();
      } else {
        completed = Rollback(fs, *recordOn(fs, l).Files).has_value();
      }
      // A round counts as complete only if the cut never came. With 10 steps, at = 9 leaves n at
      // 10 or more and does not count, even if the call reported success; at = 10 does.
      completed = completed && n <= at;
      // The check runs on what had been flushed, as a restart would find it.
      testing::FakeFS after = fs.Durable();
      checkAndFinish(after, l, mode);
    }
    EXPECT_TRUE(completed);
  }
}

}  // namespace
}  // namespace ombix::selfupdate
