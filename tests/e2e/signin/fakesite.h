// The fake site (tests/peers/site) as the sign-in tests drive it: the
// process, its three ports and its control commands. Used by one test
// thread; the site stops when the object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "support.h"

namespace ombix::testing {

class FakeSite {
 public:
  static base::Result<std::unique_ptr<FakeSite>> Start(std::vector<std::string> args = {});

  // "http://127.0.0.1:<port>" (https with --cert).
  std::string Base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int SecondPort() const { return second_; }
  // The coding gateway, "http://127.0.0.1:<port>".
  std::string Gateway() const { return "http://127.0.0.1:" + std::to_string(gateway_); }
  Control& Ctl() { return *ctl_; }

  // Tells one endpoint ("probe", "token", "device", "revoke", "connect",
  // "key", "models") how
  // to answer: {"status","body","reason","redirect","times",...}.
  base::Status Endpoint(const std::string& endpoint, base::json::Value how);
  base::Status Settings(base::json::Value settings);
  // Every request one listener ("site", "second" or "gateway") got so far.
  base::Result<std::vector<base::json::Value>> Requests(const std::string& listener = "site");
  base::Result<base::json::Value> State() { return ctl_->Get("/state"); }

 private:
  FakeSite() = default;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<Control> ctl_;
  std::string scheme_ = "http";
  int port_ = 0, second_ = 0, gateway_ = 0;
};

// The browser driver (tests/peers/browser): its process, ended with the
// object, and its control port.
struct BrowserDriver {
  std::unique_ptr<Peer> peer;
  int control = 0;
};
base::Result<BrowserDriver> StartBrowserDriver();

}  // namespace ombix::testing
