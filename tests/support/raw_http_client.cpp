/*
 * Speaks HTTP/1.1 over a plain socket and takes replies apart by hand. Received bytes gather in
 * buffer_, filled by Fill and StillOpen; ReadReply cuts single replies off its front, while
 * ReadToEnd hands over all of it. Fill and StillOpen also set eof_, which is never cleared, so a
 * client serves one connection. RawHttpCall joins the pieces: connect, send a CloseRequest, read
 * to the end, parse.
 */
#include "support/raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace test_support {

using Clock = std::chrono::steady_clock;

std::vector<std::string> RawReply::Values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) values.push_back(value);
  }
  return values;
}

// An absent header and one with an empty value both give ""; Values tells them apart.
std::string RawReply::Header(const std::string& name) const {
  const auto values = Values(name);
  return values.empty() ? "" : values.front();
}

std::ostream& operator<<(std::ostream& out, const RawReply& reply) {
  out << reply.status;
  for (const auto& [key, value] : reply.headers) out << "\n" << key << ": " << value;
  return out << "\n\n" << reply.body;
}

namespace {

// The status line and header fields of `head` (the text before the blank
// line); fields without a colon are passed over.
RawReply ParseHead(const std::string& head) {
  RawReply reply;
  std::size_t line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  // The code starts after the 9 characters of "HTTP/1.1 ", and 12 leaves room for three digits.
  // For "HTTP/1.1 404 Not Found" atoi reads from "404" and stops at the space. A shorter line
  // leaves status at 0.
  if (reply.status_line.size() >= 12) reply.status = std::atoi(reply.status_line.c_str() + 9);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    // Moved on before the colon check, so a skipped field cannot stall the loop. The last field
    // has no line end, because the head was cut there: npos takes the rest and ends the loop.
    line_end = head.find("\r\n", start);
    const std::string field =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string value = field.substr(colon + 1);
    // For a value of blanks only, the search gives npos and the whole value is erased.
    value.erase(0, value.find_first_not_of(" \t"));
    reply.headers.emplace_back(field.substr(0, colon), value);
  }
  return reply;
}

}  // namespace

RawHttpClient::RawHttpClient(int port, const std::string& address) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    error_ = "bad address " + address;
    return;
  }
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  // Bounds connecting (to a namespace's address, say) and a send the
  // server never reads.
  const timeval limit{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    // Taken from errno before close, which may overwrite it.
    refused_ = errno == ECONNREFUSED;
    error_ = std::string("connect: ") + std::strerror(errno);
    close(fd_);
    // Makes connected() false and keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    return;
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) close(fd_);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a connection closed by
// the peer into a plain false instead of a SIGPIPE that would end the test program. After false,
// some of the bytes may already have gone out.
bool RawHttpClient::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Takes a point in time rather than a duration, so that callers looping over it share one limit
// however many small reads arrive. True means at least one byte was added to buffer_.
bool RawHttpClient::Fill(Clock::time_point until) {
  if (eof_ || fd_ < 0) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;  // end of stream or reset: either way, closed
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Bytes leave buffer_ only once the reply is complete, so after a time-out a later call can carry
// on with what has arrived. Bytes of a following pipelined reply stay for the next call.
std::optional<RawReply> RawHttpClient::ReadReply(bool head, std::chrono::milliseconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(until)) return std::nullopt;
  }
  RawReply reply = ParseHead(buffer_.substr(0, end));
  std::size_t length = 0;
  // A reply to HEAD may state the length of a body that is not sent; waiting for it would time out
  // or swallow the next reply. Without the header the body is taken as empty.
  if (const std::string text = reply.Header("Content-Length"); !text.empty() && !head) {
    length = std::stoul(text);
  }
  // With the blank line at offset 40 and a length of 31, the reply is whole at 40 + 4 + 31 = 75
  // bytes.
  while (buffer_.size() < end + 4 + length) {
    if (!Fill(until)) return std::nullopt;
  }
  reply.body = buffer_.substr(end + 4, length);
  buffer_.erase(0, end + 4 + length);
  return reply;
}

// The result starts with bytes that earlier calls left in the buffer. A time-out also returns what
// came so far.
std::string RawHttpClient::ReadToEnd(std::chrono::milliseconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  while (Fill(until)) {
  }
  std::string text;
  text.swap(buffer_);
  return text;
}

// Unread bytes make this false even after a close, so expected replies must be taken first.
bool RawHttpClient::ClosedByServer(std::chrono::milliseconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  while (Fill(until)) {
  }
  return eof_ && buffer_.empty();
}

bool RawHttpClient::Silent(std::chrono::milliseconds wait) {
  // Fill has to run first, since it may set the eof_ tested after it.
  return !Fill(Clock::now() + wait) && !eof_ && buffer_.empty();
}

// Bytes found on the way go to buffer_, so ReadReply still gets them. EAGAIN means open with
// nothing waiting; a return of 0 or another error counts as closed.
bool RawHttpClient::StillOpen() {
  if (fd_ < 0) return false;
  char chunk[4096];
  while (!eof_) {
    const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      eof_ = true;
    }
  }
  return !eof_;
}

std::string CloseRequest(const std::string& method, const std::string& target,
                         const std::string& body, const std::string& host, int port) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  // An empty POST or PUT still states "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  return request + "\r\n" + body;
}

// The body is everything after the first blank line, whatever Content-Length says. A head under 12
// characters has no room for a status code and is rejected.
std::optional<RawReply> ParseRawReply(const std::string& text) {
  const std::size_t head_end = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.1 ") || head_end == std::string::npos || head_end < 12) {
    return std::nullopt;
  }
  RawReply reply = ParseHead(text.substr(0, head_end));
  reply.body = text.substr(head_end + 4);
  return reply;
}

std::optional<RawReply> RawHttpCall(int port, const std::string& method,
                                    const std::string& target, const std::string& body,
                                    const RawCallOptions& options, std::string* why) {
  const auto say = [&](std::string reason) -> std::optional<RawReply> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  const Clock::time_point stop_retrying = Clock::now() + options.retry_refused;
  // The client can be neither copied nor moved; emplace destroys the failed one and builds the
  // next in place.
  std::optional<RawHttpClient> client;
  for (;;) {
    client.emplace(port, options.address);
    if (client->connected()) break;
    // Only a refusal is worth another try. With the default retry_refused of 0 the time is already
    // up at the first one.
    if (!client->refused() || Clock::now() >= stop_retrying) {
      return say(options.address + ":" + std::to_string(port) + ": " + client->error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The server may answer early and close; what it said is still read.
  client->Send(CloseRequest(method, target, body, options.address, port));
  const std::string text = client->ReadToEnd(options.wait);
  std::optional<RawReply> reply = ParseRawReply(text);
  if (!reply) return say("no HTTP reply: " + text);
  return reply;
}

}  // namespace test_support
