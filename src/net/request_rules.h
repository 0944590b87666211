// What the HTTP client decides before anything is sent, with no I/O: which
// requests are refused, which proxy a hop takes, and which headers go along
// after a redirect.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "net/url.h"

namespace net {

// "POST" -> "Post", the form errors name the method in; empty is "Get".
std::string MethodForErrors(std::string_view method);

// Why the method or a header would break the request's framing, or nothing.
std::optional<std::string> CheckRequest(const HttpRequest& request);

// Refuses any scheme but http and https.
std::optional<std::string> CheckScheme(const UrlParts& parts);

// `url` with each blank written %20: a blank cannot stand on the request
// line, and libcurl refuses a URL that holds one.
std::string EscapeBlanks(std::string_view url);

// Whether `host` is localhost, *.localhost, or a loopback address (also in
// the short IPv4 forms curl accepts, such as 127.1).
bool IsLoopbackHost(std::string host);

// Reads one environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass `proxy`
};

// The proxy for a hop to `parts`: HTTPS_PROXY or HTTP_PROXY by scheme (upper
// case first, then lower), with NO_PROXY; loopback never goes through one.
ProxyChoice ChooseProxy(const UrlParts& parts, const EnvLookup& env);

// Whether `status` is a redirect the client follows.
bool IsRedirect(long status);

// Whether a redirect with `status` turns `method` into a GET without body
// (301/302/303 do so for anything but GET and HEAD; 307/308 never).
bool RedirectBecomesGet(long status, std::string_view method);

// Whether `a` and `b` have the same scheme, host and port. Credentials go
// only to the origin the caller addressed.
bool SameOrigin(const UrlParts& a, const UrlParts& b);

// The header lines for one hop, in curl's list form. The caller's framing
// headers are left out; credentials, cookies and a Host override only go to
// the first origin; "Name:" lines take out the headers curl would add by
// itself; an empty value is written "Name;", curl's way of sending a header
// with nothing after the colon.
std::vector<std::string> HeaderLines(const HttpRequest& request, bool to_original_origin,
                                     bool body_mode);

}  // namespace net
