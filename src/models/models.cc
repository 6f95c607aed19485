/*
 * Fetches CAD models listed in a signed manifest into a local folder and keeps an index of what is
 * there. Prefetch takes the model's id and pin out of a raw call and goes through Path, which gets
 * the manifest, downloads the files the app needs and has record enter them in the index. The
 * manifest held in memory, its age and the index file are shared by all calls on a Cache; Path
 * takes the single turn before it touches them and gives it back on every way out.
 */
#include "models/models.h"

#include "models/fields.h"

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "update/signature.h"

namespace ombix::models {

const base::Error ErrUnavailable = base::Error::Sentinel("the model library is not available in this build");
const base::Error ErrMalformed = base::Error::Sentinel("the model manifest is malformed");
const base::Error ErrMismatch = base::Error::Sentinel("a downloaded model does not match the manifest");
const base::Error ErrPinned = base::Error::Sentinel("the model in the library is not the one the call pinned");
const base::Error ErrNoSuchModel = base::Error::Sentinel("the model library has no such model");
const base::Error ErrNoFormat = base::Error::Sentinel("no model format for this app");

namespace {

namespace json = base::json;
using json::Value;

// Checks types only. A missing member keeps its default, and ParseManifest then judges path, hash
// and size, for which it needs the version, the id and the kind.
std::optional<File> readFile(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  File f;
  if (!readText(v, "path", &f.Path) || !readText(v, "sha256", &f.SHA256) || !readInt64(v, "bytes", &f.Bytes) ||
      !readText(v, "block", &f.Block)) {
    return std::nullopt;
  }
  return f;
}

std::optional<Model> readModel(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  Model m;
  if (!readText(v, "piece", &m.Piece) || !readTexts(v, "tags", &m.Tags) || !readNumbers(v, "size_m", &m.SizeM) ||
      !readText(v, "sha256", &m.SHA256)) {
    return std::nullopt;
  }
  if (const Value* files = json::Field(v, "files"); files && !files->is_null()) {
    if (!files->is_object()) return std::nullopt;
    for (auto it = files->begin(); it != files->end(); ++it) {
      auto f = readFile(it.value());
      if (!f) return std::nullopt;
      m.Files[it.key()] = std::move(*f);
    }
  }
  // Without a source the field stays unset, and record then clears the credit in the index.
  if (const Value* src = json::Field(v, "source"); src && !src->is_null()) {
    if (!src->is_object()) return std::nullopt;
    Source s;
    if (!readText(*src, "licence", &s.Licence) || !readBool(*src, "attribution_required", &s.AttributionRequired) ||
        !readText(*src, "credit", &s.Credit)) {
      return std::nullopt;
    }
    m.Source = std::move(s);
  }
  return m;
}

bool modelIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

void writeNumbers(json::Writer& w, const std::vector<double>& v) {
  w.BeginArray();
  for (double d : v) w.Number(d);
  w.EndArray();
}

// A std::map is walked in key order, so equal maps give equal text.
void writeTextMap(json::Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Member(k, v);
  w.EndObject();
}

}  // namespace

// The main file is the one Path returns; companions must lie beside it. For "rhino" that is the
// obj with its mtl. An app without an entry, such as "revit", gets nothing, and Path answers
// ErrNoFormat.
std::optional<Kind> KindFor(std::string_view app) {
  if (app == "sketchup") return Kind{"dae", {}};
  if (app == "rhino") return Kind{"obj", {"mtl"}};
  if (app == "autocad") return Kind{"dxf", {}};
  return std::nullopt;
}

// The id becomes part of a file path, so it can hold no separator and cannot start with a dot:
// "chair-2" passes, "../x" and ".x" do not.
bool IsModelID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  if (!((id[0] >= 'a' && id[0] <= 'z') || (id[0] >= '0' && id[0] <= '9'))) return false;
  for (char c : id) {
    if (!modelIDChar(c)) return false;
  }
  return true;
}

// One bad model makes the whole manifest unreadable; none is skipped. A manifest without "models"
// is accepted and has none.
base::Result<Manifest> ParseManifest(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed.has_value() || !parsed->is_object()) return ErrMalformed;
  const Value& v = *parsed;
  const Value* format = json::Field(v, "format");
  if (!format || !format->is_number() || format->get<double>() != 1) return ErrMalformed;
  Manifest m;
  if (!readText(v, "version", &m.Version) || !IsVersion(m.Version)) return ErrMalformed;
  if (const Value* models = json::Field(v, "models"); models && !models->is_null()) {
    if (!models->is_object()) return ErrMalformed;
    for (auto it = models->begin(); it != models->end(); ++it) {
      const std::string& id = it.key();
      if (!IsModelID(id)) return ErrMalformed;
      auto model = readModel(it.value());
      if (!model) return ErrMalformed;
      // A model may come without a hash of its own. A call that pins one then fails in Path, as no
      // pin equals the empty text.
      if (!model->SHA256.empty() && !IsSHA256(model->SHA256)) return ErrMalformed;
      for (const auto& [kind, f] : model->Files) {
        // The path is fully determined by version, id and kind: for id "chair" and kind "obj" it
        // can only be the version followed by "/chair.obj". An empty file is refused, one of
        // exactly kMaxFileBytes is not.
        if (f.Path != m.Version + "/" + id + "." + kind || !IsSHA256(f.SHA256) || f.Bytes < 1 ||
            f.Bytes > kMaxFileBytes) {
          return ErrMalformed;
        }
      }
      m.Models[id] = std::move(*model);
    }
  }
  return m;
}

std::string WriteIndex(const Index& index) {
  json::Writer w(IndexLayout());
  w.BeginObject().Member("format", 1).Member("version", index.Version).Key("models").BeginObject();
  for (const auto& [id, e] : index.Models) {
    w.Key(id).BeginObject().Member("piece", e.Piece).Key("size_m");
    writeNumbers(w, e.SizeM);
    w.Member("sha256", e.SHA256).Key("files");
    writeTextMap(w, e.Files);
    w.Key("hashes");
    writeTextMap(w, e.Hashes);
    // Empty texts are left out here and below; ParseIndex reads a missing member as empty, so
    // nothing is lost on the way back.
    if (!e.Block.empty()) w.Member("block", e.Block);
    if (e.Credit) {
      w.Key("credit").BeginObject().Member("attribution_required", e.Credit->AttributionRequired);
      if (!e.Credit->Licence.empty()) w.Member("licence", e.Credit->Licence);
      if (!e.Credit->Text.empty()) w.Member("text", e.Credit->Text);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject().EndObject();
  return w.Take();
}

// One member of a wrong type gives up the whole index, and record then starts a new one. Unlike in
// the manifest, "models" must be there.
std::optional<Index> ParseIndex(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.has_value() || !parsed->is_object()) return std::nullopt;
  Index index;
  if (!readText(*parsed, "version", &index.Version)) return std::nullopt;
  const Value* models = json::Field(*parsed, "models");
  if (!models || !models->is_object()) return std::nullopt;
  for (auto it = models->begin(); it != models->end(); ++it) {
    const Value& v = it.value();
    if (!v.is_object()) return std::nullopt;
    Entry e;
    if (!readText(v, "piece", &e.Piece) || !readNumbers(v, "size_m", &e.SizeM) || !readText(v, "sha256", &e.SHA256) ||
        !readTextMap(v, "files", &e.Files) || !readTextMap(v, "hashes", &e.Hashes) ||
        !readText(v, "block", &e.Block)) {
      return std::nullopt;
    }
    if (const Value* c = json::Field(v, "credit"); c && !c->is_null()) {
      Credit credit;
      if (!c->is_object() || !readBool(*c, "attribution_required", &credit.AttributionRequired) ||
          !readText(*c, "licence", &credit.Licence) || !readText(*c, "text", &credit.Text)) {
        return std::nullopt;
      }
      e.Credit = std::move(credit);
    }
    index.Models[it.key()] = std::move(e);
  }
  return index;
}

const Library& ModelLibrary() {
  static const Library lib{"models", kManifestLimit, ErrMalformed, ErrMismatch,
                           [](std::string_view bytes) -> base::Result<std::string> {
                             return TRY(ParseManifest(bytes)).Version;
                           }};
  return lib;
}

// The turn starts out free. Without this first offer, each Path would wait until its context
// ended.
Cache::Cache() { turn_.Offer(true); }

std::string Cache::IndexPath() const { return base::JoinPath(Dir, "index.json"); }

base::WallClock::time_point Cache::now() const { return Now ? Now() : base::WallClock::now(); }

// Works without a lock on held_ and fetchedAt_, so the caller must hold the turn, as Path does. A
// manifest younger than TTL is returned without asking the server: with one hour, one fetched at
// 10:00 serves until just before 11:00.
base::Result<std::shared_ptr<const Manifest>> Cache::manifest(const base::ContextPtr& ctx) {
  if (Pub.empty()) return ErrUnavailable;
  if (held_ && now() - fetchedAt_ < TTL) return held_;
  const Library& lib = ModelLibrary();
  auto fetched = fetchSigned(ctx, Fetch, Base, lib);
  if (!fetched.has_value()) {
    // Offline: what was verified before serves, and the next call asks the
    // server again.
    if (held_) return held_;
    if (auto saved = readSaved(Dir, Pub, lib); saved.has_value()) {
      held_ = std::make_shared<const Manifest>(ParseManifest(saved->Manifest).value());
      fetchedAt_ = now();
      return held_;
    }
    return fetched.error();
  }
  // The copies above stand in for a failed fetch only. When the fetched manifest fails its check,
  // the call fails too, even with an older one held.
  std::string version = TRY(checkSigned(*fetched, Pub, lib));
  auto m = std::make_shared<const Manifest>(ParseManifest(fetched->Manifest).value());
  // Saved before held_ changes: if saving fails, the old manifest and its time stay, and the next
  // call fetches again.
  TRY(saveSigned(Dir, Pub, lib, *fetched, version));
  held_ = std::move(m);
  fetchedAt_ = now();
  return held_;
}

// Needs an id, an app and a main file that are known to exist, since at() and KindFor are used
// here without a check; Path has looked all three up before.
base::Status Cache::record(const Manifest& m, const std::string& id, const std::string& app, const std::string& local) {
  Index index;
  // Entries are carried over only within one version, as the files of another version have other
  // paths and hashes. A missing or unreadable index counts as empty.
  if (auto old = ParseIndex(base::ReadFile(IndexPath()).value_or("")); old && old->Version == m.Version) {
    index = std::move(*old);
  }
  index.Version = m.Version;
  const Model& model = m.Models.at(id);
  // An existing entry is reused, so that files recorded for other apps stay when this app is
  // added.
  Entry& e = index.Models[id];
  e.Piece = model.Piece;
  e.SizeM = model.SizeM;
  e.SHA256 = model.SHA256;
  std::error_code ec;
  auto abs = std::filesystem::absolute(base::FsPath(local), ec);
  e.Files[app] = ec ? local : base::PathText(abs.lexically_normal());
  e.Hashes[app] = model.Files.at(KindFor(app)->Main).SHA256;
  // Taken from the dxf entry whichever app asked, so a call for rhino records the block name too.
  if (auto dxf = model.Files.find("dxf"); dxf != model.Files.end() && !dxf->second.Block.empty()) {
    e.Block = dxf->second.Block;
  }
  if (model.Source) {
    // A licence or credit text over its limit is dropped whole, not cut short.
    e.Credit = Credit{model.Source->AttributionRequired,
                      model.Source->Licence.size() <= kMaxLicence ? model.Source->Licence : "",
                      model.Source->Credit.size() <= kMaxCredit ? model.Source->Credit : ""};
  } else {
    e.Credit.reset();
  }
  return writeIndex(Dir, WriteIndex(index));
}

base::Result<std::string> Cache::Path(const base::ContextPtr& ctx, const std::string& id, const std::string& app,
                                      const std::string& pin) {
  // Checked before waiting, so that an app without a format gets its answer at once.
  auto kind = KindFor(app);
  if (!kind) return ErrNoFormat;
  // The library's work is done one call at a time, but a call waits for its
  // turn only as long as its own context lasts.
  if (!turn_.Take(ctx)) {
    return base::Error::Wrap("waiting for the model library", ctx->Err().value_or(base::ErrCancelled));
  }
  // Gives the turn back on every return below, also those inside TRY. It is built only after Take
  // succeeded; earlier it would offer a turn this call never had.
  struct Release {
    base::Slot<bool>& turn;
    ~Release() { turn.Offer(true); }
  } release{turn_};

  auto m = TRY(manifest(ctx));
  auto found = m->Models.find(id);
  if (found == m->Models.end()) return ErrNoSuchModel;
  const Model& model = found->second;
  // An empty pin accepts any hash. The check comes before the downloads, so a wrong pin fetches no
  // model file.
  if (!pin.empty() && pin != model.SHA256) return ErrPinned;
  auto main = model.Files.find(kind->Main);
  if (main == model.Files.end()) return ErrNoSuchModel;
  const Library& lib = ModelLibrary();
  // Companions are fetched before the main file, so that the index never gets an obj whose mtl
  // failed to arrive.
  for (const std::string& c : kind->Companions) {
    auto companion = model.Files.find(c);
    if (companion == model.Files.end()) return ErrNoSuchModel;
    const File& f = companion->second;
    TRY(fetchFile(ctx, Fetch, Base, Dir, FileRef{f.Path, f.SHA256, f.Bytes}, lib));
  }
  const File& f = main->second;
  std::string local = TRY(fetchFile(ctx, Fetch, Base, Dir, FileRef{f.Path, f.SHA256, f.Bytes}, lib));
  TRY(record(*m, id, app, local));
  return local;
}

// A call that names no library model is no failure: raw text that does not parse, no "args", no
// "model" object or an empty id all give Ok without fetching.
base::Status Cache::Prefetch(const base::ContextPtr& ctx, std::string_view app, std::string_view raw,
                             base::Duration timeout) {
  auto parsed = json::Parse(raw);
  if (!parsed.has_value()) return base::Ok();
  const Value* args = json::Field(*parsed, "args");
  const Value* model = args ? json::Field(*args, "model") : nullptr;
  if (!model || !model->is_object()) return base::Ok();
  std::string id, pin;
  if (!readText(*model, "id", &id) || !readText(*model, "sha256", &pin) || id.empty()) return base::Ok();
  if (!IsModelID(id)) {
    // The sentinel stays the cause, so the error can still be told as ErrNoSuchModel although its
    // text also names the id.
    return base::Error::WithCause(std::string(ErrNoSuchModel.Text()) + ": " + base::Quote(id), ErrNoSuchModel);
  }
  // The one time limit covers the wait for the turn and the downloads together, as Path uses this
  // context for both.
  auto bounded = base::Context::WithTimeout(ctx, timeout);
  auto path = Path(bounded, id, std::string(app), pin);
  if (!path.has_value()) return path.error();
  return base::Ok();
}

// Returns null when the key text cannot be parsed, so the caller must test the result before using
// it.
std::shared_ptr<Cache> New(const std::string& base, const std::string& dir, std::string_view keyText,
                           update::Fetcher fetch) {
  auto key = update::ParseKey(keyText);
  if (!key.has_value()) return nullptr;
  auto c = std::make_shared<Cache>();
  c->Base = base;
  c->Dir = dir;
  c->Pub = *key;
  c->Fetch = std::move(fetch);
  c->TTL = std::chrono::hours(1);
  return c;
}

}  // namespace ombix::models
