// Installing a component version: under the component's install lock, the
// new tree is built in an ".unpack-" folder (from a delta pack against a
// version on disk, else from the full zip), put in place with renames,
// flushed to disk, and only then named by "current". Versions nobody uses
// are pruned afterwards; leftovers of an earlier crash are swept first.
#include <algorithm>
#include <filesystem>

#include "base/fileio.h"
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

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(base::FsPath(path), ec);
}

// Removes a folder when it goes out of scope.
struct TreeGuard {
  std::string path;
  ~TreeGuard() {
    if (!path.empty()) removeTree(path);
  }
};

// Every file and folder of the tree on disk, so that "current" never names
// a version whose files a power cut left empty.
base::Status syncTree(const std::string& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(base::FsPath(root), ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(st)) TRY(base::SyncPath(base::PathText(it->path())));
    if (fs::is_directory(st)) TRY(base::SyncPath(base::PathText(it->path())));
  }
  if (ec) return base::Errorf("sync {}: {}", root, ec.message());
  return base::SyncPath(root);
}

base::Status writeCurrent(const std::string& comp, const std::string& version) {
  std::string tmp = base::JoinPath(comp, ".current.new");
  std::string target = base::JoinPath(comp, "current");
  {
    base::File f = TRY(base::File::Open(tmp, base::kWrite | base::kCreate | base::kTruncate | base::kNoFollow, 0600));
    TRY(f.SetMode(0600));
    TRY(f.WriteAll(version + "\n"));
    TRY(f.Sync());
    TRY(f.Close());
  }
  TRY(base::Rename(tmp, target));
  // The rename itself reaches the disk with the folder.
  return base::SyncPath(comp);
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
  for (fs::directory_iterator it(base::FsPath(comp), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(base::PathText(it->path().filename()));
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
  for (fs::directory_iterator it(base::FsPath(comp), ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = base::PathText(it->path().filename());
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
    fs::remove_all(base::FsPath(base::JoinPath(comp, v)), rm);
    if (!rm && store.Removed) store.Removed(name, v);
    (void)base::RemoveFile(useFile(comp, v));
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
  TreeGuard download{TRY(base::MakeFreshDir(comp, ".download-"))};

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
    } else if (auto folder = base::MakeFreshDir(comp, ".unpack-"); !folder.has_value()) {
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
    unpack.path = TRY(base::MakeFreshDir(comp, ".unpack-"));
    TRY(Unpack(zipPath, base::JoinPath(unpack.path, "v")));
  }

  const std::string target = base::JoinPath(comp, p.Version);
  if (fs::exists(fs::symlink_status(base::FsPath(target)))) {
    std::string aside = base::JoinPath(comp, ".old-" + p.Version + "-" + base::PathText(base::FsPath(unpack.path).filename()));
    TRY(base::Rename(target, aside));
  }
  std::string built = base::JoinPath(unpack.path, "v");
  TRY(base::Rename(built, target));
  removeTree(unpack.path);
  unpack.path.clear();
  TRY(syncTree(target));

  report("switching");
  TRY(writeCurrent(comp, p.Version));
  prune(*this, comp, p.Name, p.Version);
  return true;
}

}  // namespace ombix::components
