// End-to-end tests of the state facilities with the real peers they talk to.
//
// The program is its own helper: run with "--hold-lock FILE" it takes the
// single-copy lock, writes its process id to FILE and waits to be killed.
// The tests named DISABLED_Inner run only when an outer test starts this
// program again inside the environment they need (a private session bus with
// an unlocked keyring, or no bus at all); the outer test then reads all that
// the inner run printed and checks that the token is nowhere in it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "confirm/confirm.h"
#include "instance/instance.h"
#include "platform/process.h"
#include "store/credmanager.h"
#include "store/defaultsecrets.h"
#include "store/filesecrets.h"
#include "support.h"

namespace ombix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

using ombix::testing::OnPath;

std::string getenvOr(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

platform::Outcome run(platform::Command c, base::Duration limit = std::chrono::seconds(60)) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  auto r = platform::Processes::Default().Run(ctx, c);
  EXPECT_TRUE(r.has_value()) << c.Program << ": " << (r.has_value() ? "" : r.error().Text());
  return r.has_value() ? *r : platform::Outcome{};
}

// Prints every error an inner scenario meets, so that the outer test's check
// for the token covers the error texts too.
void show(const base::Status& s) {
  if (!s.has_value()) std::printf("error: %s\n", s.error().c_str());
}
template <typename T>
void show(const base::Result<T>& r) {
  if (!r.has_value()) std::printf("error: %s\n", r.error().c_str());
}

class TempRoot {
 public:
  TempRoot() {
    auto d = base::MakeTempDir("ombix-state-e2e-");
    EXPECT_TRUE(d.has_value());
    path = *d;
    for (const char* sub : {"home", "run", "config", "data", "local"}) {
      EXPECT_TRUE(base::MakePrivateDirs(path + "/" + sub).has_value());
    }
  }
  ~TempRoot() { std::filesystem::remove_all(path); }
  std::string path;
};

// The environment of an inner run: a home of its own, its own runtime and
// configuration folders, and the sanitizers' settings of this run.
std::vector<std::string> innerEnv(const TempRoot& root, const std::string& token) {
  std::vector<std::string> env = {
      "PATH=" + getenvOr("PATH", "/usr/bin:/bin"),
      "HOME=" + root.path + "/home",
      "XDG_RUNTIME_DIR=" + root.path + "/run",
      "XDG_CONFIG_HOME=" + root.path + "/config",
      "XDG_DATA_HOME=" + root.path + "/data",
      "LOCALAPPDATA=" + root.path + "/local",
      "OMBIX_E2E_STATE=" + root.path + "/local/Ombix App",
      "OMBIX_E2E_TOKEN=" + token,
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

void expectInnerPassed(const platform::Outcome& o, const std::string& token) {
  std::string all = o.Stdout + o.Stderr;
  EXPECT_EQ(o.ExitCode, 0) << all;
  EXPECT_THAT(o.Stdout, HasSubstr("[  PASSED  ] 1 test.")) << all;
  EXPECT_EQ(all.find(token), std::string::npos) << "the token was printed";
}

std::string freshToken() { return "tok-e2e-" + base::Random::Secure().Hex(16); }

// ---- the Secret Service ----

TEST(DISABLED_Inner, SecretServiceKeepsTheToken) {
  const std::string token = getenvOr("OMBIX_E2E_TOKEN");
  const std::string state = getenvOr("OMBIX_E2E_STATE");
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(getenvOr("DBUS_SESSION_BUS_ADDRESS").empty());

  platform::Command keyring;
  keyring.Program = "gnome-keyring-daemon";
  keyring.Args = {"--unlock", "--components=secrets"};
  keyring.Env = platform::Environ();
  keyring.Stdin = "e2e-keyring-password";
  platform::Outcome unlocked = run(keyring, std::chrono::seconds(20));
  ASSERT_EQ(unlocked.ExitCode, 0) << unlocked.Stderr;

  store::CredManager primary(store::kService), legacy(store::kLegacyService);
  auto absent = primary.Get(store::kPairingToken);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(base::Is(absent.error(), store::ErrNotFound)) << absent.error().Text();

  ASSERT_TRUE(primary.Set(store::kPairingToken, token).has_value());
  EXPECT_EQ(*primary.Get(store::kPairingToken), token);

  // Another client of the Secret Service sees the item under its target.
  if (OnPath("secret-tool")) {
    platform::Command lookup;
    lookup.Program = "secret-tool";
    lookup.Args = {"lookup", "target", "Ombix App/pairing-token"};
    lookup.Env = platform::Environ();
    platform::Outcome found = run(lookup, std::chrono::seconds(20));
    EXPECT_TRUE(found.Stdout == token) << "secret-tool did not find the item";
  }

  // Bytes go through as they are, the largest credential included.
  std::string bytes;
  for (int i = 0; i < 2560; ++i) bytes.push_back(static_cast<char>(i % 256));
  ASSERT_TRUE(primary.Set("binary-check", bytes).has_value());
  EXPECT_TRUE(*primary.Get("binary-check") == bytes);
  show(primary.Set("binary-check", bytes + "x"));
  ASSERT_TRUE(primary.Delete("binary-check").has_value());
  EXPECT_TRUE(primary.Delete("binary-check").has_value());

  // The program's store: a legacy credential moves up, and no file is needed.
  ASSERT_TRUE(primary.Delete(store::kPairingToken).has_value());
  ASSERT_TRUE(legacy.Set(store::kPairingToken, token).has_value());
  auto secrets = store::secretsIn(state);
  auto got = secrets->Get(store::kPairingToken);
  show(got);
  EXPECT_TRUE(got.has_value() && *got == token);
  EXPECT_TRUE(*primary.Get(store::kPairingToken) == token);
  EXPECT_TRUE(base::Is(legacy.Get(store::kPairingToken).error(), store::ErrNotFound));
  EXPECT_FALSE(base::FileExists(state + "/pairing-token.secret"));

  show(secrets->Set(store::kPairingToken, token + "-renewed"));
  EXPECT_TRUE(*secrets->Get(store::kPairingToken) == token + "-renewed");
  ASSERT_TRUE(secrets->Delete(store::kPairingToken).has_value());
  EXPECT_TRUE(base::Is(secrets->Get(store::kPairingToken).error(), store::ErrNotFound));
}

TEST(SecretServiceTest, TheRealSecretServiceKeepsTheToken) {
  if (!OnPath("dbus-run-session") || !OnPath("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed; the Secret Service test needs both";
  }
  TempRoot root;
  std::string token = freshToken();
  platform::Command c;
  c.Program = "dbus-run-session";
  c.Args = {"--", self(), "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_Inner.SecretServiceKeepsTheToken"};
  c.Env = innerEnv(root, token);
  expectInnerPassed(run(c), token);
}

TEST(DISABLED_Inner, WithoutABusTheProtectedFileServes) {
  const std::string token = getenvOr("OMBIX_E2E_TOKEN");
  const std::string state = getenvOr("OMBIX_E2E_STATE");
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(getenvOr("DBUS_SESSION_BUS_ADDRESS").empty());

  store::CredManager primary(store::kService);
  show(primary.Set(store::kPairingToken, token));
  show(primary.Get(store::kPairingToken));

  auto secrets = store::secretsIn(state);
  ASSERT_TRUE(secrets->Set(store::kPairingToken, token).has_value());
  std::string file = state + "/pairing-token.secret";
  auto sealed = base::ReadFile(file);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->find(token), std::string::npos);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(state), 0700u);
  std::string key = getenvOr("XDG_CONFIG_HOME") + "/ombix-app/protection.key";
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(getenvOr("XDG_CONFIG_HOME") + "/ombix-app"), 0700u);

  // A store built afresh (another command, say) reads the same token.
  auto again = store::secretsIn(state)->Get(store::kPairingToken);
  show(again);
  EXPECT_TRUE(again.has_value() && *again == token);

  // Damaged, the file cannot answer either: the credential store's error
  // says why there is no token (the link shows it as "secrets_unavailable").
  ASSERT_TRUE(base::WritePrivate(file, sealed->substr(0, sealed->size() - 1)).has_value());
  auto damaged = secrets->Get(store::kPairingToken);
  ASSERT_FALSE(damaged.has_value());
  show(damaged);
  EXPECT_FALSE(base::Is(damaged.error(), store::ErrNotFound));
  EXPECT_EQ(damaged.error().Text(), "Credential Manager: the Secret Service cannot be reached: no session bus");
  show(store::dpapiFiles(state).Get(store::kPairingToken));

  show(secrets->Delete(store::kPairingToken));
  EXPECT_FALSE(base::FileExists(file));
}

TEST(SecretServiceTest, WithoutABusTheProtectedFileServes) {
  TempRoot root;
  std::string token = freshToken();
  platform::Command c;
  c.Program = self();
  c.Args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_Inner.WithoutABusTheProtectedFileServes"};
  c.Env = innerEnv(root, token);
  platform::Outcome o = run(c);
  expectInnerPassed(o, token);
  EXPECT_THAT(o.Stdout, HasSubstr("error: Credential Manager: the Secret Service cannot be reached: no session bus"));
  EXPECT_THAT(o.Stdout, HasSubstr("error: DPAPI: the data is invalid"));
}

// ---- the single-copy lock across processes ----

int holdLock(const char* marker) {
  auto lock = instance::Acquire("ignored");
  if (!lock.has_value()) {
    std::fprintf(stderr, "could not take the lock: %s\n", lock.error().c_str());
    return 2;
  }
  if (!base::WritePrivate(marker, std::to_string(::getpid())).has_value()) return 2;
  for (;;) ::pause();
}

TEST(LockTest, ASecondCopyIsRefusedUntilTheHolderIsKilled) {
  TempRoot root;
  std::string runtime = root.path + "/run";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::string marker = root.path + "/holder.pid";

  platform::Command holder;
  holder.Program = self();
  holder.Args = {"--hold-lock", marker};
  holder.Env = {"XDG_RUNTIME_DIR=" + runtime};
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  platform::Outcome ended;
  std::jthread task([&] {
    auto r = platform::Processes::Default().Run(ctx, holder);
    if (r.has_value()) ended = *r;
  });
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    if (auto text = base::ReadFile(marker); text.has_value() && !text->empty()) {
      pid = std::stoi(*text);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(pid, 0) << "the holder did not take the lock";

  auto second = instance::Acquire("ignored");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), instance::ErrAlreadyRunning));

  // A copy in another session (another runtime folder) takes its own lock.
  std::string otherRuntime = root.path + "/other-run";
  ASSERT_TRUE(base::MakePrivateDirs(otherRuntime).has_value());
  ::setenv("XDG_RUNTIME_DIR", otherRuntime.c_str(), 1);
  EXPECT_TRUE(instance::Acquire("ignored").has_value());
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  // Killed without a chance to clean up, the holder still lets go.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  task.join();
  EXPECT_EQ(ended.Signal, SIGKILL);
  auto third = instance::Acquire("ignored");
  EXPECT_TRUE(third.has_value()) << (third.has_value() ? "" : third.error().Text());
  ::unsetenv("XDG_RUNTIME_DIR");
}

// ---- the dialog program on a virtual display ----

using ombix::testing::VirtualDisplay;

// Drives the dialog titled title on the test's display.
bool answer(const std::string& title, const std::string& text, std::vector<std::string> keys) {
  return ombix::testing::AnswerDialog(getenvOr("DISPLAY"), title, text, std::move(keys));
}

TEST(DialogTest, TheDesktopsDialogsAnswerAsTheUserChose) {
  for (const char* tool : {"Xvfb", "xdotool", "zenity"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed; the dialog test needs Xvfb, xdotool and zenity";
  }
  VirtualDisplay x;
  ASSERT_FALSE(x.display().empty()) << "no virtual display came up";
  TempRoot root;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // Neither a session bus nor the accessibility bus is started for the
  // dialogs: nothing must outlive the test.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root.path + "/no-bus").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  auto asker = confirm::ForOS();
  auto ask = [&](const std::string& title, std::vector<std::string> keys) {
    bool result = false;
    std::jthread dialog([&] { result = asker->Ask(base::Context::Background(), title, "Allow <b>it</b>?"); });
    EXPECT_TRUE(answer(title, "", std::move(keys))) << title;
    dialog.join();
    return result;
  };
  EXPECT_FALSE(ask("Ombix e2e default", {"Return"}));  // No is the default button
  EXPECT_TRUE(ask("Ombix e2e yes", {"Tab", "Return"}));
  EXPECT_FALSE(ask("Ombix e2e closed", {"Escape"}));

  std::string entered;
  std::jthread prompt([&] { entered = asker->Prompt(base::Context::Background(), "Ombix e2e code", "Pairing code"); });
  EXPECT_TRUE(answer("Ombix e2e code", " 123 456 ", {"Return"}));
  prompt.join();
  EXPECT_EQ(entered, "123 456");

  // Left alone, the question closes at its limit and answers no.
  confirm::Windows impatient;
  impatient.Limit = std::chrono::milliseconds(1500);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(impatient.Ask(base::Context::Background(), "Ombix e2e alone", "Nobody answers"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  std::jthread notice([&] { confirm::Tell(asker.get(), base::Context::Background(), "Ombix e2e notice", "Done"); });
  EXPECT_TRUE(answer("Ombix e2e notice", "", {"Return"}));
  notice.join();
}

}  // namespace
}  // namespace ombix

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--hold-lock") return ombix::holdLock(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
