/*
 * Keeps the preferences as one JSON file per folder, read and written as a whole. Encode and
 * Decode convert between Prefs and text, and readLocked sorts what it finds into missing, read,
 * damaged or failed. Load reports damage as an error, while Update reads, changes and writes back
 * under one lock, moves a damaged file aside first and afterwards tells the function set through
 * OnDamaged. DeviceID builds on both and stores an identifier when there is none yet.
 */
#include "prefs/prefs.h"

#include <openssl/rand.h>

#include <filesystem>
#include <mutex>

#include "base/fileio.h"
#include "base/files.h"
#include "base/json.h"
#include "base/rfc3339.h"

namespace ombix::prefs {
namespace {

namespace json = base::json;
using base::Error;

// Larger is not a preferences file but something else in its place.
constexpr std::size_t kMaxFile = std::size_t{16} << 20;

// One mutex serves all folders, within this process only. Update keeps it from the read to the
// write, so a change made on another thread is not lost.
std::mutex& lock() {
  static std::mutex mu;
  return mu;
}

std::string pathIn(const std::string& dir) { return base::JoinPath(dir, kFileName); }

std::mutex hookMu;
DamagedFunc& hook() {
  static DamagedFunc f;
  return f;
}

Error wrongType(std::string_view key, std::string_view want) {
  return Error(fmt::format("the member \"{}\" is not {}", key, want));
}

// Reads one member into out; an absent or null member leaves out alone.
base::Status readText(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = json::Field(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return wrongType(key, "a text");
  out = v->get<std::string>();
  return base::Ok();
}

base::Status readFlag(const json::Value& obj, std::string_view key, bool& out) {
  const json::Value* v = json::Field(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_boolean()) return wrongType(key, "true or false");
  out = v->get<bool>();
  return base::Ok();
}

enum class ReadState { kMissing, kRead, kDamaged, kFailed };

// err is set for kDamaged and kFailed; prefs holds file content for kRead alone.
struct Read {
  ReadState state;
  Prefs prefs;
  std::optional<Error> err;
};

Error damaged(const Error& cause) { return Error::Wrap(fmt::format("{} is damaged", kFileName), cause); }

// The caller holds lock().
Read readLocked(const std::string& dir) {
  std::string path = pathIn(dir);
  auto text = base::ReadFileLimited(path, kMaxFile);
  if (!text.has_value()) {
    if (base::Is(text.error(), base::ErrNotFound)) return {ReadState::kMissing, {}, std::nullopt};
    std::error_code ec;
    // An oversized file counts as damaged, so Update may replace it. When file_size fails it
    // returns the largest value, which passes the comparison, so ec is checked after it.
    if (std::filesystem::is_regular_file(base::FsPath(path), ec) && std::filesystem::file_size(base::FsPath(path), ec) > kMaxFile && !ec) {
      return {ReadState::kDamaged, {}, damaged(Error(fmt::format("larger than {} bytes", kMaxFile)))};
    }
    return {ReadState::kFailed, {}, text.error()};
  }
  auto p = Decode(*text);
  if (!p.has_value()) return {ReadState::kDamaged, {}, damaged(p.error())};
  return {ReadState::kRead, std::move(*p), std::nullopt};
}

}  // namespace

// Empty texts and false flags are left out, and Decode then leaves those members as a new Prefs
// has them.
std::string Encode(const Prefs& p) {
  json::Writer w(json::WriteOptions{.lines = true, .indent = 2});
  auto text = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) w.Member(k, v);
  };
  auto flag = [&](std::string_view k, bool v) {
    if (v) w.Member(k, true);
  };
  w.BeginObject();
  text("deviceId", p.DeviceID);
  text("origin", p.Origin);
  text("relayUrl", p.RelayURL);
  text("email", p.Email);
  text("name", p.Name);
  text("autostart", p.Autostart);
  text("autoUpdate", p.AutoUpdate);
  text("addonsVersion", p.AddonsVersion);
  flag("addonsPending", p.AddonsPending);
  if (!p.Addons.empty()) {
    w.Key("addons").BeginArray();
    for (const Addon& a : p.Addons) {
      w.BeginObject().Member("app", a.App).Member("label", a.Label).Member("status", a.Status);
      w.Member("message", a.Message).EndObject();
    }
    w.EndArray();
  }
  flag("signedOut", p.SignedOut);
  flag("legacyBridge", p.LegacyBridge);
  text("renameFailed", p.RenameFailed);
  if (p.CodingRefreshed) w.Member("codingRefreshed", base::FormatRFC3339(*p.CodingRefreshed));
  flag("codingFirstDone", p.CodingFirstDone);
  flag("kxFirstDone", p.KxFirstDone);
  text("channel", p.Channel);
  w.EndObject();
  return w.Take() + "\n";
}

// Members it does not know are ignored, so an Update writes the file back without them. One known
// member of the wrong type fails the whole text.
base::Result<Prefs> Decode(std::string_view text) {
  json::Value v = TRY(json::Parse(text));
  if (!v.is_object()) return Error("the preferences are not a JSON object");
  Prefs p;
  TRY(readText(v, "deviceId", p.DeviceID));
  TRY(readText(v, "origin", p.Origin));
  TRY(readText(v, "relayUrl", p.RelayURL));
  TRY(readText(v, "email", p.Email));
  TRY(readText(v, "name", p.Name));
  TRY(readText(v, "autostart", p.Autostart));
  TRY(readText(v, "autoUpdate", p.AutoUpdate));
  TRY(readText(v, "addonsVersion", p.AddonsVersion));
  TRY(readFlag(v, "addonsPending", p.AddonsPending));
  if (const json::Value* list = json::Field(v, "addons"); list && !list->is_null()) {
    if (!list->is_array()) return wrongType("addons", "a list");
    for (const auto& item : *list) {
      Addon a;
      // A null entry still adds an empty Addon: [null, {"app": "x"}] gives two entries.
      if (!item.is_null()) {
        if (!item.is_object()) return wrongType("addons", "a list of objects");
        TRY(readText(item, "app", a.App));
        TRY(readText(item, "label", a.Label));
        TRY(readText(item, "status", a.Status));
        TRY(readText(item, "message", a.Message));
      }
      p.Addons.push_back(std::move(a));
    }
  }
  TRY(readFlag(v, "signedOut", p.SignedOut));
  TRY(readFlag(v, "legacyBridge", p.LegacyBridge));
  TRY(readText(v, "renameFailed", p.RenameFailed));
  std::string refreshed;
  TRY(readText(v, "codingRefreshed", refreshed));
  if (!refreshed.empty()) {
    auto t = base::ParseRFC3339(refreshed);
    if (!t) return Error("the member \"codingRefreshed\" is not a point in time");
    p.CodingRefreshed = *t;
  }
  TRY(readFlag(v, "codingFirstDone", p.CodingFirstDone));
  TRY(readFlag(v, "kxFirstDone", p.KxFirstDone));
  TRY(readText(v, "channel", p.Channel));
  return p;
}

// A missing file gives a default Prefs without error. A damaged one stays where it is; only Update
// moves it.
base::Result<Prefs> Load(const std::string& dir) {
  std::lock_guard<std::mutex> l(lock());
  Read r = readLocked(dir);
  if (r.err) return *r.err;
  return std::move(r.prefs);
}

void OnDamaged(DamagedFunc f) {
  std::lock_guard<std::mutex> l(hookMu);
  hook() = std::move(f);
}

// change runs while lock() is held, so it must not call Load, Update or DeviceID, which would lock
// the same non-recursive mutex again. The result is what was written, or the error that stopped
// it.
base::Result<Prefs> Update(const std::string& dir, const std::function<void(Prefs&)>& change) {
  std::optional<std::string> movedAside;
  base::Result<Prefs> written = [&]() -> base::Result<Prefs> {
    std::lock_guard<std::mutex> l(lock());
    Read r = readLocked(dir);
    // The content may be intact though it could not be read, so nothing is overwritten.
    if (r.state == ReadState::kFailed) return *r.err;
    if (r.state == ReadState::kDamaged) {
      // The change alone replaces the damaged file; what it held stays
      // readable beside it.
      std::string aside = base::JoinPath(dir, kDamagedName);
      if (auto moved = base::Rename(pathIn(dir), aside); !moved.has_value()) {
        return Error::Wrap(fmt::format("could not move the damaged {} aside", kFileName), moved.error());
      }
      // Set once the move is done, so the hook hears of it even when the write below fails.
      movedAside = fmt::format("{}; moved it to {}", r.err->Text(), kDamagedName);
    }
    Prefs p = r.state == ReadState::kRead ? std::move(r.prefs) : Prefs{};
    change(p);
    TRY(base::MakePrivateDirs(dir));
    TRY(base::WritePrivate(pathIn(dir), Encode(p)));
    return p;
  }();
  // The hook is copied and then called with neither mutex held, so it may itself call Load, Update
  // or OnDamaged.
  if (movedAside) {
    DamagedFunc tell;
    {
      std::lock_guard<std::mutex> l(hookMu);
      tell = hook();
    }
    if (tell) tell(dir, *movedAside);
  }
  return written;
}

base::Result<std::string> DeviceID(const std::string& dir) {
  // An error from Load is not returned here: Update reads the file again and either replaces a
  // damaged one or reports the failure.
  if (auto p = Load(dir); p.has_value() && !p->DeviceID.empty()) return p->DeviceID;
  std::string fresh = TRY(NewUUID());
  Prefs written = TRY(Update(dir, [&](Prefs& p) {
    // Checked again under the lock: if another thread stored an identifier since Load, that one
    // stays and fresh is discarded.
    if (p.DeviceID.empty()) p.DeviceID = fresh;
  }));
  return written.DeviceID;
}

base::Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Error("no random bytes for an identifier");
  // The top bits mark a version 4 UUID of the standard variant: a b[6] of 0xAB becomes 0x4B, and a
  // b[8] of 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace ombix::prefs
