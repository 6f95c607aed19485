#include "platform/environment.h"

#include <gtest/gtest.h>

#include "platform/knownfolders.h"

namespace ombix::platform {
namespace {

// Set, set to nothing and removed are three answers; a value outside ASCII
// comes back as the same UTF-8 (on Windows it travels as UTF-16).
TEST(Environment, AVariableIsReadAsItWasSet) {
  const std::string name = "OMBIX_TEST_ENVIRONMENT_VALUE";
  for (const std::string value : {"plain", "", "C:\\Users\\Jörg Ångström\\文档"}) {
    SetEnv(name, value);
    ASSERT_TRUE(LookupEnv(name).has_value()) << value;
    EXPECT_EQ(*LookupEnv(name), value);
    EXPECT_EQ(EnvValue(name.c_str()), value);
  }
  UnsetEnv(name);
  EXPECT_FALSE(LookupEnv(name).has_value());
  EXPECT_EQ(EnvValue(name.c_str()), "");
}

}  // namespace
}  // namespace ombix::platform
