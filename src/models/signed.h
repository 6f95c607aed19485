// The steps that the model and the material library share: a signed
// manifest fetched through hard limits beside its signature, verified over
// its exact bytes, kept on disk as those bytes and verified again whenever
// it is read back; a version folder per library version; and the verified
// download of one library file into it. Each library brings its own names,
// limits, texts and manifest check (Library). Free functions without state
// of their own: the caller serialises the work on one folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "update/fetcher.h"

namespace ombix::models {

inline constexpr std::int64_t kSignatureLimit = 4096;

// What the shared steps need to know of one library.
struct Library {
  std::string Name;        // "models": "models.json" and "models.json.sig"
  std::int64_t Limit = 0;  // the most bytes the manifest may have
  base::Error Malformed;   // the library's "manifest is malformed"
  base::Error Mismatch;    // the library's "does not match the manifest"
  // Checks manifest bytes whose signature held; gives their version, or an
  // error (Malformed) when they break the library's rules.
  std::function<base::Result<std::string>(std::string_view bytes)> Check;
};

// A manifest and its signature, byte for byte as served.
struct Signed {
  std::string Manifest;
  std::string Signature;
};

// True when text has the form of a library version: three dot-separated
// decimal numbers. Version folders are named so.
bool IsVersion(std::string_view text);
// True when text is 64 lower-case hexadecimal characters.
bool IsSHA256(std::string_view text);

// Fetches base + "<name>.json" and then base + "<name>.json.sig" through
// their limits; each fetch under its own time-out when perFetch is set.
base::Result<Signed> fetchSigned(const base::ContextPtr& ctx, const update::Fetcher& fetch, const std::string& base,
                                 const Library& lib, std::optional<base::Duration> perFetch = std::nullopt);

// Verifies the signature under pub (32 bytes) and then checks the manifest;
// gives its version. The signature error passes unchanged.
base::Result<std::string> checkSigned(const Signed& s, std::string_view pub, const Library& lib);

// The copy kept in dir, read through the same limits and checked as when it
// was fetched.
base::Result<Signed> readSaved(const std::string& dir, std::string_view pub, const Library& lib);

// Keeps s (of version) in dir, each file through ".tmp" and a rename. When
// the copy it replaces was usable and of another version, that version's
// folder and "index.json" go. When the copy it replaces does not verify
// (none, or a pair torn by a crash between the two renames), no earlier
// version can be named, so every version folder but the new one goes, and
// "index.json" with them.
base::Status saveSigned(const std::string& dir, std::string_view pub, const Library& lib, const Signed& s,
                        const std::string& version);

// One library file as the manifest names it: its path under the library
// (the version, "/", the name), its SHA-256 and its size.
struct FileRef {
  std::string Path;
  std::string SHA256;
  std::int64_t Bytes = 0;
};

// The local copy of f in dir.
std::string localPath(const std::string& dir, const FileRef& f);

// True when a regular file lies at path with size bytes and the SHA-256
// sha256 (lower-case hexadecimal). Hashes the file once.
bool fileMatches(const std::string& path, std::int64_t bytes, std::string_view sha256);

// The local path of f, fetched from base into its version folder under dir
// unless a matching copy lies there already. An address that would leave
// base is lib.Malformed; a body of another size or hash is lib.Mismatch,
// and an earlier file at the local path then stays.
base::Result<std::string> fetchFile(const base::ContextPtr& ctx, const update::Fetcher& fetch,
                                    const std::string& base, const std::string& dir, const FileRef& f,
                                    const Library& lib);

// How the add-ins' indexes are laid out: a member or element a line, one
// blank deeper per level.
base::json::WriteOptions IndexLayout();

// Writes text to path through ".tmp" and a rename after making path's
// folder (owner-only).
base::Status writeIndex(const std::string& dir, std::string_view text);

}  // namespace ombix::models
