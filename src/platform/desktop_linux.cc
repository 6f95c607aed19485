#include <cstdlib>

#include "platform/desktop.h"
#include "platform/successor.h"

namespace ombix::platform {

base::Status SystemDesktop::OpenURL(const std::string& url) {
  if (!OpenableURL(url)) return base::Error("only http and https addresses are opened");
  auto opener = Successor::Start("xdg-open", {url}, {});
  if (!opener.has_value()) return opener.error();
  auto child = std::make_shared<Successor>(std::move(*opener));
  bool started = reapers_.Start([this, child] {
    while (!child->Wait(std::chrono::milliseconds(200)).has_value()) {
      if (closing_.load()) return;
    }
  });
  // Without a task the child is reaped at once or, when it still runs,
  // becomes the system's at this process's end.
  if (!started) (void)child->Wait(std::chrono::milliseconds(0));
  return base::Ok();
}

base::Status SystemDesktop::CopyText(const std::string& text) {
  if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) return run("wl-copy", {}, text);
  return run("xclip", {"-selection", "clipboard"}, text);
}

}  // namespace ombix::platform
