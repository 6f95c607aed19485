// The "mcp" command: the Model Context Protocol server on standard input and
// output, forwarding tool calls to the running helper through the door.
#pragma once

#include "base/result.h"

namespace ombix::cmd {

// Compiles the embedded protocol schema, opens the door from the bridge file
// (failing at once when no helper wrote one), serves standard input and
// output until the input ends, and closes the door. Interrupts and
// termination end the calls in flight; only protocol lines reach standard
// output, and failure notes go to standard error.
base::Status runMCP();

}  // namespace ombix::cmd
