// The "host:port" form a server is told to listen on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace net {

struct ListenAddress {
  std::string host;        // without brackets; empty means every interface
  std::uint16_t port = 0;  // 0: any free port
};

// Splits "host:port", "[v6]:port" or ":port" (an empty port is 0). Fails
// with the reason alone ("missing port in address", "too many colons in
// address", "invalid port \"x\""); the host is not checked here.
util::Result<ListenAddress> ParseListenAddress(std::string_view address);

}  // namespace net
