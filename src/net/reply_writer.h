// The bytes of an HTTP/1.1 reply head: status line, the handler's headers
// that are safe to send, Date, and the framing headers that are ours.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "net/http_server.h"

namespace net {

// The reason phrase sent for `status`; empty for codes without one.
std::string_view ReasonPhrase(int status);

// `when` as a Date header value: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t when);

// The Date value for now, formatted at most once a second per thread.
std::string_view HttpDate();

// Whether a reply with `status` carries a body and its length (204 and 304
// carry neither).
bool ReplyHasBody(int status);

// Appends the head of `response` (status 200 to 999) to `out`, through the
// blank line that ends it. Headers that could split the reply and the
// handler's framing headers are left out; Content-Length follows the body.
// `keep_alive` says whether the connection may stay open; a handler's
// "Connection: close" overrides it. Returns whether the connection stays
// open after this reply ("Connection: close" was written otherwise).
bool AppendReplyHead(std::string& out, const ServerResponse& response, bool keep_alive,
                     bool http10);

}  // namespace net
