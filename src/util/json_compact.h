// Re-writing JSON text received from outside in the program's own compact
// form without changing its meaning: member order, duplicate members and
// number spellings are kept as they came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// Returns `json` with the white space between tokens removed and "<", ">",
// "&", U+2028 and U+2029 inside strings escaped (invalid UTF-8 inside strings
// becomes \ufffd); std::nullopt when `json` is not one valid JSON value.
std::optional<std::string> CompactJson(std::string_view json);

}  // namespace util
