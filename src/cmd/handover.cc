/*
 * Tells a starting copy how it relates to other copies, from environment markers, saved update
 * states and a live request. runHelper asks handedOverTo before it unsets the markers, and goes on
 * to olderHelperRunning only when the answer is no. holdOldFolder is handed to the folder
 * migration as its test for leaving the legacy folder in place.
 */
#include "cmd/handover.h"

#include <chrono>
#include <filesystem>

#include "autocad/bridge.h"
#include "base/files.h"
#include "cmd/bridgefile.h"
#include "cmd/updatelog.h"
#include "selfupdate/log.h"
#include "selfupdate/markers.h"
#include "mcp/door.h"
#include "selfupdate/state.h"

namespace ombix::cmd {
bool onTrialOrStarted(const selfupdate::State& s) { return s.Status == "trial" || s.Status == "started"; }

// Trailing separators go, but not the root's own ("/", "C:\\"); on Windows
// the normal form spells every separator as a backslash.
std::string cleaned(const std::string& path) {
  const std::filesystem::path normal = base::FsPath(path).lexically_normal();
  std::string p = base::PathText(normal);
  const std::size_t root = base::PathText(normal.root_path()).size();
  // The root's length is the floor: "/a/b/" has the root "/" and loses one slash, while "/" is all
  // root and stays whole.
  while (p.size() > 1 && p.size() > root && (p.back() == '/' || p.back() == std::filesystem::path::preferred_separator)) {
    p.pop_back();
  }
  return p;
}

bool isTrialStart(const Lookup& lookup) { return selfupdate::IsTrial(lookup); }

bool handedOverTo(std::string_view version, const Lookup& lookup, const store::StatePaths& folders) {
  if (isTrialStart(lookup)) return true;
  if (std::optional<std::string> from = lookup(kRenameMarker); from && !from->empty()) return true;
  if (selfupdate::HandedOff(lookup)) return true;
  for (const std::string* dir : {&folders.Current, &folders.Legacy}) {
    selfupdate::State s = selfupdate::LoadState(*dir);
    // A record for another version does not count, whatever its status.
    if (s.To == version && onTrialOrStarted(s)) return true;
  }
  return false;
}

bool olderHelperRunning(const std::string& current, const std::string& other) {
  if (cleaned(current) == cleaned(other)) return false;
  auto theirs = base::ReadFile(base::JoinPath(other, kBridgeFileName));
  if (!theirs) return false;
  auto ours = base::ReadFile(base::JoinPath(current, kBridgeFileName));
  // If our own file can't be read there is nothing to compare, and the request below decides.
  if (ours && *ours == *theirs) return false;
  auto file = decodeBridgeFile(*theirs);
  if (!file || file->Port == 0 || file->Token.empty()) return false;
  mcp::TCPDoor d(mcp::Target{file->Host, file->Port, file->Token});
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  // An error, such as a refused token or the 2 s running out, counts as no older copy.
  bool answered = d.Apps(ctx).has_value();
  d.Close();
  return answered;
}

bool holdOldFolder(const std::string& legacy) {
  // Returns before the listener is looked at, so this case writes no log line.
  if (onTrialOrStarted(selfupdate::LoadState(legacy))) return true;
  // A listener running in AutoCAD keeps using the legacy folder's exchange
  // folder until AutoCAD restarts: moving it would cut AutoCAD off.
  autocad::Bridge listener;
  listener.IPCDir = base::JoinPath(legacy, "autocad-ipc");
  if (!listener.Alive()) return false;
  selfupdate::AppendLog(legacy, updateLogLine("the AutoCAD listener runs from this folder; it moves at a start without it"));
  return true;
}

}  // namespace ombix::cmd
