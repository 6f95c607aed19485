// File helpers: the one private write (a fresh owner-only temporary file
// beside the target, optionally flushed, renamed over the target) and the one
// owner-only folder maker. Safe from any thread; concurrent writers of one
// target each replace it whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombix::base {

enum class Sync { kNo, kYes };

// Writes data to a temporary file beside path (path + ".tmp-" and random
// characters, created exclusively with mode 0600, so that concurrent writers
// never share one), flushes it to disk when asked, and renames it over path.
// The temporary file is removed on every failure.
Status WritePrivate(const std::string& path, std::string_view data, Sync sync = Sync::kNo);

// The same write through a temporary file of the caller's naming (in the
// target's folder) and with the given mode, for files whose readers expect
// that name and mode.
Status WriteVia(const std::string& tmp, const std::string& path, std::string_view data, unsigned mode,
                Sync sync = Sync::kNo);

// Gives the file from the name to, unless something has that name already:
// then false, and the file there is left as it is. from is gone afterwards
// either way; whoever comes first of several at once wins.
Result<bool> PlaceNew(const std::string& from, const std::string& to);

// Creates path and its missing parents with mode 0700 (existing ones are left).
Status MakePrivateDirs(const std::string& path);

// The whole file; ErrNotFound (wrapped) when it does not exist.
Result<std::string> ReadFile(const std::string& path);
// At most limit bytes; an error when the file is larger.
Result<std::string> ReadFileLimited(const std::string& path, std::size_t limit);

bool FileExists(const std::string& path);

// A fresh owner-only temporary folder, removed by the caller.
Result<std::string> MakeTempDir(std::string_view prefix);

// A UTF-8 path as the standard library's path, and back: std::filesystem
// reads and writes narrow text in the ANSI code page on Windows, which
// loses what it cannot spell; these keep UTF-8 on every system.
std::filesystem::path FsPath(std::string_view utf8);
std::string PathText(const std::filesystem::path& p);

// Joins path pieces with "/".
std::string JoinPath(std::string_view a, std::string_view b);

// p as the system spells a path: on Windows every "/" becomes "\", for the
// paths that other programs read back or the user sees (registry values,
// command lines, messages); elsewhere p as it is.
std::string NativePath(std::string_view p);

// The shortest path that names the same as p by lexical rules alone (Go's
// path.Clean): repeated slashes folded, "." elements dropped, ".." taken
// back against the element before it (and dropped right after the root),
// no trailing slash; "." when nothing is left.
std::string CleanPath(std::string_view p);

}  // namespace ombix::base
