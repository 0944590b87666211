// URL handling for Forgejo calls: escaping path segments and query values.
#pragma once

#include <string>
#include <string_view>

namespace forgejo {

// Returns `text` escaped to stand as one segment of a URL path: letters,
// digits and "-_." stay, everything else (and a segment of dots only, which
// would step up the path) is %XX.
std::string PathSegmentEscape(std::string_view text);

// Escapes `value` for use inside a query: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte becomes %XX.
std::string QueryEscape(std::string_view value);

}  // namespace forgejo
