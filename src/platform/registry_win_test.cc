/*
 * Runs the default Registry object against the live Windows registry: values go in through
 * SetValue and come back through GetValue, Subkeys and DeleteValue. What the tests write lies
 * below a key whose name carries the process id, so test processes running at the same time keep
 * apart. TearDown deletes that key from both hives and both views, so a test need not tidy up
 * after itself, even when an assertion ends it early. The test of the two views writes to the
 * machine's hive and so needs a process with the rights to do that.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "base/wide.h"
#include "platform/registry.h"

namespace ombix::platform {
namespace {

class RegistryWin : public ::testing::Test {
 protected:
  void SetUp() override { key_ = "Software\\Ombix Test " + std::to_string(::GetCurrentProcessId()); }
  void TearDown() override {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      // Under the current user, Software is one key shared by both views, so the second pass finds
      // nothing left there; under the machine the two passes delete different trees.
      for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        HKEY parent;
        // The parent is opened because RegDeleteTreeW takes the doomed key's name relative to it:
        // "Software\" is nine characters, so substr(9) leaves just the test's own key name. Where
        // the rights are lacking, the open fails and that root is passed over.
        if (::RegOpenKeyExW(root, L"Software", 0, KEY_ALL_ACCESS | view, &parent) == ERROR_SUCCESS) {
          ::RegDeleteTreeW(parent, base::Widen(key_.substr(9))->c_str());
          ::RegCloseKey(parent);
        }
      }
    }
  }
  std::string key_;
  Registry& reg_ = Registry::Default();
};

TEST_F(RegistryWin, ValuesOfEveryTypeRoundTripAndNamesIgnoreCase) {
  const std::string run = key_ + "\\Run";
  // The Run key does not exist yet, so SetValue has to create the missing keys on the way. The
  // text holds quotes, spaces and the two UTF-8 bytes C3 A6 (one letter), which must survive the
  // conversion to UTF-16 and back.
  ASSERT_TRUE(reg_.SetValue(Hive::kCurrentUser, View::k64, run, "Ombix",
                            {RegValue::Type::kString, "\"C:\\Program Files\\Ombix\\ombix-app.exe\" run \xC3\xA6"})
                  .has_value());
  ASSERT_TRUE(reg_.SetValue(Hive::kCurrentUser, View::k64, run, "Path", {RegValue::Type::kExpandString, "%LOCALAPPDATA%\\x"})
                  .has_value());
  // The top bit is set (4275878552, above the largest signed 32-bit number), so a signed
  // conversion on the way would show.
  ASSERT_TRUE(reg_.SetValue(Hive::kCurrentUser, View::k64, run, "Light", {RegValue::Type::kDword, "", 0xFEDCBA98})
                  .has_value());
  // Both the key and the value name differ in case from what was written.
  auto s = reg_.GetValue(Hive::kCurrentUser, View::k64, key_ + "\\RUN", "ombix");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->type, RegValue::Type::kString);
  EXPECT_EQ(s->text, "\"C:\\Program Files\\Ombix\\ombix-app.exe\" run \xC3\xA6");
  auto e = reg_.GetValue(Hive::kCurrentUser, View::k64, run, "Path");
  EXPECT_EQ(e->type, RegValue::Type::kExpandString);
  EXPECT_EQ(e->text, "%LOCALAPPDATA%\\x");  // as stored, not expanded
  auto d = reg_.GetValue(Hive::kCurrentUser, View::k64, run, "Light");
  EXPECT_EQ(d->type, RegValue::Type::kDword);
  EXPECT_EQ(d->number, 0xFEDCBA98u);
  // Replaced, then deleted.
  ASSERT_TRUE(reg_.SetValue(Hive::kCurrentUser, View::k64, run, "OMBIX", {RegValue::Type::kString, "second"}).has_value());
  // Written as OMBIX and read as Ombix: the second write replaced the first value and did not add
  // another beside it.
  EXPECT_EQ(reg_.GetValue(Hive::kCurrentUser, View::k64, run, "Ombix")->text, "second");
  ASSERT_TRUE(reg_.DeleteValue(Hive::kCurrentUser, View::k64, run, "ombix").has_value());
  auto gone = reg_.GetValue(Hive::kCurrentUser, View::k64, run, "Ombix");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotFound));
}

// The machine's software key has a view for 32-bit programs of its own
// (Revit and AutoCAD installations are looked up in both).
TEST_F(RegistryWin, TheTwoViewsOfTheMachinesSoftwareKeyAreApart) {
  const std::string revit = key_ + "\\Autodesk\\Revit";
  ASSERT_TRUE(reg_.SetValue(Hive::kLocalMachine, View::k32, revit + "\\Autodesk Revit 2024", "v", {RegValue::Type::kDword, "", 1})
                  .has_value());
  ASSERT_TRUE(reg_.SetValue(Hive::kLocalMachine, View::k64, revit + "\\Autodesk Revit 2025", "v", {RegValue::Type::kDword, "", 2})
                  .has_value());
  // Written after 2025 yet expected before it below, so the order of the list is not the order of
  // creation.
  ASSERT_TRUE(reg_.SetValue(Hive::kLocalMachine, View::k64, revit + "\\Autodesk Revit 2023", "v", {RegValue::Type::kDword, "", 3})
                  .has_value());
  EXPECT_EQ(reg_.GetValue(Hive::kLocalMachine, View::k32, revit + "\\Autodesk Revit 2024", "v")->number, 1u);
  // The same path that was just read in the 32-bit view must be absent in this one.
  auto other = reg_.GetValue(Hive::kLocalMachine, View::k64, revit + "\\Autodesk Revit 2024", "v");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), base::ErrNotFound));
  EXPECT_EQ(*reg_.Subkeys(Hive::kLocalMachine, View::k32, revit), std::vector<std::string>{"Autodesk Revit 2024"});
  EXPECT_EQ(*reg_.Subkeys(Hive::kLocalMachine, View::k64, revit),
            (std::vector<std::string>{"Autodesk Revit 2023", "Autodesk Revit 2025"}));
}

// Callers tell absence from failure by ErrNotFound, so a refused type or an unusable name must
// give some other error. The name with a NUL inside is built with its length, 3, since a plain
// literal would stop after "a".
TEST_F(RegistryWin, MissingKeysAndValuesAreNotFoundOtherFailuresAreNot) {
  // The first read lacks the key itself; the second has an existing key without such a value.
  for (auto r : {reg_.GetValue(Hive::kCurrentUser, View::k64, key_ + "\\None", "v"),
                 reg_.GetValue(Hive::kCurrentUser, View::k64, "Software", "ombix-no-such-value")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrNotFound)) << r.error().Text();
  }
  EXPECT_TRUE(base::Is(reg_.DeleteValue(Hive::kCurrentUser, View::k64, key_ + "\\None", "v").error(), base::ErrNotFound));
  EXPECT_TRUE(base::Is(reg_.Subkeys(Hive::kCurrentUser, View::k64, key_ + "\\None").error(), base::ErrNotFound));
  // A value of a type the program never writes is refused, not absent.
  HKEY k;
  // No view flag is needed here: this part of the user's hive is common to both views, so the k64
  // read below finds the value.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, base::Widen(key_)->c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const BYTE bin[] = {1, 2, 3};
  ::RegSetValueExW(k, L"bin", 0, REG_BINARY, bin, sizeof bin);
  ::RegCloseKey(k);
  auto bad = reg_.GetValue(Hive::kCurrentUser, View::k64, key_, "bin");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(base::Is(bad.error(), base::ErrNotFound));
  // A name that cannot reach the system.
  EXPECT_FALSE(base::Is(reg_.GetValue(Hive::kCurrentUser, View::k64, key_, std::string("a\0b", 3)).error(), base::ErrNotFound));
}

}  // namespace
}  // namespace ombix::platform
