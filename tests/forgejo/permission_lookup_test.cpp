// The dispatcher's permission lookup against the loopback HTTPS stand-in.
#include "forgejo/permission_lookup.h"
#include "forgejo/url.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_forgejo.h"

namespace {

using test_support::FakeForgejo;

constexpr char kToken[] = "tok-perm-7c1e";

// A name made only of dots is escaped whole, because "." and ".." as path segments would be
// resolved away. In "../admin" escaping the slash is enough: "..%2Fadmin" is one ordinary segment.
// Escaping works byte by byte, so the two UTF-8 bytes of é become %C3%A9.
TEST(PathSegmentEscapeTest, KeepsNamesAndEscapesEverythingThatCouldLeaveTheSegment) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"alice", "alice"},
      {"john.doe-2_x", "john.doe-2_x"},
      {"../admin", "..%2Fadmin"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(forgejo::PathSegmentEscape(c.in), c.out) << c.in;
}

TEST(PermissionLookupTest, AsksWithTheTokenAndReadsThePermission) {
  FakeForgejo server;
  setenv("SSL_CERT_FILE", server.cert_file().c_str(), 1);
  const std::string base = "/api/v1/repos/ambrel/orvane/collaborators/";
  server.SetReply(base + "wendy/permission", 200,
                  R"({"permission":"write","role_name":"write","user":{"id":3}})");
  // Registered under the escaped path, so the user "../x" gets "owner" only if the lookup escapes
  // the name before building the URL.
  server.SetReply(base + "..%2Fx/permission", 200, R"({"permission":"owner"})");
  // A role_name alone must not be taken for the permission: this 200 reply has to end as an error.
  server.SetReply(base + "empty/permission", 200, R"({"role_name":"write"})");
  server.SetReply(base + "nosy/permission", 403, R"({"message":"forbidden"})");
  forgejo::HTTPPermissionLookup lookup(server.url(), kToken,
                                       std::make_unique<net::HttpClient>());
  const struct {
    std::string user;
    std::string permission;  // "" when it fails with `error`
    std::string error;
  } cases[] = {
      {"wendy", "write", ""},
      {"../x", "owner", ""},
      {"empty", "", "Forgejo returned HTTP 200 without a permission"},
      {"nosy", "", "Forgejo returned HTTP 403"},
      {"ghost", "", "Forgejo returned HTTP 404"},
  };
  // No reply is set for "ghost", which is how the 404 case comes about.
  for (const auto& c : cases) {
    const util::Result<std::string> answer = lookup.Permission("ambrel/orvane", c.user);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok()) << c.user << ": " << answer.error().message();
      EXPECT_EQ(answer.value(), c.permission);
    } else {
      ASSERT_FALSE(answer.ok()) << c.user;
      EXPECT_EQ(answer.error().message(), c.error);
    }
  }
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.Header("Authorization"), std::string("token ") + kToken);
    EXPECT_EQ(request.body, "");
  }
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
