// Which published components this platform has, and which need installing.
#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "components/store.h"
#include "update/newer.h"

namespace ombix::components {
namespace {

namespace json = base::json;

base::Error malformed() { return base::Error("the update manifest is malformed"); }

// A component as the manifest gives it, not yet judged: version stays empty when absent or null,
// and needs tells an absent "requires" (no value) from one that is null (a null JSON value).
struct Published {
  std::string version;
  std::map<std::string, update::Artifact> artifacts;
  std::optional<json::Value> needs;
};

// "requires" of component n: absent, or an object of names to minimum
// versions.
base::Result<std::map<std::string, std::string>> readRequires(const std::string& n, const json::Value* v) {
  std::map<std::string, std::string> out;
  if (!v) return out;
  if (v->is_null()) {
    return base::Error::WithCause(fmt::format("{}: {} has a requires that is null", ErrRequirementMissing.Text(), n),
                                  ErrRequirementMissing);
  }
  auto notMap = [&] {
    return base::Error::WithCause(
        fmt::format("{}: {} has a requires that is not a map of names to versions", ErrRequirementMissing.Text(), n),
        ErrRequirementMissing);
  };
  if (!v->is_object()) return notMap();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return notMap();
    out[it.key()] = it.value().get<std::string>();
  }
  // Runs over the sorted map, so of several bad pairs the one whose name comes first in byte order
  // is reported.
  for (const auto& [name, minimum] : out) {
    if (!ValidName(name) || !ValidVersion(minimum)) {
      return base::Error::WithCause(fmt::format("{}: {} needs {} {}, which it may not", ErrRequirementMissing.Text(),
                                                n, base::Quote(name), base::Quote(minimum)),
                                    ErrRequirementMissing);
    }
  }
  return out;
}

// Checks shapes only. A wrong type in a field it reads makes the whole manifest malformed, except
// in "requires", which is kept raw for readRequires to judge. A missing or null "components" gives
// an empty map.
base::Result<std::map<std::string, Published>> readComponents(std::string_view bytes) {
  std::map<std::string, Published> out;
  auto doc = json::Parse(bytes);
  if (!doc.has_value() || !doc->is_object()) return malformed();
  const json::Value* comps = json::Field(*doc, "components");
  if (!comps || comps->is_null()) return out;
  if (!comps->is_object()) return malformed();
  for (auto it = comps->begin(); it != comps->end(); ++it) {
    const json::Value& c = it.value();
    if (!c.is_object()) return malformed();
    Published p;
    if (const json::Value* v = json::Field(c, "version"); v && !v->is_null()) {
      if (!v->is_string()) return malformed();
      p.version = v->get<std::string>();
    }
    if (const json::Value* arts = json::Field(c, "artifacts"); arts && !arts->is_null()) {
      if (!arts->is_object()) return malformed();
      for (auto a = arts->begin(); a != arts->end(); ++a) {
        // Artifacts of other platforms are parsed as well, so one bad entry there fails the read
        // here too.
        auto art = update::ParseArtifact(a.value());
        if (!art.has_value()) return malformed();
        p.artifacts[a.key()] = std::move(*art);
      }
    }
    if (const json::Value* r = json::Field(c, "requires")) p.needs = *r;
    out[it.key()] = std::move(p);
  }
  return out;
}

}  // namespace

// Fetches the signed manifest, checks all names and versions, then compares each component offered
// for platformKey with the store. A bad "requires" travels on in its Pending, so the other
// components can still be listed; other failures end the survey.
base::Result<Surveyed> Survey(const base::ContextPtr& ctx, const update::Fetcher& fetch, std::string_view updateBase,
                              std::string_view key, std::string_view platformKey, const Store& store) {
  std::string bytes = TRY(update::FetchSigned(ctx, fetch, updateBase, key));
  auto comps = TRY(readComponents(bytes));
  Surveyed s;
  // A pass of its own, before the store is asked anything: a bad name or an empty version fails
  // the survey even when the component has nothing for this platform.
  for (auto& [name, pub] : comps) {
    if (!ValidName(name) || !ValidVersion(pub.version)) {
      return base::Errorf("the manifest names a component it may not: {} {}", base::Quote(name),
                          base::Quote(pub.version));
    }
  }
  for (auto& [name, pub] : comps) {
    auto art = pub.artifacts.find(std::string(platformKey));
    if (art == pub.artifacts.end()) continue;
    std::string current = store.Current(name);
    // Listed before the check for a newer version, so an up-to-date component has a Status but no
    // Pending.
    s.Statuses.push_back(Status{name, pub.version, current});
    // With nothing installed, current is empty and the version comparison is skipped.
    if (!current.empty() && !update::Newer(pub.version, current)) continue;
    auto onHost = update::OnHost(updateBase, art->second);
    if (!onHost.has_value()) return base::Wrapf(onHost.error(), "component {}", name);
    Pending p{name, pub.version, std::move(*onHost), {}, std::nullopt};
    auto req = readRequires(name, pub.needs ? &*pub.needs : nullptr);
    if (req.has_value()) {
      p.Requires = std::move(*req);
    } else {
      p.BadRequires = req.error();
    }
    s.ToInstall.push_back(std::move(p));
  }
  // std::map already keeps both lists in byte order of the names.
  return s;
}

}  // namespace ombix::components
