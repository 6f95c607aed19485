/*
 * Reads settings through one lookup function shared by the whole process and guarded by a mutex.
 * Get works on a copy of it, while ScopedLookup puts another in its place and its destructor puts
 * the former one back. Nested scopes must therefore end in the reverse order of their start.
 */
#include "env/env.h"

#include <mutex>

#include "base/text.h"
#include "platform/environment.h"

namespace ombix::env {
std::optional<std::string> ProcessLookup(const std::string& name) { return platform::LookupEnv(name); }

namespace {

std::mutex& lookupMu() {
  static std::mutex mu;
  return mu;
}

Lookup& currentLookup() {
  // Made on first use, so it is ready even for callers that run during static initialisation.
  static Lookup lookup = ProcessLookup;
  return lookup;
}

}  // namespace

std::string Get(std::string_view name) {
  // Copied under the lock and called outside it, so a lookup that itself calls Get does not
  // deadlock.
  Lookup lookup;
  {
    std::lock_guard<std::mutex> l(lookupMu());
    lookup = currentLookup();
  }
  for (std::string_view prefix : kPrefixes) {
    auto v = lookup(std::string(prefix) + std::string(name));
    if (!v) continue;
    std::string trimmed = base::TrimSpace(*v);
    // A blank value counts as unset and the next prefix gets its turn.
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

bool Off(std::string_view name) { return base::EqualFoldASCII(Get(name), "off"); }

ScopedLookup::ScopedLookup(Lookup lookup) {
  std::lock_guard<std::mutex> l(lookupMu());
  previous_ = std::move(currentLookup());
  currentLookup() = std::move(lookup);
}

ScopedLookup::~ScopedLookup() {
  std::lock_guard<std::mutex> l(lookupMu());
  currentLookup() = std::move(previous_);
}

}  // namespace ombix::env
