/*
 * Keeps a local copy of a signed material library and the index made from it. Run repeats Sync;
 * Sync takes the turn, gets a manifest from memory, the network or disk, notes which textures
 * already match on disk, writes the index, fetches the rest and writes the index again. held_ and
 * fetchedAt_ have no lock of their own: they are touched only while Sync holds turn_. A manifest
 * is taken whole or not at all, so one bad material refuses it.
 */
#include "materials/materials.h"

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/rawjson.h"
#include "models/fields.h"
#include "update/signature.h"

namespace ombix::materials {

const base::Error ErrUnavailable = base::Error::Sentinel("the material library is not available in this build");
const base::Error ErrMalformed = base::Error::Sentinel("the material manifest is malformed");
const base::Error ErrMismatch = base::Error::Sentinel("a downloaded texture does not match the manifest");

namespace {

namespace json = base::json;
using json::Value;
using models::readNumber;
using models::readNumbers;
using models::readText;

// Accepts "#" and six hex digits in either case; writeIndex lowers them later, so "#A1B2C3" is
// indexed as "#a1b2c3". The length is tested first, which makes reading c[0] valid.
bool isColor(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char x : c.substr(1)) {
    if (!((x >= '0' && x <= '9') || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F'))) return false;
  }
  return true;
}

// A material read and checked against the library's rules.
std::optional<Material> readMaterial(const Value& v, const std::string& id, const std::string& version) {
  if (!v.is_object()) return std::nullopt;
  Material m;
  if (!readText(v, "name", &m.Name) || !readText(v, "name_fa", &m.NameFa) || !readText(v, "category", &m.Category) ||
      !readText(v, "color", &m.Color) || !readNumber(v, "opacity", &m.Opacity) ||
      !readNumber(v, "roughness", &m.Roughness) || !readNumber(v, "metalness", &m.Metalness)) {
    return std::nullopt;
  }
  // Opacity must lie above 0 and at most 1. The negated form also refuses a NaN, which fails every
  // comparison.
  if (!isColor(m.Color) || !(m.Opacity > 0 && m.Opacity <= 1)) return std::nullopt;
  // A missing or null texture means a plain colour material; any other value that is not an object
  // refuses the material.
  if (const Value* t = json::Field(v, "texture"); t && !t->is_null()) {
    if (!t->is_object()) return std::nullopt;
    Texture tex;
    if (!readText(*t, "path", &tex.Path) || !readText(*t, "sha256", &tex.SHA256) ||
        !models::readInt64(*t, "bytes", &tex.Bytes) || !readNumbers(*t, "size_mm", &tex.SizeMM)) {
      return std::nullopt;
    }
    // The path is not free: material "oak" must have exactly the manifest's version, "/" and
    // "oak.jpg". It later names the local file too, so a manifest cannot choose another place for
    // it. Both sizes must be above 0.
    if (tex.Path != version + "/" + id + ".jpg" || !models::IsSHA256(tex.SHA256) || tex.Bytes < 1 ||
        tex.Bytes > kMaxTextureBytes || tex.SizeMM.size() != 2 || !(tex.SizeMM[0] > 0) || !(tex.SizeMM[1] > 0)) {
      return std::nullopt;
    }
    m.Texture = std::move(tex);
  }
  return m;
}

void writeNumbers(json::Writer& w, const std::vector<double>& v) {
  w.BeginArray();
  for (double d : v) w.Number(d);
  w.EndArray();
}

// The local path, the check on disk and the download all take this same reference, so they agree
// on path, hash and size.
models::FileRef refOf(const Texture& t) { return models::FileRef{t.Path, t.SHA256, t.Bytes}; }

}  // namespace

// Takes 1 to 48 characters, a letter first: "oak_2" passes, "2oak" and "Oak" do not. With no dot
// or slash allowed, an id can stand as a file name in a texture path.
bool IsMaterialID(std::string_view id) {
  if (id.empty() || id.size() > 48 || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed.has_value() || !parsed->is_object()) return ErrMalformed;
  const Value& v = *parsed;
  const Value* format = json::Field(v, "format");
  // Compared as a double, so 1 and 1.0 both pass.
  if (!format || !format->is_number() || format->get<double>() != 1) return ErrMalformed;
  Manifest m;
  // The version must be read before the materials, since each texture path is checked against it.
  if (!readText(v, "version", &m.Version) || !models::IsVersion(m.Version)) return ErrMalformed;
  const Value* list = json::Field(v, "materials");
  // An empty library is refused as well as one above kMaxMaterials.
  if (!list || !list->is_object() || list->empty() || list->size() > kMaxMaterials) return ErrMalformed;
  for (auto it = list->begin(); it != list->end(); ++it) {
    if (!IsMaterialID(it.key())) return ErrMalformed;
    auto material = readMaterial(it.value(), it.key(), m.Version);
    if (!material) return ErrMalformed;
    m.Materials[it.key()] = std::move(*material);
  }
  for (std::string_view name : kSections) {
    // Sections are cut from the served bytes and not checked further here; an absent one is left
    // out and is no error.
    if (auto raw = base::json::RawMember(bytes, name)) m.Sections[std::string(name)] = std::string(*raw);
  }
  return m;
}

std::string WriteIndex(const Index& index) {
  json::Writer w(models::IndexLayout());
  w.BeginObject().Member("format", 1).Member("version", index.Version).Key("materials").BeginObject();
  // The map yields ids in sorted order, so the order of materials in the served manifest has no
  // effect on the index.
  for (const auto& [id, e] : index.Materials) {
    w.Key(id).BeginObject().Member("name", e.Name).Member("name_fa", e.NameFa).Member("category", e.Category);
    w.Member("color", e.Color).Member("opacity", e.Opacity).Member("roughness", e.Roughness);
    w.Member("metalness", e.Metalness);
    if (e.Texture) {
      w.Key("texture").BeginObject().Member("path", e.Texture->Path).Member("sha256", e.Texture->SHA256);
      w.Key("size_mm");
      writeNumbers(w, e.Texture->SizeMM);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  for (std::string_view name : kSections) {
    // Looping over kSections, not over the map, fixes the order: the map would put
    // "protocol_aliases" before "roles", while the list has it last.
    if (auto s = index.Sections.find(std::string(name)); s != index.Sections.end()) w.Key(name).Raw(s->second);
  }
  w.EndObject();
  return w.Take();
}

const models::Library& MaterialLibrary() {
  // Built once, on the first call. The callback parses the whole manifest to give its version, so
  // a manifest that breaks a rule fails there with ErrMalformed.
  static const models::Library lib{"materials", kManifestLimit, ErrMalformed, ErrMismatch,
                                   [](std::string_view bytes) -> base::Result<std::string> {
                                     return TRY(ParseManifest(bytes)).Version;
                                   }};
  return lib;
}

// Puts the single turn into the slot; without it the first Sync would wait until its context
// ended.
Cache::Cache() { turn_.Offer(true); }

std::string Cache::IndexPath() const { return base::JoinPath(Dir, "index.json"); }

base::WallClock::time_point Cache::now() const { return Now ? Now() : base::WallClock::now(); }

// Prefers the copy in memory, even one past its TTL, to the one on disk. Reusing the held copy
// leaves fetchedAt_ alone, so the next call tries the network again; a copy loaded from disk
// starts a new TTL.
std::optional<std::shared_ptr<const Manifest>> Cache::fallback() {
  if (held_) return held_;
  const models::Library& lib = MaterialLibrary();
  if (auto saved = models::readSaved(Dir, Pub, lib); saved.has_value()) {
    held_ = std::make_shared<const Manifest>(ParseManifest(saved->Manifest).value());
    fetchedAt_ = now();
    return held_;
  }
  return std::nullopt;
}

base::Result<Cache::Got> Cache::manifest(const base::ContextPtr& ctx) {
  if (Pub.empty()) return ErrUnavailable;
  // Within TTL the network is not asked for a manifest, so a retry soon after a failed texture
  // fetches only what is missing. A TTL of zero never counts as fresh.
  if (held_ && now() - fetchedAt_ < TTL) return Got{held_, std::nullopt};
  const models::Library& lib = MaterialLibrary();
  auto fetched = models::fetchSigned(ctx, Fetch, Base, lib, kTransferLimit);
  if (!fetched.has_value()) {
    // A fallback after a failed fetch counts as success.
    if (auto m = fallback()) return Got{*m, std::nullopt};
    return fetched.error();
  }
  auto version = models::checkSigned(*fetched, Pub, lib);
  if (!version.has_value()) {
    // Unlike a failed fetch, a manifest that fails its check hands its error on beside the older
    // copy, so that Sync can report it.
    if (auto m = fallback()) return Got{*m, version.error()};
    return version.error();
  }
  auto m = std::make_shared<const Manifest>(ParseManifest(fetched->Manifest).value());
  // Saved before it is held: if saving fails, this returns with held_ and fetchedAt_ unchanged,
  // and the next call fetches again.
  TRY(models::saveSigned(Dir, Pub, lib, *fetched, *version));
  held_ = std::move(m);
  fetchedAt_ = now();
  return Got{held_, std::nullopt};
}

base::Status Cache::writeIndex(const Manifest& m, const std::map<std::string, bool>& verified) {
  Index index;
  index.Version = m.Version;
  index.Sections = m.Sections;
  for (const auto& [id, mat] : m.Materials) {
    Entry e{mat.Name, mat.NameFa, mat.Category, base::ToLowerASCII(mat.Color), mat.Opacity, mat.Roughness,
            mat.Metalness, std::nullopt};
    // A texture goes into the index only if its file was verified; otherwise the entry keeps its
    // colour and values alone, so no reader is sent to a file that is missing or wrong.
    if (auto v = verified.find(id); mat.Texture && v != verified.end() && v->second) {
      std::error_code ec;
      auto abs = std::filesystem::absolute(base::FsPath(models::localPath(Dir, refOf(*mat.Texture))), ec).lexically_normal();
      e.Texture = EntryTexture{base::PathText(abs), mat.Texture->SHA256, mat.Texture->SizeMM};
    }
    index.Materials[id] = std::move(e);
  }
  return models::writeIndex(Dir, WriteIndex(index));
}

// Only one caller works at a time; others wait in Take until the turn is free or their context
// ends.
std::pair<Result, std::optional<base::Error>> Cache::Sync(const base::ContextPtr& ctx) {
  if (!turn_.Take(ctx)) {
    return {Result{}, base::Error::Wrap("waiting for the material library", ctx->Err().value_or(base::ErrCancelled))};
  }
  // Gives the turn back on each return path, including the early ones; a lost turn would block
  // later calls.
  struct Release {
    base::Slot<bool>& turn;
    ~Release() { turn.Offer(true); }
  } release{turn_};

  auto got = manifest(ctx);
  if (!got.has_value()) return {Result{}, got.error()};
  const Manifest& m = *got->manifest;

  // Colours and values at once; textures as far as they lie on disk now.
  std::map<std::string, bool> verified;
  for (const auto& [id, mat] : m.Materials) {
    if (!mat.Texture) continue;
    const Texture& t = *mat.Texture;
    // Only materials with a texture get an entry, so verified also serves as the list of textures
    // to fetch and to count.
    verified[id] = models::fileMatches(models::localPath(Dir, refOf(t)), t.Bytes, t.SHA256);
  }
  // Written before the downloads, since each of those may take up to kTransferLimit and the
  // colours need not wait.
  if (auto st = writeIndex(m, verified); !st.has_value()) return {Result{}, st.error()};

  Result r;
  r.Version = m.Version;
  r.Materials = static_cast<int>(m.Materials.size());
  const models::Library& lib = MaterialLibrary();
  // Bound by reference: setting ok updates verified, which the second writeIndex and the count
  // then read.
  for (auto& [id, ok] : verified) {
    if (ok) continue;
    // Each texture gets its own time limit, still under ctx, so a slow one does not use up the
    // time of the next.
    auto bounded = base::Context::WithTimeout(ctx, kTransferLimit);
    ok = models::fetchFile(bounded, Fetch, Base, Dir, refOf(*m.Materials.at(id).Texture), lib).has_value();
    // A failed texture does not stop the others; its id in Failed makes Run come back early.
    if (!ok) r.Failed.push_back(id);
  }
  if (auto st = writeIndex(m, verified); !st.has_value()) return {r, st.error()};
  for (const auto& [id, ok] : verified) r.Textures += ok ? 1 : 0;
  return {r, got->err};
}

void Cache::Run(const base::ContextPtr& ctx, app::MaterialReport report) {
  // Guards the loop against a TTL of zero or less, which would leave no pause between
  // synchronisations.
  const base::Duration ttl = TTL > base::Duration::zero() ? TTL : base::Duration(std::chrono::hours(6));
  base::Clock& clock = Timer ? *Timer : base::Clock::Real();
  base::Duration retry = kRetryWait;
  for (;;) {
    auto [result, err] = Sync(ctx);
    if (report) report(result, err);
    base::Duration wait = ttl;
    if (err || result.Version.empty() || !result.Failed.empty()) {
      // Something is missing: ask again soon, then less and less often.
      wait = std::min(retry, ttl);
      // With a TTL of 6 hours the waits run 5, 10, 20, 40, 80, 160, 320 and then 360 minutes,
      // until a clean synchronisation resets them to 5.
      retry = std::min(retry * 2, ttl);
    } else {
      retry = kRetryWait;
    }
    if (!clock.Sleep(ctx, wait) || ctx->IsDone()) return;
  }
}

// Returns null for a key that does not parse, so callers must test the result. Now and Timer stay
// unset, which selects the real clocks.
std::shared_ptr<Cache> New(const std::string& base, const std::string& dir, std::string_view keyText,
                           update::Fetcher fetch) {
  auto key = update::ParseKey(keyText);
  if (!key.has_value()) return nullptr;
  auto c = std::make_shared<Cache>();
  c->Base = base;
  c->Dir = dir;
  c->Pub = *key;
  c->Fetch = std::move(fetch);
  c->TTL = std::chrono::hours(6);
  return c;
}

}  // namespace ombix::materials
