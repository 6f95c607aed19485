// What the App needs of the parts that the start-up may hand it: the model
// library, the material library and the AutoCAD bridge. Each is optional;
// the App runs without them and takes them as they come. Their packages
// implement these interfaces; the App never builds one itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/result.h"

namespace ombix::app {

// The model library's cache. Prefetch may be called from many tasks at once
// (the cache serialises its own work).
class ModelCache {
 public:
  virtual ~ModelCache() = default;
  // The add-ins' index, "index.json" in the cache's folder; the bridge file
  // names it under "models".
  virtual std::string IndexPath() const = 0;
  // Prepares the library model that a raw request for app names, if any,
  // within timeout; nothing to prepare is no error.
  virtual base::Status Prefetch(const base::ContextPtr& ctx, std::string_view app, std::string_view raw,
                                base::Duration timeout) = 0;
};

// The outcome of one material synchronisation.
struct MaterialResult {
  std::string Version;              // the manifest version; "" when there is none
  int Materials = 0;                // materials in the manifest
  int Textures = 0;                 // index entries with a verified texture
  std::vector<std::string> Failed;  // ids whose texture could not be had, in id order
};

// Takes each synchronisation's result and error.
using MaterialReport = std::function<void(const MaterialResult& result, const std::optional<base::Error>& err)>;

// The material library's cache, synchronised as a whole by Run.
class MaterialCache {
 public:
  virtual ~MaterialCache() = default;
  // "index.json" in the cache's folder; the bridge file names it under
  // "materials".
  virtual std::string IndexPath() const = 0;
  // Synchronises now and then again after each waiting period, handing
  // every result to report, until ctx ends.
  virtual void Run(const base::ContextPtr& ctx, MaterialReport report) = 0;
};

// The AutoCAD bridge inside the helper: an add-in of the hub that serves
// AutoCAD through the listener's exchange folder.
class AutoCADBridge {
 public:
  virtual ~AutoCADBridge() = default;
  // The bridge's loop until ctx ends; started once, on a task of its own.
  virtual void Run(const base::ContextPtr& ctx) = 0;
  // "waiting", "connected" or "external"; may be called from any task.
  virtual std::string State() const = 0;
};

// A connection to the hub for the AutoCAD bridge: a connected IPv4 TCP
// socket that the receiver owns and closes, with the hub token.
struct HubConnection {
  base::net::Socket fd = base::net::kNoSocket;
  std::string token;
};

// What the App gives the maker of its AutoCAD bridge.
struct AutoCADConfig {
  std::string StateDir;  // the exchange folder is DefaultIPCDir of it
  std::string ExportDir;
  std::string Platform;
  std::string Version;
  std::function<void(const std::string& line)> Log;  // may be absent
  // Opens a connection to the hub at its current port within 5 s.
  std::function<base::Result<HubConnection>()> Dial;
  // True when the bridge's own state is not "connected" and an add-in named
  // "autocad" has joined the hub directly. Calls State of the bridge.
  std::function<bool()> Other;
};

// Makes the AutoCAD bridge from its configuration; the bridge is told its
// own State through the Other function it receives.
using AutoCADFactory = std::function<std::shared_ptr<AutoCADBridge>(AutoCADConfig config)>;

}  // namespace ombix::app
