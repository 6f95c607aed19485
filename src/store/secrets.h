// Named secrets. The helper keeps one, the pairing token, under
// kPairingToken. Stores: CredManager (generic credentials of the user's
// credential store), FileSecrets (a protected file in the state folder) and
// Layered, which joins a primary, a legacy and a fallback store into one.
// No store holds a lock; each method may be called from any thread. Values
// are bytes; no store puts a value into an error text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ombix::store {

inline constexpr const char kPairingToken[] = "pairing-token";

// Every Get of an absent name.
extern const base::Error ErrNotFound;     // "secret not found"
// A name that a store cannot keep.
extern const base::Error ErrInvalidName;  // "invalid secret name"

class Secrets {
 public:
  virtual ~Secrets() = default;
  // Deleting an absent name is no error.
  virtual base::Status Delete(std::string_view name) = 0;
  virtual base::Result<std::string> Get(std::string_view name) = 0;
  virtual base::Status Set(std::string_view name, std::string_view value) = 0;
};

}  // namespace ombix::store
