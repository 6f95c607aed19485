// A producer of "kx-delta-1" delta packs and file deltas, for tests, fuzz
// seeds and the benchmark only: the program itself never makes packs. The
// differ indexes the old file by fixed blocks and finds them in the new file
// with a rolling hash, then grows each match both ways. Writing is separate
// from the program's reader on purpose, so that each checks the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombix::testing {

std::string Sha256Raw(std::string_view data);  // 32 bytes
std::string Sha256Hex(std::string_view data);  // 64 lower-case characters

// Operation bytes (before compression), for hand-made file deltas.
class KxOps {
 public:
  KxOps& Copy(std::uint64_t offset, std::uint64_t length);
  KxOps& Add(std::string_view bytes);
  KxOps& End();
  KxOps& Raw(std::string_view bytes);  // anything, as it is
  const std::string& Bytes() const { return b_; }

 private:
  std::string b_;
};

void AppendVarint(std::string& out, std::uint64_t v);
// The 84-byte header; hashes are raw 32-byte values.
std::string KxHeader(std::uint64_t oldSize, std::uint64_t newSize, std::string_view oldHash,
                     std::string_view newHash);
// One zlib (RFC 1950) stream.
std::string ZlibCompress(std::string_view data, int level = 6);

// Header for (old, neu) followed by the compressed ops.
std::string FileDeltaFromOps(std::string_view old, std::string_view neu, const KxOps& ops);
// The differ's operations turning old into neu.
KxOps DiffOps(std::string_view old, std::string_view neu, std::size_t block = 32);
std::string MakeFileDelta(std::string_view old, std::string_view neu, std::size_t block = 32);

struct TreeFile {
  std::string path;
  std::string data;
  bool exec = false;
};
using Tree = std::vector<TreeFile>;

// One "files" entry as delta.json lists it.
struct KxEntry {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  bool exec = false;
  std::string op;
};
std::string DocJSON(const std::vector<KxEntry>& files, std::string_view from = "1.0", std::string_view to = "1.1",
                    std::string_view format = "kx-delta-1");

// A pack that builds newTree from oldTree: unchanged files kept, changed
// ones patched when the file delta is smaller, the rest carried whole.
std::string MakePack(const Tree& oldTree, const Tree& newTree, std::string_view from = "1.0",
                     std::string_view to = "1.1");

}  // namespace ombix::testing
