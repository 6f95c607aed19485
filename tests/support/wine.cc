/*
 * Runs Windows programs under Wine on Linux and drives a desktop for them on a virtual X display.
 * Start has Ready confirm or make the prefix, builds an environment with Windows paths and passes
 * the wine64 command line to Peer::Start; Run adds the wait and collects the output. The prefix,
 * its programs and its server are all found through Root, which reads OMBIX_WINE_ROOT at each
 * call. A Desktop sets that variable to a root of its own while it lives, so such calls then reach
 * its prefix. It works windows through xdotool and takes pictures from Xvfb's screen file.
 */
#include "wine.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/text.h"

namespace ombix::testing::wine {

namespace {

// A variable that is set but empty counts as unset.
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

// Drive Z: is Wine's view of the Linux root. The path is made absolute and its dots are folded by
// text alone, without following links: "/tmp/a/../b" becomes "Z:\tmp\b".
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

// Goes by the first argument of each process, because /proc/PID/exe names Wine's loader rather
// than the Windows program. That argument may be spelled as a Linux or a Windows path.
std::vector<int> Running(const std::string& linuxPath, bool under) {
  // No name, no process: an empty folder would stand for every program.
  if (linuxPath.empty() || linuxPath == "/") return {};
  const std::string windows = base::ToLowerASCII(WindowsPath(linuxPath));
  auto matches = [&](const std::string& first) {
    // A Windows path matches without regard to letter case.
    const std::string lower = base::ToLowerASCII(first);
    if (!under) return first == linuxPath || lower == windows;
    // The separator keeps folder "/a/b" from matching "/a/bc/x.exe"; the folder's own path does
    // not match either.
    return first.rfind(linuxPath + "/", 0) == 0 || lower.rfind(windows + "\\", 0) == 0;
  };
  return LiveProcesses([&](int pid) {
    std::string cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    // Arguments in cmdline end with a NUL. A kernel thread has none, and its empty text is left
    // out.
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    return !first.empty() && matches(first);
  });
}

base::Status Ready() {
  // The script's own check is cheap, but a bash per program is not: the
  // server's pid in the root says whether the kept server still runs.
  std::string pid = base::TrimSpace(base::ReadFile(Root() + "/server.pid").value_or(""));
  // The pid file can outlive the server and its number can pass to another process, so the process
  // name is compared too. The kernel cuts names in comm to 15 characters; this one has 12 and is
  // whole.
  if (!pid.empty() && base::FileExists(Prefix() + "/.ombix-ready") &&
      base::TrimSpace(base::ReadFile("/proc/" + pid + "/comm").value_or("")) == "wineserver64") {
    return base::Ok();
  }
  auto p = Peer::Start({SourceDir() + "/tests/e2e/wine/wineprefix.sh", "ensure", Root()});
  if (!p) return p.error();
  auto st = (*p)->Wait(std::chrono::minutes(3));
  // A wait that ran out gives no value, which also differs from 0, so a timeout is reported like a
  // failed script.
  if (st != 0) return base::Errorf("the Wine prefix at {} is not ready: {}", Root(), (*p)->Stderr());
  return base::Ok();
}

// Values that begin with "/" become Windows paths, while HOME and the XDG_ folders stay Linux
// paths. A value already in Windows form does not begin with a slash and passes unchanged.
std::map<std::string, std::string> ForWindows(std::map<std::string, std::string> env) {
  for (auto& [name, value] : env) {
    if (name == "HOME" || name.rfind("XDG_", 0) == 0) continue;
    if (!value.empty() && value[0] == '/') value = WindowsPath(value);
  }
  // Must follow the loop, which gives the profile its drive: "Z:\tmp\home" splits into "Z:" and
  // "\tmp\home".
  if (auto profile = env.find("USERPROFILE"); profile != env.end() && profile->second.size() > 2) {
    env["HOMEDRIVE"] = profile->second.substr(0, 2);
    env["HOMEPATH"] = profile->second.substr(2);
  }
  // Wine finds the prefix's server through a folder under TMPDIR: a test's
  // own would start a second server, which boots with the prefix's profile
  // folders in every environment.
  const char* tmp = std::getenv("TMPDIR");
  // This and the prefix are set after the loop so that they stay Linux paths, and they replace
  // values from the caller.
  env["TMPDIR"] = tmp && *tmp ? tmp : "/tmp";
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
  // These come after the translation and go in as written: a caller gives Windows paths itself,
  // and can replace what Environment set, such as the empty DISPLAY.
  for (auto& [k, v] : extraEnv) env[k] = v;
  std::vector<std::string> argv = Command(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return Peer::Start(std::move(argv), std::move(env), input);
}

// When the program cannot start, out holds the reason in place of its output. A program still
// running at the limit has status -1 and is ended with its Peer on return.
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
  // Windows programs end lines with "\r\n"; without the '\r' the text compares like Linux output.
  ran.out.erase(std::remove(ran.out.begin(), ran.out.end(), '\r'), ran.out.end());
  return ran;
}

namespace {

Ran xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  Ran r = RunProgram(std::move(args), {{"DISPLAY", display}}, std::chrono::seconds(15));
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    // Without a further newline find gives npos, and min turns that into the end of the text, so
    // an unfinished last line counts too.
    std::size_t end = std::min(text.find('\n', at), text.size());
    if (std::string t = base::TrimSpace(text.substr(at, end - at)); !t.empty()) out.push_back(t);
    at = end + 1;
  }
  return out;
}

// Needs four bytes from at onwards. The casts to unsigned char stop a byte such as 0xff from
// spreading its sign over the higher bits. The bytes 00 00 03 20 give 800.
std::uint32_t be32(const std::string& d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<unsigned char>(d[at + 3]);
}

}  // namespace

// The order matters: the display must take connections before the prefix boots on it. display_ is
// set once all steps have worked; a failed step leaves its reason in failure_ instead.
Desktop::Desktop() {
  root_ = tmp_ / "wine";
  fbdir_ = tmp_ / "screen";
  std::filesystem::create_directories(fbdir_);
  auto x = Peer::Start({"Xvfb", "-displayfd", "1", "-fbdir", fbdir_, "-nolisten", "tcp", "-screen", "0", "800x600x24"});
  if (!x) {
    failure_ = x.error().Text();
    return;
  }
  auto number = (*x)->ReadLine(std::chrono::seconds(60));
  if (!number || number->empty() || number->find_first_not_of("0123456789") != std::string::npos) {
    failure_ = "Xvfb did not start: " + (*x)->Stderr();
    return;
  }
  x_ = std::move(*x);
  const char* old = std::getenv("OMBIX_WINE_ROOT");
  // Kept apart from the value, so the destructor can tell a variable that was unset from one that
  // was empty.
  hadRoot_ = old != nullptr;
  if (old) oldRoot_ = old;
  ::setenv("OMBIX_WINE_ROOT", root_.c_str(), 1);
  // The prefix is made, and its kept server boots, on the display.
  auto made = Peer::Start({SourceDir() + "/tests/e2e/wine/wineprefix.sh", "new", root_},
                          {{"OMBIX_WINE_DISPLAY", ":" + *number}});
  if (!made) {
    failure_ = made.error().Text();
    return;
  }
  if ((*made)->Wait(std::chrono::minutes(3)) != 0) {
    failure_ = "no Wine prefix for the display: " + (*made)->Stderr();
    return;
  }
  display_ = ":" + *number;
}

// The prefix ends first, while its root and display still exist; then the variable gets its former
// state back, and the display goes last.
Desktop::~Desktop() {
  RunProgram({SourceDir() + "/tests/e2e/wine/wineprefix.sh", "end", root_}, {}, std::chrono::minutes(1));
  if (hadRoot_) {
    ::setenv("OMBIX_WINE_ROOT", oldRoot_.c_str(), 1);
  } else {
    ::unsetenv("OMBIX_WINE_ROOT");
  }
  x_.reset();
}

std::vector<std::string> Desktop::VisibleWindows() {
  return lines(xdotool(display_, {"search", "--onlyvisible", "--name", ""}).out);
}

namespace {

// Reads lines of the form KEY=VALUE: "WIDTH=800" gives the key "WIDTH" and 800. A window can close
// between the search and this call, so a failed status or a missing X line gives nullopt.
std::optional<Desktop::Window> geometry(const std::string& display, const std::string& id) {
  Ran r = xdotool(display, {"getwindowgeometry", "--shell", id});
  Desktop::Window w{id};
  bool any = false;
  for (const auto& l : lines(r.out)) {
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string k = l.substr(0, eq);
    int v = std::atoi(l.c_str() + eq + 1);
    if (k == "X") w.x = v, any = true;
    if (k == "Y") w.y = v;
    if (k == "WIDTH") w.width = v;
    if (k == "HEIGHT") w.height = v;
  }
  if (r.status != 0 || !any) return std::nullopt;
  return w;
}

}  // namespace

// Searches at least once, even with a limit of 0. The pattern is a regular expression, and of
// several matches the first is taken. If its geometry cannot be read, the result is nullopt
// without another try.
std::optional<Desktop::Window> Desktop::Find(const std::string& namePattern, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto found = lines(xdotool(display_, {"search", "--onlyvisible", "--name", namePattern}).out);
    if (!found.empty()) return geometry(display_, found.front());
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A popup here is a visible window that is not in before and has no name, as menus tend to be. The
// first round that finds one ends the wait, so a popup that opens later is not in the result.
std::vector<Desktop::Window> Desktop::NewPopups(const std::vector<std::string>& before,
                                                std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<Window> out;
    for (const auto& id : VisibleWindows()) {
      if (std::find(before.begin(), before.end(), id) != before.end()) continue;
      if (!base::TrimSpace(xdotool(display_, {"getwindowname", id}).out).empty()) continue;
      if (auto w = geometry(display_, id)) out.push_back(*w);
    }
    if (!out.empty() || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Move and click go in one call, and --sync holds the click back until the pointer has moved.
bool Desktop::Click(int x, int y, int button) {
  return xdotool(display_, {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click",
                            std::to_string(button)})
             .status == 0;
}

// Gives 0xRRGGBB; x and y must lie within the screen. Rows follow each other without gaps, three
// bytes a pixel: at width 800, x 2 and y 1 start at byte (800 + 2) * 3 = 2406.
std::uint32_t Desktop::Screen::At(int x, int y) const {
  std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i + 1])) << 8 |
         static_cast<unsigned char>(rgb[i + 2]);
}

// Xvfb keeps its screen as an XWD file: a header of big-endian words, the
// colour map, then the pixels (32 bits, the byte order the header says).
std::optional<Desktop::Screen> Desktop::Shot() {
  auto d = base::ReadFile(fbdir_ + "/Xvfb_screen0");
  // The fixed XWD header has 100 bytes; the last field read below starts at 76.
  if (!d || d->size() < 100) return std::nullopt;
  std::uint32_t headerSize = be32(*d, 0), width = be32(*d, 16), height = be32(*d, 20), byteOrder = be32(*d, 28),
                bitsPerPixel = be32(*d, 44), bytesPerLine = be32(*d, 48), colours = be32(*d, 76);
  // headerSize also covers the window name behind the fixed fields. A colour map entry has 12
  // bytes, so 256 colours put the pixels 3072 bytes after the header.
  std::size_t at = headerSize + static_cast<std::size_t>(colours) * 12;
  // The loops below index without checks and rely on this one for the rows. Other pixel sizes are
  // refused, since each pixel is read as four bytes.
  if (bitsPerPixel != 32 || d->size() < at + static_cast<std::size_t>(bytesPerLine) * height) return std::nullopt;
  Screen s;
  s.width = static_cast<int>(width);
  s.height = static_cast<int>(height);
  s.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows start bytesPerLine apart, which may be more than width * 4 when they are padded.
      const char* p = d->data() + at + static_cast<std::size_t>(y) * bytesPerLine + x * 4;
      // LSBFirst (0): blue, green, red, unused.
      if (byteOrder == 0) {
        s.rgb += {p[2], p[1], p[0]};
      } else {
        // The other byte order puts the unused byte first, then red, green and blue.
        s.rgb += {p[1], p[2], p[3]};
      }
    }
  }
  return s;
}

// Writes an 8-bit RGB PNG. Each row gets a filter byte in front, so a 2 by 2 picture packs 2 * (1
// + 6) = 14 bytes.
bool Desktop::SavePNG(const Screen& s, const std::string& path) {
  std::string raw;
  for (int y = 0; y < s.height; ++y) {
    raw += '\0';  // no filter
    raw.append(s.rgb, static_cast<std::size_t>(y) * s.width * 3, static_cast<std::size_t>(s.width) * 3);
  }
  // compressBound gives the largest size the result can have; compress then puts the real one into
  // size, and packed is cut to it.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
               raw.size()) != Z_OK) {
    return false;
  }
  packed.resize(size);
  // PNG stores numbers with the high byte first.
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&u32](const std::string& type, const std::string& data) {
    // The checksum covers the type and the data, while the length counts the data alone.
    std::string body = type + data;
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
    return u32(static_cast<std::uint32_t>(data.size())) + body + u32(static_cast<std::uint32_t>(crc));
  };
  // The zeros stand for deflate, the standard filter set and no interlacing.
  std::string header = u32(s.width) + u32(s.height) + std::string{8, 2, 0, 0, 0};  // 8 bits, RGB
  std::ofstream f(path, std::ios::binary);
  f << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", header) << chunk("IDAT", packed) << chunk("IEND", "");
  // A file that did not open, or a write that failed, leaves the stream in a failed state, which
  // gives false.
  return static_cast<bool>(f);
}

}  // namespace ombix::testing::wine
