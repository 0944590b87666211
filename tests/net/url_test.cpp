#include "net/url.h"

#include <gtest/gtest.h>

namespace net {
namespace {

// The host name of `url`, or "ERROR: <message>" when it does not parse.
std::string HostnameOf(const std::string& url) {
  util::Result<ParsedUrl> parsed = ParseUrl(url);
  if (!parsed.ok()) return "ERROR: " + parsed.error().message();
  return Hostname(parsed.value().host);
}

TEST(UrlTest, ParsesTheHostAsAStandardParserDoes) {
  const struct {
    std::string url;
    std::string host;
  } cases[] = {
      {"https://forgejo.example.com", "forgejo.example.com"},
      {"https://forgejo.example.com/", "forgejo.example.com"},
      {"https://forgejo.example.com:3000/sub/path?q=1#f", "forgejo.example.com"},
      {"HTTPS://Forgejo.Example.COM", "Forgejo.Example.COM"},
      {"https://user:secret@forgejo.example.com:8443", "forgejo.example.com"},
      {"https://a@b@forgejo.example.com", "forgejo.example.com"},
      {"https://[::1]:3000/x", "::1"},
      {"https://[fe80::1%25eth0]", "fe80::1%eth0"},
      {"http://forgejo.example.com:", "forgejo.example.com"},
      {"https://for%C3%A9jo.example.com", "for\xC3\xA9jo.example.com"},
      // No scheme, so no host, unless the authority is marked with "//".
      {"//forgejo.example.com:3000/x", "forgejo.example.com"},
      {"forgejo.example.com", ""},
      {"forgejo.example.com:3000", ""},
      {"///forgejo.example.com/x", ""},
      {"/just/a/path", ""},
      {"", ""},
      {"https:/forgejo.example.com", ""},
      {"mailto:someone@forgejo.example.com", ""},
      // Malformed: the login is passed over.
      {"https://forgejo.example.com:abc",
       R"(ERROR: parse "https://forgejo.example.com:abc": invalid port ":abc" after host)"},
      {"https://[::1", R"(ERROR: parse "https://[::1": missing ']' in host)"},
      {"https://exa mple.com",
       R"(ERROR: parse "https://exa mple.com": invalid character " " in host name)"},
      {"https://for%2ejo.com", R"(ERROR: parse "https://for%2ejo.com": invalid URL escape "%2e")"},
      {"https://host/%zz", R"(ERROR: parse "https://host/%zz": invalid URL escape "%zz")"},
      {"https://host/#%z", R"(ERROR: parse "https://host/#%z": invalid URL escape "%z")"},
      {"https://us er@host", R"(ERROR: parse "https://us er@host": invalid userinfo)"},
      {"https://host/a\nb",
       R"(ERROR: parse "https://host/a\nb": invalid control character in URL)"},
      {"://host", R"(ERROR: parse "://host": missing protocol scheme)"},
      {"a:b/c", ""},
      {"1a:b", R"(ERROR: parse "1a:b": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostnameOf(c.url), c.host) << c.url;
}

TEST(UrlTest, HostnameDropsOnlyANumericPort) {
  EXPECT_EQ(Hostname("127.0.0.1:3000"), "127.0.0.1");
  EXPECT_EQ(Hostname("[::1]"), "::1");
  EXPECT_EQ(Hostname("host:x"), "host:x");
}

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
