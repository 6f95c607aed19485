// Detached Ed25519 signatures over the exact bytes of a signed file, the
// public key that checks them, and the strict Base64 both are written in.
// The release manifests, the component entries in them and the model and
// material manifests are all checked here. Pure functions; safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombix::update {

// The build's public key as configured (the CMake setting OMBIX_UPDATE_KEY):
// 44 characters of standard Base64, or empty for a build that must not
// update itself. Decode it with ParseKey.
std::string_view updateKey();

// Standard Base64 (RFC 4648 alphabet, "=" padding required) decoded strictly:
// every character must belong to the alphabet, the length must be a multiple
// of four, padding may only end the text and its unused bits must be zero.
// Carriage returns and line feeds anywhere are skipped, as signature files
// are often wrapped. Nothing when the text breaks any rule.
std::optional<std::string> DecodeBase64(std::string_view text);

// The 32-byte Ed25519 public key of text (trimmed of white space):
// ErrNoUpdateKey for empty text, "the update key is malformed" for text that
// is not standard Base64 or not 32 bytes.
base::Result<std::string> ParseKey(std::string_view text);

// Nothing when signature (Base64 of 64 bytes, trimmed of white space) is a
// pure Ed25519 signature of data under key (32 raw bytes); ErrBadSignature
// for every other case, a key of the wrong length included.
base::Status Verify(std::string_view data, std::string_view signature, std::string_view key);

}  // namespace ombix::update
