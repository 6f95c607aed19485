// The AutoCAD step of the pass: install, refresh or leave the listener bundle
// (package autocad does the work), one result at most.
#include "autocad/bundle.h"
#include "autocad/listener.h"
#include "addons/addons.h"
#include "update/newer.h"

namespace ombix::addons {

std::vector<Result> autocadIn(const std::string& plugins, const std::string& version, bool detected) {
  const bool present = autocad::Installed(plugins);
  if (!detected && !present) return {};
  Result r{"autocad", "AutoCAD", "", autocad::BundleDir(plugins), ""};
  // A build without the listener would install an empty file or empty a good
  // one: it leaves AutoCAD as it is.
  if (autocad::listenerSource.empty()) {
    r.Status = kUnsupported;
    r.Note = autocad::kNoListener;
    return {r};
  }
  if (present) {
    const std::string installed = autocad::InstalledVersion(plugins);
    if (!installed.empty() && update::Newer(installed, version)) {
      autocad::RemoveLegacy(plugins);
      r.Status = kKeptNewer;
      return {r};
    }
    auto [changed, err] = autocad::Refresh(plugins, version);
    if (err) {
      r.Status = kFailed;
      r.Note = err->Text();
    } else {
      r.Status = changed ? kUpdated : kCurrent;
    }
    return {r};
  }
  auto setup = autocad::Install(plugins, version);
  if (!setup.has_value()) {
    r.Status = kFailed;
    r.Note = setup.error().Text();
  } else {
    r.Status = kInstalled;
    r.Note = setup->Note;
  }
  return {r};
}

std::vector<Result> AutoCAD(const std::string& version) {
  auto plugins = autocad::PluginsDir();
  if (!plugins.has_value()) return {};
  return autocadIn(*plugins, version, autocad::Detected());
}

}  // namespace ombix::addons
