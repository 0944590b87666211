// Request framing, fed the way a connection feeds it: each piece of input
// is appended to what the parser left, and the parser takes what it can.
// Every case is fed whole and in small pieces, with the same outcome.
#include "net/request_parser.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

namespace net {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// When refusal is 0 and whole is false, the input ran out before the request ended, which is
// neither success nor failure.
struct Outcome {
  int refusal = 0;     // the refusal's status; 0 when the request was whole
  bool whole = false;  // the parser found the request's end
  std::string rest;    // input after the request's end, for the next request
};

// Feeds `input` to one parser over `request`, `piece` bytes at a time
// (0: all at once), until the request ends, is refused or input runs out.
Outcome Feed(ServerRequest& request, std::string_view input, std::size_t piece,
             std::size_t body_limit = 1024, bool truncate = false) {
  RequestParser parser(request, body_limit, truncate);
  if (piece == 0) piece = input.size();
  Outcome outcome;
  std::string pending;
  std::size_t fed = 0;
  while (fed < input.size()) {
    std::size_t n = std::min(piece, input.size() - fed);
    pending.append(input.substr(fed, n));
    fed += n;
    boost::system::error_code ec;
    // The parser may take fewer bytes than it is offered. What it leaves stays at the front of
    // pending and is offered again with the next piece, so a token cut in two is seen joined.
    std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    // need_more is no refusal, only a call for the next piece, so it must be sorted out before the
    // general error check. With a piece of 0 there is no next piece: a single put has to carry the
    // parser to the request's end, or the outcome is not whole.
    if (ec == boost::beast::http::error::need_more || (!ec && !parser.is_done())) continue;
    if (ec) {
      outcome.refusal = parser.RefusalReply(ec).status;
      return outcome;
    }
    outcome.whole = true;
    // Joins the bytes offered but not taken with those never offered. The sum is the same for
    // every piece size, so one expected rest serves all of them.
    outcome.rest = pending + std::string(input.substr(fed));
    return outcome;
  }
  return outcome;
}

// Placed behind a request under test, it must come back untouched as the rest. A parser that stops
// a byte early or late shows up as a changed first byte.
const std::string kNext = "GET /next HTTP/1.1\r\nHost: t\r\n\r\n";

// Each header passed in must bring its own CRLF, as only the blank line that ends the head is
// added here. No length is worked out from the body, which lets a case state a wrong one.
std::string Post(std::string_view headers, std::string_view body) {
  return "POST /in HTTP/1.1\r\nHost: t\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// The size line is in hex, so 1024 bytes give 400 and 1000 give 3e8. Empty data would yield a
// zero-size chunk, which ends the body.
std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

TEST(RequestParserTest, FindsWhereEachRequestEnds) {
  struct Case {
    std::string name;
    std::string input;
    int refusal;  // 0: a whole request, its body `body`, then `rest`
    std::string body;
    std::string rest;
    bool truncate = false;
  };
  // Exactly 15 bytes: 3 for the size line, 7 for hello with its CRLF, 5 for the last chunk. The
  // rows that add Content-Length: 15 thus have two framings that agree on the end, and are refused
  // all the same for having both.
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  // As long as the body limit given to Feed below, so one more byte is the first that is too many.
  const std::string kb(1024, 'k');
  // Chunk sizes are hex: B announces the 11 bytes of "chunked now", and neither extensions nor the
  // trailer reach the body. Where truncate is set, going over the limit is no refusal: of chunks
  // of 1000 and 2000 bytes, the first is kept whole and 24 bytes of the second, making 1024, and
  // the rest must still begin at the next request.
  const Case cases[] = {
      // Bodies framed by a length, by chunks, or not at all.
      {"length", Post("Content-Length: 11\r\n", "hello world") + kNext, 0, "hello world", kNext},
      {"zero length", Post("Content-Length: 0\r\n", "") + kNext, 0, "", kNext},
      {"no body", "GET /x HTTP/1.1\r\nHost: t\r\n\r\n" + kNext, 0, "", kNext},
      {"chunked, extensions and trailer",
       Post("Transfer-Encoding: chunked\r\n",
            "5\r\nhello\r\n1;ext=1\r\n \r\nB\r\nchunked now\r\n0\r\nTrailer: x\r\n\r\n") + kNext,
       0, "hello chunked now", kNext},
      {"chunked last of two codings", Post("Transfer-Encoding: gzip, chunked\r\n", chunked_hello),
       0, "hello", ""},
      {"chunked in capitals and blanks", Post("Transfer-Encoding:  CHUNKED \r\n", chunked_hello),
       0, "hello", ""},
      // A body whose end cannot be found for sure is refused, so no part of
      // it can pass for the next request.
      {"chunked beside a length",
       Post("Transfer-Encoding: chunked\r\nContent-Length: 15\r\n", chunked_hello) + kNext, 400,
       "", ""},
      {"length beside chunked",
       Post("Content-Length: 15\r\nTransfer-Encoding: chunked\r\n", chunked_hello) + kNext, 400,
       "", ""},
      {"identity", Post("Transfer-Encoding: identity\r\n", chunked_hello), 400, "", ""},
      {"gzip alone", Post("Transfer-Encoding: gzip\r\n", chunked_hello), 400, "", ""},
      {"chunked then gzip", Post("Transfer-Encoding: chunked, gzip\r\n", chunked_hello), 400, "",
       ""},
      {"empty last coding", Post("Transfer-Encoding: chunked,\r\n", chunked_hello), 400, "", ""},
      {"gzip in a second field",
       Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunked_hello), 400, "",
       ""},
      {"length not a number", Post("Content-Length: 1x\r\n", "x"), 400, "", ""},
      {"two lengths", Post("Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), 400, "", ""},
      {"bad chunk size", Post("Transfer-Encoding: chunked\r\n", "zz\r\n"), 400, "", ""},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400, "", ""},
      // Beast itself refuses versions other than 1.0 and 1.1 as malformed.
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400, "", ""},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: t\r\n\r\n", 400, "", ""},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n" + kNext, 0, "", kNext},
      // Limits: the head, and the body however it is framed.
      {"head over its limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(kHeaderLimit, 'h') +
                                  "\r\n\r\n",
       431, "", ""},
      {"length at the limit", Post("Content-Length: 1024\r\n", kb) + kNext, 0, kb, kNext},
      {"length over the limit", Post("Content-Length: 1025\r\n", kb + "k"), 413, "", ""},
      {"chunks over the limit",
       Post("Transfer-Encoding: chunked\r\n", Chunk(kb) + Chunk("k") + "0\r\n\r\n"), 413, "", ""},
      // Truncation keeps the first bytes and reads the rest to the body's end.
      {"length truncated", Post("Content-Length: 3000\r\n", std::string(3000, 'k')) + kNext, 0,
       kb, kNext, true},
      {"chunks truncated",
       Post("Transfer-Encoding: chunked\r\n",
            Chunk(std::string(1000, 'k')) + Chunk(std::string(2000, 'k')) + "0\r\n\r\n") + kNext,
       0, kb, kNext, true},
  };
  for (const Case& c : cases) {
    // 0 puts the request and what follows it in one buffer, 1 cuts between every two bytes, CRLF
    // pairs included, and 7 lets cuts fall at varying places within lines and chunks.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      ServerRequest request;
      Outcome outcome = Feed(request, c.input, piece, 1024, c.truncate);
      EXPECT_EQ(outcome.refusal, c.refusal);
      EXPECT_EQ(outcome.whole, c.refusal == 0);
      // After a refusal the body is not compared, as the parser may have stored part of it by
      // then. The empty body and rest in those rows are only fillers.
      if (c.refusal != 0) continue;
      EXPECT_EQ(request.body, c.body);
      EXPECT_EQ(outcome.rest, c.rest);
    }
  }
}

TEST(RequestParserTest, WaitsForTheRestOfACutRequest) {
  // The first lacks the blank line that ends the head, the second has 4 of its 5 announced bytes,
  // and the third has a full chunk but not the zero-size one that ends the body.
  const std::string cut[] = {
      "POST /in HTTP/1.1\r\nHost: t\r\n",
      Post("Content-Length: 5\r\n", "hell"),
      Post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n"),
  };
  for (const std::string& input : cut) {
    ServerRequest request;
    Outcome outcome = Feed(request, input, 0);
    EXPECT_EQ(outcome.refusal, 0) << input;
    EXPECT_FALSE(outcome.whole) << input;
  }
}

TEST(RequestParserTest, RefusalsArePlainText) {
  struct Case {
    std::string input;
    int status;
    std::string body;
  };
  // The first and last rows carry no body bytes: an announced length of 2000 against the limit of
  // 1024, or a coding that does not end in chunked, is refused from the head alone.
  const Case cases[] = {
      {Post("Content-Length: 2000\r\n", ""), 413, "request body too large\n"},
      {"GET / HTTP/1.1\r\nX: " + std::string(kHeaderLimit, 'h') + "\r\n\r\n", 431,
       "request header fields too large\n"},
      {Post("Transfer-Encoding: gzip\r\n", ""), 400, "bad request\n"},
  };
  for (const Case& c : cases) {
    ServerRequest request;
    RequestParser parser(request, 1024, false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(c.input), ec);
    // RefusalReply is only meant for a put that failed, so a row that parses stops the test here.
    ASSERT_TRUE(ec) << c.status;
    ServerResponse reply = parser.RefusalReply(ec);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(RequestParserTest, KeepsMethodTargetAndHeadersAsSentOverThePreviousRequest) {
  ServerRequest request;
  ASSERT_TRUE(Feed(request,
                   "BREW /pot/1?sugar=2 HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(100, 'l') +
                       "\r\nContent-Length: 3\r\n\r\nabc",
                   0)
                  .whole);
  // BREW is not among the methods Beast knows by name, so the method has to be kept as text rather
  // than as an enum value.
  EXPECT_EQ(request.method, "BREW");
  EXPECT_EQ(request.target, "/pot/1?sugar=2");
  EXPECT_EQ(request.path, "/pot/1");
  EXPECT_EQ(request.headers, (Headers{{"Host", "t"},
                                      {"X-Long", std::string(100, 'l')},
                                      {"Content-Length", "3"}}));
  EXPECT_EQ(request.body, "abc");
  // Stands for a mark left by handling the first request. Parsing the next one into the same
  // object must clear it, or the old value would be taken for the new request's.
  request.screened = 1;

  // The next request on the connection reuses the same strings; nothing of
  // the first may show through.
  ASSERT_TRUE(Feed(request, "GET /x HTTP/1.1\r\nhost: u\r\n\r\n", 1).whole);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/x");
  EXPECT_EQ(request.path, "/x");
  // Names keep the case they were sent in: Host in the first request, host in this one.
  EXPECT_EQ(request.headers, (Headers{{"host", "u"}}));
  EXPECT_EQ(request.body, "");
  EXPECT_FALSE(request.screened.has_value());
}

TEST(RequestParserTest, TellsVersionKeepAliveAndExpectedContinue) {
  struct Case {
    std::string input;
    int version;
    bool keep_alive;
    bool expects_continue;
  };
  // The version is major times ten plus minor, so 1.1 is 11. Without a Connection header 1.1 stays
  // open and 1.0 closes; the header reverses either. The Expect value is matched without regard to
  // case.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 11, true, false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 11, false, false},
      {"GET / HTTP/1.0\r\n\r\n", 10, false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 10, true, false},
      {"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", 11, true, true},
  };
  for (const Case& c : cases) {
    ServerRequest request;
    RequestParser parser(request, 1024, false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(c.input), ec);
    // The POST row announces one body byte and does not send it, so need_more is allowed here.
    // What is checked below depends on the head alone, which must be complete.
    ASSERT_TRUE(!ec || ec == boost::beast::http::error::need_more) << c.input;
    ASSERT_TRUE(parser.is_header_done()) << c.input;
    EXPECT_EQ(parser.http_version(), c.version) << c.input;
    EXPECT_EQ(parser.keep_alive(), c.keep_alive) << c.input;
    EXPECT_EQ(parser.expects_continue(), c.expects_continue) << c.input;
  }
}

TEST(RequestParserTest, TargetPathDropsQueryAndAbsoluteFormPrefix) {
  struct Case {
    std::string_view target;
    std::string_view path;
  };
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"/a?b=/c", "/a"},
      {"/", "/"},
      {"http://host:1/x/y?z", "/x/y"},
      {"http://host", "/"},
      {"http://host?q=/p", "/"},
      {"*", "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(TargetPath(c.target), c.path) << c.target;
}

}  // namespace
}  // namespace net
