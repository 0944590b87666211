/*
 * Expands %s, %v, %d, %q and %% with typed arguments taken in order. A missing or mismatched
 * argument leaves a marker in the text instead of failing, and surplus arguments are ignored.
 */
#include "util/format.h"

#include "util/go_quote.h"

namespace util {

std::string FormatWith(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(format.size() + 32 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A lone "%" at the very end is copied as it is.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    const std::string number = arg.is_text() ? "" : std::to_string(arg.number());
    if ((verb == 's' || verb == 'v') && arg.is_text()) {
      out += arg.text();
    } else if ((verb == 'd' || verb == 'v') && !arg.is_text()) {
      out += number;
    } else if (verb == 'q' && arg.is_text()) {
      out += Quote(arg.text());
    } else {
      // "%d" given the text "abc" yields "%!d(abc)"; the argument is used up all the same.
      out += "%!";
      out += verb;
      out += '(';
      out += arg.is_text() ? std::string(arg.text()) : number;
      out += ')';
    }
  }
  return out;
}

}  // namespace util
