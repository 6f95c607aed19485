/*
 * Moves bytes between memory, files and the delta code. The memory readers clamp each request to
 * what is left and give 0 at the end, while FileWriter gathers small writes into blocks, so the
 * last block reaches the file only through Flush.
 */
#include <algorithm>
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

base::Status FileWriter::Write(const char* buf, std::size_t n) {
  if (buf_.size() + n > kWriteBuffer) TRY(Flush());
  // Nothing is buffered here, since any held bytes were flushed above, so writing directly keeps
  // the order.
  if (n >= kWriteBuffer) return f_.WriteAll(std::string_view(buf, n));
  if (buf_.capacity() < kWriteBuffer) buf_.reserve(kWriteBuffer);
  buf_.append(buf, n);
  return base::Ok();
}

base::Status FileWriter::Flush() {
  if (buf_.empty()) return base::Ok();
  base::Status st = f_.WriteAll(buf_);
  buf_.clear();
  return st;
}

}  // namespace ombix::kxdelta
