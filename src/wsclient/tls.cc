#include "wsclient/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/mutex.h"
#include "platform/rootcerts.h"
#include "wsclient/url.h"

namespace ombix::wsclient {
namespace {

std::string lastSSLError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

// The BIO through which OpenSSL reaches the inner transport: reads and writes
// go to it without blocking, and a transport that must wait sets the BIO's
// retry flag and notes which readiness it waits for.
struct TlsBio {
  static TlsTransport* self(BIO* b) { return static_cast<TlsTransport*>(BIO_get_data(b)); }

  static int read(BIO* b, char* data, size_t len, size_t* got) {
    BIO_clear_retry_flags(b);
    TlsTransport* t = self(b);
    t->mu_.AssertHeld();  // the BIO runs only inside an SSL call, made under mu_
    auto r = t->inner_->TryRead(data, len);
    if (!r.has_value()) {
      t->innerErr_ = r.error();
      return 0;
    }
    if (r->n > 0) {
      *got = r->n;
      return 1;
    }
    if (r->want != Want::kNone) {
      t->innerWant_ = r->want;
      BIO_set_retry_read(b);
    } else {
      t->innerEOF_ = true;
    }
    return 0;
  }

  static int write(BIO* b, const char* data, size_t len, size_t* put) {
    BIO_clear_retry_flags(b);
    TlsTransport* t = self(b);
    t->mu_.AssertHeld();  // the BIO runs only inside an SSL call, made under mu_
    auto r = t->inner_->TryWrite(data, len);
    if (!r.has_value()) {
      t->innerErr_ = r.error();
      return 0;
    }
    if (r->n > 0) {
      *put = r->n;
      return 1;
    }
    t->innerWant_ = r->want == Want::kNone ? Want::kWrite : r->want;
    BIO_set_retry_write(b);
    return 0;
  }

  static long ctrl(BIO* b, int cmd, long num, void* ptr) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;  // nothing is held back: every write goes to the transport
      case BIO_CTRL_EOF:
        self(b)->mu_.AssertHeld();
        return self(b)->innerEOF_ ? 1 : 0;
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ombix transport");
      BIO_meth_set_read_ex(bm, read);
      BIO_meth_set_write_ex(bm, write);
      BIO_meth_set_ctrl(bm, ctrl);
      BIO_meth_set_create(bm, create);
      return bm;
    }();
    return m;
  }
};

base::Result<std::shared_ptr<TlsConfig>> TlsConfig::New(std::string_view extraRootsPEM) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return base::Errorf("tls: {}", lastSSLError("cannot make a context"));
  std::shared_ptr<TlsConfig> config(new TlsConfig(ctx));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return base::Errorf("tls: {}", lastSSLError("cannot set the lowest version"));
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return base::Errorf("tls: system roots: {}", lastSSLError("cannot be loaded"));
  }
  // Where the system keeps its roots outside OpenSSL's locations (Windows'
  // certificate store), they are added one by one. A store may hold a
  // certificate OpenSSL cannot read: it is skipped, the others still count.
  X509_STORE* roots = SSL_CTX_get_cert_store(ctx);
  for (const std::string& der : platform::SystemRootCertificates()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(roots, cert);
      X509_free(cert);
    }
  }
  ERR_clear_error();
  if (!extraRootsPEM.empty()) {
    BIO* in = BIO_new_mem_buf(extraRootsPEM.data(), static_cast<int>(extraRootsPEM.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
      int ok = X509_STORE_add_cert(store, cert);
      X509_free(cert);
      if (ok != 1) {
        BIO_free(in);
        return base::Errorf("tls: adding a trusted certificate: {}", lastSSLError("refused"));
      }
      ++added;
    }
    BIO_free(in);
    ERR_clear_error();  // the end of the PEM text reads as an error
    if (added == 0) return base::Error("tls: no certificate in the added roots");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Renegotiation would let a write need a read; refusing it keeps the two
  // directions independent. The end of the stream without close_notify reads
  // as an end like any other: WebSocket frames carry their own lengths.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  return config;
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

TlsTransport::TlsTransport(std::shared_ptr<TlsConfig> config, std::unique_ptr<Transport> inner)
    : config_(std::move(config)), inner_(std::move(inner)) {}

TlsTransport::~TlsTransport() {
  if (ssl_) SSL_free(ssl_);
}

base::Result<std::unique_ptr<TlsTransport>> TlsTransport::New(std::shared_ptr<TlsConfig> config,
                                                              std::unique_ptr<Transport> inner,
                                                              const std::string& serverName) {
  std::unique_ptr<TlsTransport> t(new TlsTransport(config, std::move(inner)));
  t->ssl_ = SSL_new(config->ctx());
  if (!t->ssl_) return base::Errorf("tls: {}", lastSSLError("cannot make a connection"));
  BIO* bio = BIO_new(TlsBio::method());
  if (!bio) return base::Errorf("tls: {}", lastSSLError("cannot make a BIO"));
  BIO_set_data(bio, t.get());
  SSL_set_bio(t->ssl_, bio, bio);
  SSL_set_connect_state(t->ssl_);
  if (IsIPLiteral(serverName)) {
    // No server name indication for addresses; the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl_), serverName.c_str()) != 1) {
      return base::Errorf("tls: {}", lastSSLError("bad address"));
    }
  } else {
    if (SSL_set_tlsext_host_name(t->ssl_, serverName.c_str()) != 1 ||
        SSL_set1_host(t->ssl_, serverName.c_str()) != 1) {
      return base::Errorf("tls: {}", lastSSLError("bad server name"));
    }
    SSL_set_hostflags(t->ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  return t;
}

base::Result<IoResult> TlsTransport::afterFailure(int ret, bool handshake) {
  int e = SSL_get_error(ssl_, ret);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    Want w = innerWant_ != Want::kNone ? innerWant_ : (e == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite);
    return IoResult{0, w};
  }
  if (e == SSL_ERROR_ZERO_RETURN && !handshake) {
    ERR_clear_error();
    return IoResult{};
  }
  if (innerErr_) {
    ERR_clear_error();
    return *innerErr_;
  }
  if (handshake) {
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      ERR_clear_error();
      return base::Errorf("tls: certificate verify failed: {}", X509_verify_cert_error_string(v));
    }
  }
  std::string why = lastSSLError(innerEOF_ ? "connection ended by the peer" : "failed");
  return base::Errorf("tls: {}", why);
}

base::Result<Want> TlsTransport::Handshake() {
  base::MutexLock l(mu_);
  ERR_clear_error();
  innerWant_ = Want::kNone;
  innerErr_.reset();
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return Want::kNone;
  auto r = afterFailure(ret, true);
  if (!r.has_value()) return base::Wrapf(r.error(), "tls handshake");
  if (r->want == Want::kNone) return base::Error("tls handshake: connection ended by the peer");
  return r->want;
}

base::Result<IoResult> TlsTransport::TryRead(char* p, std::size_t n) {
  base::MutexLock l(mu_);
  ERR_clear_error();
  innerWant_ = Want::kNone;
  innerErr_.reset();
  std::size_t got = 0;
  if (SSL_read_ex(ssl_, p, n, &got) == 1) return IoResult{got, Want::kNone};
  return afterFailure(0, false);
}

base::Result<IoResult> TlsTransport::TryWrite(const char* p, std::size_t n) {
  base::MutexLock l(mu_);
  ERR_clear_error();
  innerWant_ = Want::kNone;
  innerErr_.reset();
  std::size_t put = 0;
  if (SSL_write_ex(ssl_, p, n, &put) == 1) return IoResult{put, Want::kNone};
  auto r = afterFailure(0, false);
  if (r.has_value() && r->want == Want::kNone) return base::Error("tls: connection ended by the peer");
  return r;
}

}  // namespace ombix::wsclient
