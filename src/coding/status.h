// The setup tool's status document ("--status" on standard output), as far
// as the helper reads it: each tool's "id", "setUp" and "keyOurs", and the
// default model. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombix::coding {

struct ToolState {
  std::string Id;
  bool SetUp = false;
  bool KeyOurs = false;
};

struct SetupStatus {
  std::vector<ToolState> Tools;      // the tools with an id, in the document's order
  std::optional<std::string> Model;  // "model", when there is one
};

// Fails when the text is not one JSON object.
base::Result<SetupStatus> readStatus(std::string_view text);

}  // namespace ombix::coding
