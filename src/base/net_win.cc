// Winsock. Started once, on first use, and never stopped: sockets live until
// the process ends. A handle is never inherited by a child process.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/net.h"
#include "base/net_start.h"

namespace ombix::base::net {

static_assert(sizeof(SOCKET) == sizeof(Socket));

namespace {

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

const sockaddr* sa(const Address& a) { return static_cast<const sockaddr*>(a.Raw()); }

Socket adopt(SOCKET s) {
  if (s == INVALID_SOCKET) return kNoSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
}

}  // namespace

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int LastError() { return WSAGetLastError(); }

std::string ErrorText(int err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (!text.empty()) return text;
  // Where the system has no text for a code (Wine has none for Winsock's),
  // the common ones get POSIX's words.
  switch (err) {
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAECONNABORTED:
      return "software caused connection abort";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEWOULDBLOCK:
      return "resource temporarily unavailable";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    default:
      return "error " + std::to_string(err);
  }
}

bool IsWouldBlock(int err) { return err == WSAEWOULDBLOCK; }

// A non-blocking connect on Winsock says "would block" where POSIX says "in progress".
bool IsInProgress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

bool IsInterrupted(int err) { return err == WSAEINTR; }

AcceptFailure ClassifyAccept(int err) {
  switch (err) {
    case WSAEINTR:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENETDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return AcceptFailure::kRetry;
    case WSAEMFILE:
    case WSAENOBUFS:
      return AcceptFailure::kBackOff;
    default:
      return AcceptFailure::kClosed;
  }
}

Socket OpenStream(Family f, bool nonBlocking) {
  Start();
  SOCKET s = WSASocketW(f == Family::kIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (nonBlocking) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
  }
  return adopt(s);
}

int Connect(Socket s, const Address& a) { return ::connect(sock(s), sa(a), a.Length()) == 0 ? 0 : -1; }

int Bind(Socket s, const Address& a) {
  // Without exclusive use, Winsock lets a second listener take a port that
  // is in use; POSIX refuses, and the helper relies on the refusal.
  BOOL on = TRUE;
  ::setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  return ::bind(sock(s), sa(a), a.Length()) == 0 ? 0 : -1;
}

int Listen(Socket s, int backlog) { return ::listen(sock(s), backlog < 0 ? SOMAXCONN : backlog) == 0 ? 0 : -1; }

Socket Accept(Socket listener, Address* peer) {
  sockaddr_storage st{};
  int len = sizeof st;
  SOCKET c = ::accept(sock(listener), reinterpret_cast<sockaddr*>(&st), &len);
  if (c == INVALID_SOCKET) return kNoSocket;
  if (peer) {
    std::memcpy(peer->Raw(), &st, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof st));
    peer->SetLength(len);
  }
  // An accepted socket takes its listener's mode; callers expect blocking.
  u_long off = 0;
  ioctlsocket(c, FIONBIO, &off);
  return adopt(c);
}

int LocalAddress(Socket s, Address* out) {
  sockaddr_storage st{};
  int len = sizeof st;
  if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&st), &len) != 0) return -1;
  std::memcpy(out->Raw(), &st, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof st));
  out->SetLength(len);
  return 0;
}

std::ptrdiff_t Recv(Socket s, void* p, std::size_t n) {
  int k = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
  int got = ::recv(sock(s), static_cast<char*>(p), k, 0);
  if (got == SOCKET_ERROR) {
    // A peer that reset the connection or a socket shut down here ends the
    // stream as on POSIX, where a shut-down socket reads as the end.
    int err = WSAGetLastError();
    if (err == WSAESHUTDOWN || err == WSA_OPERATION_ABORTED) return 0;
    return -1;
  }
  return got;
}

std::ptrdiff_t Send(Socket s, const void* p, std::size_t n) {
  int k = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
  int put = ::send(sock(s), static_cast<const char*>(p), k, 0);
  return put == SOCKET_ERROR ? -1 : put;
}

// A shutdown alone leaves a call blocked in another thread waiting under
// Wine; cancelling the socket's pending I/O ends it, and the reader sees
// the end of the stream as on POSIX.
void ShutdownBoth(Socket s) {
  ::shutdown(sock(s), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(sock(s)), nullptr);
}

void Close(Socket s) {
  if (s != kNoSocket) ::closesocket(sock(s));
}

int SetNonBlocking(Socket s, bool on) {
  u_long v = on ? 1 : 0;
  return ioctlsocket(sock(s), FIONBIO, &v) == 0 ? 0 : -1;
}

void SetNoDelay(Socket s) {
  BOOL one = TRUE;
  ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Winsock's SO_REUSEADDR lets two listeners share a port, which POSIX's
// does not; exclusive use (Bind) gives the POSIX meaning, so nothing here.
void SetReuseAddress(Socket) {}

int PendingError(Socket s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return -1;
  return err;
}

int StreamPair(Socket out[2]) {
  Socket ln = OpenStream(Family::kIPv4, false);
  if (ln == kNoSocket) return -1;
  Address a = Address::Loopback4(0);
  Socket c = kNoSocket;
  Socket s = kNoSocket;
  if (Bind(ln, a) == 0 && Listen(ln, 1) == 0 && LocalAddress(ln, &a) == 0) {
    c = OpenStream(Family::kIPv4, false);
    if (c != kNoSocket && Connect(c, a) == 0) {
      // Only the end just connected may be taken: another program could
      // have connected to the listener first.
      Address local;
      LocalAddress(c, &local);
      for (int tries = 0; tries < 8 && s == kNoSocket; ++tries) {
        Address peer;
        Socket got = Accept(ln, &peer);
        if (got == kNoSocket) break;
        if (peer.Length() == local.Length() && std::memcmp(peer.Raw(), local.Raw(), peer.Length()) == 0) {
          s = got;
        } else {
          Close(got);
        }
      }
    }
  }
  int err = WSAGetLastError();
  Close(ln);
  if (s == kNoSocket) {
    Close(c);
    WSASetLastError(err);
    return -1;
  }
  SetNoDelay(c);
  SetNoDelay(s);
  out[0] = c;
  out[1] = s;
  return 0;
}

int Poll(PollItem* items, std::size_t n, int timeoutMs) {
  std::vector<WSAPOLLFD> fds(n);
  for (std::size_t i = 0; i < n; ++i) {
    fds[i].fd = items[i].socket == kNoSocket ? INVALID_SOCKET : sock(items[i].socket);
    fds[i].events = static_cast<short>(((items[i].events & kReadable) ? POLLRDNORM : 0) |
                                       ((items[i].events & kWritable) ? POLLWRNORM : 0));
  }
  // WSAPoll refuses a set without one socket: a plain sleep then.
  std::vector<WSAPOLLFD> live;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) {
    items[i].revents = 0;
    if (fds[i].fd != INVALID_SOCKET) {
      live.push_back(fds[i]);
      index.push_back(i);
    }
  }
  if (live.empty()) {
    if (timeoutMs < 0) timeoutMs = INFINITE;
    Sleep(static_cast<DWORD>(timeoutMs));
    return 0;
  }
  int rc = WSAPoll(live.data(), static_cast<ULONG>(live.size()), timeoutMs);
  if (rc == SOCKET_ERROR) return -1;
  for (std::size_t k = 0; k < live.size(); ++k) {
    short r = live[k].revents;
    items[index[k]].revents =
        static_cast<short>(((r & (POLLRDNORM | POLLRDBAND)) ? kReadable : 0) | ((r & POLLWRNORM) ? kWritable : 0) |
                           ((r & (POLLERR | POLLNVAL)) ? kError : 0) | ((r & POLLHUP) ? kHangup : 0));
  }
  return rc;
}

Result<std::unique_ptr<Waker>> Waker::New() {
  Socket pair[2];
  if (StreamPair(pair) != 0) return Errorf("socket pair: {}", ErrorText(WSAGetLastError()));
  SetNonBlocking(pair[0], true);
  SetNonBlocking(pair[1], true);
  return std::unique_ptr<Waker>(new Waker(pair[0], pair[1]));
}

Waker::~Waker() {
  Close(read_);
  Close(write_);
}

void Waker::Wake() {
  // One byte is enough; a full pipe is readable anyway.
  char one = 1;
  ::send(sock(write_), &one, 1, 0);
}

void Waker::Drain() {
  char buf[64];
  while (::recv(sock(read_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace ombix::base::net
