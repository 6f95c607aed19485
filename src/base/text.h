// Text helpers shared by every package: UTF-8 handling, Go-style %q quoting,
// the short number form of messages, and ASCII case folding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombix::base {

// Decodes one code point at s[i]; sets size to the bytes used. An invalid or
// truncated sequence yields U+FFFD with size 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* size);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// The number of code points, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);
// s cut to at most maxBytes bytes without splitting a character.
std::string_view CutUTF8(std::string_view s, std::size_t maxBytes);
// s cut to at most maxRunes code points (an invalid byte counting as one).
std::string_view CutRunes(std::string_view s, std::size_t maxRunes);
// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Go's %q: double quotes, backslash escapes for quotes, backslashes and
// characters that do not print; invalid bytes as \x escapes.
std::string Quote(std::string_view s);

// Go's %v of a float64: the shortest digits that read back, in %e form when
// the exponent is below -4 or at least 6 (300, 0.5, 1e+07, 1.234567e+06).
std::string ShortNumber(double v);

// Go's strconv "f"/"e" shortest forms used by the JSON writer.
std::string JSONNumber(double v);

// bytes as lower-case hexadecimal, two digits a byte.
std::string HexLower(std::string_view bytes);

bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);
std::string TrimSpace(std::string_view s);

// Unicode general categories, for printable forms of texts.
bool IsPrintRune(char32_t r);  // Go's unicode.IsPrint
bool IsSpaceRune(char32_t r);  // Go's unicode.IsSpace

}  // namespace ombix::base
