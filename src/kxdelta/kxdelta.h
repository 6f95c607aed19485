// The "kx-delta-1" delta pack: a zip that lists every file of a new version
// of a component folder as kept from the old folder, carried whole ("new/"),
// or rebuilt from its old copy by a file delta ("patch/"). Every file written
// is checked against the listed size and SHA-256, and every file delta checks
// the old file's and its result's SHA-256, so a pack that does not fit fails
// with ErrDoesNotFit and the caller falls back to the full download.
// Stateless; calls on different packs and folders may run at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileio.h"
#include "base/result.h"
#include "base/zip.h"

namespace ombix::kxdelta {

inline constexpr std::string_view kFormat = "kx-delta-1";
inline constexpr std::size_t kDocLimit = 16777216;         // "delta.json", uncompressed
inline constexpr std::uint64_t kMaxDeltaSize = 1ull << 40;  // header sizes
inline constexpr std::size_t kHeaderSize = 84;
inline constexpr std::size_t kOpBuffer = 1048576;  // decompressed operations

// Every failure of a file or a file delta to fit the old folder wraps it.
extern const base::Error ErrDoesNotFit;

struct Entry {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
  bool Exec = false;
  std::string Op;  // "new", "keep" or "patch"
};

struct Doc {
  std::string Format;
  std::string From;
  std::string To;
  std::vector<Entry> Files;
};

using Hash = std::array<unsigned char, 32>;

struct Header {
  std::uint64_t OldSize = 0;
  std::uint64_t NewSize = 0;
  Hash OldHash{};
  Hash NewHash{};
};

// A stream read once, in order: a count above 0, or 0 at its end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A file read at given positions; fewer bytes than asked only at its end.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t offset) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(const char* buf, std::size_t n) = 0;
};

// The clean form of a path ("\" taken as "/"), or "" when it is empty,
// absolute, climbs out, or holds a ":".
std::string SafePath(std::string_view p);

// The pack's description, checked whole against the pack's entries (found
// by name in pack, a later entry of a name winning) before anything is
// written.
base::Result<Doc> ReadDoc(base::ZipReader& pack, std::size_t mostFiles, std::int64_t mostBytes);

// Builds every listed file in newFolder from oldFolder and the pack. Files
// are created new (owner-writable, 0755 or 0644); on failure what was
// written stays for the caller to remove.
base::Result<Doc> Apply(const std::string& oldFolder, base::ZipReader& pack, const std::string& newFolder,
                        std::size_t mostFiles, std::int64_t mostBytes);

// The 84-byte header at the front of a file delta.
base::Result<Header> ReadHeader(Reader& delta);

// Writes to output the file that delta rebuilds from old (oldSize bytes).
base::Status ApplyFile(Writer& output, ReaderAt& old, std::uint64_t oldSize, Reader& delta);

// The folders and files of an unpacked tree, readable by all whatever the
// umask. MakeFolders creates root (its parent must exist) and every folder
// of rel under it, 0755; CreateTreeFile makes a new file (never an existing
// one, never through a link), 0755 or 0644, and gives it open for writing.
base::Status MakeFolders(const std::string& root, const std::string& rel);
base::Result<base::File> CreateTreeFile(const std::string& path, bool exec);

// Adapters: a zip entry as a Reader, and files the caller opened (and
// keeps open while the adapter is used).
class ZipEntrySource : public Reader {
 public:
  explicit ZipEntrySource(base::ZipEntryReader& r) : r_(r) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return r_.Read(buf, n); }

 private:
  base::ZipEntryReader& r_;
};

// Bytes held in memory (kept alive by the caller), as a Reader and a ReaderAt.
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::string_view s) : s_(s) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

class MemoryReaderAt : public ReaderAt {
 public:
  explicit MemoryReaderAt(std::string_view s) : s_(s) {}
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t offset) override;

 private:
  std::string_view s_;
};

class FileReaderAt : public ReaderAt {
 public:
  explicit FileReaderAt(base::File& f) : f_(f) {}
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t offset) override {
    return f_.ReadAt(buf, n, offset);
  }

 private:
  base::File& f_;
};

class FileReader : public Reader {
 public:
  explicit FileReader(base::File& f) : f_(f) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return f_.Read(buf, n); }

 private:
  base::File& f_;
};

// Buffers writes to a file; Flush before closing it.
class FileWriter : public Writer {
 public:
  explicit FileWriter(base::File& f) : f_(f) {}
  base::Status Write(const char* buf, std::size_t n) override;
  base::Status Flush();

 private:
  base::File& f_;
  std::string buf_;
};

}  // namespace ombix::kxdelta

namespace ombix::kxdelta::detail {
// ApplyFile for a file that the pack lists with listedSize bytes: a header
// that promises another size fails before any operation runs.
base::Status applyFile(Writer& output, ReaderAt& old, std::uint64_t oldSize, Reader& delta,
                       const std::uint64_t* listedSize);
}  // namespace ombix::kxdelta::detail
