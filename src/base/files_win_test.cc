#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "base/files.h"
#include "base/wide.h"

namespace ombix::base {
namespace {

// The access list of path grants the current user alone full access, takes
// nothing from the parent, and (for a folder) is inherited inside.
void expectOwnerOnly(const std::string& path, bool folder) {
  SCOPED_TRACE(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(Widen(path)->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
  BYTE inherit = allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPECT_EQ(inherit, folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0);

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  char buf[256];
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size));
  ::CloseHandle(token);
  EXPECT_TRUE(::EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &allowed->SidStart));
  ::LocalFree(sd);
}

// Wine keeps no access lists on its files (it answers from the Unix mode),
// so what the program asks for can only be seen on Windows itself.
bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(FilesWin, PrivateFilesAndFoldersAreForTheUserAlone) {
  if (underWine()) GTEST_SKIP() << "Wine keeps no access lists";
  std::string dir = *MakeTempDir("ombix-files-");
  expectOwnerOnly(dir, true);
  std::string p = JoinPath(dir, "state.json");
  ASSERT_TRUE(WritePrivate(p, "first version", Sync::kYes).has_value());
  ASSERT_TRUE(WritePrivate(p, "second").has_value());
  expectOwnerOnly(p, false);
  std::string folder = JoinPath(dir, "a/b/c");
  ASSERT_TRUE(MakePrivateDirs(folder).has_value());
  expectOwnerOnly(JoinPath(dir, "a"), true);
  expectOwnerOnly(folder, true);
  // A file whose mode leaves others out is the user's alone too.
  ASSERT_TRUE(WriteVia(p + ".part", p, "third", 0600).has_value());
  expectOwnerOnly(p, false);
  EXPECT_EQ(*ReadFile(p), "third");
  // A folder made by others is tightened, and so is a file created
  // owner-only through the file layer.
  std::string wide = JoinPath(dir, "wide");
  ASSERT_TRUE(std::filesystem::create_directory(wide));
  ASSERT_TRUE(RestrictToOwner(wide).has_value());
  expectOwnerOnly(wide, true);
  std::string made = JoinPath(dir, "made");
  ASSERT_TRUE(File::Open(made, kWrite | kCreate | kExclusive, 0600).has_value());
  expectOwnerOnly(made, false);
  std::filesystem::remove_all(dir);
}

// Names beyond ASCII reach the system as the same names: what one call
// writes under them the next finds, and the folder lists them as written.
TEST(FilesWin, PathsAreUtf8AtTheBoundary) {
  std::string dir = *MakeTempDir("ombix-files-");
  const std::string folder = JoinPath(dir, "Tr\xC3\xA6ning \xE6\x97\xA5\xE6\x9C\xAC");
  ASSERT_TRUE(MakePrivateDirs(JoinPath(folder, "\xF0\x9F\x98\x80")).has_value());
  std::string p = JoinPath(folder, "\xC3\x98.json");
  ASSERT_TRUE(WritePrivate(p, "v").has_value());
  EXPECT_TRUE(FileExists(p));
  EXPECT_EQ(*ReadFile(p), "v");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(*Widen(folder))) names.push_back(Narrow(e.path().filename().wstring()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"\xC3\x98.json", "\xF0\x9F\x98\x80"}));
  std::filesystem::remove_all(*Widen(dir));
}

TEST(Wide, ConvertsBothWaysAndRefusesWhatTheSystemWouldMisread) {
  const std::string text = "a \xC3\xA6 \xE6\x97\xA5 \xF0\x9F\x98\x80";
  auto wide = Widen(text);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(*wide, (std::wstring{L'a', L' ', 0xE6, L' ', 0x65E5, L' ', 0xD83D, 0xDE00}));
  EXPECT_EQ(Narrow(*wide), text);
  EXPECT_EQ(*Widen(""), L"");
  for (std::string bad : {std::string("a\0b", 3), std::string("\xC3"), std::string("\xFF"), std::string("\xED\xA0\x80")}) {
    EXPECT_FALSE(Widen(bad).has_value()) << bad.size();
  }
  EXPECT_EQ(Narrow(std::wstring{L'x', 0xD800}), "x\xEF\xBF\xBD");
  std::string msg = SystemErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(msg.empty());
  EXPECT_NE(msg.back(), '\n');
  EXPECT_EQ(SystemErrorText(0x2FFFFFFF), "error 805306367");
}

}  // namespace
}  // namespace ombix::base
