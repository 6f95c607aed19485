// The files of the kx state folder that the kx command shares with the agent
// host: the allowed folders ("folders.json", written here), the questions
// that wait for an answer ("approvals.json", written by the host), the
// answers (one file each in "answers") and the remote-approvals marker.
// Every write replaces its file by a rename, so the host reads whole files.
// Plain functions on files; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombix::cmd {

inline constexpr const char kFoldersFile[] = "folders.json";
inline constexpr const char kApprovalsFile[] = "approvals.json";
inline constexpr const char kAnswersFolder[] = "answers";
inline constexpr const char kRemoteApprovalsFile[] = "remote-approvals";

// The allowed folders in the file's order, empty entries dropped; a missing
// or unreadable file is an empty list.
std::vector<std::string> readFolders(const std::string& dir);
// The list sorted in byte order, two-space indented with a final line feed
// ("[]" when empty), owner-only, renamed into place.
base::Status writeFolders(const std::string& dir, std::vector<std::string> folders);
std::string foldersText(std::vector<std::string> folders);

// One question of "approvals.json"; members match without regard to case.
struct question {
  std::string Call;
  std::string Tool;
  std::string Command;
  std::string Cwd;
  long long Deadline = 0;
};

struct approvals {
  std::map<std::string, question> Questions;  // by question id
  std::map<std::string, bool> Answered;       // ids with an entry in "answers"
  // The questions without an answer.
  std::vector<std::pair<std::string, question>> Waiting() const;
};

// The content of "approvals.json": an object whose "questions" and "answers"
// are objects (or null or absent); a question's texts must be texts and its
// deadline a whole number. Anything else is an error.
base::Result<approvals> parseApprovals(std::string_view text);

// Writes {"allow":...,"call":...} as a new answer file in the "answers"
// folder of dir: "." and 16 random hexadecimal digits first, then renamed to
// those digits and ".json". Gives the final file's path.
base::Result<std::string> writeAnswer(const std::string& dir, const std::string& call, bool allow);

bool remoteApprovalsOn(const std::string& dir);
base::Status setRemoteApprovals(const std::string& dir, bool on);

}  // namespace ombix::cmd
