// Reading zip archives (delta packs, component zips, release zips) on libzip:
// the entries in archive order with their declared sizes and the kind and
// Unix mode kept in the external attributes, a name index in which a later
// entry of a name wins, and entry readers that fail when the content does not
// match its CRC. A ZipReader and the readers it opens belong to one thread;
// an entry reader must not outlive its ZipReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

struct zip;
struct zip_file;

namespace ombix::base {

enum class ZipKind { kFile, kFolder, kLink, kOther };

struct ZipEntry {
  std::uint64_t index = 0;      // position in the archive
  std::string name;             // as stored ("/" between elements, folders end in "/")
  std::uint64_t size = 0;       // declared uncompressed size
  std::uint64_t compressedSize = 0;
  ZipKind kind = ZipKind::kFile;
  // Permission bits (07777) from Unix external attributes; 0 when the
  // archive was made elsewhere.
  std::uint32_t mode = 0;
  bool Executable() const { return (mode & 0111) != 0; }
};

// One entry opened for reading, in order.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&& o) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&& o) noexcept;
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ~ZipEntryReader();

  // Up to n bytes; 0 at the end. Damaged data, and at the end a CRC that
  // does not match, are errors.
  Result<std::size_t> Read(char* buf, std::size_t n);
  // Releases the entry; reports an error libzip kept for it.
  Status Close();

 private:
  friend class ZipReader;
  ZipEntryReader(zip_file* f, std::string name) : f_(f), name_(std::move(name)) {}
  zip_file* f_ = nullptr;
  std::string name_;
};

class ZipReader {
 public:
  // Opens the archive at path (read-only, close-on-exec).
  static Result<ZipReader> Open(const std::string& path);
  // An archive held in memory.
  static Result<ZipReader> FromBytes(std::string bytes);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  const std::vector<ZipEntry>& Entries() const { return entries_; }
  // The last entry of that exact name, or nullptr.
  const ZipEntry* Find(std::string_view name) const;

  Result<ZipEntryReader> OpenEntry(const ZipEntry& e);
  // The whole entry when it holds at most limit bytes; an error otherwise.
  Result<std::string> ReadAll(const ZipEntry& e, std::size_t limit);

 private:
  ZipReader() = default;
  static Result<ZipReader> fromArchive(zip* z, std::shared_ptr<std::string> bytes);
  struct Closer {
    void operator()(zip* z) const;
  };
  std::unique_ptr<zip, Closer> z_;
  std::shared_ptr<std::string> bytes_;  // backing store of FromBytes
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, std::size_t> byName_;
};

}  // namespace ombix::base
