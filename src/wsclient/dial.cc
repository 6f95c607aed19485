#include "wsclient/dial.h"

#include <openssl/evp.h>

#include "base/clock.h"
#include "base/text.h"
#include "wsclient/http.h"
#include "wsclient/stream.h"
#include "wsclient/tls.h"
#include "wsclient/url.h"

namespace ombix::wsclient {
namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const void* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), static_cast<const unsigned char*>(p),
                  static_cast<int>(n));
  return out;
}

// The Sec-WebSocket-Accept a server must answer to key.
std::string acceptFor(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

// Every "Upgrade" field of the answer names websocket, and there is one.
bool upgradesToWebSocket(const ResponseHead& head) {
  bool seen = false;
  for (const auto& [name, value] : head.fields) {
    if (!base::EqualFoldASCII(name, "Upgrade")) continue;
    if (!base::EqualFoldASCII(value, "websocket")) return false;
    seen = true;
  }
  return seen;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

class Opening {
 public:
  Opening(const Options& options, const std::shared_ptr<TlsConfig>& tls, const base::ContextPtr& ctx)
      : options_(options), tls_(tls), ctx_(ctx) {}

  // The deadline of one stage: the context's, else a fresh handshakeTimeout.
  Deadline stage() const {
    if (auto d = ctx_->Deadline()) return *d;
    return base::SteadyClock::now() + options_.handshakeTimeout;
  }

  base::Status handshakeTLS(Stream& s, const std::string& serverName) {
    if (!tls_) return base::Error("tls: no client settings");
    auto made = TlsTransport::New(tls_, s.TakeTransport(), serverName);
    if (!made.has_value()) return made.error();
    TlsTransport* t = made->get();
    s.SetTransport(std::move(*made));
    Deadline d = stage();
    for (;;) {
      Want w = TRY(t->Handshake());
      if (w == Want::kNone) return base::Ok();
      TRY(s.Wait(w, d, ctx_, "tls handshake"));
    }
  }

  base::Status tunnel(Stream& s, const ProxyURL& proxy, const std::string& target) {
    if (proxy.scheme != "http" && proxy.scheme != "https") {
      return base::Errorf("proxy scheme {} is not supported", base::Quote(proxy.scheme));
    }
    auto connected = s.ConnectTCP(proxy.hostname, proxy.port, stage(), ctx_);
    if (!connected.has_value()) return base::Wrapf(connected.error(), "proxy {}", proxy.host);
    if (proxy.scheme == "https") {
      auto secured = handshakeTLS(s, proxy.hostname);
      if (!secured.has_value()) return base::Wrapf(secured.error(), "proxy {}", proxy.host);
    }
    Deadline d = stage();
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (proxy.hasUserinfo) {
      std::string cred = proxy.user + ":" + proxy.password;
      req += "Proxy-Authorization: Basic " + base64(cred.data(), cred.size()) + "\r\n";
    }
    req += "\r\n";
    TRY(s.Write(req, d, ctx_));
    auto head = ReadResponseHead(s, d, ctx_);
    if (!head.has_value()) return base::Wrapf(head.error(), "proxy {}", proxy.host);
    if (head->code != 200) return base::Errorf("proxy {} refused the tunnel: {}", proxy.host, head->status);
    if (s.Buffered() > 0) return base::Error("the proxy sent data before the tunnel was used");
    return base::Ok();
  }

 private:
  const Options& options_;
  const std::shared_ptr<TlsConfig>& tls_;
  const base::ContextPtr& ctx_;
};

}  // namespace

Dialer::Dialer(Options options) : options_(std::move(options)) {
  auto tls = TlsConfig::New(options_.extraRootsPEM);
  if (tls.has_value()) {
    tls_ = std::move(*tls);
  } else {
    tlsErr_ = tls.error();
  }
}

Dialer::~Dialer() = default;

base::Result<std::shared_ptr<Conn>> Dialer::Dial(const base::ContextPtr& ctxIn, std::string_view rawURL,
                                                 const Headers& headers) const {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
  auto parsed = ParseURL(rawURL);
  if (!parsed.has_value()) return base::Wrapf(parsed.error(), "invalid URL");
  const URL& u = *parsed;
  if (u.scheme != "ws" && u.scheme != "wss") return base::Errorf("unsupported scheme {}", base::Quote(u.scheme));
  if (u.hostname.empty()) return base::Error("invalid URL: missing host");
  bool secure = u.scheme == "wss";
  // The upgrade request carries the caller's credentials (a bearer token, a
  // pairing code): without TLS they may only travel to this computer.
  if (!secure && !IsLoopbackHost(u.hostname)) {
    return base::Errorf("refusing to connect to {} without TLS: \"ws\" is only for loopback hosts; use \"wss\"",
                        base::Quote(u.hostname));
  }
  // Checked before anything is opened, so that nothing of the request is sent.
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) {
      if (hasLineBreak(name) || hasLineBreak(v)) return base::Error("invalid header");
    }
  }
  if (secure && !tls_) return *tlsErr_;

  std::string port = !u.port.empty() ? u.port : (secure ? "443" : "80");
  std::string target = JoinHostPort(u.hostname, port);
  auto proxy = options_.proxy ? options_.proxy(secure ? "https" : "http", u.host)
                              : ProxyFromEnvironment(secure ? "https" : "http", u.host);
  if (!proxy.has_value()) return proxy.error();

  auto made = Stream::New();
  if (!made.has_value()) return made.error();
  std::unique_ptr<Stream> s = std::move(*made);
  {
    Stream::CancelScope scope(*s, ctx);
    Opening open(options_, tls_, ctx);
    if (*proxy) {
      TRY(open.tunnel(*s, **proxy, target));
    } else {
      TRY(s->ConnectTCP(u.hostname, port, open.stage(), ctx));
    }
    if (secure) TRY(open.handshakeTLS(*s, u.hostname));

    std::uint8_t nonce[16];
    base::Random::Secure().Fill(nonce);
    std::string key = base64(nonce, sizeof nonce);
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
        u.requestTarget, u.host, key);
    for (const auto& [name, values] : headers) {
      for (const auto& v : values) req += fmt::format("{}: {}\r\n", name, v);
    }
    req += "\r\n";

    Deadline d = open.stage();
    TRY(s->Write(req, d, ctx));
    ResponseHead head = TRY(ReadResponseHead(*s, d, ctx));
    if (head.code != 101) return base::Errorf("handshake refused: {}", head.status);
    // A server that switched to something else, or an intermediary that
    // answered for it, does not speak WebSocket frames.
    if (!upgradesToWebSocket(head)) return base::Error("handshake: the answer lacks \"Upgrade: websocket\"");
    if (!head.HasToken("Connection", "Upgrade")) return base::Error("handshake: the answer lacks \"Connection: Upgrade\"");
    if (head.Get("Sec-WebSocket-Accept").value_or("") != acceptFor(key)) {
      return base::Error("handshake: wrong accept key");
    }
  }
  return std::make_shared<Conn>(std::move(s));
}

base::Result<std::shared_ptr<Conn>> Dial(const base::ContextPtr& ctx, std::string_view url, const Headers& headers) {
  static const Dialer dialer;
  return dialer.Dial(ctx, url, headers);
}

}  // namespace ombix::wsclient
