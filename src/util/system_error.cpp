#include "util/system_error.h"

#include <cstring>

#include "util/ascii.h"

namespace util {

std::string ErrnoText(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling buffer.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) {
    text[0] = ToLowerAscii(text[0]);
  }
  return text;
}

Error SystemError(std::string_view operation, int errnum) {
  return Error(std::string(operation) + ": " + ErrnoText(errnum));
}

Error SystemError(std::string_view operation, std::string_view path,
                  int errnum) {
  return Error(std::string(operation) + " " + std::string(path) + ": " +
               ErrnoText(errnum));
}

}  // namespace util
