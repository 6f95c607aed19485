/*
 * Holds what the platforms share: the rule an address must pass, the bounded run of a clipboard
 * tool, and the shutdown. Each OpenURL asks OpenableURL before it acts. The destructor raises
 * closing_ and then joins the reaping tasks, which look at that flag between waits.
 */
#include "platform/desktop.h"

#include "base/text.h"

namespace ombix::platform {

bool OpenableURL(const std::string& url) {
  std::string lower = base::ToLowerASCII(url.substr(0, 8));
  if (!(lower.starts_with("https://") || lower.starts_with("http://"))) return false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

base::Status RecordingDesktop::OpenURL(const std::string& url) {
  if (!OpenableURL(url)) return base::Error("only http and https addresses are opened");
  opened.push_back(url);
  return base::Ok();
}

base::Status SystemDesktop::run(std::string program, std::vector<std::string> args,
                                std::optional<std::string> input) {
  Command c;
  c.Program = std::move(program);
  c.Args = std::move(args);
  c.Env = Environ();
  c.Stdin = std::move(input);
  c.OutputLimit = 64 * 1024;  // read only to keep the child from blocking
  c.Hidden = true;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), limit_);
  auto done = procs_.Run(ctx, c);
  ctx->Cancel();
  if (!done.has_value()) return done.error();
  if (auto failed = done->Failure()) return base::Error::Wrap(c.Program, *failed);
  return base::Ok();
}

SystemDesktop::~SystemDesktop() {
  // Set before the wait: a reaper whose opener still runs leaves its loop only on seeing the flag.
  closing_.store(true);
  reapers_.Wait();
}

Desktop& Desktop::Default() {
  static SystemDesktop d;
  return d;
}

}  // namespace ombix::platform
