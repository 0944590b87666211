/*
 * Splits a listen address at its last colon into host and port, handing back both or the reason it
 * could not.
 */
#include "net/listen_address.h"

#include <charconv>

namespace net {

util::Result<ListenAddress> ParseListenAddress(std::string_view address) {
  // Searching from the right keeps an IPv6 host whole: "[::1]:80" gives "[::1]" and "80".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return util::Error("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return util::Error("too many colons in address");
  }
  unsigned port = 0;
  if (!port_text.empty()) {
    // Parsing stops at the first non-digit, so "80x" yields 80 and only the end check rejects it.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
      return util::Error("invalid port \"" + std::string(port_text) + "\"");
    }
  }
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace net
