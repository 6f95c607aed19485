#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "platform/registry.h"
#include "support.h"

namespace ombix::platform {
namespace {

const std::string kKey = "Software\\Ombix\\Test";
constexpr int kChanges = 1000;

// A process that changes the registry file args[0] kChanges times: copy 0
// as "a", copy 1 as "b".
const bool changerRegistered =
    ombix::testing::RegisterProcessBody("registry-changer", [](int i, const std::vector<std::string>& args) {
      MemoryRegistry r(args.at(0));
      std::string mine = i == 0 ? "a" : "b";
      for (int n = 0; n < kChanges; ++n) {
        // Each process counts its own value up: a change of the other that
        // undid one of its writes would leave its count short.
        auto was = r.GetValue(Hive::kCurrentUser, View::k64, kKey, mine);
        RegValue v{RegValue::Type::kDword, "", was.has_value() ? was->number + 1 : 1};
        if (!r.SetValue(Hive::kCurrentUser, View::k64, kKey, mine, v).has_value()) return false;
        // And one value that both change.
        RegValue last{RegValue::Type::kString, fmt::format("{}{}", mine, n)};
        if (!r.SetValue(Hive::kCurrentUser, View::k64, kKey, "last", last).has_value()) return false;
      }
      return true;
    });

// A command and the running helper change the one registry file at once,
// 1,000 times each: every change of both stays, and the file is whole
// throughout.
TEST(Registry, TwoProcessesChangingTheFileKeepEachOthersChanges) {
  auto dir = *base::MakeTempDir("ombix-reg-");
  std::string path = dir + "/reg/registry.json";
  const std::string& key = kKey;
  int reads = 0, torn = 0;
  auto statuses = ombix::testing::InProcesses(
      2, "registry-changer", {path},
      [&] {
        if (auto text = base::ReadFile(path); text.has_value()) {
          ++reads;
          if (!base::json::Parse(*text).has_value()) ++torn;
        }
      });
  EXPECT_EQ(statuses, (std::vector<int>{0, 0})) << "a change failed";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  MemoryRegistry after(path);
  for (const char* who : {"a", "b"}) {
    auto count = after.GetValue(Hive::kCurrentUser, View::k64, key, who);
    ASSERT_TRUE(count.has_value()) << who;
    EXPECT_EQ(count->number, static_cast<std::uint32_t>(kChanges)) << who;
  }
  auto last = after.GetValue(Hive::kCurrentUser, View::k64, key, "last");
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->text == "a999" || last->text == "b999") << last->text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombix::platform
