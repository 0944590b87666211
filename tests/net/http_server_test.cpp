// The server is driven over real loopback sockets with hand-written bytes,
// so what is checked is exactly what goes over the wire.
#include "net/http_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http_client.h"

namespace {

using namespace std::chrono_literals;
using net::HandlerKind;
using net::HttpServer;
using net::ServerOptions;
using net::ServerRequest;
using net::ServerResponse;

// Every wait in these tests ends after this long at the latest.
constexpr auto kWait = 5s;

using Reply = test_support::RawReply;
// A client socket speaking raw bytes to 127.0.0.1.
using RawClient = test_support::RawHttpClient;

// Holds blocking handlers until the test lets them go, so ordering can be
// checked without timing; every wait is bounded.
class Gate {
 public:
  // Counts the caller in, then sleeps until Open. The count is announced on the same condition
  // variable, hence notify_all, and the wait releases the mutex so that WaitEntered and Open can
  // take it. The wait's result is ignored: after ten seconds the handler carries on as if opened.
  // That limit is longer than kWait, so a test's own wait runs out before the gate gives way.
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  // Returns false if fewer than count callers have arrived within kWait. Arrivals are never
  // subtracted, so this counts everyone who has entered so far, not those still held.
  bool WaitEntered(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return entered_ >= count; });
  }
  // A one-way latch: nothing closes the gate again, so a Pass that comes after Open returns at
  // once. A test may therefore open the gate before any handler runs.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Guards entered_ and open_, which handler threads and the test thread both touch.
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Reflects the request as the server parsed it: the details go into X- headers and the body comes
// back unchanged, so a test can read the server's view of a request from the reply. The status is
// left at its default, which the tests expect to be 200.
ServerResponse Echo(const ServerRequest& request) {
  ServerResponse response;
  response.headers = {{"X-Method", request.method},
                      {"X-Path", request.path},
                      {"X-Remote", request.remote_address},
                      {"X-Loopback", request.from_loopback ? "yes" : "no"}};
  // Joins the headers in the order the server holds them, with names spelled as stored. A request
  // with only "Host: t" gives "Host=t;", so a reordered, recased or leftover header shows up in a
  // plain string comparison.
  std::string headers;
  for (const auto& [name, value] : request.headers) headers += name + "=" + value + ";";
  response.headers.emplace_back("X-Headers", headers);
  response.body = request.body;
  return response;
}

// Port 0 lets the system pick a free port, so servers in different tests do not collide. The
// chosen number is read back through port().
ServerOptions TestOptions() {
  ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 2;
  return options;
}

// A server serving on its own thread; closed and joined when it goes.
class RunningServer {
 public:
  // Registers the routes, then listens on the calling thread, and only then starts Serve on
  // another. Since Listen has finished when the constructor returns, port() can be used at once,
  // and a client that connects before Serve is running waits in the listen queue. The gate is not
  // owned and handlers may still use it during teardown, so a test must declare it before the
  // server.
  explicit RunningServer(Gate* gate = nullptr, ServerOptions options = TestOptions())
      : server_(std::make_unique<HttpServer>(std::move(options))) {
    server_->Handle("/echo", Echo);
    server_->Handle("/throw", [](const ServerRequest&) -> ServerResponse {
      throw std::runtime_error("boom");
    });
    // Without a gate this route is a plain echo that is still registered as a handler that may
    // block.
    server_->Handle("/slow", [gate](const ServerRequest& request) {
      if (gate) gate->Pass();
      return Echo(request);
    }, HandlerKind::kMayBlock);
    // Kept rather than checked here, because a constructor cannot use ASSERT; tests look at it
    // through listen_error(). Serve is started even after a failure.
    listen_error_ = server_->Listen();
    // The async policy forces a real thread; a deferred one would not call Serve until somebody
    // asked for the result. The lambda holds this, so the object must stay where it was built.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  // Close makes Serve return, which ends the thread. The future is no longer valid once
  // ServeResult has taken the value, and waiting on it then would be undefined, hence the check.
  ~RunningServer() {
    server_->Close();
    if (serving_.valid()) serving_.wait_for(kWait);
  }

  HttpServer& server() { return *server_; }
  int port() const { return server_->port(); }
  const util::Error& listen_error() const { return listen_error_; }
  // The result of Serve once it returns; nothing if it has not in time.
  std::optional<util::Error> ServeResult(std::chrono::milliseconds wait = kWait) {
    // A timeout leaves the future intact, so the call may be repeated. A successful call consumes
    // the result through get(), after which this must not be called again.
    if (serving_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return serving_.get();
  }

 private:
  std::unique_ptr<HttpServer> server_;
  util::Error listen_error_;
  // Declared last so that it is destroyed first: the destructor of a future from std::async blocks
  // until its thread ends, so Serve has returned before server_ is freed.
  std::future<util::Error> serving_;
};

// Builds a complete request without a body, ready to be joined with others for pipelining.
// Get("/echo") is 31 bytes long, including the blank line that ends the headers.
std::string Get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// TextReply adds a newline to its text while JsonReply leaves the body as given. Headers are
// compared as whole vectors, so an extra or reordered header fails too.
TEST(HttpServerReplyTest, HelpersFillStatusHeadersAndBody) {
  ServerResponse text = net::TextReply(418, "short and stout");
  EXPECT_EQ(text.status, 418);
  EXPECT_EQ(text.body, "short and stout\n");
  EXPECT_EQ(text.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", "text/plain; charset=utf-8"},
                              {"X-Content-Type-Options", "nosniff"}}));
  ServerResponse json = net::JsonReply("{\"a\":1}");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, "{\"a\":1}");
  EXPECT_EQ(json.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", "application/json"}}));
}

TEST(HttpServerTest, UnknownPathGetsPlainText404) {
  RunningServer server;
  ASSERT_TRUE(server.listen_error().ok()) << server.listen_error().message();
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/nowhere?x=1")));
  std::optional<Reply> reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
  // "404 page not found" is 18 characters and the newline makes 19.
  EXPECT_EQ(reply->Header("Content-Length"), "19");
  EXPECT_EQ(reply->body, "404 page not found\n");
}

TEST(HttpServerTest, RoutesByExactPathIgnoringQuery) {
  RunningServer server;
  // Routes added while serving are picked up too.
  server.server().Handle("/late", net::Handler(Echo));
  RawClient client(server.port());
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/echo", 200},  {"/echo?a=b&c", 200}, {"http://t/echo?q", 200}, {"/late", 200},
      {"/echo/", 404}, {"/Echo", 404},       {"/echo/more", 404},      {"/", 404},
      {"/ech", 404},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client.Send(Get(c.target)));
    std::optional<Reply> reply = client.ReadReply();
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target;
  }
}

TEST(HttpServerTest, EveryMethodReachesHandlerAsSent) {
  RunningServer server;
  RawClient client(server.port());
  // Methods are passed on without a fixed list or case folding: "get" arrives as "get", not as
  // GET.
  for (std::string method : {"GET", "POST", "DELETE", "BREW", "PROPFIND", "HEAD", "get"}) {
    ASSERT_TRUE(client.Send(method + " /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
    // A HEAD reply announces the length of the body it leaves out, 5 here, so the client has to be
    // told not to wait for those bytes. The comparison is exact, so "get" and the rest still
    // expect a body.
    bool head = method == "HEAD";
    std::optional<Reply> reply = client.ReadReply(head);
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 200) << method;
    EXPECT_EQ(reply->Header("X-Method"), method);
    EXPECT_EQ(reply->Header("Content-Length"), "5") << method;
    EXPECT_EQ(reply->body, head ? "" : "hello") << method;
  }
  // Had the HEAD reply carried its body, those bytes would have come first.
  ASSERT_TRUE(client.Send(Get("/echo")));
  std::optional<Reply> after = client.ReadReply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status_line, "HTTP/1.1 200 OK");
}

TEST(HttpServerTest, ReportsPeerAndHeaders) {
  RunningServer server;
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\ncontent-TYPE: application/json\r\n"
      "X-Long-Header-Name-Here: a value longer than fifteen\r\nContent-Length: 0\r\n\r\n"));
  std::optional<Reply> reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("X-Remote"), "127.0.0.1");
  EXPECT_EQ(reply->Header("X-Loopback"), "yes");
  EXPECT_EQ(reply->Header("X-Headers"),
            "Host=t;content-TYPE=application/json;"
            "X-Long-Header-Name-Here=a value longer than fifteen;Content-Length=0;");
  // The next request on the connection carries only its own headers.
  ASSERT_TRUE(client.Send(Get("/echo")));
  reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("X-Headers"), "Host=t;");
}

TEST(HttpServerTest, ReadsBodiesByLengthChunkedOrAbsent) {
  RunningServer server;
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  };
  // In the chunked case the sizes are hexadecimal: 5 gives "hello", 1 gives a space with its
  // extension ignored, and B gives the 11 bytes of "chunked now", 17 in all. The trailer must be
  // consumed without reaching the body, or it would be taken for the start of the next request.
  // With neither a length nor chunking, a request has an empty body.
  const Case cases[] = {
      {"length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world",
       "hello world"},
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1;ext=1\r\n \r\nB\r\nchunked now\r\n0\r\nTrailer: x\r\n\r\n",
       "hello chunked now"},
      {"none", "POST /echo HTTP/1.1\r\nHost: t\r\n\r\n", ""},
      {"zero length", "PUT /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", ""},
      {"large", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" +
                    std::string(300000, 'z'),
       std::string(300000, 'z')},
  };
  // One connection for all: each body must be read exactly to its end.
  RawClient client(server.port());
  for (const Case& c : cases) {
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    std::optional<Reply> reply = client.ReadReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
}

TEST(HttpServerTest, KeepsConnectionOpenOnlyWhenAsked) {
  RunningServer server;
  struct Case {
    std::string name;
    std::string request;
    bool stays_open;
  };
  // HTTP/1.1 connections persist unless the client says close, while HTTP/1.0 connections end
  // unless it asks for keep-alive. Both defaults and both overrides are covered.
  const Case cases[] = {
      {"1.1 default", "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"1.1 close", "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false},
      {"1.0 default", "GET /echo HTTP/1.0\r\n\r\n", false},
      {"1.0 keep-alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    // The second request shows the connection is really reusable.
    for (int round = 0; round < (c.stays_open ? 2 : 1); ++round) {
      ASSERT_TRUE(client.Send(c.request)) << c.name;
      std::optional<Reply> reply = client.ReadReply();
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, 200) << c.name;
    }
    if (c.stays_open) {
      EXPECT_TRUE(client.Silent(100ms)) << c.name;
    } else {
      EXPECT_TRUE(client.ClosedByServer()) << c.name;
    }
  }
}

TEST(HttpServerTest, AnswersPipelinedRequestsInOrder) {
  Gate gate;
  gate.Open();  // the blocking handler runs straight through here
  RunningServer server(&gate);
  RawClient client(server.port());
  // A blocking handler in the middle must not let later quick replies overtake it.
  ASSERT_TRUE(client.Send(Get("/echo?1") + "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi" +
                          Get("/missing") + Get("/echo?4", "HEAD") + Get("/echo?5", "BREW")));
  std::vector<std::string> seen;
  // These flags follow the order of the requests sent, true standing for the HEAD. A flag in the
  // wrong place would make the client misjudge where that reply ends and lose step with the rest.
  for (bool head : {false, false, false, true, false}) {
    std::optional<Reply> reply = client.ReadReply(head);
    ASSERT_TRUE(reply) << "after " << seen.size() << " replies";
    // The 404 does not come from Echo and so has no X-Method; the dash marks it in the list.
    const std::string method = reply->Header("X-Method");
    seen.push_back(std::to_string(reply->status) + " " + (method.empty() ? "-" : method) + " " +
                   reply->body);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"200 GET ", "200 POST hi", "404 - 404 page not found\n",
                                            "200 HEAD ", "200 BREW "}));
}

TEST(HttpServerTest, RejectsBadRequestsAndCloses) {
  ServerOptions options = TestOptions();
  options.body_limit = 1024;
  RunningServer server(nullptr, options);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string big(2000, 'b');
  // Each 0x300 chunk is 768 bytes and fits under the limit of 1024 alone, but together they make
  // 1536, so the limit has to apply to the running total. The reply must announce the close and
  // then carry it out, since after a refused or unreadable body the server cannot rely on where
  // the next request starts.
  const Case cases[] = {
      {"length over limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n" + big, 413,
       "request body too large\n"},
      {"chunks over limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "300\r\n" + std::string(0x300, 'c') + "\r\n300\r\n" + std::string(0x300, 'c') + "\r\n0\r\n\r\n",
       413, "request body too large\n"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400, "bad request\n"},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400,
       "bad request\n"},
      {"bad chunk", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "bad request\n"},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    std::optional<Reply> reply = client.ReadReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(reply->Header("Connection"), "close") << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
  }
}

TEST(HttpServerTest, RejectsTransferEncodingsWithoutAClearEnd) {
  RunningServer server;
  // A smuggled second request hides in the body; it must never be answered.
  const std::string smuggled = "5\r\nhello\r\n0\r\n\r\n" + Get("/echo?smuggled");
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  // A body is accepted only if chunked is the final coding, in any letter case, and no
  // Content-Length stands beside it. The chunked body takes 15 bytes, so a length of 22 would also
  // swallow "GET /ec" from the next request: the two headers disagree about where the body ends.
  // With "gzip, chunked" only the chunking is undone; the "hello" inside is not valid gzip and
  // still comes back as it is.
  const Case cases[] = {
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"identity alone", "Transfer-Encoding: identity\r\n", 400},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", 400},
      {"empty coding", "Transfer-Encoding: chunked,\r\n", 400},
      {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 22\r\n", 400},
      {"length beside chunked", "Content-Length: 22\r\nTransfer-Encoding: chunked\r\n", 400},
      {"identity beside a length", "Transfer-Encoding: identity\r\nContent-Length: 22\r\n", 400},
      {"chunked last", "Transfer-Encoding: gzip, chunked\r\n", 200},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", 200},
      {"chunked", "Transfer-Encoding: chunked\r\n", 200},
  };
  for (const Case& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + c.headers + "\r\n" + smuggled))
        << c.name;
    std::optional<Reply> reply = client.ReadReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    // The close matters as much as the status here: the hidden request is already on the wire, and
    // a connection left open could go on to answer it.
    if (c.status == 400) {
      EXPECT_EQ(reply->body, "bad request\n") << c.name;
      EXPECT_TRUE(client.ClosedByServer()) << c.name;
    } else {
      EXPECT_EQ(reply->body, "hello") << c.name;
      // The request after the chunked body is a real one here.
      std::optional<Reply> next = client.ReadReply();
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->status, 200) << c.name;
    }
  }
}

TEST(HttpServerTest, TruncatesLongBodiesWhenAsked) {
  ServerOptions options = TestOptions();
  options.body_limit = 1024;
  // Turns what would be a 413 into a normal call of the handler with the first body_limit bytes.
  options.truncate_long_bodies = true;
  RunningServer server(nullptr, options);
  const std::string big(3000, 'b');
  // The chunk sizes 3e8 and 7d0 are 1000 and 2000, so the cut at 1024 falls 24 bytes into the
  // second chunk. The last request is exactly at the limit and must arrive whole.
  const std::string requests[] = {
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3000\r\n\r\n" + big,
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3e8\r\n" + std::string(1000, 'b') + "\r\n7d0\r\n" + std::string(2000, 'b') +
          "\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + big.substr(0, 1024),
  };
  // The rest of each body is read and dropped, so the connection stays in
  // step for the next request.
  RawClient client(server.port());
  for (const std::string& request : requests) {
    ASSERT_TRUE(client.Send(request));
    std::optional<Reply> reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, std::string(1024, 'b'));
  }
}

TEST(HttpServerTest, ThrowingHandlerGets500) {
  RunningServer server;
  RawClient client(server.port());
  // Both requests go out together, so the second may already be waiting when the first handler
  // throws. The 500 carries a fixed text; the exception's message is not sent to the client.
  ASSERT_TRUE(client.Send(Get("/throw") + Get("/echo")));
  std::optional<Reply> failed = client.ReadReply();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "internal server error\n");
  // The connection survives the failure.
  std::optional<Reply> next = client.ReadReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(HttpServerTest, SendsContinueBeforeAnExpectedBody) {
  RunningServer server;
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The body is held back until this interim reply arrives. A server that waited for the body
  // first would leave both sides waiting for each other.
  std::optional<Reply> interim = client.ReadReply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.Send("body"));
  std::optional<Reply> reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "body");
}

TEST(HttpServerTest, SilentAndTricklingClientsDoNotBlockOthers) {
  // One I/O thread makes any blocking read visible.
  ServerOptions options = TestOptions();
  options.io_threads = 1;
  RunningServer server(nullptr, options);
  RawClient silent(server.port());
  RawClient trickle(server.port());
  ASSERT_TRUE(silent.connected());
  const std::string request = Get("/echo?trickle");
  ASSERT_TRUE(trickle.Send(request.substr(0, 10)));
  // The first 10 bytes, "GET /echo?", are already sent. Each turn lets another client complete a
  // whole exchange before one more byte follows, so the single I/O thread is tested at each split
  // point in the rest of the 39-byte request, including inside line endings. The last turn
  // completes it.
  for (std::size_t i = 10; i < request.size(); ++i) {
    RawClient other(server.port());
    ASSERT_TRUE(other.Send(Get("/echo")));
    ASSERT_TRUE(other.ReadReply()) << "after " << i << " trickled bytes";
    ASSERT_TRUE(trickle.Send(request.substr(i, 1)));
  }
  std::optional<Reply> reply = trickle.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(HttpServerTest, BlockingHandlersDoNotHoldUpOthers) {
  Gate gate;
  RunningServer server(&gate);
  RawClient first(server.port());
  RawClient second(server.port());
  ASSERT_TRUE(first.Send(Get("/slow?1")));
  ASSERT_TRUE(second.Send(Get("/slow?2")));
  // Both block at once: the pool grew instead of queueing the second.
  ASSERT_TRUE(gate.WaitEntered(2));
  RawClient quick(server.port());
  ASSERT_TRUE(quick.Send(Get("/echo")));
  std::optional<Reply> quick_reply = quick.ReadReply();
  ASSERT_TRUE(quick_reply);
  EXPECT_EQ(quick_reply->status, 200);
  EXPECT_TRUE(first.Silent(50ms));  // still pending while the quick one was answered
  // Opened only after the quick reply has been checked; opening earlier would let the slow
  // handlers finish and prove nothing about blocking.
  gate.Open();
  for (RawClient* client : {&first, &second}) {
    std::optional<Reply> reply = client->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

TEST(HttpServerTest, QuickAnswersSpareTheBlockingHandler) {
  // With the handler held at the gate, only requests the quick answer took
  // can be answered.
  Gate gate;
  // The shared /slow route gets no gate, as only the /screened handler added below is to be held.
  RunningServer server;
  server.server().Handle(
      "/screened",
      [&](const ServerRequest&) {
        gate.Pass();
        return net::TextReply(202, "handled");
      },
      HandlerKind::kMayBlock,
      [](const ServerRequest& request) -> std::optional<ServerResponse> {
        // The quick answer runs ahead of the handler: an empty optional hands the request on to
        // it, a reply is sent as it stands, and an exception becomes a 500 without falling back to
        // the handler. The target still includes the query, although routing ignores it.
        if (request.target.ends_with("?pass")) return std::nullopt;
        if (request.target.ends_with("?throw")) throw std::runtime_error("boom");
        return net::TextReply(200, "quick");
      });
  RawClient blocked(server.port());
  ASSERT_TRUE(blocked.Send(Get("/screened?pass")));
  // Makes sure the handler is really held before the other requests are sent.
  ASSERT_TRUE(gate.WaitEntered(1));
  const struct {
    std::string target;
    int status;
  } quick[] = {{"/screened", 200}, {"/screened?x", 200}, {"/screened?throw", 500}};
  for (const auto& c : quick) {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(Get(c.target)));
    std::optional<Reply> reply = client.ReadReply();
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target;
  }
  gate.Open();
  std::optional<Reply> reply = blocked.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->body, "handled\n");
}

TEST(HttpServerTest, ListenReportsTheAddress) {
  RunningServer taken;
  ASSERT_TRUE(taken.listen_error().ok());
  const std::string taken_address = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string address;
    std::string error;
  };
  // The first case needs a port that is certainly in use, which the running server supplies. 99999
  // is above 65535, the highest port number.
  const Case cases[] = {
      {taken_address, "listen tcp " + taken_address + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port \"99999\""},
      {"no.such.host:80", "listen tcp no.such.host:80: invalid host \"no.such.host\""},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    options.address = c.address;
    // Serve after a failed Listen must return the same error straight away, as it is called on the
    // test's own thread and would otherwise hang the test.
    HttpServer server(options);
    EXPECT_EQ(server.Listen().message(), c.error);
    EXPECT_EQ(server.Serve().message(), c.error);
  }
}

TEST(HttpServerTest, ListensOnLoopbackForms) {
  for (std::string address : {"127.0.0.1:0", "localhost:0", "[::1]:0"}) {
    ServerOptions options;
    options.address = address;
    options.io_threads = 1;
    HttpServer server(options);
    util::Error err = server.Listen();
    if (address == "[::1]:0" && !err.ok()) continue;  // no IPv6 on this machine
    ASSERT_TRUE(err.ok()) << address << ": " << err.message();
    // The address asked for port 0, so a positive number shows that port() reports the one really
    // bound.
    EXPECT_GT(server.port(), 0) << address;
  }
}

TEST(HttpServerTest, ShutdownDrainsInFlightAndServeReturnsSuccess) {
  Gate gate;
  RunningServer server(&gate);
  RawClient busy(server.port());
  RawClient idle(server.port());
  // A complete exchange first makes this an idle keep-alive connection the server knows about, not
  // merely one waiting to be accepted.
  ASSERT_TRUE(idle.Send(Get("/echo")));
  ASSERT_TRUE(idle.ReadReply());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_TRUE(gate.WaitEntered(1));

  // Shutdown blocks until the running request is done or its deadline passes, so it needs its own
  // thread while the test looks at the state in between.
  std::future<void> shutdown =
      std::async(std::launch::async, [&] { server.server().Shutdown(10s); });
  // Serve returns as soon as accepting stops, while the request still runs.
  std::optional<util::Error> served = server.ServeResult();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->ok()) << served->message();
  EXPECT_TRUE(idle.ClosedByServer());
  // A zero wait only polls: Shutdown must still be waiting for the request held at the gate.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(RawClient(server.port()).connected());

  gate.Open();
  std::optional<Reply> reply = busy.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The request was HTTP/1.1 and did not ask for a close; the header is there because the server
  // is shutting down.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_EQ(shutdown.wait_for(kWait), std::future_status::ready);
}

TEST(HttpServerTest, CloseAndShutdownDeadlineCutInFlightRequests) {
  for (bool use_close : {true, false}) {
    Gate gate;
    RunningServer server(&gate);
    RawClient busy(server.port());
    ASSERT_TRUE(busy.Send(Get("/slow")));
    ASSERT_TRUE(gate.WaitEntered(1));
    if (use_close) {
      server.server().Close();
    } else {
      // The handler cannot finish while the gate is shut, so this deadline is bound to run out.
      server.server().Shutdown(100ms);
    }
    // Both return with the handler still blocked: the client gets no reply.
    EXPECT_TRUE(busy.ClosedByServer()) << (use_close ? "Close" : "Shutdown");
    std::optional<util::Error> served = server.ServeResult();
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->ok());
    // Releases the handler before the server and the gate are destroyed; otherwise it would stay
    // in Pass until the ten-second limit.
    gate.Open();
  }
}

TEST(HttpServerTest, ShutdownAndCloseAreSafeInAnyOrder) {
  HttpServer never_listened(TestOptions());
  never_listened.Close();
  // Once closed, Serve reports success at once, even though Listen was never called.
  EXPECT_TRUE(never_listened.Serve().ok());

  HttpServer listened(TestOptions());
  ASSERT_TRUE(listened.Listen().ok());
  listened.Shutdown(1s);
  listened.Close();
  EXPECT_TRUE(listened.Serve().ok());

  // Here Serve is running or about to run, and RunningServer's destructor adds one more Close
  // after those below.
  RunningServer served;
  served.server().Shutdown(1s);
  served.server().Shutdown(1s);
  served.server().Close();
  std::optional<util::Error> result = served.ServeResult();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok());
}

TEST(HttpServerTest, ShutdownFromInsideAHandlerDoesNotDeadlock) {
  HttpServer server(TestOptions());
  server.Handle("/quit", [&server](const ServerRequest&) {
    // This request cannot finish until Shutdown returns, so Shutdown must neither wait for it nor
    // cut it off; the "bye" reply still has to reach the client.
    server.Shutdown(1s);
    return net::TextReply(200, "bye");
  });
  ASSERT_TRUE(server.Listen().ok());
  std::future<util::Error> serving = std::async(std::launch::async, [&] { return server.Serve(); });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/quit")));
  std::optional<Reply> reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "bye\n");
  ASSERT_EQ(serving.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(serving.get().ok());
}

TEST(HttpServerTest, ClosesIdleAndStalledConnections) {
  ServerOptions options = TestOptions();
  // Both limits are far below kWait, so a close by the server is seen well before the client's own
  // wait would end.
  options.idle_timeout = 200ms;
  options.read_timeout = 200ms;
  RunningServer server(nullptr, options);

  RawClient idle(server.port());
  ASSERT_TRUE(idle.Send(Get("/echo")));
  ASSERT_TRUE(idle.ReadReply());
  EXPECT_TRUE(idle.ClosedByServer());

  RawClient never_sent(server.port());
  EXPECT_TRUE(never_sent.ClosedByServer());

  RawClient stalled(server.port());
  // The header block breaks off inside a name, so no handler can run and only a timeout can end
  // the connection.
  ASSERT_TRUE(stalled.Send("GET /echo HTTP/1.1\r\nHo"));
  EXPECT_TRUE(stalled.ClosedByServer());

  // A request whose bytes keep coming, but too slowly to finish in time.
  RawClient trickle(server.port());
  const std::string request = Get("/echo");
  for (std::size_t i = 0; i < request.size(); ++i) {
    // Each pause is 50ms, well under the 200ms limit, so a timer restarted by each byte would
    // never fire. All 31 bytes would take about 1.5 seconds, so the limit has to cover the request
    // as a whole. A failed Send is an expected way out of the loop, since the server may have
    // closed by then.
    if (!trickle.Send(request.substr(i, 1)) || !trickle.Silent(50ms)) break;
  }
  EXPECT_TRUE(trickle.ClosedByServer());
}

}  // namespace
