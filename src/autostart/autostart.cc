/*
 * Keeps the login item by composing "reg" command lines and reading how they end. On, Off and
 * Enabled go through has and remove, which call the manager's Run; in the default manager that is
 * execRunner, which folds the exit status and the tool's message into one error text. isNotFound
 * reads that same text to tell an absent value from a failure, so the message must survive in it.
 * Target and Temporary stand apart and judge the program's path as a string, with one look at the
 * disk in Target.
 */
#include "autostart/autostart.h"

#include "base/files.h"
#include "base/text.h"
#include "instance/instance.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/regcommand.h"
#include "platform/registry.h"

namespace ombix::autostart {
namespace {

constexpr char kAbsolute[] = "the executable path must be absolute";

// Takes both path styles whatever the system. "C:app.exe" is refused, since without a separator
// after the colon it depends on the drive's current folder.
bool isAbsolute(std::string_view p) {
  if (p.starts_with("/") || p.starts_with("\\\\")) return true;
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

std::string slashed(std::string_view s) {
  std::string out = base::ToLowerASCII(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::size_t lastSeparator(const std::string& exe) { return exe.find_last_of("/\\"); }

}  // namespace

std::vector<std::string> Labels() { return {"com.ombix.app", instance::kIdentifier, "com.arvel.helper"}; }

Manager Default() { return Manager{"windows", platform::HomeDir(), execRunner}; }

bool isNotFound(const base::Error& err) { return platform::RegNotFound(err.Text()); }

base::Result<bool> Manager::has(const std::string& label) const {
  base::Status st = Run("reg", {"query", kRunKey, "/v", label});
  if (st) return true;
  if (isNotFound(st.error())) return false;
  return st.error();
}

base::Status Manager::remove(const std::string& label) const {
  // Asking first makes removing an absent item a success and spares the delete run.
  bool present = TRY(has(label));
  if (!present) return base::Ok();
  return Run("reg", {"delete", kRunKey, "/v", label, "/f"});
}

base::Status Manager::On(const std::string& exe) const {
  if (!isAbsolute(exe)) return base::Error(kAbsolute);
  std::vector<std::string> labels = Labels();
  // Index 0 is skipped because the add below overwrites it. A failed removal returns here, before
  // anything is written under the current label.
  for (std::size_t i = 1; i < labels.size(); ++i) TRY(remove(labels[i]));
  // The inner quotes keep a path with spaces together as one program, apart from the argument; /f
  // overwrites an existing value without a prompt.
  return Run("reg", {"add", kRunKey, "/v", labels[0], "/t", "REG_SZ", "/d", "\"" + exe + "\" run", "/f"});
}

base::Status Manager::Off() const {
  std::optional<base::Error> first;
  for (const std::string& label : Labels()) {
    base::Status st = remove(label);
    if (!st && !first) first = st.error();
  }
  if (first) return *first;
  return base::Ok();
}

bool Manager::Enabled() const {
  for (const std::string& label : Labels()) {
    auto got = has(label);
    if (got && *got) return true;
  }
  return false;
}

bool Temporary(std::string_view os, const std::string& exe, const std::string& tempDir) {
  std::string e = slashed(exe);
  if (!tempDir.empty()) {
    std::string t = slashed(tempDir);
    while (!t.empty() && t.back() == '/') t.pop_back();
    // The added slash ends the match at a folder boundary: "/tmp///" is cut to "/tmp" and compared
    // as "/tmp/", so "/tmpfoo/x" does not match.
    if (e.starts_with(t + "/")) return true;
  }
  if (os == "windows") {
    for (std::string_view part : {"/appdata/local/temp/", "/temp1_", "/temp2_"}) {
      if (e.find(part) != std::string::npos) return true;
    }
  }
  return false;
}

base::Result<std::string> Target(std::string_view os, const std::string& exe, const std::string& tempDir) {
  if (!isAbsolute(exe)) return base::Error(kAbsolute);
  // A path that passed isAbsolute holds a separator, so exe[sep] further down is a valid index.
  std::size_t sep = lastSeparator(exe);
  std::string folder = sep == std::string::npos ? "" : exe.substr(0, sep);
  std::string name = sep == std::string::npos ? exe : exe.substr(sep + 1);
  if (Temporary(os, exe, tempDir)) {
    return base::Error("the helper is running from a temporary folder (" + folder +
                       "); extract the download into a folder of its own and open it from there");
  }
  // The suffix is matched in lower case but cut from the name as given: "OMBIX-APP-CLI.EXE" has 17
  // characters, loses 8 and becomes "OMBIX-APP.exe".
  std::string lower = base::ToLowerASCII(name);
  std::string sibling;
  if (lower.ends_with("-cli.exe")) {
    sibling = name.substr(0, name.size() - 8) + ".exe";
  } else if (lower.ends_with("-cli")) {
    sibling = name.substr(0, name.size() - 4);
  } else {
    return exe;
  }
  // The folder keeps the separator the path uses: "\" on Windows, "/" for
  // this platform's own paths.
  std::string path = folder + exe[sep] + sibling;
  if (os == "windows" && !base::FileExists(path)) {
    return base::Error("the login item starts the helper itself, not " + name);
  }
  return path;
}

base::Status execRunner(const std::string& name, const std::vector<std::string>& args) {
  int code = 0;
  std::string stderrText;
  if (name == "reg") {
    platform::RegAnswer a = TRY(platform::RunSystemReg(args));
    code = a.ExitCode;
    // Wine's reg prints its errors on standard output.
    stderrText = a.Stderr.empty() ? a.Stdout : a.Stderr;
  } else {
    platform::Command cmd;
    cmd.Program = name;
    cmd.Args = args;
    cmd.Env = platform::Environ();
    platform::Outcome out = TRY(platform::Processes::Default().Run(base::Context::Background(), cmd));
    if (std::optional<base::Error> f = out.Failure()) {
      return base::Error::WithCause(name + ": " + f->Text() + ": " + base::TrimSpace(out.Stderr), *f);
    }
    return base::Ok();
  }
  if (code == 0) return base::Ok();
  base::Error status(fmt::format("exit status {}", code));
  return base::Error::WithCause(name + ": " + status.Text() + ": " + base::TrimSpace(stderrText), status);
}

}  // namespace ombix::autostart
