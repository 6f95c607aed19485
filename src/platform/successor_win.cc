#include "platform/successor.h"

#include <windows.h>

#include <algorithm>

#include "base/wide.h"
#include "platform/process.h"
#include "platform/winspawn.h"

namespace ombix::platform {
namespace {

// A kill reads as a SIGKILL does elsewhere: 128 + 9.
constexpr UINT kKilledStatus = 137;

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

base::Result<Successor> Successor::Start(const std::string& program, const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& extraEnv) {
  std::vector<std::string> extra;
  for (const auto& [k, v] : extraEnv) extra.push_back(k + "=" + v);
  std::vector<std::string> env = WithEnv(Environ(), extra);
  win::Handle in = TRY(win::NullDevice(false));
  win::Handle out = TRY(win::NullDevice(true));
  win::SpawnPlan plan;
  plan.Program = program;
  plan.Args = args;
  plan.Env = &env;
  plan.In = in.get();
  plan.Out = plan.Err = out.get();
  plan.HideWindow = true;
  // Detached from this console and in a group of its own, so that neither
  // the console's end nor its Ctrl+C reaches the copy; outside this
  // process's job, so that the job's end does not take the copy with it.
  plan.Flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  auto s = win::Spawn(plan);
  if (!s.has_value()) {
    // A job that allows no breakaway refuses the flag; the copy then shares
    // this process's job, as every process started here would.
    plan.Flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    s = win::Spawn(plan);
  }
  if (!s.has_value()) return s.error();
  return Successor(static_cast<pid_t>(s->Pid), reinterpret_cast<std::intptr_t>(s->Process.release()));
}

Successor::Successor(Successor&& o) noexcept
    : pid_(o.pid_), handle_(o.handle_), status_(o.status_), reaped_(o.reaped_.load()) {
  o.pid_ = -1;
  o.handle_ = -1;
}

Successor& Successor::operator=(Successor&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) ::CloseHandle(handleOf(handle_));
    pid_ = o.pid_;
    handle_ = o.handle_;
    status_ = o.status_;
    reaped_ = o.reaped_.load();
    o.pid_ = -1;
    o.handle_ = -1;
  }
  return *this;
}

Successor::~Successor() {
  if (handle_ != -1) ::CloseHandle(handleOf(handle_));
}

std::optional<int> Successor::reap(bool block) {
  if (status_) return status_;
  if (handle_ == -1) return std::nullopt;
  if (::WaitForSingleObject(handleOf(handle_), block ? INFINITE : 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(handleOf(handle_), &code)) return std::nullopt;
  status_ = static_cast<int>(code);
  reaped_ = true;
  return status_;
}

int Successor::WaitExit() { return reap(true).value_or(-1); }

std::optional<int> Successor::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (handle_ == -1) return std::nullopt;
  DWORD ms = static_cast<DWORD>(std::clamp<std::int64_t>(limit.count(), 0, INFINITE - 1));
  if (::WaitForSingleObject(handleOf(handle_), ms) != WAIT_OBJECT_0) return std::nullopt;
  return reap(true);
}

bool Successor::Kill() {
  if (handle_ == -1 || reaped_) return false;
  // The handle keeps the process's id from going to another process, and
  // an ended process is not signalled.
  if (::WaitForSingleObject(handleOf(handle_), 0) == WAIT_OBJECT_0) return false;
  return ::TerminateProcess(handleOf(handle_), kKilledStatus) != 0;
}

}  // namespace ombix::platform
