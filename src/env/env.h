// Feature switches and overrides from the environment, under the program's
// three prefixes tried in order ("OMBIX_APP_", "OMBIX_ARVEL_", "OMBIX_CAD_"):
// the first non-empty value wins. The lookup is the process environment
// unless a test replaces it (ScopedLookup). Get and Off may be called from
// any thread; replace the lookup only while no other thread reads it.
// Every other reading of the environment outside the platform layer goes
// through ProcessLookup or a Lookup passed in.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombix::env {

inline constexpr std::array<std::string_view, 3> kPrefixes = {"OMBIX_APP_", "OMBIX_ARVEL_", "OMBIX_CAD_"};

// The first non-empty value of the prefixes joined to name, with surrounding
// white space trimmed; "" when none is set.
std::string Get(std::string_view name);

// True when Get(name) is "off" in any mix of upper and lower case.
bool Off(std::string_view name);

// Reads one environment variable; nothing when it is not set.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// One variable of this process's environment as it is (not trimmed, no
// prefixes); nothing when it is not set. Not replaced by ScopedLookup: code
// that tests give another environment takes a Lookup.
std::optional<std::string> ProcessLookup(const std::string& name);

// Puts lookup in place of the process environment until destroyed.
class ScopedLookup {
 public:
  explicit ScopedLookup(Lookup lookup);
  ~ScopedLookup();
  ScopedLookup(const ScopedLookup&) = delete;
  ScopedLookup& operator=(const ScopedLookup&) = delete;

 private:
  Lookup previous_;
};

}  // namespace ombix::env
