/*
 * Reads an Error's text and adds context in front; Wrap passes success through unchanged.
 */
#include "util/error.h"

namespace util {

const std::string& Error::message() const {
  // Static, because a reference to it is returned.
  static const std::string kEmpty;
  return message_ ? *message_ : kEmpty;
}

Error Wrap(std::string_view context, const Error& cause) {
  if (cause.ok()) return cause;
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Error(std::move(message));
}

}  // namespace util
