// Reads arbitrary bytes as a model and as a material manifest, as they are
// checked once their signature held: nothing may crash, and whatever is
// accepted keeps the libraries' rules (every file path is the version, the
// id and the kind, so it stays inside its version folder; every section is
// JSON) and makes an index that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "materials/materials.h"
#include "models/models.h"
#include "models/signed.h"

namespace {

void models(std::string_view text) {
  auto m = ombix::models::ParseManifest(text);
  if (!m.has_value()) return;
  if (!ombix::models::IsVersion(m->Version)) std::abort();
  ombix::models::Index index;
  index.Version = m->Version;
  for (const auto& [id, model] : m->Models) {
    if (!ombix::models::IsModelID(id)) std::abort();
    ombix::models::Entry e{model.Piece, model.SizeM, model.SHA256, {}, {}, "", std::nullopt};
    for (const auto& [kind, f] : model.Files) {
      if (f.Path != m->Version + "/" + id + "." + kind || f.Bytes < 1 || f.Bytes > ombix::models::kMaxFileBytes ||
          !ombix::models::IsSHA256(f.SHA256)) {
        std::abort();
      }
      e.Files[kind] = "/models/" + f.Path;
      e.Hashes[kind] = f.SHA256;
      e.Block = f.Block;
    }
    if (model.Source) e.Credit = ombix::models::Credit{model.Source->AttributionRequired, model.Source->Licence, ""};
    index.Models[id] = std::move(e);
  }
  auto back = ombix::models::ParseIndex(ombix::models::WriteIndex(index));
  if (!back || back->Version != index.Version || back->Models.size() != index.Models.size()) std::abort();
  for (const auto& [id, e] : index.Models) {
    const auto& b = back->Models.at(id);
    if (b.Files != e.Files || b.Hashes != e.Hashes || b.Piece != e.Piece || b.Block != e.Block) std::abort();
  }
}

void materials(std::string_view text) {
  auto m = ombix::materials::ParseManifest(text);
  if (!m.has_value()) return;
  if (m->Materials.empty() || m->Materials.size() > ombix::materials::kMaxMaterials) std::abort();
  ombix::materials::Index index;
  index.Version = m->Version;
  index.Sections = m->Sections;
  for (const auto& [id, mat] : m->Materials) {
    if (!ombix::materials::IsMaterialID(id) || !(mat.Opacity > 0 && mat.Opacity <= 1)) std::abort();
    if (mat.Texture && mat.Texture->Path != m->Version + "/" + id + ".jpg") std::abort();
    index.Materials[id] = ombix::materials::Entry{mat.Name, mat.NameFa, mat.Category, mat.Color, mat.Opacity,
                                                  mat.Roughness, mat.Metalness, std::nullopt};
  }
  for (const auto& [name, raw] : m->Sections) {
    if (!ombix::base::json::Parse(raw).has_value()) std::abort();
  }
  auto written = ombix::base::json::Parse(ombix::materials::WriteIndex(index));
  if (!written.has_value() || (*written)["materials"].size() != index.Materials.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  models(text);
  materials(text);
  return 0;
}
