// An in-memory FS for the swap tests. It plays what Linux does not show: a
// running program file that can be renamed but not removed (as Windows
// keeps it), and a disk that keeps only what was flushed, for power cuts.
// Every operation can be made to fail, and after Cut() every operation
// fails without effect, as if the power went at that moment. One thread.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "selfupdate/fs.h"

namespace ombix::selfupdate::testing {

class FakeFS : public FS {
 public:
  FakeFS();
  base::Result<std::vector<std::string>> List(const std::string& dir) override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Status Remove(const std::string& path) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Status WriteFile(const std::string& path, std::string_view data, unsigned mode) override;
  base::Status Link(const std::string& from, const std::string& to) override;
  base::Status SyncDir(const std::string& dir) override;

  void AddDir(const std::string& dir);
  // A file written and flushed, its name flushed too.
  void Put(const std::string& path, const std::string& data);
  // Marks the file named path as a running program (every name of it).
  void SetRunning(const std::string& path, bool running);
  // The names under dir with their bytes.
  std::map<std::string, std::string> Files(const std::string& dir) const;

  // Called before each operation with its name ("rename", "link", ...) and
  // first path; an error makes the operation fail without effect.
  std::function<base::Status(const std::string& op, const std::string& path)> Before;
  int Ops() const { return ops_; }
  // The power goes: from now on nothing changes.
  void Cut() { cut_ = true; }
  // What a restart finds after a power cut: the flushed names and bytes.
  FakeFS Durable() const;

 private:
  struct Inode {
    std::string data;
    bool running = false;
  };
  base::Status gate(const std::string& op, const std::string& path);
  Inode* find(const std::string& path);
  std::map<std::uint64_t, Inode> inodes_;
  std::map<std::string, std::uint64_t> names_, durable_;
  std::set<std::string> dirs_;
  std::uint64_t next_ = 1;
  int ops_ = 0;
  bool cut_ = false;
};

// An FS over another that kills its own process (SIGKILL) before its Nth
// operation, counting from 0; Point() is one more place to die at. The
// crash tests run a driver process on it. Where there is no SIGKILL
// (Windows) the process ends at once with no clean-up (std::_Exit), which
// leaves its files as a kill does, and with the status a kill gives
// elsewhere, kKilledStatus.
inline constexpr int kKilledStatus = 128 + 9;
class KillingFS : public FS {
 public:
  // changesOnly: only the operations that change names or contents
  // (Remove, Rename, WriteFile, Link) are counted, so that every N leaves
  // another state on disk.
  KillingFS(FS& base, int at, bool changesOnly = false) : base_(base), at_(at), changesOnly_(changesOnly) {}
  void Point(bool changes = true);
  base::Result<std::vector<std::string>> List(const std::string& d) override { return Point(false), base_.List(d); }
  base::Result<std::string> ReadFile(const std::string& p) override { return Point(false), base_.ReadFile(p); }
  base::Status Remove(const std::string& p) override { return Point(), base_.Remove(p); }
  base::Status Rename(const std::string& a, const std::string& b) override { return Point(), base_.Rename(a, b); }
  base::Result<FileInfo> Stat(const std::string& p) override { return Point(false), base_.Stat(p); }
  base::Status WriteFile(const std::string& p, std::string_view d, unsigned m) override {
    return Point(), base_.WriteFile(p, d, m);
  }
  base::Status Link(const std::string& a, const std::string& b) override { return Point(), base_.Link(a, b); }
  base::Status SyncDir(const std::string& d) override { return Point(false), base_.SyncDir(d); }

 private:
  FS& base_;
  int at_;
  bool changesOnly_;
  int n_ = 0;
};

}  // namespace ombix::selfupdate::testing
