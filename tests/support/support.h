// What the end-to-end tests share: a peer process started from the test (a
// Node.js script from tests/peers, nginx, tinyproxy ...) whose first output
// line can be awaited and whose process group is ended when it goes; an
// owner-only temporary folder removed at the end; a free loopback port; and a
// small JSON client for a peer's HTTP control interface.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ombix::testing {

// The source tree (OMBIX_SOURCE_DIR), tests/peers in it, and the node binary.
std::string SourceDir();
std::string PeersDir();
std::string NodeBinary();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The golden text file at path (relative to the source tree), compared by
// the caller with what a test rendered; with OMBIX_UPDATE_GOLDEN=1 the file
// is first written anew from rendered.
base::Result<std::string> Golden(const std::string& path, const std::string& rendered);

// The permission bits of path (0 when it cannot be read); nothing on
// Windows, where an access list takes their place (base's own tests check
// the owner-only one there).
std::optional<unsigned> PosixMode(const std::string& path);

// A free TCP port on 127.0.0.1 at the moment of asking.
int FreePort();

// Asks cond every 50 ms until it holds (true) or limit has passed (false).
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// This machine's processes, from /proc (Linux only): whether pid is alive
// (running, not a zombie); the live ones for which match(pid) holds; the
// live ones whose program file is path or lies below the folder path (none
// for an empty path or "/", which would stand for every program).
bool Alive(int pid);
std::vector<int> LiveProcesses(const std::function<bool(int pid)>& match);
std::vector<int> ProcessesOf(const std::string& path);

// A local IPv4 address of this machine that is not a loopback one, or empty.
std::string OutsideIPv4Address();

// What a started peer reads on its standard input: nothing (/dev/null), or
// what the test writes (Peer::Write).
enum class Input { kNone, kPipe };

class Peer {
 public:
  // Starts argv[0] (looked up on PATH) in a process group of its own, with
  // the environment plus extraEnv; standard output and error are collected.
  static base::Result<std::unique_ptr<Peer>> Start(std::vector<std::string> argv,
                                                   std::map<std::string, std::string> extraEnv = {},
                                                   Input input = Input::kNone);
  // Starts a script under tests/peers with node.
  static base::Result<std::unique_ptr<Peer>> Node(const std::string& script, std::vector<std::string> args = {},
                                                  std::map<std::string, std::string> extraEnv = {});
  ~Peer();

  // The next line of standard output, waiting at most limit.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next standard output line that parses as a JSON object.
  std::optional<base::json::Value> ReadJSONLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything written to standard error so far.
  std::string Stderr();
  // Standard output that no ReadLine took (a last line without its line
  // feed included), read to its end once the peer has ended.
  std::string Unread();
  pid_t Pid() const { return pid_; }
  // Writes to the standard input of a peer started with Input::kPipe; false
  // when it is not open (or the peer closed it).
  bool Write(const std::string& text);
  // Ends the standard input: the peer reads its end.
  void CloseInput();
  // Sends sig to the process group.
  void Signal(int sig);
  // The exit status (128 + signal for a signal) once ended within limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  Peer() = default;
  void pump(std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, in_ = -1;
  std::string outBuf_, errBuf_;
  std::optional<int> status_;
};

// What a copy of the test program does for InProcesses: its index and the
// arguments the test gave; true when it did its part.
using ProcessBody = std::function<bool(int index, const std::vector<std::string>& args)>;

// Registers a body under name, at static initialisation (a namespace-scope
// `const bool x = RegisterProcessBody(...)` in the test's file). A body sees
// nothing of the test that started it but its arguments: on Windows the
// copy is the test program started anew, where no test has run.
bool RegisterProcessBody(const std::string& name, ProcessBody body);

// Runs the body registered as name with (i, args) for i = 0 .. count-1, each
// in a copy of this process of its own (forked on POSIX, the test program
// started again on Windows), all at once, and calls watch() again and again
// until every copy has ended. Gives the exit status of each copy: 0 when its
// body returned true. Call it before the test starts threads of its own.
std::vector<int> InProcesses(int count, const std::string& name, const std::vector<std::string>& args,
                             const std::function<void()>& watch);

namespace detail {
// The body registered as name, or nullptr.
const ProcessBody* FindProcessBody(const std::string& name);
}  // namespace detail

// Whether a program is found on PATH.
bool OnPath(const std::string& program);

// Runs argv to its end, at most limit: its exit status (-1 when it was
// still running and was ended) and its standard output.
struct Ran {
  int status = -1;
  std::string out;
};
Ran RunProgram(std::vector<std::string> argv, std::map<std::string, std::string> extraEnv = {},
               std::chrono::milliseconds limit = std::chrono::seconds(60));

// A virtual X display (Xvfb) on a display number that the server chose as
// free, ended with the object; display() is ":N", or "" when none came up.
class VirtualDisplay {
 public:
  VirtualDisplay();
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Peer> x_;
  std::string display_;
};

// Drives the dialog titled title on display with xdotool as a user would:
// waits for its window, focuses it, types text (when given) and then the
// keys ("Return", "Tab", "Escape" ...).
bool AnswerDialog(const std::string& display, const std::string& title, const std::string& text,
                  std::vector<std::string> keys);

// A JSON-over-HTTP client for a peer's control port on 127.0.0.1.
class Control {
 public:
  explicit Control(int port) : port_(port) {}
  base::Result<base::json::Value> Get(const std::string& path);
  base::Result<base::json::Value> Post(const std::string& path, const base::json::Value& body,
                                       std::chrono::seconds timeout = std::chrono::seconds(30));

 private:
  int port_;
};

}  // namespace ombix::testing
