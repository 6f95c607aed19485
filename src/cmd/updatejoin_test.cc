#include "cmd/updatejoin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"

namespace ombix::cmd {
namespace {

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 300 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// A supervisor that finds no host waits its longest pause; only the
// updater's word that "kx" was installed cuts it short.
TEST(JoinUpdater, OnlyAnInstalledKxWakesTheHostAndASignInSignalsWithoutWaiting) {
  auto dir = base::MakeTempDir("cmd-join");
  ASSERT_TRUE(dir);
  auto sess = std::make_shared<session>(nullptr, *dir);
  auto kx = std::make_shared<kxhost::Supervisor>();
  std::atomic<int> looks{0};
  kx->Dir = [&looks]() -> base::Result<components::InUse> {
    ++looks;
    return base::Error("no kx");
  };
  kx->StateDir = *dir + "/kx";
  kx->MinPause = std::chrono::seconds(2);
  kx->MaxPause = std::chrono::hours(1);
  auto notice = std::make_shared<std::function<void()>>();
  auto up = joinUpdater(nullptr, sess, *dir, [] {}, kx, notice);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread run([&] { kx->Run(ctx); });
  ASSERT_TRUE(waitFor([&] { return looks == 1; }));

  ASSERT_TRUE(up->installed);
  up->installed("ombix-setup");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(looks, 1) << "another component wakes nothing";
  up->installed("kx");
  EXPECT_TRUE(waitFor([&] { return looks == 2; })) << "an installed kx is looked for at once";

  // The sign-in callback, also the link-state hook's notice: the coding
  // set-up's one-slot signal, which a second sign-in never blocks on.
  ASSERT_TRUE(*notice);
  ASSERT_TRUE(up->signIns);
  (*notice)();
  sess->signedIn();
  EXPECT_TRUE(up->signIns->TryTake());
  EXPECT_FALSE(up->signIns->TryTake());

  ctx->Cancel();
  run.join();
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace ombix::cmd
