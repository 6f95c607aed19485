/*
 * Starts the opener and feeds the clipboard tool on Windows. OpenURL leaves the new process to a
 * reaping task and returns; CopyText encodes the text and goes through run, which waits.
 */
#include <windows.h>

#include <memory>

#include "base/wide.h"
#include "platform/desktop.h"
#include "platform/winspawn.h"

namespace ombix::platform {

base::Status SystemDesktop::OpenURL(const std::string& url) {
  if (!OpenableURL(url)) return base::Error("only http and https addresses are opened");
  win::SpawnPlan plan;
  plan.Program = "rundll32";
  plan.Args = {"url.dll,FileProtocolHandler", url};
  auto opener = win::Spawn(plan);
  if (!opener.has_value()) return opener.error();
  // Shared with the task, so that the handle outlives this call.
  auto process = std::make_shared<win::Handle>(std::move(opener->Process));
  (void)reapers_.Start([this, process] {
    while (::WaitForSingleObject(process->get(), 200) == WAIT_TIMEOUT) {
      if (closing_.load()) return;
    }
  });
  return base::Ok();
}

base::Status SystemDesktop::CopyText(const std::string& text) {
  std::wstring wide = TRY(base::Widen(text));
  // The byte-order mark, then each unit low byte first: U+2713 becomes 13 27.
  std::string bytes = "\xff\xfe";
  for (wchar_t c : wide) {
    bytes += static_cast<char>(c & 0xff);
    bytes += static_cast<char>((c >> 8) & 0xff);
  }
  return run("clip", {}, bytes);
}

}  // namespace ombix::platform
