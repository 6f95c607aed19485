/*
 * Signs the helper in to one site and withdraws its token again. SignIn probes with Supported,
 * then tries Browser, and turns to DeviceFlow when the browser way reports ErrBrowserUnavailable.
 * Requests go through post(), which joins the path to Base and sets the redirect rule; exchange()
 * posts a token form and judges the answer, and DeviceFlow calls it in its polling loop.
 * parseToken and parseDeviceCode turn JSON bodies into structs. Several failures carry one of the
 * fixed errors as their cause, so callers test them with Is and not by text.
 */
#include "signin/signin.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/text.h"

namespace ombix::signin {
namespace {

using base::json::Value;
using Form = std::vector<std::pair<std::string, std::string>>;

// A text member: absent or null gives "", a text its value; any other type
// makes the answer unreadable.
bool text(const Value& obj, std::string_view name, std::string& out) {
  const Value* v = base::json::Field(obj, name);
  // out is left untouched here; the default comes from the caller's freshly built struct.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A whole-number member; absent or null gives 0.
bool whole(const Value& obj, std::string_view name, long long& out) {
  const Value* v = base::json::Field(obj, name);
  if (!v || v->is_null()) return true;
  auto n = base::json::AsNumber(*v);
  // 1.5 fails because its floor is 1. 1e300 passes as whole and is clamped below, since casting a
  // double outside the range of long long is undefined.
  if (!n || !std::isfinite(*n) || std::floor(*n) != *n) return false;
  // Far beyond any sensible value the number only needs to stay large.
  out = static_cast<long long>(std::clamp(*n, -1e15, 1e15));
  return true;
}

// Naming ErrUnreachable as the cause lets post() recognise a refused redirect with Is and pass it
// on unwrapped.
base::Error unreachable(std::string_view tail) {
  return base::Error::WithCause(fmt::format("{}: {}", ErrUnreachable.Text(), tail), ErrUnreachable);
}

}  // namespace

base::Result<Token> parseToken(std::string_view body) {
  const base::Error missing("the site answered without a token");
  auto v = base::json::Parse(body);
  if (!v || !v->is_object()) return missing;
  Token t;
  bool ok = text(*v, "access_token", t.AccessToken) && text(*v, "token_type", t.TokenType) &&
            text(*v, "device_id", t.DeviceID) && text(*v, "relay_url", t.RelayURL);
  // Testing ok first keeps an earlier failure from being overwritten by a good account. An absent
  // or null account is fine; one that is not an object makes the whole answer unreadable.
  if (const Value* a = base::json::Field(*v, "account"); ok && a && !a->is_null()) {
    ok = a->is_object() && text(*a, "email", t.Account.Email) && text(*a, "name", t.Account.Name);
  }
  if (!ok || t.AccessToken.empty()) return missing;
  // A missing type is accepted, and "bearer" matches in any case.
  if (!t.TokenType.empty() && !base::EqualFoldASCII(t.TokenType, "Bearer")) {
    return base::Error("the site answered with a token of an unknown type");
  }
  return t;
}

base::Result<DeviceCode> parseDeviceCode(std::string_view body) {
  const base::Error incomplete("the site's device code answer is incomplete");
  auto v = base::json::Parse(body);
  if (!v || !v->is_object()) return incomplete;
  DeviceCode d;
  bool ok = text(*v, "device_code", d.Code) && text(*v, "user_code", d.UserCode) &&
            text(*v, "verification_uri", d.VerificationURI) &&
            text(*v, "verification_uri_complete", d.VerificationURIComplete) &&
            whole(*v, "expires_in", d.ExpiresIn) && whole(*v, "interval", d.Interval);
  if (!ok || d.Code.empty() || d.UserCode.empty() || d.VerificationURI.empty()) return incomplete;
  // The defaults are set before the cap: an absent expires_in becomes 600, while 1801 is cut to
  // 1800. The interval has no upper bound here; DeviceFlow limits each pause to the time left.
  if (d.Interval < 1) d.Interval = 5;
  if (d.ExpiresIn < 1) d.ExpiresIn = 600;
  // One answer must not keep a sign-in (and the session's busy flag with
  // it) polling for longer than half an hour.
  d.ExpiresIn = std::min<long long>(d.ExpiresIn, std::chrono::seconds(kMaxDeviceExpiry).count());
  return d;
}

std::string Client::endpoint(std::string_view path) const {
  std::string b = Base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + std::string(path);
}

void Client::log(const std::string& line) const {
  if (Log) Log(line);
}

base::Result<Answer> Client::post(const base::ContextPtr& ctx, std::string_view path, std::string_view contentType,
                                  const std::string& body, bool anyRedirect) const {
  RedirectPolicy policy;
  if (!anyRedirect) {
    // A code with its verifier, a device code or a token being withdrawn
    // goes nowhere but to the site itself.
    Place home = PlaceOf(Base);
    policy = [home](const std::string& to) -> std::optional<base::Error> {
      // Scheme, host and port must all match, so a redirect from https to http on the same host is
      // refused as well.
      if (PlaceOf(to) == home) return std::nullopt;
      return unreachable("the request was sent on to " + HostPortOf(to));
    };
  }
  auto a = Post(ctx, HTTP, endpoint(path), contentType, body, policy);
  if (!a && a.error().Is(ErrUnreachable)) return a.error();
  if (!a) return base::Wrapf(a.error(), "could not reach {}", Base);
  return a;
}

// Posts a token form that holds nothing but the client identifier. A site with the endpoint is
// expected to reject it with an OAuth error, and that rejection is the sign of support; a 200 ends
// as ErrUnsupported. Redirects are followed so that the final host can be compared and named.
base::Status Client::Supported(const base::ContextPtr& ctx) const {
  auto a = post(ctx, "/api/cad/oauth/token", "application/x-www-form-urlencoded", FormEncode({{"client_id", kClientID}}),
                true);
  if (!a) return a.error();
  long s = a->Status;
  if (s == 429) return base::Ok();
  if (s >= 500) return unreachable(fmt::format("{} answered {}", Base, a->StatusLine));
  // Compares host and port as written, without the scheme, so a move from http to https on the
  // same host passes.
  if (std::string to = HostPortOf(a->URL); !base::EqualFoldASCII(to, HostPortOf(Base))) {
    return unreachable("the request was sent on to " + to);
  }
  if (s == 404 || s == 405 || s == 410) return ErrUnsupported;
  // The body is judged before the status: a 401 with an OAuth error means support, a 401 without
  // one means unreachable.
  if (s >= 400 && ParseOAuthError(a->Body)) return base::Ok();
  if (s == 401 || s == 403 || s == 407 || s == 408) return unreachable(fmt::format("{} answered {}", Base, a->StatusLine));
  return ErrUnsupported;
}

base::Result<Token> Client::exchange(const base::ContextPtr& ctx, Form form) const {
  auto a = post(ctx, "/api/cad/oauth/token", "application/x-www-form-urlencoded", FormEncode(form), false);
  if (!a) return a.error();
  if (a->Status == 200) return parseToken(a->Body);
  // The OAuth error wins over the status, so a 404 that carries one is not taken for a missing
  // endpoint. DeviceFlow steers its loop by this error.
  if (auto o = ParseOAuthError(a->Body)) return o->AsError();
  if (a->Status == 404) return ErrUnsupported;
  return base::Errorf("the site answered {}", a->StatusLine);
}

base::Result<Token> Client::DeviceFlow(const base::ContextPtr& ctx) const {
  base::json::Writer w;
  w.BeginObject().Member("client_id", kClientID).Member("device_id", Device.ID).Member("device_name", Device.Name);
  w.Member("platform", Device.Platform);
  if (!Device.Version.empty()) w.Member("v", Device.Version);
  w.EndObject();
  auto a = post(ctx, "/api/cad/oauth/device", "application/json", w.str(), false);
  if (!a) return a.error();
  if (a->Status == 404) return ErrUnsupported;
  if (a->Status != 200) {
    if (auto o = ParseOAuthError(a->Body)) return o->AsError();
    return base::Errorf("the site answered {}", a->StatusLine);
  }
  auto code = parseDeviceCode(a->Body);
  if (!code) return code.error();
  // Called before the first pause, so the user code can be shown while polling runs.
  if (OnDeviceCode) OnDeviceCode(*code);

  using std::chrono::seconds;
  base::Duration remaining = seconds(code->ExpiresIn);
  base::Duration interval = seconds(code->Interval);
  const Form form = {{"client_id", kClientID},
                     {"device_code", code->Code},
                     {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
  for (;;) {
    // With 12 seconds left and an interval of 5 the pauses are 5, 5 and 2, each followed by a
    // poll; then the time is used up.
    if (remaining <= base::Duration::zero()) return ErrTimeout;
    // No pause runs past the time the code has left.
    base::Duration pause = std::min(interval, remaining);
    if (Sleep) {
      Sleep(ctx, pause);
    } else {
      ctx->WaitFor(pause);
    }
    // A pause may end early because the context did, so this is asked before another request goes
    // out.
    if (auto err = ctx->Err()) return *err;
    remaining -= pause;
    auto t = exchange(ctx, form);
    if (t) return t;
    const base::Error& err = t.error();
    if (const Error* o = OAuthErrorOf(err)) {
      if (o->Code == "authorization_pending") continue;
      if (o->Code == "slow_down") {
        // The longer interval holds for the later polls too, not just the next one.
        interval += seconds(5);
        continue;
      }
      if (o->Code == "access_denied") return ErrCancelled;
      if (o->Code == "expired_token") return ErrTimeout;
      return err;
    }
    // A missing endpoint or a finished context ends the loop; other failures without an OAuth
    // error, such as a lost connection, are logged and polled again.
    if (err.Is(ErrUnsupported)) return err;
    if (auto cerr = ctx->Err()) return *cerr;
    log("device sign-in poll failed (" + err.Text() + "); retrying");
  }
}

base::Status Client::Revoke(const base::ContextPtr& ctx, const std::string& token) const {
  if (token.empty()) return base::Ok();
  auto a = post(ctx, "/api/cad/oauth/revoke", "application/x-www-form-urlencoded",
                FormEncode({{"client_id", kClientID}, {"token", token}}), false);
  if (!a) {
    // A redirect away from the site is refused as such (ErrUnreachable);
    // no answer at all is a failed withdrawal.
    if (a.error().Is(ErrUnreachable)) return a.error();
    // The cause is ErrRevokeFailed, so the request's own error lives on in the text alone and Is
    // no longer finds it.
    return base::Error::WithCause(fmt::format("{}: {}", ErrRevokeFailed.Text(), a.error().Text()), ErrRevokeFailed);
  }
  if (a->Status == 200) return base::Ok();
  if (a->Status == 404) return ErrUnsupported;
  return base::Error::WithCause(fmt::format("{}: the site answered {}", ErrRevokeFailed.Text(), a->StatusLine),
                                ErrRevokeFailed);
}

base::Result<Token> Client::SignIn(const base::ContextPtr& ctx) const {
  if (auto s = Supported(ctx); !s) return s.error();
  auto t = Browser(ctx);
  // Other browser failures go back to the caller as they are, without a second attempt by device
  // code.
  if (!t && t.error().Is(ErrBrowserUnavailable)) {
    log("browser sign-in unavailable (" + t.error().Text() + "); using a device code");
    return DeviceFlow(ctx);
  }
  return t;
}

}  // namespace ombix::signin
