// Small desktop actions: open a web address in the user's browser and copy a
// text to the clipboard. Only http and https addresses are opened. Any
// thread; OpenURL returns once the opener has started, CopyText blocks its
// caller until the clipboard tool is done.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/tasks.h"
#include "platform/process.h"

namespace ombix::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual base::Status OpenURL(const std::string& url) = 0;
  virtual base::Status CopyText(const std::string& text) = 0;
  // xdg-open with the address as one argument; xclip or wl-copy. On
  // Windows "rundll32 url.dll,FileProtocolHandler" and the address, and
  // "clip".
  static Desktop& Default();
};

// The longest wait for xclip or wl-copy; one still running then is ended
// with what it started.
inline constexpr base::Duration kDesktopLimit = std::chrono::seconds(60);

// The desktop of this machine. OpenURL starts xdg-open with the address as
// one argument and returns once it runs: xdg-open may wait for the browser
// it starts, and a sign-in must go on while the browser is open. It starts
// detached (a session of its own, standard streams on /dev/null, the
// default signal mask and dispositions rather than this process's blocked
// console signals and ignored SIGPIPE), and a reaping task of this object
// waits for it so that it leaves no zombie. CopyText runs xclip, or wl-copy
// under Wayland, through procs, fed the text on standard input, and waits
// at most limit.
// On Windows OpenURL starts "rundll32" with the two arguments
// "url.dll,FileProtocolHandler" and the address, as an ordinary process (no
// hidden window), and a reaping task waits for it; CopyText runs "clip" with
// a hidden window and without a console window, the text on its standard
// input as UTF-16 with a byte-order mark, which clip reads whatever the
// console's code page.
class SystemDesktop : public Desktop {
 public:
  explicit SystemDesktop(Processes& procs = Processes::Default(), base::Duration limit = kDesktopLimit)
      : procs_(procs), limit_(limit) {}
  // Openers still running are left to the system (they outlive this
  // process anyway); the reaping tasks end within a moment.
  ~SystemDesktop() override;
  base::Status OpenURL(const std::string& url) override;
  base::Status CopyText(const std::string& text) override;

 private:
  base::Status run(std::string program, std::vector<std::string> args, std::optional<std::string> input);
  Processes& procs_;
  base::Duration limit_;
  std::atomic<bool> closing_{false};
  base::Tasks reapers_;  // declared last: joined before closing_ goes
};

// Records what it was asked, for tests.
class RecordingDesktop : public Desktop {
 public:
  std::vector<std::string> opened, copied;
  base::Status OpenURL(const std::string& url) override;
  base::Status CopyText(const std::string& text) override {
    copied.push_back(text);
    return base::Ok();
  }
};

// The rule both share: an address is opened only when it is http(s).
bool OpenableURL(const std::string& url);

}  // namespace ombix::platform
