/*
 * Checks how a ServerResponse becomes the bytes of an HTTP reply head: the reason phrase, the
 * date, the framing and Connection headers, and which handler headers are left out. Responses with
 * a fixed Date go through AppendReplyHead and are compared byte for byte, along with its result,
 * which tells whether the connection stays open. The ready-made text and JSON replies are checked
 * as values, before a head is written.
 */
#include "net/reply_writer.h"

#include <boost/beast/http/status.hpp>

#include <string>

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(ReplyWriterTest, ReasonPhrasesMatchBeastsTableForEveryCode) {
  namespace http = boost::beast::http;
  // The range takes in codes Beast has no name for; ReasonPhrase must give an empty string for
  // those, as the 299 row below shows in a full head.
  for (int status = 100; status <= 999; ++status) {
    auto text = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    std::string beast(text.data(), text.size());
    if (beast.starts_with('<')) beast.clear();  // Beast's "<unknown-status>"
    EXPECT_EQ(ReasonPhrase(status), beast) << status;
  }
}

TEST(ReplyWriterTest, FormatsDatesInEnglishAndGmt) {
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(HttpDate().size(), 29u);
}

// A reply with its own Date, so the bytes are fixed.
ServerResponse Dated(int status, std::vector<std::pair<std::string, std::string>> headers,
                     std::string body = "") {
  ServerResponse response;
  response.status = status;
  response.headers = std::move(headers);
  // Added last, so in the expected heads Date follows the row's own headers and comes before
  // Content-Length.
  response.headers.emplace_back("Date", "D");
  response.body = std::move(body);
  return response;
}

TEST(ReplyWriterTest, WritesHeads) {
  struct Case {
    const char* name;
    ServerResponse response;
    bool keep_alive;
    bool http10;
    const char* head;
    bool stays_open;
  };
  // Staying open is silent for HTTP/1.1 but spelled out for an HTTP/1.0 request, and closing is
  // announced. The 204 row has a body yet gets no Content-Length. Elsewhere the length comes from
  // the body, so a handler's 99 becomes 3 for abc. The X-Nul value is built with its length, since
  // a plain literal would end at the NUL.
  const Case cases[] = {
      {"plain keep-alive", Dated(200, {{"X-A", "1"}}, "hi"), true, false,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: D\r\nContent-Length: 2\r\n\r\n", true},
      {"closing", Dated(404, {}), false, false,
       "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       false},
      {"HTTP/1.0 kept", Dated(200, {}), true, true,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", true},
      {"no body for 204 and 304", Dated(204, {}, "x"), true, false,
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n", true},
      {"304", Dated(304, {}), true, false, "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n", true},
      {"unknown code, empty phrase", Dated(299, {}), true, false,
       "HTTP/1.1 299 \r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
      {"handler framing dropped",
       Dated(200, {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}}, "abc"), true,
       false, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\n\r\n", true},
      {"handler asks to close", Dated(200, {{"Connection", "keep-alive, Close"}}), true, false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"handler's other Connection ignored", Dated(200, {{"connection", "upgrade"}}), true, false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
      {"unsafe headers dropped",
       Dated(200, {{"Bad Name", "v"},
                   {"", "v"},
                   {"X-Split", "a\r\nInjected: 1"},
                   {"X-Nul", std::string("a\0b", 3)}}),
       true, false, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    // The marker shows that the head is appended to what the buffer already holds. The body is not
    // written: hi shows up only as Content-Length: 2.
    std::string out = "before|";
    bool open = AppendReplyHead(out, c.response, c.keep_alive, c.http10);
    EXPECT_EQ(out, std::string("before|") + c.head) << c.name;
    // Can differ from the keep_alive passed in: Close among the handler's Connection tokens turns
    // true into false.
    EXPECT_EQ(open, c.stays_open) << c.name;
  }
}

TEST(ReplyWriterTest, AddsADateWhenTheHandlerGivesNone) {
  ServerResponse response;
  std::string out;
  AppendReplyHead(out, response, true, false);
  const std::string prefix = "HTTP/1.1 200 OK\r\nDate: ";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  // Steps over the 29 characters of the date, which depends on the clock, and compares what
  // follows it.
  EXPECT_EQ(out.substr(prefix.size() + 29), "\r\nContent-Length: 0\r\n\r\n");
}

TEST(ReplyWriterTest, TextAndJsonReplies) {
  // TextReply ends the message with a newline, while JsonReply keeps its body as given. The header
  // lists are compared in order, so an added header fails too.
  ServerResponse text = TextReply(413, "request body too large");
  EXPECT_EQ(text.status, 413);
  EXPECT_EQ(text.body, "request body too large\n");
  EXPECT_EQ(text.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", "text/plain; charset=utf-8"},
                              {"X-Content-Type-Options", "nosniff"}}));
  ServerResponse json = JsonReply("{}");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, "{}");
  EXPECT_EQ(json.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace net
