#include "selfupdate/swap.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "base/zip.h"
#include "selfupdate/downloads.h"
#include "update/download.h"

namespace ombix::selfupdate {

const base::Error ErrInstallerOnly =
    base::Error::Sentinel("this update has to be installed by hand: download it from Arvel Studio");
const base::Error ErrNoHelperInUpdate = base::Error::Sentinel("the update does not contain the helper for this system");

const std::vector<std::string>& Binaries() {
  static const std::vector<std::string> v{"ombix-app.exe", "ombix-app-cli.exe"};
  return v;
}
const std::vector<std::string>& LegacyBinaries() {
  static const std::vector<std::string> v{"ombix-arvel.exe", "ombix-arvel-cli.exe"};
  return v;
}
const std::vector<std::string>& OlderBinaries() {
  static const std::vector<std::string> v{"zorbel.exe", "zorbel-cli.exe"};
  return v;
}
const std::vector<std::string>& AllBinaries() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> all = Binaries();
    for (const auto* l : {&LegacyBinaries(), &OlderBinaries()}) all.insert(all.end(), l->begin(), l->end());
    return all;
  }();
  return v;
}

namespace {

constexpr const char kNew[] = ".new";
constexpr const char kPrevious[] = ".previous";
constexpr const char kFailed[] = ".failed";
constexpr const char kOld[] = ".old-";

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

bool exists(FS& fs, const std::string& path) { return fs.Stat(path).has_value(); }

// The folders of the targets, each once, for the flushes.
std::vector<std::string> foldersOf(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) {
    std::string d = DirOf(t);
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

// Clears path out of the way: removed, or, when it cannot be removed (a
// running program file), renamed to path.old-<now in nanoseconds>. name is
// the target's file name for the error text.
base::Status moveAside(FS& fs, const std::string& path, const std::string& name) {
  if (!exists(fs, path)) return {};
  if (fs.Remove(path)) return {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::Real().Now().time_since_epoch()).count();
  if (auto r = fs.Rename(path, path + kOld + std::to_string(ns)); !r) {
    return base::Wrapf(r.error(), "could not clear {}", name);
  }
  return {};
}

// Puts the previous file of target back at target, keeping what stood there
// as target.failed. Both steps leave target in place: the failed file gets a
// second name, and a fresh name of the previous file (through target.new) is
// renamed over target, so ".previous" stays for a roll-back cut off later.
base::Status putBack(FS& fs, const std::string& target, std::vector<base::Error>* errs) {
  std::string name = BaseOf(target);
  if (exists(fs, target)) {
    if (auto r = moveAside(fs, target + kFailed, name); !r) {
      errs->push_back(r.error());
      return r;
    }
    if (auto r = fs.Link(target, target + kFailed); !r) {
      errs->push_back(base::Wrapf(r.error(), "could not move the failed {} aside", name));
      return r;
    }
  }
  (void)fs.Remove(target + kNew);
  base::Status r = fs.Link(target + kPrevious, target + kNew);
  if (r) r = fs.Rename(target + kNew, target);
  if (!r) {
    (void)fs.Remove(target + kNew);
    errs->push_back(base::Wrapf(r.error(), "could not restore {}", name));
  }
  return r;
}

// The order of every put-back: the running program's file (the first)
// before the rest, those last swapped first.
std::vector<std::size_t> putBackOrder(std::size_t n) {
  std::vector<std::size_t> order;
  if (n == 0) return order;
  order.push_back(0);
  for (std::size_t i = n - 1; i >= 1; --i) order.push_back(i);
  return order;
}

// Takes back the swaps of a failed Apply; errors are ignored.
void undo(FS& fs, const std::vector<Swapped>& done) {
  std::vector<base::Error> ignored;
  for (std::size_t i : putBackOrder(done.size())) {
    const Swapped& s = done[i];
    if (s.HadPrevious) {
      (void)putBack(fs, s.Path, &ignored);
    } else {
      (void)fs.Rename(s.Path, s.Path + kNew);
    }
  }
  std::vector<std::string> targets;
  for (const auto& s : done) targets.push_back(s.Path);
  for (const auto& d : foldersOf(targets)) (void)fs.SyncDir(d);
}

void removeStaged(FS& fs, const std::vector<File>& files, std::size_t n) {
  for (std::size_t i = 0; i < n && i < files.size(); ++i) (void)fs.Remove(files[i].Target + kNew);
}

// The first half of a swap: the old ".previous" cleared and the previous copy
// made as a second name of target. target stays as it is.
base::Result<bool> keepPrevious(FS& fs, const std::string& target) {
  if (!exists(fs, target)) return false;
  std::string name = BaseOf(target);
  TRY(moveAside(fs, target + kPrevious, name));
  if (auto r = fs.Link(target, target + kPrevious); !r) return base::Wrapf(r.error(), "could not move {} aside", name);
  return true;
}

// The second half: the staged file renamed over target in one step.
base::Status swapOne(FS& fs, const std::string& target) {
  if (auto r = fs.Rename(target + kNew, target); !r) {
    return base::Wrapf(r.error(), "could not put the new {} in place", BaseOf(target));
  }
  return {};
}

}  // namespace

std::string normaliseEntryName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  s = base::CleanPath(s);
  if (s.starts_with("./")) s = s.substr(2);
  return s;
}

bool regularFile(const std::string& path) {
  OSFS fs;
  auto st = fs.Stat(path);
  return st && st->Regular;
}

bool sameBytes(FS& fs, const std::string& path, const File& file) {
  auto got = fs.ReadFile(path);
  return got && got->size() == file.Data.size() && sha256(*got) == file.Sum && *got == file.Data;
}

base::Result<Plan> PlanFromZip(const std::string& zipPath, const std::string& version, const std::string& exe,
                               const std::string& system) {
  (void)system;  // the program names are those of the one system this build serves
  auto zr = base::ZipReader::Open(zipPath);
  if (!zr) return base::Wrapf(zr.error(), "the update is not a readable zip");
  const std::vector<std::string>& all = AllBinaries();
  std::map<std::string, std::string> entries;
  for (const base::ZipEntry& e : zr->Entries()) {
    // Only plain files count: a link entry's bytes are a path, not a program.
    if (e.kind != base::ZipKind::kFile || e.name.ends_with("/")) continue;
    std::string name = normaliseEntryName(e.name);
    if (name.find('/') != std::string::npos) continue;
    if (std::find(all.begin(), all.end(), name) == all.end()) continue;
    if (entries.count(name)) return base::Errorf("the update names {} twice", name);
    if (e.size > kMaxProgramFile) return base::Errorf("{} in the update is too large", name);
    auto rd = zr->OpenEntry(e);
    if (!rd) return rd.error();
    std::string data;
    char buf[1 << 16];
    for (;;) {
      std::size_t want = std::min<std::size_t>(sizeof buf, kMaxProgramFile + 1 - data.size());
      if (want == 0) break;
      auto n = rd->Read(buf, want);
      if (!n) return base::Wrapf(n.error(), "{} in the update is damaged", name);
      if (*n == 0) break;
      data.append(buf, *n);
    }
    if (data.empty() || data.size() > kMaxProgramFile) return base::Errorf("{} in the update has a bad size", name);
    entries[name] = std::move(data);
  }
  std::string main;
  for (const char* m : {"ombix-app.exe", "ombix-arvel.exe", "zorbel.exe"}) {
    if (entries.count(m)) {
      main = m;
      break;
    }
  }
  if (main.empty()) return ErrNoHelperInUpdate;
  std::string own = BaseOf(exe);
  std::string dir = DirOf(exe);
  std::string used = entries.count(own) ? own : main;
  Plan plan;
  plan.Version = version;
  plan.Files.push_back(File{exe, entries[used], {}});
  const auto& current = Binaries();
  for (const std::string& name : all) {
    if (!entries.count(name) || name == used || base::EqualFoldASCII(name, own)) continue;
    std::string target = JoinIn(dir, name);
    bool isCurrent = std::find(current.begin(), current.end(), name) != current.end();
    if (!isCurrent && !regularFile(target)) continue;
    plan.Files.push_back(File{target, entries[name], {}});
  }
  for (File& f : plan.Files) f.Sum = sha256(f.Data);
  return plan;
}

Prepared Prepare(const base::ContextPtr& ctx, const PrepareArgs& a) {
  Prepared out;
  auto rel = update::Check(ctx, a.Fetch, a.Base, a.Running, a.PlatformKey, a.Key);
  if (!rel) {
    out.Err = rel.error();
    return out;
  }
  out.Release = *rel;
  if (update::KindOf(rel->Artifact) != "zip") {
    out.Err = ErrInstallerOnly;
    return out;
  }
  if (a.Proceed) {
    if (auto go = a.Proceed(*rel); !go) {
      out.Err = go.error();
      return out;
    }
  }
  // The "update --download" command of another process may be writing the
  // same folder, or may have stored this very release there already.
  auto locked = LockDownloads(ctx, a.Downloads);
  if (!locked) {
    out.Err = locked.error();
    return out;
  }
  std::error_code ec;
  std::optional<std::string> path = StoredRelease(a.Downloads, rel->Artifact);
  if (!path) {
    std::filesystem::remove_all(base::FsPath(a.Downloads), ec);
    auto got = update::Download(ctx, a.Fetch, a.Downloads, rel->Artifact);
    if (!got) {
      out.Err = got.error();
      return out;
    }
    path = *got;
  }
  auto plan = PlanFromZip(*path, rel->Version, a.Exe, a.System);
  std::filesystem::remove(base::FsPath(*path), ec);
  if (!plan) {
    out.Err = plan.error();
    return out;
  }
  out.Plan = std::move(*plan);
  return out;
}

base::Result<std::vector<Swapped>> Apply(FS& fs, const Plan* plan, const Recorder& record) {
  if (!plan || plan->Files.empty()) return base::Error("nothing to apply");
  const std::vector<File>& files = plan->Files;
  std::vector<std::string> targets;
  for (const File& f : files) targets.push_back(f.Target);
  const std::vector<std::string> folders = foldersOf(targets);

  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    std::string staged = f.Target + kNew;
    (void)fs.Remove(staged);
    if (auto r = fs.WriteFile(staged, f.Data, 0755); !r) {
      removeStaged(fs, files, i);
      return base::Wrapf(r.error(), "could not stage {}", BaseOf(f.Target));
    }
    if (!sameBytes(fs, staged, f)) {
      removeStaged(fs, files, files.size());
      return base::Errorf("the staged {} does not match the verified update", BaseOf(f.Target));
    }
  }

  std::vector<Swapped> planned;
  for (const File& f : files) {
    auto had = keepPrevious(fs, f.Target);
    if (!had) {
      removeStaged(fs, files, files.size());
      return had.error();
    }
    planned.push_back(Swapped{f.Target, *had});
  }
  // The staged files and previous copies reach the disk before the record
  // that names them, and the record before any target changes.
  for (const auto& d : folders) {
    if (auto r = fs.SyncDir(d); !r) {
      removeStaged(fs, files, files.size());
      return base::Wrapf(r.error(), "could not flush {}", d);
    }
  }
  if (record) {
    if (auto r = record(planned); !r) {
      removeStaged(fs, files, files.size());
      return r.error();
    }
  }

  std::vector<Swapped> done;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto r = swapOne(fs, files[i].Target); !r) {
      undo(fs, done);
      removeStaged(fs, files, files.size());
      return r.error();
    }
    done.push_back(planned[i]);
  }
  for (const auto& d : folders) (void)fs.SyncDir(d);
  return done;
}

base::Status Rollback(FS& fs, const std::vector<Swapped>& swapped) {
  std::vector<base::Error> errs;
  for (std::size_t i : putBackOrder(swapped.size())) {
    const Swapped& s = swapped[i];
    const std::string& t = s.Path;
    std::string name = BaseOf(t);
    if (s.HadPrevious) {
      auto prev = fs.Stat(t + kPrevious);
      if (!prev) {
        errs.push_back(base::Errorf("{} has no previous version to go back to", name));
        continue;
      }
      // A roll-back cut off after this file was restored left it as its
      // previous file: done already.
      if (auto cur = fs.Stat(t); cur && cur->SameFile(*prev)) continue;
      (void)putBack(fs, t, &errs);
    } else if (exists(fs, t) && moveAside(fs, t + kFailed, name)) {
      (void)fs.Rename(t, t + kFailed);
    }
  }
  std::vector<std::string> targets;
  for (const auto& s : swapped) targets.push_back(s.Path);
  for (const auto& d : foldersOf(targets)) (void)fs.SyncDir(d);
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Text();
  }
  return base::Error(text);
}

std::vector<std::string> Cleanup(FS& fs, const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> removed;
  auto listed = fs.List(dir);
  if (!listed) return removed;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    for (const std::string& entry : *listed) {
      bool match = entry == name + kNew || entry == name + kFailed ||
                   (entry.starts_with(name) && entry.find(kOld, name.size()) != std::string::npos);
      if (!match || seen.count(entry)) continue;
      std::string path = JoinIn(dir, entry);
      if (fs.Remove(path)) {
        seen.insert(entry);
        removed.push_back(path);
      }
    }
  }
  return removed;
}

}  // namespace ombix::selfupdate
