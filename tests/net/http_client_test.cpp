/*
 * Drives HttpClient over real loopback sockets and checks both what it returns and the exact
 * requests it puts on the wire. Most tests script a FakeServer with raw replies, make a call
 * through Do or Stream, and then read back the requests recorded. The server accepts on one thread
 * and serves each connection on another; the record, which also decides the next reply, is shared
 * under a mutex. Sockets that never answer or refuse connections stand in for failures, and the
 * proxy variables are saved and restored around the proxy tests. The last test watches libcurl
 * being unloaded and needs a process in which no other client is alive.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_socket.h"

namespace net {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// A loopback server that records what arrives and answers from a script. It
// speaks just enough HTTP/1.1 for the client: a request line, headers and a
// Content-Length body, on kept-alive connections.

struct Received {
  std::string method;
  // Kept exactly as on the request line, neither decoded nor normalised, so tests can see double
  // slashes, dot segments, escapes and the absolute form sent to a proxy.
  std::string target;
  Headers headers;  // as sent, in order
  std::string body;
  int connection = 0;  // which accepted connection carried it, from 0

  // Gives the first header of that name, in any case of letters. An absent header is nullopt and
  // one with an empty value is "", a difference the Content-Length checks depend on.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      // strcasecmp needs a terminated string, which a string_view does not promise, hence the copy
      // of name.
      if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    }
    return std::nullopt;
  }
};

// A raw reply with a Content-Length (none for 204), plus `extra` header lines.
std::string Reply(int status, const std::string& body = "", const std::string& extra = "") {
  // Each line in `extra` must bring its own \r\n, as it is placed directly between the status line
  // and the headers that follow.
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " Reason\r\n" + extra;
  // On a kept-alive connection the length is all that tells the client where the body ends. A 204
  // has no body and must not carry the header.
  if (status != 204) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return reply + "\r\n" + body;
}

using test_support::LoopbackSocket;

// Serves until destroyed. Replies are handed out by the overall number of the request, across all
// connections, so a script stays in step whether or not the client reuses a connection.
class FakeServer {
 public:
  // The n-th request gets replies[n], and requests past the end the last one.
  explicit FakeServer(std::vector<std::string> replies)
      : replies_(std::move(replies)),
        socket_(LoopbackSocket::Mode::kListening),
        acceptor_([this] { AcceptLoop(); }) {}

  ~FakeServer() {
    // The order matters. The flag lets every loop end at its next poll; the acceptor is joined
    // first because it alone adds to connections_, and after that the vector can be walked without
    // a lock.
    stopping_ = true;
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
  }

  int port() const { return socket_.port(); }
  std::string Url(const std::string& target) const { return socket_.url(target); }

  // Returns a copy, so a test can look through it while connections are still being served. A
  // request is recorded before its reply is sent, so it is in here by the time the client's call
  // has returned.
  std::vector<Received> Requests() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // How long a poll may sleep before stopping_ is looked at again. A blocking accept or read would
  // never notice the flag, and the destructor would hang in join.
  static constexpr int kPollMs = 20;
  // Bound on a connection's silence, so no wait in a test is unbounded.
  static constexpr int kIdleLimitMs = 10'000;

  void AcceptLoop() {
    int connection = 0;
    while (!stopping_) {
      pollfd waiting{socket_.fd(), POLLIN, 0};
      if (poll(&waiting, 1, kPollMs) != 1) continue;
      // Close-on-exec keeps the connection from leaking into a program started by the test
      // process.
      const int fd = accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The index is taken while the lambda is made, on the acceptor's thread, so connections are
      // numbered from 0 in the order they were accepted.
      connections_.emplace_back([this, fd, index = connection++] { Serve(fd, index); });
    }
  }

  // Reads more into *buffer; false on end of stream, error, or idle limit.
  bool ReadMore(int fd, std::string* buffer) {
    // Only rounds without data count towards the limit: 500 polls of 20 ms make 10 seconds. The
    // count starts afresh with each call, so a long body that keeps arriving is not cut off.
    for (int waited = 0; waited < kIdleLimitMs && !stopping_; waited += kPollMs) {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, kPollMs) != 1) continue;
      char chunk[64 * 1024];
      const ssize_t got = read(fd, chunk, sizeof chunk);
      // A closed connection also wakes poll; read then returns 0, which ends the connection here
      // just as an error does.
      if (got <= 0) return false;
      buffer->append(chunk, static_cast<size_t>(got));
      return true;
    }
    return false;
  }

  // Handles one connection, request after request, until the client leaves, the idle limit passes
  // or the server stops. Each way out closes fd. Whatever was read beyond one request stays in
  // buffer and begins the next.
  void Serve(int fd, int connection) {
    std::string buffer;
    while (true) {
      size_t end;
      // The head is complete once the empty line has come, which may take several reads.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, &buffer)) return (void)close(fd);
      }
      Received request;
      request.connection = connection;
      // Keeps the \r\n of the last header line but not the empty line. Every line in head thus
      // ends in \r\n, and the searches below always find one.
      const std::string head = buffer.substr(0, end + 2);
      size_t line_end = head.find("\r\n");
      const std::string line = head.substr(0, line_end);
      // The target is what lies between the first and the last blank: in "GET /a HTTP/1.1" they
      // are at 3 and 6, which gives the two characters "/a". Using the last blank means that an
      // unescaped one in the target would be recorded and not hidden.
      const size_t space1 = line.find(' '), space2 = line.rfind(' ');
      request.method = line.substr(0, space1);
      request.target = line.substr(space1 + 1, space2 - space1 - 1);
      for (size_t start = line_end + 2; start < head.size(); start = line_end + 2) {
        line_end = head.find("\r\n", start);
        const std::string field = head.substr(start, line_end - start);
        const size_t colon = field.find(':');
        // Skips the blanks after the colon. A header such as "X-Empty:" has nothing there, so the
        // search gives npos and the value is recorded as "".
        const size_t value = field.find_first_not_of(' ', colon + 1);
        request.headers.emplace_back(field.substr(0, colon),
                                     value == std::string::npos ? "" : field.substr(value));
      }
      // A request without the header is taken to have no body, as for a plain GET.
      const size_t length = std::stoul(request.Header("Content-Length").value_or("0"));
      buffer.erase(0, end + 4);
      // Part or all of the body may have arrived together with the head, so only what is missing
      // is waited for.
      while (buffer.size() < length) {
        if (!ReadMore(fd, &buffer)) return (void)close(fd);
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);

      std::string reply;
      {
        std::lock_guard lock(mutex_);
        // The size before this request is added is its index. With two replies, the first request
        // gets replies_[0], the second and any later one replies_[1]. The script must not be
        // empty, or size() - 1 would wrap round.
        reply = replies_[std::min(received_.size(), replies_.size() - 1)];
        // Done under the same lock as the choice of reply, so two connections cannot take the same
        // index, and done before the send, so the client cannot have its answer before the request
        // is on record.
        received_.push_back(std::move(request));
      }
      // A client may hang up in the middle of a reply, as when it refuses a large body.
      // MSG_NOSIGNAL turns that into an error here; a SIGPIPE would kill the whole test process.
      if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
        return (void)close(fd);
      }
    }
  }

  const std::vector<std::string> replies_;
  LoopbackSocket socket_;
  // Written by the destructor and read by the acceptor and the connection threads without the
  // mutex, hence atomic.
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<std::thread> connections_;  // touched only by the acceptor, then the destructor
  std::thread acceptor_;                  // last, so it starts after the rest
};

// Clears the proxy variables for a test and puts them back after.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kNames) {
      // Only variables that were set are saved, so the destructor can tell an unset one from an
      // empty one. The value is copied into the map before unsetenv, which may invalidate the
      // pointer.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) {
      auto found = saved_.find(name);
      if (found != saved_.end()) {
        setenv(name, found->second.c_str(), 1);
      } else {
        // Also removes what a test put there through Set, if the variable did not exist before.
        unsetenv(name);
      }
    }
  }
  // Only the names in kNames are put back afterwards, so no other variable should be set through
  // this.
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY", "no_proxy"};
  std::map<std::string, std::string> saved_;
};

// The struct takes the headers before the body. Here they come last, so that the many calls
// without headers can leave them out.
HttpRequest Request(std::string method, std::string url, std::string body = "",
                    Headers headers = {}) {
  return HttpRequest{std::move(method), std::move(url), std::move(headers), std::move(body)};
}

// ---------------------------------------------------------------------------

TEST(HttpClientTest, SendsMethodTargetAndBodyAsGiven) {
  struct Case {
    std::string method, target, body;
    std::optional<std::string> content_length;  // nullopt: no such header
  };
  // A body always brings its length. Without one, POST and PATCH still say 0, while GET, DELETE
  // and an unknown method send no such header. The targets with "//" and "/../" must arrive just
  // as written, not tidied up.
  const std::vector<Case> cases = {
      {"GET", "/status?x=1&y=%20", "", std::nullopt},
      {"POST", "//register", R"({"name":"a"})", "12"},
      {"POST", "/empty", "", "0"},
      {"DELETE", "/slots/a//b", R"({"force":true})", "14"},
      {"DELETE", "/slots/a", "", std::nullopt},
      {"PUT", "/x/../y", "data", "4"},
      {"PATCH", "/p", "", "0"},
      {"BREW", "/pot", "", std::nullopt},
  };
  FakeServer server({Reply(200, "ok")});
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto response = client.Do(Request(c.method, server.Url(c.target), c.body));
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response.value().status, 200);
    // The calls are made one after another, so the last request recorded is the one just sent.
    const Received got = server.Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Content-Length"), c.content_length);
    // Nothing of curl's own: no Accept, Expect, User-Agent or form type.
    std::vector<std::string> names;
    for (const auto& header : got.headers) names.push_back(header.first);
    // Names are compared as a sorted list, so a missing, extra or repeated header fails but their
    // order does not matter.
    std::vector<std::string> expected = {"Host"};
    if (c.content_length) expected.push_back("Content-Length");
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
  // A blank cannot go on the request line as it is.
  ASSERT_TRUE(client.Do(Request("POST", server.Url("/workflows/a b.yml"), "")).ok());
  // Only the blank is escaped, as it would otherwise end the target early.
  EXPECT_EQ(server.Requests().back().target, "/workflows/a%20b.yml");
}

TEST(HttpClientTest, SendsOnlyHostLengthAndTheGivenHeaders) {
  FakeServer server({Reply(200)});
  // Large enough that a client asking for 100-continue would do so.
  const std::string body(2 << 20, 'x');
  const auto response = HttpClient().Do(Request(
      "POST", server.Url("/register"), body,
      {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Twice", "1"}, {"X-Twice", "2"}}));
  ASSERT_TRUE(response.ok()) << response.error().message();
  const Received got = server.Requests().at(0);
  const Headers expected = {
      {"Content-Length", std::to_string(body.size())},
      {"Content-Type", "application/json"},
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"X-Empty", ""},
      {"X-Twice", "1"},
      {"X-Twice", "2"},
  };
  Headers sorted = got.headers;
  // Sorts by name alone. Being stable, it leaves the two X-Twice headers in the order they were
  // sent, so their order is tested as well.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(sorted, expected);
  EXPECT_EQ(got.body.size(), body.size());
}

TEST(HttpClientTest, ReturnsStatusAndWholeBody) {
  struct Case {
    int status;
    std::string body;
  };
  // An error status is still a successful call: 404 and 500 come back as a response with their
  // body, not as an error. The last body is too large to arrive in one read.
  const std::vector<Case> cases = {
      {204, ""},
      {200, "{\"ok\":true}\n"},
      {404, "404 page not found\n"},
      {500, std::string(300'000, 'b') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeServer server({Reply(c.status, c.body)});
    const auto response = HttpClient().Do(Request("GET", server.Url("/x")));
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response.value().status, c.status);
    EXPECT_EQ(response.value().body, c.body);
  }
}

TEST(HttpClientRedirectTest, FollowsWithTheMethodRulesOfEachStatus) {
  struct Case {
    int status;
    std::string method;
    std::string then_method;  // of the second request
    bool body_kept;
  };
  // After 301 and 302 a POST turns into a GET, and so does a DELETE after 303; 307 and 308 repeat
  // the method and the body unchanged.
  const std::vector<Case> cases = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false},  {303, "DELETE", "GET", false},
      {302, "GET", "GET", false},  {307, "POST", "POST", true},  {308, "PUT", "PUT", true},
      {307, "DELETE", "DELETE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    // The Location has no host, so it is resolved against the first URL and the second request
    // reaches this same server, where it gets the second reply.
    FakeServer server({Reply(c.status, "moved\n", "Location: /next?a=1\r\n"), Reply(200, "done")});
    const std::string body = c.method == "GET" ? "" : "payload";
    const auto response = HttpClient().Do(
        Request(c.method, server.Url("/first"), body, {{"Content-Type", "text/plain"}}));
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response.value().status, 200);
    EXPECT_EQ(response.value().body, "done");
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, c.then_method);
    EXPECT_EQ(got[1].target, "/next?a=1");
    EXPECT_EQ(got[1].body, c.body_kept ? body : "");
    // When the body is dropped its header must go too: a Content-Length of 0 on the GET would fail
    // here.
    EXPECT_EQ(got[1].Header("Content-Length").has_value(), c.body_kept);
  }
}

TEST(HttpClientRedirectTest, HeadersAreTheFinalReplys) {
  FakeServer server({Reply(302, "", "Location: /next\r\nX-Total-Count: 9\r\n"),
                     Reply(200, "[]", "X-Total-Count:  12 \r\nx-other:v\r\nX-Other: w\r\n")});
  const auto response = HttpClient().Do(Request("GET", server.Url("/first")));
  ASSERT_TRUE(response.ok()) << response.error().message();
  const net::HttpResponse& reply = response.value();
  EXPECT_EQ(reply.Header("x-total-count"), "12");  // any case, blanks trimmed
  EXPECT_EQ(reply.Header("X-OTHER"), "v");         // the first of two
  // The redirect's own headers are gone from the result, and Header gives "" for a name that is
  // not there.
  EXPECT_EQ(reply.Header("Location"), "");
  std::size_t counts = 0;
  // Adds 1 for each match. A client that gathered the headers of every hop would show both the 9
  // and the 12.
  for (const auto& [name, value] : reply.headers) counts += name == "X-Total-Count";
  EXPECT_EQ(counts, 1u);
}

TEST(HttpClientRedirectTest, StopsAfterTenRedirects) {
  // The single reply is repeated for every request, which makes an endless loop of redirects.
  FakeServer server({Reply(302, "", "Location: /again\r\n")});
  const std::string url = server.Url("/start");
  const auto response = HttpClient().Do(Request("GET", url));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "Get \"" + url + "\": stopped after 10 redirects");
  // The first request and ten followed redirects; the eleventh redirect is received but no longer
  // followed.
  EXPECT_EQ(server.Requests().size(), 11u);
}

TEST(HttpClientRedirectTest, CredentialsStayWithTheFirstHost) {
  // Made before `first`, whose Location needs this server's port.
  FakeServer server({Reply(200)});
  FakeServer first({Reply(302, "", "Location: http://localhost:" +
                                       std::to_string(server.port()) + "/there\r\n")});
  const auto response = HttpClient().Do(Request(
      "GET", first.Url("/here"), "",
      {{"Authorization", "Bearer secret"}, {"Cookie", "a=b"}, {"X-Trace", "7"}}));
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(first.Requests().at(0).Header("Authorization"), "Bearer secret");
  const Received second = server.Requests().at(0);
  EXPECT_EQ(second.Header("Authorization"), std::nullopt);
  EXPECT_EQ(second.Header("Cookie"), std::nullopt);
  // Ordinary headers do travel along, so dropping everything would be wrong too. The Host header
  // is made anew for the second server.
  EXPECT_EQ(second.Header("X-Trace"), "7");
  EXPECT_EQ(second.Header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST(HttpClientRedirectTest, CredentialsStayWithTheFirstPort) {
  // Same host, another port: another service, which gets no token.
  FakeServer server({Reply(200)});
  FakeServer first({Reply(302, "", "Location: " + server.Url("/there") + "\r\n")});
  const auto response = HttpClient().Do(
      Request("GET", first.Url("/here"), "", {{"Authorization", "token secret"}, {"X-Trace", "7"}}));
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(first.Requests().at(0).Header("Authorization"), "token secret");
  const Received second = server.Requests().at(0);
  EXPECT_EQ(second.Header("Authorization"), std::nullopt);
  EXPECT_EQ(second.Header("X-Trace"), "7");
}

TEST(HttpClientTest, TimesOutWhenTheServerNeverAnswers) {
  // The socket listens but nothing accepts. The kernel still completes the connection, so the
  // client gets through, sends its request and waits for a reply, not for the connect.
  LoopbackSocket silent(LoopbackSocket::Mode::kListening);
  HttpClient client({.timeout = std::chrono::milliseconds(300)});
  const std::string url = silent.url("/slow");
  const auto response = client.Do(Request("GET", url));
  ASSERT_FALSE(response.ok());
  // rfind with position 0 looks only at the very start, so this asks whether the message begins
  // with the prefix.
  EXPECT_EQ(response.error().message().rfind("Get \"" + url + "\": ", 0), 0u)
      << response.error().message();
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos)
      << response.error().message();
}

TEST(HttpClientTest, RefusedConnectionSaysWhere) {
  LoopbackSocket closed(LoopbackSocket::Mode::kRefusing);
  const std::string url = closed.url("/x");
  const auto response = HttpClient().Do(Request("POST", url, "{}"));
  ASSERT_FALSE(response.ok());
  const std::string port = std::to_string(closed.port());
  // The method appears as "Post", and both the full URL and the address dialled are named, so a
  // reader can tell which of the two was wrong.
  EXPECT_EQ(response.error().message(), "Post \"http://127.0.0.1:" + port +
                                            "/x\": dial tcp 127.0.0.1:" + port +
                                            ": connect: connection refused");
}

TEST(HttpClientTest, RejectsBadRequestsWithTheirReason) {
  struct Case {
    HttpRequest request;
    std::string prefix;
    std::string reason;  // a part of the reason; empty: any
  };
  // The prefix shows the method with only its first letter in upper case: "delete" becomes
  // "Delete" and "GE T" becomes "Ge t". A header value with a line break must be refused, since it
  // would otherwise go out as a second header.
  const std::vector<Case> cases = {
      {Request("POST", "http://127.0.0.1:99999/x"), "Post \"http://127.0.0.1:99999/x\": ", ""},
      {Request("POST", "http://[::1/x"), "Post \"http://[::1/x\": ", ""},
      {Request("POST", "127.0.0.1:8080/x"), "Post \"127.0.0.1:8080/x\": ",
       "unsupported protocol scheme \"\""},
      {Request("delete", "ftp://127.0.0.1/x"), "Delete \"ftp://127.0.0.1/x\": ",
       "unsupported protocol scheme \"ftp\""},
      {Request("GET", "http://127.0.0.1:1/x", "", {{"X-A", "1\r\nX-B: 2"}}),
       "Get \"http://127.0.0.1:1/x\": ", "invalid header field value for \"X-A\""},
      {Request("GE T", "http://127.0.0.1:1/x"), "Ge t \"http://127.0.0.1:1/x\": ",
       "invalid method"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.url);
    const auto response = client.Do(c.request);
    ASSERT_FALSE(response.ok());
    const std::string message = response.error().message();
    ASSERT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    // An empty reason is found in any message, so for those cases it is this check that demands
    // some text after the prefix.
    EXPECT_GT(message.size(), c.prefix.size()) << message;
    EXPECT_NE(message.find(c.reason, c.prefix.size()), std::string::npos) << message;
  }
}

TEST(HttpClientProxyTest, LoopbackNeverGoesThroughAProxy) {
  // Serves as the proxy in the variable. It refuses every connection, so a call that went through
  // it would fail, and a success shows that it was bypassed.
  LoopbackSocket dead(LoopbackSocket::Mode::kRefusing);
  FakeServer server({Reply(200, "direct")});
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    // Made anew in each round, so only the variable under test is set and the other spelling is
    // not left over from the round before.
    ProxyEnvironment environment;
    environment.Set(variable, "http://127.0.0.1:" + std::to_string(dead.port()));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/x";
      const auto response = HttpClient().Do(Request("GET", url));
      ASSERT_TRUE(response.ok()) << response.error().message();
      EXPECT_EQ(response.value().body, "direct");
    }
  }
}

TEST(HttpClientProxyTest, OtherHostsGoThroughTheProxyFromTheEnvironment) {
  FakeServer proxy({Reply(200, "via proxy")});
  // libcurl itself reads only the lower-case http_proxy, so the round with HTTP_PROXY checks
  // something that it does not do by default.
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    ProxyEnvironment environment;
    environment.Set(variable, "http://127.0.0.1:" + std::to_string(proxy.port()));
    // Names under .invalid are reserved and never resolve, so an answer can only have come by way
    // of the proxy.
    const auto response = HttpClient().Do(Request("GET", "http://relay.invalid/a//b"));
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response.value().body, "via proxy");
    const Received got = proxy.Requests().back();
    // A proxy is sent the whole URL as the target, as it has to know which host is meant. The
    // double slash must survive here as well.
    EXPECT_EQ(got.target, "http://relay.invalid/a//b");
    EXPECT_EQ(got.Header("Host"), "relay.invalid");
  }
}

TEST(HttpClientTest, ReusesTheConnectionBetweenCalls) {
  FakeServer server({Reply(200, "one"), Reply(200, "two")});
  HttpClient client;
  for (const char* expected : {"one", "two"}) {
    const auto response = client.Do(Request("POST", server.Url("/r"), "x"));
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response.value().body, expected);
  }
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  // The server counts accepted connections from 0. Had the second call opened a new one, it would
  // carry the number 1.
  EXPECT_EQ(got[0].connection, 0);
  EXPECT_EQ(got[1].connection, 0);
}

TEST(HttpClientTest, ServesManyThreadsAtOnce) {
  constexpr int kThreads = 8, kCallsEach = 10;
  FakeServer server({Reply(200, "fine\n")});
  HttpClient& client = DefaultHttpClient();
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the threads already run; the rest
    // is shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const auto response =
            client.Do(Request("POST", server.Url("/t" + std::to_string(t)), std::to_string(i)));
        if (response.ok() && response.value().status == 200 && response.value().body == "fine\n") {
          ++succeeded;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads with 10 calls each make 80. Failures are only counted in the threads and judged
  // here, after all of them have ended.
  EXPECT_EQ(succeeded, kThreads * kCallsEach);
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kThreads * kCallsEach));
}

TEST(HttpClientTest, KeptBodiesStopAt64MiBWhileStreamedOnesGoOn) {
  // One byte over the limit: 67,108,865 bytes.
  const std::string body((std::size_t{64} << 20) + 1, '[');
  FakeServer server({Reply(200, body)});
  const std::string url = server.Url("/big");
  const auto kept = HttpClient().Do(Request("GET", url));
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().message(), "Get \"" + url + "\": reply body larger than 64 MiB");

  std::size_t streamed = 0;
  // The same reply is requested again, this time through a sink that keeps nothing, so no limit
  // applies. Returning true asks for the next piece.
  const auto passed = HttpClient().Stream(Request("GET", url), [&](int, std::string_view piece) {
    streamed += piece.size();
    return true;
  });
  ASSERT_TRUE(passed.ok()) << passed.error().message();
  EXPECT_EQ(streamed, body.size());
}

TEST(HttpClientStreamTest, PassesTheFinalBodyOnInPieces) {
  const std::string body(300'000, 'b');
  FakeServer server({Reply(302, "moved\n", "Location: /next\r\n"), Reply(200, body)});
  std::string got;
  std::vector<int> statuses;
  const auto response =
      HttpClient().Stream(Request("GET", server.Url("/first")), [&](int status, std::string_view piece) {
        statuses.push_back(status);
        got.append(piece);
        return true;
      });
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response.value().status, 200);
  // What went to the sink is not kept a second time in the response.
  EXPECT_EQ(response.value().body, "");
  // The redirect's own body never reaches the sink.
  EXPECT_EQ(got, body);
  // all_of is true for an empty list, so without this line the check below would pass even if the
  // sink had never been called.
  ASSERT_FALSE(statuses.empty());
  EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end(), [](int s) { return s == 200; }));
}

TEST(HttpClientStreamTest, ASinkThatRefusesEndsTheTransfer) {
  FakeServer server({Reply(200, std::string(300'000, 'b'))});
  std::size_t calls = 0;
  // Accepts the first piece and refuses the second. The body is large enough to come in more than
  // one, and the count of exactly 2 shows that nothing is delivered after a refusal.
  const auto response = HttpClient().Stream(Request("GET", server.Url("/x")),
                                            [&](int, std::string_view) { return ++calls < 2; });
  EXPECT_FALSE(response.ok());
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace net

#include <fstream>
#include <memory>

#include "net/curl_library.h"

namespace net {
namespace {

// Looks at the process's own memory map, where each mapped library is listed with its path. This
// sees whether libcurl has really been unloaded, not just whether a count has dropped to zero.
bool CurlIsMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libcurl.so") != std::string::npos) return true;
  }
  return false;
}

// Once asked to, the last client to go takes libcurl with it, and the next
// one loads it again and works. (Each test runs in a process of its own.)
TEST(HttpClientLibraryTest, ClosesLibcurlWithTheLastClientWhenAsked) {
  // A client that is still alive would keep the library mapped, and the check at the end of each
  // round could not hold.
  if (CurlUsers() > 0) GTEST_SKIP() << "a client of an earlier test in this process still lives";
  CloseCurlWhenUnused();
  // The second round is what shows that the library can be loaded again after it has been
  // unloaded.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      // The inner block ends the life of `first` before the map is checked. With `second` already
      // reset, that makes it the last client to go.
      FakeServer server({Reply(200, "ok\n"), Reply(200, "ok\n")});
      HttpClient first;
      auto second = std::make_unique<HttpClient>();
      ASSERT_TRUE(second->Do(Request("GET", server.Url("/a"))).ok());
      EXPECT_TRUE(CurlIsMapped());
      second.reset();
      // One client is left: the library stays.
      const auto response = first.Do(Request("GET", server.Url("/b")));
      // `first` has made no call until now, so this also shows that a client works after another
      // one has been destroyed beside it.
      ASSERT_TRUE(response.ok()) << response.error().message();
      EXPECT_EQ(response.value().body, "ok\n");
    }
    EXPECT_FALSE(CurlIsMapped());
  }
}

}  // namespace
}  // namespace net
