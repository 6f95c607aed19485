// The "kx" command: the remote coding sessions as this computer sees them.
// It shows whether the helper, its relay link and the agent host run, keeps
// the folders the sessions may work in (each checked by the agent host),
// lists the questions that wait for a yes and answers them, and turns remote
// approvals on and off. It works on the files of the kx state folder, which
// it shares with the agent host, and needs the running helper only for its
// status. Runs on the command's thread.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "base/result.h"
#include "cmd/kxfoldercheck.h"

namespace ombix::cmd {

// What the running helper says of itself; the states are "unknown" when it
// runs without answering for them.
struct helperProbe {
  bool Running = false;
  std::string Link = "unknown";
  std::string Host = "unknown";
};

// Asks the running helper named by the bridge file for its link and agent
// host states within 3 s, else for its apps within 8 s (it runs, the states
// unknown); not running when neither answers or there is no door.
helperProbe doorProbe();

// dir is the kx state folder, args the words after "kx".
base::Status kxCommand(const std::string& dir, std::span<const std::string> args, std::ostream& out);
// The same with the folder check given.
base::Status kxCommandWith(const std::string& dir, std::span<const std::string> args, std::ostream& out,
                           const FolderCheck& check);
// kxCommand on the kx state folder of the state folder in use (DefaultDir,
// whose error is returned): the command line's "kx".
base::Status kxMain(std::span<const std::string> args, std::ostream& out);

}  // namespace ombix::cmd
