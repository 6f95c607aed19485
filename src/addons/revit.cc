// The Revit step: every Revit year of the user gets, in its Addins folder,
// the build of the add-in that this Revit loads and the manifest naming it.
#include <re2/re2.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "addons/addons.h"
#include "base/files.h"
#include "origin/origin.h"
#include "update/newer.h"

namespace ombix::addons {
namespace fs = std::filesystem;

namespace {

constexpr const char kManifestName[] = "OmbixArvel.addin";
constexpr const char kPackageDir[] = "OmbixArvel";
constexpr const char kAssembly[] = "OmbixArvel.Revit.dll";
// Revit tells add-ins apart by this id: it never changes between versions.
constexpr const char kAddInId[] = "{5C0E8A73-2F4B-4D19-9E6A-B71D3C58F042}";
constexpr const char kWaitNote[] = "close Revit and Ombix finishes setting it up";

// Compares ASCII letters without case, so "revit 2026" matches the prefix "Revit 20". The casts
// matter: tolower is undefined for a negative char.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

// The first whole-word "20" and two digits, or 0.
int yearIn(const std::string& name) {
  static const RE2 re(kYear);
  int year = 0;
  if (!RE2::PartialMatch(name, re, &year)) return 0;
  return year;
}

// Adds the years of the subfolders whose names begin with prefix. Plain files are passed over, a
// name without a year gives 0 and is dropped, and a folder that cannot be opened leaves the set as
// it was.
void foldersYears(const std::string& dir, std::string_view prefix, std::set<int>& years) {
  std::error_code ec;
  for (fs::directory_iterator it(base::FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dirErr;
    if (!it->is_directory(dirErr)) continue;
    const std::string name = base::PathText(it->path().filename());
    if (!startsWithFold(name, prefix)) continue;
    if (int y = yearIn(name)) years.insert(y);
  }
}

std::string revitUserBase(const Env& env) { return base::JoinPath(env.AppData, "Autodesk/Revit/Addins"); }

}  // namespace

// Reads the subkey names in both registry views; a view that cannot be read adds nothing. The set
// merges a year found twice and returns the years in ascending order.
std::vector<int> registryRevitYears(platform::Registry& registry) {
  std::set<int> years;
  for (auto view : {platform::View::k64, platform::View::k32}) {
    auto keys = registry.Subkeys(platform::Hive::kLocalMachine, view, "SOFTWARE\\Autodesk\\Revit");
    if (!keys.has_value()) continue;
    for (const auto& k : *keys) {
      if (int y = yearIn(k)) years.insert(y);
    }
  }
  return {years.begin(), years.end()};
}

// Joins three sources: the registry lookup if one is set, the program folders, and the year
// folders in the user's own Addins folder. The last can reveal a Revit that the other two miss.
std::vector<int> revitYears(const Env& env) {
  std::set<int> years;
  if (env.RevitYears) {
    for (int y : env.RevitYears()) years.insert(y);
  }
  for (const auto& dir : env.ProgramDirs) foldersYears(base::JoinPath(dir, "Autodesk"), "Revit 20", years);
  foldersYears(revitUserBase(env), "20", years);
  return {years.begin(), years.end()};
}

std::string RevitAddinsDir(int year, const Env& env) {
  return base::NativePath(base::JoinPath(revitUserBase(env), std::to_string(year)));
}

// So 2024 takes net48, 2025 and 2026 take net8, and 2027 takes net10, as does any later year.
std::string RevitTarget(int year) {
  if (year <= 2024) return "net48";
  if (year <= 2026) return "net8";
  return "net10";
}

// Keeps the top-level files of one build, without its README. A tree that lacks the assembly, such
// as one with a README alone, counts as no build, so no manifest is written that names a missing
// assembly.
std::optional<std::vector<file>> revitBuild(const std::string& name) {
  auto tree = embedded("bridges/revit/" + name);
  if (!tree.has_value()) return std::nullopt;
  std::vector<file> out;
  bool assembly = false;
  for (auto& f : *tree) {
    if (f.rel.find('/') != std::string::npos || startsWithFold(f.rel, "README")) continue;
    // Tested before the move below, which leaves f.rel unspecified.
    assembly = assembly || f.rel == kAssembly;
    out.push_back(std::move(f));
  }
  if (!assembly) return std::nullopt;
  return out;
}

// Revit() goes through this variable and not straight to revitBuild, so a test can put its own
// builds in place.
std::function<std::optional<std::vector<file>>(const std::string& name)> revitBuildLookup = revitBuild;

std::string revitManifest(const std::string& version) {
  std::string m;
  m += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  // Revit() reads this version back on the next pass to spot a newer install. It also makes the
  // text differ between versions, so installRevit rewrites the manifest even when the assembly is
  // the same.
  m += "<!-- Ombix Arvel " + version +
       ": written by Ombix (\u0627\u0648\u0645\u0628\u06CC\u06A9\u0633); it is replaced at its next update. -->\n";
  m += "<RevitAddIns>\n";
  m += "  <AddIn Type=\"Application\">\n";
  m += "    <Name>Ombix Arvel</Name>\n";
  m += "    <Assembly>" + escapeText(std::string(kPackageDir) + "\\" + kAssembly) + "</Assembly>\n";
  m += std::string("    <AddInId>") + kAddInId + "</AddInId>\n";
  m += "    <FullClassName>OmbixArvel.Revit.App</FullClassName>\n";
  m += "    <VendorId>OMBIX</VendorId>\n";
  m += "    <VendorDescription>" + escapeText(std::string("Ombix, ") + origin::kOmbixSite) + "</VendorDescription>\n";
  m += "  </AddIn>\n";
  m += "</RevitAddIns>\n";
  return m;
}

// read tells whether a manifest could be read, and existing is its text, empty otherwise. The
// comparison comes before the check for a running Revit, so an up-to-date setup is kCurrent and
// not kWaiting.
std::pair<Status, std::string> installRevit(const std::string& addins, const std::vector<file>& files,
                                            const std::string& existing, bool read, const Env& env) {
  const std::string manifest = revitManifest(env.Version);
  const std::string package = base::JoinPath(addins, kPackageDir);
  auto same = [&](const file& f) {
    auto data = base::ReadFile(base::JoinPath(package, f.rel));
    return data.has_value() && *data == f.data;
  };
  if (read && existing == manifest && std::all_of(files.begin(), files.end(), same)) return {kCurrent, ""};
  if (env.Running && env.Running("revit")) return {kWaiting, kWaitNote};

  std::error_code ec;
  fs::create_directories(base::FsPath(package), ec);
  if (ec) return {kFailed, base::Errorf("cannot create {}: {}", package, ec.message()).Text()};
  fs::permissions(base::FsPath(package), fs::perms(0755), ec);
  for (const auto& f : files) {
    // An equal file is left alone: it keeps its time, and a program that holds it open cannot make
    // the step fail.
    if (same(f)) continue;
    if (auto st = writeFile(base::JoinPath(package, f.rel), f.data); !st.has_value()) {
      // Returns before the manifest is written. The file still differs afterwards, so the next
      // pass tries again.
      return {kWaiting, std::string(kWaitNote) + " (" + st.error().Text() + ")"};
    }
  }
  // Last, so that Revit never meets a manifest whose assembly is not in place.
  if (auto st = writeFile(base::JoinPath(addins, kManifestName), manifest); !st.has_value()) {
    return {kFailed, st.error().Text()};
  }
  return {read ? kUpdated : kInstalled, ""};
}

std::vector<Result> Revit(const Env& env) {
  std::vector<Result> out;
  if (env.OS != "windows") return out;
  static const RE2 versionRe(kRevitManifest);
  for (int year : revitYears(env)) {
    Result r{"revit", "Revit " + std::to_string(year), "", RevitAddinsDir(year, env), ""};
    auto existing = base::ReadFile(base::JoinPath(r.Path, kManifestName));
    std::string installed;
    // Checked before the year and the build, so a newer install is kept even where this program
    // has nothing to offer. A manifest without a readable version falls through to the other
    // cases.
    if (existing.has_value() && RE2::PartialMatch(*existing, versionRe, &installed) &&
        update::Newer(installed, env.Version)) {
      r.Status = kKeptNewer;
    } else if (year < kFirstRevit) {
      r.Status = kUnsupported;
      r.Note = "needs Revit " + std::to_string(kFirstRevit) + " or later";
    } else if (auto files = revitBuildLookup(RevitTarget(year)); !files) {
      r.Status = kUnsupported;
      r.Note = "the Revit add-in is not in this build of Ombix";
    } else {
      std::tie(r.Status, r.Note) =
          installRevit(r.Path, *files, existing.value_or(std::string()), existing.has_value(), env);
      // With 2027 as the last known year, Revit 2028 gets the net10 build and this note, on a
      // kCurrent pass too. A waiting or failed result keeps its own note.
      if (year > kLastKnownRevit && r.Note.empty() && !r.Pending()) {
        r.Note = "the build for Revit " + std::to_string(kLastKnownRevit) + ": this Revit is newer than the add-in knows";
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ombix::addons
