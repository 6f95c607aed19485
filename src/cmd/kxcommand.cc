/*
 * Carries out the words after "kx" in three steps: parse turns them into a sub-command or a usage
 * error, the kx state folder is made, and one function does the work and writes its text to out.
 * kxMain finds the state folder, kxCommand adds the folder check of the agent host, and
 * kxCommandWith takes the check from its caller, so another one can stand in for the host. The
 * folder list, questions and answers are kept in files and read afresh by each command. TRY hands
 * the error of a failed step straight back to the caller.
 */
#include "cmd/kxcommand.h"

#include <unicode/uchar.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>

#include "base/context.h"
#include "base/files.h"
#include "base/text.h"
#include "cmd/bridgefile.h"
#include "cmd/kxstate.h"
#include "cmd/printable.h"
#include "cmd/session.h"
#include "kxhost/supervisor.h"
#include "store/folders.h"

namespace ombix::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kUsage[] =
    "usage: ombix-app kx folders list|add <folder>|remove <folder> | pending | approve <call> | deny <call> | "
    "remote-approvals on|off|status | status";
const char kFoldersUsage[] = "usage: ombix-app kx folders add|remove <folder>";
const char kRemoteUsage[] = "usage: ombix-app kx remote-approvals on|off|status";

// folder made absolute against the working folder, in its plain form.
base::Result<std::string> absolute(const std::string& folder) {
  std::error_code ec;
  fs::path p = fs::absolute(folder.empty() ? fs::path(".") : base::FsPath(folder), ec);
  if (ec) return base::Errorf("could not make {} absolute: {}", base::Quote(folder), ec.message());
  // The normal form is worked out from the text alone, so links stay unresolved and the parts need
  // not exist: "./x/../link/" under /r gives "/r/link/", and the loop then drops the last slash.
  // The size test keeps the root "/" whole.
  std::string s = base::PathText(p.lexically_normal());
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// path with its symbolic links resolved, when it exists.
std::optional<std::string> resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(base::FsPath(path), ec);
  if (ec) return std::nullopt;
  return base::PathText(p);
}

// Equal under Unicode simple case folding, code point by code point.
bool equalFold(std::string_view a, std::string_view b) {
  // The two indexes move separately because letters that fold to the same code point can differ in
  // their UTF-8 length.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t n = 0, m = 0;
    char32_t ra = base::DecodeRune(a, i, &n);
    char32_t rb = base::DecodeRune(b, j, &m);
    if (u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    // A decoded length of 0 still moves on by one byte, so the loop is sure to end.
    i += n == 0 ? 1 : n;
    j += m == 0 ? 1 : m;
  }
  // Both texts must be used up; otherwise "/a" would equal "/ab".
  return i == a.size() && j == b.size();
}

void printStatus(const std::string& dir, std::ostream& out) {
  // The probe can take up to 11 s when the helper does not answer. The last two values come from
  // the files in dir and are right even when no helper runs.
  helperProbe p = doorProbe();
  out << "app: " << (p.Running ? "running" : "not running") << "\n"
      << "link: " << p.Link << "\n"
      << "host: " << p.Host << "\n"
      << "computer: " << Printable(computerName()) << "\n"
      << "remote-approvals: " << (remoteApprovalsOn(dir) ? "on" : "off") << "\n"
      << "folders: " << readFolders(dir).size() << "\n";
}

void listFolders(const std::string& dir, std::ostream& out) {
  std::vector<std::string> folders = readFolders(dir);
  if (folders.empty()) {
    out << "No coding folders yet. Add one with: ombix-app kx folders add <folder>\n";
    return;
  }
  for (const auto& f : folders) out << Printable(f) << "\n";
}

base::Status addFolder(const std::string& dir, const std::string& folder, std::ostream& out,
                       const FolderCheck& check) {
  std::string abs = TRY(absolute(folder));
  // A check ends in one of two ways without a path: an error means the folder could not be
  // checked, while a Refusal is the host's own answer and is passed on word for word.
  folderCheck got = TRY(check(abs));
  if (!got.Refusal.empty()) return base::Error(got.Refusal);
  // Only an absolute path is stored, since a relative one would change its meaning with the
  // working folder of whoever reads the list.
  if (got.Path.empty() || !base::FsPath(got.Path).is_absolute()) {
    return base::Error("the remote coding host gave no path for this folder");
  }
  std::vector<std::string> folders = readFolders(dir);
  // The host's path is compared, not the one typed, so adding a link and then its target stores a
  // single entry.
  if (std::find(folders.begin(), folders.end(), got.Path) != folders.end()) {
    out << "Already a coding folder: " << Printable(got.Path) << "\n";
    return base::Ok();
  }
  folders.push_back(got.Path);
  TRY(writeFolders(dir, std::move(folders)));
  out << "Added. Remote sessions may now work in " << Printable(got.Path) << " (commands still wait for a yes).\n";
  return base::Ok();
}

base::Status removeFolder(const std::string& dir, const std::string& folder, std::ostream& out) {
  std::string abs = TRY(absolute(folder));
  // The folder is looked for under its typed name and, if it exists, its resolved one. For a link
  // /r/link to /r/real the names are both paths, so a stored /r/real is found through the link.
  // The host is not asked, so a folder that is gone from the disk can still be removed.
  std::set<std::string> names = {abs};
  if (auto r = resolved(abs)) names.insert(*r);
  // An entry matches by its exact text, by the target of its own links, or by its text with letter
  // case ignored. The disk is asked only when the exact text fails.
  auto matches = [&](const std::string& entry) {
    if (names.contains(entry)) return true;
    if (auto r = resolved(entry); r && names.contains(*r)) return true;
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return equalFold(entry, n); });
  };
  std::vector<std::string> kept;
  std::string last;
  bool removed = false;
  for (auto& entry : readFolders(dir)) {
    if (matches(entry)) {
      // Copied before the entry is dropped, for the message. Several entries can match; all of
      // them go, and the last one is named.
      last = entry;
      removed = true;
    } else {
      kept.push_back(std::move(entry));
    }
  }
  // Returns before the write, so a name that matches nothing leaves the file untouched.
  if (!removed) return base::Errorf("{} is not one of this computer's coding folders (ombix-app kx folders list)", abs);
  TRY(writeFolders(dir, std::move(kept)));
  out << "Removed " << Printable(last) << " - its sessions stop at their next step.\n";
  return base::Ok();
}

base::Status pending(const std::string& dir, std::ostream& out) {
  auto text = base::ReadFile(base::JoinPath(dir, kApprovalsFile));
  // A missing approvals file means that nothing has been asked yet; any other read error is
  // returned, so it can't pass for an empty list.
  if (!text && base::Is(text.error(), base::ErrNotFound)) {
    out << "Nothing is waiting.\n";
    return base::Ok();
  }
  if (!text) return text.error();
  approvals a = TRY(parseApprovals(*text));
  // Waiting leaves out the questions that already have an entry under "answers".
  auto waiting = a.Waiting();
  if (waiting.empty()) {
    out << "Nothing is waiting.\n";
    return base::Ok();
  }
  for (const auto& [id, q] : waiting) {
    out << Printable(id) << "\n"
        << "  " << Printable(q.Tool) << " in " << Printable(q.Cwd) << "\n"
        << "  " << Printable(q.Command) << "\n";
  }
  out << "\nAnswer with: ombix-app kx approve <call>   or   ombix-app kx deny <call>\n";
  return base::Ok();
}

base::Status answer(const std::string& dir, const std::string& call, bool allow, std::ostream& out) {
  // The answer becomes a file of its own; the approvals file that pending reads is not changed
  // here.
  TRY(writeAnswer(dir, call, allow));
  out << (allow ? "Approved " : "Denied ") << Printable(call) << ". The running Ombix app picks it up within a second.\n";
  return base::Ok();
}

base::Status remoteApprovals(const std::string& dir, const std::string& word, std::ostream& out) {
  if (word == "status") {
    out << (remoteApprovalsOn(dir) ? "on" : "off") << "\n";
  } else if (word == "on") {
    TRY(setRemoteApprovals(dir, true));
    out << "Remote approvals are on: a yes from your phone or Telegram runs commands on this computer.\n";
  } else {
    // Any word but "status" and "on" lands here; parse has let through only "on", "off" and
    // "status".
    TRY(setRemoteApprovals(dir, false));
    out << "Remote approvals are off: commands wait for a yes given here (ombix-app kx pending, then approve or "
           "deny).\n";
  }
  return base::Ok();
}

// The sub-command the words name, before anything is touched: a usage error
// for words that name none.
enum class Sub { kStatus, kList, kAdd, kRemove, kPending, kApprove, kDeny, kRemote };

base::Result<Sub> parse(std::span<const std::string> args) {
  if (args.empty()) return base::Error(kUsage);
  const std::string& w = args[0];
  if (w == "status" && args.size() == 1) return Sub::kStatus;
  if (w == "folders") {
    // The size is tested first because args[1] exists only from two words on. Plain "folders"
    // lists too, and words after "list" are ignored.
    if (args.size() == 1 || args[1] == "list") return Sub::kList;
    if (args.size() == 3 && args[1] == "add") return Sub::kAdd;
    if (args.size() == 3 && args[1] == "remove") return Sub::kRemove;
    return base::Error(kFoldersUsage);
  }
  if (w == "pending") return Sub::kPending;
  // An empty call falls through to the general usage text, so an answer is not written for an
  // empty id.
  if ((w == "approve" || w == "deny") && args.size() == 2 && !args[1].empty()) {
    return w == "approve" ? Sub::kApprove : Sub::kDeny;
  }
  if (w == "remote-approvals" && args.size() == 2) {
    if (args[1] == "on" || args[1] == "off" || args[1] == "status") return Sub::kRemote;
    return base::Error(kRemoteUsage);
  }
  return base::Error(kUsage);
}

}  // namespace

helperProbe doorProbe() {
  helperProbe p;
  auto d = door();
  if (!d) return p;
  // Each question gets its own time limit, so a slow first one does not eat into the second: 3 s
  // and then 8 s.
  auto quick = base::Context::WithTimeout(base::Context::Background(), 3s);
  if (auto st = (*d)->KXStatus(quick)) {
    p = {true, st->Link, st->Host};
  } else {
    // A helper that answers for its apps but not for the kx status is running all the same; Link
    // and Host then keep their "unknown".
    auto slow = base::Context::WithTimeout(base::Context::Background(), 8s);
    if ((*d)->Apps(slow)) p.Running = true;
  }
  (*d)->Close();
  return p;
}

base::Status kxCommandWith(const std::string& dir, std::span<const std::string> args, std::ostream& out,
                           const FolderCheck& check) {
  // Parsing comes before the folder is made, so a mistyped command leaves nothing on the disk. It
  // also guarantees the words that the cases below read as args[1] and args[2].
  Sub sub = TRY(parse(args));
  TRY(base::MakePrivateDirs(dir));
  switch (sub) {
    case Sub::kStatus:
      printStatus(dir, out);
      return base::Ok();
    case Sub::kList:
      listFolders(dir, out);
      return base::Ok();
    case Sub::kAdd:
      return addFolder(dir, args[2], out, check);
    case Sub::kRemove:
      return removeFolder(dir, args[2], out);
    case Sub::kPending:
      return pending(dir, out);
    case Sub::kApprove:
    case Sub::kDeny:
      return answer(dir, args[1], sub == Sub::kApprove, out);
    case Sub::kRemote:
      return remoteApprovals(dir, args[1], out);
  }
  // Each case above returns; this line gives the function a result for a value outside the enum.
  return base::Error(kUsage);
}

base::Status kxCommand(const std::string& dir, std::span<const std::string> args, std::ostream& out) {
  return kxCommandWith(dir, args, out, [dir](const std::string& folder) { return hostFolderCheck(dir, folder); });
}

base::Status kxMain(std::span<const std::string> args, std::ostream& out) {
  std::string stateFolder = TRY(store::DefaultDir());
  return kxCommand(kxhost::StateDirIn(stateFolder), args, out);
}

}  // namespace ombix::cmd
