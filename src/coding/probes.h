// What the set-up left in the user's home folder: the setup tool's state
// file (".ombix/setup-state.json") and the agent's key file ("auth.json").
// The probes never fail: a missing or unreadable file counts as "not set up"
// or "no key". Safe from any thread.
#pragma once

#include <string>

namespace ombix::coding {

// The setup state file lists tool id under "harnesses".
bool ToolSetUp(const std::string& home, const std::string& id);
// It lists at least one tool.
bool SetUpAlready(const std::string& home);
// The agent's key file has a non-empty "key" under "ombix" or "ombix-claude".
// The agent's folder is KX_CODING_AGENT_DIR when set and not empty, else
// ".kx/agent" in home.
bool KxKeyPresent(const std::string& home);

}  // namespace ombix::coding
