/*
 * Opens a zip archive from a file or from memory and reads its entries through libzip. Both ways
 * in end in fromArchive, which takes over the handle and builds the entry list and the name index
 * once. After that Find only consults the index, while OpenEntry and ReadAll go back to libzip by
 * entry position. libzip's failures become Error values carrying its own text.
 */
#include "base/zip.h"

#include "base/files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ombix::base {
namespace {

// Unix file types as stored in the high half of the external attributes;
// spelled out so that the reading does not depend on the host's headers.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeFolder = 0040000;
constexpr std::uint32_t kTypeFile = 0100000;
constexpr std::uint32_t kTypeLink = 0120000;
constexpr std::uint32_t kDosFolder = 0x10;

Error zipError(std::string_view what, zip_error_t* ze) {
  return Errorf("{}: {}", what, zip_error_strerror(ze));
}

// For libzip calls that report a bare code. The message is built before zip_error_fini, because
// the error text may belong to ze.
Error openError(std::string_view what, int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error e = zipError(what, &ze);
  zip_error_fini(&ze);
  return e;
}

// Splits the attributes into kind and mode. From a Unix archive, 0x81ED0000 gives m = 0100755: a
// plain file with mode 0755.
void classify(ZipEntry& e, std::uint8_t opsys, std::uint32_t attr) {
  bool slash = !e.name.empty() && e.name.back() == '/';
  if (opsys == ZIP_OPSYS_UNIX) {
    std::uint32_t m = attr >> 16;
    e.mode = m & 07777;
    switch (m & kTypeMask) {
      // No type was recorded, so the trailing slash alone decides.
      case 0:
        e.kind = slash ? ZipKind::kFolder : ZipKind::kFile;
        return;
      case kTypeFolder:
        e.kind = ZipKind::kFolder;
        return;
      case kTypeFile:
        // A plain file with a folder's name is neither.
        e.kind = slash ? ZipKind::kOther : ZipKind::kFile;
        return;
      case kTypeLink:
        e.kind = ZipKind::kLink;
        return;
      default:
        e.kind = ZipKind::kOther;
        return;
    }
  }
  // Elsewhere the high half holds no Unix mode, so Executable() is false for these entries.
  e.mode = 0;
  e.kind = (slash || (attr & kDosFolder) != 0) ? ZipKind::kFolder : ZipKind::kFile;
}

}  // namespace

void ZipReader::Closer::operator()(zip* z) const {
  // Discarding closes the archive without writing anything back.
  if (z) zip_discard(z);
}

// A move hands over the pointer to the held bytes, not the bytes, so the address libzip reads from
// stays the same.
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::Open(const std::string& path) {
#ifdef _WIN32
  // libzip opens the UTF-8 name itself there, with a handle no child inherits.
  std::error_code ec;
  auto size = std::filesystem::file_size(FsPath(path), ec);
  if (ec) return Errorf("open {}: {}", path, ec.message());
  // Decided here, so that the answer does not rest on how libzip treats an empty file.
  if (size == 0) return Errorf("{}: not a zip archive", path);
  int code = 0;
  zip* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) return openError(path, code);
  return fromArchive(z, nullptr);
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return Errorf("{}: not a zip archive", path);
  }
  // No consistency checks beyond libzip's own: with them it refuses a
  // repeated name, which the name index resolves instead.
  int code = 0;
  zip* z = zip_fdopen(fd, 0, &code);
  // After a failure the descriptor still belongs to this function.
  if (!z) {
    ::close(fd);
    return openError(path, code);
  }
  // zip_fdopen owns the descriptor from here on.
  return fromArchive(z, nullptr);
#endif
}

Result<ZipReader> ZipReader::FromBytes(std::string bytes) {
  if (bytes.empty()) return Error("zip: not a zip archive");
  // The string sits on the heap because libzip keeps a bare pointer into it; the 0 passed below
  // tells libzip not to free that memory.
  auto held = std::make_shared<std::string>(std::move(bytes));
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(held->data(), held->size(), 0, &ze);
  if (!src) {
    Error e = zipError("zip", &ze);
    zip_error_fini(&ze);
    return e;
  }
  // On success the archive owns src; on failure it must be freed here.
  zip* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!z) {
    zip_source_free(src);
    Error e = zipError("zip", &ze);
    zip_error_fini(&ze);
    return e;
  }
  zip_error_fini(&ze);
  return fromArchive(z, std::move(held));
}

Result<ZipReader> ZipReader::fromArchive(zip* z, std::shared_ptr<std::string> bytes) {
  ZipReader r;
  // Owned from the first step, so each early return below discards the archive.
  r.z_.reset(z);
  r.bytes_ = std::move(bytes);
  zip_int64_t n = zip_get_num_entries(z, 0);
  if (n < 0) return Error("zip: cannot count the entries");
  r.entries_.reserve(static_cast<std::size_t>(n));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0) return zipError("zip", zip_get_error(z));
    ZipEntry e;
    e.index = i;
    // A field libzip does not mark valid keeps its default, such as a size of 0.
    if (st.valid & ZIP_STAT_NAME) e.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    if (st.valid & ZIP_STAT_COMP_SIZE) e.compressedSize = st.comp_size;
    std::uint8_t opsys = 0;
    std::uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return zipError("zip", zip_get_error(z));
    classify(e, opsys, attr);
    // The size before push_back is the position this entry is about to take. If entries 0 and 2
    // share a name, the index ends at 2, while entries_ keeps both.
    r.byName_[e.name] = r.entries_.size();  // a later entry of a name wins
    r.entries_.push_back(std::move(e));
  }
  return r;
}

// The pointer leads into entries_ and is good only as long as that list lives.
const ZipEntry* ZipReader::Find(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : &entries_[it->second];
}

Result<ZipEntryReader> ZipReader::OpenEntry(const ZipEntry& e) {
  // Opening by index reaches exactly this entry even when its name is repeated.
  zip_file* f = zip_fopen_index(z_.get(), e.index, 0);
  if (!f) return zipError(fmt::format("{} in the zip", e.name), zip_get_error(z_.get()));
  return ZipEntryReader(f, e.name);
}

Result<std::string> ZipReader::ReadAll(const ZipEntry& e, std::size_t limit) {
  // Turns away a large entry before any reading, going by the declared size alone; the check in
  // the loop counts the real bytes.
  if (e.size > limit) return Errorf("{} in the zip is larger than {} bytes", e.name, limit);
  ZipEntryReader r = TRY(OpenEntry(e));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    std::size_t n = TRY(r.Read(buf, sizeof buf));
    // The loop runs on to a read of 0 even when out is exactly at the limit, because the CRC is
    // checked at the end of the data.
    if (n == 0) break;
    // With a limit of 100, 90 bytes held and 20 just read, this fails before appending.
    if (out.size() + n > limit) return Errorf("{} in the zip is larger than {} bytes", e.name, limit);
    out.append(buf, n);
  }
  // Closed explicitly because the destructor drops the result.
  TRY(r.Close());
  return out;
}

// Clearing the source leaves one owner, so the entry is closed once.
ZipEntryReader::ZipEntryReader(ZipEntryReader&& o) noexcept : f_(o.f_), name_(std::move(o.name_)) { o.f_ = nullptr; }

ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& o) noexcept {
  // Without this test, self-assignment would close the handle it is about to keep.
  if (this != &o) {
    if (f_) zip_fclose(f_);
    f_ = o.f_;
    name_ = std::move(o.name_);
    o.f_ = nullptr;
  }
  return *this;
}

ZipEntryReader::~ZipEntryReader() {
  if (f_) zip_fclose(f_);
}

Result<std::size_t> ZipEntryReader::Read(char* buf, std::size_t n) {
  // f_ is null after Close or after being moved from.
  if (!f_) return Errorf("{} in the zip: {}", name_, "read after close");
  zip_int64_t got = zip_fread(f_, buf, n);
  if (got < 0) return zipError(fmt::format("{} in the zip", name_), zip_file_get_error(f_));
  return static_cast<std::size_t>(got);
}

Status ZipEntryReader::Close() {
  if (!f_) return Ok();
  int code = zip_fclose(f_);
  // zip_fclose releases the entry even when it reports an error, so the pointer is cleared first
  // and a second Close returns Ok.
  f_ = nullptr;
  if (code != 0) return openError(fmt::format("{} in the zip", name_), code);
  return Ok();
}

}  // namespace ombix::base
