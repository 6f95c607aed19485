#include "standins.h"

#include <filesystem>
#include <fstream>

namespace ombix::testing {
namespace fs = std::filesystem;

namespace {

// A sub of "." puts the program in the version folder itself and "bin" one level below; the path
// returned is the version folder either way.
std::string place(const std::string& components, const std::string& name, const std::string& version,
                  const std::string& sub, const char* program, const std::string& file) {
  fs::path folder = fs::path(components) / name / version;
  fs::create_directories(folder / sub);
  fs::copy_file(program, folder / sub / file, fs::copy_options::overwrite_existing);
  std::ofstream(fs::path(components) / name / "current") << version << "\n";
  return folder.string();
}

}  // namespace

void SetupStandin::Configure(const nlohmann::json& settings) const {
  std::ofstream(fs::path(Folder) / "standin.json") << settings.dump();
}

std::vector<nlohmann::json> SetupStandin::Runs() const {
  std::vector<nlohmann::json> out;
  // If the file does not exist yet, nothing is read and the list is empty, which is how a test
  // sees that no run was recorded.
  std::ifstream in(fs::path(Folder) / "runs.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

SetupStandin InstallSetupStandin(const std::string& components, const std::string& version) {
  return SetupStandin{place(components, "ombix-setup", version, ".", SETUP_STANDIN, "ombix-setup.exe")};
}

std::string InstallKxStandin(const std::string& components, const std::string& version) {
  return place(components, "kx", version, "bin", KX_STANDIN, "kx.exe");
}

}  // namespace ombix::testing
