// URLs, split one way for the whole program: strictly, the way a standard
// URL parser does, to refuse a malformed request URL before anything is
// sent and to find a login's host; leniently, for what the HTTP client
// decides on itself (scheme, host and port), where curl checks the rest.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace net {

struct ParsedUrl {
  std::string scheme;  // lower-case; empty for a relative reference
  // The authority's host with its port, percent-escapes decoded; empty
  // when the URL has no authority. A URL without a scheme has none.
  std::string host;
};

// Parses an absolute URL or a relative reference. Fails with
// `parse "URL": <reason>` on control characters, a bad port, a host
// character or escape that no URL may hold, or bad userinfo.
util::Result<ParsedUrl> ParseUrl(std::string_view url);

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;  // digits only; empty when none is given
};

// Splits "host:port" at its last colon when only digits follow it (a
// colon with nothing after it goes too), then drops the square brackets of
// an IPv6 literal; case is kept.
HostPort SplitHostPort(std::string_view host_port);

// Returns `host` without a ":port" suffix and without the square brackets
// of an IPv6 literal; case is kept.
std::string Hostname(std::string_view host);

struct UrlParts {
  std::string scheme;  // lower-case
  std::string host;    // lower-case, without brackets
  long port = 0;       // the default port when the URL names none
};

// The scheme (before "://"), host and port of `url`, never failing: a
// malformed URL yields empty or partial parts.
UrlParts SplitUrl(std::string_view url);

}  // namespace net
