// The update state file "update.json" in a state folder: what a new version
// reads to know it is on trial and the old one to know the new one started.
// LoadState and SaveState may be called from any thread; the file is replaced
// whole by each save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "selfupdate/fs.h"

namespace ombix::selfupdate {

struct Swapped {
  std::string Path;
  bool HadPrevious = false;
};

struct State {
  std::string Status;  // "trial", "started", "ok", "rolled_back" or empty
  std::string From;
  std::string To;
  std::optional<std::vector<Swapped>> Files;  // null when absent
  base::WallClock::time_point Applied{};
  std::int64_t PID = 0;
  std::int64_t Starts = 0;
  bool WasOnline = false;
  std::string Skip;
  std::string Reason;
};

// The State of "update.json" in dir; the zero State on any failure.
State LoadState(const std::string& dir);
// Writes the State indented by two spaces with a final newline, through
// "update.json.tmp" (0600), creating dir (0700) when missing. The file is
// flushed before its rename and the folder after it.
base::Status SaveState(const std::string& dir, const State& state);
// The same write through fs into an existing dir (tests cut its power).
base::Status SaveStateWith(FS& fs, const std::string& dir, const State& state);

enum class StartOutcome { kNothing, kCounted, kRollBack };

// The start-count rule: a start of version while the record names it on
// "trial" or "started" counts one more start; the fifth rolls back.
// Otherwise the State is returned unchanged with kNothing.
std::pair<State, StartOutcome> OnStart(State state, const std::string& version);

// "rename.json", the acknowledgement of a copy started under the current
// program name: {"pid":..,"at":..}, compact, through "rename.json.tmp" (0600).
std::string EncodeRenameAck(std::int64_t pid, base::WallClock::time_point at);
base::Status WriteRenameAck(const std::string& dir, std::int64_t pid, base::WallClock::time_point at);
// The same at the current time.
base::Status WriteRenameAck(const std::string& dir, std::int64_t pid);
// True when "rename.json" in dir acknowledges exactly pid.
bool RenamedBy(const std::string& dir, std::int64_t pid);
// Removes "rename.json"; one that cannot be removed is overwritten with "{}",
// which acknowledges nobody.
void ClearRenameAck(const std::string& dir);

// The JSON form of a State, and back (exposed for tests and the commands).
std::string EncodeState(const State& state);
std::optional<State> DecodeState(std::string_view text);

}  // namespace ombix::selfupdate
