/*
 * Answers questions about the store from what is on disk at the moment of the call, keeping no
 * cache. Names and versions are checked before they become part of a path, and a version counts as
 * installed only when its folder stands.
 */
#include "components/store.h"

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "kxdelta/kxdelta.h"

namespace ombix::components {

const base::Error ErrRequirementMissing = base::Error::Sentinel("a component this one needs is not installed");
const base::Error ErrUnsafeZip = base::Error::Sentinel("the component's zip is not safe to unpack");

namespace {
bool isFolder(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder does not count; a failed lookup
  // also gives false.
  return std::filesystem::is_directory(std::filesystem::symlink_status(base::FsPath(path), ec));
}
}  // namespace

Store In(const std::string& stateFolder) { return Store{base::JoinPath(stateFolder, "components"), {}, {}}; }

std::string Store::Current(const std::string& name) const {
  if (!ValidName(name)) return "";
  std::string folder = base::JoinPath(Dir, name);
  auto text = base::ReadFileLimited(base::JoinPath(folder, "current"), 256);
  if (!text.has_value()) return "";
  std::string v = base::TrimSpace(*text);
  if (!ValidVersion(v) || !isFolder(base::JoinPath(folder, v))) return "";
  return v;
}

std::optional<update::Delta> Store::DeltaFor(const Pending& p) const {
  std::optional<update::Delta> best;
  for (const update::Delta& d : p.Artifact.Deltas) {
    // A delta at least as large as the full artifact gains nothing, so it is passed over.
    if (d.Kind != kxdelta::kFormat || !ValidVersion(d.From) || d.From == p.Version || d.Size >= p.Artifact.Size) {
      continue;
    }
    if (!ValidName(p.Name) || !isFolder(base::JoinPath(base::JoinPath(Dir, p.Name), d.From))) continue;
    // On equal sizes the delta listed first stays.
    if (!best || d.Size < best->Size) best = d;
  }
  return best;
}

}  // namespace ombix::components
