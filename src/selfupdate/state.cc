#include "selfupdate/state.h"

#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"

namespace ombix::selfupdate {

namespace json = base::json;

std::string FormatTime(base::WallClock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::optional<base::WallClock::time_point> ParseTime(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  std::int64_t frac = 0;
  if (*rest == '.') {
    ++rest;
    int digits = 0;
    while (*rest >= '0' && *rest <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (*rest - '0');
        ++digits;
      }
      ++rest;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) frac *= 10;
  }
  std::int64_t offset = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    // Exactly "+hh:mm"; anything shorter is not a zone.
    int sign = *rest == '-' ? -1 : 1;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::strlen(rest) < 6 || !digit(rest[1]) || !digit(rest[2]) || rest[3] != ':' || !digit(rest[4]) ||
        !digit(rest[5])) {
      return std::nullopt;
    }
    int hh = (rest[1] - '0') * 10 + (rest[2] - '0');
    int mm = (rest[4] - '0') * 10 + (rest[5] - '0');
    if (hh > 23 || mm > 59) return std::nullopt;
    offset = sign * (hh * 3600 + mm * 60);
    rest += 6;
  } else {
    return std::nullopt;
  }
  if (*rest) return std::nullopt;
  // Nanoseconds in 64 bits reach only the years 1678 to 2262.
  if (tm.tm_year < 1700 - 1900 || tm.tm_year > 2200 - 1900) return std::nullopt;
  std::int64_t secs = timegm(&tm) - offset;
  return base::WallClock::time_point(
      std::chrono::duration_cast<base::WallClock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac)));
}

std::string EncodeState(const State& s) {
  json::Value v = json::Value::object();
  v["status"] = s.Status;
  v["from"] = s.From;
  v["to"] = s.To;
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
  v["applied"] = FormatTime(s.Applied);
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
    auto t = ParseTime(f->get<std::string>());
    if (!t) return std::nullopt;
    s.Applied = *t;
  }
  if (const json::Value* f = json::Field(v, "files"); f && !f->is_null()) {
    if (!f->is_array()) return std::nullopt;
    std::vector<Swapped> files;
    for (const auto& e : *f) {
      if (!e.is_object()) return std::nullopt;
      Swapped sw;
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
  return fs.SyncDir(dir);
}

base::Status SaveState(const std::string& dir, const State& state) {
  TRY(base::MakePrivateDirs(dir));
  OSFS fs;
  return SaveStateWith(fs, dir, state);
}

std::pair<State, StartOutcome> OnStart(State state, const std::string& version) {
  if (state.To != version || (state.Status != "trial" && state.Status != "started")) {
    return {std::move(state), StartOutcome::kNothing};
  }
  ++state.Starts;
  StartOutcome out = state.Starts >= 5 ? StartOutcome::kRollBack : StartOutcome::kCounted;
  return {std::move(state), out};
}

std::string EncodeRenameAck(std::int64_t pid, base::WallClock::time_point at) {
  std::string out = "{\"pid\":" + std::to_string(pid) + ",\"at\":";
  json::AppendString(out, FormatTime(at));
  return out + "}";
}

base::Status WriteRenameAck(const std::string& dir, std::int64_t pid, base::WallClock::time_point at) {
  std::string path = base::JoinPath(dir, "rename.json");
  return base::WriteVia(path + ".tmp", path, EncodeRenameAck(pid, at), 0600);
}

base::Status WriteRenameAck(const std::string& dir, std::int64_t pid) {
  return WriteRenameAck(dir, pid, base::WallClock::now());
}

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
  if (std::filesystem::remove(path, ec) || !std::filesystem::exists(path, ec)) return;
  (void)base::WriteVia(path + ".tmp", path, "{}", 0600);
}

}  // namespace ombix::selfupdate
