// The agent host's check of a folder that the user wants to allow: the
// host's program run as "kx-host.exe check-folder <folder>" from the kx
// component, and what its exit code and output mean. The host decides what
// a folder resolves to; its refusal is shown to the user. Runs on the
// command's thread and waits for the host without a time limit.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "platform/process.h"

namespace ombix::cmd {

// What the check says of a folder: the path the host resolved it to, or
// why it refuses it (one of the two is set).
struct folderCheck {
  std::string Path;
  std::string Refusal;
};

using FolderCheck = std::function<base::Result<folderCheck>(const std::string& folder)>;

// Runs the host's check for folder with kxDir (the kx state folder) as its
// KX_HOST_STATE; the kx component is taken from the store of kxDir's parent
// and given back afterwards.
base::Result<folderCheck> hostFolderCheck(const std::string& kxDir, const std::string& folder);

// The meaning of the host's run: exit 0, the trimmed output is the path;
// exit 1 with output, that is the refusal; exit 1 without output, an error
// naming its first error lines and the command that shows them; anything
// else (another exit, a signal, a failure to start) "could not check the
// folder: ...". program is the host's path.
base::Result<folderCheck> checkFolderOutput(const base::Result<platform::Outcome>& run, const std::string& kxDir,
                                            const std::string& program, const std::string& folder);

// The first two non-empty lines of a standard error, each trimmed and
// without control characters, joined by " / ", in printable form and cut to
// 300 characters.
std::string firstErrorLines(std::string_view stderrText);

// value as a POSIX shell reads it back: as it is when it holds only letters,
// digits and "/._-+:@=,", else in single quotes (a quote inside as '\'').
std::string shellWord(std::string_view value);

}  // namespace ombix::cmd
