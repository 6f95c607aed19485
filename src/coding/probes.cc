/*
 * Answers yes-or-no questions about the set-up from two JSON files, reading the file again on each
 * call and keeping nothing between calls. A file that can't be read, doesn't parse or isn't an
 * object becomes nullopt in readJSON, which harnesses passes on as a null pointer, so the answers
 * fall to false without an error path.
 */
#include "coding/probes.h"

#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "env/env.h"
#include "base/json.h"

namespace ombix::coding {
namespace {

// Small files written by other programs; anything larger is not theirs.
constexpr std::size_t kMostProbeBytes = 4 << 20;

std::optional<base::json::Value> readJSON(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMostProbeBytes);
  if (!text) return std::nullopt;
  auto v = base::json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

const base::json::Value* harnesses(const std::optional<base::json::Value>& doc) {
  if (!doc) return nullptr;
  const auto* h = base::json::Field(*doc, "harnesses");
  return h && h->is_object() ? h : nullptr;
}

std::string stateFile(const std::string& home) {
  return base::JoinPath(base::JoinPath(home, ".ombix"), "setup-state.json");
}

}  // namespace

bool ToolSetUp(const std::string& home, const std::string& id) {
  auto doc = readJSON(stateFile(home));
  // The pointer leads into doc, so doc must stay a named local until the answer is worked out.
  const auto* h = harnesses(doc);
  return h && h->contains(id);
}

bool SetUpAlready(const std::string& home) {
  auto doc = readJSON(stateFile(home));
  const auto* h = harnesses(doc);
  return h && !h->empty();
}

bool KxKeyPresent(const std::string& home) {
  std::string agent = env::ProcessLookup("KX_CODING_AGENT_DIR").value_or("");
  if (agent.empty()) agent = base::JoinPath(base::JoinPath(home, ".kx"), "agent");
  auto doc = readJSON(base::JoinPath(agent, "auth.json"));
  if (!doc) return false;
  for (const char* name : {"ombix", "ombix-claude"}) {
    const auto* entry = base::json::Field(*doc, name);
    // A bad entry under the first name doesn't settle the answer; the second name still gets its
    // turn.
    if (!entry || !entry->is_object()) continue;
    auto key = base::json::StringField(*entry, "key");
    if (key && !key->empty()) return true;
  }
  return false;
}

}  // namespace ombix::coding
