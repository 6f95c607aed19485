// The component store: the helper's separately versioned programs ("kx",
// "ombix-setup") under "components" in the state folder, one subfolder per
// component holding a folder per installed version, "current", and the lock
// files that every process of the program shares: ".lock" (exclusive while
// an install runs), ".use-" and a version (shared by each user of that
// version). A Store is a plain value; its functions may run from several
// tasks and processes at once; the callbacks run on the installing task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "update/fetcher.h"
#include "update/manifest.h"

namespace ombix::components {

inline constexpr std::size_t kMostFiles = 20000;
inline constexpr std::int64_t kMostBytes = 1073741824;  // 1 GiB, in all and per file

// A component this one needs has no current version, or an older one.
extern const base::Error ErrRequirementMissing;
// The component's zip holds a path that leaves its folder, a link, too many
// entries or too many bytes.
extern const base::Error ErrUnsafeZip;

// One published component for this platform.
struct Status {
  std::string Name;
  std::string Version;  // published
  std::string Current;  // installed, or empty
};

// One component to install.
struct Pending {
  std::string Name;
  std::string Version;
  update::Artifact Artifact;  // addresses on the update host
  std::map<std::string, std::string> Requires;  // name to minimum version
  std::optional<base::Error> BadRequires;       // reported by Install
};

struct Surveyed {
  std::vector<Status> Statuses;
  std::vector<Pending> ToInstall;
};

// A version's folder, kept on disk until Release is called.
struct InUse {
  std::string Folder;
  std::function<void()> Release;
};

// The rules for what the store may hold.
bool ValidName(std::string_view name);
bool ValidVersion(std::string_view version);

struct Store {
  std::string Dir;
  // After an old version's folder was deleted.
  std::function<void(const std::string& name, const std::string& version)> Removed;
  // Stages: "delta:" and the version it starts from, "delta-failed",
  // "unpacking", "switching".
  std::function<void(const std::string& name, const std::string& version, const std::string& stage)> Progress;

  // The current version, or "" when "current" is missing, malformed, or
  // names a folder that is not there.
  std::string Current(const std::string& name) const;

  // The delta Install would start from, when one fits a version on disk.
  std::optional<update::Delta> DeltaFor(const Pending& p) const;

  // Installs p and switches to it; false ("not installed") when the
  // current version is already as new.
  base::Result<bool> Install(const base::ContextPtr& ctx, const update::Fetcher& fetch, const Pending& p) const;

  // The folder of the current version under its use lock.
  base::Result<InUse> Use(const std::string& name) const;
};

// The store of a state folder: its "components" folder, no callbacks.
Store In(const std::string& stateFolder);

// The published components of the signed manifest under updateBase for
// platformKey, and those that need installing, both sorted by name.
base::Result<Surveyed> Survey(const base::ContextPtr& ctx, const update::Fetcher& fetch, std::string_view updateBase,
                              std::string_view key, std::string_view platformKey, const Store& store);

// Unpacks the zip at zipPath into folder (created, 0755): every entry is
// checked before anything is written.
base::Status Unpack(const std::string& zipPath, const std::string& folder);

}  // namespace ombix::components
