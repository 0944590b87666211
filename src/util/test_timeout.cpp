/*
 * Each call reads the environment afresh and falls back to the caller's default.
 */
#include "util/test_timeout.h"

#include <cstdlib>
#include <string_view>

#include "util/go_strconv.h"

namespace util {

std::chrono::milliseconds TimeoutFromEnvironment(const char* name,
                                                 std::chrono::milliseconds normal) {
  const char* text = std::getenv(name);
  if (text == nullptr) return normal;
  const Result<int64_t> number = ParseInt(std::string_view(text), 10);
  // Zero or less would leave no wait, so it counts like text that does not parse.
  if (!number.ok() || number.value() <= 0) return normal;
  return std::chrono::milliseconds(number.value());
}

}  // namespace util
