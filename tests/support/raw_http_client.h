// The tests' one hand-written HTTP client: bytes the test chooses go over a
// plain socket and replies are read back exactly as they came, so headers,
// framing and timing can be looked at. RawHttpCall is the ordinary
// one-request form; RawHttpClient the connection for requests no ordinary
// client sends (malformed, pipelined, slow) and for keeping one open.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

// An HTTP reply as it came over the wire.
struct RawReply {
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of header `name` (case ignored), in order.
  std::vector<std::string> Values(const std::string& name) const;
  // The first value of header `name`, "" when absent.
  std::string Header(const std::string& name) const;
};

std::ostream& operator<<(std::ostream& out, const RawReply& reply);

// One connection to `address`:`port` (IPv4, TCP_NODELAY). Every wait is
// bounded by the caller's limit.
class RawHttpClient {
 public:
  RawHttpClient(int port, const std::string& address = "127.0.0.1");
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Why the connection failed: "connect: Connection refused" and the like.
  const std::string& error() const { return error_; }
  // Whether the connection was refused (nothing listens there yet).
  bool refused() const { return refused_; }

  // Sends all of `bytes`; false when the connection took no more.
  bool Send(std::string_view bytes);

  // Reads one reply: the head, then a Content-Length body unless the
  // request was HEAD. Nothing when the connection ends or time runs out.
  std::optional<RawReply> ReadReply(bool head = false,
                                    std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Everything until the server closes the connection or `wait` has passed.
  std::string ReadToEnd(std::chrono::milliseconds wait);

  // True when the server ends the connection, with no further bytes, in time.
  bool ClosedByServer(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // True when nothing at all arrives for `wait`: the connection stays open.
  bool Silent(std::chrono::milliseconds wait);
  // Takes what has arrived without waiting; false once the server closed.
  bool StillOpen();
  // What was read and not yet taken by ReadReply.
  const std::string& buffered() const { return buffer_; }

 private:
  // Waits for and appends one read; false on end, error or time-out.
  bool Fill(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::string error_;
  bool refused_ = false;
  std::string buffer_;
  bool eof_ = false;
};

// Bytes of one request with "Connection: close" and a Host of
// `host`:`port`; a body, a POST and a PUT come with a JSON content type
// and the body's length.
std::string CloseRequest(const std::string& method, const std::string& target,
                         const std::string& body, const std::string& host, int port);

// Splits a whole reply, read to its end, into head and body; nothing when
// `text` does not start with an HTTP/1.1 reply head.
std::optional<RawReply> ParseRawReply(const std::string& text);

struct RawCallOptions {
  std::string address = "127.0.0.1";
  // Bounds connecting, sending and reading the reply together.
  std::chrono::milliseconds wait = std::chrono::seconds(20);
  // How long a refused connection is tried again: servers started as
  // processes say they listen just before they bind.
  std::chrono::milliseconds retry_refused{0};
};

// One CloseRequest on a fresh connection, read to its end; nothing when no
// HTTP reply came, and then why in `why` (when given).
std::optional<RawReply> RawHttpCall(int port, const std::string& method,
                                    const std::string& target, const std::string& body = "",
                                    const RawCallOptions& options = {},
                                    std::string* why = nullptr);

}  // namespace test_support
