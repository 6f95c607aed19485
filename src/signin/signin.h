// The helper's OAuth 2.0 client of one site: whether the site offers sign-in
// from the helper, a token through the user's browser (authorization code
// with PKCE and a loopback redirect) or through a device code, and the
// withdrawal of a token at sign-out. A public client: a fixed client
// identifier and no secret. A Client holds no state between calls and is
// used by one task at a time; the browser way runs its own server tasks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"
#include "base/context.h"
#include "base/result.h"
#include "signin/errors.h"
#include "signin/http.h"

namespace ombix::signin {

inline constexpr char kClientID[] = "ombix-zorbel";

// This computer as the site records it.
struct Device {
  std::string ID;
  std::string Name;
  std::string Platform;
  std::string Version;
};

struct Account {
  std::string Email;
  std::string Name;
};

// The token answer of the site.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string DeviceID;
  signin::Account Account;
  std::string RelayURL;
};

// A device authorization as the site answers it.
struct DeviceCode {
  // The code the helper polls with ("device_code"; a member cannot share the
  // name of its type).
  std::string Code;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  long long ExpiresIn = 0;  // seconds
  long long Interval = 0;   // seconds
};

// The loopback listener of the browser way: a listening socket (owned by
// whoever takes it) and its port.
struct Listener {
  base::net::Socket FD = base::net::kNoSocket;
  int Port = 0;
};

// The longest a device code is polled, whatever the site says.
inline constexpr auto kMaxDeviceExpiry = std::chrono::minutes(30);

class Client {
 public:
  std::string Base;  // a canonical site
  signin::Device Device;
  HTTPClient HTTP;
  // Opens an address in the user's browser; unset: no browser.
  std::function<base::Status(const std::string& address)> Open;
  // Opens the loopback listener; unset: TCP on 127.0.0.1, any free port.
  std::function<base::Result<Listener>()> Listen;
  base::Duration Wait{0};  // the browser way's wait for the user; 10 minutes when zero
  std::function<void(const DeviceCode&)> OnDeviceCode;
  // The pause between device polls; unset: the duration or the context's end.
  std::function<void(const base::ContextPtr&, base::Duration)> Sleep;
  std::function<void(const std::string&)> Log;

  // The whole sign-in: the probe, then the browser, then the device code
  // when no browser way is available.
  base::Result<Token> SignIn(const base::ContextPtr& ctx) const;
  // Nothing when the site offers sign-in from the helper.
  base::Status Supported(const base::ContextPtr& ctx) const;
  base::Result<Token> Browser(const base::ContextPtr& ctx) const;
  base::Result<Token> DeviceFlow(const base::ContextPtr& ctx) const;
  base::Status Revoke(const base::ContextPtr& ctx, const std::string& token) const;

  // The site's connect address for one browser sign-in.
  std::string AuthorizeURL(const std::string& redirect, const std::string& state, const std::string& challenge) const;

  // Posts a token form and judges the answer (the code and device grants).
  base::Result<Token> exchange(const base::ContextPtr& ctx, std::vector<std::pair<std::string, std::string>> form) const;

 private:
  std::string endpoint(std::string_view path) const;
  void log(const std::string& line) const;
  base::Result<Answer> post(const base::ContextPtr& ctx, std::string_view path, std::string_view contentType,
                            const std::string& body, bool anyRedirect) const;
};

// The PKCE code challenge (S256) of a verifier.
std::string Challenge(std::string_view verifier);

// The readers of the site's answers.
base::Result<Token> parseToken(std::string_view body);
base::Result<DeviceCode> parseDeviceCode(std::string_view body);

// Base64 for URLs without padding.
std::string base64URL(std::string_view bytes);

// The result page of the browser way: its body, and the headers it carries.
struct Page {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};
Page page(int status, bool success, std::string_view english, std::string_view persian);
std::string escapeHTML(std::string_view s);

}  // namespace ombix::signin
