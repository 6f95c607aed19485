// The verified download: one published file stored in a folder under the
// name that ends its address, and only when its size and SHA-256 are what the
// signed manifest promised. WithProgress lets a caller watch the bytes
// arrive. Download may run from several tasks at once; report functions run
// on the downloading task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "update/fetcher.h"
#include "update/manifest.h"

namespace ombix::update {

using ProgressReport = std::function<void(std::int64_t done, std::int64_t total)>;

// A child of ctx that carries report: a Download run under exactly that
// context calls report(bytes written so far, the artifact's Size) after each
// chunk written to disk. report must be quick.
base::ContextPtr WithProgress(const base::ContextPtr& ctx, ProgressReport report);

// Fetches art.URL into dir (created owner-only when missing) through a
// temporary ".download-" file that is hashed while written, and renames it
// to the address's file name only when exactly art.Size bytes came and
// their SHA-256 equals art.SHA256 without regard to case. Gives the stored
// file's path; ErrDownloadMismatch for a wrong size or hash; "the update has
// no usable file name" when the address does not end in a plain file name.
// Nothing is left under the final name, nor any temporary file, on failure.
base::Result<std::string> Download(const base::ContextPtr& ctx, const Fetcher& fetch, const std::string& dir,
                                   const Artifact& art);

// The file name Download stores an address under: its last path element
// (at "/" or "\", trailing ones ignored) before any "?", when that is a plain
// name; nothing for "", ".", "..", or a name with a separator, a colon or a
// control character.
std::optional<std::string> downloadName(std::string_view url);

}  // namespace ombix::update
