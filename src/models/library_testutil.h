// What the library tests share beside the throwaway signer of
// tests/support: the public key in the form the build holds it, and the
// SHA-256 of test files. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ombix::models::testing {

// 32 raw key bytes as the 44 characters of Base64 that New takes.
std::string KeyText(std::string_view pub);

// Lower-case hexadecimal SHA-256 of data.
std::string SHA256Hex(std::string_view data);

}  // namespace ombix::models::testing
