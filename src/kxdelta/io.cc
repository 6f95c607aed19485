#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kxdelta/kxdelta.h"

namespace ombix::kxdelta {
namespace {
constexpr std::size_t kWriteBuffer = 1 << 20;
}

base::Result<std::size_t> MemoryReader::Read(char* buf, std::size_t n) {
  n = std::min(n, s_.size() - pos_);
  std::memcpy(buf, s_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<std::size_t> MemoryReaderAt::ReadAt(char* buf, std::size_t n, std::uint64_t offset) {
  if (offset >= s_.size()) return std::size_t{0};
  n = std::min<std::size_t>(n, s_.size() - offset);
  std::memcpy(buf, s_.data() + offset, n);
  return n;
}

base::Result<std::size_t> FdReaderAt::ReadAt(char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read: {}", std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

base::Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return base::Errorf("read: {}", std::strerror(errno));
  }
}

namespace {
base::Status writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write: {}", std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return base::Ok();
}
}  // namespace

base::Status FdWriter::Write(const char* buf, std::size_t n) {
  if (buf_.size() + n > kWriteBuffer) TRY(Flush());
  if (n >= kWriteBuffer) return writeAll(fd_, buf, n);
  if (buf_.capacity() < kWriteBuffer) buf_.reserve(kWriteBuffer);
  buf_.append(buf, n);
  return base::Ok();
}

base::Status FdWriter::Flush() {
  if (buf_.empty()) return base::Ok();
  base::Status st = writeAll(fd_, buf_.data(), buf_.size());
  buf_.clear();
  return st;
}

}  // namespace ombix::kxdelta
