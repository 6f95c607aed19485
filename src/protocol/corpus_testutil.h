// The corpus of protocol messages under src/protocol/testdata, shared by the
// unit tests (the end-to-end test, the benchmark and the fuzzers read the
// same folders).
#pragma once

#include <string>
#include <vector>

namespace ombix::protocol::testing {

struct CorpusFile {
  std::string name;  // file name
  std::string text;  // its bytes
};

// The files of testdata/<kind> ("requests", "responses", "hellos") in name
// order.
std::vector<CorpusFile> Corpus(const std::string& kind);

}  // namespace ombix::protocol::testing
