// Sockets, their polling and wake-ups through one small interface: BSD
// sockets on POSIX (net_posix.cc), Winsock on Windows (net_win.cc). The calls
// keep the shape of the system calls they wrap (a failure is -1 or kNoSocket,
// and LastError() says why), so that code above reads as it would on either
// system; no operating-system header is needed to use them. Every socket made
// here is close-on-exec (not inherited) and a send never raises SIGPIPE.
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombix::base::net {

// A descriptor on POSIX, a SOCKET on Windows.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// The error number of the calling thread's last failed call here (errno,
// or WSAGetLastError), and its text.
int LastError();
std::string ErrorText(int err);
// The failure of a non-blocking call that would have to wait.
bool IsWouldBlock(int err);
// A non-blocking connect that goes on in the background.
bool IsInProgress(int err);
// A call interrupted by a signal: try again.
bool IsInterrupted(int err);
// How a failed accept is met: the one connection failed (go on), the system
// is out of descriptors or memory for now (wait, then go on), or the
// listener itself is gone.
enum class AcceptFailure { kRetry, kBackOff, kClosed };
AcceptFailure ClassifyAccept(int err);

enum class Family { kIPv4, kIPv6 };

// An IPv4 or IPv6 socket address with its port.
class Address {
 public:
  Address() = default;
  // 127.0.0.1:port.
  static Address Loopback4(int port);
  // A numeric address (no name lookup, no brackets), or nothing.
  static std::optional<Address> Numeric(std::string_view host, int port);

  Family family() const;
  int Port() const;
  // 127.0.0.0/8, ::1, and 127.x written as an IPv4-mapped IPv6 address.
  bool IsLoopback() const;

  // The system's own form: a sockaddr of length Length().
  const void* Raw() const { return storage_; }
  void* Raw() { return storage_; }
  int Length() const { return len_; }
  void SetLength(int len) { len_ = len; }
  static constexpr int kCapacity = 128;

 private:
  alignas(8) unsigned char storage_[kCapacity] = {};
  int len_ = 0;
};

// The 4 or 16 bytes of a numeric IPv4 or IPv6 address in text form; 0 when
// text is neither.
int ParseIP(std::string_view text, unsigned char out[16]);

// Resolves host (a name or a numeric address) to its stream addresses, in
// the resolver's order. Blocks until the system's resolver answers; failures
// carry the resolver's text.
Result<std::vector<Address>> Resolve(const std::string& host, const std::string& port);

// A TCP socket of the family; non-blocking when asked.
Socket OpenStream(Family f, bool nonBlocking);
int Connect(Socket s, const Address& a);
int Bind(Socket s, const Address& a);
// backlog < 0: the system's largest.
int Listen(Socket s, int backlog);
// A connection from the listener (blocking unless the listener is not),
// with the peer's address when peer is given.
Socket Accept(Socket listener, Address* peer);
int LocalAddress(Socket s, Address* out);

// Bytes moved (0 from Recv: the peer ended its side), or -1.
std::ptrdiff_t Recv(Socket s, void* p, std::size_t n);
std::ptrdiff_t Send(Socket s, const void* p, std::size_t n);

// Ends both directions, which wakes a call blocked on the socket in any
// thread; the socket stays open until Close.
void ShutdownBoth(Socket s);
void Close(Socket s);

int SetNonBlocking(Socket s, bool on);
void SetNoDelay(Socket s);
void SetReuseAddress(Socket s);
// The error of a finished non-blocking connect (0: connected), or -1.
int PendingError(Socket s);

// A connected pair of stream sockets (a socket pair on POSIX, two loopback
// TCP ends on Windows), both blocking; 0 or -1.
int StreamPair(Socket out[2]);

// One entry of a Poll. A socket of kNoSocket is skipped.
struct PollItem {
  Socket socket = kNoSocket;
  short events = 0;   // kReadable, kWritable
  short revents = 0;  // the ones ready, or kError / kHangup
};
inline constexpr short kReadable = 1;
inline constexpr short kWritable = 2;
inline constexpr short kError = 4;
inline constexpr short kHangup = 8;
// The number of entries ready, 0 when timeoutMs (< 0: none) passed, -1.
int Poll(PollItem* items, std::size_t n, int timeoutMs);

// A socket-like handle that a Poll sees readable once Wake was called, until
// Drain: an eventfd on Linux, a loopback pair on Windows.
class Waker {
 public:
  static Result<std::unique_ptr<Waker>> New();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Safe from any thread, also from a context's done callback.
  void Wake();
  void Drain();
  Socket Handle() const { return read_; }

 private:
  Waker(Socket read, Socket write) : read_(read), write_(write) {}
  Socket read_;
  Socket write_;  // == read_ where one handle does both
};

}  // namespace ombix::base::net
