// The failures of a sign-in: six fixed values compared by identity, the
// OAuth error answer of a site (`Error`, carried inside a base::Error), and
// whether a failed sign-in may be tried again later. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ombix::signin {

extern const base::Error ErrBrowserUnavailable;
extern const base::Error ErrCancelled;
extern const base::Error ErrTimeout;
extern const base::Error ErrUnsupported;
extern const base::Error ErrUnreachable;
extern const base::Error ErrRevokeFailed;

// An OAuth error answer: {"error": Code, "error_description": Description}.
struct Error {
  std::string Code;
  std::string Description;
  // The code, ": " and the description, or the code alone.
  std::string Text() const;
  // As a base::Error whose text is Text() and which As<Error> finds again.
  base::Error AsError() const;
};

// The OAuth error in an answer body: a JSON object whose "error" member is a
// non-empty text. Nothing for any other body.
std::optional<Error> ParseOAuthError(std::string_view body);

// The OAuth error carried by err, or null.
const Error* OAuthErrorOf(const base::Error& err);

// Whether a failed sign-in may be tried again later (false for no error).
bool Retryable(const std::optional<base::Error>& err);

}  // namespace ombix::signin
