// Installing a component version: under the component's install lock, the
// new tree is built in an ".unpack-" folder (from a delta pack against a
// version on disk, else from the full zip), put in place with renames,
// flushed to disk, and only then named by "current". Versions nobody uses
// are pruned afterwards; leftovers of an earlier crash are swept first.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "base/zip.h"
#include "components/store.h"
#include "kxdelta/kxdelta.h"
#include "platform/filelock.h"
#include "update/download.h"
#include "update/newer.h"

namespace ombix::components {
namespace {

namespace fs = std::filesystem;
using platform::FileLock;
using platform::LockMode;

base::Error sysError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(err));
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A new owner-only folder named prefix and random characters inside dir.
base::Result<std::string> freshFolder(const std::string& dir, std::string_view prefix) {
  std::string tmpl = base::JoinPath(dir, std::string(prefix) + "XXXXXX");
  if (!::mkdtemp(tmpl.data())) return sysError("mkdir", tmpl, errno);
  return tmpl;
}

// Removes a folder when it goes out of scope.
struct TreeGuard {
  std::string path;
  ~TreeGuard() {
    if (!path.empty()) removeTree(path);
  }
};

base::Status syncPath(const std::string& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return sysError("open", path, errno);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("sync", path, err);
  }
  ::close(fd);
  return base::Ok();
}

// Every file and folder of the tree on disk, so that "current" never names
// a version whose files a power cut left empty.
base::Status syncTree(const std::string& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(st)) TRY(syncPath(it->path().string(), false));
    if (fs::is_directory(st)) TRY(syncPath(it->path().string(), true));
  }
  if (ec) return base::Errorf("sync {}: {}", root, ec.message());
  return syncPath(root, true);
}

base::Status writeCurrent(const std::string& comp, const std::string& version) {
  std::string tmp = base::JoinPath(comp, ".current.new");
  std::string target = base::JoinPath(comp, "current");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open", tmp, errno);
  auto fail = [&](std::string_view what, int err) {
    ::close(fd);
    return sysError(what, tmp, err);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  std::string text = version + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) return sysError("close", tmp, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return sysError("rename", target, errno);
  // The rename itself reaches the disk with the folder.
  return syncPath(comp, true);
}

std::string useFile(const std::string& comp, const std::string& version) {
  return base::JoinPath(comp, ".use-" + version);
}

// The probe lock of a version nobody uses, or nothing while someone does.
std::optional<FileLock> probe(const std::string& comp, const std::string& version) {
  auto lock = FileLock::TryLock(useFile(comp, version));
  if (!lock.has_value()) return std::nullopt;
  return std::move(*lock);
}

void sweep(const std::string& comp) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(comp, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  for (const std::string& n : names) {
    std::string path = base::JoinPath(comp, n);
    if (n.starts_with(".download-") || n.starts_with(".unpack-") || n == ".current.new") {
      removeTree(path);
    } else if (n.starts_with(".old-")) {
      std::string rest = n.substr(5);
      std::string version = rest.substr(0, rest.find('-'));
      if (!base::FileExists(useFile(comp, version))) {
        removeTree(path);
        continue;
      }
      // Held until the folder is gone, so that no user takes the version
      // in between.
      auto held = probe(comp, version);
      if (held) removeTree(path);
    }
  }
}

void prune(const Store& store, const std::string& comp, const std::string& name, const std::string& current) {
  std::error_code ec;
  std::vector<std::string> versions;
  for (fs::directory_iterator it(comp, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n != current && ValidVersion(n) && fs::is_directory(it->symlink_status(ec))) versions.push_back(n);
  }
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return update::Newer(a, b); });
  bool kept = false;
  for (const std::string& v : versions) {
    if (!kept && update::Newer(current, v)) {
      kept = true;  // the one to roll back to and to take deltas from
      continue;
    }
    auto held = probe(comp, v);
    if (!held) continue;
    // The probe stays held until both the folder and its lock file are
    // gone: a user that opened the lock file before the unlink then finds
    // another file under the name, or none, and looks again.
    std::error_code rm;
    fs::remove_all(base::JoinPath(comp, v), rm);
    if (!rm && store.Removed) store.Removed(name, v);
    ::unlink(useFile(comp, v).c_str());
  }
}

}  // namespace

base::Result<bool> Store::Install(const base::ContextPtr& ctx, const update::Fetcher& fetch, const Pending& p) const {
  if (!ValidName(p.Name) || !ValidVersion(p.Version)) {
    return base::Errorf("not a component this store can hold: {} {}", base::Quote(p.Name), base::Quote(p.Version));
  }
  auto report = [&](const std::string& stage) {
    if (Progress) Progress(p.Name, p.Version, stage);
  };
  auto ended = [&] { return ctx && ctx->Err().has_value(); };
  const std::string comp = base::JoinPath(Dir, p.Name);
  TRY(base::MakePrivateDirs(comp));
  FileLock installLock = TRY(FileLock::Lock(ctx, base::JoinPath(comp, ".lock"), LockMode::kExclusive));

  std::string current = Current(p.Name);
  if (!current.empty() && !update::Newer(p.Version, current)) return false;
  if (p.BadRequires) return *p.BadRequires;
  std::vector<std::string> unmet;
  for (const auto& [need, minimum] : p.Requires) {
    std::string have = Current(need);
    if (have.empty() || update::Newer(minimum, have)) unmet.push_back(need + " " + minimum);
  }
  if (!unmet.empty()) {
    std::sort(unmet.begin(), unmet.end());
    std::string list;
    for (const std::string& u : unmet) list += (list.empty() ? "" : ", ") + u;
    return base::Error::WithCause(
        fmt::format("{}: {} {} needs {}", ErrRequirementMissing.Text(), p.Name, p.Version, list), ErrRequirementMissing);
  }

  sweep(comp);
  TreeGuard download{TRY(freshFolder(comp, ".download-"))};

  // The delta route: any version on disk may serve as its start.
  TreeGuard unpack;
  if (auto d = DeltaFor(p)) {
    report("delta:" + d->From);
    auto failed = [&] { report("delta-failed"); };
    update::Artifact da{d->URL, d->SHA256, d->Size, d->Kind, {}};
    auto pack = update::Download(ctx, fetch, base::JoinPath(download.path, "delta"), da);
    if (!pack.has_value()) {
      if (!ended()) failed();
    } else if (auto zip = base::ZipReader::Open(*pack); !zip.has_value()) {
      failed();
    } else if (auto folder = freshFolder(comp, ".unpack-"); !folder.has_value()) {
      failed();
    } else {
      unpack.path = *folder;
      report("unpacking");
      auto doc = kxdelta::Apply(base::JoinPath(comp, d->From), *zip, base::JoinPath(unpack.path, "v"), kMostFiles,
                                kMostBytes);
      if (!doc.has_value()) {
        removeTree(unpack.path);
        unpack.path.clear();
        failed();
      }
    }
  }
  if (ended()) return *ctx->Err();

  if (unpack.path.empty()) {
    std::string zipPath = TRY(update::Download(ctx, fetch, download.path, p.Artifact));
    report("unpacking");
    unpack.path = TRY(freshFolder(comp, ".unpack-"));
    TRY(Unpack(zipPath, base::JoinPath(unpack.path, "v")));
  }

  const std::string target = base::JoinPath(comp, p.Version);
  if (fs::exists(fs::symlink_status(target))) {
    std::string aside = base::JoinPath(comp, ".old-" + p.Version + "-" + fs::path(unpack.path).filename().string());
    if (::rename(target.c_str(), aside.c_str()) != 0) return sysError("rename", target, errno);
  }
  std::string built = base::JoinPath(unpack.path, "v");
  if (::rename(built.c_str(), target.c_str()) != 0) return sysError("rename", built, errno);
  removeTree(unpack.path);
  unpack.path.clear();
  TRY(syncTree(target));

  report("switching");
  TRY(writeCurrent(comp, p.Version));
  prune(*this, comp, p.Name, p.Version);
  return true;
}

}  // namespace ombix::components
