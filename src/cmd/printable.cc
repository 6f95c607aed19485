/*
 * Decodes text one character at a time and replaces those that hidden picks out with a visible
 * code.
 */
#include "cmd/printable.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "base/text.h"

namespace ombix::cmd {
namespace {

bool hidden(char32_t r) {
  if (r == U' ') return false;
  // Unicode files these fillers under letters, so the category tests below would let them through.
  if (r == 0x115F || r == 0x1160 || r == 0x3164 || r == 0xFFA0) return true;
  auto c = static_cast<UChar32>(r);
  // Comes before the categories because U+00A0 is a space separator, which the last test accepts.
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  auto mask = U_GET_GC_MASK(c);
  if (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_MN_MASK | U_GC_ME_MASK)) {
    return true;
  }
  // Graphic: letters, marks, numbers, punctuation, symbols and spaces.
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK)) == 0;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 0;
    char32_t r = base::DecodeRune(text, i, &n);
    // Moves at least one byte, so the loop ends.
    i += n == 0 ? 1 : n;
    if (hidden(r)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(r));
    } else {
      base::AppendRune(out, r);
    }
  }
  return out;
}

}  // namespace ombix::cmd
