#include "update/hostrule.h"

#include <gtest/gtest.h>

namespace ombix::update {
namespace {

constexpr const char* kBase = "https://update.example/helper/";

TEST(OnUpdateHost, Table) {
  struct Case {
    const char* address;
    const char* want;  // nullptr: refused
  } cases[] = {
      // A bare file name joins the base; a relative path with a folder does not.
      {"b.zip", "https://update.example/helper/b.zip"},
      {"sub/b.zip", nullptr},
      {"a\\b.zip", nullptr},
      // Absolute paths count only in the base's folder.
      {"/helper/b.zip", "https://update.example/helper/b.zip"},
      {"/helper/x/../b.zip", "https://update.example/helper/b.zip"},
      {"/other/b.zip", nullptr},
      {"/helper/", nullptr},
      {"/", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"?x=1", nullptr},
      // Another host in the base's folder moves to the update host and loses its query.
      {"https://cdn.example/helper/b.zip?sig=abc", "https://update.example/helper/b.zip"},
      {"HTTPS://cdn.example/helper/b.zip", "https://update.example/helper/b.zip"},
      {"//cdn.example/helper/b.zip", "https://update.example/helper/b.zip"},
      {"https://update.example:8443/helper/b.zip", "https://update.example/helper/b.zip"},
      {"https://cdn.example/other/b.zip", nullptr},
      {"https://cdn.example/helper/sub/b.zip", nullptr},
      // The update host itself: any path and query, unchanged.
      {"https://update.example/any/where/x.zip?token=1&a=b", "https://update.example/any/where/x.zip?token=1&a=b"},
      {"https://update.example", "https://update.example"},
      // User information, fragments and other schemes are refused.
      {"https://user@update.example/helper/b.zip", nullptr},
      {"https://user:pw@cdn.example/helper/b.zip", nullptr},
      {"b.zip#part", nullptr},
      {"https://update.example/helper/b.zip#x", nullptr},
      {"http://cdn.example/helper/b.zip", nullptr},
      {"http://update.example/helper/b.zip", nullptr},
      {"ftp://cdn.example/helper/b.zip", nullptr},
      {"https:b.zip", nullptr},
      // Escapes are decoded before the checks, and the file name is escaped again.
      {"/helper/%2e%2e", nullptr},
      {"/helper/%2E", nullptr},
      {"%2e%2e", nullptr},
      {"/helper/..%5Cevil.zip", nullptr},
      {"..%5Cevil.zip", nullptr},
      {"/helper/a%2Fb.zip", nullptr},
      {"sub%2Fb.zip", nullptr},
      {"/other/%2e%2e/helper/b.zip", "https://update.example/helper/b.zip"},
      {"/helper/b%20c.zip", "https://update.example/helper/b%20c.zip"},
      {"/helper/b%3Fc.zip", "https://update.example/helper/b%3Fc.zip"},
      {"/helper/%zz.zip", nullptr},
      {"/helper/b.zip%", nullptr},
      // Texts that are not web addresses.
      {"https://cdn example/helper/b.zip", nullptr},
      {"https://cdn.example:80x/helper/b.zip", nullptr},
      {"/helper/b\x01.zip", nullptr},
      {"a:b.zip", nullptr},  // scheme "a", no path
      {"1a:b.zip", nullptr},
  };
  for (const auto& c : cases) {
    auto got = onUpdateHost(kBase, c.address);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.address << " gave " << *got;
      EXPECT_EQ(got.error().Text(), "the update is not on the update host");
    } else {
      ASSERT_TRUE(got.has_value()) << c.address;
      EXPECT_EQ(*got, c.want) << c.address;
    }
  }
}

TEST(OnUpdateHost, Bases) {
  EXPECT_FALSE(onUpdateHost("/helper/", "b.zip").has_value());  // no host
  EXPECT_FALSE(onUpdateHost("https://bad host/helper/", "b.zip").has_value());
  EXPECT_EQ(*onUpdateHost("https://127.0.0.1:8443/helper/", "https://127.0.0.1:8443/x/y?q=1"),
            "https://127.0.0.1:8443/x/y?q=1");
  EXPECT_EQ(*onUpdateHost("https://127.0.0.1:8443/helper/", "https://127.0.0.1/helper/b.zip"),
            "https://127.0.0.1:8443/helper/b.zip");
  EXPECT_EQ(*onUpdateHost("https://[::1]:8443/helper/", "b.zip"), "https://[::1]:8443/helper/b.zip");
  // A base given over plain http (a loopback test site) keeps its scheme.
  EXPECT_EQ(*onUpdateHost("http://127.0.0.1:9000/helper/", "https://cdn.example/helper/b.zip"),
            "http://127.0.0.1:9000/helper/b.zip");
  EXPECT_EQ(*onUpdateHost("http://127.0.0.1:9000/helper/", "http://cdn.example/helper/b.zip"),
            "http://127.0.0.1:9000/helper/b.zip");
}

// Addresses where the split by libcurl might part ways with the former
// hand-written one. "same": as the former read it; otherwise the note says
// what it did.
TEST(OnUpdateHost, TrickyAddresses) {
  struct Case {
    const char* base;
    const char* address;
    const char* want;  // nullptr: refused
  } cases[] = {
      {kBase, "https:/helper/b.zip", "https://update.example/helper/b.zip"},  // same: a path, no host
      {kBase, "//update.example/any/b.zip", nullptr},                         // same
      {kBase, "https://UPDATE.example/any/b.zip", nullptr},                   // same: hosts as written
      {kBase, "https://cdn.example/helper/b c.zip", "https://update.example/helper/b%20c.zip"},  // same
      {kBase, "https://cdn.example/helper/%2e%2e/b.zip", nullptr},                            // same
      {kBase, "https://[fe80::1%25eth0]/helper/b.zip", nullptr},                              // same
      {"https://[::1]:8443/helper/", "https://[::1]:8443/x?y", "https://[::1]:8443/x?y"},     // same
      // The former moved an address without any host onto the update host.
      {kBase, "https:///helper/b.zip", nullptr},
      // The former told "08443" from "8443" and so refused the update host's own address.
      {"https://update.example:8443/helper/", "https://update.example:08443/any/b.zip",
       "https://update.example:8443/any/b.zip"},
  };
  for (const auto& c : cases) {
    auto got = onUpdateHost(c.base, c.address);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.address << " gave " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.address;
      EXPECT_EQ(*got, c.want) << c.address;
    }
  }
}

}  // namespace
}  // namespace ombix::update
