/*
 * Reads the regular files of one testdata folder as raw bytes, finding the source tree through the
 * OMBIX_SOURCE_DIR environment variable or, when that is unset, the macro of the same name.
 */
#include "protocol/corpus_testutil.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombix::protocol::testing {

std::vector<CorpusFile> Corpus(const std::string& kind) {
  const char* env = std::getenv("OMBIX_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(env ? env : OMBIX_SOURCE_DIR) / "src/protocol/testdata" / kind;
  std::vector<CorpusFile> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back({entry.path().filename().string(), ss.str()});
  }
  // Directory iteration has no fixed order; sorting makes runs repeatable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace ombix::protocol::testing
