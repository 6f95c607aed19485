/*
 * Checks the flock-based mutexes against real lock files in a temporary folder made afresh for
 * each test. Most cases build FlockMutexes on that folder directly; the last reaches it through
 * XDG_RUNTIME_DIR and Default().
 */
#include "platform/namedmutex.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/process.h"

namespace ombix::platform {
namespace {

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("ombix-mutex-");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(NamedMutexTest, ANameIsHeldOnceUntilItsHolderGoes) {
  FlockMutexes m(dir_);
  auto first = m.Create("Local\\app.example.one");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // A second descriptor of the same file, even in this process, is refused.
  auto second = FlockMutexes(dir_).Create("Local\\app.example.one");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrMutexExists));
  // Another name has its own lock file, so the first hold does not matter.
  EXPECT_TRUE(m.Create("Local\\app.example.two").has_value());

  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/app.example.one.lock").c_str(), &st), 0);
  // A common umask such as 022 takes nothing from 0600, so the mode arrives unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Destroys the holder inside the result, which closes the descriptor and frees the name.
  first->reset();
  EXPECT_TRUE(m.Create("Local\\app.example.one").has_value());
}

TEST_F(NamedMutexTest, AChildProcessDoesNotInheritTheHold) {
  FlockMutexes m(dir_);
  auto held = m.Create("Local\\app.example.one");
  ASSERT_TRUE(held.has_value());
  // A child that outlives the release: were the lock's descriptor inherited,
  // the name would stay held by the child.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Declared after ctx, so the thread is joined before this reference to the context goes.
  std::jthread child([&] {
    Command c;
    c.Program = "/bin/sleep";
    c.Args = {"30"};
    (void)Processes::Default().Run(ctx, c);
  });
  // Gives the child time to start while the lock is held; started after the release, it would have
  // nothing to inherit and the test would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held->reset();
  EXPECT_TRUE(m.Create("Local\\app.example.one").has_value());
  // The jthread joins at the end of the scope, and would otherwise wait for the 30-second sleep.
  ctx->Cancel();
}

TEST_F(NamedMutexTest, NamesOutsideTheSessionNamespaceOrWithSlashesAreRefused) {
  FlockMutexes m(dir_);
  // In turn: no prefix, a foreign prefix, nothing after the prefix, a parent folder, a slash and a
  // backslash.
  for (std::string bad : {"app.example", "Global\\app", "Local\\", "Local\\..", "Local\\a/b", "Local\\a\\b"}) {
    auto r = m.Create(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // A bad name must not look like a name already held.
    EXPECT_FALSE(base::Is(r.error(), ErrMutexExists)) << bad;
  }
}

TEST_F(NamedMutexTest, TheDefaultFolderIsTheSessionsRuntimeFolder) {
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  // Default() reads the variable at each call, so setting it just before is enough.
  auto held = NamedMutexes::Default().Create("Local\\app.example.default");
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(base::FileExists(dir_ + "/app.example.default.lock"));
  // Each call builds its own FlockMutexes, so the refusal comes from the lock file and not from
  // shared memory.
  EXPECT_TRUE(base::Is(NamedMutexes::Default().Create("Local\\app.example.default").error(), ErrMutexExists));
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace ombix::platform
