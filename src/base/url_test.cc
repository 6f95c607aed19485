#include "base/url.h"

#include <gtest/gtest.h>

namespace ombix::base {
namespace {

TEST(SplitURL, Parts) {
  auto p = SplitURL("HTTPS://us%40er:pw@Host.Example:08443/a/../b%2F?q=1#top", kURLPathAsIs);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->user, "us%40er");
  EXPECT_EQ(p->password, "pw");
  EXPECT_EQ(p->host, "Host.Example");
  EXPECT_EQ(p->port, "8443");
  EXPECT_EQ(p->path, "/a/../b%2F");
  EXPECT_TRUE(p->hasPath);
  EXPECT_EQ(p->query, "q=1");
  EXPECT_EQ(p->fragment, "top");

  // No path, a bare "?" and no query are three different things.
  p = SplitURL("https://h?");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->path, "/");
  EXPECT_FALSE(p->hasPath);
  EXPECT_EQ(p->query, "");
  p = SplitURL("https://h/");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->hasPath);
  EXPECT_FALSE(p->query.has_value());
  EXPECT_FALSE(p->user.has_value());

  p = SplitURL("ws://[fe80::1%25eth0]:9/", kURLAnyScheme);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->host, "[fe80::1]");
  EXPECT_EQ(p->zoneID, "eth0");
}

TEST(SplitURL, Refuses) {
  for (const char* bad : {"", "h/x", "//h/x", "https:h", "https:/h/x", "https:///x", "https://h:99999/",
                          "https://h st/", "https://[::1/", "ws://h/"}) {
    EXPECT_FALSE(SplitURL(bad).has_value()) << bad;  // "ws" only with kURLAnyScheme
  }
  // A scheme begins with a letter; libcurl takes any scheme it does not know.
  for (const char* bad : {"1x://a", "+x://a", "x_y://a", "://a"}) EXPECT_FALSE(SplitURL(bad, kURLAnyScheme)) << bad;
  EXPECT_TRUE(SplitURL("x1+.-://a", kURLAnyScheme).has_value());
  EXPECT_FALSE(SplitURL(std::string_view("https://h/\0x", 12)).has_value());
  EXPECT_TRUE(SplitURL("https://h/a b", kURLAllowSpace).has_value());
}

TEST(URLDecode, Escapes) {
  EXPECT_EQ(URLDecode("a%2Fb%41+%c3%a9"), "a/bA+\xc3\xa9");
  EXPECT_EQ(URLDecode(std::string_view("%00", 3)), std::string("\0", 1));
  // An empty part of a longer text decodes to nothing, not to the rest.
  std::string_view text = "?x=1";
  EXPECT_EQ(URLDecode(text.substr(0, 0)), "");
  for (const char* bad : {"%", "%4", "a%zz", "%%41", "b.zip%"}) EXPECT_FALSE(URLDecode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace ombix::base
