// A loopback TCP connection carrying one line per message, as the bridge
// protocol and the helper's harness lines do: lines read through a 64 KiB
// buffer (taken at the first read, given back once reading has ended) up to
// a limit, whole lines written one writer at a time, shutdown from any
// thread. Owned by shared pointer; the socket is closed when the last owner
// lets go, so it is never reused while someone may still touch it.
//
// Reading has one reader at a time: the caller of ReadLine, or the holder of
// a Lease. A thread that expects the next line to be its own (a call that is
// the connection's only one in flight) borrows the reader's role instead of
// waiting to be handed the line. The reader keeps the role between its
// lines, so a borrower never finds a line that the reader has taken but not
// yet handled; it gives the role up while it waits for bytes, or at its next
// ReadLine when a borrower waits, and waits for it back. Any thread may
// write or shut down.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/net.h"

namespace ombix::base {

// The longest line read unless the reader asks for less: 2,097,152 bytes,
// not counting its line end.
inline constexpr std::size_t kMaxLine = 2097152;
// The read buffer of every connection.
inline constexpr std::size_t kLineBuffer = 65536;

// Reading a longer line than the limit.
extern const Error ErrLineTooLong;
// The peer closed its side (or the connection was shut down) and every line
// before that has been read.
extern const Error ErrEndOfInput;
// A read or write did not finish before its deadline.
extern const Error ErrIOTimeout;

class LineConn {
 public:
  struct Options {
    // "host:port" of the peer: when set, failures read "read tcp ADDRESS:
    // ..." and "write tcp ADDRESS: ...".
    std::string Address;
    // A last line without its line feed is an end of input rather than a
    // line (for peers that always end their lines).
    bool CutLineIsEnd = false;
  };

  // Takes over s, a connected stream socket (and makes it non-blocking).
  explicit LineConn(net::Socket s);
  LineConn(net::Socket s, Options opts);
  ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  // Dials host and port under ctx (its end breaks the dial off), trying
  // every loopback address host resolves to in turn and no other address.
  // Failures read "dial tcp ADDRESS: ..."; the connection's address is set
  // and cut lines end its input.
  static Result<std::shared_ptr<LineConn>> Dial(const ContextPtr& ctx, const std::string& host, int port);

  // The next line without its line feed and without a carriage return right
  // before it. A last line without a line feed is still given (unless
  // CutLineIsEnd); the read after it fails with ErrEndOfInput. No deadline
  // means wait as long as it takes. A line longer than limit bytes fails
  // with ErrLineTooLong. After any failure but a time-out the connection is
  // no longer read (later reads give ErrEndOfInput) and its buffer is
  // released; after a time-out the next read goes on where it stopped.
  // The deadline bounds the wait for a lent role too.
  Result<std::string> ReadLine(std::optional<SteadyClock::time_point> deadline, std::size_t limit = kMaxLine);

  // The reader's role, borrowed; given back when the lease ends. Movable,
  // used by one thread at a time, ended before the connection.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    // As LineConn::ReadLine; the end of the lease's context also ends the
    // wait, with the context's error (the bytes read so far are kept).
    Result<std::string> ReadLine(std::optional<SteadyClock::time_point> deadline, std::size_t limit = kMaxLine);

   private:
    friend class LineConn;
    Lease(LineConn* c, ContextPtr ctx, Context::CallbackId hook) : c_(c), ctx_(std::move(ctx)), hook_(hook) {}
    LineConn* c_;
    ContextPtr ctx_;
    Context::CallbackId hook_;
  };
  // Takes the reader's role within deadline, unless ctx ends first (its
  // error): at once from a reader that waits for bytes, else when the
  // reader comes to its next line or its next wait, or when the borrower
  // before lets go. Borrowers go before the reader's next line; several take
  // turns.
  Result<Lease> Borrow(const ContextPtr& ctx, std::optional<SteadyClock::time_point> deadline);

  // Writes data whole, or fails, within limit or by deadline (waiting for
  // another writer counts). Writes never interleave. A write that fails
  // after part of its bytes went out shuts the connection down, since the
  // peer's framing is then lost.
  Status Write(std::string_view data, Duration limit);
  Status Write(std::string_view data, SteadyClock::time_point deadline);

  // Ends the connection in both directions; a blocked reader or writer wakes
  // at once. Safe to call many times and from any thread.
  void Shutdown();

  net::Socket fd() const { return s_; }
  // The peer's address, when known.
  const std::string& Address() const { return opts_.Address; }

  // "host:port", with an IPv6 host in square brackets.
  static std::string FormatAddress(const std::string& host, int port);

 private:
  enum class Holder { kNone, kReader, kBorrower };
  struct Reading;
  Result<std::string> read(Reading& r, std::optional<SteadyClock::time_point> deadline, std::size_t limit);
  Result<std::string> readLine(Reading& r, std::optional<SteadyClock::time_point> deadline, std::size_t limit);
  Status fill(Reading& r, std::optional<SteadyClock::time_point> deadline);
  // Waits until the role is free and no borrower waits, and takes it; false
  // when the deadline passed first.
  bool waitForRole(std::optional<SteadyClock::time_point> deadline) REQUIRES(rmu_);
  void giveBack() EXCLUDES(rmu_);
  // The error of op as the caller sees it: with the address in front when
  // there is one.
  Error failure(std::string_view op, const Error& err) const;
  // A system error of op: "op: text" for a connection without an address,
  // which failure leaves as it is, else the bare text that failure wraps.
  Error sysError(std::string_view op, int err) const;

  const net::Socket s_;
  const Options opts_;

  // What the role's holder reads with: the buffer, its unread bytes
  // buf_[start_, end_), the line read so far, and how reading stands.
  // Touched only by the holder of the role; passing the role (under rmu_)
  // passes them.
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0, end_ = 0;
  std::string partial_;
  bool eof_ = false;
  bool failed_ = false;  // a read failed: nothing more is read

  // The reader's role: who has it, whether a reader holding it waits for
  // bytes (and so touches nothing), how many borrowers wait for it. The
  // wakers interrupt a wait for bytes: both at a shutdown, the borrower's
  // also when the lease's context ended.
  Mutex rmu_;
  CondVar rcv_;
  Holder holder_ GUARDED_BY(rmu_) = Holder::kNone;
  bool waiting_ GUARDED_BY(rmu_) = false;
  int borrowers_ GUARDED_BY(rmu_) = 0;
  // (Null when the system had no handle for one: a reader then finds its
  // role taken at its next byte, a borrower its context's end at its
  // deadline.)
  std::unique_ptr<net::Waker> readerWaker_, leaseWaker_;

  // The turn to write: one writer at a time, each waiting at most until its
  // own deadline.
  Mutex wmu_;
  CondVar wcv_;
  bool writing_ GUARDED_BY(wmu_) = false;
  std::atomic<bool> shut_{false};
};

}  // namespace ombix::base
