// The file delta: an 84-byte header, then one zlib stream of copy and add
// operations. The old file is hashed in one pass and afterwards read only
// where a copy points; the operations are inflated through one buffer.
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kxdelta/kxdelta.h"
#include "base/sha256.h"

namespace ombix::kxdelta {

const base::Error ErrDoesNotFit = base::Error::Sentinel("the delta does not fit this file");

namespace {

constexpr std::size_t kInBuffer = 64 * 1024;
constexpr std::size_t kCopyBuffer = 1 << 20;

// Least significant byte first, whatever the machine's own order: 01 02 and six zero bytes give
// 0x0201, which is 513.
std::uint64_t le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

base::Error notFit(std::string_view what) { return base::Error::Wrap(what, ErrDoesNotFit); }

// The decompressed operations, read a byte, a varint or a run at a time.
class OpStream {
 public:
  explicit OpStream(Reader& src) : src_(src), in_(kInBuffer), out_(kOpBuffer) {}
  ~OpStream() {
    // zs_ has state to free only once inflateInit has succeeded.
    if (open_) inflateEnd(&zs_);
  }

  // Reads and checks the two-byte zlib header; false when it is bad or
  // missing.
  bool Open() {
    std::size_t have = 0;
    // A read may give a single byte, so this goes on until both are there. What comes beyond them
    // stays in in_ for inflate.
    while (have < 2) {
      auto n = src_.Read(in_.data() + have, in_.size() - have);
      if (!n.has_value() || *n == 0) return false;
      have += *n;
    }
    auto cmf = static_cast<unsigned char>(in_[0]), flg = static_cast<unsigned char>(in_[1]);
    // The method must be 8 (deflate), the window code at most 7 (32 KiB), the pair a multiple of
    // 31, and no preset dictionary may be asked for. 0x78 0x9C passes: 30876 is 31 * 996.
    if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0) return false;
    std::memset(&zs_, 0, sizeof zs_);
    if (inflateInit(&zs_) != Z_OK) return false;
    open_ = true;
    // inflate reads the zlib header itself, so it is given the input from the first byte again.
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(have);
    return true;
  }

  bool Byte(unsigned char& b) {
    if (pos_ == end_ && !fill()) return false;
    b = static_cast<unsigned char>(out_[pos_++]);
    return true;
  }

  // Seven bits a byte, lowest group first; a set high bit means that more follow. 0xAC 0x02 gives
  // 44 + (2 << 7) = 300.
  bool Varint(std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; i++) {
      unsigned char b;
      if (!Byte(b)) return false;
      if (i == 9 && b > 1) return false;  // beyond 64 bits
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // Up to want bytes of the stream in place; an empty view at its end.
  std::string_view Run(std::uint64_t want) {
    if (pos_ == end_ && !fill()) return {};
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, end_ - pos_));
    // The view points into out_ and holds only until a later read refills that buffer.
    std::string_view v(out_.data() + pos_, n);
    pos_ += n;
    return v;
  }

 private:
  // Called only when out_ is used up, since it overwrites it; true means at least one fresh byte.
  bool fill() {
    if (done_) return false;
    pos_ = end_ = 0;
    for (;;) {
      // Input is fetched only after inflate has used the last of it, so the bytes that Open read
      // ahead are not lost.
      if (zs_.avail_in == 0 && !srcEnd_) {
        auto n = src_.Read(in_.data(), in_.size());
        if (!n.has_value()) return stop();
        if (*n == 0) srcEnd_ = true;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(*n);
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      int ret = inflate(&zs_, Z_NO_FLUSH);
      end_ = out_.size() - zs_.avail_out;
      // The last bytes may arrive together with the end of the stream: they are handed out now,
      // and the next call returns false.
      if (ret == Z_STREAM_END) {
        done_ = true;
        return end_ > 0;
      }
      // Z_BUF_ERROR only says that inflate could not advance with what it had; the loop then reads
      // more input or finds the stream cut short.
      if (ret != Z_OK && ret != Z_BUF_ERROR) return stop();
      if (end_ > 0) return true;
      if (zs_.avail_in == 0 && srcEnd_) return stop();  // cut short
    }
  }
  // Drops any output of the failed step and ends the stream for good, so later reads fail as well.
  bool stop() {
    done_ = true;
    end_ = pos_ = 0;
    return false;
  }

  Reader& src_;
  std::vector<char> in_, out_;
  z_stream zs_{};
  bool open_ = false, srcEnd_ = false, done_ = false;
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace

// The sizes stand at bytes 4 and 12, the 32-byte hashes at 20 and 52, which makes 84 bytes. Short
// reads are gathered until the header is whole or the input ends.
base::Result<Header> ReadHeader(Reader& delta) {
  unsigned char b[kHeaderSize];
  std::size_t have = 0;
  while (have < kHeaderSize) {
    std::size_t n = TRY(delta.Read(reinterpret_cast<char*>(b) + have, kHeaderSize - have));
    if (n == 0) break;
    have += n;
  }
  if (have < kHeaderSize || std::memcmp(b, "KXD1", 4) != 0) return notFit("not a kx file delta");
  Header h;
  h.OldSize = le64(b + 4);
  h.NewSize = le64(b + 12);
  if (h.OldSize > kMaxDeltaSize || h.NewSize > kMaxDeltaSize) return ErrDoesNotFit;
  std::memcpy(h.OldHash.data(), b + 20, 32);
  std::memcpy(h.NewHash.data(), b + 52, 32);
  return h;
}

base::Status ApplyFile(Writer& output, ReaderAt& old, std::uint64_t oldSize, Reader& delta) {
  return detail::applyFile(output, old, oldSize, delta, nullptr);
}

namespace detail {

base::Status applyFile(Writer& output, ReaderAt& old, std::uint64_t oldSize, Reader& delta,
                       const std::uint64_t* listedSize) {
  Header h = TRY(ReadHeader(delta));
  if (oldSize != h.OldSize) {
    return notFit(fmt::format("the old file is {} bytes, the delta was made for {}", oldSize, h.OldSize));
  }
  // ApplyFile passes null here, which leaves the size in the header as the only one to meet.
  if (listedSize && *listedSize != h.NewSize) {
    return notFit(fmt::format("the patch makes {} bytes, the delta lists {}", h.NewSize, *listedSize));
  }

  // The whole old file is hashed before the first byte is written, so a wrong one leaves the
  // output untouched.
  std::vector<char> buf(kCopyBuffer);
  {
    base::Sha256 sha;
    std::uint64_t at = 0;
    while (at < oldSize) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), oldSize - at));
      std::size_t n = TRY(old.ReadAt(buf.data(), want, at));
      if (n == 0) break;
      sha.Update(buf.data(), n);
      at += n;
    }
    if (at != oldSize || sha.Final() != h.OldHash) return notFit("the old file is not the one the delta was made for");
  }

  OpStream ops(delta);
  if (!ops.Open()) return notFit("the delta is damaged");
  base::Sha256 sha;
  std::uint64_t count = 0;
  // All output goes through here, which keeps sha and count in step with what was written.
  auto emit = [&](const char* p, std::size_t n) -> base::Status {
    TRY(output.Write(p, n));
    sha.Update(p, n);
    count += n;
    return base::Ok();
  };
  for (;;) {
    unsigned char op;
    if (!ops.Byte(op)) return notFit("the delta ends early");
    switch (op) {
      case 0:
        // The new file is proved only here, after its bytes have been written, so the output
        // counts only when the status is Ok.
        if (count != h.NewSize || sha.Final() != h.NewHash) return notFit("the result is not the new file");
        return base::Ok();
      case 1: {
        std::uint64_t off = 0, len = 0;
        // The limits are subtractions because sums could wrap. off is checked before oldSize -
        // off, and count never passes NewSize. With an old size of 100 and off 90, len may be at
        // most 10.
        if (!ops.Varint(off) || !ops.Varint(len) || off > oldSize || len > oldSize - off ||
            len > h.NewSize - count) {
          return notFit("a copy runs outside the files");
        }
        while (len > 0) {
          std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len));
          std::size_t n = TRY(old.ReadAt(buf.data(), want, off));
          // The file can have shrunk since it was hashed; without this the loop would never end.
          if (n == 0) return notFit("the old file is not the one the delta was made for");
          TRY(emit(buf.data(), n));
          off += n;
          len -= n;
        }
        break;
      }
      case 2: {
        std::uint64_t len = 0;
        if (!ops.Varint(len) || len > h.NewSize - count) return notFit("an addition runs past the new file");
        while (len > 0) {
          // An addition may be longer than what is buffered, so it is taken in pieces. len is
          // above zero here, so an empty run means that the stream has ended or failed.
          std::string_view run = ops.Run(len);
          if (run.empty()) return notFit("the delta ends early");
          TRY(emit(run.data(), run.size()));
          len -= run.size();
        }
        break;
      }
      default:
        return notFit("an operation this version does not know");
    }
  }
}

}  // namespace detail
}  // namespace ombix::kxdelta
