// The audit log "audit.log" in the state folder: one compact JSON line per
// carried call, failed model preparation or failed material sync, with the
// members "app", "code", "ms", "ok", "source", "tool" and "ts" in that order.
// A log of 4 MiB or more is moved aside under "audit.log.1" before the next
// line. Append never fails to its caller: a line that cannot be written is
// lost, and the call it describes is not affected. Append may be called from
// any number of threads; whole appends are serialised, so lines never
// interleave.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/clock.h"

namespace ombix::app {

inline constexpr const char kAuditFileName[] = "audit.log";
// The size at which the log is moved aside before the next line.
inline constexpr std::uint64_t kAuditRotateBytes = 4194304;

// One line of the log, without its line feed.
std::string AuditLine(std::string_view source, std::string_view app, std::string_view tool, bool ok,
                      std::string_view code, std::int64_t ms, base::WallClock::time_point ts);

class AuditLog {
 public:
  AuditLog(std::string dir, base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

  // Appends one line; "ms" counts from start on the clock's steady time.
  void Append(std::string_view source, std::string_view app, std::string_view tool, bool ok, std::string_view code,
              base::SteadyClock::time_point start);

  std::string Path() const;

 private:
  const std::string dir_;
  base::Clock& clock_;
  base::Mutex mu_;  // logMu: one whole append at a time
};

}  // namespace ombix::app
