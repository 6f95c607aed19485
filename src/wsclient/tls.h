// TLS for the WebSocket client through OpenSSL: TLS 1.2 or later, server
// name indication, the system's trusted roots (plus roots a test adds), and
// the peer's certificate checked against the host name or IP address.
//
// TlsTransport runs TLS over any other transport (a socket, or the TLS
// connection to an HTTPS proxy), so a tunnel through an HTTPS proxy is TLS
// inside TLS. An OpenSSL connection must never be used by two threads at
// once: every SSL call is made under the transport's own lock, and since the
// transport never blocks, the lock is held only for the call itself; the
// reader and the writers wait for the socket outside it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "wsclient/transport.h"

struct ssl_st;
struct ssl_ctx_st;

namespace ombix::wsclient {

// The client settings shared by every connection of a Dialer. Immutable once made.
class TlsConfig {
 public:
  // extraRootsPEM: certificates in PEM form trusted beside the system's roots.
  static base::Result<std::shared_ptr<TlsConfig>> New(std::string_view extraRootsPEM);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ssl_ctx_st* ctx() const { return ctx_; }

 private:
  explicit TlsConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

class TlsTransport : public Transport {
 public:
  // A client connection to serverName (a host name or an IP literal) over inner.
  static base::Result<std::unique_ptr<TlsTransport>> New(std::shared_ptr<TlsConfig> config,
                                                         std::unique_ptr<Transport> inner,
                                                         const std::string& serverName);
  ~TlsTransport() override;

  // One step of the handshake: kNone once it is done, else what to wait for.
  base::Result<Want> Handshake();

  base::Result<IoResult> TryRead(char* p, std::size_t n) override;
  base::Result<IoResult> TryWrite(const char* p, std::size_t n) override;
  base::net::Socket Fd() const override { return inner_->Fd(); }
  void Shutdown() override { inner_->Shutdown(); }

 private:
  TlsTransport(std::shared_ptr<TlsConfig> config, std::unique_ptr<Transport> inner);
  // After a failed SSL call: the wait it asks for, the end of the stream, or its error.
  base::Result<IoResult> afterFailure(int ret, bool handshake) REQUIRES(mu_);

  friend struct TlsBio;
  std::shared_ptr<TlsConfig> config_;
  std::unique_ptr<Transport> inner_;
  ssl_st* ssl_ = nullptr;
  base::Mutex mu_;  // one SSL call at a time
  Want innerWant_ GUARDED_BY(mu_) = Want::kNone;
  std::optional<base::Error> innerErr_ GUARDED_BY(mu_);
  bool innerEOF_ GUARDED_BY(mu_) = false;
};

}  // namespace ombix::wsclient
