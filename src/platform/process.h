// Child processes: a program started with an argument list (never through a
// shell) and an exact environment, both output streams read at the same time,
// and its whole process group (on Windows: its job object, which holds the
// child and whatever it starts) ended when the caller's context ends. Every
// descriptor or handle of this process stays out of the child except its
// three standard streams. Processes::Default() runs real programs; FakeProcesses records the
// commands and answers them, for tests. Run may be called from any thread;
// each call blocks only its caller.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace ombix::platform {

struct Command {
  // A path, or a bare name looked up in this process's PATH.
  std::string Program;
  // The arguments after the program's name, each passed as it is.
  std::vector<std::string> Args;
  // The child's whole environment as "NAME=value" entries; nothing else is
  // inherited. Environ() and WithEnv build the usual cases.
  std::vector<std::string> Env;
  // The child's working folder; empty keeps this process's.
  std::string Dir;
  // Bytes written to the child's standard input, which is then closed; when
  // absent the child reads the null device.
  std::optional<std::string> Stdin;
  // Bytes kept of each output stream; the rest is read and dropped so that
  // the child never blocks on a full pipe.
  std::size_t OutputLimit = std::size_t{16} << 20;
  // What the end of the context does: with no grace the process group is
  // killed at once; with a grace it is sent SIGINT first and killed when it
  // still runs after the grace. Windows has no interrupt for such a child:
  // there it is left the grace and then killed.
  base::Duration Grace{0};
  // For the short system tools: on Windows the child starts with a hidden
  // window and without a console window (CREATE_NO_WINDOW). Without it a
  // child starts plainly. No meaning elsewhere.
  bool Hidden = false;
};

struct Outcome {
  int ExitCode = -1;  // the exit status; -1 when a signal ended the child
  // The signal that ended the child, or 0; on Windows 9 (a kill) when the
  // end of the context or Kill ended its job.
  int Signal = 0;
  std::string Stdout;
  std::string Stderr;
  // The context's error when its end stopped the child.
  std::optional<base::Error> Stopped;

  // Nothing when the child exited with status 0 by itself; otherwise how the
  // run ended ("exit status 3", "signal: killed", or the context's error).
  std::optional<base::Error> Failure() const;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Starts cmd and waits until the child has exited. Fails only when the
  // child could not be started (or ctx had already ended); how the child
  // ended is in the Outcome. When the child exits, output that its own
  // children still write is no longer waited for.
  virtual base::Result<Outcome> Run(const base::ContextPtr& ctx, const Command& cmd) = 0;

  static Processes& Default();
};

// A child that runs beside its caller with its standard input and output
// as streams: what it prints is read as it comes, its input is written
// piece by piece and closed on request, and its standard error is handed
// to a callback chunk by chunk (on a thread of its own) as it comes. Like
// Run: no shell, an exact environment, a process group of its own, and no
// descriptor of this process reaches it. Write and CloseInput may be called
// from one thread, Read from another and Kill from any; Wait once.
class Stream {
 public:
  using ErrorSink = std::function<void(std::string_view chunk)>;
  // cmd's Stdin, OutputLimit and Grace are not used.
  static base::Result<std::unique_ptr<Stream>> Start(const Command& cmd, ErrorSink stderrSink);
  ~Stream();  // kills the group and waits when Wait was not called
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Writes all of data to the child's input; fails when the child closed
  // it, when CloseInput was called, or on a write error.
  base::Status Write(std::string_view data);
  // Closes the child's input (the child reads its end); a Write blocked on a
  // full pipe returns an error. Closing twice is harmless.
  void CloseInput();
  // Up to n bytes of the child's output: 0 at its end.
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  // SIGKILL to the child's process group (on Windows: its job) while the
  // child is not reaped.
  void Kill();
  // Waits for the child to exit and for its standard error to be handed
  // on; ExitCode and Signal as in Run (no output kept).
  Outcome Wait();

  struct State;

 private:
  explicit Stream(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// This process's environment as a list (UTF-8 on every platform).
std::vector<std::string> Environ();

// env with the entries of extra added; an entry of env whose name (the text
// before the first "=") is also named in extra is dropped, so that each
// added entry is the one the child reads. On Windows names are compared
// without regard to case, as the system compares them.
std::vector<std::string> WithEnv(std::vector<std::string> env, const std::vector<std::string>& extra);

// Records every command and answers it with the handler (an Outcome with
// exit status 0 and no output when none is set).
class FakeProcesses : public Processes {
 public:
  using Handler = std::function<base::Result<Outcome>(const base::ContextPtr&, const Command&)>;
  explicit FakeProcesses(Handler handler = nullptr) : handler_(std::move(handler)) {}
  base::Result<Outcome> Run(const base::ContextPtr& ctx, const Command& cmd) override;
  std::vector<Command> Calls();

 private:
  Handler handler_;
  std::mutex mu_;
  std::vector<Command> calls_;
};

}  // namespace ombix::platform
