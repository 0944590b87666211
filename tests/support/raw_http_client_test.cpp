/*
 * Checks the client in two layers: parsing and building on literal text, with no socket, and then
 * whole exchanges with a FakeSlot server on loopback. The exchanges cover single calls, a refused
 * port and several requests sent at once on one connection.
 */
#include "support/raw_http_client.h"

#include <gtest/gtest.h>

#include "support/fake_slot.h"
#include "support/loopback_socket.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;

// The sample mixes header case, repeats a name, doubles the blank after a colon and has a second
// blank line inside the body, where no further split may happen.
TEST(RawHttpClientTest, ParsesAReplyReadToItsEnd) {
  const std::optional<RawReply> reply = ParseRawReply(
      "HTTP/1.1 404 Not Found\r\nSet-Cookie: a\r\ncontent-type:  text/plain\r\nno colon\r\n"
      "SET-COOKIE: b\r\n\r\nbody\r\n\r\nmore");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->Values("set-cookie"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain");
  EXPECT_EQ(reply->Header("X-Absent"), "");
  // Four lines follow the status line, and the one without a colon is not counted.
  EXPECT_EQ(reply->headers.size(), 3u);
  EXPECT_EQ(reply->body, "body\r\n\r\nmore");

  // In turn: no text, no blank line, another HTTP version, another protocol, and a head of 9
  // characters, too short for a status code.
  for (const std::string text : {"", "HTTP/1.1 200 OK\r\n", "HTTP/1.0 200 OK\r\n\r\n",
                                 "SSH-2.0-x\r\n\r\n", "HTTP/1.1 \r\n\r\n"}) {
    EXPECT_FALSE(ParseRawReply(text)) << text;
  }
}

// A GET without a body gets no content headers, an empty POST gets length 0, and a DELETE with
// "{}" gets length 2, so both the method and the body decide.
TEST(RawHttpClientTest, CloseRequestCarriesAJsonBodyAndItsLength) {
  EXPECT_EQ(CloseRequest("GET", "/healthz", "", "127.0.0.1", 80),
            "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:80\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(CloseRequest("POST", "/wakeup", "", "10.0.0.1", 9),
            "POST /wakeup HTTP/1.1\r\nHost: 10.0.0.1:9\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(CloseRequest("DELETE", "/x", "{}", "h", 1),
            "DELETE /x HTTP/1.1\r\nHost: h:1\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
}

TEST(RawHttpClientTest, CallsAFakeSlotAndSaysWhyACallFailed) {
  FakeSlot slot("slot-3");
  // The port is what follows the last colon; the search from the end passes over the one after the
  // scheme.
  const int port = std::stoi(slot.url().substr(slot.url().rfind(':') + 1));
  const std::optional<RawReply> health = RawHttpCall(port, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"slot\":\"slot-3\",\"status\":\"ok\"}\n");
  const std::optional<RawReply> wakeup = RawHttpCall(port, "POST", "/wakeup", R"({"n":1})");
  ASSERT_TRUE(wakeup);
  EXPECT_EQ(wakeup->status, 200);
  EXPECT_EQ(slot.calls(), (std::vector<std::string>{"GET /healthz", R"(POST /wakeup {"n":1})"}));
  // The argument leaves out that many calls from the start, here the GET.
  EXPECT_EQ(slot.calls(1), (std::vector<std::string>{R"(POST /wakeup {"n":1})"}));
  EXPECT_EQ(slot.messages(), (std::vector<std::string>{R"({"n":1})"}));
  EXPECT_EQ(slot.flag(), "slot-3=" + slot.url());

  const LoopbackSocket nothing_listens(LoopbackSocket::Mode::kRefusing);
  const int refused = nothing_listens.port();
  std::string why;
  // The refusals are retried for 100 ms before the call gives up, and the reason comes from the
  // last attempt.
  EXPECT_FALSE(RawHttpCall(refused, "GET", "/", "", {.retry_refused = 100ms}, &why));
  EXPECT_EQ(why, "127.0.0.1:" + std::to_string(refused) + ": connect: Connection refused");
  RawHttpClient client(refused);
  EXPECT_FALSE(client.connected());
  EXPECT_TRUE(client.refused());
  EXPECT_FALSE(client.Send("x"));
}

// All three requests go out in one Send, so several replies may land in the buffer together and
// ReadReply has to cut each off exactly. The last request asks for the close that the checks at
// the end rely on.
TEST(RawHttpClientTest, ReadsPipelinedRepliesOneByOne) {
  FakeSlot slot("slot-1");
  const int port = std::stoi(slot.url().substr(slot.url().rfind(':') + 1));
  RawHttpClient client(port);
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"
                          "HEAD /healthz HTTP/1.1\r\nHost: t\r\n\r\n"
                          "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::optional<RawReply> first = client.ReadReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "{\"slot\":\"slot-1\",\"status\":\"ok\"}\n");
  // Without true, the stated Content-Length would make ReadReply take bytes of the third reply as
  // this one's body.
  const std::optional<RawReply> head = client.ReadReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("Content-Length"), first->Header("Content-Length"));
  const std::optional<RawReply> last = client.ReadReply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, first->body);
  // Holds only if the three reads left nothing in the buffer.
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_FALSE(client.StillOpen());
  // The end of the connection is already known, so this returns at once instead of using up the
  // 100 ms.
  EXPECT_FALSE(client.ReadReply(false, 100ms));
}

}  // namespace
}  // namespace test_support
