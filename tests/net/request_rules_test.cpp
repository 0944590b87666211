#include "net/request_rules.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(RequestRulesTest, ChecksSchemeMethodAndHeaders) {
  EXPECT_EQ(CheckScheme(SplitUrl("http://h/")), std::nullopt);
  EXPECT_EQ(CheckScheme(SplitUrl("https://h/")), std::nullopt);
  EXPECT_EQ(CheckScheme(SplitUrl("ftp://h/")), "unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(CheckScheme(SplitUrl("h/x")), "unsupported protocol scheme \"\"");

  struct Case {
    HttpRequest request;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {{"GET", "u", {{"X-A", "1"}, {"Empty", ""}}}, std::nullopt},
      {{"", "u"}, std::nullopt},
      {{"BREW", "u"}, std::nullopt},
      {{"GET X", "u"}, "invalid method \"GET X\""},
      {{"GET\r\n", "u"}, "invalid method \"GET\r\n\""},
      {{"GET", "u", {{"Bad:Name", "v"}}}, "invalid header field name \"Bad:Name\""},
      {{"GET", "u", {{"", "v"}}}, "invalid header field name \"\""},
      {{"GET", "u", {{"X", "a\nb"}}}, "invalid header field value for \"X\""},
      {{"GET", "u", {{"X", std::string("a\0b", 3)}}}, "invalid header field value for \"X\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRequest(c.request), c.problem) << c.request.method;
  }
}

TEST(RequestRulesTest, NamesMethodsForErrorsAndEscapesBlanks) {
  EXPECT_EQ(MethodForErrors("POST"), "Post");
  EXPECT_EQ(MethodForErrors("delete"), "Delete");
  EXPECT_EQ(MethodForErrors(""), "Get");
  EXPECT_EQ(EscapeBlanks("http://h/a b?c d"), "http://h/a%20b?c%20d");
  EXPECT_EQ(EscapeBlanks("http://h/x"), "http://h/x");
}

TEST(RequestRulesTest, TellsLoopbackHosts) {
  for (const char* host : {"localhost", "localhost.", "a.localhost", "127.0.0.1", "127.1",
                           "127.255.255.254", "::1", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"example.com", "localhost.example", "128.0.0.1", "10.0.0.1", "::2",
                           "::ffff:10.0.0.1", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(RequestRulesTest, ChoosesProxiesFromTheEnvironment) {
  std::map<std::string, std::string> vars;
  const EnvLookup env = [&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  struct Case {
    std::map<std::string, std::string> vars;
    const char* url;
    const char* proxy;
    const char* no_proxy;
  };
  const Case cases[] = {
      {{}, "http://h/", "", ""},
      {{{"HTTP_PROXY", "p1"}, {"http_proxy", "p2"}, {"NO_PROXY", "n"}}, "http://h/", "p1", "n"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "p2"}, {"no_proxy", "n2"}}, "http://h/", "p2", "n2"},
      {{{"HTTP_PROXY", "p1"}, {"HTTPS_PROXY", "s1"}}, "https://h/", "s1", ""},
      {{{"HTTP_PROXY", "p1"}}, "https://h/", "", ""},
      {{{"HTTP_PROXY", "p1"}, {"NO_PROXY", "n"}}, "http://127.0.0.1:9/", "", ""},
      {{{"HTTP_PROXY", "p1"}}, "http://[::1]/", "", ""},
      {{{"HTTP_PROXY", "p1"}}, "http://localhost/", "", ""},
  };
  for (const Case& c : cases) {
    vars = c.vars;
    ProxyChoice choice = ChooseProxy(SplitUrl(c.url), env);
    EXPECT_EQ(choice.proxy, c.proxy) << c.url;
    EXPECT_EQ(choice.no_proxy, c.no_proxy) << c.url;
  }
}

TEST(RequestRulesTest, RedirectRules) {
  for (long status : {301, 302, 303, 307, 308}) EXPECT_TRUE(IsRedirect(status)) << status;
  for (long status : {200, 300, 304, 305, 306, 309}) EXPECT_FALSE(IsRedirect(status)) << status;

  EXPECT_TRUE(RedirectBecomesGet(301, "POST"));
  EXPECT_TRUE(RedirectBecomesGet(303, "DELETE"));
  EXPECT_FALSE(RedirectBecomesGet(302, "GET"));
  EXPECT_FALSE(RedirectBecomesGet(302, "HEAD"));
  EXPECT_FALSE(RedirectBecomesGet(307, "POST"));
  EXPECT_FALSE(RedirectBecomesGet(308, "PUT"));

  const UrlParts first = SplitUrl("http://h:80/a");
  EXPECT_TRUE(SameOrigin(first, SplitUrl("http://H/b")));
  EXPECT_FALSE(SameOrigin(first, SplitUrl("https://h/b")));
  EXPECT_FALSE(SameOrigin(first, SplitUrl("http://h:81/b")));
  EXPECT_FALSE(SameOrigin(first, SplitUrl("http://other/b")));
}

TEST(RequestRulesTest, BuildsHeaderLines) {
  HttpRequest request{"POST", "u",
                      {{"Authorization", "token t"},
                       {"X-Empty", ""},
                       {"content-length", "5"},
                       {"Transfer-Encoding", "chunked"},
                       {"Cookie", "c"},
                       {"X-Plain", "p"}}};
  using Lines = std::vector<std::string>;
  EXPECT_EQ(HeaderLines(request, true, true),
            (Lines{"Authorization: token t", "X-Empty;", "Cookie: c", "X-Plain: p", "Accept:",
                   "Expect:", "Content-Type:"}));
  EXPECT_EQ(HeaderLines(request, false, false),
            (Lines{"X-Empty;", "X-Plain: p", "Accept:", "Expect:"}));

  HttpRequest own{"PUT", "u", {{"accept", "a"}, {"EXPECT", "e"}, {"Content-Type", "c"}}};
  EXPECT_EQ(HeaderLines(own, true, true),
            (Lines{"accept: a", "EXPECT: e", "Content-Type: c"}));
}

}  // namespace
}  // namespace net
