/*
 * Defines the sentinel errors that callers compare by identity, and digs the server's status code
 * out of an error and its causes.
 */
#include "update/errors.h"

namespace ombix::update {

const base::Error ErrUpToDate = base::Error::Sentinel("already up to date");
const base::Error ErrNoUpdateForSystem = base::Error::Sentinel("no update is published for this system");
const base::Error ErrBadSignature = base::Error::Sentinel("the update manifest's signature is not valid");
const base::Error ErrNoUpdateKey =
    base::Error::Sentinel("this build has no update key, so it will not update itself");
const base::Error ErrDownloadMismatch =
    base::Error::Sentinel("the downloaded update does not match its manifest");

std::optional<long> ServerStatus(const base::Error& err) {
  // An empty result means that no server answer was recorded, as after a failed connection.
  if (const ServerAnswer* a = base::As<ServerAnswer>(err)) return a->Status;
  return std::nullopt;
}

}  // namespace ombix::update
