/*
 * Handles text as UTF-8 bytes and formats numbers without regard to locale. The functions that
 * walk runes step with DecodeRune, which reports a size of at least one even for malformed input,
 * so their loops move forward. U+FFFD with size 1 is the shared sign of a bad byte. Numbers are
 * first split into digits and a decimal point position, then written in fixed or exponent form.
 * The functions keep no state between calls.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace ombix::base {

// The index must lie inside s, as the first byte is read unchecked. A malformed sequence yields
// U+FFFD with size 1, so the caller resumes at the very next byte; a U+FFFD really present in the
// text has size 3.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* size) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t n = s.size() - i;
  unsigned char c0 = b(i);
  *size = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they reach the
  // final return.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n >= 2 && cont(i + 1)) {
      *size = 2;
      // C3 A9 gives (3 << 6) | 0x29, which is U+00E9.
      return (char32_t(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    return 0xFFFD;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0xFFFD;
    unsigned char c1 = b(i + 1);
    if (c0 == 0xE0 && c1 < 0xA0) return 0xFFFD;   // overlong
    if (c0 == 0xED && c1 > 0x9F) return 0xFFFD;   // surrogate
    *size = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0xFFFD;
    unsigned char c1 = b(i + 1);
    // Below 0x90 the value would fit in three bytes (overlong); after F4, above 0x8F it would pass
    // U+10FFFF.
    if (c0 == 0xF0 && c1 < 0x90) return 0xFFFD;
    if (c0 == 0xF4 && c1 > 0x8F) return 0xFFFD;
    *size = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(b(i + 2) & 0x3F) << 6) |
           (b(i + 3) & 0x3F);
  }
  return 0xFFFD;
}

// Surrogates and values past U+10FFFF are written as U+FFFD, so the appended bytes are always
// valid UTF-8. U+20AC becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    // Recurses once at most, since U+FFFD takes the three-byte branch.
    AppendRune(out, 0xFFFD);
  }
}

namespace {
// True when the rune at i is a genuine U+FFFD or any valid sequence.
bool validAt(std::string_view s, std::size_t i, std::size_t* size) {
  char32_t r = DecodeRune(s, i, size);
  return !(r == 0xFFFD && *size == 1);
}
}  // namespace

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    if (!validAt(s, i, &n)) return false;
    i += n;
  }
  return true;
}

// Each malformed byte counts as one rune, so FF FE counts two.
std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t n;
    DecodeRune(s, i, &n);
    i += n;
  }
  return count;
}

// Stops before the first rune that would cross the limit: "aé" cut to 2 bytes is "a", as é needs
// two. The result is a view into s, and malformed bytes are kept.
std::string_view CutUTF8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    DecodeRune(s, i, &n);
    if (i + n > maxBytes) break;
    i += n;
    end = i;
  }
  return s.substr(0, end);
}

std::string_view CutRunes(std::string_view s, std::size_t maxRunes) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < maxRunes; ++count) {
    std::size_t n;
    DecodeRune(s, i, &n);
    i += n;
  }
  return s.substr(0, i);
}

// Each bad byte gets its own U+FFFD, so a truncated E2 82 becomes two of them and the output can
// grow to three times the input.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    if (validAt(s, i, &n)) {
      out.append(s.substr(i, n));
    } else {
      AppendRune(out, 0xFFFD);
    }
    i += n;
  }
  return out;
}

// Of the space characters only the ASCII space passes; U+00A0 is a separator, which the mask
// leaves out.
bool IsPrintRune(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  // The switch has settled everything below 0x100; only higher runes are put to ICU.
  if (r < 0x100) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

// A malformed byte is written as \x and its own hex digits, which keeps it apart from a real
// U+FFFD, printed as it is.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == 0xFFFD && n == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += n;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      AppendRune(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int k = 12; k >= 0; k -= 4) out += kHex[(r >> k) & 15];
          } else {
            out += "\\U";
            for (int k = 28; k >= 0; k -= 4) out += kHex[(r >> k) & 15];
          }
      }
    }
  }
  out += '"';
  return out;
}

namespace {

// The shortest decimal digits of v that read back, and the exponent of the
// first digit: v = 0.d1d2d3... * 10^(point).
struct Decimal {
  bool neg = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int point = 0;       // position of the decimal point relative to digits
};

// Needs a finite v, since the text is split at its 'e'; both callers deal with NaN and infinity
// first. 1500 prints as 1.5e+03, giving digits "15" and point 4.
Decimal decompose(double v) {
  Decimal d;
  d.neg = std::signbit(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  auto e = s.find('e');
  std::string mant(s.substr(0, e));
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant)
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  if (d.digits == "0") d.point = 1;
  return d;
}

// With digits "15", point -1 gives 0.015, point 1 gives 1.5 and point 4 gives 1500.
std::string fixedForm(const Decimal& d) {
  std::string out = d.neg ? "-" : "";
  int nd = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= nd) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - nd), '0');
  } else {
    out += d.digits.substr(0, d.point);
    out += '.';
    out += d.digits.substr(d.point);
  }
  return out;
}

// Digits "15" with point -6 give 1.5e-07 when two exponent digits are asked for, else 1.5e-7.
std::string expForm(const Decimal& d, bool minTwoDigits) {
  std::string out = d.neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  int exp = d.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10 && minTwoDigits) out += '0';
  out += std::to_string(a);
  return out;
}

}  // namespace

// The limits choose only the form and never round: 100000 stays fixed, 1000000 becomes 1e+06 and
// 1234567 becomes 1.234567e+06.
std::string ShortNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  Decimal d = decompose(v);
  int exp = d.point - 1;
  if (d.digits == "0") exp = 0;
  if (exp < -4 || exp >= 6) return expForm(d, true);
  return fixedForm(d);
}

// JSON has no NaN or infinity, so these become null. Zero is excluded from the small-number test,
// which would otherwise send it to exponent form.
std::string JSONNumber(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  Decimal d = decompose(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return expForm(d, false);
  return fixedForm(d);
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 up would otherwise shift to a negative index.
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Bytes outside A-Z must match exactly, so É and é differ. Folding never changes a length, which
// lets unequal sizes fail at once.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips ASCII blanks only; a U+00A0 that IsSpaceRune accepts stays. Text that is all blanks gives
// an empty string, and the result is a copy that does not depend on s.
std::string TrimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace ombix::base
