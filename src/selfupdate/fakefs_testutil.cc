/*
 * Keeps files as numbered inodes with two maps of names pointing at them: names_ is what callers
 * see now, durable_ what was last flushed. An operation passes gate first, then works on names_ or
 * an inode's bytes; SyncDir copies one folder's names into durable_, from which Durable builds
 * what a restart would find. Bytes are held once per inode and count as flushed once written, so a
 * power cut can lose names but not contents. KillingFS shares none of this: its counter ends the
 * real process.
 */
#include "selfupdate/fakefs_testutil.h"

#include <csignal>
#include <cstdlib>

namespace ombix::selfupdate::testing {

FakeFS::FakeFS() { dirs_.insert("/"); }

void KillingFS::Point(bool changes) {
  if (changesOnly_ && !changes) return;
  // With at_ = 2 the counts 0 and 1 return here and the third counted call dies; a negative at_
  // lets the calls through.
  if (n_++ != at_) return;
#if defined(SIGKILL)
  std::raise(SIGKILL);
#else
  std::_Exit(kKilledStatus);
#endif
}

base::Status FakeFS::gate(const std::string& op, const std::string& path) {
  // Counted before the checks, so Ops() includes refused operations; after a cut, Before is no
  // longer asked.
  ++ops_;
  if (cut_) return base::Errorf("{} {}: the power is off", op, path);
  if (Before) return Before(op, path);
  return {};
}

FakeFS::Inode* FakeFS::find(const std::string& path) {
  auto it = names_.find(path);
  return it == names_.end() ? nullptr : &inodes_[it->second];
}

base::Result<std::vector<std::string>> FakeFS::List(const std::string& dir) {
  TRY(gate("list", dir));
  if (!dirs_.count(dir)) return base::Errorf("open {}: no such folder", dir);
  std::vector<std::string> out;
  for (const auto& [p, ino] : names_) {
    if (DirOf(p) == dir) out.push_back(BaseOf(p));
  }
  for (const auto& d : dirs_) {
    // DirOf("/") is "/" itself, so without the first test the root would list itself.
    if (d != dir && DirOf(d) == dir) out.push_back(BaseOf(d));
  }
  return out;
}

base::Result<std::string> FakeFS::ReadFile(const std::string& path) {
  TRY(gate("read", path));
  Inode* n = find(path);
  if (!n) return base::Errorf("open {}: no such file", path);
  return n->data;
}

base::Status FakeFS::Remove(const std::string& path) {
  TRY(gate("remove", path));
  Inode* n = find(path);
  if (!n) return base::Errorf("remove {}: no such file", path);
  if (n->running) return base::Errorf("remove {}: the file is in use", path);
  // Only the name goes: durable_ or a second link may still point to the inode.
  names_.erase(path);
  return {};
}

base::Status FakeFS::Rename(const std::string& from, const std::string& to) {
  TRY(gate("rename", from));
  auto it = names_.find(from);
  if (it == names_.end()) return base::Errorf("rename {}: no such file", from);
  if (!dirs_.count(DirOf(to))) return base::Errorf("rename {}: no such folder", to);
  std::uint64_t ino = it->second;
  // Erased before the new name is set, so that renaming a path to itself keeps the file.
  names_.erase(it);
  names_[to] = ino;
  return {};
}

base::Result<FileInfo> FakeFS::Stat(const std::string& path) {
  TRY(gate("stat", path));
  FileInfo fi;
  if (dirs_.count(path)) {
    fi.Dir = true;
    return fi;
  }
  auto it = names_.find(path);
  if (it == names_.end()) return base::Errorf("stat {}: no such file", path);
  fi.Regular = true;
  fi.Inode = it->second;
  fi.Size = inodes_[it->second].data.size();
  return fi;
}

base::Status FakeFS::WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  TRY(gate("write", path));
  if (!dirs_.count(DirOf(path))) return base::Errorf("open {}: no such folder", path);
  // An existing file keeps its inode, so the new bytes also show under its other links and its
  // flushed name.
  if (Inode* n = find(path)) {
    if (n->running) return base::Errorf("open {}: the file is in use", path);
    n->data = std::string(data);
    return {};
  }
  std::uint64_t ino = next_++;
  inodes_[ino].data = std::string(data);
  names_[path] = ino;
  return {};
}

base::Status FakeFS::Link(const std::string& from, const std::string& to) {
  TRY(gate("link", from));
  auto it = names_.find(from);
  if (it == names_.end()) return base::Errorf("link {}: no such file", from);
  if (names_.count(to)) return base::Errorf("link {}: the name exists", to);
  names_[to] = it->second;
  return {};
}

base::Status FakeFS::SyncDir(const std::string& dir) {
  TRY(gate("sync", dir));
  // Old entries go first, so that names removed or renamed away are forgotten. A move between two
  // folders is durable in full only once both are flushed.
  for (auto it = durable_.begin(); it != durable_.end();) {
    it = DirOf(it->first) == dir ? durable_.erase(it) : std::next(it);
  }
  for (const auto& [p, ino] : names_) {
    if (DirOf(p) == dir) durable_[p] = ino;
  }
  return {};
}

void FakeFS::AddDir(const std::string& dir) {
  for (std::string d = dir; d != "/" && d != "."; d = DirOf(d)) dirs_.insert(d);
}

void FakeFS::Put(const std::string& path, const std::string& data) {
  AddDir(DirOf(path));
  std::uint64_t ino = next_++;
  inodes_[ino].data = data;
  names_[path] = ino;
  durable_[path] = ino;
}

void FakeFS::SetRunning(const std::string& path, bool running) {
  if (Inode* n = find(path)) n->running = running;
}

std::map<std::string, std::string> FakeFS::Files(const std::string& dir) const {
  std::map<std::string, std::string> out;
  for (const auto& [p, ino] : names_) {
    if (DirOf(p) == dir) out[BaseOf(p)] = inodes_.at(ino).data;
  }
  return out;
}

FakeFS FakeFS::Durable() const {
  // The fresh object has power, no Before and a zero count, so it can be used after Cut() on this
  // one.
  FakeFS d;
  d.inodes_ = inodes_;
  for (auto& [ino, n] : d.inodes_) n.running = false;
  d.names_ = durable_;
  d.durable_ = durable_;
  d.dirs_ = dirs_;
  d.next_ = next_;
  return d;
}

}  // namespace ombix::selfupdate::testing
