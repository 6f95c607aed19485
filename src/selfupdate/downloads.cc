/*
 * Names and takes the lock for a downloads folder, and finds a release already stored there.
 * StoredRelease returns a path only if size and SHA-256 match the artifact; any failure gives
 * nothing, and it takes no lock itself.
 */
#include "selfupdate/downloads.h"

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "update/download.h"

namespace ombix::selfupdate {

// Trailing slashes go first, so "/d" and "/d/" share the lock "/d.lock", which lies beside the
// folder.
std::string DownloadsLock(const std::string& downloads) {
  std::string d = downloads;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + ".lock";
}

base::Result<platform::FileLock> LockDownloads(const base::ContextPtr& ctx, const std::string& downloads) {
  return platform::FileLock::Lock(ctx, DownloadsLock(downloads), platform::LockMode::kExclusive);
}

std::optional<std::string> StoredRelease(const std::string& downloads, const update::Artifact& art) {
  auto name = update::downloadName(art.URL);
  if (!name || art.Size < 0) return std::nullopt;
  const std::string path = base::JoinPath(downloads, *name);
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link is refused.
  auto st = std::filesystem::symlink_status(base::FsPath(path), ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  if (std::filesystem::file_size(base::FsPath(path), ec) != static_cast<std::uintmax_t>(art.Size) || ec) return std::nullopt;
  std::ifstream in(base::FsPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  base::Sha256 h;
  char buf[1 << 16];
  std::uintmax_t total = 0;
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    h.Update(buf, static_cast<std::size_t>(n));
    total += static_cast<std::uintmax_t>(n);
  }
  // The bytes read are counted again, since the file may have changed after the size check.
  if (in.bad() || total != static_cast<std::uintmax_t>(art.Size)) return std::nullopt;
  if (!base::EqualFoldASCII(h.Hex(), art.SHA256)) return std::nullopt;
  return path;
}

}  // namespace ombix::selfupdate
