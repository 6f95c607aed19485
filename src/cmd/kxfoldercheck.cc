/*
 * Runs the kx component's host program on one folder and sorts the outcome into a resolved path, a
 * refusal or an error. hostFolderCheck holds the component, starts the program and hands the run
 * to checkFolderOutput, which starts nothing itself and works from the values it is given.
 * Refusals and error lines pass through shown before they reach the terminal, while an accepted
 * path is trimmed and otherwise kept as the host wrote it.
 */
#include "cmd/kxfoldercheck.h"

#include <algorithm>
#include <filesystem>

#include "base/context.h"
#include "base/files.h"
#include "base/text.h"
#include "cmd/printable.h"
#include "components/store.h"
#include "kxhost/supervisor.h"

namespace ombix::cmd {
namespace {

constexpr std::size_t kErrorLines = 2;
constexpr std::size_t kShownRunes = 300;

bool control(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

std::string withoutControls(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = 0;
    char32_t r = base::DecodeRune(line, i, &n);
    // A zero length would keep the loop on the same byte forever.
    if (n == 0) n = 1;
    if (!control(r)) out.append(line.substr(i, n));
    i += n;
  }
  return out;
}

// What a host prints is shown on the user's terminal: nothing in it may
// hide, move or flood what is there.
std::string shown(std::string_view text) { return std::string(base::CutRunes(Printable(text), kShownRunes)); }

}  // namespace

std::string shellWord(std::string_view value) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:@=,").find(c) != std::string_view::npos;
  };
  // An empty value must be quoted too: as '' it stays an argument, bare it would vanish from the
  // command.
  if (!value.empty() && std::all_of(value.begin(), value.end(), plain)) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string firstErrorLines(std::string_view stderrText) {
  std::string joined;
  std::size_t kept = 0;
  while (kept < kErrorLines && !stderrText.empty()) {
    std::size_t nl = stderrText.find('\n');
    std::string_view line = stderrText.substr(0, nl);
    stderrText = nl == std::string_view::npos ? std::string_view() : stderrText.substr(nl + 1);
    // Controls go before the trim, so spaces that stood behind one are trimmed as well, and a line
    // of nothing but controls counts as empty.
    std::string clean = base::TrimSpace(withoutControls(line));
    if (clean.empty()) continue;
    // Blank lines do not use up the limit: "\na\n\nb\nc" gives "a / b".
    if (kept++ > 0) joined += " / ";
    joined += clean;
  }
  return shown(joined);
}

base::Result<folderCheck> checkFolderOutput(const base::Result<platform::Outcome>& run, const std::string& kxDir,
                                            const std::string& program, const std::string& folder) {
  if (!run) return base::Error::Wrap("could not check the folder", run.error());
  std::string out = base::TrimSpace(run->Stdout);
  if (run->Signal == 0 && !run->Stopped && run->ExitCode == 0) return folderCheck{out, ""};
  if (run->Signal == 0 && !run->Stopped && run->ExitCode == 1) {
    if (!out.empty()) return folderCheck{"", shown(out)};
    std::string lines = firstErrorLines(run->Stderr);
    std::string what = "kx-host exited 1 with no answer" + (lines.empty() ? " and no error output" : ": " + lines);
    std::string command =
        "KX_HOST_STATE=" + shellWord(kxDir) + " " + shellWord(program) + " check-folder " + shellWord(folder);
    return base::Error(what + ". To see why, run: " + command);
  }
  // Failure may hold nothing, so a fallback text keeps the wrapped error from being empty.
  std::optional<base::Error> failure = run->Failure();
  return base::Error::Wrap("could not check the folder", failure ? *failure : base::Error("no answer"));
}

base::Result<folderCheck> hostFolderCheck(const std::string& kxDir, const std::string& folder) {
  std::string stateFolder = base::PathText(base::FsPath(kxDir).parent_path());
  auto use = components::In(stateFolder).Use("kx");
  if (!use) {
    return base::Error("remote coding is not installed on this computer yet (the Ombix app installs it with its next update)");
  }
  platform::Command cmd;
  cmd.Program = kxhost::Binary(use->Folder);
  cmd.Args = {"check-folder", folder};
  cmd.Env = platform::WithEnv(kxhost::HostEnv(platform::Environ()), {"KX_HOST_STATE=" + kxDir});
  auto run = platform::Processes::Default().Run(base::Context::Background(), cmd);
  // Given back after Run has returned, since the program is started from the component's folder;
  // done before the outcome is judged, so a failed run releases it too.
  if (use->Release) use->Release();
  return checkFolderOutput(run, kxDir, cmd.Program, folder);
}

}  // namespace ombix::cmd
