// Writes zip archives byte by byte for tests, so that a test can make what a
// careful writer never would: two entries of one name, links, a wrong CRC, a
// declared size that lies. Stored or deflated entries, no zip64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace ombix::testing {

struct ZipItem {
  std::string name;
  std::string data;
  // Unix type and permission bits for the external attributes; 0 writes an
  // entry with DOS attributes only.
  std::uint32_t unixMode = 0100644;
  bool deflate = true;
  std::optional<std::uint32_t> crc;           // in place of the true CRC
  std::optional<std::uint32_t> declaredSize;  // in place of the true size

  static ZipItem Make(std::string name, std::string data, std::uint32_t unixMode, bool deflate = true) {
    ZipItem it;
    it.name = std::move(name);
    it.data = std::move(data);
    it.unixMode = unixMode;
    it.deflate = deflate;
    return it;
  }
  static ZipItem File(std::string name, std::string data, bool exec = false) {
    return Make(std::move(name), std::move(data), exec ? 0100755u : 0100644u);
  }
  static ZipItem Folder(std::string name) { return Make(std::move(name), "", 0040755u, false); }
  static ZipItem Link(std::string name, std::string target) {
    return Make(std::move(name), std::move(target), 0120777u, false);
  }
};

std::string MakeZip(const std::vector<ZipItem>& items);
base::Status WriteZip(const std::string& path, const std::vector<ZipItem>& items);

}  // namespace ombix::testing
