/*
 * Decides which strings may stand as component names and versions, looking only at their
 * characters and never at the disk.
 */
#include <array>

#include "components/store.h"

namespace ombix::components {
namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool ValidName(std::string_view n) {
  if (n.empty() || n.size() > 32 || n[0] < 'a' || n[0] > 'z') return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || digit(c) || c == '-')) return false;
  }
  // Names Windows keeps for devices.
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  for (std::string_view d : kDevices) {
    if (n == d) return false;
  }
  // Refuses "com0" to "com9" and "lpt0" to "lpt9"; a longer name such as "com10" passes.
  if (n.size() == 4 && (n.substr(0, 3) == "com" || n.substr(0, 3) == "lpt") && digit(n[3])) return false;
  return true;
}

bool ValidVersion(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t start = i;
    while (i < v.size() && digit(v[i])) i++;
    // An empty part ends here: "1..2" fails on its second pass, "1." after its dot, and an empty
    // string at once.
    if (i == start) return false;
    parts++;
    if (i == v.size()) return parts <= 4;
    if (v[i] != '.') return false;
    i++;
  }
}

}  // namespace ombix::components
