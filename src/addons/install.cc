// The tree installer and its file writer, and the embedded trees.
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "addons/addons.h"
#include "addons/embedded_table.h"
#include "base/files.h"
#include "update/newer.h"

namespace ombix::addons {
namespace fs = std::filesystem;

// Copies the table entries under root into files named relative to it. Finding none is an error,
// so callers need not test for an empty list.
base::Result<std::vector<file>> embedded(std::string_view root) {
  std::string prefix(root);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The closing slash makes the match end at a folder name: bridges/revit/net4 becomes
  // bridges/revit/net4/ and does not pick up bridges/revit/net48/.
  prefix += '/';
  std::vector<file> out;
  for (std::size_t i = 0; i < kEmbeddedCount; ++i) {
    std::string_view name = kEmbeddedFiles[i].name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    // The size is passed along because a binary file can hold zero bytes, at which a plain C
    // string would end.
    out.push_back({std::string(name.substr(prefix.size())), std::string(kEmbeddedFiles[i].data, kEmbeddedFiles[i].size)});
  }
  if (out.empty()) return base::Errorf("the program carries no add-on files under {}", root);
  std::sort(out.begin(), out.end(), [](const file& a, const file& b) { return a.rel < b.rel; });
  return out;
}

bool isDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(base::FsPath(path), ec);
}

namespace {

std::string nameOf(const std::string& path) { return base::PathText(base::FsPath(path).filename()); }

// No match and an empty capture both come back as an empty string, which installTree treats as an
// unknown version.
std::string firstCapture(std::string_view text, const std::string& pattern) {
  RE2 re(pattern);
  std::string capture;
  if (!RE2::PartialMatch(text, re, &capture)) return "";
  return capture;
}

}  // namespace

base::Status writeFile(const std::string& path, std::string_view data) {
  // Through the file layer's replacing rename: on Windows a program that
  // merely has the file open (SketchUp reading a script it loads) makes a
  // replacement fail for as long as it holds it, and the rename waits that
  // moment out; its errors carry the system's reason.
  const std::string tmp = path + ".ombix-tmp";
  if (base::WriteVia(tmp, path, data, 0644).has_value()) return base::Ok();
  std::error_code ignored;
  // fs::remove also takes away an empty folder that stands at the target path, after which the
  // second attempt can succeed. A folder with content stays, and the retry's error is what the
  // caller gets.
  fs::remove(base::FsPath(path), ignored);
  auto again = base::WriteVia(tmp, path, data, 0644);
  if (again.has_value()) return base::Ok();
  fs::remove(base::FsPath(tmp), ignored);
  return base::Wrapf(again.error(), "cannot replace {}", nameOf(path));
}

// Compares versions first, then bytes, and writes when neither settles the matter. For a carried
// 0.9.21, an installed 0.9.22 is kept, equal files give kCurrent, and otherwise the whole payload
// is written, up to the first file that fails.
std::pair<Status, std::optional<base::Error>> installTree(const std::string& root, const std::vector<file>& payload,
                                                          const std::string& packageDir,
                                                          const std::string& versionFile,
                                                          const std::string& pattern) {
  auto carriedFile = std::find_if(payload.begin(), payload.end(), [&](const file& f) { return f.rel == versionFile; });
  // A payload without its version file could never be told from an older or
  // newer copy; it is as unreadable as a missing payload.
  if (carriedFile == payload.end()) {
    return {kFailed, base::Errorf("the add-on's files lack {}", versionFile)};
  }
  const std::string carried = firstCapture(carriedFile->data, pattern);
  std::string installed;
  if (auto data = base::ReadFile(base::JoinPath(root, versionFile)); data.has_value()) {
    installed = firstCapture(*data, pattern);
    // The version file is there but gives no version: 0 marks the copy as present, so a rewrite is
    // reported as kUpdated and not as kInstalled.
    if (installed.empty()) installed = std::string(1, '0');
  }
  if (!carried.empty() && !installed.empty() && update::Newer(installed, carried)) return {kKeptNewer, std::nullopt};

  // Without an installed version file the tree cannot count as the same. Otherwise one missing or
  // differing payload file is enough for a full rewrite; files outside the payload are not looked
  // at here.
  bool same = !installed.empty();
  for (const auto& f : payload) {
    if (!same) break;
    auto data = base::ReadFile(base::JoinPath(root, f.rel));
    same = data.has_value() && *data == f.data;
  }
  if (same) return {kCurrent, std::nullopt};

  std::set<fs::path> written;
  for (const auto& f : payload) {
    const std::string path = base::JoinPath(root, f.rel);
    const fs::path dir = base::FsPath(path).parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return {kFailed, base::Errorf("cannot create {}: {}", base::PathText(dir), ec.message())};
    if (auto st = writeFile(path, f.data); !st.has_value()) return {kFailed, st.error()};
    // Normalised in the same way as the paths found below, so that two spellings of one file
    // compare equal.
    written.insert(base::FsPath(path).lexically_normal());
  }

  std::error_code ec;
  // Clears files that the payload no longer has. Only those directly in packageDir with one of
  // three extensions go; subfolders and other files stay, and a failure here does not change the
  // result.
  for (fs::directory_iterator it(base::FsPath(base::JoinPath(root, packageDir)), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dirErr;
    if (it->is_directory(dirErr)) continue;
    if (written.count(it->path().lexically_normal())) continue;
    std::string ext = base::PathText(it->path().extension());
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".rb" || ext == ".py" || ext == ".json") {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  return {installed.empty() ? kInstalled : kUpdated, std::nullopt};
}

}  // namespace ombix::addons
