/*
 * Sign-in failures come in two kinds: fixed sentinels compared by identity, and OAuth errors
 * carrying the site's own code. ParseOAuthError reads the second kind from a response, AsError
 * wraps it for a base::Error, and OAuthErrorOf gets it back for Retryable.
 */
#include "signin/errors.h"

#include "base/json.h"

namespace ombix::signin {

const base::Error ErrBrowserUnavailable =
    base::Error::Sentinel("the browser sign-in is not available on this computer");
const base::Error ErrCancelled = base::Error::Sentinel("the sign-in was cancelled");
const base::Error ErrTimeout = base::Error::Sentinel("the sign-in was not finished in time; start it again");
const base::Error ErrUnsupported =
    base::Error::Sentinel("this site does not offer sign-in from the helper yet; use a pairing code");
const base::Error ErrUnreachable = base::Error::Sentinel("the site could not be reached properly right now");
const base::Error ErrRevokeFailed =
    base::Error::Sentinel("the site could not withdraw this computer's sign-in right now");

std::string Error::Text() const { return Description.empty() ? Code : Code + ": " + Description; }

base::Error Error::AsError() const { return base::Error::Typed(Text(), *this); }

std::optional<Error> ParseOAuthError(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto code = base::json::StringField(*v, "error");
  // Without a non-empty code the body is no OAuth error; a missing description is accepted.
  if (!code || code->empty()) return std::nullopt;
  Error e{*code, ""};
  if (auto d = base::json::StringField(*v, "error_description")) e.Description = *d;
  return e;
}

const Error* OAuthErrorOf(const base::Error& err) { return err.As<Error>(); }

bool Retryable(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (err->Is(ErrCancelled) || err->Is(ErrTimeout) || err->Is(ErrUnsupported)) return false;
  // The context's cancellation is a different sentinel from this namespace's ErrCancelled, so both
  // are tested.
  if (err->Is(base::ErrCancelled)) return false;
  if (const Error* o = OAuthErrorOf(*err)) {
    // Other codes, such as access_denied, are final answers.
    return o->Code == "slow_down" || o->Code == "server_error" || o->Code == "temporarily_unavailable";
  }
  // Whatever is left counts as passing, ErrUnreachable among it.
  return true;
}

}  // namespace ombix::signin
