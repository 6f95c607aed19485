// The compiled protocol schema behind a Validator.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "protocol/schema_internal.h"
#include "protocol/validator.h"

namespace ombix::protocol {

// Filled by FromJSON and then shared as const. The JSON pointers lead into the tree held by doc
// and the nodes come from its compile, so doc has to stay alive with them. Null means the document
// has no such section.
struct Validator::Impl {
  std::shared_ptr<detail::Compiled> doc;
  const base::json::Value* requestJSON = nullptr;
  const base::json::Value* responseJSON = nullptr;
  const base::json::Value* helloJSON = nullptr;
  const detail::Node* request = nullptr;
  const detail::Node* response = nullptr;
  const detail::Node* hello = nullptr;
  struct Tool {
    const base::json::Value* argsJSON = nullptr;
    const detail::Node* args = nullptr;
    const detail::Node* result = nullptr;
    std::string destructive;
    std::string description;
  };
  // Keyed by name; it may also hold tools that ToolNames does not list.
  std::unordered_map<std::string, Tool> tools;
  // The names the hello schema lists under "capabilities".
  std::unordered_set<std::string> capabilities;
};

}  // namespace ombix::protocol
