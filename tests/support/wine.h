// Programs of the Windows build started from the Linux end-to-end tests
// under Wine. One prefix serves a test run (tests/e2e/wine/wineprefix.sh
// makes it once, under a lock, with a kept wineserver, so that a program
// starts in about a tenth of a second). Every program sees the test's home:
// HOME, and USERPROFILE, LOCALAPPDATA, APPDATA, HOMEDRIVE and HOMEPATH in
// their Windows form (Z:\...), which is also where the prefix's Documents
// known folder lies. The program runs as the wine64 process itself, in a
// process group of its own: its standard streams, its exit status, a signal
// (SIGINT arrives as Ctrl+C, SIGKILL ends it) and its loopback ports are the
// Linux test's as for any peer. Linux only; safe from the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "support.h"

namespace ombix::testing::wine {

// The folder of the Windows build (OMBIX_WINDOWS_BUILD), "" when this build
// was configured without one.
std::string BuildDir();
// The program at inBuild (e.g. "tests/wine/wine_probe.exe") of that build.
std::string Program(const std::string& inBuild);

// One of Wine's own programs of the prefix ("reg.exe"), as a Linux path.
std::string SystemProgram(const std::string& name);

// The folder of the prefix and its server (OMBIX_WINE_ROOT of the test's
// environment, else the one this build names), and the prefix in it.
std::string Root();
std::string Prefix();

// A Linux path as the Windows program names it (Z: is the Linux root), and
// back: Z:\... and the prefix's C:\... as Linux paths, "" for anything else.
std::string WindowsPath(const std::string& linuxPath);
std::string LinuxPath(const std::string& windowsPath);

// The live Wine processes of the Windows program at linuxPath, or, with
// under, of every program in that folder and below: found by the first word
// of their command line, the program's path as it was started (its Linux
// form from the harness, its Windows form from another Windows program).
std::vector<int> Running(const std::string& linuxPath, bool under = false);

// Makes the prefix and its kept server when they are missing.
base::Status Ready();

// The environment of a Windows program whose home folder is home (a Linux
// path; AppData/Local and AppData/Roaming under it): Wine's own variables
// and the folders of the home.
std::map<std::string, std::string> Environment(const std::string& home);
// The environment a Linux test made for a program, as the Windows program
// takes it: every value that is an absolute Linux path in its Windows form
// (but HOME and the XDG_ folders, which are Wine's and the Linux peers'),
// HOMEDRIVE and HOMEPATH from USERPROFILE, Wine's variables, and the
// harness's own TMPDIR (Wine's way to the prefix's server).
std::map<std::string, std::string> ForWindows(std::map<std::string, std::string> env);
// The command line that starts the Windows program under Wine.
std::vector<std::string> Command(const std::string& program);

// Starts the Windows program (a Linux path) with args under Wine, with
// Environment(home) and extraEnv on top.
base::Result<std::unique_ptr<Peer>> Start(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& home, std::map<std::string, std::string> extraEnv = {},
                                          Input input = Input::kNone);
// The same, run to its end (at most limit); standard output without the
// carriage returns of Wine's console.
Ran Run(const std::string& program, const std::vector<std::string>& args, const std::string& home,
        std::map<std::string, std::string> extraEnv = {}, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A desktop for the notification area: an Xvfb display of its own whose
// screen is also a file (its framebuffer, read for screenshots), and a Wine
// prefix of its own whose desktop starts on that display (a prefix whose
// desktop began without one has no notification area). While the object
// lives, the functions above use that prefix (OMBIX_WINE_ROOT); its end
// ends the prefix's programs and removes it. Under Wine the notification
// area is the window "Wine System Tray".
class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  // Empty when the display or the prefix did not come up (why: Failure()).
  const std::string& Display() const { return display_; }
  const std::string& Failure() const { return failure_; }

  struct Window {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The first visible window whose name matches the pattern (xdotool's), at
  // most limit.
  std::optional<Window> Find(const std::string& namePattern,
                             std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The visible windows without a name that were not there before (popup
  // menus), waiting at most limit for the first.
  std::vector<Window> NewPopups(const std::vector<std::string>& before,
                                std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<std::string> VisibleWindows();
  // A click of the button (1 left, 3 right) at the point.
  bool Click(int x, int y, int button);

  // The screen as RGB bytes, three a pixel, row by row.
  struct Screen {
    int width = 0, height = 0;
    std::string rgb;
    std::uint32_t At(int x, int y) const;  // 0xRRGGBB
  };
  std::optional<Screen> Shot();
  // Writes the screen as a PNG file, for a person to look at.
  static bool SavePNG(const Screen& s, const std::string& path);

 private:
  std::unique_ptr<Peer> x_;
  std::string display_, failure_, root_, fbdir_, oldRoot_;
  bool hadRoot_ = false;
  TempDir tmp_;
};

}  // namespace ombix::testing::wine
