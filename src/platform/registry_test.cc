/*
 * Tests MemoryRegistry with real files in a temporary folder. One test closes a registry and opens
 * a second on the same path, to show what the file alone preserves; the other keeps two open at
 * once, to show that neither answers from an old tree. Both look names up in a different case from
 * the one written.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"

namespace ombix::platform {
namespace {

TEST(Registry, NamesIgnoreCaseViewsAreApartAndFilePersists) {
  auto dir = *base::MakeTempDir("ombix-reg-");
  std::string path = dir + "/reg/registry.json";
  const std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  {
    // The block ends this object's life, so that the next one can know only what is in the file.
    MemoryRegistry r(path);
    ASSERT_TRUE(r.SetValue(Hive::kCurrentUser, View::k64, run, "Ombix", {RegValue::Type::kString, "\"x\" run"}).has_value());
    ASSERT_TRUE(r.SetValue(Hive::kLocalMachine, View::k32, "SOFTWARE\\Autodesk\\Revit\\Autodesk Revit 2024", "v",
                           {RegValue::Type::kDword, "", 1}).has_value());
    auto v = r.GetValue(Hive::kCurrentUser, View::k64, "software\\MICROSOFT\\windows\\currentversion\\run", "OMBIX");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->text, "\"x\" run");
    // Same hive, key and name as written above, but in the other view, which has a root of its
    // own.
    EXPECT_FALSE(r.GetValue(Hive::kLocalMachine, View::k64, "SOFTWARE\\Autodesk\\Revit\\Autodesk Revit 2024", "v").has_value());
  }
  MemoryRegistry again(path);
  auto keys = again.Subkeys(Hive::kLocalMachine, View::k32, "SOFTWARE\\Autodesk\\Revit");
  ASSERT_TRUE(keys.has_value());
  // The key was made only as a parent of the value, and its name comes back as first spelled.
  EXPECT_EQ(*keys, std::vector<std::string>{"Autodesk Revit 2024"});
  auto missing = again.GetValue(Hive::kCurrentUser, View::k64, run, "other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotFound));
  ASSERT_TRUE(again.DeleteValue(Hive::kCurrentUser, View::k64, run, "ombix").has_value());
  EXPECT_FALSE(again.GetValue(Hive::kCurrentUser, View::k64, run, "Ombix").has_value());
  std::filesystem::remove_all(dir);
}

// A registry object sees what another one (another process) wrote after it
// was made.
TEST(Registry, EveryOperationReadsTheFileAgain) {
  auto dir = *base::MakeTempDir("ombix-reg-");
  std::string path = dir + "/registry.json";
  // Both exist before the file does, so whatever first sees later must come from reading again.
  MemoryRegistry first(path), second(path);
  EXPECT_FALSE(first.GetValue(Hive::kCurrentUser, View::k64, "K", "v").has_value());
  ASSERT_TRUE(second.SetValue(Hive::kCurrentUser, View::k64, "K\\Sub", "v", {RegValue::Type::kString, "x"}).has_value());
  EXPECT_EQ(first.GetValue(Hive::kCurrentUser, View::k64, "k\\sub", "V")->text, "x");
  // "K" was never set directly: writing "K\Sub" created it.
  EXPECT_EQ(*first.Subkeys(Hive::kCurrentUser, View::k64, "K"), std::vector<std::string>{"Sub"});
  ASSERT_TRUE(first.DeleteValue(Hive::kCurrentUser, View::k64, "K\\Sub", "v").has_value());
  EXPECT_FALSE(second.GetValue(Hive::kCurrentUser, View::k64, "K\\Sub", "v").has_value());
  // No folder yet: reads find nothing and create nothing.
  MemoryRegistry none(dir + "/absent/registry.json");
  // A shared refresh returns before it reaches the lock when the folder is missing, so not even a
  // lock file is created.
  EXPECT_FALSE(none.GetValue(Hive::kCurrentUser, View::k64, "K", "v").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir + "/absent"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombix::platform
