// What the installer's tests share: a temporary folder standing for the
// user's computer, with an Env of the Windows layout inside it, and small
// file helpers. Test code only.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <expat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "addons/addons.h"
#include "base/files.h"

namespace ombix::addons {

#if defined(_WIN32)
// Whether the bytes are well-formed XML: Windows has no xmllint, and expat
// reads the whole document (the settings editor only scans its tokens).
inline bool xmlValid(const std::string& data) {
  XML_Parser p = XML_ParserCreate(nullptr);
  bool ok = XML_Parse(p, data.data(), static_cast<int>(data.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}
#else
// Whether xmllint reads the bytes as well-formed XML.
inline bool xmlValid(const std::string& data) {
  auto dir = base::MakeTempDir("xml");
  if (!dir.has_value()) return false;
  const std::string path = *dir + "/doc.xml";
  bool ok = base::WritePrivate(path, data).has_value() &&
            std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
  std::filesystem::remove_all(*dir);
  return ok;
}
#endif

class Computer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("addons");
    ASSERT_TRUE(dir.has_value());
    root_ = *dir;
    env_.OS = "windows";
    env_.Home = root_ + "/home";
    env_.AppData = root_ + "/roaming";
    // Both program-files variables often name the same folder.
    env_.ProgramDirs = {root_ + "/pf", root_ + "/pf"};
    env_.Version = "0.9.21";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void put(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string read(const std::string& path) { return base::ReadFile(path).value_or(std::string("<missing>")); }

  std::string root_;
  Env env_;
};

}  // namespace ombix::addons
