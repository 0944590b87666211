/*
 * Checks how a server's version text is parsed, shown and compared, including text that holds no
 * version number.
 */
#include "forgejo/version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VersionTest, Parse) {
  const struct {
    std::string text;
    bool known;
    int major;
    std::string shown;
  } cases[] = {
      {"11.0.1+gitea-1.22.0", true, 11, "v11.0.1"},
      {"v16.0.0", true, 16, "v16.0.0"},
      {"17.0.0-dev-12-abc123+gitea-1.22.0", true, 17, "v17.0.0-dev-12-abc123"},
      {"1.21.4", true, 1, "v1.21.4"},
      {"development", false, 0, "development"},
      {"", false, 0, "unknown version"},
      {"x.1", false, 0, "x.1"},
  };
  for (const auto& c : cases) {
    const forgejo::ServerVersion version = forgejo::ParseVersion(c.text);
    EXPECT_EQ(version.known, c.known) << c.text;
    EXPECT_EQ(version.major, c.major) << c.text;
    EXPECT_EQ(version.Describe(), c.shown) << c.text;
    // An unknown version counts as new enough: "development" passes AtLeast(12) although its major
    // is 0, while "11.0.1" does not.
    EXPECT_EQ(version.AtLeast(12), !c.known || c.major >= 12) << c.text;
  }
}

}  // namespace
