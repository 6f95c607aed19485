// Runs arbitrary bytes as a file delta against a fixed old file, writing
// into memory through a bound: nothing may crash or leak, and a delta that
// succeeds wrote exactly the size its header names.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kxdelta/kxdelta.h"

namespace {

using namespace ombix;

class Bytes : public kxdelta::Reader {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    n = std::min(n, n_ - pos_);
    std::memcpy(buf, d_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, pos_ = 0;
};

class Old : public kxdelta::ReaderAt {
 public:
  explicit Old(const std::string& s) : s_(s) {}
  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t off) override {
    if (off >= s_.size()) return std::size_t{0};
    n = std::min<std::size_t>(n, s_.size() - off);
    std::memcpy(buf, s_.data() + off, n);
    return n;
  }

 private:
  const std::string& s_;
};

// Counts what is written and refuses more than 8 MiB, as a listed size would.
class Bounded : public kxdelta::Writer {
 public:
  base::Status Write(const char*, std::size_t n) override {
    if (n > (8u << 20) - count) return base::Error("too much");
    count += n;
    return base::Ok();
  }
  std::uint64_t count = 0;
};

std::string oldFile() {
  std::string s;
  for (int i = 0; i < 4096; i++) s.push_back(static_cast<char>((i * 31 + 7) & 0xff));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string old = oldFile();
  Old o(old);
  Bytes header(data, size);
  auto h = kxdelta::ReadHeader(header);
  Bytes delta(data, size);
  Bounded out;
  auto st = kxdelta::ApplyFile(out, o, old.size(), delta);
  if (st.has_value() && (!h.has_value() || out.count != h->NewSize)) std::abort();
  return 0;
}
