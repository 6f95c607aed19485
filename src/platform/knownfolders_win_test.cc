#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/wide.h"
#include "platform/hostname.h"
#include "platform/knownfolders.h"

namespace ombix::platform {
namespace {

// Environment values reach the program as UTF-8 whatever the code page, so
// a user folder with a name beyond it is still found.
TEST(KnownFoldersWin, TheEnvironmentIsReadAsUtf8) {
  const std::string folder = "C:\\Users\\J\xC3\xBCrgen \xE6\x97\xA5\\AppData\\Local";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", base::Widen(folder)->c_str()));
  EXPECT_EQ(EnvValue("LOCALAPPDATA"), folder);
  EXPECT_EQ(LocalAppDataDir(), folder);
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  EXPECT_EQ(EnvValue("LOCALAPPDATA"), "");
  EXPECT_EQ(EnvValue("OMBIX_NOT_SET_ANYWHERE"), "");
}

// The system's temporary folder follows TMP as Windows reads it, without the
// final backslash that the system gives.
TEST(KnownFoldersWin, TheTemporaryFolderIsTheSystemsOwn) {
  const std::string saved = EnvValue("TMP");
  const std::string folder = "C:\\Users\\J\xC3\xBCrgen\\Tmp";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", base::Widen(folder + "\\")->c_str()));
  EXPECT_EQ(TempDir(), folder);
  ::SetEnvironmentVariableW(L"TMP", saved.empty() ? nullptr : base::Widen(saved)->c_str());
  EXPECT_FALSE(TempDir().empty());
}

TEST(KnownFoldersWin, DocumentsIsTheUsersFolderAndTheHostHasAName) {
  std::string docs = DocumentsDir();
  ASSERT_FALSE(docs.empty());
  EXPECT_TRUE(std::filesystem::is_directory(*base::Widen(docs))) << docs;
  EXPECT_EQ(docs.substr(docs.find_last_of("\\/") + 1), "Documents");
  std::string host = HostName();
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace ombix::platform
