#include "app/audit.h"

#include <chrono>
#include <filesystem>

#include "base/fileio.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/json.h"
#include "base/rfc3339.h"

namespace ombix::app {

std::string AuditLine(std::string_view source, std::string_view app, std::string_view tool, bool ok,
                      std::string_view code, std::int64_t ms, base::WallClock::time_point ts) {
  base::json::Writer w;
  w.BeginObject();
  w.Member("app", app);
  w.Member("code", code);
  w.Key("ms").Int(ms);
  w.Member("ok", ok);
  w.Member("source", source);
  w.Member("tool", tool);
  w.Member("ts", base::FormatRFC3339Seconds(ts));
  w.EndObject();
  return w.Take();
}

std::string AuditLog::Path() const { return base::JoinPath(dir_, kAuditFileName); }

void AuditLog::Append(std::string_view source, std::string_view app, std::string_view tool, bool ok,
                      std::string_view code, base::SteadyClock::time_point start) {
  base::MutexLock l(mu_);
  const std::string path = Path();
  std::error_code ec;
  const auto size = std::filesystem::file_size(base::FsPath(path), ec);
  if (!ec && size >= kAuditRotateBytes) {
    // Keep one older log beside the current one; a failed move only means the
    // log grows on.
    (void)base::Rename(path, path + ".1");
  }
  auto file = base::File::Open(path, base::kAppend | base::kCreate, 0600);
  if (!file.has_value()) return;
  auto elapsed = clock_.Steady() - start;
  if (elapsed < base::Duration::zero()) elapsed = base::Duration::zero();
  std::string line =
      AuditLine(source, app, tool, ok, code,
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), clock_.Now());
  line += '\n';
  // One write at the end, so that a reader (or another process appending)
  // never sees half a line of ours between two of its own.
  (void)file->WriteAll(line);
}

}  // namespace ombix::app
