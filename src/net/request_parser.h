// Request framing for the HTTP server: where a request's head and body end,
// and which requests are refused before a handler sees them. Boost stays
// inside net/: only the server's own files include this header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "net/http_server.h"

namespace net {

// Request heads are refused (431) beyond this many bytes.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// The path part of a request target; an absolute-form target
// ("http://host/x?y") yields its path too.
std::string_view TargetPath(std::string_view target);

// Parses one request straight into the connection's reusable ServerRequest.
// Header strings are assigned over the previous request's, so a connection
// in steady use allocates nothing for them. A body longer than `body_limit`
// stops the parser with body_limit, or with `truncate` is read to its end
// while only its first `body_limit` bytes are kept.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(ServerRequest& request, std::size_t body_limit, bool truncate);

  bool expects_continue() const { return expects_continue_; }
  bool bad_version() const { return bad_version_; }
  int http_version() const { return version_; }

  // The reply to a request this parser stopped with `ec`: 413, 431, 505 or
  // 400, in the plain-text form.
  ServerResponse RefusalReply(const boost::system::error_code& ec) const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::core::string_view method,
                       boost::core::string_view target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, boost::core::string_view, int,
                        boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::core::string_view name_text,
                     boost::core::string_view value, boost::system::error_code&) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code&) override;
  std::size_t on_body_impl(boost::core::string_view body, boost::system::error_code&) override {
    Keep(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::core::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::core::string_view body,
                                 boost::system::error_code&) override {
    Keep(body);
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  // Without truncation the parser's own limit has stopped a longer body
  // before it gets here.
  void Keep(boost::core::string_view body) {
    const std::size_t room = keep_limit_ - std::min(keep_limit_, request_.body.size());
    request_.body.append(body.data(), std::min(room, body.size()));
  }

  ServerRequest& request_;
  const std::size_t keep_limit_;
  std::size_t header_count_ = 0;
  bool expects_continue_ = false;
  bool bad_version_ = false;
  bool has_content_length_ = false;
  bool has_transfer_encoding_ = false;
  std::string last_coding_;
  int version_ = 11;
};

}  // namespace net
