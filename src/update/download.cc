#include "update/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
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
  return it->second.report;
}

constexpr std::size_t kChunk = 256 * 1024;

base::Error sysError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  int fd = -1;
  std::string path;
};

base::Status writeAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return base::Ok();
}

}  // namespace

base::ContextPtr WithProgress(const base::ContextPtr& ctx, ProgressReport report) {
  auto child = base::Context::WithCancel(ctx ? ctx : base::Context::Background());
  std::lock_guard<std::mutex> l(progressMu);
  auto& table = progressTable();
  for (auto it = table.begin(); it != table.end();) {
    it = it->second.ctx.expired() ? table.erase(it) : std::next(it);
  }
  table[child.get()] = ProgressEntry{child, std::move(report)};
  return child;
}

std::optional<std::string> downloadName(std::string_view url) {
  url = url.substr(0, url.find('?'));
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  while (!url.empty() && isSep(url.back())) url.remove_suffix(1);
  std::size_t start = url.size();
  while (start > 0 && !isSep(url[start - 1])) --start;
  std::string_view name = url.substr(start);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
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
  for (int attempt = 0; attempt < 8 && tmp.fd < 0; ++attempt) {
    std::string path = base::JoinPath(dir, ".download-" + base::Random::Secure().Hex(8));
    tmp.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (tmp.fd >= 0) {
      tmp.path = path;
    } else if (errno != EEXIST) {
      return sysError("create", path, errno);
    }
  }
  if (tmp.fd < 0) return base::Errorf("create a temporary file in {}: too many attempts", dir);

  base::Sha256 sha;
  ProgressReport report = reportOf(ctx);

  // One byte past the promised size is enough to know the body is too long.
  const std::int64_t size = std::max<std::int64_t>(art.Size, 0);
  const std::int64_t limit = size < INT64_MAX ? size + 1 : size;
  std::int64_t copied = 0;
  std::optional<base::Error> copyErr;
  std::vector<char> buf(kChunk);
  while (copied < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(limit - copied, kChunk));
    auto n = body->Read(buf.data(), want);
    if (!n.has_value()) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = writeAll(tmp.fd, buf.data(), *n, tmp.path); !w.has_value()) {
      copyErr = w.error();
      break;
    }
    sha.Update(buf.data(), *n);
    copied += static_cast<std::int64_t>(*n);
    if (report) report(copied, art.Size);
  }
  body->Close();
  int closeRc = ::close(tmp.fd);
  int closeErrno = errno;
  tmp.fd = -1;
  if (copyErr) return *copyErr;
  if (closeRc != 0) return sysError("close", tmp.path, closeErrno);

  if (copied != art.Size || !base::EqualFoldASCII(sha.Hex(), art.SHA256)) return ErrDownloadMismatch;

  std::string final = base::JoinPath(dir, *name);
  if (::rename(tmp.path.c_str(), final.c_str()) != 0) return sysError("rename", final, errno);
  tmp.path.clear();
  return final;
}

}  // namespace ombix::update
