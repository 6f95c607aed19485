/*
 * Fetches, verifies and parses the release manifest and decides whether it offers a newer release.
 * Check drives the path: FetchSigned returns bytes whose signature has been verified,
 * ParseManifest turns them into a Manifest, Newer compares the versions, and OnHost moves the
 * chosen artifact onto the update host. Signatures cover the raw bytes, so verification comes
 * before any parsing. The parsers check JSON types only; hash length, size range and addresses are
 * left to OnHost.
 */
#include "update/manifest.h"

#include <atomic>
#include <limits>

#include "base/text.h"
#include "update/errors.h"
#include "update/hostrule.h"
#include "update/newer.h"
#include "update/signature.h"

namespace ombix::update {
namespace {

namespace json = base::json;

std::atomic<bool> betaLine{false};

// A string member, or nothing when it is missing or null; false when the
// member has another type.
bool readString(const json::Value& obj, std::string_view name, std::string& out) {
  const json::Value* v = json::Field(obj, name);
  // out stays untouched here, so the field keeps its default and callers cannot tell a missing
  // member from a null one.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A signed 64-bit whole number written as one (1.0 and 1e3 are refused).
bool readInt64(const json::Value& obj, std::string_view name, std::int64_t& out) {
  const json::Value* v = json::Field(obj, name);
  if (!v || v->is_null()) return true;
  // This case must come first: is_number_integer is true for unsigned values too, and
  // 9223372036854775808, one above the signed maximum, would turn negative instead of being
  // refused.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<std::int64_t>();
  return true;
}

bool readDelta(const json::Value& v, Delta& d) {
  // A null entry leaves an empty Delta that readArtifact still appends; OnHost drops it later for
  // its empty From.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return readString(v, "from", d.From) && readString(v, "url", d.URL) && readString(v, "sha256", d.SHA256) &&
         readInt64(v, "size", d.Size) && readString(v, "kind", d.Kind);
}

bool readArtifact(const json::Value& v, Artifact& a) {
  // A null artifact reads as an empty one; OnHost cannot accept it, since its size is 0.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (!readString(v, "url", a.URL) || !readString(v, "sha256", a.SHA256) || !readInt64(v, "size", a.Size) ||
      !readString(v, "kind", a.Kind)) {
    return false;
  }
  const json::Value* deltas = json::Field(v, "deltas");
  if (!deltas || deltas->is_null()) return true;
  if (!deltas->is_array()) return false;
  for (const auto& item : *deltas) {
    Delta d;
    if (!readDelta(item, d)) return false;
    a.Deltas.push_back(std::move(d));
  }
  return true;
}

base::Error malformed() { return base::Error("the update manifest is malformed"); }

// Only the length of the hash is checked, not its characters. OnHost applies the same rule to
// artifacts and deltas.
bool validHashAndSize(std::string_view sha256, std::int64_t size) {
  return sha256.size() == 64 && size >= 1 && size <= kMaxArtifactSize;
}

// The "version" member of a manifest alone; empty when it does not read.
std::string versionOf(std::string_view bytes) {
  auto v = json::Parse(bytes);
  // An empty version counts as 0 in Newer, so an unreadable beta manifest can never win over the
  // stable one.
  if (!v.has_value()) return "";
  std::string out;
  if (!v->is_object() || !readString(*v, "version", out)) return "";
  return out;
}

base::Result<std::string> fetchNamed(const base::ContextPtr& ctx, const Fetcher& fetch, std::string_view base,
                                     std::string_view name, std::string_view key) {
  // Checked before the first fetch, so that without a key nothing is requested.
  if (key.empty()) return ErrNoUpdateKey;
  std::string address = std::string(base) + std::string(name);
  std::string data = TRY(readAll(ctx, fetch, address, kManifestLimit));
  std::string sig = TRY(readAll(ctx, fetch, address + ".sig", kSignatureLimit));
  TRY(Verify(data, sig, key));
  return data;
}

}  // namespace

base::Result<Artifact> ParseArtifact(const json::Value& v) {
  Artifact a;
  if (!readArtifact(v, a)) return malformed();
  return a;
}

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v.has_value() || !v->is_object()) return malformed();
  Manifest m;
  if (!readString(*v, "version", m.Version) || !readString(*v, "notes", m.Notes)) return malformed();
  const json::Value* arts = json::Field(*v, "artifacts");
  if (arts && !arts->is_null()) {
    if (!arts->is_object()) return malformed();
    // Platform keys are map keys, matched exactly; a repeated one keeps its last value.
    for (auto it = arts->begin(); it != arts->end(); ++it) {
      Artifact a;
      if (!readArtifact(it.value(), a)) return malformed();
      m.Artifacts[it.key()] = std::move(a);
    }
  }
  return m;
}

std::string KindOf(const Artifact& artifact) {
  if (!artifact.Kind.empty()) return base::ToLowerASCII(artifact.Kind);
  std::string_view url = artifact.URL;
  // Without a "?" find gives npos and substr keeps the whole address.
  url = url.substr(0, url.find('?'));
  if (std::string_view(base::ToLowerASCII(url)).ends_with(".zip")) return "zip";
  return "unknown";
}

std::string PlatformKey() { return std::string("windows") + "-" + "amd64"; }

void SetChannel(std::string_view name) { betaLine.store(name == "beta", std::memory_order_release); }

std::string CurrentChannel() { return betaLine.load(std::memory_order_acquire) ? "beta" : ""; }

base::Result<std::string> FetchSigned(const base::ContextPtr& ctx, const Fetcher& fetch, std::string_view base,
                                      std::string_view key) {
  std::string latest = TRY(fetchNamed(ctx, fetch, base, "latest.json", key));
  // The line is read after latest.json has arrived, so a failing stable manifest ends the call on
  // either line.
  if (CurrentChannel() != "beta") return latest;
  // A beta manifest that fails in any way leaves the stable one in force.
  auto beta = fetchNamed(ctx, fetch, base, "beta.json", key);
  if (beta.has_value() && Newer(versionOf(*beta), versionOf(latest))) return std::move(*beta);
  return latest;
}

base::Result<Available> Check(const base::ContextPtr& ctx, const Fetcher& fetch, std::string_view base,
                              std::string_view current, std::string_view platformKey, std::string_view key) {
  std::string bytes = TRY(FetchSigned(ctx, fetch, base, key));
  Manifest m = TRY(ParseManifest(bytes));
  // Compared before the platform lookup: a manifest without artifacts can still answer
  // ErrUpToDate.
  if (!Newer(m.Version, current)) return ErrUpToDate;
  auto it = m.Artifacts.find(std::string(platformKey));
  if (it == m.Artifacts.end()) return ErrNoUpdateForSystem;
  // Only this platform's entry is checked, so a bad address or size under another key does no
  // harm.
  Artifact art = TRY(OnHost(base, it->second));
  return Available{m.Version, m.Notes, std::move(art)};
}

base::Result<Artifact> OnHost(std::string_view base, const Artifact& artifact) {
  Artifact out = artifact;
  out.URL = TRY(onUpdateHost(base, artifact.URL));
  if (!validHashAndSize(artifact.SHA256, artifact.Size)) {
    return base::Error("the update manifest lacks a valid hash or size");
  }
  // out began as a full copy; the loop reads the original list and puts back only the deltas that
  // pass. A bad delta costs only itself, as the full artifact remains.
  out.Deltas.clear();
  for (const Delta& d : artifact.Deltas) {
    if (d.From.empty() || !validHashAndSize(d.SHA256, d.Size)) continue;
    auto url = onUpdateHost(base, d.URL);
    if (!url.has_value()) continue;
    Delta kept = d;
    kept.URL = std::move(*url);
    out.Deltas.push_back(std::move(kept));
  }
  return out;
}

}  // namespace ombix::update
