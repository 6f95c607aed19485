// The error values of the update package that callers test by identity with
// base::Is. Every other failure of the package is a plain error whose text
// says what happened. Immutable; safe from any thread.
#pragma once

#include <optional>

#include "base/error.h"

namespace ombix::update {

// The published release is not newer than the running one.
extern const base::Error ErrUpToDate;
// The manifest has no artifact for this build's platform key.
extern const base::Error ErrNoUpdateForSystem;
// A signature text that does not decode, or does not hold over the bytes.
extern const base::Error ErrBadSignature;
// The build carries no public key, so nothing signed can be trusted.
extern const base::Error ErrNoUpdateKey;
// A downloaded file whose size or SHA-256 differs from the signed manifest.
extern const base::Error ErrDownloadMismatch;

// The update server's answer to a request, carried by the error of a request
// that it answered with anything but success.
struct ServerAnswer {
  long Status = 0;
};
// The status of the server's answer that err (or one of its causes) reports.
std::optional<long> ServerStatus(const base::Error& err);

}  // namespace ombix::update
