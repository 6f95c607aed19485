// Applying a file delta beside xdelta3 and bspatch, on one pair made in the
// run: old is libclang-cpp.so.16 of clang-16 (a real 63 MB ELF library), new
// is old with seeded edits (300 replaced runs of 16 B to 4 KiB, 60 insertions
// and 60 deletions of up to 64 KiB, one 1 MiB insertion). The test producer,
// "xdelta3 -e -s" and "bsdiff" make the patches outside the timing. Timed,
// warm cache, all files in one folder: ApplyFile into a file (it checks the
// SHA-256 of old and new itself) in a process of its own, against
// "xdelta3 -d -s" and "bspatch", each followed by "openssl dgst -sha256" of
// old and new so that both sides hash with the same code. Reports wall time,
// CPU time and peak resident memory (of the process, or the larger of the
// two processes) per run, the median of five, and the patch sizes. The pair
// and the patches are made by a process of its own, so that the timing
// process stays small and its children count only their own memory.
//
//   bench_kxdelta_apply [--runs N] [--old FILE]
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/files.h"
#include "kxdelta/kxdelta.h"
#include "kxproducer.h"

extern char** environ;

namespace {

using namespace ombix;
using Clock = std::chrono::steady_clock;

struct Cost {
  double wall = 0, cpu = 0;  // seconds
  long peakKiB = 0;
  bool ok = true;
};

// Runs argv to its end; its wall time, CPU time and peak memory.
Cost run(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  Cost c;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    c.ok = false;
    return c;
  }
  int st = 0;
  struct rusage ru;
  wait4(pid, &st, 0, &ru);
  c.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  c.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  c.peakKiB = ru.ru_maxrss;
  c.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

Cost plus(Cost a, const Cost& b) {
  a.wall += b.wall;
  a.cpu += b.cpu;
  a.peakKiB = std::max(a.peakKiB, b.peakKiB);
  a.ok = a.ok && b.ok;
  return a;
}

// The child: ApplyFile from files into a file.
int applyChild(const char* oldPath, const char* deltaPath, const char* outPath) {
  auto oldFile = base::File::Open(oldPath, base::kRead);
  auto deltaFile = base::File::Open(deltaPath, base::kRead);
  auto outFile = base::File::Open(outPath, base::kWrite | base::kCreate | base::kTruncate, 0644);
  if (!oldFile.has_value() || !deltaFile.has_value() || !outFile.has_value()) return 2;
  auto oldSize = oldFile->Size();
  if (!oldSize.has_value()) return 2;
  kxdelta::FileReaderAt old(*oldFile);
  kxdelta::FileReader delta(*deltaFile);
  kxdelta::FileWriter out(*outFile);
  auto r = kxdelta::ApplyFile(out, old, *oldSize, delta);
  if (r.has_value()) r = out.Flush();
  if (r.has_value()) r = outFile->Close();
  if (!r.has_value()) {
    std::fprintf(stderr, "apply: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}

std::string edited(const std::string& old) {
  std::mt19937_64 rng(20261226);
  auto randomBytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto pick = [&](std::size_t lo, std::size_t hi) { return lo + rng() % (hi - lo + 1); };
  std::string s = old;
  for (int i = 0; i < 300; i++) {
    std::size_t n = pick(16, 4096), at = pick(0, s.size() - n);
    s.replace(at, n, randomBytes(n));
  }
  for (int i = 0; i < 60; i++) s.insert(pick(0, s.size()), randomBytes(pick(1, 65536)));
  for (int i = 0; i < 60; i++) {
    std::size_t n = pick(1, 65536);
    s.erase(pick(0, s.size() - n), n);
  }
  s.insert(pick(0, s.size()), randomBytes(1 << 20));
  return s;
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

Cost median(std::vector<Cost> v) {
  std::sort(v.begin(), v.end(), [](const Cost& a, const Cost& b) { return a.wall < b.wall; });
  Cost m = v[v.size() / 2];
  for (const auto& c : v) m.ok = m.ok && c.ok;
  return m;
}

// Makes the pair and the three patches in dir; a process of its own, so that
// the timing process never holds the files and a child it starts (which
// shares its memory until it executes) counts only its own peak.
int prepare(const std::string& dir, const std::string& oldSource) {
  auto in = [&](const char* n) { return dir + "/" + n; };
  auto oldData = base::ReadFile(oldSource);
  if (!oldData.has_value()) {
    std::fprintf(stderr, "cannot read %s (scripts/setup installs clang-16)\n", oldSource.c_str());
    return 1;
  }
  std::string neu = edited(*oldData);
  if (!base::WritePrivate(in("old"), *oldData).has_value() || !base::WritePrivate(in("new"), neu).has_value() ||
      !base::WritePrivate(in("new.sha256"), testing::Sha256Hex(neu)).has_value() ||
      !base::WritePrivate(in("patch.kxd"), testing::MakeFileDelta(*oldData, neu)).has_value()) {
    return 1;
  }
  if (!run({"xdelta3", "-e", "-f", "-s", in("old"), in("new"), in("patch.xd3")}).ok ||
      !run({"bsdiff", in("old"), in("new"), in("patch.bsdiff")}).ok) {
    std::fprintf(stderr, "xdelta3 or bsdiff failed (scripts/setup installs both)\n");
    return 1;
  }
  return 0;
}

// Reads a file through a small buffer: warms the cache, or hashes it.
std::string streamHash(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::vector<char> buf(1 << 16);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) EVP_DigestUpdate(md.get(), buf.data(), n);
  ::close(fd);
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), h, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(kHex[h[i] >> 4]);
    out.push_back(kHex[h[i] & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--apply") return applyChild(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::string(argv[1]) == "--prepare") return prepare(argv[2], argv[3]);
  int runs = 5;
  std::string oldSource = "/usr/lib/llvm-16/lib/libclang-cpp.so.16";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--old") oldSource = argv[i + 1];
  }
  auto dirR = base::MakeTempDir("ombix-kxdelta-bench-");
  if (!dirR.has_value()) return 1;
  const std::string dir = *dirR;
  auto in = [&](const char* n) { return dir + "/" + n; };
  const std::string self = selfPath();
  std::fprintf(stderr, "making the pair and the patches (outside the timing)...\n");
  if (!run({self, "--prepare", dir, oldSource}, false).ok) return 1;
  const std::string newHash = base::ReadFile(in("new.sha256")).value_or("");
  for (const char* f : {"old", "new", "patch.kxd", "patch.xd3", "patch.bsdiff"}) (void)streamHash(in(f));

  std::vector<Cost> kx, xd, bs;
  for (int i = 0; i < runs; i++) {
    kx.push_back(run({self, "--apply", in("old"), in("patch.kxd"), in("out.kx")}));
    Cost decode = run({"xdelta3", "-d", "-f", "-s", in("old"), in("patch.xd3"), in("out.xd3")});
    xd.push_back(plus(decode, run({"openssl", "dgst", "-sha256", in("old"), in("out.xd3")})));
    Cost patch = run({"bspatch", in("old"), in("out.bs"), in("patch.bsdiff")});
    bs.push_back(plus(patch, run({"openssl", "dgst", "-sha256", in("old"), in("out.bs")})));
  }
  bool same = !newHash.empty();
  for (const char* out : {"out.kx", "out.xd3", "out.bs"}) same = same && streamHash(in(out)) == newHash;

  auto size = [&](const char* f) { return static_cast<double>(std::filesystem::file_size(in(f))) / 1e6; };
  Cost k = median(kx), x = median(xd), b = median(bs);
  std::printf("pair: old %.1f MB (%s), new %.1f MB; median of %d runs, warm cache\n", size("old"),
              oldSource.c_str(), size("new"), runs);
  std::printf("%-34s %9s %9s %11s %10s\n", "", "wall s", "cpu s", "peak MB", "patch MB");
  std::printf("%-34s %9.3f %9.3f %11.1f %10.2f\n", "kxdelta ApplyFile (hashes inside)", k.wall, k.cpu,
              k.peakKiB / 1024.0, size("patch.kxd"));
  std::printf("%-34s %9.3f %9.3f %11.1f %10.2f\n", "xdelta3 -d -s + openssl dgst", x.wall, x.cpu,
              x.peakKiB / 1024.0, size("patch.xd3"));
  std::printf("%-34s %9.3f %9.3f %11.1f %10.2f\n", "bspatch + openssl dgst", b.wall, b.cpu, b.peakKiB / 1024.0,
              size("patch.bsdiff"));
  std::printf("kxdelta is %.2fx as fast as xdelta3 and %.2fx as fast as bspatch (wall)\n", x.wall / k.wall,
              b.wall / k.wall);
  std::printf("outputs %s; runs %s\n", same ? "all equal the new file" : "DIFFER", k.ok && x.ok && b.ok ? "ok" : "FAILED");
  std::filesystem::remove_all(dir);
  return same && k.ok && x.ok && b.ok ? 0 : 1;
}
