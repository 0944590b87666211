// Reading a URL's host as a standard URL parser does, and query escaping.
#include "forgejo/url.h"

#include <gtest/gtest.h>

namespace {

// The host name of `url`, or "ERROR: <message>" when it does not parse.
std::string HostnameOf(const std::string& url) {
  util::Result<forgejo::ParsedUrl> parsed = forgejo::ParseUrl(url);
  if (!parsed.ok()) return "ERROR: " + parsed.error().message();
  return forgejo::Hostname(parsed.value().host);
}

TEST(UrlTest, HostName) {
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
  EXPECT_EQ(forgejo::Hostname("127.0.0.1:3000"), "127.0.0.1");
  EXPECT_EQ(forgejo::Hostname("[::1]"), "::1");
  EXPECT_EQ(forgejo::Hostname("host:x"), "host:x");
}

TEST(UrlTest, QueryEscape) {
  EXPECT_EQ(forgejo::QueryEscape("refs/heads/feat/ä b+c&d=e?f#g%h~i_j-k.l"),
            "refs%2Fheads%2Ffeat%2F%C3%A4+b%2Bc%26d%3De%3Ff%23g%25h~i_j-k.l");
}

}  // namespace
