/*
 * Turns the bytes of one request into a ServerRequest that the connection reuses, through
 * callbacks that Beast's parser makes while put() runs. The request line comes first, then each
 * header field, then the end of the head, where framing is judged, and then the body set-up. A
 * callback refuses a request by setting its error code, which stops the parser; RefusalReply later
 * turns that code into the reply.
 */
#include "net/request_parser.h"

#include <algorithm>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "util/ascii.h"

namespace net {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// The last coding of a Transfer-Encoding list, without surrounding spaces.
std::string LastCoding(std::string_view value) {
  std::size_t comma = value.rfind(',');
  if (comma != std::string_view::npos) value.remove_prefix(comma + 1);
  return std::string(util::TrimBlanks(value));
}

}  // namespace

std::string_view TargetPath(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = target.find('/', scheme + 3);
      std::size_t query = target.find('?', scheme + 3);
      if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash)) {
        return "/";
      }
      target.remove_prefix(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

RequestParser::RequestParser(ServerRequest& request, std::size_t body_limit, bool truncate)
    : request_(request), keep_limit_(body_limit) {
  // The headers are not cleared here, so that on_field_impl can reuse their strings;
  // on_header_impl drops the leftovers.
  request_.method.clear();
  request_.target.clear();
  request_.path.clear();
  request_.body.clear();
  request_.screened.reset();
  if (truncate) {
    this->body_limit(boost::none);
  } else {
    this->body_limit(static_cast<std::uint64_t>(body_limit));
  }
  this->header_limit(kHeaderLimit);
  // Lets one put() run on from the head into the body; the connection calls put() once per pass
  // and then reads more from the socket.
  this->eager(true);
}

ServerResponse RequestParser::RefusalReply(const error_code& ec) const {
  if (ec == http::error::body_limit) return TextReply(413, "request body too large");
  if (ec == http::error::header_limit) return TextReply(431, "request header fields too large");
  if (bad_version_) return TextReply(505, "http version not supported");
  return TextReply(400, "bad request");
}

void RequestParser::on_request_impl(http::verb, boost::core::string_view method,
                                    boost::core::string_view target, int version,
                                    error_code& ec) {
  // The version is major times ten plus minor, so 10 and 11 pass and 20 is refused.
  if (version / 10 != 1) {
    bad_version_ = true;
    ec = http::error::bad_version;
    return;
  }
  version_ = version;
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  request_.path.assign(TargetPath(request_.target));
}

void RequestParser::on_field_impl(http::field name, boost::core::string_view name_text,
                                  boost::core::string_view value, error_code&) {
  if (header_count_ < request_.headers.size()) {
    auto& header = request_.headers[header_count_];
    header.first.assign(name_text.data(), name_text.size());
    header.second.assign(value.data(), value.size());
  } else {
    request_.headers.emplace_back(std::string(name_text.data(), name_text.size()),
                                  std::string(value.data(), value.size()));
  }
  ++header_count_;
  if (name == http::field::expect &&
      util::EqualFoldAscii(std::string_view(value.data(), value.size()), "100-continue")) {
    expects_continue_ = true;
  }
  if (name == http::field::content_length) has_content_length_ = true;
  if (name == http::field::transfer_encoding) {
    has_transfer_encoding_ = true;
    // A repeated field overwrites this, so the last one sent decides.
    last_coding_ = LastCoding(std::string_view(value.data(), value.size()));
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  // After a request with five headers, one with three overwrites the first three slots, and this
  // removes the other two.
  request_.headers.resize(header_count_);
  // Only a chunked body has an end we can find; anything else would leave
  // the body to be read as the next request.
  if (has_transfer_encoding_ &&
      (has_content_length_ || !util::EqualFoldAscii(last_coding_, "chunked"))) {
    ec = http::error::bad_transfer_encoding;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code&) {
  if (length) {
    // The declared length is the client's claim, so it reserves no more than may be kept.
    request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, keep_limit_)));
  }
}

}  // namespace net
