#include "wine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"

namespace ombix::testing::wine {

namespace {

std::string fromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string wine64() { return OnPath("wine64") ? "wine64" : "/usr/lib/wine/wine64"; }

}  // namespace

std::string BuildDir() { return fromEnv("OMBIX_WINDOWS_BUILD", OMBIX_WINDOWS_BUILD); }

std::string Program(const std::string& inBuild) { return base::JoinPath(BuildDir(), inBuild); }

std::string Root() { return fromEnv("OMBIX_WINE_ROOT", OMBIX_WINE_ROOT); }

std::string Prefix() { return Root() + "/prefix"; }

std::string SystemProgram(const std::string& name) { return Prefix() + "/drive_c/windows/system32/" + name; }

std::string WindowsPath(const std::string& linuxPath) {
  std::string p = std::filesystem::absolute(linuxPath).lexically_normal().string();
  std::replace(p.begin(), p.end(), '/', '\\');
  return "Z:" + p;
}

std::string LinuxPath(const std::string& windowsPath) {
  if (windowsPath.size() < 3 || windowsPath[1] != ':' || (windowsPath[2] != '\\' && windowsPath[2] != '/')) return "";
  std::string rest = windowsPath.substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  switch (windowsPath[0]) {
    case 'Z':
    case 'z':
      return rest;
    case 'C':
    case 'c':
      return Prefix() + "/drive_c" + rest;
    default:
      return "";
  }
}

base::Status Ready() {
  // The script's own check is cheap, but a bash per program is not: the
  // server's pid in the root says whether the kept server still runs.
  std::string pid = base::TrimSpace(base::ReadFile(Root() + "/server.pid").value_or(""));
  if (!pid.empty() && base::FileExists(Prefix() + "/.ombix-ready") &&
      base::TrimSpace(base::ReadFile("/proc/" + pid + "/comm").value_or("")) == "wineserver64") {
    return base::Ok();
  }
  auto p = Peer::Start({SourceDir() + "/tests/e2e/wine/wineprefix.sh", "ensure", Root()});
  if (!p) return p.error();
  auto st = (*p)->Wait(std::chrono::minutes(3));
  if (st != 0) return base::Errorf("the Wine prefix at {} is not ready: {}", Root(), (*p)->Stderr());
  return base::Ok();
}

std::map<std::string, std::string> ForWindows(std::map<std::string, std::string> env) {
  for (auto& [name, value] : env) {
    if (name == "HOME" || name == "TMPDIR" || name.rfind("XDG_", 0) == 0) continue;
    if (!value.empty() && value[0] == '/') value = WindowsPath(value);
  }
  if (auto profile = env.find("USERPROFILE"); profile != env.end() && profile->second.size() > 2) {
    env["HOMEDRIVE"] = profile->second.substr(0, 2);
    env["HOMEPATH"] = profile->second.substr(2);
  }
  env["WINEPREFIX"] = Prefix();
  env["WINEDEBUG"] = "-all";
  // No Mono or Gecko installer.
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  return env;
}

std::map<std::string, std::string> Environment(const std::string& home) {
  return ForWindows({
      {"HOME", home},
      {"USERPROFILE", home},
      {"LOCALAPPDATA", home + "/AppData/Local"},
      {"APPDATA", home + "/AppData/Roaming"},
      // No window on the test's display unless a test gives one.
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
  });
}

std::vector<std::string> Command(const std::string& program) { return {wine64(), program}; }

base::Result<std::unique_ptr<Peer>> Start(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& home, std::map<std::string, std::string> extraEnv,
                                          Input input) {
  if (!base::FileExists(program)) return base::Errorf("no Windows program at {}", program);
  TRY(Ready());
  auto env = Environment(home);
  for (auto& [k, v] : extraEnv) env[k] = v;
  std::vector<std::string> argv = Command(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return Peer::Start(std::move(argv), std::move(env), input);
}

Ran Run(const std::string& program, const std::vector<std::string>& args, const std::string& home,
        std::map<std::string, std::string> extraEnv, std::chrono::milliseconds limit) {
  Ran ran;
  auto p = Start(program, args, home, std::move(extraEnv));
  if (!p) {
    ran.out = p.error().Text();
    return ran;
  }
  ran.status = (*p)->Wait(limit).value_or(-1);
  ran.out = (*p)->Unread();
  ran.out.erase(std::remove(ran.out.begin(), ran.out.end(), '\r'), ran.out.end());
  return ran;
}

}  // namespace ombix::testing::wine
