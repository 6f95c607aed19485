#include <gtest/gtest.h>

#include "platform/namedmutex.h"
#include "platform/wintest.h"

namespace ombix::platform {
namespace {

using testing::Child;

// Holds args[0] until the parent lets go, then gives it up and says so.
const bool holdRole = testing::RegisterChildRole("hold-mutex", [](const auto& args, const auto& say) {
  auto held = NamedMutexes::Default().Create(args.at(0));
  if (!held.has_value()) {
    say(base::Is(held.error(), ErrMutexExists) ? "exists" : "error " + held.error().Text());
    return 1;
  }
  say("held");
  testing::WaitForParent();
  held->reset();
  say("released");
  return 0;
});

std::string uniqueName(const char* what) {
  return "Local\\app.ombix.test." + std::string(what) + "." + std::to_string(::GetCurrentProcessId());
}

TEST(NamedMutexWin, ANameIsHeldOnceInThisProcessUntilItsHolderGoes) {
  std::string name = uniqueName("one");
  auto first = NamedMutexes::Default().Create(name);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = NamedMutexes::Default().Create(name);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrMutexExists));
  EXPECT_TRUE(NamedMutexes::Default().Create(uniqueName("two")).has_value());
  first->reset();
  EXPECT_TRUE(NamedMutexes::Default().Create(name).has_value());
}

// Another process holds the name: this one is refused until the other lets
// go, and the other is refused while this one holds it.
TEST(NamedMutexWin, HeldAcrossProcesses) {
  std::string name = uniqueName("across");
  auto child = Child::Start("hold-mutex", {name});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_EQ(child->ReadLine(), "held");
  auto mine = NamedMutexes::Default().Create(name);
  ASSERT_FALSE(mine.has_value());
  EXPECT_TRUE(base::Is(mine.error(), ErrMutexExists));
  child->Release();
  EXPECT_EQ(child->ReadLine(), "released");
  EXPECT_EQ(child->Wait(), 0u);
  mine = NamedMutexes::Default().Create(name);
  ASSERT_TRUE(mine.has_value()) << mine.error().Text();

  auto refused = Child::Start("hold-mutex", {name});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->ReadLine(), "exists");
  EXPECT_EQ(refused->Wait(), 1u);
}

// A holder that is killed (as a crash ends it) leaves the name free.
TEST(NamedMutexWin, AHolderThatDiesLeavesTheNameFree) {
  std::string name = uniqueName("killed");
  auto child = Child::Start("hold-mutex", {name});
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->ReadLine(), "held");
  EXPECT_TRUE(base::Is(NamedMutexes::Default().Create(name).error(), ErrMutexExists));
  child->Kill();
  EXPECT_TRUE(NamedMutexes::Default().Create(name).has_value());
}

TEST(NamedMutexWin, NamesOutsideTheSessionNamespaceOrWithSlashesAreRefused) {
  for (std::string bad : {"app.example", "Global\\app", "Local\\", "Local\\..", "Local\\a/b", "Local\\a\\b"}) {
    auto r = NamedMutexes::Default().Create(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_FALSE(base::Is(r.error(), ErrMutexExists)) << bad;
  }
}

}  // namespace
}  // namespace ombix::platform
