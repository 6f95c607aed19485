// The user's preferences: one JSON object in "helper.json" in the state
// folder, read with Load and changed only through Update. One lock per process
// serialises both (and DeviceID, which calls both), so that within a process
// no reader sees half a change and no two changes interleave. Processes do not
// lock against each other: each write replaces the whole file by one rename,
// and the last writer wins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace ombix::prefs {

inline constexpr const char kFileName[] = "helper.json";
// Where Update moves a damaged "helper.json" before it writes the change.
inline constexpr const char kDamagedName[] = "helper.json.damaged";

// One line of the add-on pass; all four keys are always written.
struct Addon {
  std::string App;
  std::string Label;
  std::string Status;
  std::string Message;
  bool operator==(const Addon&) const = default;
};

// Written in this order, each key only when its value is not empty.
struct Prefs {
  std::string DeviceID;       // "deviceId"
  std::string Origin;         // "origin"
  std::string RelayURL;       // "relayUrl"
  std::string Email;          // "email"
  std::string Name;           // "name"
  std::string Autostart;      // "autostart": "on" or "off"
  std::string AutoUpdate;     // "autoUpdate": only "off" turns updates off
  std::string AddonsVersion;  // "addonsVersion"
  bool AddonsPending = false;  // "addonsPending"
  std::vector<Addon> Addons;   // "addons"
  bool SignedOut = false;      // "signedOut"
  bool LegacyBridge = false;   // "legacyBridge"
  std::string RenameFailed;    // "renameFailed"
  std::optional<base::WallClock::time_point> CodingRefreshed;  // "codingRefreshed", RFC 3339
  bool CodingFirstDone = false;  // "codingFirstDone"
  bool KxFirstDone = false;      // "kxFirstDone"
  std::string Channel;           // "channel": "beta" or absent
  bool operator==(const Prefs&) const = default;
};

// The preferences of dir: empty ones when the file does not exist; an error
// when it cannot be read, or "helper.json is damaged: ..." when it does not
// decode (nothing of a partial decode is kept). Callers that go on use Prefs{}.
base::Result<Prefs> Load(const std::string& dir);

// Reads the preferences, lets change edit them, and writes the file whole
// (dir made 0700, the file 0600 through the private write's temporary file
// and a rename). A damaged file counts as empty: it is first moved to
// "helper.json.damaged" (replacing an older one, so that what it held, the
// device id say, can still be read there), the damage hook is told, and the
// new file holds the change. A file that exists but cannot be read, or a
// damaged one that cannot be moved aside, is left as it is and the error
// returned, so that the stored preferences are never replaced by the change
// alone. change runs under the lock and must not call Load or Update.
base::Result<Prefs> Update(const std::string& dir, const std::function<void(Prefs&)>& change);

// Told once for every damaged "helper.json" that Update moved aside, with the
// state folder and one line saying so; called after the lock is released.
// The program sets it (standard error and the update log); by default
// nobody is told. Any thread.
using DamagedFunc = std::function<void(const std::string& dir, const std::string& line)>;
void OnDamaged(DamagedFunc f);

// This computer's identifier for sign-in: the stored one, else a new UUID
// stored only if no other caller stored one meanwhile; concurrent first calls
// all return the one identifier that was stored.
base::Result<std::string> DeviceID(const std::string& dir);

// A random UUID of version 4 in lower-case 8-4-4-4-12 form.
base::Result<std::string> NewUUID();

// The file's text for p (two-space indentation, a final line feed), and back.
std::string Encode(const Prefs& p);
base::Result<Prefs> Decode(std::string_view text);

}  // namespace ombix::prefs
