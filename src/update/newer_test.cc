#include "update/newer.h"

#include <gtest/gtest.h>

namespace ombix::update {
namespace {

TEST(Newer, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"0.9.21", "0.9.3", true},
      {"0.9.3", "0.9.21", false},
      {"1.2", "1.02", false},  // leading zeros do not count
      {"1.02", "1.2", false},
      {"1.2.0", "1.2", false},  // missing pieces are zeros
      {"1.2.1", "1.2", true},
      {"v1.3", "1.2.9", true},
      {"V1.3", "1.2", false},  // only a lower-case "v" is dropped: "V1" counts as 0
      {" 2.0 ", "1.9", true},
      {"1.3-beta", "1.3", false},  // a pre-release suffix is ignored
      {"1.+4", "1.3", true},
      {"1.x", "1.0", false},
      {"", "0", false},
      {"0.0.1", "", true},
      {"1.123456789012345678901234567890", "1.123456789012345678901234567889", true},  // 30 digits
      {"1.99999999999999999999999999999", "1.123456789012345678901234567890", false},
      {"123456789012345678901234567890", "99", true},  // no integer type holds 30 digits
      {"99", "123456789012345678901234567890", false},
      {"v1.2.10", "1.2.9", true},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3", "1.2.3-beta", false},
      {"1.2.3", "1.2.3+7", true},  // a plus sign inside makes the piece 0
      {"1.+4", "1.4", false},
      {"1.4", "1.+4", false},
      {"10", "9", true},
      {"0010", "9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace ombix::update
