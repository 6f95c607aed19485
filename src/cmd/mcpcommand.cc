/*
 * Wires the validator, the door and the interrupt context into one server run over standard input
 * and output.
 */
#include "cmd/mcpcommand.h"

#include <iostream>

#include "cmd/bridgefile.h"
#include "cmd/interrupts.h"
#include "mcp/server.h"
#include "ombix/version.h"
#include "protocol/validator.h"

namespace ombix::cmd {

base::Status runMCP() {
  Interrupts interrupts;
  protocol::Validator v = TRY(protocol::New());
  std::unique_ptr<mcp::TCPDoor> d = TRY(door());
  // The server gets a bare pointer, so d must outlive it.
  mcp::Server server(std::move(v), d.get(), ombix::kVersion, &std::cerr);
  base::Status result = server.Serve(interrupts.Context(), std::cin, std::cout);
  std::cout.flush();
  d->Close();
  return result;
}

}  // namespace ombix::cmd
