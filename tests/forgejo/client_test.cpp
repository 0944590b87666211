// The Forgejo REST calls against a loopback HTTPS stand-in: the GET of the
// ci commands, the POST request builder and the dispatcher's commenter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ci/runs.h"
#include "forgejo/client.h"
#include "forgejo/commenter.h"
#include "support/fake_forgejo.h"
#include "support/fake_peer.h"
#include "support/loopback_socket.h"

namespace {

using test_support::FakeForgejo;
using test_support::LoopbackSocket;

// Sent by the clients under test and matched again in the recorded headers, where it appears
// behind the scheme word as "token tok-5f3a9c".
constexpr char kToken[] = "tok-5f3a9c";

// Each test gets a server and trusts its certificate.
class ForgejoClientTest : public ::testing::Test {
 protected:
  // The fixture's members are already constructed when this runs, so the variable is set after
  // http_ exists but before any request is made. It belongs to the whole process, hence the unset
  // in TearDown.
  void SetUp() override { setenv("SSL_CERT_FILE", server_.cert_file().c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Declaration order matters: client_ is initialised from server_.host() and http_, so both must
  // stand above it.
  FakeForgejo server_;
  net::HttpClient http_;
  forgejo::forgejoClient client_{server_.host(), "ambrel/orvane", kToken, http_};
};

TEST_F(ForgejoClientTest, TheTokenNeverFollowsARedirectToPlainHttp) {
  // Same host, another port and no TLS: the token would cross in clear.
  test_support::FakePeer plain({"/api/v1/version"});
  server_.SetRedirect("/api/v1/version", 302, plain.url() + "/api/v1/version");
  const auto reply = http_.Do({.method = "GET",
                               .url = server_.url() + "/api/v1/version",
                               .headers = {{"Authorization", std::string("token ") + kToken}}});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply.value().status, 200);
  // One request on each side shows that the redirect really was followed; without that, the
  // missing header below would prove nothing.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].Header("Authorization"), std::string("token ") + kToken);
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].Header("Authorization"), "");
}

TEST_F(ForgejoClientTest, GetSendsTokenAndAcceptAndDecodes) {
  server_.SetReply("/api/v1/repos/ambrel/orvane/pulls/4", 200,
                   R"({"number":4,"head":{"ref":"feat/x","sha":"abc"}})");
  // A leading slash on the path is optional: both spellings must arrive as the same target, with
  // neither a doubled nor a missing slash after /api/v1.
  for (const std::string path : {"repos/ambrel/orvane/pulls/4", "/repos/ambrel/orvane/pulls/4"}) {
    ci::prResponse pr;
    // An error converts to true when the call failed, so ASSERT_FALSE here means success.
    ASSERT_FALSE(client_.get(path, pr));
    EXPECT_EQ(pr.Head.Ref, "feat/x");
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/repos/ambrel/orvane/pulls/4");
    EXPECT_EQ(request.Header("Authorization"), std::string("token ") + kToken);
    EXPECT_EQ(request.Header("Accept"), "application/json");
  }
}

// For get, a status below 400 counts as success and its body is then decoded: 399 yields ref "r",
// while 204 with an empty body fails in the JSON decoder. From 400 up the body is quoted
// untouched, so "  boom \n" keeps its spaces and line feed.
TEST_F(ForgejoClientTest, GetOutcomes) {
  const struct {
    int status;
    std::string body;
    std::string error;  // empty: success
    std::string ref;
  } cases[] = {
      {404, "{\"message\": \"not found\",\n \"url\": \"x\"}\n",
       "HTTP 404: {\"message\": \"not found\",\n \"url\": \"x\"}\n", ""},
      {500, "  boom \n", "HTTP 500:   boom \n", ""},
      {400, "", "HTTP 400: ", ""},
      {200, "<html>Bad Gateway</html>", "invalid character '<' looking for beginning of value", ""},
      {200, "{}", "", ""},
      {204, "", "unexpected end of JSON input", ""},
      {399, R"({"head":{"ref":"r"}})", "", "r"},
      {200, R"({"head":{"ref":1}})",
       "json: cannot unmarshal number 1 into field head.ref of type string", ""},
  };
  for (const auto& c : cases) {
    server_.SetReply("/api/v1/x", c.status, c.body);
    // Fresh for each case, so a ref decoded in an earlier round cannot satisfy a later one; "{}"
    // must leave it empty.
    ci::prResponse pr;
    const util::Error failed = client_.get("x", pr);
    EXPECT_EQ(failed.message(), c.error) << c.status << " " << c.body;
    if (!failed) {
      EXPECT_EQ(pr.Head.Ref, c.ref);
    }
  }
}

TEST_F(ForgejoClientTest, GetReportsTransportAndUrlFailures) {
  const LoopbackSocket nothing_listens(LoopbackSocket::Mode::kRefusing);
  const int port = nothing_listens.port();
  const forgejo::forgejoClient refused{"127.0.0.1:" + std::to_string(port), "o/n", kToken, http_};
  ci::prResponse pr;
  EXPECT_EQ(refused.get("x", pr).message(),
            "Get \"https://127.0.0.1:" + std::to_string(port) + "/api/v1/x\": dial tcp 127.0.0.1:" +
                std::to_string(port) + ": connect: connection refused");
  // A port that is not a number fails while the URL is parsed, so the message starts with "parse"
  // and has no "Get" prefix.
  const forgejo::forgejoClient bad_port{"127.0.0.1:x", "o/n", kToken, http_};
  EXPECT_EQ(bad_port.get("x", pr).message(),
            R"(parse "https://127.0.0.1:x/api/v1/x": invalid port ":x" after host)");
}

TEST(NewPostRequestTest, BuildsAuthenticatedJsonPost) {
  util::Result<net::HttpRequest> request =
      forgejo::newPostRequest("https://h/api/v1/x", "tk", R"({"ref":"main"})");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request.value().method, "POST");
  EXPECT_EQ(request.value().url, "https://h/api/v1/x");
  EXPECT_EQ(request.value().body, R"({"ref":"main"})");
  // Compared as a vector of pairs, so the order of the headers and the absence of extra ones are
  // checked too.
  EXPECT_EQ(request.value().headers,
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "token tk"},
                                                              {"Content-Type", "application/json"},
                                                              {"Accept", "application/json"}}));

  // The URL holds a real tab, while the raw string below expects a backslash and a "t": the
  // message quotes the URL with control characters escaped.
  util::Result<net::HttpRequest> malformed = forgejo::newPostRequest("https://h/a\tb", "tk", "{}");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().message(),
            R"(parse "https://h/a\tb": invalid control character in URL)");
}

class CommenterTest : public ForgejoClientTest {
 protected:
  // Each commenter owns a separate HttpClient, so a test can shorten the timeout without touching
  // http_.
  forgejo::HTTPCommenter Commenter(const std::string& base_url,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return forgejo::HTTPCommenter(
        base_url, kToken,
        std::make_unique<net::HttpClient>(net::HttpClientOptions{.timeout = timeout}));
  }
};

TEST_F(CommenterTest, PostsTheComment) {
  server_.SetReply("/api/v1/repos/ambrel/orvane/issues/12/comments", 201, "{\"id\":1}");
  forgejo::HTTPCommenter commenter = Commenter(server_.url());
  ASSERT_FALSE(commenter.PostComment("ambrel/orvane", 12, "Working on it <b>&</b>\n\"ok\""));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/repos/ambrel/orvane/issues/12/comments");
  EXPECT_EQ(requests[0].body,
            R"({"body":"Working on it \u003cb\u003e\u0026\u003c/b\u003e\n\"ok\""})");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("token ") + kToken);
  // Unlike newPostRequest, the commenter sends no Accept header.
  for (const auto& [name, value] : requests[0].headers) EXPECT_NE(name, "Accept") << value;
}

// Only the status counts, so 200 with a body that is not JSON succeeds. The limit is tighter than
// for get: 300 is already an error here. The quoted body is trimmed, turning " \tforbidden \n"
// into "forbidden".
TEST_F(CommenterTest, StatusDecides) {
  const struct {
    int status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {200, "not json at all", ""},
      {299, "", ""},
      {300, "moved", "Forgejo returned HTTP 300: moved"},
      {403, " \tforbidden \n", "Forgejo returned HTTP 403: forbidden"},
      {422, "{\"message\":\"x\"}\n", "Forgejo returned HTTP 422: {\"message\":\"x\"}"},
      {500, "", "Forgejo returned HTTP 500: "},
  };
  forgejo::HTTPCommenter commenter = Commenter(server_.url());
  for (const auto& c : cases) {
    server_.SetReply("/api/v1/repos/o/n/issues/3/comments", c.status, c.body);
    EXPECT_EQ(commenter.PostComment("o/n", 3, "hi").message(), c.error) << c.status;
  }
}

TEST_F(CommenterTest, BaseURLIsJoinedAsWritten) {
  server_.SetReply("//api/v1/repos/o/n/issues/3/comments", 201, "");
  forgejo::HTTPCommenter commenter = Commenter(server_.url() + "/");
  EXPECT_FALSE(commenter.PostComment("o/n", 3, "hi"));
  ASSERT_EQ(server_.targets(), std::vector<std::string>{"//api/v1/repos/o/n/issues/3/comments"});

  forgejo::HTTPCommenter malformed = Commenter("https://127.0.0.1:x");
  EXPECT_EQ(malformed.PostComment("o/n", 3, "hi").message(),
            R"(parse "https://127.0.0.1:x/api/v1/repos/o/n/issues/3/comments": )"
            R"(invalid port ":x" after host)");
  // Still the one request from the first commenter: the malformed base added none.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// One commenter is shared by eight threads, so PostComment must bear concurrent calls on the same
// object.
TEST_F(CommenterTest, ManyThreadsAtOnce) {
  server_.SetReply("/api/v1/repos/o/n/issues/3/comments", 201, "");
  forgejo::HTTPCommenter commenter = Commenter(server_.url());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (commenter.PostComment("o/n", 3, "hi")) ++failures;
    });
  }
  // Joining comes before the counts are read, and before the locals captured by reference go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_.requests().size(), 8u);
}

TEST_F(CommenterTest, ClientTimeOutBoundsTheCall) {
  // A listener that never answers: the TLS handshake waits for ever.
  const LoopbackSocket listener(LoopbackSocket::Mode::kListening);
  const std::string base = "https://127.0.0.1:" + std::to_string(listener.port());

  forgejo::HTTPCommenter commenter = Commenter(base, std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  const util::Error failed = commenter.PostComment("o/n", 3, "hi");
  const auto took = std::chrono::steady_clock::now() - start;
  // rfind with position 0 is a starts-with test; the rest of the message is left open except that
  // it must mention the time-out.
  EXPECT_EQ(failed.message().rfind("Post \"" + base + "/api/v1/repos/o/n/issues/3/comments\": ", 0),
            0u)
      << failed.message();
  EXPECT_NE(failed.message().find("timed out"), std::string::npos) << failed.message();
  // Five seconds is generous beside the 300 ms asked for, yet below the helper's 10 s default, so
  // a commenter that ignored its timeout would fail here.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
