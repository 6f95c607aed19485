// The copies of InProcesses: each runs its body with its own index and the
// test's arguments at the same time as the others, apart from the test's
// process, and its result comes back as its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/files.h"
#include "support.h"

namespace ombix::testing {
namespace {

// Copy i writes "i.started" into the folder args[0], then waits for the other
// copy's file: both run at once, or neither would end. The second copy fails
// on purpose.
const bool registered = RegisterProcessBody("meet", [](int i, const std::vector<std::string>& args) {
  const std::string& dir = args.at(0);
  if (!base::WritePrivate(dir + "/" + std::to_string(i) + ".started", args.at(1)).has_value()) return false;
  const std::string other = dir + "/" + std::to_string(1 - i) + ".started";
  for (int tries = 0; tries < 3000 && !base::FileExists(other); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return i == 0 && base::FileExists(other);
});

TEST(InProcesses, CopiesRunTheirBodyAtOnceWithIndexAndArguments) {
  (void)registered;
  TempDir dir;
  int watched = 0;
  auto statuses = InProcesses(2, "meet", {dir.path(), "ä copy"}, [&] { ++watched; });
  EXPECT_THAT(statuses, ::testing::ElementsAre(0, 1));
  EXPECT_GT(watched, 0);
  for (const char* name : {"0.started", "1.started"}) {
    auto text = base::ReadFile(dir / name);
    ASSERT_TRUE(text.has_value()) << name;
    EXPECT_EQ(*text, "ä copy");
  }
}

TEST(InProcesses, AnUnknownBodyRunsNoCopy) {
  EXPECT_THAT(InProcesses(2, "no such body", {}, nullptr), ::testing::ElementsAre(-1, -1));
}

}  // namespace
}  // namespace ombix::testing
