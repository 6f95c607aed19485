#include "signin/loopback.h"

#include <openssl/crypto.h>

namespace ombix::signin {

base::Result<Listener> LoopbackListener() {
  namespace net = base::net;
  net::Socket fd = net::OpenStream(net::Family::kIPv4, false);
  if (fd == net::kNoSocket) return base::Errorf("socket: {}", net::ErrorText(net::LastError()));
  // Port 0 lets the system choose; LocalAddress then writes the chosen port back into addr.
  net::Address addr = net::Address::Loopback4(0);
  if (net::Bind(fd, addr) != 0 || net::Listen(fd, 16) != 0 || net::LocalAddress(fd, &addr) != 0) {
    // Read before Close, which could overwrite the last error.
    int err = net::LastError();
    net::Close(fd);
    return base::Errorf("listen on 127.0.0.1: {}", net::ErrorText(err));
  }
  return Listener{fd, addr.Port()};
}

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ombix::signin
