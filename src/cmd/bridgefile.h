// What the command line reads of the bridge file "bridge.json" that the
// running helper writes into its state folder, and the door built from it
// through which commands reach that helper. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/door.h"

namespace ombix::cmd {

inline constexpr const char kBridgeFileName[] = "bridge.json";

// The members of the bridge file that the command line reads; the others are
// ignored.
struct bridgeFile {
  std::string Host;   // "host"
  int Port = 0;       // "port"
  std::string Token;  // "token", the hub token
};

// The bridge file's content: a JSON object whose "host" and "token" are texts
// and whose "port" is a whole number, each when present; member names match
// without regard to case.
base::Result<bridgeFile> decodeBridgeFile(std::string_view text);

// "bridge.json" in dir. A read failure gives "Ombix is not running (start it
// first): %w"; content that does not decode gives its decoding error.
base::Result<bridgeFile> readBridgeFileIn(const std::string& dir);

// The same in the state folder in use (DefaultDir, whose error is returned).
base::Result<bridgeFile> readBridgeFile();

// A door to the running helper named by the bridge file in the state folder
// in use; it reads the file again to follow a helper that restarted with
// another port or token.
base::Result<std::unique_ptr<mcp::TCPDoor>> door();

}  // namespace ombix::cmd
