/*
 * Builds the whole archive in memory in one pass over the items. Each item's local header and body
 * go to the output, while its directory record collects in a second string that is appended after
 * the last body and closed by the end record. Names and overrides are written unchecked, the same
 * in both headers.
 */
#include "zipwriter.h"

#include <zlib.h>

#include "base/files.h"

namespace ombix::testing {
namespace {

// Low byte first whatever the host's order: 0x0800 becomes 00 08. Bits above the low 16 are
// dropped.
void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

std::string deflateRaw(const std::string& in) {
  z_stream zs{};
  // Negative window bits give raw deflate data without zlib's header and trailer, as zip method 8
  // needs.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string MakeZip(const std::vector<ZipItem>& items) {
  std::string out, central;
  for (const ZipItem& it : items) {
    std::uint32_t crc = it.crc.value_or(
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), it.data.size())));
    std::string body = it.deflate ? deflateRaw(it.data) : it.data;
    // An override changes only the uncompressed size; the compressed size stays that of the body,
    // so a reader can still step to the next entry.
    std::uint32_t size = it.declaredSize.value_or(static_cast<std::uint32_t>(it.data.size()));
    std::uint16_t method = it.deflate ? 8 : 0;
    // Taken before the header is appended, since the directory record must point at the header's
    // first byte.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    // Local header.
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);  // names in UTF-8
    put16(out, method);
    put16(out, 0);
    // DOS date 1 January 1980 (1 << 5 | 1); a fixed date keeps the output repeatable.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(it.name.size()));
    put16(out, 0);
    out += it.name;
    out += body;
    // Central directory record.
    put32(central, 0x02014b50);
    put16(central, it.unixMode ? (3u << 8) | 20 : 20);  // made by Unix or DOS
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(body.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(it.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    bool folder = !it.name.empty() && it.name.back() == '/';
    // The Unix mode fills the upper half, the DOS folder bit the lower: 0040755 with a trailing
    // slash gives 0x41ED0010.
    put32(central, it.unixMode ? (it.unixMode << 16) | (folder ? 0x10 : 0) : (folder ? 0x10 : 0));
    put32(central, offset);
    central += it.name;
  }
  std::uint32_t cdOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(items.size()));
  put16(out, static_cast<std::uint32_t>(items.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

base::Status WriteZip(const std::string& path, const std::vector<ZipItem>& items) {
  return base::WritePrivate(path, MakeZip(items));
}

}  // namespace ombix::testing
