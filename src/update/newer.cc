/*
 * Orders versions as lists of digit strings, so no piece can overflow however long it is. pieces
 * brings both versions into one normal form, and Newer lets the first differing piece decide.
 */
#include "update/newer.h"

#include <string>
#include <vector>

#include "base/text.h"

namespace ombix::update {
namespace {

std::vector<std::string> pieces(std::string_view v) {
  std::string t = base::TrimSpace(v);
  std::string_view s = t;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  std::vector<std::string> out;
  for (;;) {
    auto dot = s.find('.');
    std::string_view p = s.substr(0, dot);
    auto dash = p.find('-');
    // "0-beta" becomes "0", so 1.2.0-beta ranks equal to 1.2.0.
    if (dash != std::string_view::npos) p = p.substr(0, dash);
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    bool digits = !p.empty();
    for (char c : p) digits = digits && c >= '0' && c <= '9';
    if (!digits) {
      out.emplace_back("0");
    } else {
      // compareDigits relies on this: "007" becomes "7", and all zeros become a single "0".
      auto nz = p.find_first_not_of('0');
      out.emplace_back(nz == std::string_view::npos ? std::string("0") : std::string(p.substr(nz)));
    }
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// -1, 0, 1 for two digit strings without leading zeros.
int compareDigits(const std::string& a, const std::string& b) {
  // Without leading zeros the longer string is the larger number: "10" beats "9", though plain
  // text order says otherwise.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool Newer(std::string_view a, std::string_view b) {
  auto pa = pieces(a), pb = pieces(b);
  std::size_t n = std::max(pa.size(), pb.size());
  static const std::string zero = "0";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = i < pa.size() ? pa[i] : zero;
    const std::string& y = i < pb.size() ? pb[i] : zero;
    int c = compareDigits(x, y);
    if (c != 0) return c > 0;
  }
  return false;
}

}  // namespace ombix::update
