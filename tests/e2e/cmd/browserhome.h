// A fresh home with one browser driver (tests/peers/browser) for the whole
// test suite: the sign-in tests open the site's pages in Chromium through it.
#pragma once

#include <gtest/gtest.h>

#include "fakesite.h"
#include "home.h"

namespace ombix::cmd::e2e {

class BrowserHome : public Home {
 protected:
  static void SetUpTestSuite() {
    auto d = ombix::testing::StartBrowserDriver();
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    driverPort_ = d->control;
    driver_ = d->peer.release();
  }
  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
  }

  ombix::testing::Control browser() { return ombix::testing::Control(driverPort_); }

  inline static Peer* driver_ = nullptr;
  inline static int driverPort_ = 0;
};

}  // namespace ombix::cmd::e2e
