// The SketchUp step: every SketchUp year found in the user's folder and the
// program folders gets the add-in in its Plugins folder.
#include <re2/re2.h>

#include <filesystem>
#include <set>

#include "addons/addons.h"
#include "base/files.h"
#include "protocol/validator.h"

namespace ombix::addons {
namespace fs = std::filesystem;

namespace {
// Earlier years still get a result, kUnsupported with a note built from this number, but nothing
// is installed for them.
constexpr int kFirstYear = 2020;
}

std::string sketchupUserBase(const Env& env) {
  if (env.OS != "windows") return base::JoinPath(base::JoinPath(env.Home, "Library"), "Application Support");
  return base::JoinPath(env.AppData, "SketchUp");
}

// The set drops years found in several places and sorts them, so SketchUp reports in ascending
// order. Entries are matched by name alone; a plain file counts too.
std::vector<int> sketchupYears(const Env& env) {
  std::vector<std::string> dirs = {sketchupUserBase(env)};
  for (const auto& p : env.ProgramDirs) {
    dirs.push_back(p);
    dirs.push_back(base::JoinPath(p, "SketchUp"));
  }
  static const RE2 folder(kSketchUpFolder);
  std::set<int> years;
  for (const auto& dir : dirs) {
    std::error_code ec;
    // A missing folder sets ec and the loop doesn't run; an error midway ends this folder and the
    // next is still searched.
    for (fs::directory_iterator it(base::FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = base::PathText(it->path().filename());
      // "SketchUp 2024.app" becomes "SketchUp 2024". The size check comes first because size() - 4
      // would wrap around on a shorter name.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
      int year = 0;
      if (RE2::FullMatch(name, folder, &year)) years.insert(year);
    }
  }
  return {years.begin(), years.end()};
}

std::string SketchUpPlugins(int year, const Env& env) {
  return base::NativePath(base::JoinPath(
      base::JoinPath(base::JoinPath(sketchupUserBase(env), "SketchUp " + std::to_string(year)), "SketchUp"), "Plugins"));
}

// The schema comes from the validator, not the embedded tree, and is appended last, so the list is
// no longer sorted by path.
base::Result<std::vector<file>> sketchupFiles() {
  auto files = TRY(embedded("bridges/sketchup"));
  files.push_back({"ombix_arvel/cad-protocol.schema.json", protocol::SchemaJSON()});
  return files;
}

// Returns whether either item was there. symlink_status looks at the link itself, so a dangling
// link counts as found.
bool removeLegacySketchUp(const std::string& plugins) {
  const std::string rb = base::JoinPath(plugins, "ombix_cad.rb"), dir = base::JoinPath(plugins, "ombix_cad");
  std::error_code ec;
  const fs::path file = base::FsPath(rb), folder = base::FsPath(dir);
  bool found = fs::exists(fs::symlink_status(file, ec)) || fs::exists(fs::symlink_status(folder, ec));
  if (!found) return false;
  fs::remove_all(file, ec);
  fs::remove_all(folder, ec);
  return true;
}

std::vector<Result> SketchUp(const Env& env) {
  std::vector<Result> out;
  const std::vector<int> years = sketchupYears(env);
  if (years.empty()) return out;
  auto payload = sketchupFiles();
  for (int year : years) {
    Result r{"sketchup", "SketchUp " + std::to_string(year), "", SketchUpPlugins(year, env), ""};
    if (year < kFirstYear) {
      r.Status = kUnsupported;
      r.Note = "needs SketchUp " + std::to_string(kFirstYear) + " or later";
    } else if (!payload.has_value()) {
      r.Status = kFailed;
      r.Note = payload.error().Text();
    } else {
      // The legacy add-in is removed only after installTree succeeds, so a failed install leaves
      // the old one working. Its removal turns kInstalled into kUpdated; other statuses stand. A
      // failure stays in this year's result and the loop goes on.
      auto [status, err] = installTree(r.Path, *payload, "ombix_arvel", "ombix_arvel/version.rb", kSketchUpVersion);
      r.Status = status;
      if (err) {
        r.Status = kFailed;
        r.Note = err->Text();
      } else if (removeLegacySketchUp(r.Path) && r.Status == kInstalled) {
        r.Status = kUpdated;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ombix::addons
