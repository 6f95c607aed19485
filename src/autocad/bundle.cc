/*
 * Puts the listener bundle into AutoCAD's plug-in folder, adds the bundle's Contents folder to the
 * TRUSTEDPATHS lists in the registry, and takes both back. Install, Refresh and Uninstall derive
 * their paths from the plug-in folder through BundleDir and contents, so the text that is trusted
 * is the text looked for on removal. The registry side goes through editTrust, which applies
 * addPath or removePath to each key from variablesKeys. A file that cannot be written fails an
 * install, while a failed trust edit only changes the user's note. The registry and process list
 * are reached through two shared pointers that tests may set.
 */
#include "autocad/bundle.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "autocad/listener.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/knownfolders.h"

namespace ombix::autocad {
namespace fs = std::filesystem;
using platform::Hive;
using platform::View;

const std::vector<std::string> productRoots = {"Software\\Autodesk\\AutoCAD", "Software\\Autodesk\\AutoCAD LT"};

namespace {

// Neither owned nor locked: an object set here must outlive the calls that use it, and null brings
// back the platform's default.
platform::Registry* testRegistry = nullptr;
platform::ProcessList* testProcesses = nullptr;

platform::Registry& registry() { return testRegistry ? *testRegistry : platform::Registry::Default(); }
platform::ProcessList& processes() { return testProcesses ? *testProcesses : platform::ProcessList::Default(); }

// The notes in Install spell this name out, so a rename has to change them too.
const char kListenerFile[] = "ombix_arvel.lsp";
const char kPackageFile[] = "PackageContents.xml";
// Fixed for this program in every version; UpgradeCode names the product line.
const char kProductCode[] = "{5C2E8A41-9D37-4B16-A0F8-3E6B2D71C945}";
const char kUpgradeCode[] = "{B81F4D2A-6C05-4E93-8A7D-0F2C9E5B3A16}";
const char kMakerSite[] = "https://ombix.com";

// The folder that TRUSTEDPATHS names, spelled as AutoCAD and the user write
// it.
std::string contents(const std::string& bundle) { return base::NativePath(base::JoinPath(bundle, "Contents")); }

// A missing file and a file without AppVersion both give "". The Version attribute of
// ComponentEntry does not match, as the pattern needs the whole word AppVersion before the equals
// sign.
std::string versionOf(const std::string& bundle) {
  auto xml = base::ReadFile(base::JoinPath(bundle, kPackageFile));
  if (!xml.has_value()) return "";
  std::string v;
  if (!RE2::PartialMatch(*xml, RE2(appVersionPattern), &v)) return "";
  return v;
}

std::string trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Empty pieces are kept: "" gives one empty entry, and "C:\A;" gives "C:\A" and "". Callers rely
// on samePath never matching an empty entry.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = list.find(';', start);
    out.push_back(list.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) return out;
    start = semi + 1;
  }
}

// remove_all reports no error for a path that does not exist, so deleting an absent bundle
// succeeds and Uninstall can be repeated.
base::Status removeTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(base::FsPath(dir), ec);
  if (ec) return base::Errorf("cannot delete {}: {}", dir, ec.message());
  return base::Ok();
}

}  // namespace

void SetPlatformForTesting(platform::Registry* r, platform::ProcessList* p) {
  testRegistry = r;
  testProcesses = p;
}

std::string Setup::Message() const {
  std::string line =
      "AutoCAD is set up. Start AutoCAD (restart it if it is open), then type ARVEL in its command line: Arvel "
      "Studio shows AutoCAD as connected while the listener runs, and Esc stops it.";
  if (!Note.empty()) line += " " + Note;
  return line;
}

base::Result<std::string> PluginsDir() {
  std::string appData = platform::RoamingAppDataDir();
  if (appData.empty()) return base::Error("cannot find the home folder");
  return base::NativePath(base::JoinPath(base::JoinPath(appData, "Autodesk"), "ApplicationPlugins"));
}

std::string BundleDir(const std::string& plugins) { return base::NativePath(base::JoinPath(plugins, "OmbixArvel.bundle")); }
std::string LegacyBundleDir(const std::string& plugins) {
  return base::NativePath(base::JoinPath(plugins, "OmbixCAD.bundle"));
}
bool hasBundle(const std::string& bundle) { return base::FileExists(base::JoinPath(bundle, kPackageFile)); }

base::Status writeFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  if (base::WriteVia(tmp, path, data, 0644).has_value()) return base::Ok();
  // A rename that cannot replace the target gets one more try without it.
  std::error_code ec;
  // The result is not looked at: a target that cannot be removed, such as a folder with something
  // in it, makes the second WriteVia fail, and that error is the one returned.
  fs::remove(base::FsPath(path), ec);
  auto again = base::WriteVia(tmp, path, data, 0644);
  if (again.has_value()) return base::Ok();
  fs::remove(base::FsPath(tmp), ec);
  return base::Wrapf(again.error(), "cannot replace {}", base::PathText(base::FsPath(path).filename()));
}

std::string packageContents(const std::string& version) {
  // The version is the program's own (digits and dots), written as it is.
  const std::string& v = version;
  // Used twice below, for the whole package and for its component. It sets a lowest release and no
  // highest one.
  const std::string runtime = R"(<RuntimeRequirements OS="Win32|Win64" Platform="AutoCAD*" SeriesMin="R19.0" />)";
  std::string xml;
  xml += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  xml += "<ApplicationPackage SchemaVersion=\"1.0\" AutodeskProduct=\"AutoCAD\" ProductType=\"Application\"\n";
  xml += "  Name=\"Ombix Arvel\" AppVersion=\"" + v + "\" Author=\"Ombix\"\n";
  xml += "  Description=\"Ombix Arvel for AutoCAD: connects AutoCAD to Arvel Studio. Type ARVEL to start the "
         "listener.\"\n";
  xml += std::string("  ProductCode=\"") + kProductCode + "\" UpgradeCode=\"" + kUpgradeCode + "\">\n";
  xml += std::string("  <CompanyDetails Name=\"Ombix\" Url=\"") + kMakerSite + "/\" />\n";
  xml += "  " + runtime + "\n";
  xml += "  <Components Description=\"Ombix Arvel listener\">\n";
  xml += "    " + runtime + "\n";
  // ModuleName is relative to the bundle folder and must agree with the place where Install writes
  // the listener, contents(bundle) plus kListenerFile.
  xml += "    <ComponentEntry AppName=\"OmbixArvel\" Version=\"" + v + "\" ModuleName=\"./Contents/" +
         kListenerFile + "\"\n";
  xml += "      AppDescription=\"Ombix Arvel listener (command ARVEL, or OMBIX)\" LoadOnAutoCADStartup=\"True\" "
         "PerDocument=\"True\" />\n";
  xml += "  </Components>\n";
  xml += "</ApplicationPackage>\n";
  return xml;
}

// An unreadable key looks like one without subkeys, so variablesKeys passes over it and goes on,
// and Detected counts it as absent.
std::vector<std::string> subkeys(Hive root, const std::string& path) {
  auto keys = registry().Subkeys(root, View::k64, path);
  if (!keys.has_value()) return {};
  return *keys;
}

// Builds paths such as Software\Autodesk\AutoCAD\R24.3\ACAD-0001:409\Profiles\Drafting\Variables.
// The profile is known to exist but the Variables key is not checked. The order follows
// productRoots, so AutoCAD's keys come before those of AutoCAD LT.
std::vector<std::string> variablesKeys() {
  std::vector<std::string> out;
  for (const std::string& root : productRoots)
    for (const std::string& release : subkeys(Hive::kCurrentUser, root))
      for (const std::string& product : subkeys(Hive::kCurrentUser, root + "\\" + release)) {
        const std::string profiles = root + "\\" + release + "\\" + product + "\\Profiles";
        for (const std::string& profile : subkeys(Hive::kCurrentUser, profiles))
          out.push_back(profiles + "\\" + profile + "\\Variables");
      }
  return out;
}

// Returns the keys that needed no change or were written; one failing key does not stop the rest.
// An error comes back only when no key succeeded, and it is the first one met. One good and one
// failing profile thus give a list of one, a single failing profile gives an error, and no
// profiles give an empty list, which Install tells apart from an error.
base::Result<std::vector<std::string>> editTrust(trustEdit edit, const std::string& folder) {
  std::vector<std::string> keys;
  std::optional<base::Error> first;
  auto remember = [&](base::Error e) {
    if (!first) first = std::move(e);
  };
  for (const std::string& key : variablesKeys()) {
    // Stays at its default when TRUSTEDPATHS does not exist, which edits as an empty list: addPath
    // then yields the folder alone, stored as a plain string, while removePath changes nothing and
    // so creates no value.
    platform::RegValue value;
    auto got = registry().GetValue(Hive::kCurrentUser, View::k64, key, "TRUSTEDPATHS");
    if (got.has_value()) {
      value = *got;
      // A number holds no list to edit, so the value is left as it is and the key counts as
      // failed.
      if (value.type == platform::RegValue::Type::kDword) {
        remember(base::Errorf("TRUSTEDPATHS of {} is not text", key));
        continue;
      }
    } else if (!base::Is(got.error(), base::ErrNotFound)) {
      remember(got.error());
      continue;
    }
    pathEdit e = edit(value.text, folder);
    if (e.changed) {
      // A REG_EXPAND_SZ list stays one, so that its other entries' %VARIABLES%
      // still expand.
      platform::RegValue next{value.type == platform::RegValue::Type::kExpandString
                                  ? platform::RegValue::Type::kExpandString
                                  : platform::RegValue::Type::kString,
                              e.list, 0};
      if (auto st = registry().SetValue(Hive::kCurrentUser, View::k64, key, "TRUSTEDPATHS", next); !st.has_value()) {
        remember(st.error());
        continue;
      }
    }
    keys.push_back(key);
  }
  if (keys.empty() && first) return *first;
  return keys;
}

base::Result<std::vector<std::string>> trust(const std::string& folder) {
  // TRUSTEDPATHS is a ";"-separated list: such a folder would trust others.
  if (folder.find(';') != std::string::npos)
    return base::Errorf("cannot trust {}: its path holds \";\"", folder);
  return editTrust(addPath, folder);
}

// The result also names keys that never held the folder, so a filled list does not show that
// anything was removed.
base::Result<std::vector<std::string>> untrust(const std::string& folder) { return editTrust(removePath, folder); }

// A folder already listed in another spelling leaves the list untouched, so repeated installs add
// nothing. Semicolons at the end are cut before joining: "C:\Old;" becomes "C:\Old;" plus the
// folder, and ";;" becomes the folder alone.
pathEdit addPath(const std::string& list, const std::string& folder) {
  for (const std::string& entry : split(list))
    if (samePath(entry, folder)) return {list, false};
  std::string kept = list;
  while (!kept.empty() && kept.back() == ';') kept.pop_back();
  return {kept.empty() ? folder : kept + ";" + folder, true};
}

// Drops each matching entry, duplicates included, and on that occasion the empty ones too: the
// folder followed by ";;C:\Other" becomes "C:\Other". Without a match the list comes back as it
// was, empties and all, so that nothing is written.
pathEdit removePath(const std::string& list, const std::string& folder) {
  std::vector<std::string> kept;
  bool changed = false;
  for (const std::string& entry : split(list)) {
    if (samePath(entry, folder)) {
      changed = true;
    } else if (!entry.empty()) {
      kept.push_back(entry);
    }
  }
  if (!changed) return {list, false};
  std::string out;
  for (const std::string& k : kept) out += (out.empty() ? "" : ";") + k;
  return {out, true};
}

bool samePath(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& s) {
    std::string t = trimBlanks(s);
    while (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.pop_back();
    // The unsigned char matters: std::tolower is undefined for the negative values that a plain
    // char can hold.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t;
  };
  std::string x = norm(a), y = norm(b);
  return !x.empty() && x == y;
}

bool RemoveLegacy(const std::string& plugins) {
  const std::string legacy = LegacyBundleDir(plugins);
  std::error_code ec;
  // Looks for the folder, not for its package file as hasBundle does, so a leftover without
  // PackageContents.xml is cleared too.
  if (!fs::exists(base::FsPath(legacy), ec)) return false;
  (void)untrust(contents(legacy));
  return removeTree(legacy).has_value();
}

base::Result<Setup> Install(const std::string& plugins, const std::string& version) {
  // Must come before RemoveLegacy: otherwise a build without a listener would delete a working
  // legacy bundle and put nothing in its place.
  if (listenerSource.empty()) return base::Error(kNoListener);
  RemoveLegacy(plugins);
  const std::string bundle = BundleDir(plugins);
  const std::string dir = contents(bundle);
  std::error_code ec;
  fs::create_directories(base::FsPath(dir), ec);
  if (ec) return base::Errorf("cannot create {}: {}", dir, ec.message());
  fs::permissions(base::FsPath(bundle), fs::perms(0755), ec);
  fs::permissions(base::FsPath(dir), fs::perms(0755), ec);
  // The listener goes first because hasBundle looks only for the package file: if this write fails
  // on a first install, the bundle does not count as present.
  TRY(writeFile(base::JoinPath(dir, kListenerFile), listenerSource));
  TRY(writeFile(base::JoinPath(bundle, kPackageFile), packageContents(version)));

  Setup s{bundle, {}, ""};
  auto trusted = trust(dir);
  if (!trusted.has_value()) {
    s.Note = "AutoCAD may ask once whether to load ombix_arvel.lsp; choose Always Load.";
  } else {
    s.Trusted = *trusted;
    // No error and no keys means that no profile was found, which differs from a profile that
    // could not be edited.
    if (s.Trusted.empty())
      s.Note = "No AutoCAD settings were found yet; if AutoCAD asks whether to load ombix_arvel.lsp, choose Always "
               "Load.";
  }
  // Trimming removes the blank left at the end when there is no earlier note.
  if (Running())
    s.Note = trimBlanks("AutoCAD is open: close it and start it again so it loads the listener. " + s.Note);
  return s;
}

// The listener's text alone decides, not the version: with the same listener, a bundle written by
// 0.9.0 keeps that number when 0.9.21 refreshes it. Refreshing a current bundle does not touch
// TRUSTEDPATHS; only the legacy path does, through Install.
std::pair<bool, std::optional<base::Error>> Refresh(const std::string& plugins, const std::string& version) {
  const std::string bundle = BundleDir(plugins);
  if (hasBundle(bundle)) {
    if (listenerSource.empty()) return {false, base::Error(kNoListener)};
    const std::string lsp = base::JoinPath(contents(bundle), kListenerFile);
    auto have = base::ReadFile(lsp);
    if (have.has_value() && *have == listenerSource) return {false, std::nullopt};
    std::error_code ec;
    fs::create_directories(base::FsPath(contents(bundle)), ec);
    if (auto st = writeFile(lsp, listenerSource); !st.has_value()) return {false, st.error()};
    auto st = writeFile(base::JoinPath(bundle, kPackageFile), packageContents(version));
    // Reports true beside the error because the listener file has already been replaced.
    if (!st.has_value()) return {true, st.error()};
    return {true, std::nullopt};
  }
  if (hasBundle(LegacyBundleDir(plugins))) {
    auto s = Install(plugins, version);
    if (!s.has_value()) return {false, s.error()};
    return {true, std::nullopt};
  }
  return {false, std::nullopt};
}

// Only the deletion decides the status; a profile that cannot be edited does not keep the bundle
// on disk.
base::Status Uninstall(const std::string& plugins) {
  RemoveLegacy(plugins);
  const std::string bundle = BundleDir(plugins);
  (void)untrust(contents(bundle));
  return removeTree(bundle);
}

bool Installed(const std::string& plugins) {
  return hasBundle(BundleDir(plugins)) || hasBundle(LegacyBundleDir(plugins));
}

std::string InstalledVersion(const std::string& plugins) {
  if (hasBundle(BundleDir(plugins))) {
    std::string v = versionOf(BundleDir(plugins));
    if (!v.empty()) return v;
  }
  return hasBundle(LegacyBundleDir(plugins)) ? versionOf(LegacyBundleDir(plugins)) : "";
}

bool Running() { return processes().Running("acad.exe") || processes().Running("acadlt.exe"); }

// A release key is enough and no profile is needed, so this can be true while Install still finds
// no settings to edit.
bool Detected() {
  for (const std::string& root : productRoots)
    if (!subkeys(Hive::kCurrentUser, root).empty()) return true;
  return false;
}

}  // namespace ombix::autocad
