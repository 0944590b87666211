// JSON's grammar allows numbers of any size, but the document reader
// refuses one beyond the double range; checks that compare the two need to
// know when that is the only difference.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// Whether the compact JSON text `json` holds a number that reads as an
// infinite double.
inline bool HasOutOfRangeNumber(std::string_view json) {
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t end = json.find_first_not_of("+-.0123456789eE", i);
      const std::string number(json.substr(i, end - i));
      if (std::isinf(std::strtod(number.c_str(), nullptr))) return true;
      i = end == std::string_view::npos ? json.size() : end - 1;
    }
  }
  return false;
}

}  // namespace fuzz
