// The material library: the platform's signed library of materials
// (colours, surface values, tiling textures and the palettes that map a
// design style's surfaces to them), kept whole as a verified local copy with
// the add-ins' "index.json". Unlike the model library it is synchronised as
// a whole by one background task (Run); it shares the model library's
// signed-manifest steps and its verified download. Sync and Run may be
// called from any task; the cache does one synchronisation at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/parts.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "models/signed.h"
#include "update/fetcher.h"

namespace ombix::materials {

extern const base::Error ErrUnavailable;  // "the material library is not available in this build"
extern const base::Error ErrMalformed;    // "the material manifest is malformed"
extern const base::Error ErrMismatch;     // "a downloaded texture does not match the manifest"

inline constexpr std::int64_t kManifestLimit = 2097152;  // "materials.json"
inline constexpr std::int64_t kMaxTextureBytes = 2097152;
inline constexpr std::size_t kMaxMaterials = 500;
// Each manifest fetch and each texture transfer.
inline constexpr std::chrono::minutes kTransferLimit{10};
// The first wait after a synchronisation that left something missing; it
// doubles after each further one, up to TTL.
inline constexpr std::chrono::minutes kRetryWait{5};

// The members of the manifest that the index carries as they were served,
// in the order the index writes them.
inline constexpr std::string_view kSections[] = {"palettes", "roles", "room_types", "style_aliases",
                                                 "protocol_aliases"};

struct Texture {
  std::string Path;
  std::string SHA256;
  std::int64_t Bytes = 0;
  std::vector<double> SizeMM;
};

struct Material {
  std::string Name;
  std::string NameFa;
  std::string Category;
  std::string Color;
  double Opacity = 0;
  double Roughness = 0;
  double Metalness = 0;
  std::optional<materials::Texture> Texture;
};

struct Manifest {
  std::string Version;
  std::map<std::string, Material> Materials;
  // Section name to its bytes as served, for the sections present.
  std::map<std::string, std::string> Sections;
};

// The texture of an index entry: a verified file on disk.
struct EntryTexture {
  std::string Path;  // absolute
  std::string SHA256;
  std::vector<double> SizeMM;
};

struct Entry {
  std::string Name;
  std::string NameFa;
  std::string Category;
  std::string Color;  // lower case
  double Opacity = 0;
  double Roughness = 0;
  double Metalness = 0;
  std::optional<EntryTexture> Texture;
};

struct Index {
  std::string Version;
  std::map<std::string, Entry> Materials;
  std::map<std::string, std::string> Sections;
};

using Result = app::MaterialResult;

bool IsMaterialID(std::string_view id);

// The manifest in bytes whose signature held, checked against the library's
// rules; ErrMalformed when it breaks any.
base::Result<Manifest> ParseManifest(std::string_view bytes);

// The index text as the add-ins read it.
std::string WriteIndex(const Index& index);

const models::Library& MaterialLibrary();

class Cache : public app::MaterialCache {
 public:
  std::string Base;  // the library's address, ending in "/"
  std::string Dir;   // the local folder
  std::string Pub;   // the 32-byte Ed25519 public key
  update::Fetcher Fetch;
  base::Duration TTL{};  // the wait between clean synchronisations
  std::function<base::WallClock::time_point()> Now;  // none: the system clock
  base::Clock* Timer = nullptr;  // what Run waits on; none: the real clock

  Cache();

  std::string IndexPath() const override;

  // One synchronisation: the manifest, the index, every texture, the index
  // again. The error is set when the library could not be had (and the
  // result is then empty or partial), or when a bad fetched manifest was
  // replaced by the previous one.
  std::pair<Result, std::optional<base::Error>> Sync(const base::ContextPtr& ctx);

  // Synchronises now and then again after each wait until ctx ends: TTL
  // after a clean one, else a short wait that doubles up to TTL.
  void Run(const base::ContextPtr& ctx, app::MaterialReport report) override;

 private:
  struct Got {
    std::shared_ptr<const Manifest> manifest;
    std::optional<base::Error> err;  // a bad fetched manifest stood in for
  };
  base::WallClock::time_point now() const;
  base::Result<Got> manifest(const base::ContextPtr& ctx);
  std::optional<std::shared_ptr<const Manifest>> fallback();
  base::Status writeIndex(const Manifest& m, const std::map<std::string, bool>& verified);

  base::Slot<bool> turn_;
  std::shared_ptr<const Manifest> held_;
  base::WallClock::time_point fetchedAt_{};
};

// A Cache with TTL 6 hours and the system clock, or none when keyText is
// not a usable key.
std::shared_ptr<Cache> New(const std::string& base, const std::string& dir, std::string_view keyText,
                           update::Fetcher fetch);

}  // namespace ombix::materials
