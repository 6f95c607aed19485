// Small desktop actions: open a web address in the user's browser and copy a
// text to the clipboard. Only http and https addresses are opened. Any
// thread; each call blocks only its caller.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/process.h"

namespace ombix::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual base::Status OpenURL(const std::string& url) = 0;
  virtual base::Status CopyText(const std::string& text) = 0;
  // xdg-open with the address as one argument; xclip or wl-copy.
  static Desktop& Default();
};

// The longest wait for xdg-open, xclip or wl-copy; one still running then
// is ended with what it started.
inline constexpr base::Duration kDesktopLimit = std::chrono::seconds(60);

// The desktop of this machine: xdg-open with the address as one argument;
// xclip, or wl-copy under Wayland, fed the text on standard input. Each runs
// through procs, so that it starts with the default signal mask and
// dispositions (not the blocked console signals and the ignored SIGPIPE of
// this process), no descriptor of this process but its standard streams, and
// a wait of at most limit.
class SystemDesktop : public Desktop {
 public:
  explicit SystemDesktop(Processes& procs = Processes::Default(), base::Duration limit = kDesktopLimit)
      : procs_(procs), limit_(limit) {}
  base::Status OpenURL(const std::string& url) override;
  base::Status CopyText(const std::string& text) override;

 private:
  base::Status run(std::string program, std::vector<std::string> args, std::optional<std::string> input);
  Processes& procs_;
  base::Duration limit_;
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
