/*
 * Turns a question, a prompt or a notice into one run of the platform's dialog program and reads
 * the answer from how that run ended. Ask, Prompt and the member Tell all go through show, which
 * cleans the strings, sets the time limit and calls Run, or execRun when Run is absent. Errors
 * stop here: callers get false, an empty string or nothing.
 */
#include "confirm/confirm.h"

#include <cstdio>

#include "base/text.h"
#include "platform/dialogs.h"
#include "platform/process.h"

namespace ombix::confirm {
namespace {

constexpr std::size_t kMaxBytes = 400;

}  // namespace

std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n') {
      out += ' ';
    } else if (u >= 32 && u != 127) {
      // Bytes from 128 up pass, so UTF-8 text stays whole; a carriage return is dropped.
      out += c;
    }
  }
  if (out.size() > kMaxBytes) {
    // out[400] is the first byte to go. While it is a UTF-8 continuation byte the cut moves back:
    // a three-byte character at 398 to 400 gives a cut at 398, dropping it whole.
    std::size_t cut = kMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

base::Result<std::string> execRun(const base::ContextPtr& ctx, const std::vector<std::string>& extraEnv,
                                  const std::string& program, const std::vector<std::string>& args) {
  if (!platform::HasDisplay()) return platform::ErrNoDisplay;
  platform::Command cmd;
  cmd.Program = program;
  cmd.Args = args;
  cmd.Env = platform::WithEnv(platform::Environ(), extraEnv);
  cmd.Hidden = true;
  platform::Outcome out = TRY(platform::Processes::Default().Run(ctx, cmd));
  if (auto failed = out.Failure()) return *failed;
  return base::TrimSpace(out.Stdout);
}

base::Result<std::string> Windows::show(const base::ContextPtr& ctx, platform::DialogKind kind, std::string_view title,
                                        std::string_view text) {
  // A null ctx is replaced by the background context, and a zero or negative Limit by
  // kDialogLimit.
  auto limit = base::Context::WithTimeout(ctx ? ctx : base::Context::Background(),
                                          Limit > base::Duration::zero() ? Limit : base::Duration(kDialogLimit));
  std::string t = clean(title), x = clean(text);
  platform::DialogCommand d = platform::DialogFor(kind, t, x);
  std::vector<std::string> extra = {"CAD_TITLE=" + t, "CAD_TEXT=" + x};
  auto r = Run ? Run(limit, extra, d.Program, d.Args) : execRun(limit, extra, d.Program, d.Args);
  limit->Cancel();
  return r;
}

bool Windows::Ask(const base::ContextPtr& ctx, std::string_view title, std::string_view text) {
  // Only the platform's Yes counts; No, a closed box, the time limit and a
  // failed start are all No.
  return platform::DialogSaysYes(show(ctx, platform::DialogKind::kAsk, title, text));
}

std::string Windows::Prompt(const base::ContextPtr& ctx, std::string_view title, std::string_view text) {
  auto r = show(ctx, platform::DialogKind::kPrompt, title, text);
  // Trimmed here as well, since a supplied Run may return its output as it came.
  return r.has_value() ? base::TrimSpace(*r) : "";
}

void Windows::Tell(const base::ContextPtr& ctx, std::string_view title, std::string_view text) {
  auto r = show(ctx, platform::DialogKind::kTell, title, text);
  // Only a missing display brings the text to standard error; other failures are dropped.
  if (!r.has_value() && base::Is(r.error(), platform::ErrNoDisplay)) {
    std::fprintf(stderr, "ombix-app: %s: %s\n", clean(title).c_str(), clean(text).c_str());
  }
}

std::shared_ptr<Asker> ForOS() { return std::make_shared<Windows>(); }

void Tell(Asker* asker, const base::ContextPtr& ctx, std::string_view title, std::string_view text) {
  // A null asker is allowed: dynamic_cast gives null for it.
  if (auto* teller = dynamic_cast<Teller*>(asker)) teller->Tell(ctx, title, text);
}

}  // namespace ombix::confirm
