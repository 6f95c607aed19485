#include "platform/process.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/timer.h"
#include "base/wide.h"
#include "platform/winspawn.h"

namespace ombix::platform {
namespace {

using base::Error;
using win::Handle;

// The exit status a job's end gives its processes; read back as a kill.
constexpr UINT kKilledStatus = 0xC000013A;  // STATUS_CONTROL_C_EXIT, as a console's close gives

// One end of a pipe that this process reads or writes with overlapped I/O,
// so that one thread can wait for the child, its output and its input at
// once, and a wait can be given up. The child's end is an ordinary
// inheritable handle.
struct Pipe {
  Handle h;
  Handle event;  // manual reset, set when the pending operation completed
  OVERLAPPED ov{};
  bool pending = false;
  char buf[65536];

  // Waits for the pending operation and gives what it moved; false at the
  // end of the pipe or on an error.
  bool finish(DWORD& n, bool wait) {
    pending = false;
    n = 0;
    return ::GetOverlappedResult(h.get(), &ov, &n, wait ? TRUE : FALSE) != 0;
  }
  // Cancels what is pending and waits for it to give its buffer back.
  void cancel() {
    if (!pending) return;
    ::CancelIoEx(h.get(), &ov);
    DWORD n = 0;
    finish(n, true);
  }
  void close() {
    cancel();
    h.reset();
  }
  ~Pipe() { cancel(); }
};

base::Status makePipe(Pipe& mine, Handle& theirs, bool parentReads) {
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\ombix-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  DWORD dir = parentReads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  // One instance, made first by this process and closed to other machines:
  // nobody else can take the child's end.
  mine.h.reset(::CreateNamedPipeW(name.c_str(), dir | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
                                  nullptr));
  if (!mine.h) return base::LastError("pipe");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  theirs.reset(::CreateFileW(name.c_str(), parentReads ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING, 0,
                             nullptr));
  if (!theirs) return base::LastError("pipe");
  mine.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!mine.event) return base::LastError("pipe");
  mine.ov.hEvent = mine.event.get();
  return base::Ok();
}

// Starts a read into p.buf. False when the pipe ended at once.
bool startRead(Pipe& p) {
  ::ResetEvent(p.event.get());
  p.ov.Offset = p.ov.OffsetHigh = 0;
  if (::ReadFile(p.h.get(), p.buf, sizeof p.buf, nullptr, &p.ov) || ::GetLastError() == ERROR_IO_PENDING) {
    p.pending = true;
    return true;
  }
  return false;
}

bool startWrite(Pipe& p, std::string_view data) {
  ::ResetEvent(p.event.get());
  p.ov.Offset = p.ov.OffsetHigh = 0;
  DWORD n = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
  if (::WriteFile(p.h.get(), data.data(), n, nullptr, &p.ov) || ::GetLastError() == ERROR_IO_PENDING) {
    p.pending = true;
    return true;
  }
  return false;
}

void keep(std::string& out, const char* p, DWORD n, std::size_t limit) {
  std::size_t room = out.size() < limit ? limit - out.size() : 0;
  out.append(p, std::min<std::size_t>(room, n));
}

// Takes what the pipe holds now without waiting for more: the child has
// ended, and a child of its own may keep the pipe open for ever.
void drain(Pipe& p, std::string& out, std::size_t limit) {
  if (!p.h) return;
  DWORD n = 0;
  if (p.pending && ::WaitForSingleObject(p.event.get(), 0) == WAIT_OBJECT_0) {
    if (p.finish(n, false)) keep(out, p.buf, n, limit);
  }
  p.cancel();
  for (;;) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(p.h.get(), nullptr, 0, nullptr, &avail, nullptr) || avail == 0) break;
    if (!startRead(p)) break;
    if (!p.finish(n, true) || n == 0) break;
    keep(out, p.buf, n, limit);
  }
  p.close();
}

// A job holds the child and everything it starts, so that ending the job
// ends the whole tree, as a process group does elsewhere. The job does not
// kill on close: what the child leaves running when it exits by itself
// stays, as it would elsewhere. A process started to break away (a
// successor copy, which elsewhere leaves the group for a session of its
// own) may leave it.
base::Result<Handle> makeJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return base::LastError("job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return base::LastError("job object");
  }
  return job;
}

// Starts the child suspended, puts it in the job and only then lets it run,
// so that nothing it starts escapes the job.
base::Result<win::Spawned> spawnInJob(const Command& cmd, HANDLE job, HANDLE in, HANDLE out, HANDLE err) {
  win::SpawnPlan plan;
  plan.Program = cmd.Program;
  plan.Args = cmd.Args;
  plan.Env = &cmd.Env;
  plan.Dir = cmd.Dir;
  plan.In = in;
  plan.Out = out;
  plan.Err = err;
  plan.Flags = CREATE_SUSPENDED | (cmd.Hidden ? CREATE_NO_WINDOW : 0);
  plan.HideWindow = cmd.Hidden;
  win::Spawned s = TRY(win::Spawn(plan));
  if (!::AssignProcessToJobObject(job, s.Process.get())) {
    auto e = base::LastError("start " + cmd.Program);
    ::TerminateProcess(s.Process.get(), kKilledStatus);
    return e;
  }
  ::ResumeThread(s.Thread.get());
  s.Thread.reset();
  return s;
}

struct Child {
  std::mutex mu;
  HANDLE job = nullptr;
  bool reaped = false;
  bool stopped = false;
  bool killed = false;
  std::uint64_t timer = 0;
};

void killJob(Child& c) {
  if (c.reaped) return;
  c.killed = true;
  ::TerminateJobObject(c.job, kKilledStatus);
}

void readExit(HANDLE process, bool killed, Outcome& out) {
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  if (killed && code == kKilledStatus) {
    out.ExitCode = -1;
    out.Signal = 9;
  } else {
    out.ExitCode = static_cast<int>(code);
  }
}

class WinProcesses : public Processes {
 public:
  base::Result<Outcome> Run(const base::ContextPtr& ctx, const Command& cmd) override;
};

base::Result<Outcome> WinProcesses::Run(const base::ContextPtr& ctx, const Command& cmd) {
  if (ctx) {
    if (auto err = ctx->Err()) return *err;
  }
  if (cmd.Program.empty()) return Error("start: no program");

  Pipe outP, errP, inP;
  Handle outW, errW, inR;
  TRY(makePipe(outP, outW, true));
  TRY(makePipe(errP, errW, true));
  if (cmd.Stdin) {
    TRY(makePipe(inP, inR, false));
  } else {
    inR = TRY(win::NullDevice(false));
  }
  Handle job = TRY(makeJob());
  win::Spawned child = TRY(spawnInJob(cmd, job.get(), inR.get(), outW.get(), errW.get()));
  outW.reset();
  errW.reset();
  inR.reset();

  auto state = std::make_shared<Child>();
  state->job = job.get();
  base::Context::CallbackId hook = 0;
  if (ctx) {
    base::Duration grace = cmd.Grace;
    hook = ctx->OnDone([state, grace] {
      std::lock_guard<std::mutex> l(state->mu);
      if (state->reaped) return;
      state->stopped = true;
      if (grace <= base::Duration::zero()) {
        killJob(*state);
        return;
      }
      state->timer = base::TimerAt(base::SteadyClock::now() + grace, [state] {
        std::lock_guard<std::mutex> g(state->mu);
        killJob(*state);
      });
    });
  }

  Outcome out;
  std::string* streams[2] = {&out.Stdout, &out.Stderr};
  Pipe* readers[2] = {&outP, &errP};
  std::string_view input = cmd.Stdin ? std::string_view(*cmd.Stdin) : std::string_view();
  if (inP.h && input.empty()) inP.close();
  for (Pipe* r : readers) {
    if (!startRead(*r)) r->close();
  }
  if (inP.h && !startWrite(inP, input)) inP.close();
  bool exited = false;
  while (!exited) {
    HANDLE waits[4];
    int which[4];
    DWORD n = 0;
    waits[n] = child.Process.get();
    which[n++] = 3;
    for (int i = 0; i < 2; ++i) {
      if (!readers[i]->h) continue;
      waits[n] = readers[i]->event.get();
      which[n++] = i;
    }
    if (inP.h) {
      waits[n] = inP.event.get();
      which[n++] = 2;
    }
    DWORD r = ::WaitForMultipleObjects(n, waits, FALSE, INFINITE);
    if (r >= WAIT_OBJECT_0 + n) break;
    int w = which[r - WAIT_OBJECT_0];
    DWORD moved = 0;
    if (w < 2) {
      Pipe& p = *readers[w];
      if (p.finish(moved, false)) keep(*streams[w], p.buf, moved, cmd.OutputLimit);
      if (!startRead(p)) p.close();
    } else if (w == 2) {
      if (!inP.finish(moved, false)) {
        inP.close();  // the child closed its input
        continue;
      }
      input.remove_prefix(std::min<std::size_t>(moved, input.size()));
      if (input.empty() || !startWrite(inP, input)) inP.close();
    } else {
      exited = true;
    }
  }
  // What the child wrote before it ended is still in the pipes.
  for (int i = 0; i < 2; ++i) drain(*readers[i], *streams[i], cmd.OutputLimit);
  inP.close();
  ::WaitForSingleObject(child.Process.get(), INFINITE);

  if (ctx) ctx->RemoveOnDone(hook);
  bool stopped, killed;
  {
    std::lock_guard<std::mutex> l(state->mu);
    state->reaped = true;
    stopped = state->stopped;
    killed = state->killed;
    if (state->timer) base::TimerCancel(state->timer);
  }
  readExit(child.Process.get(), killed, out);
  if (stopped && ctx) out.Stopped = ctx->Err();
  return out;
}

}  // namespace

struct Stream::State {
  std::mutex mu;  // guards reaped and killed
  win::Spawned child;
  Handle job;
  bool reaped = false;
  bool killed = false;
  bool waited = false;
  Pipe out;
  Pipe err;
  std::mutex inMu;  // held by Write while it writes
  Pipe in;
  std::atomic<bool> closing{false};
  Handle wake;     // set by CloseInput
  Handle errStop;  // set once the child has ended
  ErrorSink sink;
  std::thread errCopier;
};

namespace {

// Hands the child's standard error to the sink until it ends, or until the
// child ended and what it left in the pipe was taken (a child of the child
// may keep the pipe open).
void copyErrors(Stream::State& s) {
  std::string rest;
  for (;;) {
    if (!startRead(s.err)) return;
    HANDLE waits[2] = {s.err.event.get(), s.errStop.get()};
    DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) {
      DWORD n = 0;
      if (!s.err.finish(n, false)) return;
      if (s.sink && n > 0) s.sink(std::string_view(s.err.buf, n));
      continue;
    }
    drain(s.err, rest, std::size_t{16} << 20);
    if (s.sink && !rest.empty()) s.sink(rest);
    return;
  }
}

}  // namespace

base::Result<std::unique_ptr<Stream>> Stream::Start(const Command& cmd, ErrorSink stderrSink) {
  if (cmd.Program.empty()) return Error("start: no program");
  auto s = std::make_shared<State>();
  Handle inR, outW, errW;
  TRY(makePipe(s->in, inR, false));
  TRY(makePipe(s->out, outW, true));
  TRY(makePipe(s->err, errW, true));
  s->wake.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  s->errStop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!s->wake || !s->errStop) return base::LastError("event");
  s->job = TRY(makeJob());
  s->child = TRY(spawnInJob(cmd, s->job.get(), inR.get(), outW.get(), errW.get()));
  s->sink = std::move(stderrSink);
  State* raw = s.get();
  s->errCopier = std::thread([raw] { copyErrors(*raw); });
  return std::unique_ptr<Stream>(new Stream(std::move(s)));
}

Stream::~Stream() {
  if (!s_->waited) {
    Kill();
    (void)Wait();
  }
}

base::Status Stream::Write(std::string_view data) {
  std::lock_guard<std::mutex> l(s_->inMu);
  while (!data.empty()) {
    if (s_->closing.load() || !s_->in.h) return Error("write: the input is closed");
    if (!startWrite(s_->in, data)) return base::LastError("write");
    HANDLE waits[2] = {s_->in.event.get(), s_->wake.get()};
    DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0) {
      s_->in.cancel();
      return Error("write: the input is closed");
    }
    DWORD n = 0;
    if (!s_->in.finish(n, false)) return base::LastError("write");
    data.remove_prefix(std::min<std::size_t>(n, data.size()));
  }
  return base::Ok();
}

void Stream::CloseInput() {
  if (!s_->closing.exchange(true)) ::SetEvent(s_->wake.get());
  std::lock_guard<std::mutex> l(s_->inMu);
  s_->in.close();
}

base::Result<std::size_t> Stream::Read(char* buf, std::size_t n) {
  Pipe& p = s_->out;
  if (!p.h) return std::size_t{0};
  ::ResetEvent(p.event.get());
  p.ov.Offset = p.ov.OffsetHigh = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20));
  if (!::ReadFile(p.h.get(), buf, want, nullptr, &p.ov) && ::GetLastError() != ERROR_IO_PENDING) {
    DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
    return Error("read: " + base::SystemErrorText(e));
  }
  DWORD got = 0;
  if (!::GetOverlappedResult(p.h.get(), &p.ov, &got, TRUE)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
    return Error("read: " + base::SystemErrorText(e));
  }
  return static_cast<std::size_t>(got);
}

void Stream::Kill() {
  std::lock_guard<std::mutex> l(s_->mu);
  if (s_->reaped) return;
  s_->killed = true;
  ::TerminateJobObject(s_->job.get(), kKilledStatus);
}

Outcome Stream::Wait() {
  Outcome out;
  if (s_->waited) return out;
  ::WaitForSingleObject(s_->child.Process.get(), INFINITE);
  bool killed;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->reaped = true;
    killed = s_->killed;
  }
  readExit(s_->child.Process.get(), killed, out);
  ::SetEvent(s_->errStop.get());
  if (s_->errCopier.joinable()) s_->errCopier.join();
  s_->waited = true;
  return out;
}

Processes& Processes::Default() {
  static WinProcesses p;
  return p;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) out.push_back(base::Narrow(e));
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace ombix::platform
