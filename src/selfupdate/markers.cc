/*
 * Builds and reads the environment markers, and judges whether a program's folder can take an
 * update. Writers and readers of the markers share the name arrays of the header, so both sides
 * agree on the spelling. Inspect resolves the program's path first and draws its verdict from the
 * result, asking the caller's writable function, for which Writable has the right shape.
 */
#include "selfupdate/markers.h"

#include <cstdio>
#include <filesystem>

#include "base/clock.h"
#include "base/fileio.h"
#include "base/files.h"

namespace ombix::selfupdate {
namespace {

std::vector<std::string> entries(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(std::string(n) + "=1");
  return out;
}

template <std::size_t N>
bool anyIsOne(const Getenv& getenv, const char* const (&names)[N]) {
  for (const char* n : names) {
    auto v = getenv(n);
    if (v && *v == "1") return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& HandOffEnvs() {
  // The names are picked by index: one added to kHandOffNames is read by HandedOff at once but
  // sent only when it is listed here too. TrialEnvs works the same way.
  static const std::vector<std::string> v = entries({kHandOffNames[0], kHandOffNames[1]});
  return v;
}

const std::vector<std::string>& TrialEnvs() {
  static const std::vector<std::string> v = entries({kTrialNames[0], kTrialNames[1], kTrialNames[2]});
  return v;
}

bool IsTrial(const Getenv& getenv) { return anyIsOne(getenv, kTrialNames); }
bool HandedOff(const Getenv& getenv) { return anyIsOne(getenv, kHandOffNames); }

bool UnderLaunchd(const Getenv& getenv, const std::vector<std::string>& labels) {
  for (const char* n : {"XPC_SERVICE_NAME", "OMBIX_APP_SERVICE", "OMBIX_ARVEL_SERVICE"}) {
    auto v = getenv(n);
    // An unset or empty variable leaves the decision to the next one, and an empty label can never
    // match.
    if (!v || v->empty()) continue;
    for (const auto& l : labels) {
      if (*v == l) return true;
    }
  }
  return false;
}

std::string DownloadsDir(const std::string& dir) { return base::JoinPath(dir, "updates"); }

bool Translocated(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    // With one separator a single search covers both spellings; the slashes around the name make
    // it match a whole folder, not part of one.
    if (c == '\\') c = '/';
  }
  return p.find("/AppTranslocation/") != std::string::npos;
}

Location Inspect(const std::string& exe, const std::function<bool(const std::string&)>& writable) {
  Location loc;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(base::FsPath(exe), ec);
  // canonical fails for a file that does not exist, among others; the path then stays as given.
  loc.Exe = ec ? exe : base::PathText(resolved);
  loc.Dir = base::PathText(base::FsPath(loc.Exe).parent_path());
  // Tested before writable, which is not called for such a path: even a writable temporary copy is
  // refused.
  if (Translocated(loc.Exe)) {
    loc.Why =
        "Automatic updates are paused: macOS runs Ombix from a temporary copy. Move its folder into Applications "
        "(or your home folder) and open it from there.";
  } else if (writable(loc.Dir)) {
    loc.OK = true;
  } else {
    loc.Why =
        "Automatic updates are paused: Ombix's folder cannot be written to. Move the folder into your home folder "
        "(or Applications on a Mac) and open it from there.";
  }
  return loc;
}

bool Writable(const std::string& dir) {
  std::string probe =
      base::JoinPath(dir, ".ombix-app-write-test-" + std::to_string(base::Random::Secure().Uint64()));
  {
    // A random name and exclusive creation keep the probe from opening a file that is already
    // there. It is closed before the removal, since Windows may refuse to remove an open file.
    auto f = base::File::Open(probe, base::kWrite | base::kCreate | base::kExclusive, 0600);
    if (!f.has_value() || !f->Close().has_value()) return false;
  }
  return base::RemoveFile(probe).has_value();
}

}  // namespace ombix::selfupdate
