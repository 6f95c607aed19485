// The stand-ins of the coding set-up placed where the helper looks for them:
// the setup tool and the agent in component version folders with "current".
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ombix::testing {

struct SetupStandin {
  std::string Folder;  // the version folder holding "ombix-setup.exe"
  // Writes "standin.json" beside the tool (see README.md).
  void Configure(const nlohmann::json& settings) const;
  // Every run recorded so far, in order of their ends.
  std::vector<nlohmann::json> Runs() const;
};

// components/ombix-setup/VERSION with the stand-in and "current".
SetupStandin InstallSetupStandin(const std::string& components, const std::string& version = "1.0.0");
// components/kx/VERSION/bin/kx.exe and "current"; gives the version folder.
std::string InstallKxStandin(const std::string& components, const std::string& version = "1.0.0");

}  // namespace ombix::testing
