// Making outside text safe to show on one line: control characters written
// as the escapes "%q" uses, without its quotes, so a value can neither start
// a new log line nor drive a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Returns `text` with every C0 control character, DEL and C1 control
// character (U+0080..U+009F) escaped as \n, \t, \x1b, \x7f, \u0085 and so
// on, and every byte that is not valid UTF-8 as \xNN. Text without such
// characters comes back byte for byte; backslashes and quotes are kept.
std::string EscapeControls(std::string_view text);

// As EscapeControls, but the line feeds at the very end of `message` are
// kept as they are: they close the line rather than start a forged one, and
// a reply body quoted at the end of a message often ends with one.
std::string EscapeControlsInMessage(std::string_view message);

// The most of a peer's reply body that a message quotes.
inline constexpr std::size_t kMaxQuotedBody = 1024;

// Returns `body` when it holds at most kMaxQuotedBody bytes; otherwise its
// first kMaxQuotedBody bytes (less a character that would be cut in two)
// followed by " … (N bytes in all)".
std::string CapQuotedBody(std::string_view body);

}  // namespace util
