/*
 * Keeps two small JSON records in a folder: update.json, the progress of an update, and
 * rename.json, the sign that a renamed copy runs. A State goes out through EncodeState and a
 * temporary file renamed into place, and comes back through DecodeState, which refuses a record
 * when a top-level field has the wrong type; LoadState turns such a failure into a default State.
 * OnStart counts starts in memory only, so its result must be saved for the count to last. The
 * rename record is written, matched by process id and cleared by functions of its own.
 */
#include "selfupdate/state.h"

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/rfc3339.h"

namespace ombix::selfupdate {

namespace json = base::json;

std::string EncodeState(const State& s) {
  json::Value v = json::Value::object();
  v["status"] = s.Status;
  v["from"] = s.From;
  v["to"] = s.To;
  // A missing list and an empty one stay apart: null decodes to no Files, [] to an empty vector.
  if (s.Files) {
    json::Value files = json::Value::array();
    for (const auto& f : *s.Files) {
      json::Value e = json::Value::object();
      e["path"] = f.Path;
      e["hadPrevious"] = f.HadPrevious;
      files.push_back(std::move(e));
    }
    v["files"] = std::move(files);
  } else {
    v["files"] = nullptr;
  }
  v["applied"] = base::FormatRFC3339(s.Applied);
  // Zero, false and empty values are left out from here on; DecodeState takes an absent field as
  // the default.
  if (s.PID) v["pid"] = s.PID;
  if (s.Starts) v["starts"] = s.Starts;
  if (s.WasOnline) v["wasOnline"] = true;
  if (!s.Skip.empty()) v["skip"] = s.Skip;
  if (!s.Reason.empty()) v["reason"] = s.Reason;
  // Records keep their field order: write through an ordered walk, not the
  // generic writer that sorts map members.
  std::string out = "{\n";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    json::AppendString(out, it.key());
    out += ": ";
    std::string val = json::WriteIndented(it.value(), 2);
    // Indent nested lines one level further.
    std::string shifted;
    // JSON escapes newlines inside strings, so each '\n' here is layout and can be indented
    // without changing a value.
    for (char c : val) {
      shifted += c;
      if (c == '\n') shifted += "  ";
    }
    out += shifted;
  }
  out += "\n}\n";
  return out;
}

std::optional<State> DecodeState(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.has_value() || !parsed->is_object()) return std::nullopt;
  const json::Value& v = *parsed;
  State s;
  // False only for a wrong type. An absent or null field leaves out as it was, so records without
  // the optional fields still decode.
  auto str = [&](const char* k, std::string& out) -> bool {
    const json::Value* f = json::Field(v, k);
    if (!f || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = f->get<std::string>();
    return true;
  };
  auto integer = [&](const char* k, std::int64_t& out) -> bool {
    const json::Value* f = json::Field(v, k);
    if (!f || f->is_null()) return true;
    // A pid written as 41.0 is refused here, unlike in RenamedBy.
    if (!f->is_number_integer() && !f->is_number_unsigned()) return false;
    out = f->get<std::int64_t>();
    return true;
  };
  if (!str("status", s.Status) || !str("from", s.From) || !str("to", s.To) || !str("skip", s.Skip) ||
      !str("reason", s.Reason) || !integer("pid", s.PID) || !integer("starts", s.Starts)) {
    return std::nullopt;
  }
  if (const json::Value* f = json::Field(v, "wasOnline"); f && !f->is_null()) {
    if (!f->is_boolean()) return std::nullopt;
    s.WasOnline = f->get<bool>();
  }
  if (const json::Value* f = json::Field(v, "applied"); f && !f->is_null()) {
    if (!f->is_string()) return std::nullopt;
    auto t = base::ParseRFC3339(f->get<std::string>());
    if (!t) return std::nullopt;
    s.Applied = *t;
  }
  if (const json::Value* f = json::Field(v, "files"); f && !f->is_null()) {
    if (!f->is_array()) return std::nullopt;
    std::vector<Swapped> files;
    for (const auto& e : *f) {
      if (!e.is_object()) return std::nullopt;
      Swapped sw;
      // An entry lacking one of these fields is kept, with the default from Swapped.
      if (auto p = json::StringField(e, "path")) sw.Path = *p;
      if (auto h = json::BoolField(e, "hadPrevious")) sw.HadPrevious = *h;
      files.push_back(std::move(sw));
    }
    s.Files = std::move(files);
  }
  return s;
}

State LoadState(const std::string& dir) {
  auto text = base::ReadFileLimited(base::JoinPath(dir, "update.json"), 1 << 20);
  // An unreadable record and an undecodable one look alike to the caller: a default State.
  if (!text.has_value()) return {};
  return DecodeState(*text).value_or(State{});
}

base::Status SaveStateWith(FS& fs, const std::string& dir, const State& state) {
  // The record decides whether new program files are proven or taken back:
  // its bytes reach the disk before the rename, and the rename before the
  // caller goes on, so that a power cut leaves the old record or the new one.
  std::string path = base::JoinPath(dir, "update.json");
  std::string tmp = path + ".tmp";
  (void)fs.Remove(tmp);
  if (auto r = fs.WriteFile(tmp, EncodeState(state), 0600); !r) {
    (void)fs.Remove(tmp);
    return r;
  }
  if (auto r = fs.Rename(tmp, path); !r) {
    (void)fs.Remove(tmp);
    return r;
  }
  // An error here comes after the rename: the new record is in place but may not survive a power
  // cut.
  return fs.SyncDir(dir);
}

base::Status SaveState(const std::string& dir, const State& state) {
  // SaveStateWith does not create the folder itself.
  TRY(base::MakePrivateDirs(dir));
  OSFS fs;
  return SaveStateWith(fs, dir, state);
}

std::pair<State, StartOutcome> OnStart(State state, const std::string& version) {
  // Only an unproven update to this very version is counted; with status "ok" or another version
  // the state passes through unchanged.
  if (state.To != version || (state.Status != "trial" && state.Status != "started")) {
    return {std::move(state), StartOutcome::kNothing};
  }
  ++state.Starts;
  // Starts 3 becomes 4 and is counted; 4 becomes 5 and asks for a rollback.
  StartOutcome out = state.Starts >= 5 ? StartOutcome::kRollBack : StartOutcome::kCounted;
  return {std::move(state), out};
}

std::string EncodeRenameAck(std::int64_t pid, base::WallClock::time_point at) {
  std::string out = "{\"pid\":" + std::to_string(pid) + ",\"at\":";
  json::AppendString(out, base::FormatRFC3339(at));
  return out + "}";
}

base::Status WriteRenameAck(const std::string& dir, std::int64_t pid, base::WallClock::time_point at) {
  std::string path = base::JoinPath(dir, "rename.json");
  return base::WriteVia(path + ".tmp", path, EncodeRenameAck(pid, at), 0600);
}

base::Status WriteRenameAck(const std::string& dir, std::int64_t pid) {
  return WriteRenameAck(dir, pid, base::WallClock::now());
}

// The cleared form {} has no pid and so matches no process.
bool RenamedBy(const std::string& dir, std::int64_t pid) {
  auto text = base::ReadFileLimited(base::JoinPath(dir, "rename.json"), 4096);
  if (!text) return false;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return false;
  const json::Value* p = json::Field(*v, "pid");
  // Numbers read as doubles: 41 and 41.0 name the same process.
  return p && p->is_number() && p->get<double>() == static_cast<double>(pid);
}

void ClearRenameAck(const std::string& dir) {
  std::string path = base::JoinPath(dir, "rename.json");
  std::error_code ec;
  // remove gives false both when nothing was there and when it failed; exists tells the two apart.
  // A file that will not go is overwritten with {}, which RenamedBy reads as no acknowledgement.
  if (std::filesystem::remove(base::FsPath(path), ec) || !std::filesystem::exists(base::FsPath(path), ec)) return;
  (void)base::WriteVia(path + ".tmp", path, "{}", 0600);
}

}  // namespace ombix::selfupdate
