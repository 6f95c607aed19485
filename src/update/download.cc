/*
 * Streams an artifact into a temporary file, hashing it on the way, and renames it into place once
 * size and hash agree. TempFile cleans up on every early return. Report functions travel beside
 * the context: WithProgress files them under the child's address, and Download looks its own up
 * once before copying.
 */
#include "update/download.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/fileio.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "update/errors.h"

namespace ombix::update {
namespace {

// Contexts carry no values of their own, so the report functions live in a
// table keyed by the context that WithProgress made. Entries whose context
// is gone are dropped on the next insertion.
struct ProgressEntry {
  std::weak_ptr<base::Context> ctx;
  ProgressReport report;
};
std::mutex progressMu;
// Callers hold progressMu. The table is never freed, so it stays usable while other static objects
// are destroyed at exit.
std::map<const base::Context*, ProgressEntry>& progressTable() {
  static auto* table = new std::map<const base::Context*, ProgressEntry>();
  return *table;
}

ProgressReport reportOf(const base::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  std::lock_guard<std::mutex> l(progressMu);
  auto& table = progressTable();
  auto it = table.find(ctx.get());
  if (it == table.end()) return nullptr;
  // The address may belong to a newer context than the one registered.
  if (it->second.ctx.lock() != ctx) return nullptr;
  // Returns a copy, so Download can call it without holding progressMu.
  return it->second.report;
}

constexpr std::size_t kChunk = 256 * 1024;

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  // Closes first, because Windows commonly refuses to remove an open file.
  ~TempFile() {
    (void)file.Close();
    if (!path.empty()) (void)base::RemoveFile(path);
  }
  base::File file;
  std::string path;
};

}  // namespace

base::ContextPtr WithProgress(const base::ContextPtr& ctx, ProgressReport report) {
  auto child = base::Context::WithCancel(ctx ? ctx : base::Context::Background());
  std::lock_guard<std::mutex> l(progressMu);
  auto& table = progressTable();
  for (auto it = table.begin(); it != table.end();) {
    it = it->second.ctx.expired() ? table.erase(it) : std::next(it);
  }
  // The entry holds the child weakly; a strong pointer here would keep it from ever expiring.
  table[child.get()] = ProgressEntry{child, std::move(report)};
  return child;
}

std::optional<std::string> downloadName(std::string_view url) {
  // Cut first, so that a slash in the query cannot choose the name: "a/b.zip?x=1/c" becomes
  // "a/b.zip" and gives "b.zip".
  url = url.substr(0, url.find('?'));
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  while (!url.empty() && isSep(url.back())) url.remove_suffix(1);
  std::size_t start = url.size();
  while (start > 0 && !isSep(url[start - 1])) --start;
  std::string_view name = url.substr(start);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Unsigned, so bytes from 0x80 up, as in UTF-8 names, are not taken for control characters. On
  // Windows a colon could name a drive or an alternate stream.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ':') return std::nullopt;
  }
  return std::string(name);
}

base::Result<std::string> Download(const base::ContextPtr& ctx, const Fetcher& fetch, const std::string& dir,
                                   const Artifact& art) {
  StreamPtr body = TRY(fetch(ctx, art.URL));
  auto name = downloadName(art.URL);
  if (!name) return base::Error("the update has no usable file name");
  TRY(base::MakePrivateDirs(dir));

  TempFile tmp;
  // Exclusive creation fails on a name already taken, and only that failure is tried again.
  for (int attempt = 0; attempt < 8 && !tmp.file.IsOpen(); ++attempt) {
    std::string path = base::JoinPath(dir, ".download-" + base::Random::Secure().Hex(8));
    auto f = base::File::Open(path, base::kWrite | base::kCreate | base::kExclusive, 0600);
    if (f.has_value()) {
      tmp.file = std::move(*f);
      // Set only after this call created the file, so the destructor cannot remove someone else's.
      tmp.path = path;
    } else if (!f.error().Is(base::ErrExists)) {
      return f.error();
    }
  }
  if (!tmp.file.IsOpen()) return base::Errorf("create a temporary file in {}: too many attempts", dir);

  base::Sha256 sha;
  ProgressReport report = reportOf(ctx);

  // One byte past the promised size is enough to know the body is too long.
  const std::int64_t size = std::max<std::int64_t>(art.Size, 0);
  const std::int64_t limit = size < INT64_MAX ? size + 1 : size;
  std::int64_t copied = 0;
  std::optional<base::Error> copyErr;
  std::vector<char> buf(kChunk);
  while (copied < limit) {
    // For a Size of 600000 the limit is 600001, and full reads ask for 262144, 262144 and 75713
    // bytes.
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(limit - copied, kChunk));
    auto n = body->Read(buf.data(), want);
    if (!n.has_value()) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = tmp.file.WriteAll(std::string_view(buf.data(), *n)); !w.has_value()) {
      copyErr = w.error();
      break;
    }
    sha.Update(buf.data(), *n);
    copied += static_cast<std::int64_t>(*n);
    if (report) report(copied, art.Size);
  }
  // Both ends are closed before any error is returned, and the file before its rename. A copy
  // error outranks a close error.
  body->Close();
  base::Status closed = tmp.file.Close();
  if (copyErr) return *copyErr;
  if (!closed.has_value()) return closed.error();

  // Compares the unclamped Size, so a negative one can never match.
  if (copied != art.Size || !base::EqualFoldASCII(sha.Hex(), art.SHA256)) return ErrDownloadMismatch;

  std::string final = base::JoinPath(dir, *name);
  TRY(base::Rename(tmp.path, final));
  // Disarms TempFile; had the rename failed, the path would still be set and the file removed.
  tmp.path.clear();
  return final;
}

}  // namespace ombix::update
