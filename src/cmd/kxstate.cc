/*
 * Converts the kx state folder's files to values and back. The folder list reads as empty when its
 * content does not fit, whereas parseApprovals reports what is wrong and gives no partial result.
 * parseApprovals works on text its caller has already read; Waiting then picks the open questions,
 * and writeAnswer records a decision under a call name without checking it against them. Nothing
 * is cached between calls, so the files are the only shared state.
 */
#include "cmd/kxstate.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"

namespace ombix::cmd {
namespace {

using base::json::Value;

constexpr unsigned kOwnerOnlyFile = 0600;

// The member of obj named name without regard to case; null when it is
// absent or null.
const Value* present(const Value& obj, std::string_view name) {
  const Value* v = base::json::Field(obj, name);
  return v && !v->is_null() ? v : nullptr;
}

// An absent or null member leaves into untouched, which for a fresh question means the empty
// string.
base::Status text(const Value& q, std::string_view name, std::string& into) {
  const Value* v = present(q, name);
  if (!v) return base::Ok();
  if (!v->is_string()) return base::Errorf("approvals.json: {} of a question is not a text", name);
  into = v->get<std::string>();
  return base::Ok();
}

base::Result<question> parseQuestion(const Value& q) {
  if (!q.is_object()) return base::Error("approvals.json: a question is not an object");
  question out;
  TRY(text(q, "call", out.Call));
  TRY(text(q, "tool", out.Tool));
  TRY(text(q, "command", out.Command));
  TRY(text(q, "cwd", out.Cwd));
  if (const Value* d = present(q, "deadline")) {
    std::optional<double> n = base::json::AsNumber(*d);
    // The first comparison rejects fractions such as 1.5, and NaN, which is unequal to itself. The
    // bound rejects infinities and keeps the cast below the long long limit of about 9.22e18,
    // beyond which the conversion is undefined.
    if (!n || std::trunc(*n) != *n || std::fabs(*n) > 9.2e18) {
      return base::Error("approvals.json: deadline of a question is not a whole number");
    }
    out.Deadline = static_cast<long long>(*n);
  }
  return out;
}

}  // namespace

std::vector<std::string> readFolders(const std::string& dir) {
  auto text = base::ReadFile(base::JoinPath(dir, kFoldersFile));
  if (!text) return {};
  auto v = base::json::Parse(*text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const Value& e : *v) {
    // One entry of another type voids the whole list: ["a", 1] reads as empty, while ["a", ""]
    // reads as "a".
    if (!e.is_string()) return {};
    if (!e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string foldersText(std::vector<std::string> folders) {
  // Sorts this function's own copy; duplicates stay.
  std::sort(folders.begin(), folders.end());
  Value list = Value::array();
  for (auto& f : folders) list.push_back(std::move(f));
  return base::json::WriteIndented(list) + "\n";
}

base::Status writeFolders(const std::string& dir, std::vector<std::string> folders) {
  // A temporary name of its own per write: two commands changing the list at
  // once each rename a whole file, and the last one wins.
  return base::WritePrivate(base::JoinPath(dir, kFoldersFile), foldersText(std::move(folders)));
}

std::vector<std::pair<std::string, question>> approvals::Waiting() const {
  std::vector<std::pair<std::string, question>> out;
  for (const auto& [id, q] : Questions) {
    // The deadline plays no part here: a question past it is still listed. The result follows the
    // map's order, by id.
    if (!Answered.contains(id)) out.emplace_back(id, q);
  }
  return out;
}

base::Result<approvals> parseApprovals(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Error::Wrap("approvals.json", parsed.error());
  Value v = std::move(*parsed);
  if (!v.is_object()) return base::Error("approvals.json is not a JSON object");
  approvals out;
  if (const Value* qs = present(v, "questions")) {
    if (!qs->is_object()) return base::Error("approvals.json: questions is not an object");
    // The first malformed question fails the whole parse.
    for (const auto& [id, q] : qs->items()) out.Questions[id] = TRY(parseQuestion(q));
  }
  if (const Value* as = present(v, "answers")) {
    if (!as->is_object()) return base::Error("approvals.json: answers is not an object");
    // The entry's value is not looked at, so even {"id": null} marks that id as answered.
    for (const auto& [id, a] : as->items()) out.Answered[id] = true;
  }
  return out;
}

base::Result<std::string> writeAnswer(const std::string& dir, const std::string& call, bool allow) {
  std::string answers = base::JoinPath(dir, kAnswersFolder);
  TRY(base::MakePrivateDirs(answers));
  // A fresh name per answer: answering the same call twice leaves two files rather than replacing
  // the first.
  std::string h = base::Random::Secure().Hex(8);
  std::string body = base::json::Writer().BeginObject().Member("allow", allow).Member("call", call).EndObject().Take();
  std::string path = base::JoinPath(answers, h + ".json");
  // The temporary file sits in the same folder, so the rename stays within one file system; until
  // then its name lacks the ".json" ending.
  TRY(base::WriteVia(base::JoinPath(answers, "." + h), path, body, kOwnerOnlyFile));
  return path;
}

bool remoteApprovalsOn(const std::string& dir) { return base::FileExists(base::JoinPath(dir, kRemoteApprovalsFile)); }

base::Status setRemoteApprovals(const std::string& dir, bool on) {
  std::string marker = base::JoinPath(dir, kRemoteApprovalsFile);
  if (on) return base::WritePrivate(marker, "");
  // A marker that is already gone counts as success, so switching off twice works.
  if (std::remove(marker.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("could not remove {}: {}", marker, std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace ombix::cmd
