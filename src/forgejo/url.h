// URL handling for Forgejo calls: reading a URL the way a standard URL
// parser does (to find a login's host, and to refuse a request URL that is
// malformed before anything is sent), and escaping path segments and query
// values.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace forgejo {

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

// Returns `host` without a ":port" suffix and without the square brackets
// of an IPv6 literal; case is kept.
std::string Hostname(std::string_view host);

// Returns `text` escaped to stand as one segment of a URL path: letters,
// digits and "-_." stay, everything else (and a segment of dots only, which
// would step up the path) is %XX.
std::string PathSegmentEscape(std::string_view text);

// Escapes `value` for use inside a query: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte becomes %XX.
std::string QueryEscape(std::string_view value);

}  // namespace forgejo
