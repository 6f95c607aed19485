/*
 * Writes the batch file that starts the current kx version, and decides whether a file already in
 * its place may be replaced. The text is built from the components folder and reads the version
 * each time it runs, so an update of kx needs no new launcher. Installing checks the agent, then
 * the existing file, then makes the folders, and writes last, so a refusal leaves the disk as it
 * was.
 */
#include "coding/launcher.h"

#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "coding/runner.h"
#include "coding/settings.h"

namespace ombix::coding {
namespace {

// Written into each launcher and searched for in an existing one; with a changed text, launchers
// written earlier would count as someone else's.
constexpr std::string_view kOurMarker = "Added by the Ombix app: the kx coding agent";
constexpr std::size_t kMostShLauncher = 2048;

// In a batch file a single percent sign starts a variable, so a folder named "100%" must be
// written as "100%%".
std::string doublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

std::string_view KxShMarker() { return OMBIX_KX_SH_MARKER; }

std::string launcher(std::string_view components) {
  const std::string c = doublePercent(components);
  // The order matters: KXV is cleared so that no inherited value is used, then read, then checked
  // to hold digits and dots alone, and only then put into the path.
  const std::vector<std::string> lines = {
      "@echo off",
      "rem " + std::string(kOurMarker) + ".",
      "setlocal",
      "set \"PI_TELEMETRY=0\"",
      "set \"OMBIX_LAUNCHER=1\"",
      "set \"KXV=\"",
      "set /p KXV=<\"" + c + "\\kx\\current\"",
      "if not defined KXV (echo kx is not installed yet: open the Ombix app and wait a minute 1>&2 & exit /b 1)",
      "echo %KXV%| findstr /r /x \"[0-9.][0-9.]*\" >nul || (echo kx: the component's version is not valid 1>&2 & "
      "exit /b 1)",
      "\"" + c + "\\kx\\%KXV%\\bin\\kx.exe\" %*",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

bool isKxShLauncher(std::string_view text) {
  if (text.size() > kMostShLauncher) return false;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (;;) {
    auto nl = text.find('\n', from);
    // Lines are compared without surrounding blanks, so an indented exec line still matches.
    lines.push_back(base::TrimSpace(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from)));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  if (lines.size() < 2 || lines.size() > 8) return false;
  if (lines.front() != "#!/bin/sh") return false;
  // The exec line has to be last; a launcher that does more after it is not recognised.
  if (!std::string_view(lines.back()).ends_with("exec \"$d/$v/bin/kx\" \"$@\"")) return false;
  for (const auto& l : lines) {
    if (l == KxShMarker()) return true;
  }
  return false;
}

LauncherResult InstallLauncherTakeover(const std::string& home, const std::string& components,
                                       const std::string& agent) {
  namespace fs = std::filesystem;
  LauncherResult r;
  std::error_code ec;
  // Checked before anything is created, so a missing agent leaves no empty folders behind.
  if (!fs::is_regular_file(base::FsPath(agent) / "bin" / "kx.exe", ec)) {
    r.Err = ErrNoAgent;
    return r;
  }
  const fs::path folder = base::FsPath(home) / ".local" / "bin";
  r.Path = base::PathText(folder / "kx.cmd");
  auto existing = base::ReadFile(r.Path);
  // A file that cannot be read passes this check as if absent, and the write below then decides.
  if (existing && existing->find(kOurMarker) == std::string::npos) {
    if (!isKxShLauncher(*existing)) {
      r.Err = base::Error(r.Path + " is not ours; left as it is");
      return r;
    }
    r.TookOver = true;
  }
  // Each folder made here gets rwxr-xr-x, whatever the umask.
  std::vector<fs::path> made;
  // Must run before the folders are created, because afterwards none would look new. Folders that
  // already existed keep their permissions.
  for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(folder, ec);
  if (ec) {
    r.Err = base::Errorf("creating {}: {}", base::PathText(folder), ec.message());
    return r;
  }
  for (const auto& p : made) fs::permissions(p, fs::perms(0755), ec);
  // A temporary name of this writer's own: two programs putting the launcher
  // in place at once (the helper's pass and an "update" command) must not
  // rename each other's file away.
  std::random_device rd;
  const std::string tmp = fmt::format("{}.new-{:08x}{:08x}", r.Path, rd(), rd());
  auto st = base::WriteVia(tmp, r.Path, launcher(components), 0644);
  // Clears away a temporary file that a failed write may have left.
  if (!st) fs::remove(base::FsPath(tmp), ec);
  if (!st) r.Err = st.error();
  return r;
}

std::optional<base::Error> InstallLauncher(const std::string& home, const std::string& components,
                                           const std::string& agent) {
  return InstallLauncherTakeover(home, components, agent).Err;
}

}  // namespace ombix::coding
