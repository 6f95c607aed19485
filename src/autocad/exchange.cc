// The bridge's side of the IPC folder: the heartbeat, one call's request and
// answer files, and the staging of exports into folders the listener cannot
// name.
#include <filesystem>
#include <system_error>
#include <thread>

#include "autocad/bridge.h"
#include "base/files.h"
#include "base/text.h"
#include "env/env.h"
#include "hub/hub.h"
#include "protocol/protocol.h"
#include "update/newer.h"

namespace ombix::autocad {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kFresh = 5s;                 // a heartbeat older than this is a stopped listener
constexpr auto kAnswerPoll = 50ms;          // between two looks into the outbox
constexpr int kHeartbeatReads = 6;          // reads of the heartbeat at most
constexpr std::size_t kAliveLimit = 64 * 1024;  // alive.txt holds four short lines
constexpr char kOldListenerNote[] =
    "needs the Ombix Arvel listener 0.7.2 in AutoCAD (restart AutoCAD after the helper updates)";

std::string alivePath(const std::string& dir) { return base::JoinPath(dir, "alive.txt"); }

// alive.txt without its carriage returns; nothing when it cannot be read.
std::optional<std::string> readAlive(const std::string& dir) {
  auto text = base::ReadFileLimited(alivePath(dir), kAliveLimit);
  if (!text) return std::nullopt;
  std::string out;
  out.reserve(text->size());
  for (char c : *text)
    if (c != '\r') out += c;
  return out;
}

// The listener rewrites the file in place, so a read may catch half of it:
// only a text that ends with its line break is whole.
bool complete(const std::string& text) { return !text.empty() && text.back() == '\n'; }

// The lines of a complete read: one final line break cut, split at the rest.
std::vector<std::string> linesOf(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t nl = text.find('\n', from);
    out.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

// The first whole read of the heartbeat among six, 25 ms apart; when none is
// whole, the last one that could be read at all.
std::optional<std::string> settledAlive(const std::string& dir, base::Duration gap) {
  std::optional<std::string> last;
  for (int i = 0; i < kHeartbeatReads; ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    auto text = readAlive(dir);
    if (!text) continue;
    if (complete(*text)) return text;
    last = std::move(text);
  }
  return last;
}

bool safeID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Ids become file names; the hub checks them against the schema, and this
// check keeps the folder safe whoever the caller is.
base::Status checkID(std::string_view id) {
  if (safeID(id)) return base::Ok();
  return fail(protocol::kCodeInvalidRequest, "the request id must be 1 to 64 of A-Z, a-z, 0-9, _ and -");
}

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

json::Value notRun() { return json::Value{{"outcomeUnknown", false}}; }

// Creates path and its missing parents, each new one with mode 0755.
base::Status makeSharedDirs(const std::string& path) {
  std::error_code ec;
  // From the root on ("/", or the drive and its "\\" on Windows: the drive alone
  // names its current folder and is no folder to make).
  const fs::path whole = base::FsPath(path);
  fs::path cur = whole.root_path();
  for (const auto& part : whole.relative_path()) {
    cur /= part;
    if (part.empty() || fs::is_directory(cur, ec)) continue;
    if (fs::create_directory(cur, ec)) {
      fs::permissions(cur, static_cast<fs::perms>(0755), ec);
      ec.clear();
      continue;
    }
    if (ec) return base::Errorf("mkdir {}: {}", base::PathText(cur), ec.message());
    return base::Errorf("mkdir {}: not a directory", base::PathText(cur));
  }
  return base::Ok();
}

}  // namespace

const std::set<std::string_view> undoableTools = {
    "create_level",  "create_wall",  "add_opening",     "create_room",     "add_dimension", "finish_model",
    "create_layer",  "draw_polyline", "draw_circle",    "add_text",        "add_hatch",     "modify_entities",
    "delete_entities", "classify",   "create_column",   "create_beam",     "create_footing"};

base::Error fail(std::string_view code, std::string message, std::optional<json::Value> details) {
  std::string text = message;
  return base::Error::Typed(std::move(text), opError{std::string(code), std::move(message), std::move(details)});
}

std::string DefaultIPCDir(const std::string& stateDir) {
  std::string set = env::Get("IPC");
  if (!set.empty()) return set;
  return base::JoinPath(stateDir, "autocad-ipc");
}

bool Enabled() { return !env::Off("AUTOCAD"); }

base::Duration Bridge::timeout() const { return Timeout > base::Duration::zero() ? Timeout : 60s; }

base::WallClock::time_point Bridge::clock() const { return now ? now() : base::WallClock::now(); }

bool Bridge::Alive() const {
  std::error_code ec;
  auto written = fs::last_write_time(base::FsPath(alivePath(IPCDir)), ec);
  if (ec) return false;
  auto at = std::chrono::time_point_cast<base::WallClock::duration>(std::chrono::file_clock::to_sys(written));
  return clock() - at < kFresh;
}

bool Bridge::heartbeat() const {
  if (Alive()) return true;
  const std::int64_t at = answeredAt_.load();
  if (at == 0) return false;
  // A listener whose loop ended has deleted its heartbeat: that is no busy
  // listener.
  std::error_code ec;
  if (!fs::exists(base::FsPath(alivePath(IPCDir)), ec)) return false;
  auto answered = base::WallClock::time_point(std::chrono::duration_cast<base::WallClock::duration>(std::chrono::nanoseconds(at)));
  return clock() - answered < kFresh;
}

std::string Bridge::appVersion() const {
  auto text = settledAlive(IPCDir, rereadGap);
  if (!text) return "AutoCAD";
  auto lines = linesOf(*text);
  if (lines.size() < 2) return "AutoCAD";
  std::string v = base::TrimSpace(lines[1]);
  if (v.empty() || !base::ValidUTF8(v)) return "AutoCAD";
  return "AutoCAD " + std::string(base::CutUTF8(v, 56));
}

std::vector<std::string> Bridge::listenerTools() const {
  std::vector<std::string> out;
  auto text = settledAlive(IPCDir, rereadGap);
  if (!text) return out;
  auto lines = linesOf(*text);
  if (lines.size() < 3) return out;
  const std::string& words = lines[2];
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t j = i;
    while (j < words.size() && !base::IsSpaceRune(static_cast<unsigned char>(words[j]))) ++j;
    if (j > i) out.push_back(words.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

json::Value listenerToolOf(const std::vector<std::string>& words, std::string_view name) {
  for (const auto& w : words)
    if (w == name) return json::Value{{"supported", true}};
  return json::Value{{"supported", false}, {"note", kOldListenerNote}};
}

json::Value Bridge::listenerTool(std::string_view name) const { return listenerToolOf(listenerTools(), name); }

bool Bridge::staleListener() const {
  int counted = 0;
  for (int i = 0; i < kHeartbeatReads && counted < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(rereadGap);
    auto text = readAlive(IPCDir);
    if (!text || !complete(*text)) continue;
    auto lines = linesOf(*text);
    if (lines.size() >= 4) {
      std::string version = base::TrimSpace(lines[3]);
      if (!version.empty() && !update::Newer("0.7.2", version)) return false;
    }
    ++counted;
  }
  return counted >= 2;
}

int Bridge::sweep() const {
  int removed = 0;
  for (const char* box : {"inbox", "outbox"}) {
    std::error_code ec;
    fs::directory_iterator it(base::FsPath(base::JoinPath(IPCDir, box)), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".json" && p.extension() != ".tmp") continue;
      std::error_code rec;
      if (fs::remove(p, rec)) ++removed;
    }
  }
  return removed;
}

base::Result<std::string> Bridge::lispJSON(const json::Value& value) const {
  // The listener joins a file's lines with blanks and reads only ASCII, in
  // the system's code page where AutoLISP is not Unicode: one member per
  // line, everything else as escapes.
  json::WriteOptions o;
  o.lines = true;
  o.indent = 0;
  o.escapeHTML = false;
  o.asciiOnly = true;
  return json::Write(value, o);
}

base::Result<json::Value> Bridge::exchange(const json::Value& body, base::WallClock::time_point deadline) {
  const std::string id = json::StringField(body, "id").value_or("");
  TRY(checkID(id));
  if (base::WallClock::now() >= deadline) {
    return fail(protocol::kCodeTimeout, "the batch deadline expired before the action ran", notRun());
  }
  const std::string inbox = base::JoinPath(IPCDir, "inbox"), outbox = base::JoinPath(IPCDir, "outbox");
  for (const std::string* dir : {&inbox, &outbox}) {
    if (auto st = base::MakePrivateDirs(*dir); !st) {
      return fail(protocol::kCodeAppUnavailable, "cannot use the AutoCAD folder: " + st.error().Text());
    }
  }
  auto bytes = lispJSON(body);
  if (!bytes) return fail(protocol::kCodeInternal, bytes.error().Text());

  // An answer left under this id by a call that was withdrawn belongs to
  // that call, not to this one.
  const std::string answer = base::JoinPath(outbox, id + ".json");
  std::error_code ec;
  fs::remove(base::FsPath(answer), ec);

  const std::string req = base::JoinPath(inbox, id + ".json");
  if (auto st = base::WriteVia(base::JoinPath(inbox, id + ".tmp"), req, *bytes, 0600); !st) {
    return fail(protocol::kCodeAppUnavailable, "cannot write the request for AutoCAD: " + st.error().Text());
  }

  struct inFlight {
    std::atomic<bool>& flag;
    explicit inFlight(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~inFlight() { flag.store(false); }
  } running{exchanging_};

  for (;;) {
    auto now = base::WallClock::now();
    if (now >= deadline) break;
    if (auto text = base::ReadFileLimited(answer, hub::kMaxLine)) {
      if (auto v = json::Parse(*text); v && v->is_object()) {
        fs::remove(base::FsPath(answer), ec);
        answeredAt_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch()).count());
        return std::move(*v);
      }
    }
    std::this_thread::sleep_for(std::min<base::Duration>(kAnswerPoll, deadline - now));
  }

  // Withdraw: whether the delete succeeds says whether the listener took
  // the request first.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout()).count();
  if (!fs::remove(base::FsPath(req), ec)) {
    return fail(protocol::kCodeTimeout,
                fmt::format("AutoCAD took the call but did not answer within {} seconds; whether it ran is "
                            "unknown, so check the drawing before running it again",
                            secs),
                json::Value{{"outcomeUnknown", true}});
  }
  return fail(protocol::kCodeTimeout,
              fmt::format("AutoCAD did not take the call within {} seconds; it was withdrawn and did not run", secs),
              notRun());
}

base::Result<std::optional<staged>> Bridge::prepareExport(const request& req, const std::string& format) const {
  TRY(checkID(req.id));
  if (auto st = makeSharedDirs(ExportDir); !st) {
    return fail(protocol::kCodeGeometryFailed, "cannot create the export folder: " + st.error().Text());
  }
  std::string filename = json::StringField(req.args, "filename").value_or("");
  if (filename.empty()) filename = "model";
  // The name is joined to the export folder: it may not lead out of it.
  if (filename.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || filename == "..") {
    return fail(protocol::kCodeInvalidArgs, "the file name must not name a folder");
  }
  if (ascii(ExportDir) && ascii(filename)) return std::optional<staged>();

  // The listener writes into the IPC folder, which it can name, and the
  // bridge moves the file where it was asked for.
  staged s;
  s.name = "export-" + req.id;
  s.final = base::JoinPath(ExportDir, filename + "." + format);
  s.stage = base::JoinPath(base::JoinPath(IPCDir, "export"), s.name + "." + format);
  std::error_code ec;
  if (fs::exists(base::FsPath(s.final), ec) && !req.confirmed) {
    return fail(protocol::kCodeConfirmationRequired, base::PathText(base::FsPath(s.final).filename()) + " already exists",
                json::Value{{"action", "overwrite"}});
  }
  return std::optional<staged>(std::move(s));
}

base::Result<json::Value> Bridge::finishExport(const staged& s, const json::Value& result) const {
  std::error_code ec;
  if (!fs::exists(base::FsPath(s.stage), ec)) return fail(protocol::kCodeGeometryFailed, "AutoCAD did not write the file");
  if (auto st = move(s.stage, s.final); !st) {
    return fail(protocol::kCodeGeometryFailed, "cannot move the export into place: " + st.error().Text());
  }
  json::Value out = result.is_object() ? result : json::Value::object();
  out["path"] = s.final;
  auto size = fs::file_size(base::FsPath(s.final), ec);
  if (!ec) out["bytes"] = size;
  return out;
}

base::Status Bridge::move(const std::string& from, const std::string& to) {
  std::error_code ec;
  const fs::path source = base::FsPath(from), target = base::FsPath(to);
  fs::rename(source, target, ec);
  if (!ec) return base::Ok();
  if (fs::exists(target, ec) && fs::remove(target, ec)) {
    fs::rename(source, target, ec);
    if (!ec) return base::Ok();
  }
  // Across file systems a rename cannot work: copy the bytes and let go of
  // the source.
  auto data = base::ReadFile(from);
  if (!data) return data.error();
  TRY(base::WriteVia(to + ".tmp", to, *data, 0644));
  if (!fs::remove(source, ec) && ec) return base::Errorf("remove {}: {}", from, ec.message());
  return base::Ok();
}

}  // namespace ombix::autocad
