// The signed release manifest ("latest.json", "beta.json" and their ".sig"
// files under the update base), the release line that chooses between them,
// and the check for a newer release. The release line is one process-wide
// value read and written atomically; everything else is free of shared state
// and may run from several tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "update/fetcher.h"

namespace ombix::update {

inline constexpr std::int64_t kManifestLimit = 1048576;     // "latest.json", "beta.json"
inline constexpr std::int64_t kSignatureLimit = 4096;       // their ".sig" files
inline constexpr std::int64_t kMaxArtifactSize = 314572800;  // 300 MiB

// A smaller download that turns an installed version into the artifact.
struct Delta {
  std::string From;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Kind;
};

// One downloadable file of a release or component.
struct Artifact {
  std::string URL;
  std::string SHA256;  // 64 hexadecimal characters, compared without case
  std::int64_t Size = 0;
  std::string Kind;  // "zip" for a release archive; may be empty
  std::vector<Delta> Deltas;
};

// The members of a release manifest that the program reads.
struct Manifest {
  std::string Version;
  std::string Notes;
  std::map<std::string, Artifact> Artifacts;  // platform key to artifact
};

// A newer release for this system, its addresses on the update host.
struct Available {
  std::string Version;
  std::string Notes;
  update::Artifact Artifact;
};

// The manifest in bytes, or "the update manifest is malformed" when it is not
// a JSON object whose known members have their types.
base::Result<Manifest> ParseManifest(std::string_view bytes);
// One artifact object (the component store reads its entries with it).
base::Result<Artifact> ParseArtifact(const base::json::Value& v);

// How a release is applied: the "kind" in lower case when set, else "zip"
// when the address (without its query) ends in ".zip" in any case, else
// "unknown".
std::string KindOf(const Artifact& artifact);

// The platform key of this build: "windows-amd64".
std::string PlatformKey();

// The release line: "beta" when name is exactly "beta", else stable (empty).
void SetChannel(std::string_view name);
std::string CurrentChannel();

// The verified bytes of the manifest for the current release line: "beta.json"
// when the line is "beta" and it verifies and is newer than "latest.json",
// else "latest.json". key is the 32-byte public key (empty: ErrNoUpdateKey).
base::Result<std::string> FetchSigned(const base::ContextPtr& ctx, const Fetcher& fetch, std::string_view base,
                                      std::string_view key);

// A release newer than current for platformKey, or ErrUpToDate,
// ErrNoUpdateForSystem, or a signature, fetch, size or address error.
base::Result<Available> Check(const base::ContextPtr& ctx, const Fetcher& fetch, std::string_view base,
                              std::string_view current, std::string_view platformKey, std::string_view key);

// artifact with its address, and those of the deltas it keeps, moved onto the
// update host; "the update is not on the update host" or "the update manifest
// lacks a valid hash or size". Deltas that fail the same rules (or have no
// "from") are dropped without an error.
base::Result<Artifact> OnHost(std::string_view base, const Artifact& artifact);

}  // namespace ombix::update
