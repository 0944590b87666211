#include "net/url.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(UrlTest, SplitsHostAndPort) {
  struct Case {
    const char* host_port;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"example.com:3000", "example.com", "3000"},
      {"Example.com", "Example.com", ""},
      {"h:", "h", ""},
      {"[::1]:8080", "::1", "8080"},
      {"[::1]", "::1", ""},
      {"[fe80::1%25eth0]:1", "fe80::1%25eth0", "1"},
      {"host:x", "host:x", ""},
      {"a:b:80", "a:b", "80"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    HostPort split = SplitHostPort(c.host_port);
    EXPECT_EQ(split.host, c.host) << c.host_port;
    EXPECT_EQ(split.port, c.port) << c.host_port;
    EXPECT_EQ(Hostname(c.host_port), c.host) << c.host_port;
  }
}

TEST(UrlTest, SplitsUrlsLeniently) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    long port;
  };
  const Case cases[] = {
      {"http://example.com/x", "http", "example.com", 80},
      {"HTTPS://Example.COM", "https", "example.com", 443},
      {"http://h:8080/p?q#f", "http", "h", 8080},
      {"http://user:pw@h:81/", "http", "h", 81},
      {"http://a@b@h/", "http", "h", 80},
      {"http://[::1]:3000/x", "http", "::1", 3000},
      {"http://[FE80::1]/", "http", "fe80::1", 80},
      {"http://h?x=http://other:9/", "http", "h", 80},
      {"http://h:/", "http", "h", 80},
      {"http://h:123456/", "http", "h", 80},
      {"http://h:8a/", "http", "h:8a", 80},
      {"ftp://files:21/", "ftp", "files", 21},
      {"example.com/x", "", "", 0},
  };
  for (const Case& c : cases) {
    UrlParts parts = SplitUrl(c.url);
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.port, c.port) << c.url;
  }
}

}  // namespace
}  // namespace net
