// The downloads folder ("updates" in the state folder) is shared by the
// running helper's check and the "update --download" command of another
// process: each takes one exclusive lock for it (a lock file beside it in
// the state folder) for as long as it writes or reads there, and a release
// already stored whole is used instead of fetching it again. Any thread.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "platform/filelock.h"
#include "update/manifest.h"

namespace ombix::selfupdate {

// The lock file of the downloads folder downloads: beside it, ".lock" added.
std::string DownloadsLock(const std::string& downloads);

// Waits (until ctx ends) for the exclusive lock of the downloads folder.
base::Result<platform::FileLock> LockDownloads(const base::ContextPtr& ctx, const std::string& downloads);

// The path of art already stored in downloads under its download name, when
// the file there has art's size and, hashed again, its SHA-256.
std::optional<std::string> StoredRelease(const std::string& downloads, const update::Artifact& art);

}  // namespace ombix::selfupdate
