// The model library: the platform's signed library of 3-D models, kept as a
// verified local copy for the add-ins. Before a call that names a library
// model goes to its CAD program, the Cache fetches the signed manifest (or
// trusts the one it holds for TTL), downloads that model's file in the
// program's format, and records it in "index.json", which the add-ins read.
// One Cache lives as long as the helper; every method may be called from any
// task, and the cache does its work one call at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/parts.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "models/signed.h"
#include "update/fetcher.h"

namespace ombix::models {

extern const base::Error ErrUnavailable;  // "the model library is not available in this build"
extern const base::Error ErrMalformed;    // "the model manifest is malformed"
extern const base::Error ErrMismatch;     // "a downloaded model does not match the manifest"
extern const base::Error ErrPinned;       // "the model in the library is not the one the call pinned"
extern const base::Error ErrNoSuchModel;  // "the model library has no such model"
extern const base::Error ErrNoFormat;     // "no model format for this app"

inline constexpr std::int64_t kManifestLimit = 4194304;   // "models.json"
inline constexpr std::int64_t kMaxFileBytes = 16777216;   // one model file
inline constexpr std::size_t kMaxLicence = 64;            // longer licences are left out of the index
inline constexpr std::size_t kMaxCredit = 2000;           // and longer credits too

struct File {
  std::string Path;
  std::string SHA256;
  std::int64_t Bytes = 0;
  std::string Block;
};

struct Source {
  std::string Licence;
  bool AttributionRequired = false;
  std::string Credit;
};

struct Model {
  std::string Piece;
  std::vector<std::string> Tags;
  std::vector<double> SizeM;
  std::string SHA256;
  std::map<std::string, File> Files;
  std::optional<models::Source> Source;
};

struct Manifest {
  std::string Version;
  std::map<std::string, Model> Models;
};

struct Credit {
  bool AttributionRequired = false;
  std::string Licence;
  std::string Text;
};

// One model in the add-ins' index.
struct Entry {
  std::string Piece;
  std::vector<double> SizeM;
  std::string SHA256;
  std::map<std::string, std::string> Files;   // app name to the absolute local path
  std::map<std::string, std::string> Hashes;  // app name to the file's SHA-256
  std::string Block;
  std::optional<models::Credit> Credit;
};

struct Index {
  std::string Version;
  std::map<std::string, Entry> Models;
};

// The file kind of a CAD program and the companions it needs beside it.
struct Kind {
  std::string Main;
  std::vector<std::string> Companions;
};
// "sketchup" "dae", "rhino" "obj" with "mtl", "autocad" "dxf"; none else.
std::optional<Kind> KindFor(std::string_view app);

// True when id has the form of a model id.
bool IsModelID(std::string_view id);

// The manifest in bytes whose signature held, checked against the library's
// rules; ErrMalformed when it breaks any.
base::Result<Manifest> ParseManifest(std::string_view bytes);

// The index text as the add-ins read it; ParseIndex reads it back (nothing
// when it does not read as an index).
std::string WriteIndex(const Index& index);
std::optional<Index> ParseIndex(std::string_view text);

// The library's names and rules for the shared signed-manifest steps.
const Library& ModelLibrary();

class Cache : public app::ModelCache {
 public:
  std::string Base;                 // the library's address, ending in "/"
  std::string Dir;                  // the local folder
  std::string Pub;                  // the 32-byte Ed25519 public key
  update::Fetcher Fetch;
  base::Duration TTL{};             // how long a fetched manifest is trusted
  std::function<base::WallClock::time_point()> Now;  // none: the system clock

  Cache();

  // Dir joined with "index.json".
  std::string IndexPath() const override;

  // The local path of model id in the format of app, downloading what is
  // missing; pin is a SHA-256 text the model must have, or empty. Waits for
  // the cache's other work no longer than ctx allows.
  base::Result<std::string> Path(const base::ContextPtr& ctx, const std::string& id, const std::string& app,
                                 const std::string& pin);

  // Prepares the library model that a raw request names, if any, all of it
  // (the wait for other calls' work included) within timeout.
  base::Status Prefetch(const base::ContextPtr& ctx, std::string_view app, std::string_view raw,
                        base::Duration timeout) override;

 private:
  base::WallClock::time_point now() const;
  base::Result<std::shared_ptr<const Manifest>> manifest(const base::ContextPtr& ctx);
  base::Status record(const Manifest& m, const std::string& id, const std::string& app, const std::string& local);

  // One token: whoever holds it does the cache's work.
  base::Slot<bool> turn_;
  std::shared_ptr<const Manifest> held_;
  base::WallClock::time_point fetchedAt_{};
};

// A Cache with TTL 1 hour and the system clock, or none when keyText is not
// a usable key.
std::shared_ptr<Cache> New(const std::string& base, const std::string& dir, std::string_view keyText,
                           update::Fetcher fetch);

}  // namespace ombix::models
